/*
 * Checks URLRequest defaults, its case-insensitive and ordered header fields, and equality that
 * tells an empty body from none. Checks that header names compare with ASCII case folding only.
 * Checks how HTTPURLResponse derives media type, charset, length and a suggested filename from
 * header lines, and when a response counts as HTTP. Also covers libcurl result codes mapped to
 * platform error codes and texts, and Progress fractions under single and concurrent updates. No
 * server or session is involved; values are built from literal addresses.
 */
#include "platform/net/url_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/http_url_response.h"
#include "platform/net/progress.h"
#include "platform/net/url_error.h"

namespace {

using platform::HTTPHeaderFields;
using platform::HTTPURLResponse;
using platform::URL;
using platform::URLError;
using platform::URLRequest;

// Dereferences the parse result, so every literal passed here must be a parsable URL.
URL url(std::string_view text) {
  return *URL::fromString(text);
}

TEST(URLRequestTest, DefaultsOfANewRequest) {
  URLRequest request(url("http://h/"));
  EXPECT_EQ(request.httpMethod, "GET");
  EXPECT_EQ(request.timeoutInterval, 60.0);
  EXPECT_EQ(request.cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
  EXPECT_EQ(request.allHTTPHeaderFields(), std::nullopt);
  EXPECT_EQ(request.httpBody, std::nullopt);
  EXPECT_TRUE(request.httpShouldHandleCookies);
  EXPECT_EQ(URLRequest().url, std::nullopt);
}

// Setting a name already present, in any case, replaces its value but keeps the first spelling and
// position. Adding joins values with ", ". Setting nullopt removes the field.
TEST(URLRequestTest, HeaderFieldsAreCaseInsensitiveAndKeepTheirOrder) {
  URLRequest request(url("http://h/"));
  request.setValueForHTTPHeaderField("text/plain", "Content-Type");
  request.setValueForHTTPHeaderField("1", "X-First");
  request.setValueForHTTPHeaderField("application/json", "content-type");
  EXPECT_EQ(request.valueForHTTPHeaderField("CONTENT-TYPE"), "application/json");
  const auto& fields = request.allHTTPHeaderFields()->fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "Content-Type");  // the first spelling stays, in its place
  EXPECT_EQ(fields[1].first, "X-First");

  request.addValueForHTTPHeaderField("gzip", "Accept-Encoding");
  request.addValueForHTTPHeaderField("br", "accept-encoding");
  EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Encoding"), "gzip, br");

  request.setValueForHTTPHeaderField(std::nullopt, "x-first");
  EXPECT_FALSE(request.valueForHTTPHeaderField("X-First").has_value());
  // Two fields remain after the removal: Content-Type and Accept-Encoding.
  EXPECT_EQ(request.allHTTPHeaderFields()->size(), 2u);

  // Duplicates given at once: the later value wins, in the earlier place.
  HTTPHeaderFields duplicated{{"A", "1"}, {"B", "2"}, {"a", "3"}};
  // "A" and "a" fold into one entry, so three fields given at once leave two, with "A" holding
  // "3".
  ASSERT_EQ(duplicated.size(), 2u);
  EXPECT_EQ(duplicated.fields()[0], (HTTPHeaderFields::Field{"A", "3"}));
}

// Equality tells an empty body apart from no body. httpMethod is optional too: resetting it
// differs from the default "GET".
TEST(URLRequestTest, AnEmptyBodyIsStillABody) {
  URLRequest a(url("http://h/"));
  URLRequest b = a;
  b.httpBody = platform::Bytes{};
  EXPECT_NE(a, b);
  EXPECT_TRUE(b.httpBody.has_value());
  b.httpBody.reset();
  EXPECT_EQ(a, b);
  b.httpMethod.reset();
  EXPECT_NE(a, b);
}

// Names compare with ASCII case folding only, whatever the locale: a byte outside the letters
// matches only itself, even where it differs from another in the case bit alone.
TEST(HeaderNameTest, ComparesIgnoringASCIICaseOnly) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  // The false rows other than the prefix case pair bytes that differ only in the 0x20 bit but are
  // not ASCII letters, so simple bit masking would wrongly call them equal.
  const Row rows[] = {
      {"Content-Type", "content-type", true},
      {"ETAG", "etag", true},
      {"x-Z", "X-z", true},
      {"", "", true},
      {"Accept", "Accept-", false},
      {"Accept", "Bccept", false},
      {"@", "`", false},        // 0x40 and 0x60
      {"[", "{", false},        // 0x5B and 0x7B
      {"^", "~", false},        // 0x5E and 0x7E
      {"A-B", "a\rb", false},   // '-' and '\r' differ in 0x20 too
      {"\xC0", "\xE0", false},  // Latin-1 'À' and 'à': not ASCII
      {"Z", "z", true},
      {"Z", "Y", false},
  };
  for (const auto& row : rows) {
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(platform::headerNamesEqual(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(platform::headerNamesEqual(row.b, row.a), row.equal) << row.b << " / " << row.a;
  }
}

// The media type comes out lowercased and the charset loses its quotes. Set-Cookie lines join into
// "a=1, b=2", the line without a colon is dropped and values are trimmed. That leaves 4 fields,
// and the filename is the last path component without the query.
TEST(HTTPURLResponseTest, JoinsRepeatedFieldsAndDerivesMediaTypeCharsetAndLength) {
  auto response = HTTPURLResponse::fromHeaderLines(
      url("http://h/dir/report.json?x=1"), 200, "HTTP/1.1",
      {"Content-Type: Application/JSON; Charset=\"UTF-8\"", "Set-Cookie: a=1", "content-length: 42",
       "set-cookie: b=2", "garbage line", "X-Spaced:   padded value  "});
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(response.mimeType(), "application/json");
  EXPECT_EQ(response.textEncodingName(), "UTF-8");
  EXPECT_EQ(response.expectedContentLength(), 42);
  EXPECT_EQ(response.valueForHTTPHeaderField("SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(response.valueForHTTPHeaderField("x-spaced"), "padded value");
  EXPECT_EQ(response.allHeaderFields().size(), 4u);
  EXPECT_EQ(response.suggestedFilename(), "report.json");
}

// Missing, trailing junk ("12abc") and negative lengths all give -1. With Content-Encoding gzip,
// the fifth argument true turns the declared 30 into -1, while false keeps 30.
TEST(HTTPURLResponseTest, LengthIsUnknownWhenMissingMalformedOrEncoded) {
  auto noLength = HTTPURLResponse::fromHeaderLines(url("http://h/"), 200, "HTTP/1.1", {});
  EXPECT_EQ(noLength.expectedContentLength(), -1);
  EXPECT_EQ(noLength.mimeType(), std::nullopt);
  EXPECT_EQ(noLength.textEncodingName(), std::nullopt);
  auto bad = HTTPURLResponse::fromHeaderLines(url("http://h/"), 200, "HTTP/1.1",
                                              {"Content-Length: 12abc"});
  EXPECT_EQ(bad.expectedContentLength(), -1);
  auto negative =
      HTTPURLResponse::fromHeaderLines(url("http://h/"), 200, "HTTP/1.1", {"Content-Length: -5"});
  EXPECT_EQ(negative.expectedContentLength(), -1);
  const std::vector<std::string> encoded = {"Content-Length: 30", "Content-Encoding: gzip"};
  EXPECT_EQ(HTTPURLResponse::fromHeaderLines(url("http://h/"), 200, "HTTP/1.1", encoded, true)
                .expectedContentLength(),
            -1);
  EXPECT_EQ(HTTPURLResponse::fromHeaderLines(url("http://h/"), 200, "HTTP/1.1", encoded, false)
                .expectedContentLength(),
            30);
}

// Only the last component of a Content-Disposition filename is kept, so "../../etc/passwd" gives
// "passwd". A bare ".." falls back to the address's last component, and an address without one
// gives "Unknown".
TEST(HTTPURLResponseTest, SuggestedFilenameNeverLeavesItsFolder) {
  auto withPath = HTTPURLResponse::fromHeaderLines(
      url("http://h/x"), 200, "HTTP/1.1",
      {"Content-Disposition: attachment; filename=\"../../etc/passwd\""});
  EXPECT_EQ(withPath.suggestedFilename(), "passwd");
  auto dots =
      HTTPURLResponse::fromHeaderLines(url("http://h/fallback.bin"), 200, "HTTP/1.1",
                                       {"Content-Disposition: attachment; filename=\"..\""});
  EXPECT_EQ(dots.suggestedFilename(), "fallback.bin");
  EXPECT_EQ(HTTPURLResponse(url("http://h/"), 200, "HTTP/1.1", {}).suggestedFilename(), "Unknown");
  // The address's own last component is held to the same rule, decoded separators included.
  EXPECT_EQ(HTTPURLResponse(url("http://h/%2E%2E"), 200, "HTTP/1.1", {}).suggestedFilename(),
            "Unknown");
  // %2F is decoded before taking the last component, so "a/../b.sh" yields "b.sh".
  EXPECT_EQ(HTTPURLResponse(url("http://h/a%2F..%2Fb.sh"), 200, "HTTP/1.1", {}).suggestedFilename(),
            "b.sh");
}

// asHTTPURLResponse accepts HTTPURLResponse and its subclasses. A plain URLResponse, even one
// copied from an HTTP response, is rejected, as is null.
TEST(HTTPURLResponseTest, OnlyAnHTTPAnswerIsTakenForOne) {
  // One derived from the HTTP answer is one too; a plain answer, and an HTTP answer copied into
  // a plain one, are not.
  struct Derived : HTTPURLResponse {
    Derived() : HTTPURLResponse(*URL::fromString("http://h/"), 204, "HTTP/1.1", {}) {}
  };
  const HTTPURLResponse http(url("http://h/"), 200, "HTTP/1.1", {{"Content-Length", "3"}});
  struct Row {
    const char* what;
    platform::URLResponsePtr response;
    int status;  // 0: not taken for an HTTP answer
  };
  const Row rows[] = {
      {"http", std::make_shared<const HTTPURLResponse>(http), 200},
      {"derived", std::make_shared<const Derived>(), 204},
      {"plain",
       std::make_shared<const platform::URLResponse>(url("file:///x"), "text/plain", 3,
                                                     std::nullopt),
       0},
      {"sliced", std::make_shared<const platform::URLResponse>(http), 0},
      {"none", nullptr, 0},
  };
  for (const auto& row : rows) {
    const auto shared = platform::asHTTPURLResponse(row.response);
    EXPECT_EQ(shared ? shared->statusCode() : 0, row.status) << row.what;
    // The null row is checked only through the shared-pointer overload.
    if (!row.response) continue;
    const auto* plain = platform::asHTTPURLResponse(*row.response);
    EXPECT_EQ(plain ? plain->statusCode() : 0, row.status) << row.what;
    // The shared one owns the same answer, not a copy.
    if (shared) {
      EXPECT_EQ(shared.get(), row.response.get()) << row.what;
    }
  }
}

// Texts follow the status class: 299 falls in 2xx, 599 in 5xx, and 42 in no class.
TEST(HTTPURLResponseTest, StatusTexts) {
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(404), "not found");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(299), "success");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(599), "server error");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(42), "unknown");
}

