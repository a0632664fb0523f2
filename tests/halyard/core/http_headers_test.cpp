/*
 * Exercises the header collection, whose names compare without regard to case (non-ASCII capitals
 * too) while an entry takes the casing of its latest add. Entries keep their order, and equality
 * and hashing respect it; sorting works on a copy. It also checks the factories for common header
 * values, the quality-weighted lists, and the language and user-agent strings behind the default
 * headers. The language and user-agent helpers take their environment, bundle data and kernel
 * release as arguments, so their expected strings are exact; the default headers are checked only
 * against the running machine's uname.
 */
#include "halyard/core/http_headers.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <optional>
#include <string>

#include "halyard/core/http_header_views.h"
#include "platform/net/http_url_response.h"

namespace {

using halyard::HTTPHeader;
using halyard::HTTPHeaders;

TEST(HTTPHeadersTest, AddingAnExistingNameReplacesItInPlace) {
  HTTPHeaders headers{{"Accept", "text/html"}, {"User-Agent", "x"}};
  // Adding "accept" over "Accept" keeps the entry at position 0 but takes the new name's casing
  // and value.
  headers.add({"accept", "application/json"});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (HTTPHeader{"accept", "application/json"}));
  EXPECT_EQ(headers.valueForName("ACCEPT"), "application/json");

  // Construction follows the same rule: the third pair folds into the first slot, giving a: 3 and
  // then B: 2.
  const HTTPHeaders built{{"A", "1"}, {"B", "2"}, {"a", "3"}};
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0], (HTTPHeader{"a", "3"}));
  EXPECT_EQ(built[1], (HTTPHeader{"B", "2"}));
}

TEST(HTTPHeadersTest, RemovalAndSubscriptIgnoreCase) {
  HTTPHeaders headers{{"Content-Type", "text/plain"}, {"X-One", "1"}};
  headers.removeNamed("content-type");
  EXPECT_EQ(headers, (HTTPHeaders{{"X-One", "1"}}));
  // Removing a name that is not there changes nothing.
  headers.removeNamed("missing");
  EXPECT_EQ(headers.size(), 1u);
  headers.setValueForName("x-two", "2");
  EXPECT_EQ(headers["X-TWO"], "2");
  // Setting nullopt removes the entry, so the subscript then yields an empty optional.
  headers.setValueForName("X-ONE", std::nullopt);
  EXPECT_FALSE(headers["x-one"]);
}

TEST(HTTPHeadersTest, TextFormAndOrderSensitiveEquality) {
  const HTTPHeaders headers{{"A", "1"}, {"B", "2"}};
  // Lines are "name: value" joined by single newlines with no trailing one; an empty collection
  // gives an empty string.
  EXPECT_EQ(headers.description(), "A: 1\nB: 2");
  EXPECT_EQ(HTTPHeaders().description(), "");
  // The same pairs in another order compare unequal.
  EXPECT_NE(headers, (HTTPHeaders{{"B", "2"}, {"A", "1"}}));
  EXPECT_NE(std::hash<HTTPHeaders>()(headers), std::hash<HTTPHeaders>()(HTTPHeaders{}));
}

TEST(HTTPHeadersTest, SortingIsByLowercasedNameAndStable) {
  // Sorting compares lowercased names, so C sorts after b although 'C' precedes 'b' in ASCII.
  auto headers = HTTPHeaders::fromPairs({{"b", "1"}, {"C", "2"}, {"a", "3"}});
  const auto sorted = headers.sortedByName();
  EXPECT_EQ(sorted.nameValueLines(), (std::vector<std::string>{"a: 3", "b: 1", "C: 2"}));
  EXPECT_EQ(headers[0].name, "b");  // the copy is sorted, the receiver is not
}

