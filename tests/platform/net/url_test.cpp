#include "platform/net/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/percent_encoding.h"
#include "platform/net/url_components.h"
#include "support/text_mutation.h"

namespace {

using platform::URL;
using platform::URLComponents;
using platform::URLQueryItem;

URL url(std::string_view text) {
  auto parsed = URL::fromString(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(*URL::fromString("x:"));
}

TEST(URLTest, SplitsAnAbsoluteURLIntoItsParts) {
  auto u = url("https://user:p%40ss@Example.com:8443/a/b%20c.txt?q=1&r=#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.user(), "user");
  EXPECT_EQ(u.password(), "p@ss");
  EXPECT_EQ(u.host(), "Example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b c.txt");
  EXPECT_EQ(u.percentEncodedPath(), "/a/b%20c.txt");
  EXPECT_EQ(u.query(), "q=1&r=");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.lastPathComponent(), "b c.txt");
  EXPECT_EQ(u.pathExtension(), "txt");
  EXPECT_TRUE(u.isAbsolute());
  EXPECT_FALSE(u.isFileURL());
}

TEST(URLTest, TellsItsSchemeInAnyCase) {
  struct Row {
    const char* text;
    const char* name;
    bool is;
  };
  const Row rows[] = {
      {"https://h/", "https", true}, {"HtTpS://h/", "https", true}, {"http://h/", "https", false},
      {"https://h/", "http", false}, {"httpx://h/", "http", false}, {"FILE:///tmp", "file", true},
      {"//h/p", "http", false},      {"/relative", "file", false},  {"a+b.c-d:x", "a+b.c-d", true},
      {"http://h/", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(url(row.text).schemeIs(row.name), row.is) << row.text << " " << row.name;
  }
}

TEST(URLTest, KeepsAnEmptyQueryDistinctFromNone) {
  auto withEmpty = url("http://h/p?");
  EXPECT_EQ(withEmpty.query(), "");
  EXPECT_EQ(withEmpty.absoluteString(), "http://h/p?");
  EXPECT_EQ(url("http://h/p").query(), std::nullopt);
  EXPECT_NE(withEmpty, url("http://h/p"));
  URLComponents components(withEmpty);
  EXPECT_EQ(components.percentEncodedQuery(), "");
  EXPECT_EQ(components.url()->absoluteString(), "http://h/p?");
}

TEST(URLTest, RejectsTextAURLCannotCarry) {
  for (const char* text : {"",
                           "http://exa mple.com",
                           "http://h/%zz",
                           "http://h/%4",
                           "http://h/<a>",
                           "http://h:99999/",
                           "http://h:12ab/",
                           "http://[::1/",
                           "1http://h",
                           "http://h/a#b#c",
                           "http://h/\xC3\xA9",
                           "http://h/a\nb",
                           "http://h/{x}",
                           "http://h/a[1]",
                           "http://h:65536/",
                           "http://h:123456/",
                           "http://h:+80/",
                           "http://h:-1/",
                           "http://h:8 0/",
                           "http://h/%4 ",
                           "http://h/%%41"}) {
    EXPECT_FALSE(URL::fromString(text).has_value()) << text;
  }
  // The largest port, the smallest, and one written with leading zeros.
  for (const auto& [text, port] : {std::pair{"http://h:65535/", 65535}, std::pair{"http://h:0/", 0},
                                   std::pair{"http://h:00080/", 80}}) {
    EXPECT_EQ(url(text).port(), port) << text;
  }
  // Relative references and brackets in a query are fine.
  EXPECT_TRUE(URL::fromString("a/b?c").has_value());
  EXPECT_TRUE(URL::fromString("http://h/p?k[]=1").has_value());
}

TEST(URLTest, ParsesIPv6HostsAndPortlessAuthorities) {
  auto u = url("http://[::1]:8080/x");
  EXPECT_EQ(u.host(), "::1");
  EXPECT_EQ(u.port(), 8080);
  EXPECT_EQ(url("http://h:/x").port(), std::nullopt);
  EXPECT_EQ(url("file:///tmp/a").host(), "");
  EXPECT_EQ(url("mailto:someone@example.com").host(), std::nullopt);
  // Whether there is a host to connect to, as the host itself says.
  for (const char* text : {"http://h/", "http://%41/", "http://[::1]/", "http:///p",
                           "http://u@:80/", "file:///tmp/a", "mailto:a@b", "a/b"}) {
    const auto host = url(text).host();
    EXPECT_EQ(url(text).hasHost(), host && !host->empty()) << text;
  }
}

TEST(URLTest, PathComponentsFollowTheFoundationRules) {
  EXPECT_EQ(url("http://h/a/b").pathComponents(), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_EQ(url("http://h/a/b/").lastPathComponent(), "b");
  EXPECT_EQ(url("http://h/").lastPathComponent(), "/");
  EXPECT_EQ(url("http://h").lastPathComponent(), "");
  EXPECT_EQ(url("http://h/a/b/").path(), "/a/b");
  EXPECT_EQ(url("http://h/").path(), "/");
  EXPECT_TRUE(url("http://h/a/").hasDirectoryPath());
  EXPECT_EQ(url("http://h/archive.tar.gz").pathExtension(), "gz");
  EXPECT_EQ(url("http://h/.profile").pathExtension(), "");
  EXPECT_EQ(url("http://h/name.").pathExtension(), "");
}

TEST(URLTest, AppendingAndDeletingComponentsKeepQueryAndFragment) {
  auto base = url("http://h/api?x=1#f");
  EXPECT_EQ(base.appendingPathComponent("v 2").absoluteString(), "http://h/api/v%202?x=1#f");
  EXPECT_EQ(url("http://h").appendingPathComponent("a").absoluteString(), "http://h/a");
  EXPECT_EQ(url("http://h/dir/").appendingPathComponent("f", true).absoluteString(),
            "http://h/dir/f/");
  EXPECT_EQ(url("http://h/a/b").appendingPathComponent("c/d").absoluteString(), "http://h/a/b/c/d");
  EXPECT_EQ(url("http://h/a/b").deletingLastPathComponent().absoluteString(), "http://h/a/");
  EXPECT_EQ(url("http://h/a/").deletingLastPathComponent().absoluteString(), "http://h/");
  EXPECT_EQ(url("http://h/").deletingLastPathComponent().absoluteString(), "http://h/");
  EXPECT_EQ(url("http://h/a/file").appendingPathExtension("json").absoluteString(),
            "http://h/a/file.json");
  EXPECT_EQ(url("http://h/a/file.json?q").deletingPathExtension().absoluteString(),
            "http://h/a/file?q");
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
  // The normal examples of RFC 3986 §5.4.1.
  auto base = url("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},  {";x", "http://a/b/c/;x"},
      {"..", "http://a/b/"},        {"../g", "http://a/b/g"},
      {"../..", "http://a/"},       {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"}, {"https://other/x", "https://other/x"},
  };
  for (const auto& [reference, expected] : cases) {
    auto resolved = URL::fromString(reference, base);
    ASSERT_TRUE(resolved.has_value()) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
  }
}

TEST(URLTest, FileURLsEscapeThePathAndMarkDirectories) {
  auto file = URL::fileURLWithPath("/tmp/a b#c.txt", false);
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b%23c.txt");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/a b#c.txt");
  EXPECT_EQ(file.lastPathComponent(), "a b#c.txt");

  auto dir = std::filesystem::temp_directory_path();
  EXPECT_TRUE(URL::fileURLWithPath(dir.string()).hasDirectoryPath());

  auto cwd = std::filesystem::current_path();
  auto relative = URL::fileURLWithPath("some-file", false);
  EXPECT_EQ(relative.path(), (cwd / "some-file").string());
}

TEST(URLTest, UsableAsAHashKey) {
  std::unordered_map<URL, int> map;
  map[url("http://h/a")] = 1;
  map[url("http://h/a")] = 2;
  map[url("http://h/b")] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[url("http://h/a")], 2);
}

TEST(PercentEncodingTest, EncodesWhatASetDoesNotAllowAndDecodesStrictly) {
  using platform::URLCharacterSet;
  EXPECT_EQ(platform::addingPercentEncoding("a b/ü?&", URLCharacterSet::urlQueryAllowed()),
            "a%20b/%C3%BC?&");
  auto valueSet = URLCharacterSet::urlQueryAllowed().removing(":#[]@!$&'()*+,;=");
  EXPECT_EQ(platform::addingPercentEncoding("a+b=c&d e~", valueSet), "a%2Bb%3Dc%26d%20e~");
  EXPECT_EQ(platform::removingPercentEncoding("a%20b%C3%BC"), "a bü");
  EXPECT_EQ(platform::removingPercentEncoding("%zz"), std::nullopt);
  EXPECT_EQ(platform::removingPercentEncoding("%4"), std::nullopt);
  EXPECT_EQ(platform::removingPercentEncoding("%FF"), std::nullopt);  // not UTF-8
  EXPECT_EQ(platform::removingPercentEncoding("plain%20%C3%A9"), "plain é");
  EXPECT_EQ(platform::removingPercentEncoding("%C0%AF"), std::nullopt);     // overlong
  EXPECT_EQ(platform::removingPercentEncoding("%ED%A0%80"), std::nullopt);  // surrogate
  EXPECT_EQ(platform::removingPercentEncoding("%E2%82"), std::nullopt);     // truncated
}

TEST(URLComponentsTest, QueryItemsRoundTripWithEscapes) {
  auto components = *URLComponents::fromString("https://h/p?a=1&b&c=&d=x%20y");
  auto items = *components.queryItems();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (URLQueryItem{"a", "1"}));
  EXPECT_EQ(items[1], (URLQueryItem{"b", std::nullopt}));
  EXPECT_EQ(items[2], (URLQueryItem{"c", ""}));
  EXPECT_EQ(items[3], (URLQueryItem{"d", "x y"}));

  components.setQueryItems(std::vector<URLQueryItem>{{"k&=", "v&+ #"}, {"flag", std::nullopt}});
  EXPECT_EQ(components.percentEncodedQuery(), "k%26%3D=v%26%2B%20%23&flag");
  EXPECT_EQ((*components.queryItems())[0], (URLQueryItem{"k&=", "v&+ #"}));

  components.setQueryItems(std::vector<URLQueryItem>{});
  EXPECT_EQ(components.url()->absoluteString(), "https://h/p?");
  EXPECT_EQ(components.queryItems()->size(), 0u);
  components.setQueryItems(std::nullopt);
  EXPECT_EQ(components.url()->absoluteString(), "https://h/p");
}

TEST(URLComponentsTest, PercentEncodedSettersCannotBreakTheURL) {
  URLComponents components;
  components.setScheme("http");
  components.setHost("example.com");
  components.setPercentEncodedPath("/a b/%41%zz");
  components.setPercentEncodedQuery("x=1#2&y=%20");
  EXPECT_EQ(components.string(), "http://example.com/a%20b/%41%25zz?x=1%232&y=%20");
  ASSERT_TRUE(components.url().has_value());
  EXPECT_EQ(components.url()->query(), "x=1%232&y=%20");
}

TEST(URLComponentsTest, DecodedSettersEscapeEachPart) {
  URLComponents components;
  components.setScheme("https");
  components.setUser("a b");
  components.setPassword("p:w@d");
  components.setHost("::1");
  components.setPort(8443);
  components.setPath("/dir/file name");
  components.setQuery("q=a b");
  components.setFragment("frag ment");
  EXPECT_EQ(components.string(),
            "https://a%20b:p%3Aw%40d@[::1]:8443/dir/file%20name?q=a%20b#frag%20ment");
  EXPECT_EQ(components.host(), "::1");
  EXPECT_EQ(components.path(), "/dir/file name");
  auto composed = *components.url();
  EXPECT_EQ(composed.user(), "a b");
  EXPECT_EQ(composed.password(), "p:w@d");
  EXPECT_EQ(composed.port(), 8443);
}

TEST(URLComponentsTest, ComposesNoURLFromInconsistentParts) {
  URLComponents relativePathAfterHost;
  relativePathAfterHost.setHost("h");
  relativePathAfterHost.setPath("no-slash");
  EXPECT_EQ(relativePathAfterHost.url(), std::nullopt);

  URLComponents doubleSlashWithoutHost;
  doubleSlashWithoutHost.setPath("//x");
  EXPECT_EQ(doubleSlashWithoutHost.url(), std::nullopt);

  URLComponents badScheme;
  badScheme.setScheme("1ttp");
  badScheme.setPath("/x");
  EXPECT_EQ(badScheme.url(), std::nullopt);

  URLComponents colonInFirstSegment;
  colonInFirstSegment.setPath("a:b");
  EXPECT_EQ(colonInFirstSegment.url(), std::nullopt);

  EXPECT_EQ(URLComponents().url(), std::nullopt);  // nothing at all
}

TEST(URLComponentsTest, SplittingAndComposingIsLossless) {
  for (const char* text : {"http://h/p?", "https://u@h:1/a%2Fb?x=%26#f", "file:///tmp/x",
                           "mailto:a@b.c", "a/b?c#d", "http://[::1]/"}) {
    EXPECT_EQ(URLComponents(url(text)).url()->absoluteString(), text);
  }
  EXPECT_EQ(URLComponents::fromString("http://h/a b"), std::nullopt);
}

}  // namespace

// Texts and parts from outside must keep their meaning when a URL is put together from them.
TEST(URLHostileInputTest, BuildingAURLNeverChangesWhatItMeans) {
  struct Row {
    const char* what;
    std::function<std::optional<std::string>()> build;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"encoded dot in the last component",
       [] { return url("http://h/a%2Eb").deletingPathExtension().absoluteString(); }, "http://h/a"},
      {"encoded dot after a dotted folder",
       [] { return url("http://h/x.y/a%2Eb").deletingPathExtension().absoluteString(); },
       "http://h/x.y/a"},
      {"plain extension of a directory",
       [] { return url("http://h/d/a.tar.gz/").deletingPathExtension().absoluteString(); },
       "http://h/d/a.tar/"},
      {"relative segment with a colon stays a path",
       [] { return url("?q").appendingPathComponent("javascript:alert(1)").absoluteString(); },
       "./javascript:alert(1)?q"},
      {"absolute reference whose dots leave '//'",
       [] {
         return URL::fromString("http:/..//evil.example/x", url("http://good.example/a/b"))
             ->absoluteString();
       },
       "http:/.//evil.example/x"},
      {"relative reference against a base without authority",
       [] {
         return URL::fromString(".//evil.example/x", url("file:/index.html"))->absoluteString();
       },
       "file:/.//evil.example/x"},
      {"host with user information, path and query characters",
       [] {
         URLComponents c;
         c.setScheme("http");
         c.setHost("a:b@evil.example/x?");
         c.setPath("/p");
         return c.string();
       },
       "http://a%3Ab%40evil.example%2Fx%3F/p"},
      {"percent-encoded host with a stray bracket",
       [] {
         URLComponents c;
         c.setScheme("http");
         c.setPercentEncodedHost("h]");
         return c.string();
       },
       "http://h%5D"},
      {"percent-encoded IPv6 literal is kept",
       [] {
         URLComponents c;
         c.setScheme("http");
         c.setPercentEncodedHost("[fe80::1]");
         return c.string();
       },
       "http://[fe80::1]"},
  };
  for (const auto& row : rows) {
    auto built = row.build();
    EXPECT_EQ(built, row.expected) << row.what;
    if (built) {
      // What was built reads back as the same URL, and the resolved ones name no new host.
      auto reread = URL::fromString(*built);
      ASSERT_TRUE(reread.has_value()) << row.what;
      EXPECT_NE(reread->host(), std::optional<std::string>("evil.example")) << row.what;
    }
  }
}

