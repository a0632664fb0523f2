/*
 * Exercises the service-layer helpers one by one. It covers the expiring cache entries, their key
 * wrappers and storage, the checks and name cleaning applied to a downloaded installer, console
 * excerpts, and the mapping of session failures to ApiServiceError kinds. It also covers
 * AtomicFileWriter's free-space check and whole-file copies, byte-count text, and how APIRequest
 * picks its update server address. Tests that touch environment variables go through ScopedEnv,
 * which restores the earlier state when it goes out of scope, so one test's settings do not reach
 * the next. Most tests are tables of rows that keep each input beside its expected result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/service/api_request.h"
#include "app/service/api_service_error.h"
#include "app/service/console_excerpt.h"
#include "app/service/custom_cache.h"
#include "app/service/free_space.h"
#include "app/service/installer_downloader.h"
#include "app/splash/splash_services.h"
#include "app/support/app_test_support.h"
#include "halyard/core/halyard_error.h"
#include "platform/foundation/log.h"
#include "platform/net/url_error.h"

namespace app {
namespace {

// Sets one environment variable, or removes it when the value is null, for the lifetime of the
// object, and puts back the earlier state on destruction. Several instances for the same name
// unwind in reverse order, as locals do, so the outermost one restores what existed before the
// test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not stay valid once the environment changes.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores by presence as well as content: a variable that was unset before is removed again
  // rather than left set to an empty string.
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> previous_;
};

// A CacheObject that is not a KeyWrapper, used to show that isEqual refuses objects of another
// type.
struct OtherObject : CacheObject {};

}  // namespace

// An entry with no date never expires. A past date marks the entry discarded only once
// beginContentAccess checks it. An entry whose date equals the current instant is not yet expired,
// so expiry is strictly after the date.
TEST(ExpiringCache, EntriesExpireStrictlyAfterTheirDate) {
  CacheEntry<int> noExpiry(1, std::nullopt);
  EXPECT_FALSE(noExpiry.isContentDiscarded());
  EXPECT_FALSE(noExpiry.beginContentAccess());
  EXPECT_FALSE(noExpiry.isContentDiscarded());

  CacheEntry<int> past(2, platform::Date::now() - 1.0);
  EXPECT_FALSE(past.isContentDiscarded());  // no check made yet
  // beginContentAccess returns true for the expired entry, and that check is what sets the
  // discarded state seen next.
  EXPECT_TRUE(past.beginContentAccess());
  EXPECT_TRUE(past.isContentDiscarded());

  const platform::Date fixed = platform::Date::now();
  // The clock is pinned so that now() equals the entry's date exactly; with a live clock, time
  // would pass between making the entry and checking it.
  auto previous = platform::setDateClock([fixed] { return fixed; });
  CacheEntry<int> expiringNow(3, fixed);
  EXPECT_FALSE(expiringNow.beginContentAccess());
  platform::setDateClock(previous);
}

// Equality needs both the same key type and the same key value, and equal keys hash alike, as a
// hashed store requires. A null argument compares unequal instead of failing.
TEST(ExpiringCache, KeyWrappersCompareByKey) {
  KeyWrapper<std::string> a("k"), b("k"), c("other");
  KeyWrapper<int> number(1);
  OtherObject other;
  EXPECT_TRUE(a.isEqual(&b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(&c));
  EXPECT_FALSE(a.isEqual(&number));
  EXPECT_FALSE(a.isEqual(&other));
  EXPECT_FALSE(a.isEqual(nullptr));
}

// Runs once with eviction on and once with it off. "old" expired five seconds before it was
// stored: with eviction its lookup returns null, and without it the expired entry is still
// returned. "new" has no date and is found either way until removeObject drops it.
TEST(ExpiringCache, TheMemoryCacheHonoursItsEvictionFlag) {
  using Storage = CustomCache<std::string, int>::Storage;
  for (bool evicts : {true, false}) {
    auto storage = std::make_shared<Storage>(evicts);
    CustomCache<std::string, int> cache(storage);
    storage->setObject(std::make_shared<CacheEntry<int>>(1, platform::Date::now() - 5),
                       std::make_shared<const KeyWrapper<std::string>>("old"));
    storage->setObject(std::make_shared<CacheEntry<int>>(2, std::nullopt),
                       std::make_shared<const KeyWrapper<std::string>>("new"));
    EXPECT_EQ(storage->object(KeyWrapper<std::string>("new"))->value(), 2);
    auto old = storage->object(KeyWrapper<std::string>("old"));
    EXPECT_EQ(old == nullptr, evicts);
    storage->removeObject(KeyWrapper<std::string>("new"));
    EXPECT_EQ(storage->object(KeyWrapper<std::string>("new")), nullptr);
  }
}

// The type, where the server gives one, and the first bytes must both be a Debian package's.
TEST(InstallerName, OnlyADebianPackageIsTakenForTheInstaller) {
  // The opening of an ar archive whose first member is named debian-binary. The last row keeps 20
  // bytes: the 8-byte archive header plus 12 bytes of the member name, which is then incomplete.
  const std::string deb = "!<arch>\ndebian-binary   2.0\n";
  // The rows show several things. The type is compared without regard to case, with any parameters
  // after a semicolon ignored. A generic octet-stream type is accepted. text/html is refused even
  // when the bytes are right. With no type, the bytes alone decide.
  struct Row {
    std::optional<std::string> type;
    std::string start;
    bool taken;
  } rows[] = {
      {std::nullopt, deb, true},
      {"application/vnd.debian.binary-package", deb, true},
      {"Application/Octet-Stream; name=x", deb, true},
      {"text/html", deb, false},
      {"text/html; charset=utf-8", "<html>Service unavailable</html>", false},
      {"application/octet-stream", "<html>Service unavailable</html>", false},
      {std::nullopt, "!<arch>\nother-member", false},  // an ar archive, not a package
      {std::nullopt, deb.substr(0, 20), false},
  };
  for (const auto& row : rows) {
    // mayBeDebianPackage reads unsigned bytes, so the string's characters are viewed as uint8_t in
    // place.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(row.start.data()),
                          row.start.size());
    EXPECT_EQ(mayBeDebianPackage(row.type, bytes), row.taken)
        << row.type.value_or("no type") << " " << row.start;
  }
}

// Any leading folders, with either kind of slash, are stripped down to the last component. A name
// that ends up empty, all dots, hidden, or starting with a dash falls back to the default
// installer name. Control characters become underscores, and the length is capped at 200 bytes.
TEST(InstallerName, ReducedToAPlainNameInTheApplicationsCacheFolder) {
  EXPECT_EQ(safeInstallerFileName("Tovarine.deb"), "Tovarine.deb");
  EXPECT_EQ(safeInstallerFileName("../x"), "x");
  EXPECT_EQ(safeInstallerFileName("../../etc/passwd"), "passwd");
  EXPECT_EQ(safeInstallerFileName("..\\..\\evil.dmg"), "evil.dmg");
  EXPECT_EQ(safeInstallerFileName("/abs/path/a.dmg"), "a.dmg");
  EXPECT_EQ(safeInstallerFileName(".."), "Tovarine.deb");
  EXPECT_EQ(safeInstallerFileName("dir/"), "Tovarine.deb");
  EXPECT_EQ(safeInstallerFileName(".hidden"), "Tovarine.deb");
  EXPECT_EQ(safeInstallerFileName("-rf"), "Tovarine.deb");
  EXPECT_EQ(safeInstallerFileName(""), "Tovarine.deb");
  // The newline and the 0x01 byte each become one underscore, giving "a_b_.dmg".
  EXPECT_EQ(safeInstallerFileName(std::string("a\nb\x01.dmg")), "a_b_.dmg");
  EXPECT_LE(safeInstallerFileName(std::string(500, 'x')).size(), 200u);
  // A long name of two-byte characters is never cut inside one.
  const std::string cut = safeInstallerFileName(std::string("a") + std::string(300, '\xC3'));
  EXPECT_LE(cut.size(), 200u);

  // With an absolute XDG_CACHE_HOME, the folder is that path plus the application's folder, and
  // the file name goes through the same cleaning, so "../x" is stored as "x" inside it.
  ScopedEnv cache("XDG_CACHE_HOME", "/tmp/tovarine-cache-test");
  EXPECT_EQ(installerDestination("../x"),
            std::filesystem::path("/tmp/tovarine-cache-test/tovarine/x"));
  // A relative XDG_CACHE_HOME is ignored, and the folder falls back to HOME/.cache. The later
  // ScopedEnv objects are destroyed first, so HOME is restored before the cache variable.
  ScopedEnv relative("XDG_CACHE_HOME", "relative");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(installerCacheFolder(), std::filesystem::path("/home/someone/.cache/tovarine"));
}

TEST(ConsoleExcerpt, KeepsTheConsoleShortAndFreeOfTheSendersControlCharacters) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string printed;
  };
  // In the fourth row, "a" followed by the two-byte é and "b" is 4 bytes. A limit of 2 would split
  // é, so only "a" is kept before the ellipsis.
  const Row rows[] = {
      {"plain text", 200, "plain text"},
      {"red\x1b[31m\r\nforged line\x7f", 200, "red\\u{1B}[31m\\u{D}\\u{A}forged line\\u{7F}"},
      {std::string(300, 'x'), 10, "xxxxxxxxxx… (300 bytes in all)"},
      // Never cut inside a character.
      {"a\xC3\xA9"
       "b",
       2, "a… (4 bytes in all)"},
      {"", 5, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(consoleExcerpt(row.text, row.limit), row.printed) << row.text;
  }
}

// Each HalyardError case maps to one kind. A timeout has its own kind. Connection, host lookup and
// explicit cancellation are network errors. Over-long data and failed serialization are an
// undecodable answer. An unsupported or unparsable URL is an invalid address. A bad status is
// rejected.
TEST(ApiServiceError, EachFailureHasItsOwnKind) {
  using Kind = ApiServiceError::Kind;
  using H = halyard::HalyardError;
  // Wraps a URLError code the way a failed session task reports it.
  auto task = [](platform::URLError::Code code) {
    return H::sessionTaskFailed(platform::makeError(platform::URLError(code)));
  };
  const std::pair<H, Kind> rows[] = {
      {task(platform::URLError::Code::timedOut), Kind::timedOut},
      {task(platform::URLError::Code::cannotConnectToHost), Kind::networkError},
      {task(platform::URLError::Code::cannotFindHost), Kind::networkError},
      {task(platform::URLError::Code::dataLengthExceedsMaximum), Kind::undecodableAnswer},
      {task(platform::URLError::Code::unsupportedURL), Kind::invalidAddress},
      {H::invalidURL(halyard::URLConvertible(std::string("::"))), Kind::invalidAddress},
      {H::responseValidationFailed(H::ResponseValidationFailureReason::UnacceptableStatusCode{404}),
       Kind::rejectedStatus},
      {H::responseSerializationFailed(
           H::ResponseSerializationFailureReason::InputDataNilOrZeroLength{}),
       Kind::undecodableAnswer},
      {H::explicitlyCancelled(), Kind::networkError},
  };
  for (const auto& [error, kind] : rows)
    EXPECT_EQ(failureKind(error), kind) << error.debugDescription();
  // The log line names the kind, and only the start of a long account.
  auto resource =
      std::make_shared<UpdatorCloudCommonResource>(UpdatorCloudCommonRouter::getVersioning);
  // The 1000-byte underlying text lets the check show that debugDescription keeps only its start.
  // The line opens with the kind, the resource path and some of the x's, and stays under 300 bytes
  // in all.
  const ApiServiceError timedOut(resource, std::nullopt, std::string(1000, 'x'), Kind::timedOut);
  EXPECT_EQ(timedOut.debugDescription().rfind(
                "ApiServiceError(timedOut, resource: /wp-content/uploads/tovarine/"
                "TovarineVersioning.json, underlying: xxx",
                0),
            0u)
      << timedOut.debugDescription();
  EXPECT_LT(timedOut.debugDescription().size(), 300u);
  EXPECT_EQ(timedOut.localizedDescription(), "The update server did not answer in time.");
  // Built from a resource and a status code alone, the error takes the rejectedStatus kind.
  EXPECT_EQ(ApiServiceError(resource, 503).kind(), Kind::rejectedStatus);
}

// The free-space function is injected, so each row can claim a different amount of room for the
// 5000-byte source. Exactly 5000 bytes is accepted and 4999 is refused. An unknown amount lets the
// copy go ahead. A refusal names the folder and both sizes, and leaves the target folder empty.
TEST(AtomicFileWriter, AFolderWithoutRoomIsNamedAndGetsNothing) {
  test::TemporaryFolder folder;
  const auto source = folder.write("source.deb", std::string(5000, 'x'));
  struct Row {
    const char* name;
    std::optional<std::uint64_t> free;
    bool written;
  } rows[] = {
      {"room to spare", 1 << 20, true},       {"exactly enough", 5000, true},
      {"one byte short", 4999, false},        {"full", 0, false},
      {"unknown: tried", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TemporaryFolder target;
    std::vector<std::filesystem::path> asked;
    // Records every folder asked about; the first one must be the target's own folder, since it
    // exists.
    AtomicFileWriter writer([&](const std::filesystem::path& path) {
      asked.push_back(path);
      return row.free;
    });
    // The folder of the file, or the nearest one that exists.
    auto written = writer.copy(source, target.path() / "Tovarine.deb");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), target.path());
    EXPECT_EQ(written.has_value(), row.written);
    // Only refused rows carry a shortage to inspect.
    if (row.written) continue;
    ASSERT_TRUE(written.error().shortage.has_value());
    EXPECT_EQ(written.error().shortage->folder, target.path());
    EXPECT_EQ(written.error().shortage->neededBytes, 5000u);
    // freeBytes echoes the callback's answer, 4999 or 0 here.
    EXPECT_EQ(written.error().shortage->freeBytes, *row.free);
    EXPECT_TRUE(std::filesystem::is_empty(target.path())) << "something was left behind";
  }
}

TEST(ByteCountText, ReadsAsPeopleReadSizes) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 bytes"},          {999, "999 bytes"},        {1000, "1.0 kB"},
      {1500, "1.5 kB"},        {999'960, "1.0 MB"},       {33'554'432, "33.6 MB"},
      {67'108'864, "67.1 MB"}, {2'147'483'648, "2.1 GB"}, {5'000'000'000'000, "5.0 TB"},
  };
  for (const auto& [bytes, text] : rows)
    EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

// copy writes whole files and replaces an existing target. It fails with a reason but no shortage
// when the folder is missing, and it fails on an empty path. When the source is missing, the
// earlier target is left untouched.
TEST(AtomicFileWriter, CopiesWholeFilesAndReportsFailures) {
  test::TemporaryFolder sources;
  test::TemporaryFolder folder;
  AtomicFileWriter writer;
  auto source = [&](const std::string& name, const std::string& content) {
    std::ofstream(sources.path() / name, std::ios::binary) << content;
    return sources.path() / name;
  };
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Larger than one piece of the copy, and not a multiple of it.
  std::string large(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 31 + i / 4099);
  const auto target = folder.path() / "Tovarine.deb";
  ASSERT_TRUE(writer.copy(source("dmg", "dmg"), target).has_value());
  EXPECT_EQ(read(target), "dmg");
  // Replacing keeps no temporary files behind.
  ASSERT_TRUE(writer.copy(source("large", large), target).has_value());
  EXPECT_EQ(read(target), large);
  // After two copies, the folder holds only the target itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
  auto failed = writer.copy(source("a", "a"), folder.path() / "missing" / "a.dmg");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().reason.empty());
  EXPECT_FALSE(failed.error().shortage.has_value());
  EXPECT_FALSE(writer.copy(source("b", "b"), std::filesystem::path()).has_value());
  // A source that vanished leaves the earlier file as it was.
  EXPECT_FALSE(writer.copy(sources.path() / "gone", target).has_value());
  EXPECT_EQ(read(target), large);
}

// The trailing slash of the configured server is not doubled when the resource path is appended.
// The request is a GET with a 60-second timeout and a JSON content type, and the download route
// maps to the installer file on the same server.
TEST(APIRequest, BuildsAGetOfTheConfiguredServer) {
  ScopedEnv server("TOVARINE_UPDATE_URL", "http://127.0.0.1:8123/");
  APIRequest request(
      std::make_shared<UpdatorCloudCommonResource>(UpdatorCloudCommonRouter::getVersioning));
  const auto urlRequest = request.toURLRequest();
  EXPECT_EQ(urlRequest.url->absoluteString(),
            "http://127.0.0.1:8123/wp-content/uploads/tovarine/TovarineVersioning.json");
  EXPECT_EQ(urlRequest.httpMethod, "GET");
  EXPECT_EQ(urlRequest.timeoutInterval, 60.0);
  EXPECT_EQ(urlRequest.valueForHTTPHeaderField("Content-Type"), "application/json");
  APIRequest installer(std::make_shared<UpdatorCloudCommonResource>(
      UpdatorCloudCommonRouter::downloadFileVersioning));
  EXPECT_EQ(installer.toURLRequest().url->absoluteString(),
            "http://127.0.0.1:8123/wp-content/uploads/tovarine/Tovarine.deb");
}

// The bundle gives an empty address. With the variable unset, or set to a non-HTTP scheme,
// unparsable text or a scheme with no host, toURLRequest throws an invalid-URL HalyardError
// instead of building a request.
TEST(APIRequest, WithoutAServerTheAddressIsInvalid) {
  test::ScopedTestBundle bundle(R"({"TovarineUpdateURL":""})", {});
  // The cast lets the initializer list deduce const char* for the null entry and the literals
  // alike.
  for (const char* base : {static_cast<const char*>(nullptr), "ftp://h", "not a url", "http://"}) {
    ScopedEnv server("TOVARINE_UPDATE_URL", base);
    APIRequest request(
        std::make_shared<UpdatorCloudCommonResource>(UpdatorCloudCommonRouter::getVersioning));
    try {
      request.toURLRequest();
      // Reached only when toURLRequest returned without throwing.
      ADD_FAILURE() << "no error for " << (base ? base : "(none)");
    } catch (const halyard::HalyardError& error) {
      EXPECT_TRUE(error.isInvalidURL());
    }
  }
}

// The bundle's address is used while the variable is unset, and routerAddress appends the route's
// path to it. Once the variable is set, it takes precedence.
TEST(APIRequest, TheBundleNamesTheServerUnlessTheEnvironmentDoes) {
  test::ScopedTestBundle bundle(R"({"TovarineUpdateURL":"https://updates.test"})", {});
  ScopedEnv none("TOVARINE_UPDATE_URL", nullptr);
  EXPECT_EQ(routerAddress(UpdatorCloudCommonRouter::getVersioning),
            "https://updates.test/wp-content/uploads/tovarine/TovarineVersioning.json");
  ScopedEnv set("TOVARINE_UPDATE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(updateServerBaseURL(), "http://127.0.0.1:1");
}

}  // namespace app
