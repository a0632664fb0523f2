// The HTTP rules a session applies to its cache: directives, what may be stored, freshness,
// age, and the head a 304 leaves behind.

#include <gtest/gtest.h>

#include "platform/net/url_session_cache.h"

namespace platform::net_detail {
namespace {

// Every response in these tests is an HTTP/1.1 head for the same URL with the given fields, and
// its status is 200 unless a row names another.
HTTPURLResponse responseWith(HTTPHeaderFields fields, int status = 200) {
  return HTTPURLResponse(*URL::fromString("http://h/r"), status, "HTTP/1.1", std::move(fields));
}

// The request is a GET unless a method is named, which lets the storable rows check that POST and
// HEAD are refused.
URLRequest requestWith(std::vector<std::pair<std::string, std::string>> fields,
                       std::string method = "GET") {
  URLRequest request(*URL::fromString("http://h/r"));
  request.httpMethod = std::move(method);
  // The setter takes the value before the name, so each pair is passed in reversed order.
  for (const auto& [name, value] : fields)
    request.setValueForHTTPHeaderField(value, name);
  return request;
}

// 2015-10-21 07:28:00 UTC.
const Date kStored = Date::fromTimeIntervalSince1970(1445412480);
// This is the same instant as `kStored`, written as an HTTP date. A row whose "Date" is this text
// therefore has a server date equal to the time it was stored.
const char* kStoredText = "Wed, 21 Oct 2015 07:28:00 GMT";

// The rows pin down the rules. "max-age" wins over "Expires", its name matches in any case, and a
// quoted number is read. A value that is not a number gives 0, and an overflowing value is capped
// at 2147483648. Otherwise the lifetime is "Expires" minus "Date": 08:28 minus 07:28 gives 3600. A
// past or unparsable "Expires" gives 0, never a negative lifetime.
TEST(HTTPCacheRulesTest, FreshnessComesFromMaxAgeElseExpiresMinusDate) {
  struct Row {
    HTTPHeaderFields fields;
    double lifetime;
  };
  const Row rows[] = {
      {{{"Cache-Control", "max-age=60"}}, 60},
      {{{"Cache-Control", "public, MAX-AGE=\"90\""}}, 90},
      {{{"Cache-Control", "max-age=60"}, {"Expires", "Wed, 21 Oct 2015 09:28:00 GMT"}}, 60},
      {{{"Cache-Control", "max-age=abc"}}, 0},
      {{{"Cache-Control", "max-age=99999999999999999999999"}}, 2147483648.0},
      {{{"Date", kStoredText}, {"Expires", "Wed, 21 Oct 2015 08:28:00 GMT"}}, 3600},
      {{{"Date", kStoredText}, {"Expires", "Wed, 21 Oct 2015 06:28:00 GMT"}}, 0},
      {{{"Date", kStoredText}, {"Expires", "0"}}, 0},
      // Without a date the time it was stored stands in.
      {{{"Expires", "Wed, 21 Oct 2015 07:29:00 GMT"}}, 60},
      // No heuristics: a modification date alone gives nothing.
      {{{"Last-Modified", "Wed, 21 Oct 2014 07:28:00 GMT"}}, 0},
      {{}, 0},
  };
  for (const auto& row : rows) {
    auto response = responseWith(row.fields);
    // This is the first field's value, used only to label a failure. The row with no fields shows
    // an empty label.
    const std::string shown = row.fields.empty() ? "" : row.fields.fields().front().second;
    EXPECT_DOUBLE_EQ(freshnessLifetime(response, kStored), row.lifetime) << shown;
    // The cache's lookup reads "Cache-Control" once and hands what it read on.
    EXPECT_DOUBLE_EQ(freshnessLifetime(response, kStored, responseDirectives(response)),
                     row.lifetime)
        << shown;
  }
}

// The age adds the apparent age, the time kept, and any "Age" value. A date one minute behind
// gives 60 + 30 = 90. A server clock that is ahead gives no negative apparent age, so the result
// is just the 30 seconds kept. "Age: 100" plus 5 seconds kept gives 105. A negative "Age" counts
// as 0, so one second kept gives 1.
TEST(HTTPCacheRulesTest, AgeCountsWhatTheServerSaidAndTheTimeKept) {
  struct Row {
    HTTPHeaderFields fields;
    double keptFor;
    double age;
  };
  const Row rows[] = {
      {{{"Date", kStoredText}}, 0, 0},
      {{{"Date", kStoredText}}, 30, 30},
      {{{"Date", "Wed, 21 Oct 2015 07:27:00 GMT"}}, 30, 90},  // a minute on the way
      {{{"Date", "Wed, 21 Oct 2015 07:29:00 GMT"}}, 30, 30},  // a server clock ahead
      {{{"Date", kStoredText}, {"Age", "100"}}, 5, 105},
      {{{"Age", "20"}}, 0, 20},
      {{{"Age", "-3"}}, 1, 1},
  };
  // Every row here has at least one field, so `front()` is always valid in the failure message.
  for (const auto& row : rows) {
    EXPECT_DOUBLE_EQ(currentAge(responseWith(row.fields), kStored, kStored + row.keptFor), row.age)
        << row.fields.fields().front().second;
  }
}

// The rows list which statuses may be stored: 206, 302, 304 and 500 may not. Only GET is stored.
// "no-store" from either side blocks storing, in any case, but not when it sits inside a quoted
// directive value. A "Vary" list containing "*" also blocks storing.
TEST(HTTPCacheRulesTest, StorableResponses) {
  struct Row {
    const char* what;
    URLRequest request;
    HTTPURLResponse response;
    bool storable;
  };
  const Row rows[] = {
      {"200", requestWith({}), responseWith({}), true},
      {"203", requestWith({}), responseWith({}, 203), true},
      {"204", requestWith({}), responseWith({}, 204), true},
      {"300", requestWith({}), responseWith({}, 300), true},
      {"301", requestWith({}), responseWith({}, 301), true},
      {"308", requestWith({}), responseWith({}, 308), true},
      {"404", requestWith({}), responseWith({}, 404), true},
      {"405", requestWith({}), responseWith({}, 405), true},
      {"410", requestWith({}), responseWith({}, 410), true},
      {"414", requestWith({}), responseWith({}, 414), true},
      {"501", requestWith({}), responseWith({}, 501), true},
      {"206", requestWith({}), responseWith({}, 206), false},
      {"302", requestWith({}), responseWith({}, 302), false},
      {"304", requestWith({}), responseWith({}, 304), false},
      {"500", requestWith({}), responseWith({}, 500), false},
      {"POST", requestWith({}, "POST"), responseWith({}), false},
      {"HEAD", requestWith({}, "HEAD"), responseWith({}), false},
      {"response no-store", requestWith({}), responseWith({{"Cache-Control", "No-Store"}}), false},
      {"request no-store", requestWith({{"Cache-Control", "no-store"}}), responseWith({}), false},
      {"quoted no-store is a value", requestWith({}),
       responseWith({{"Cache-Control", "private=\"a, no-store\""}}), true},
      {"Vary *", requestWith({}), responseWith({{"Vary", "Accept, *"}}), false},
      {"Vary names", requestWith({}), responseWith({{"Vary", "Accept"}}), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isStorable(row.request, row.response), row.storable) << row.what;
  }
}

TEST(HTTPCacheRulesTest, RequestDirectivesIncludePragma) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> fields;
    bool noCache;
    bool noStore;
  };
  const Row rows[] = {
      {{{"Cache-Control", "no-cache"}}, true, false},
      {{{"Pragma", "no-cache"}}, true, false},
      {{{"Cache-Control", "max-age=0, no-store"}}, false, true},
      {{{"Pragma", "x-other"}}, false, false},
      {{}, false, false},
  };
  for (const auto& row : rows) {
    auto directives = requestDirectives(requestWith(row.fields));
    EXPECT_EQ(directives.noCache, row.noCache);
    EXPECT_EQ(directives.noStore, row.noStore);
  }
}

