// A transfer's dealings with the cache, one sub-state moved by its table: what a lookup finds,
// what a response head makes of it, and what the task's end delivers and proposes for storing.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net/url_cache.h"
#include "platform/net/url_session_cache.h"

namespace platform::net_detail {
namespace {

// The stored entry and every request share this URL, so the lookup finds the entry.
const char* kURL = "http://h/r";

// A stored entry is a 200 head with `fields` plus the body text. For "stored" that is 6 bytes,
// which is why the 304 row proposes 6.
CachedURLResponsePtr entryWith(HTTPHeaderFields fields, const std::string& body) {
  auto head = std::make_shared<const HTTPURLResponse>(*URL::fromString(kURL), 200, "HTTP/1.1",
                                                      std::move(fields));
  return std::make_shared<const CachedURLResponse>(head, Bytes(body.begin(), body.end()));
}

// Each row runs one transfer through `begin`, then optionally one response head and its body, then
// takes what it delivers and proposes. A fresh entry is served without any response. An entry with
// only an ETag is stale, so it loads and revalidates. A 304 delivers the stored body and proposes
// it again unless the 304 says no-store. A 150-byte body passes the 100-byte bound, so gathering
// stops and nothing is proposed.
TEST(TransferCacheTest, TheCacheUseMovesFromLookupToDeliveryAndProposal) {
  const Date now = Date::now();
  using Use = CacheUse;
  struct Row {
    const char* name;
    std::optional<HTTPHeaderFields> stored;  // the entry, with the body "stored"
    CacheStep step;
    Use afterBegin;
    std::optional<int> status;  // the final head's, with `fields`
    HTTPHeaderFields fields;
    std::size_t collected;  // body bytes that arrive after the head
    Use afterHead;
    bool deliversStored;                  // the end delivers the stored body
    std::optional<std::size_t> proposed;  // the size of the body proposed for storing
    Use atEnd;
  } rows[] = {
      {"nothing stored, a storable answer",
       std::nullopt,
       CacheStep::load,
       Use::looking,
       200,
       {{"Cache-Control", "max-age=60"}},
       40,
       Use::storing,
       false,
       40,
       Use::looking},
      {"nothing stored, an answer not to store",
       std::nullopt,
       CacheStep::load,
       Use::looking,
       200,
       {{"Cache-Control", "no-store"}},
       40,
       Use::looking,
       false,
       std::nullopt,
       Use::looking},
      {"a body past the bound stops the gathering",
       std::nullopt,
       CacheStep::load,
       Use::looking,
       200,
       {{"Cache-Control", "max-age=60"}},
       150,
       Use::looking,
       false,
       std::nullopt,
       Use::looking},
      {"a fresh entry is served",
       HTTPHeaderFields{{"Cache-Control", "max-age=3600"}},
       CacheStep::serve,
       Use::deliveringStored,
       std::nullopt,
       {},
       0,
       Use::deliveringStored,
       true,
       std::nullopt,
       Use::looking},
      {"a 304 confirms a stale entry, which goes back",
       HTTPHeaderFields{{"ETag", "\"v1\""}},
       CacheStep::load,
       Use::revalidating,
       304,
       {{"ETag", "\"v1\""}},
       0,
       Use::deliveringStoredThenStoring,
       true,
       6,
       Use::looking},
      {"a 304 confirms an entry it forbids storing again",
       HTTPHeaderFields{{"ETag", "\"v1\""}},
       CacheStep::load,
       Use::revalidating,
       304,
       {{"Cache-Control", "no-store"}},
       0,
       Use::deliveringStored,
       true,
       std::nullopt,
       Use::looking},
      {"a revalidation answered with a new body",
       HTTPHeaderFields{{"ETag", "\"v1\""}},
       CacheStep::load,
       Use::revalidating,
       200,
       {{"Cache-Control", "max-age=60"}},
       10,
       Use::storing,
       false,
       10,
       Use::looking},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A bound of 100 bytes for what is gathered (a twentieth of the larger capacity).
    auto cache = std::make_shared<URLCache>(2000, 0);
    const URLRequest request(*URL::fromString(kURL));
    // Storing happens before `begin`, so the lookup in `begin` sees the entry.
    if (row.stored) cache->storeCachedResponse(entryWith(*row.stored, "stored"), request);
    const std::optional<HTTPHeaderFields> additional;
    TransferCache transfer;
    // This optional is handed to `begin`, but the rows check only the returned step and the use,
    // never what it holds.
    std::optional<URLRequest> validated;
    EXPECT_EQ(transfer.begin(cache, URLRequest::CachePolicy::useProtocolCachePolicy, additional,
                             true, request, validated, now),
              row.step);
    EXPECT_EQ(transfer.use(), row.afterBegin);
    // A row without a status stands for a transfer served from the cache, so no head or body ever
    // reaches the transfer.
    if (row.status) {
      URLResponsePtr response = std::make_shared<const HTTPURLResponse>(
          *URL::fromString(kURL), *row.status, "HTTP/1.1", row.fields);
      transfer.onResponse(request, true, response);
      const std::string body(row.collected, 'b');
      transfer.collect(body.data(), body.size());
    }
    EXPECT_EQ(transfer.use(), row.afterHead);
    EXPECT_EQ(transfer.deliversStoredBody(), row.deliversStored);
    // Both takes happen before the end state is checked. Once they have run, every row expects the
    // use to be back at `looking`.
    const auto storedBody = transfer.takeStoredBody();
    EXPECT_EQ(storedBody.has_value(), row.deliversStored);
    const auto proposal = transfer.takeProposal();
    // The ASSERT stops the row before dereferencing a proposal that should not exist.
    ASSERT_EQ(proposal != nullptr, row.proposed.has_value());
    if (proposal) {
      EXPECT_EQ(proposal->data().size(), *row.proposed);
    }
    EXPECT_EQ(transfer.use(), row.atEnd);
    // Taken once: nothing is delivered or proposed a second time.
    EXPECT_FALSE(transfer.takeStoredBody());
    EXPECT_EQ(transfer.takeProposal(), nullptr);
  }
}

// With no cache, `begin` loads and the use stays `unused`. Even a head that would be storable
// yields no proposal.
TEST(TransferCacheTest, WithoutACacheNothingMoves) {
  TransferCache transfer;
  std::optional<URLRequest> validated;
  const std::optional<HTTPHeaderFields> additional;
  const URLRequest request(*URL::fromString(kURL));
  EXPECT_EQ(transfer.begin(nullptr, URLRequest::CachePolicy::useProtocolCachePolicy, additional,
                           true, request, validated, Date::now()),
            CacheStep::load);
  URLResponsePtr response = std::make_shared<const HTTPURLResponse>(
      *URL::fromString(kURL), 200, "HTTP/1.1", HTTPHeaderFields{{"Cache-Control", "max-age=60"}});
  transfer.onResponse(request, true, response);
  EXPECT_EQ(transfer.use(), CacheUse::unused);
  EXPECT_EQ(transfer.takeProposal(), nullptr);
}

}  // namespace
}  // namespace platform::net_detail