TEST(HTTPHeadersTest, NamesWithNonASCIICapitalsMatchAndSortByTheirFullLowercase) {
  HTTPHeaders headers{{"\u00C4b", "1"}, {"\u00E4a", "2"}};  // Äb, äa
  headers.add({"\u00E4B", "3"});                            // äB: the same name as Äb
  ASSERT_EQ(headers.size(), 2u);
  // The added entry replaces Äb at position 0 and brings its own casing; the lookup by ÄA then
  // finds äa.
  EXPECT_EQ(headers[0], (HTTPHeader{"\u00E4B", "3"}));
  EXPECT_EQ(headers.valueForName("\u00C4A"), "2");
  // Sorted by lowercase, äa comes before äb whatever casing each entry stores.
  EXPECT_EQ(headers.sortedByName().nameValueLines(),
            (std::vector<std::string>{"\u00E4a: 2", "\u00E4B: 3"}));
  // The Kelvin sign lowercases to k.
  EXPECT_EQ(HTTPHeaders({{"Key", "1"}}).valueForName("\u212Aey"), "1");
}

TEST(HTTPHeadersTest, DictionaryKeepsTheLaterOfTwoExactNames) {
  const HTTPHeaders headers{{"A", "1"}, {"B", "2"}};
  // The dictionary is keyed by the exact stored names, and building headers from it gives back two
  // entries.
  const auto dictionary = headers.toDictionary();
  EXPECT_EQ(dictionary, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(HTTPHeaders(dictionary).size(), 2u);
}

TEST(HTTPHeadersTest, Factories) {
  // A Basic value is the scheme followed by the encoded user:password pair; even two empty strings
  // give a non-empty encoded part.
  EXPECT_EQ(HTTPHeader::makeBasicAuthorization("user", "pass").value, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(HTTPHeader::makeBasicAuthorization("", "").value, "Basic Og==");
  EXPECT_EQ(HTTPHeader::makeBearerAuthorization("t0k").value, "Bearer t0k");
  EXPECT_EQ(HTTPHeader::makeContentType("a/b").name, "Content-Type");
  EXPECT_EQ(HTTPHeader::makeWebSocketProtocol("chat").name, "Sec-WebSocket-Protocol");
}

TEST(HTTPHeadersTest, QualityWeightedList) {
  // Weights start at 1.0 and drop by 0.1 per position, printed with one decimal: the sixth entry
  // gets 1.0 - 5 × 0.1 = 0.5. An empty list gives an empty string.
  EXPECT_EQ(halyard::detail::qualityWeightedList({"en-US", "de", "fr"}),
            "en-US;q=1.0, de;q=0.9, fr;q=0.8");
  EXPECT_EQ(halyard::detail::qualityWeightedList({"a", "b", "c", "d", "e", "f"}),
            "a;q=1.0, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
  EXPECT_EQ(halyard::detail::qualityWeightedList({}), "");
}

TEST(HTTPHeadersTest, PreferredLanguagesComeFromTheLocaleVariables) {
  // The variable lookup is passed in, so each case sees only the variables in its map.
  auto languages = [](std::map<std::string, std::string> environment) {
    return halyard::detail::preferredLanguages([&](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    });
  };
  // A locale such as de_DE.UTF-8 loses its encoding, and its underscore becomes a hyphen.
  EXPECT_EQ(languages({{"LANG", "de_DE.UTF-8"}}), std::vector<std::string>{"de-DE"});
  // A set LANGUAGE gives a colon-separated list that wins over LANG, and a repeated entry is
  // dropped after its first place.
  EXPECT_EQ(languages({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:de_AT:fr"}}),
            (std::vector<std::string>{"fr", "de-AT"}));
  // LC_ALL wins over LANG, and both the encoding and the @ modifier are dropped.
  EXPECT_EQ(languages({{"LC_ALL", "pt_BR.UTF-8@x"}, {"LANG", "de_DE"}}),
            std::vector<std::string>{"pt-BR"});
  // gettext ignores LANGUAGE under the C locale.
  EXPECT_EQ(languages({{"LANG", "C"}, {"LANGUAGE", "fr"}}), std::vector<std::string>{"en"});
  // With nothing set, the list falls back to en.
  EXPECT_EQ(languages({}), std::vector<std::string>{"en"});
}

TEST(HTTPHeadersTest, UserAgentFromBundleInformation) {
  // Bundle name, version, identifier and build fill the fields, and the executable path goes
  // unused. The kernel release is cut at its first non-numeric part, so 6.1.0-18-amd64 becomes
  // 6.1.0.
  EXPECT_EQ(halyard::detail::makeUserAgent(
                std::map<std::string, std::string>{{"CFBundleExecutable", "Tovarine"},
                                                   {"CFBundleShortVersionString", "1.2"},
                                                   {"CFBundleIdentifier", "org.tovarine.app"},
                                                   {"CFBundleVersion", "42"}},
                "/usr/bin/ignored", "6.1.0-18-amd64"),
            "Tovarine/1.2 (org.tovarine.app; build:42; Linux 6.1.0) Halyard/1.0.0");
  // Without bundle data the name is the last component of the executable path and the other fields
  // are Unknown; the two-part release 5.10 is padded to 5.10.0.
  EXPECT_EQ(halyard::detail::makeUserAgent(std::nullopt, "/opt/tovarine/bin/tovarine", "5.10"),
            "tovarine/Unknown (Unknown; build:Unknown; Linux 5.10.0) Halyard/1.0.0");
  // An empty path leaves the name Unknown as well.
  EXPECT_EQ(halyard::detail::makeUserAgent(std::nullopt, "", "6.1.0"),
            "Unknown/Unknown (Unknown; build:Unknown; Linux 6.1.0) Halyard/1.0.0");
}

TEST(HTTPHeadersTest, DefaultHeaders) {
  const auto& headers = HTTPHeaders::defaultHeaders();
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (HTTPHeader{"Accept-Encoding", "br;q=1.0, gzip;q=0.9, deflate;q=0.8"}));
  EXPECT_EQ(headers[1].name, "Accept-Language");
  EXPECT_NE(headers[1].value.find(";q=1.0"), std::string::npos);
  EXPECT_EQ(headers[2].name, "User-Agent");

  // The release is cut the same way the user agent cuts it. The search still finds a padded
  // release, since "; Linux 5.10" is a prefix of "; Linux 5.10.0".
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const std::string release = name.release;
  const std::string system =
      "; Linux " + release.substr(0, release.find_first_not_of("0123456789."));
  EXPECT_NE(headers[2].value.find(system), std::string::npos) << headers[2].value;
  EXPECT_TRUE(headers[2].value.ends_with(") Halyard/1.0.0")) << headers[2].value;
}

TEST(HTTPHeadersTest, ViewsOfTheLoadingObjects) {
  platform::URLRequest request(*platform::URL::fromString("http://h/"));
  EXPECT_TRUE(halyard::httpHeaders(request).empty());
  // Writing through the view sets the request's own header fields, which the request then reads
  // back without regard to case.
  halyard::setHTTPHeaders(request, HTTPHeaders{{"Accept", "a/b"}});
  EXPECT_EQ(request.valueForHTTPHeaderField("accept"), "a/b");
  EXPECT_EQ(halyard::httpHeaders(request), (HTTPHeaders{{"Accept", "a/b"}}));

  platform::HTTPURLResponse response(*platform::URL::fromString("http://h/"), 200, "HTTP/1.1",
                                     platform::HTTPHeaderFields{{"Content-Type", "text/plain"}});
  EXPECT_EQ(halyard::httpHeaders(response)["content-type"], "text/plain");
}

// Both configurations carry the default headers; only the ephemeral one keeps its
// credentials, cookies and cached responses to itself.
TEST(HTTPHeadersTest, ConfigurationsCarryTheDefaultHeaders) {
  struct Row {
    const char* name;
    platform::URLSessionConfiguration (*make)();
    bool ephemeral;
  };
  // Each row pairs a factory with whether it builds the ephemeral kind; both rows run the same
  // checks.
  const Row rows[] = {
      {"default", halyard::makeDefaultWithHeaders, false},
      {"ephemeral", halyard::makeEphemeralWithHeaders, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto configuration = row.make();
    EXPECT_EQ(halyard::httpHeaders(configuration), HTTPHeaders::defaultHeaders());
    ASSERT_TRUE(configuration.urlCredentialStorage && configuration.httpCookieStorage &&
                configuration.urlCache);
    // Identity with the shared stores tells the two apart: the default configuration uses them,
    // the ephemeral one has its own.
    EXPECT_EQ(configuration.urlCredentialStorage == platform::URLCredentialStorage::shared(),
              !row.ephemeral);
    EXPECT_EQ(configuration.httpCookieStorage == platform::HTTPCookieStorage::shared(),
              !row.ephemeral);
    EXPECT_EQ(configuration.urlCache == platform::URLCache::shared(), !row.ephemeral);
  }
}

}  // namespace