// Several transfer failures share -1005. Out of memory maps to -1.
TEST(URLErrorTest, MapsTransportFailuresToThePlatformCodes) {
  const std::pair<CURLcode, int> cases[] = {
      {CURLE_OPERATION_TIMEDOUT, -1001},
      {CURLE_COULDNT_RESOLVE_HOST, -1003},
      {CURLE_COULDNT_CONNECT, -1004},
      {CURLE_RECV_ERROR, -1005},
      {CURLE_SEND_ERROR, -1005},
      {CURLE_GOT_NOTHING, -1005},
      {CURLE_PARTIAL_FILE, -1005},
      {CURLE_URL_MALFORMAT, -1000},
      {CURLE_UNSUPPORTED_PROTOCOL, -1002},
      {CURLE_WEIRD_SERVER_REPLY, -1011},
      {CURLE_TOO_MANY_REDIRECTS, -1007},
      {CURLE_SSL_CONNECT_ERROR, -1200},
      {CURLE_PEER_FAILED_VERIFICATION, -1202},
      {CURLE_ABORTED_BY_CALLBACK, -999},
      {CURLE_BAD_CONTENT_ENCODING, -1016},
      {CURLE_FILESIZE_EXCEEDED, -1103},
      {CURLE_OUT_OF_MEMORY, -1},
  };
  for (const auto& [curlCode, expected] : cases) {
    EXPECT_EQ(static_cast<int>(URLError::codeForCurlResult(curlCode)), expected) << curlCode;
  }
}