// Dot-segment removal consumes its input once: a Location of a million segments resolves in
// well under a second, where erasing from the front of the path per segment took minutes (past
// the test's time-out).
TEST(URLHostileInputTest, ResolvesAPathOfManySegments) {
  std::string path;
  for (int i = 0; i < 1'000'000; ++i)
    path += (i % 3 == 2) ? "../" : "s/";
  auto resolved = URL::fromString(path + "end", url("http://h/base/"));
  ASSERT_TRUE(resolved.has_value());
  std::string expected = "/base/";
  for (int i = 0; i < 1'000'000 / 3; ++i)
    expected += "s/";
  // 1,000,000 = 3 × 333,333 + 1: the segment past the last "../" stays.
  expected += "s/end";
  EXPECT_EQ(resolved->percentEncodedPath(), expected);
}

// Twenty thousand mutated URLs: none ends the process, and whatever is built from a URL that
// parsed reads back as a URL again.
TEST(URLHostileInputTest, MutatedURLsParseOrAreRefusedAndStayConsistent) {
  const std::vector<std::string> seeds = {
      "https://user:p%40ss@Example.com:8443/a/b%20c.txt?q=1&r=#frag",
      "http://[fe80::1%25en0]/x.y/a%2Eb",
      "file:///tmp/dir/file.tar.gz",
      "../a/./b/../c?x#y",
      "mailto:a@b.c",
      "http:/..//evil.example/x",
  };
  const URL base = url("http://good.example/a/b/c?q");
  for (int round = 0; round < 20'000; ++round) {
    const std::string text = testsupport::mutatedText(seeds, ":/?#[]@%.2Eaz09", round);
    auto parsed = URL::fromString(text);
    auto resolved = URL::fromString(text, base);
    if (resolved) {
      EXPECT_TRUE(URL::fromString(resolved->absoluteString())) << text;
      EXPECT_TRUE(resolved->host() == base.host() || parsed)
          << "a relative reference '" << text << "' gained a host";
    }
    if (!parsed) continue;
    for (const URL& built :
         {parsed->deletingPathExtension(), parsed->deletingLastPathComponent(),
          parsed->appendingPathComponent(text), parsed->appendingPathExtension("x")}) {
      EXPECT_TRUE(URL::fromString(built.absoluteString()))
          << text << " → " << built.absoluteString();
    }
    URLComponents components(*parsed);
    components.setHost(text);
    if (auto composed = components.string(); composed && !composed->empty()) {
      EXPECT_TRUE(URL::fromString(*composed)) << text;
    }
  }
}
