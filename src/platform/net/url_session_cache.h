#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/date.h"
#include "platform/net/cached_url_response.h"
#include "platform/net/http_header_fields.h"
#include "platform/net/url_cache.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session_task_metrics.h"

// How a session uses its URL cache: which responses may be kept, when a kept one is fresh,
// how a stale one is checked with the server, and the part of a transfer that gathers a body
// for the cache.
namespace platform::net_detail {

// The directives of "Cache-Control" this cache acts on (and "Pragma: no-cache" for requests).
struct CacheDirectives {
  bool noStore = false;
  bool noCache = false;
  std::optional<double> maxAge;  // seconds; a malformed value counts as 0 (stale)
};
CacheDirectives requestDirectives(const URLRequest& request);
CacheDirectives responseDirectives(const HTTPURLResponse& response);

bool isStorableStatus(int statusCode);
// A GET answered with a storable status, no "no-store" on either side, no "Vary: *".
bool isStorable(const URLRequest& request, const HTTPURLResponse& response);
// Seconds the response stays fresh from its generation: "max-age", else "Expires" minus
// "Date" (the time it was stored when it has no date); 0 without either. No heuristics.
double freshnessLifetime(const HTTPURLResponse& response, Date storedAt);
// The same with the response's "Cache-Control" already read (`responseDirectives(response)`).
double freshnessLifetime(const HTTPURLResponse& response, Date storedAt,
                         const CacheDirectives& directives);
// Seconds since the server generated it: what "Date" and "Age" said when it was stored, plus
// the time it has been kept since.
double currentAge(const HTTPURLResponse& response, Date storedAt, Date now);
// The stored head brought up to date by a 304's fields (those describing the body stay).
HTTPURLResponsePtr mergeNotModified(const HTTPURLResponse& stored,
                                    const HTTPURLResponse& notModified);
// The request as the cache sees it: its fields plus the session's additional ones.
URLRequest requestWithAdditionalHeaders(const URLRequest& request,
                                        const std::optional<HTTPHeaderFields>& additional);

enum class CacheStep {
  load,         // go to the network (perhaps with validators added)
  serve,        // answer with the stored response
  unavailable,  // nothing stored, and loading is not allowed
};

// Where a transfer's dealings with the cache are, one sub-state moved only by its table
// (`kCacheUseMoves`), as the transfer's own state axes are.
enum class CacheUse : std::uint8_t {
  unused,                       // the cache takes no part: none, not a data task's GET
  looking,                      // the cache was consulted; nothing of it is under way
  revalidating,                 // a stored response is being checked with the server
  deliveringStored,             // the task's end delivers a stored body (served, or a 304)
  deliveringStoredThenStoring,  // the same, and the entry goes back with a 304's head
  storing,                      // a storable response's body is being gathered
};

// What moves it.
enum class CacheEvent : std::uint8_t {
  consulted,          // a lookup may serve or go out
  revalidationSent,   // the stored entry's validators went out
  served,             // the stored response answers the task
  notModified,        // a 304 confirmed the stored body, whose entry is not stored again
  notModifiedStored,  // the same, and the entry goes back with its new head
  responseCame,       // a final head arrived (no 304 to a revalidation)
  storable,           // ... and its response may be stored
  tooLarge,           // the body gathered passed the bound
  storedBodyTaken,    // the stored body went to the task
  proposalTaken,      // what was gathered was proposed for storing
};

struct CacheUseMove {
  CacheUse from;
  CacheEvent event;
  CacheUse to;
};

// Every move of the sub-state. A final head comes once per request, but libcurl's own
// authentication may read another within one transfer: it leaves a delivery or a gathering
// as it is, and may start one.
inline constexpr CacheUseMove kCacheUseMoves[] = {
    {CacheUse::unused, CacheEvent::consulted, CacheUse::looking},
    {CacheUse::looking, CacheEvent::revalidationSent, CacheUse::revalidating},
    {CacheUse::looking, CacheEvent::served, CacheUse::deliveringStored},
    {CacheUse::revalidating, CacheEvent::notModified, CacheUse::deliveringStored},
    {CacheUse::revalidating, CacheEvent::notModifiedStored, CacheUse::deliveringStoredThenStoring},
    {CacheUse::revalidating, CacheEvent::responseCame, CacheUse::looking},
    {CacheUse::looking, CacheEvent::responseCame, CacheUse::looking},
    {CacheUse::deliveringStored, CacheEvent::responseCame, CacheUse::deliveringStored},
    {CacheUse::deliveringStoredThenStoring, CacheEvent::responseCame,
     CacheUse::deliveringStoredThenStoring},
    {CacheUse::storing, CacheEvent::responseCame, CacheUse::storing},
    {CacheUse::looking, CacheEvent::storable, CacheUse::storing},
    {CacheUse::storing, CacheEvent::storable, CacheUse::storing},
    {CacheUse::deliveringStored, CacheEvent::storable, CacheUse::deliveringStoredThenStoring},
    {CacheUse::deliveringStoredThenStoring, CacheEvent::storable,
     CacheUse::deliveringStoredThenStoring},
    {CacheUse::storing, CacheEvent::tooLarge, CacheUse::looking},
    {CacheUse::deliveringStored, CacheEvent::storedBodyTaken, CacheUse::looking},
    {CacheUse::deliveringStoredThenStoring, CacheEvent::storedBodyTaken, CacheUse::storing},
    {CacheUse::storing, CacheEvent::proposalTaken, CacheUse::looking},
    {CacheUse::deliveringStoredThenStoring, CacheEvent::proposalTaken, CacheUse::deliveringStored},
};

// Where `event` takes the sub-state at `from`; none when the table refuses the move.
constexpr std::optional<CacheUse> nextCacheUse(CacheUse from, CacheEvent event) {
  for (const auto& move : kCacheUseMoves) {
    if (move.from == from && move.event == event) return move.to;
  }
  return std::nullopt;
}

// A transfer's dealings with the cache, from its start to its end. I/O thread only.
class TransferCache {
 public:
  // Decides how the task starts. `cache` and `additionalHeaders` must outlive this (they are
  // the session's own). A revalidation sets `validated` to `request` with its validators: the
  // request that goes out instead. Only data tasks with a GET use the cache; for others, the
  // cache-only policy finds nothing.
  CacheStep begin(const std::shared_ptr<URLCache>& cache, URLRequest::CachePolicy policy,
                  const std::optional<HTTPHeaderFields>& additionalHeaders, bool isDataTask,
                  const URLRequest& request, std::optional<URLRequest>& validated, Date now);
  // The transaction of a response served from the cache.
  URLSessionTaskTransactionMetrics localTransaction(const URLRequest& request, Date now) const;
  // At the end of a final response head. A 304 to a revalidation becomes the stored response
  // with the new head (`response` is replaced); a storable response starts being gathered.
  // `currentIsOriginal`: `current` is the request `begin` was given (no redirect or replay
  // since), so what `begin` worked out about it holds.
  void onResponse(const URLRequest& current, bool currentIsOriginal, URLResponsePtr& response);
  // A piece of the body as delivered. Past the size bound, gathering stops for good.
  void collect(const char* data, std::size_t length);
  // The stored body the response stands for, delivered once at the end (served from the
  // cache, or confirmed by a 304); none otherwise.
  std::optional<Bytes> takeStoredBody();
  // What to propose for storing once the body is complete; none when nothing would be stored.
  CachedURLResponsePtr takeProposal();
  // The task's end delivers a stored body (served, or confirmed by a 304).
  bool deliversStoredBody() const { return deliversStored() && stored_ != nullptr; }
  CacheUse use() const { return use_; }
  // What `takeProposal` would propose once `tail` were collected, leaving this as it is: for
  // an end prepared to be delivered elsewhere, which this transfer may yet take back.
  CachedURLResponsePtr proposalWith(const Bytes& tail) const;
  // Stores what the delegate answered (or the proposal itself, without a delegate).
  static void store(const std::shared_ptr<URLCache>& cache, const CachedURLResponsePtr& response,
                    const std::shared_ptr<const URLRequest>& request);
  const std::shared_ptr<URLCache>& cache() const;
  // The request the proposal is stored under; taken once, with the proposal. It is shared, not
  // copied, with an end prepared for the delegate queue, which this transfer may yet take back.
  std::shared_ptr<const URLRequest> takeStoreRequest() { return std::move(storeRequest_); }
  const std::shared_ptr<const URLRequest>& storeRequest() const { return storeRequest_; }

 private:
  // The session's own, which outlive every transfer.
  const std::shared_ptr<URLCache>* cache_ = nullptr;
  const std::optional<HTTPHeaderFields>* additionalHeaders_ = nullptr;
  // The one place `use_` changes; a move the table refuses stops a build with assertions.
  void move(CacheEvent event);
  bool deliversStored() const {
    return use_ == CacheUse::deliveringStored || use_ == CacheUse::deliveringStoredThenStoring;
  }
  bool gathers() const {
    return use_ == CacheUse::storing || use_ == CacheUse::deliveringStoredThenStoring;
  }

  // The request with the additional fields, made for the lookup; until the response.
  std::optional<URLRequest> effective_;
  CacheUse use_ = CacheUse::unused;
  CachedURLResponsePtr stored_;  // the entry served, or being revalidated
  std::int64_t limit_ = 0;       // of the body gathered
  URLResponsePtr response_;
  std::shared_ptr<const URLRequest> storeRequest_;
  Bytes body_;
};

}  // namespace platform::net_detail