TEST(URLErrorTest, TextsNameTheFailureAndTheURL) {
  // debugDescription follows "URLError <code> (<description>) for <url>: <detail>".
  URLError error(URLError::Code::timedOut, url("http://h/x"), "no progress");
  EXPECT_EQ(error.errorCode(), -1001);
  EXPECT_EQ(error.localizedDescription(), "The request timed out.");
  EXPECT_STREQ(error.what(), "The request timed out.");
  EXPECT_EQ(error.debugDescription(),
            "URLError -1001 (The request timed out.) for http://h/x: no progress");
  // makeError keeps the dynamic type, so the result casts back to URLError.
  platform::ErrorPtr any = platform::makeError(error);
  ASSERT_NE(dynamic_cast<const URLError*>(any.get()), nullptr);
  EXPECT_EQ(URLError(URLError::Code::cancelled).localizedDescription(), "The task was cancelled.");
}

// With no total the progress is indeterminate at 0. 50 of 200 gives 0.25. A total of 0 gives a
// fraction of 0.
TEST(ProgressTest, FractionFollowsTheCounts) {
  platform::Progress progress;
  EXPECT_TRUE(progress.isIndeterminate());
  EXPECT_EQ(progress.fractionCompleted(), 0.0);
  progress.setTotalUnitCount(200);
  progress.setCompletedUnitCount(50);
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 0.25);
  EXPECT_FALSE(progress.isFinished());
  progress.setCompletedUnitCount(200);
  EXPECT_TRUE(progress.isFinished());
  progress.setTotalUnitCount(0);
  EXPECT_EQ(progress.fractionCompleted(), 0.0);
}

// Four threads each set counts 0 to 1000 against a total of 1000, and every read must stay within
// [0, 1]. Each thread's last write is 1000, so the final count is 1000 whatever the interleaving.
TEST(ProgressTest, CountsAreSafeToUpdateFromManyThreads) {
  platform::Progress progress(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i <= 1000; ++i) {
        progress.setCompletedUnitCount(i);
        double f = progress.fractionCompleted();
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_TRUE(progress.isFinished());
}

}  // namespace