// After a 304, the merged head keeps the stored status and body framing. "Content-Length" stays 12
// even though the 304 says 0, and the content type is still read from the stored head. The
// freshness fields and "Date" come from the 304, and fields the 304 lacks, such as "X-Kept",
// survive.
TEST(HTTPCacheRulesTest, NotModifiedRefreshesTheStoredHeadButNotItsFraming) {
  auto stored = responseWith({{"Content-Type", "text/plain"},
                              {"Content-Length", "12"},
                              {"ETag", "\"v1\""},
                              {"Cache-Control", "max-age=0"},
                              {"X-Kept", "yes"}});
  auto notModified = HTTPURLResponse(*URL::fromString("http://h/r"), 304, "HTTP/1.1",
                                     {{"Cache-Control", "max-age=60"},
                                      {"ETag", "\"v1\""},
                                      {"Content-Length", "0"},
                                      {"Date", kStoredText}});
  auto merged = mergeNotModified(stored, notModified);
  EXPECT_EQ(merged->statusCode(), 200);
  EXPECT_EQ(merged->valueForHTTPHeaderField("Cache-Control"), "max-age=60");
  EXPECT_EQ(merged->valueForHTTPHeaderField("Content-Length"), "12");
  EXPECT_EQ(merged->valueForHTTPHeaderField("X-Kept"), "yes");
  EXPECT_EQ(merged->valueForHTTPHeaderField("Date"), kStoredText);
  EXPECT_EQ(merged->expectedContentLength(), 12);
  EXPECT_EQ(merged->mimeType(), "text/plain");
}

// The effective request lists its own fields first. Session fields follow in the session's order,
// skipped when the request already has that name in any case. With no fields on either side, the
// request has no field set at all.
TEST(HTTPCacheRulesTest, SessionHeadersCountForVary) {
  using Fields = std::vector<HTTPHeaderFields::Field>;
  struct Row {
    Fields own;
    std::optional<HTTPHeaderFields> additional;
    std::optional<Fields> expected;  // the effective request's fields, in order
  };
  const HTTPHeaderFields session{{"X-Mode", "session"}, {"Accept", "text/plain"}};
  const Row rows[] = {
      // The request's own field wins, whatever its case.
      {{{"accept", "image/png"}}, session, Fields{{"accept", "image/png"}, {"X-Mode", "session"}}},
      // A request with no fields of its own takes the session's whole, in their order.
      {{}, session, Fields{{"X-Mode", "session"}, {"Accept", "text/plain"}}},
      {{{"A", "1"}}, std::nullopt, Fields{{"A", "1"}}},
      {{}, HTTPHeaderFields(), std::nullopt},
  };
  for (const auto& row : rows) {
    const URLRequest request = requestWith(row.own);
    auto effective = requestWithAdditionalHeaders(request, row.additional);
    const auto& fields = effective.allHTTPHeaderFields();
    // The fields are compared as an optional, so a request with no field set is told apart from
    // one whose set is empty.
    EXPECT_EQ(fields ? std::optional<Fields>(fields->fields()) : std::nullopt, row.expected)
        << (row.own.empty() ? "no own fields" : row.own.front().first);
    // Adding session headers never changes the request's URL.
    EXPECT_EQ(effective.url, request.url);
  }
}

}  // namespace
}  // namespace platform::net_detail
