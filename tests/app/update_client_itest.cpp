/*
 * Integration tests that run the update client against a local HTTP server and check what it
 * decodes, logs, downloads and leaves on disk. UpdateServer answers the description and installer
 * paths from tables keyed by the first path segment, so each test picks a behaviour by the name it
 * puts into the URL. ScopedServerURL hands that URL to the client through TOVARINE_UPDATE_URL, and
 * check() runs one description request and waits for it. InstallerDownload points XDG_CACHE_HOME
 * at a temporary folder so that leftover files can be listed. UpdateFlow adds a shown window and
 * the Qt alert presenter to drive the splash through a whole update.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QMessageBox>
#include <QPushButton>

#include "app/service/api_service_manager.h"
#include "app/shell/qt_services.h"
#include "app/splash/splash_screen_view_model.h"
#include "app/support/app_test_support.h"
#include "app/update/updator_network.h"
#include "platform/foundation/log.h"
#include "support/http_test_handlers.h"
#include "support/http_test_server.h"

namespace app {
namespace {

// The update server for one test: answers the description path below any first path segment
// from a table of (status, body, content type), and records the requests it saw.
class UpdateServer {
 public:
  // Defaults to status 200 and a JSON content type, so a test's `{200, body}` sends JSON, and only
  // rows that test other types name a third value.
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  // Both routes are registered before start(). The `(\w+)` capture becomes request.matches[1], the
  // key into the tables, so answer("valid", ...) serves
  // /valid/wp-content/uploads/tovarine/TovarineVersioning.json.
  UpdateServer() {
    http_.server().Get(R"(/(\w+)/wp-content/uploads/tovarine/TovarineVersioning\.json)",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         // Handlers run on the server's threads while the test thread fills the
                         // tables and reads seen(), so every access to the shared tables and seen_
                         // goes through mutex_.
                         std::lock_guard lock(mutex_);
                         // Recorded before the lookup, so requests for names without an answer
                         // also show up in seen().
                         seen_.push_back(request);
                         // A name never given to answer() is answered 404 with an empty body.
                         auto it = answers_.find(request.matches[1]);
                         if (it == answers_.end()) {
                           response.status = 404;
                           return;
                         }
                         response.status = it->second.status;
                         // The body goes out with the stored content type, so one description can
                         // be served as JSON, as text/plain or as a download.
                         response.set_content(it->second.body, it->second.contentType.c_str());
                       });
    http_.server().Get(R"(/(\w+)/wp-content/uploads/tovarine/Tovarine\.deb)",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         // Installer requests go through serveInstaller, which prefers a custom
                         // handler over the table of canned answers.
                         serveInstaller(request, response);
                       });
    http_.start();
  }

  // How the installer path answers below a first path segment: a status and body, sent in
  // `pieces` chunks when more than one (each piece waits until the client has reported the
  // one before, so they cannot merge), with an optional suggested file name.
  struct Installer {
    int status = 200;
    std::string body;
    // One piece sends the body in one go with set_content; more than one goes through
    // sendPacedPieces, which waits on the pacer between pieces.
    int pieces = 1;
    // When empty, no Content-Disposition header goes out and the client names the file from the
    // address.
    std::string suggestedName;
  };
  // A later call for the same name replaces the earlier answer.
  void installer(const std::string& name, Installer answer) {
    std::lock_guard lock(mutex_);
    installers_[name] = std::move(answer);
  }
  // The client reports progress; chunked answers go on at that pace.
  void progressReported() { progress_.reported(); }
  // An installer path answered by `handler` itself.
  void installerHandler(const std::string& name, httplib::Server::Handler handler) {
    // A handler under a name wins over any installer() answer under the same name, because
    // serveInstaller looks in handlers_ first.
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
  }

  // Replaces any earlier answer for the name; tests in a loop call it again for each row.
  void answer(const std::string& name, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(a);
  }
  // The client appends the fixed path to this base, so base("installer") leads to
  // <server>/installer/wp-content/uploads/tovarine/Tovarine.deb.
  std::string base(const std::string& name) const { return http_.baseURL() + "/" + name; }
  // Returns a copy taken under the lock, so the caller can read it while server threads go on
  // appending.
  std::vector<httplib::Request> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serveInstaller(const httplib::Request& request, httplib::Response& response) {
    // The table entry is copied so the response can be built after the lock is released.
    Installer answer;
    {
      std::lock_guard lock(mutex_);
      if (auto custom = handlers_.find(request.matches[1]); custom != handlers_.end()) {
        // A copy of the handler, so it stays usable if installerHandler replaces the entry while
        // it runs.
        auto handler = custom->second;
        // The lock is released while the handler runs so that a slow or hanging handler cannot
        // block the other routes or the test thread. It is taken again before returning, so the
        // lock_guard finds it held when it unlocks at the end of the scope.
        mutex_.unlock();
        handler(request, response);
        mutex_.lock();
        return;
      }
      auto it = installers_.find(request.matches[1]);
      // A name with neither a handler nor an installer answer gets 404.
      if (it == installers_.end()) {
        response.status = 404;
        return;
      }
      answer = it->second;
      // Restarted for each installer answer, so each piece waits for progress reported during this
      // download.
      progress_.reset();
    }
    // The stored status goes out with the body as given, so an installer answer can be a 404 or
    // 500 page.
    response.status = answer.status;
    if (!answer.suggestedName.empty()) {
      response.set_header("Content-Disposition",
                          "attachment; filename=\"" + answer.suggestedName + "\"");
    }
    // Zero or one piece both mean one whole body.
    if (answer.pieces <= 1) {
      response.set_content(answer.body, "application/octet-stream");
      return;
    }
    testsupport::sendPacedPieces(response, answer.body, answer.pieces, progress_);
  }

  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  // Shared between serveInstaller on server threads and progressReported on the test thread.
  testsupport::ProgressPacer progress_;
  std::map<std::string, Installer> installers_;
  std::map<std::string, httplib::Server::Handler> handlers_;
  std::map<std::string, Answer> answers_;
  std::vector<httplib::Request> seen_;
  // Declared last: it stops serving before the tables its handler reads go away.
  testsupport::HttpTestServer http_{/*onePerConnection=*/true};
};

// A Debian package's opening: an `ar` archive whose first member is "debian-binary", followed
// by `rest`, all the installer checks of the bytes.
std::string package(const std::string& rest) {
  // "!<arch>\n" is the ar magic; "debian-binary" padded with three spaces fills the 16-byte name
  // field of the first member's header. package("") is therefore 8 + 16 = 24 bytes, and `rest`
  // follows at byte 24.
  return "!<arch>\ndebian-binary   " + rest;
}
// A package of exactly `size` bytes.
std::string packageOfSize(std::size_t size, char fill) {
  // The 24 header bytes stay and resize pads with `fill` up to `size`, so packageOfSize(64 * 1024,
  // 'f') holds 24 header bytes and 65,512 'f' bytes. A size under 24 would cut into the header.
  std::string bytes = package("");
  bytes.resize(size, fill);
  return bytes;
}

// Sets TOVARINE_UPDATE_URL for its own lifetime. The destructor removes the variable rather than
// putting back any earlier value, so replacing one instance with another leaves only the new URL
// set.
class ScopedServerURL {
 public:
  explicit ScopedServerURL(const std::string& url) {
    // The last argument 1 overwrites any value already set.
    setenv("TOVARINE_UPDATE_URL", url.c_str(), 1);
  }
  ~ScopedServerURL() { unsetenv("TOVARINE_UPDATE_URL"); }
};

// An address on 127.0.0.1 where nothing listens: a port bound without listening, then let go.
std::string refusingAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind lets the kernel pick a free port and getsockname reads
  // the chosen one back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Short-circuits: a failed socket, bind or getsockname leaves `bound` false and the port unread.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Closing a socket that never listened gives the port back, so connecting to it afterwards is
  // refused unless something else takes it in the meantime.
  if (fd >= 0) ::close(fd);
  // Empty on failure; callers assert that the address is not empty before using it.
  return bound ? "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x" : "";
}

class UpdateClient : public testing::Test {
 protected:
  // The bundle claims release 1.0 build 1, the version every description below is compared with.
  // The Qt application is set up before any service or splash is made.
  UpdateClient() : bundle_(test::infoJSON("Tovarine", "1.0", "1"), {}) { test::qtApplication(); }

  // Runs one description request against `base` and waits for its answer.
  UpdatorCloudProtocol::VersioningResult check(const std::string& base) {
    // The URL is set only while this check runs, and the service is made while it is set.
    ScopedServerURL url(base);
    auto service = APIServiceManager::make();
    // Records every error the service reports, with the route it came from; tests count these to
    // see whether a failure went through the handler.
    service->setErrorHandler(
        [this](const halyard::HalyardError& error, const APIResource& resource) {
          handledErrors.push_back({error.debugDescription(), resource.router()});
        });
    UpdatorNetwork client(service);
    // Shared, so that an answer arriving after a failed wait has somewhere to go.
    auto result = std::make_shared<std::optional<UpdatorCloudProtocol::VersioningResult>>();
    client.getVersioning(
        [result](UpdatorCloudProtocol::VersioningResult r) { *result = std::move(r); });
    EXPECT_TRUE(test::runUntil([&] { return result->has_value(); }, 20));
    // No answer in time: the result is an error holding nullptr, which tests tell apart from a
    // real error with ASSERT_NE(result.error(), nullptr).
    if (!*result) return std::unexpected(nullptr);
    // Unwraps the optional; the stored value is the client's expected result, passed on as it
    // arrived.
    return **result;
  }

  // The splash as the application makes it, over the real update client.
  std::shared_ptr<SplashScreenViewModel> makeSplash(test::FakeServices& fakes) {
    // Each call makes a fresh service and client, so a splash reads whatever URL the environment
    // holds when it is made.
    return SplashScreenViewModel::make(std::make_shared<UpdatorNetwork>(APIServiceManager::make()),
                                       fakes.services(), bundle_.bundle());
  }

  test::ScopedTestBundle bundle_;
  UpdateServer server;
  // Filled by the error handler installed in check(); each entry pairs the error's debug
  // description with the route that failed.
  std::vector<std::pair<std::string, UpdatorCloudCommonRouter>> handledErrors;
};

}  // namespace

TEST_F(UpdateClient, AnUpToDateDescriptionIsNotOffered) {
  // Release 1.0 build 1 equals the bundle's version, so the description decodes but offers
  // nothing.
  server.answer(
      "valid",
      {200, R"({"name":"Tovarine","releaseVersion":1.0,"buildVersion":1,"isMandatory":true})"});
  // The capture starts before the request so that the logged answer text is caught.
  platform::LogCapture capture;
  auto result = check(server.base("valid"));
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  EXPECT_EQ((*result)->isUpdateAvailable(*bundle_.bundle()), false);
  // The text of the answer went to the console before the decoded result arrived.
  EXPECT_TRUE(capture.contains("success(")) << capture.text();
  EXPECT_TRUE(handledErrors.empty());

  const auto requests = server.seen();
  // Exactly one request: the client neither retries nor asks twice for a good answer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(requests[0].has_header("User-Agent"));
  EXPECT_TRUE(requests[0].has_header("Accept-Language"));
  EXPECT_TRUE(requests[0].has_header("Accept-Encoding"));
  // The request names no types it accepts, so none goes out.
  EXPECT_FALSE(requests[0].has_header("Accept"));
}

TEST_F(UpdateClient, OversizedDescriptionsAreRefusedAndOnlyAnExcerptIsPrinted) {
  // 4 << 20 is 4,194,304 'a' characters, plus the JSON around them: far more than an update
  // description needs.
  const std::string huge = R"({"name":")" + std::string(4 << 20, 'a') + R"("})";
  // Compressed on the wire to a few kilobytes; 4 MiB once decoded.
  server.answer("packed", {200, huge, "application/json"});
  // The same body under another type, so the refusal does not depend on how the answer was
  // labelled.
  server.answer("plain", {200, huge, "application/octet-stream"});
  server.answer("hostile", {200, "evil\x1b[2J\r\nforged line", "text/plain"});
  struct Row {
    const char* name;
    const char* printed;  // a piece of the console line
  };
  const Row rows[] = {{"packed", "failure("},
                      {"plain", "failure("},
                      {"hostile", "evil\\u{1B}[2J\\u{D}\\u{A}forged line"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::LogCapture capture;
    auto result = check(server.base(row.name));
    EXPECT_FALSE(result.has_value());
    const std::string text = capture.text();
    // Under 1,000 characters of console text for a 4 MiB body: only an excerpt is printed.
    EXPECT_LT(text.size(), 1000u);
    // No raw escape byte reaches the console, and no newline lets "forged line" start a line of
    // its own.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\nforged"), std::string::npos);
    EXPECT_NE(text.find(row.printed), std::string::npos) << text;
  }
}

TEST_F(UpdateClient, MandatoryAndOptionalOffers) {
  // Release 1.1 is above the bundle's 1.0, so the update is available and mandatory.
  server.answer(
      "mandatory",
      {200, R"({"name":"Tovarine","releaseVersion":1.1,"buildVersion":1,"isMandatory":true})"});
  // Same release with build 2 above build 1 is also newer; served as text/plain, it still decodes.
  server.answer(
      "optional",
      {200, R"({"name":"Tovarine","releaseVersion":1.0,"buildVersion":2,"isMandatory":false})",
       "text/plain"});
  auto mandatory = check(server.base("mandatory"));
  ASSERT_TRUE(mandatory.has_value() && *mandatory);
  EXPECT_EQ((*mandatory)->isUpdateAvailable(*bundle_.bundle()), true);
  EXPECT_EQ((*mandatory)->isMandatory, true);
  auto optional = check(server.base("optional"));
  ASSERT_TRUE(optional.has_value() && *optional);
  EXPECT_EQ((*optional)->isUpdateAvailable(*bundle_.bundle()), true);
  EXPECT_EQ((*optional)->isMandatory, false);
}

TEST_F(UpdateClient, ADescriptionForAnotherProductIsUndetermined) {
  // Versions 9 and 9 are far ahead, but the name differs in case from the bundle's "Tovarine", so
  // whether an update is available comes back as nullopt rather than true or false.
  server.answer(
      "wrongname",
      {200, R"({"name":"tovarine","releaseVersion":9,"buildVersion":9,"isMandatory":true})"});
  auto result = check(server.base("wrongname"));
  ASSERT_TRUE(result.has_value() && *result);
  EXPECT_EQ((*result)->isUpdateAvailable(*bundle_.bundle()), std::nullopt);
}

TEST_F(UpdateClient, AStringVersionFailsDecoding) {
  // A release version given as a string does not decode: the error has no status code, and the
  // error handler saw it once, from the versioning route.
  server.answer(
      "string",
      {200, R"({"name":"Tovarine","releaseVersion":"1.1","buildVersion":1,"isMandatory":true})"});
  auto result = check(server.base("string"));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->apiCode(), std::nullopt);
  // The error's invalidCredential() reports 401 here, as it does for the rejected statuses below.
  EXPECT_EQ(result.error()->invalidCredential(), 401);
  ASSERT_EQ(handledErrors.size(), 1u);
  EXPECT_EQ(handledErrors[0].second, UpdatorCloudCommonRouter::getVersioning);
}

TEST_F(UpdateClient, ANullBodyIsNoDescription) {
  // A literal JSON null decodes to success with no description, which means no update rather than
  // a failure.
  server.answer("null", {200, "null"});
  auto result = check(server.base("null"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, nullptr);
}

TEST_F(UpdateClient, AnEmptyBodyFails) {
  // Unlike the "null" body, an empty body is a failure, and without a status code since the status
  // was 200.
  server.answer("empty", {200, ""});
  auto result = check(server.base("empty"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error()->apiCode(), std::nullopt);
}

TEST_F(UpdateClient, RejectedStatusesCarryTheirCode) {
  // The status decides, whatever the body: an HTML 404 and a JSON 500 both fail and carry their
  // status in apiCode().
  server.answer("missing", {404, "<html>not here</html>", "text/html"});
  server.answer("broken", {500, R"({"name":"Tovarine"})"});
  for (const auto& [name, code] : {std::pair{"missing", 404}, std::pair{"broken", 500}}) {
    auto result = check(server.base(name));
    ASSERT_FALSE(result.has_value()) << name;
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->apiCode(), code);
    EXPECT_EQ(result.error()->invalidCredential(), 401);
  }
  // One handled error per failed check.
  EXPECT_EQ(handledErrors.size(), 2u);
}

TEST_F(UpdateClient, AClosedPortFailsWithoutACode) {
  // Bind a port without listening and release it, so nothing listens there.
  int closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the port read back below is then released by close, as in
    // refusingAddress.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
    ::close(fd);
  }
  auto result = check("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error(), nullptr);
  // Nothing answered, so there is no status code to report.
  EXPECT_EQ(result.error()->apiCode(), std::nullopt);
}

TEST_F(UpdateClient, EachFailedCheckLogsItsOwnCauseAndNoMoreThanAnExcerptOfTheBody) {
  // Bodies of 5,000 bytes whose fill letter is the first letter of the row's name ('g' and 'b'),
  // so the check for 200 repeats of row.name[0] catches a body logged whole.
  server.answer("garbage", {200, "<html>" + std::string(5000, 'g') + "</html>", "text/html"});
  server.answer("missing", {404, "<html>not here</html>", "text/html"});
  server.answer("broken", {500, std::string(5000, 'b'), "text/plain"});
  struct Row {
    const char* name;
    std::string base;
    ApiServiceError::Kind kind;
    const char* logged;  // a piece of the "Update check failed" line
  } rows[] = {
      {"refused", refusingAddress(), ApiServiceError::Kind::networkError,
       "could not be reached. ApiServiceError(networkError, resource: "},
      {"garbage", server.base("garbage"), ApiServiceError::Kind::undecodableAnswer,
       "not an update description. ApiServiceError(undecodableAnswer, "},
      {"missing", server.base("missing"), ApiServiceError::Kind::rejectedStatus,
       "answered with status 404. ApiServiceError(rejectedStatus 404, "},
      {"broken", server.base("broken"), ApiServiceError::Kind::rejectedStatus,
       "ApiServiceError(rejectedStatus 500, "},
      {"no address", "http://[::1/x", ApiServiceError::Kind::invalidAddress,
       "ApiServiceError(invalidAddress, "},
  };
  // Each row is checked twice: once through check() for the error's kind, then through a splash
  // that logs the failure as the application would. The "no address" row's unclosed bracket makes
  // an address that cannot be parsed, hence invalidAddress.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // refusingAddress() returns an empty string when it could not find a port.
    ASSERT_FALSE(row.base.empty());
    auto result = check(row.base);
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->kind(), row.kind) << result.error()->debugDescription();
    // As the splash logs it.
    ScopedServerURL url(row.base);
    test::FakeServices fakes;
    platform::LogCapture capture;
    auto viewModel = makeSplash(fakes);
    // presentTutorial turning true means the splash has given up on the update and moved on.
    ASSERT_TRUE(test::runUntil([&] { return viewModel->presentTutorial.get(); }, 20));
    const std::string text = capture.text();
    EXPECT_NE(text.find("Update check failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(row.logged), std::string::npos) << text;
    // Whatever the cause, the log never mentions invalidCredential.
    EXPECT_EQ(text.find("invalidCredential"), std::string::npos) << text;
    // The 5000 bytes of a body never reach the log whole.
    EXPECT_EQ(text.find(std::string(200, row.name[0])), std::string::npos) << text;
    // The whole capture stays under 1,200 characters even with a 5,000-byte body.
    EXPECT_LT(text.size(), 1200u) << text;
  }
}

TEST_F(UpdateClient, NoServerConfiguredMeansNoUpdateWithoutARequest) {
  platform::LogCapture capture;
  // An empty URL counts as no server: the result is success with no description and nothing
  // reaches the error handler.
  auto result = check("");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, nullptr);
  // The streamed handledErrors[0] is only evaluated when the expectation fails, that is, when the
  // vector is not empty.
  EXPECT_TRUE(handledErrors.empty()) << handledErrors[0].first;
  // The capture holds this one line and nothing else.
  EXPECT_EQ(capture.text(), "No update server configured; the update check is skipped.\n");
}

TEST_F(UpdateClient, TheSplashMovesOnWhenTheServerFailsAndOffersWhatItDescribes) {
  test::FakeServices fakes;
  // The server answers 503, so the check fails and the splash must move on without an offer.
  server.answer("down", {503, "busy"});
  server.answer(
      "offer",
      {200, R"({"name":"Tovarine","releaseVersion":2,"buildVersion":1,"isMandatory":false})"});
  {
    ScopedServerURL url(server.base("down"));
    auto viewModel = makeSplash(fakes);
    ASSERT_TRUE(test::runUntil([&] { return viewModel->presentTutorial.get(); }, 20));
    // A failed check leaves no description on the splash.
    EXPECT_EQ(viewModel->versioning.get(), nullptr);
  }
  {
    ScopedServerURL url(server.base("offer"));
    auto viewModel = makeSplash(fakes);
    // Release 2 is newer than the bundle's 1.0, so the splash publishes the offer and stops there
    // instead of moving on.
    ASSERT_TRUE(test::runUntil([&] { return viewModel->versioning.get() != nullptr; }, 20));
    EXPECT_FALSE(viewModel->presentTutorial.get());
    // The server has no installer: the optional download fails, says so, and once the user
    // has read it the window moves on.
    viewModel->versioning = nullptr;
    // No installer is registered under "offer", so the download gets a 404.
    viewModel->startInstallerDownload();
    // The failure is reported through the fake alerts, and the splash holds until the alert is
    // dismissed.
    ASSERT_TRUE(test::runUntil([&] { return !fakes.alerts->shown.empty(); }, 20));
    EXPECT_FALSE(viewModel->presentTutorial.get());
    // Calling the first dismissal stands for the user closing the alert.
    fakes.alerts->dismissals.front()();
    EXPECT_TRUE(viewModel->presentTutorial.get());
    // A failed download never offers the save panel.
    EXPECT_TRUE(fakes.panel->shown.empty());
  }
}

TEST_F(UpdateClient, WithoutAServerNoCheckIsMadeAndOneLineSaysSo) {
  // The build's default: neither the bundle nor the environment names a server.
  unsetenv("TOVARINE_UPDATE_URL");
  test::FakeServices fakes;
  platform::LogCapture capture;
  auto viewModel = makeSplash(fakes);
  ASSERT_TRUE(test::runUntil([&] { return viewModel->presentTutorial.get(); }, 20));
  EXPECT_EQ(viewModel->versioning.get(), nullptr);
  // Not a failed request: one line, and nothing about a failure.
  EXPECT_EQ(capture.text(), "No update server configured; the update check is skipped.\n");
  // Skipping the check is not a failure, so no alert is shown.
  EXPECT_TRUE(fakes.alerts->shown.empty());
}

TEST_F(UpdateClient, InstallerReportsGoThroughTheDownloaderAndAreChecked) {
  // A downloader that reports like the real one: progress, then the content.
  class ScriptedDownloader final : public InstallerDownloader {
   public:
    // Records the request the client built, so the test can check the installer address.
    std::optional<platform::URLRequest> requested;
    halyard::DownloadRequestPtr download(halyard::URLRequestConvertiblePtr request,
                                         std::shared_ptr<halyard::RequestInterceptor>,
                                         halyard::DownloadRequest::Destination,
                                         ReportHandler report) override {
      requested = request->toURLRequest();
      // Every report is posted to the main queue in order: three progress reports, then the
      // completion, so the client gets them later rather than inside download().
      auto main = platform::DispatchQueue::main();
      // Three units in total, so the reported fractions are 1/3, 2/3 and 1.
      auto progress = std::make_shared<platform::Progress>(3);
      for (int i = 1; i <= 3; ++i) {
        main->async([report, progress, i] {
          progress->setCompletedUnitCount(i);
          report(DownloadStatus::progress(progress));
        });
      }
      // The file path is captured by value; the completion points the client at the file written
      // in the constructor.
      main->async([report, file = file_] {
        report(DownloadStatus::completed(platform::URL::fileURLWithPath(file.string()), {}));
      });
      // No request object is returned; the reports alone drive the client.
      return nullptr;
    }

    // The content is written out when the downloader is made, before download() is ever called.
    ScriptedDownloader(platform::Bytes content, std::filesystem::path file) : file_(file) {
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }

   private:
    std::filesystem::path file_;
  };

  ScopedServerURL url(server.base("installer"));
  test::TemporaryFolder files;
  // Two rounds: a three-byte image, then an empty one that must not be handed on.
  for (const platform::Bytes& content : {platform::Bytes{'d', 'm', 'g'}, platform::Bytes{}}) {
    std::shared_ptr<ScriptedDownloader> downloader;
    halyard::SessionPtr transferSession;
    const auto file = files.path() / (content.empty() ? "empty.dmg" : "image.dmg");
    // The factory gets the session the service gives to transfers; the checks below compare it
    // with the service's own sessions.
    auto service = APIServiceManager::make([&](const halyard::SessionPtr& session) {
      transferSession = session;
      return downloader = std::make_shared<ScriptedDownloader>(content, file);
    });
    // The downloader is built on the transfer session, which is not the session used for
    // descriptions.
    EXPECT_EQ(transferSession, service->transferSession());
    EXPECT_NE(service->transferSession(), service->session());
    // Descriptions are bounded to 30 for the whole request, while transfers get more than an hour
    // in total but still 30 between pieces of data.
    EXPECT_EQ(service->session()->session()->configuration().timeoutIntervalForResource, 30.0);
    EXPECT_GT(service->transferSession()->session()->configuration().timeoutIntervalForResource,
              3600.0);
    EXPECT_EQ(service->transferSession()->session()->configuration().timeoutIntervalForRequest,
              30.0);
    UpdatorNetwork client(service);
    std::vector<double> fractions;
    std::optional<UpdatorCloudProtocol::DownloadResult> result;
    // Counts completions, so a second call of the completion handler would show.
    int resumes = 0;
    client.downloadFileVersioning(
        [&](const std::shared_ptr<const platform::Progress>& p) {
          fractions.push_back(p->fractionCompleted());
        },
        [&](UpdatorCloudProtocol::DownloadResult r) {
          ++resumes;
          result = std::move(r);
        });
    ASSERT_TRUE(test::runUntil([&] { return result.has_value(); }));
    // Events are processed once more after the result, so that any late second completion would
    // still be counted.
    test::processQtEvents();
    EXPECT_EQ(resumes, 1);
    // One fraction per progress report from the scripted downloader.
    EXPECT_EQ(fractions.size(), 3u);
    // The installer address is the base plus the fixed package path.
    EXPECT_EQ(downloader->requested->url->absoluteString(),
              server.base("installer") + "/wp-content/uploads/tovarine/Tovarine.deb");
    if (content.empty()) {
      // An empty image is never handed on as an installer.
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->as<DownloadStatus::Completed>()->downloadedFileUrl.path(),
                file.string());
    }
  }
}

// The installer over HTTP, as the application fetches it: into the caches folder, read back
// and handed on, with the failures that must never become an installer.
class InstallerDownload : public UpdateClient {
 protected:
  // Downloads land under the temporary caches folder, in its "tovarine" subfolder (see folder()),
  // so each test can list what was left behind.
  InstallerDownload() { setenv("XDG_CACHE_HOME", caches_.path().c_str(), 1); }
  ~InstallerDownload() override { unsetenv("XDG_CACHE_HOME"); }

  struct Outcome {
    std::optional<UpdatorCloudProtocol::DownloadResult> result;
    std::vector<double> fractions;
  };

  // Fetches the installer under `name` with the service's default downloader.
  Outcome download(const std::string& name) {
    ScopedServerURL url(server.base(name));
    return run(APIServiceManager::make());
  }

  // The same over a session of its own, bounded by `limits`.
  Outcome downloadWith(const std::string& name, const InstallerLimits& limits) {
    // The session is built from the limits and the downloader is bound to the same limits; the
    // factory ignores the transfer session the service offers.
    ScopedServerURL url(server.base(name));
    auto configuration = halyard::Session::defaultConfiguration();
    applyInstallerLimits(configuration, limits);
    auto session = halyard::Session::initWithConfiguration(std::move(configuration));
    return run(APIServiceManager::make([&](const halyard::SessionPtr&) {
      return makeBoundedInstallerDownloader(session, limits);
    }));
  }

  // Each progress report also tells the server to go on, so a paced answer advances only as fast
  // as the client reports.
  Outcome run(const APIServiceManagerPtr& service) {
    UpdatorNetwork client(service);
    Outcome outcome;
    client.downloadFileVersioning(
        [&](const std::shared_ptr<const platform::Progress>& p) {
          outcome.fractions.push_back(p->fractionCompleted());
          server.progressReported();
        },
        [&](UpdatorCloudProtocol::DownloadResult r) { outcome.result = std::move(r); });
    // On timeout the expectation fails and the outcome comes back without a result, which callers
    // check.
    EXPECT_TRUE(test::runUntil([&] { return outcome.result.has_value(); }, 30));
    test::processQtEvents();
    return outcome;
  }

  std::filesystem::path folder() const { return caches_.path() / "tovarine"; }
  // Sorted paths of regular files under `root`, relative to it; empty when `root` does not exist.
  // Tests compare this with the expected leftovers.
  std::vector<std::string> filesUnder(const std::filesystem::path& root) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(root)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        names.push_back(std::filesystem::relative(entry.path(), root).string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The whole file in binary; a missing file reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TemporaryFolder caches_;
};

TEST_F(InstallerDownload, AChunkedInstallerReportsProgressAndIsKeptInTheCaches) {
  std::string image = package("");
  // Fills from byte 24 to 65,536 with (i * 7 + i / 251) truncated to a char, a sequence that does
  // not repeat in short steps, so a lost or reordered chunk changes the file. For example byte 24
  // is 168.
  for (std::size_t i = image.size(); i < 64 * 1024; ++i)
    image.push_back(static_cast<char>(i * 7 + i / 251));
  // Four paced pieces and no suggested name.
  server.installer("chunked", {200, image, 4, ""});
  const Outcome outcome = download("chunked");
  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error().debugDescription();
  const auto* completed = (*outcome.result)->as<DownloadStatus::Completed>();
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->downloadedFileUrl.path(), (folder() / "Tovarine.deb").string());
  // At least three progress reports, never going backwards.
  EXPECT_GE(outcome.fractions.size(), 3u);
  EXPECT_TRUE(std::is_sorted(outcome.fractions.begin(), outcome.fractions.end()));
  // Without a suggested name the file takes the last path component of the address.
  EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{"tovarine/Tovarine.deb"});
  // The saved file matches the served bytes exactly.
  EXPECT_EQ(read(folder() / "Tovarine.deb"), image);
}

// The service's download as a caller other than the update flow uses it: its own interceptor
// and destination, and the request it got back to cancel the download.
TEST_F(InstallerDownload, TheServiceDownloadTakesAnInterceptorAndADestinationAndCanBeCancelled) {
  // Adds the header X-Marked with the value "yes"; the first argument is the value and the second
  // the field name.
  class Marking final : public halyard::RequestInterceptor {
   public:
    void adaptForSession(const platform::URLRequest& urlRequest, const halyard::SessionPtr&,
                         halyard::AdaptCompletion completion) override {
      platform::URLRequest marked = urlRequest;
      marked.setValueForHTTPHeaderField("yes", "X-Marked");
      completion(std::move(marked));
    }
  };
  // Shared with the server's handlers and the downloads, which may outlive a failing row.
  struct Seen {
    // Atomics because the server's threads write these while the test thread reads them.
    std::atomic<int> marked = 0;
    std::atomic<bool> asked = false;
  };
  // Shared by the handlers and the test, and kept alive by the handlers' copies if a row fails
  // early.
  auto seen = std::make_shared<Seen>();
  // Counts marked requests and notes that any request arrived.
  const auto noteMark = [seen](const httplib::Request& request) {
    if (request.get_header_value("X-Marked") == "yes") ++seen->marked;
    seen->asked = true;
  };
  server.installerHandler(
      "whole", [noteMark](const httplib::Request& request, httplib::Response& response) {
        noteMark(request);
        response.set_content(package("chosen place"), "application/vnd.debian.binary-package");
      });
  // Sends a piece, then nothing more until the client lets go.
  server.installerHandler("hanging", [noteMark](const httplib::Request& request,
                                                httplib::Response& response) {
    noteMark(request);
    // Writes the package header and "first" once, then keeps the answer open, sleeping 20 ms per
    // call while the client is still connected.
    response.set_chunked_content_provider(
        "application/vnd.debian.binary-package", [](std::size_t offset, httplib::DataSink& sink) {
          static const std::string first = package("first");
          if (offset == 0) return sink.write(first.data(), first.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return sink.is_writable();
        });
  });
  test::TemporaryFolder chosen;
  // The "sub" folder does not exist yet; the createParentDirectories option makes it.
  const auto place = chosen.path() / "sub" / "chosen.deb";
  const halyard::DownloadRequest::Destination destination =
      [place](const platform::URL&, const platform::HTTPURLResponsePtr&) {
        using Options = halyard::DownloadRequest::Options;
        return halyard::DownloadRequest::DestinationResult{
            platform::URL::fileURLWithPath(place.string()),
            Options::fromList({Options::createParentDirectories()})};
      };
  struct Row {
    const char* name;
    bool cancel;
  };
  for (const Row& row : {Row{"whole", false}, Row{"hanging", true}}) {
    SCOPED_TRACE(row.name);
    // Reset for each row, since both handlers share the same counters.
    seen->marked = 0;
    seen->asked = false;
    ScopedServerURL url(server.base(row.name));
    auto service = APIServiceManager::make();
    using Report = APIServiceManager::DownloadReport;
    auto result = std::make_shared<std::optional<Report>>();
    auto request =
        service->download(UpdatorCloudCommonRouter::downloadFileVersioning,
                          std::make_shared<Marking>(), destination, [result](Report report) {
                            // Keeps only the final report, a completion or an error, and skips
                            // progress reports.
                            if (!report || !report->as<DownloadStatus::Progress>())
                              *result = std::move(report);
                          });
    EXPECT_NE(request, nullptr);
    // Without a request there is nothing to wait on or cancel.
    if (!request) continue;
    // Waits until the server has seen the request, so the cancel comes during the transfer.
    ASSERT_TRUE(test::runUntil([&] { return seen->asked.load(); }, 20));
    if (row.cancel) request->cancel();
    ASSERT_TRUE(test::runUntil([&] { return result->has_value(); }, 20));
    // The interceptor marked exactly one request.
    EXPECT_EQ(seen->marked, 1);
    const Report& report = **result;
    if (row.cancel) {
      ASSERT_FALSE(report.has_value());
      EXPECT_TRUE(report.error().isExplicitlyCancelled()) << report.error().debugDescription();
      // A cancelled download leaves nothing at the chosen place.
      EXPECT_FALSE(std::filesystem::exists(place));
    } else {
      ASSERT_TRUE(report.has_value()) << report.error().debugDescription();
      EXPECT_EQ(report->as<DownloadStatus::Completed>()->downloadedFileUrl.path(), place.string());
      EXPECT_EQ(read(place), package("chosen place"));
      // Removed so that the next row starts without the file.
      std::filesystem::remove(place);
    }
    // With its own destination the download never touches the caches folder.
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{});
  }
}

TEST_F(InstallerDownload, LimitsRefuseWhatCannotBeAnInstallerAndLeaveNothingBehind) {
  // Sends 64 KiB chunks without end, so only the size limit can stop it.
  server.installerHandler("endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t, httplib::DataSink& sink) {
                                            static const std::string piece(64 * 1024, 'x');
                                            return sink.write(piece.data(), piece.size());
                                          });
  });
  // 256 KiB with a declared length, against a 16 KiB limit in its row.
  server.installerHandler("declared", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(256 * 1024, 'd'), "application/octet-stream");
  });
  // Compressed by the server to a few kilobytes; 8 MiB once decoded.
  server.installerHandler("bomb", [](const httplib::Request&, httplib::Response& response) {
    // 8 << 20 is 8 MiB of zero bytes, against a 1 MiB limit.
    response.set_content(std::string(8 << 20, '\0'), "text/plain");
  });
  // One byte every 50 ms: never idle, never done.
  server.installerHandler("drip", [](const httplib::Request&, httplib::Response& response) {
    // Ends after 200 bytes, one every 50 ms: about 10 seconds at 20 bytes a second, below the
    // row's 1,024 a second.
    response.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= 200) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return sink.write("x", 1);
        });
  });
  // A 64 KiB package, well within every row's size limit.
  server.installer("fits", {200, packageOfSize(64 * 1024, 'f'), 1, ""});

  const auto plenty = [](const std::filesystem::path&) {
    // 1 << 40 bytes, a tebibyte, is always enough room.
    return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
  };
  const auto full = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(0); };
  // Room at the start, none once the download is under way.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by every copy of the lambda: the first two queries report a tebibyte,
  // every later one reports 0, so the space check passes when the download starts and fails during
  // it.
  const auto filling = [asked](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(++*asked <= 2 ? std::uint64_t(1) << 40 : 0);
  };
  struct Row {
    const char* name;
    std::int64_t maximumBytes;
    std::int64_t minimumBytesPerSecond;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeBytes;
    const char* failure;  // a piece of the error's text; none: the download succeeds
  };
  // The sixth row allows a tebibyte, so only the filling disk can stop the endless answer.
  const Row rows[] = {
      {"endless", 1 << 20, 0, plenty, "larger than allowed"},
      {"declared", 16 * 1024, 0, plenty, "larger than allowed"},
      {"bomb", 1 << 20, 0, plenty, "larger than allowed"},
      {"drip", 1 << 20, 1024, plenty, "timed out"},
      {"fits", 1 << 20, 0, full, "Not enough free space"},
      {"endless", std::int64_t(1) << 40, 0, filling, "Not enough free space"},
      {"fits", 1 << 20, 1024, plenty, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallerLimits limits;
    limits.maximumBytes = row.maximumBytes;
    limits.minimumBytesPerSecond = row.minimumBytesPerSecond;
    // One second of low speed is enough to end the drip row quickly.
    limits.lowSpeedSeconds = 1;
    limits.freeBytes = row.freeBytes;
    const Outcome outcome = downloadWith(row.name, limits);
    ASSERT_TRUE(outcome.result.has_value());
    // Only the last row succeeds: the 64 KiB package within a 1 MiB limit, at full speed.
    if (!row.failure) {
      ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error().debugDescription();
      EXPECT_EQ(read(folder() / "Tovarine.deb"), packageOfSize(64 * 1024, 'f'));
      continue;
    }
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_NE(outcome.result->error().debugDescription().find(row.failure), std::string::npos)
        << outcome.result->error().debugDescription();
    // Every refusal removes what was partly written.
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{});
  }
}

// A chunked answer at 11 KiB/s, just over the minimum rate, with no length to judge its pace by:
// it is held to a whole-download time and, past a sane installer's size, to the pace rule. The
// limits are scaled down so that a row takes a second rather than an hour.
TEST_F(InstallerDownload, AnInstallerWithoutALengthIsRefusedWithinItsLimits) {
  // The first write is the 24-byte header plus 1,126 bytes; then 1,126 bytes every 100 ms, about
  // 11,260 bytes a second. No length is declared.
  server.installerHandler("chunked", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/vnd.debian.binary-package", [](std::size_t offset, httplib::DataSink& sink) {
          static const std::string first = package(std::string(1126, 'x'));
          static const std::string piece(1126, 'x');
          if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          const std::string& next = offset == 0 ? first : piece;
          return sink.write(next.data(), next.size());
        });
  });
  struct Row {
    const char* name;
    double maximumSeconds;
    std::int64_t saneInstallerBytes;
  };
  // The first row stops on one second of total time with a gibibyte sane size; the second allows
  // an hour but a sane size of only 8 KiB, so the pace rule applies once 8 KiB have arrived.
  const Row rows[] = {
      {"over the whole-download time", 1, std::int64_t(1) << 30},
      {"past a sane size at a hopeless pace", 3600, 8 * 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallerLimits limits;
    // With no minimum speed, the low-speed rule cannot end the download first.
    limits.minimumBytesPerSecond = 0;  // only the rules under test may end it
    // Judging the pace over half a second keeps each row to about a second.
    limits.rateWindowSeconds = 0.5;
    limits.maximumSeconds = row.maximumSeconds;
    limits.saneInstallerBytes = row.saneInstallerBytes;
    const Outcome outcome = downloadWith("chunked", limits);
    if (!outcome.result.has_value()) continue;  // still downloading: `run` said so
    ASSERT_FALSE(outcome.result->has_value());
    // Both rows end as too slow.
    EXPECT_EQ(installerFailure(outcome.result->error()), InstallerFailure::tooSlow)
        << outcome.result->error().debugDescription();
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{});
  }
}

TEST_F(InstallerDownload, AFullDiskNamesTheRoomTheDeclaredInstallerNeeds) {
  // 64 KiB with a declared length, so the needed room is known before any data arrives.
  server.installer("sized", {200, packageOfSize(64 * 1024, 's'), 1, ""});
  struct Row {
    const char* name;
    // One free count for every folder, as the freeBytes lambda below ignores its path.
    std::uint64_t free;  // in every folder the installer passes through
    std::uint64_t reserve;
    std::optional<std::uint64_t> needed;  // none: the download succeeds
  } rows[] = {
      // The reserve is not even there: the answer's length tells how much is needed.
      {"nearly full from the start", 1000, 4096, 64 * 1024 + 4096},
      {"full", 0, 4096, 64 * 1024 + 4096},
      {"room for both", 1 << 20, 4096, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallerLimits limits;
    limits.freeSpaceReserve = row.reserve;
    // Reports the row's free count for any folder.
    limits.freeBytes = [free = row.free](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(free);
    };
    const Outcome outcome = downloadWith("sized", limits);
    ASSERT_TRUE(outcome.result.has_value());
    if (!row.needed) {
      EXPECT_TRUE(outcome.result->has_value());
      continue;
    }
    ASSERT_FALSE(outcome.result->has_value());
    const auto shortage = spaceShortage(outcome.result->error());
    ASSERT_TRUE(shortage.has_value()) << outcome.result->error().debugDescription();
    EXPECT_EQ(shortage->neededBytes, *row.needed);
    EXPECT_EQ(shortage->freeBytes, row.free);
    // The shortage names the caches' tovarine folder.
    EXPECT_EQ(shortage->folder, folder());
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{});
  }
}

TEST_F(InstallerDownload, ASuggestedNameNeverLeadsOutOfTheFolder) {
  // "../x" keeps only its last component, so the file lands as x inside the folder.
  server.installer("escape", {200, package("disk image"), 1, "../x"});
  // "../.." leaves no usable name, so the file falls back to the address's Tovarine.deb.
  server.installer("hidden", {200, package("other image"), 1, "../.."});
  const Outcome escape = download("escape");
  ASSERT_TRUE(escape.result.has_value() && escape.result->has_value());
  EXPECT_EQ(read(folder() / "x"), package("disk image"));
  const Outcome hidden = download("hidden");
  ASSERT_TRUE(hidden.result.has_value() && hidden.result->has_value());
  EXPECT_EQ(filesUnder(caches_.path()),
            (std::vector<std::string>{"tovarine/Tovarine.deb", "tovarine/x"}));
  EXPECT_EQ(read(folder() / "Tovarine.deb"), package("other image"));
}

TEST_F(InstallerDownload, ErrorPagesAndEmptyAnswersAreNeverTheInstaller) {
  // A good installer from an earlier run stays as it is.
  server.installer("good", {200, package("the real image"), 1, ""});
  const Outcome good = download("good");
  ASSERT_TRUE(good.result.has_value() && good.result->has_value());

  server.installer("missing", {404, "<html>not here</html>", 1, ""});
  // The 500 page is sent in three paced pieces.
  server.installer("broken", {500, "<html>oops</html>", 3, ""});
  server.installer("empty", {200, "", 1, ""});
  // A success status over an error page, labelled as one or as a download.
  server.installerHandler("page", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html>Down for maintenance</html>", "text/html");
  });
  server.installer("disguised", {200, "<html>Down for maintenance</html>", 1, ""});
  for (const std::string name : {"missing", "broken", "empty", "page", "disguised"}) {
    const Outcome outcome = download(name);
    ASSERT_TRUE(outcome.result.has_value()) << name;
    EXPECT_FALSE(outcome.result->has_value()) << name;
    // After each failure the earlier Tovarine.deb is still the only file.
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{"tovarine/Tovarine.deb"})
        << name;
  }
  EXPECT_EQ(read(folder() / "Tovarine.deb"), package("the real image"));
  const Outcome missing = download("missing");
  ASSERT_TRUE(missing.result.has_value() && !missing.result->has_value());
  // A rejected status keeps its code in the error.
  EXPECT_EQ(missing.result->error().rejectedStatusCode(), 404);
}

// The whole update flow against the local server, with the desktop's own alert and opener.
class UpdateFlow : public InstallerDownload {
 protected:
  // The window is resized and shown so that alerts have a visible parent. The flow uses fakes for
  // the workspace, save panel and application, but a real file writer and the Qt alert presenter
  // on this window.
  UpdateFlow() {
    window_.resize(853, 600);
    window_.show();
    // A fresh set of fakes for this test, which the flow below shares.
    services_ = test::FakeServices();
    flow_.workspace = services_.workspace;
    flow_.savePanel = services_.panel;
    flow_.fileWriter = std::make_shared<AtomicFileWriter>();
    flow_.application = services_.application;
    flow_.errorAlerts = std::make_shared<QtErrorAlertPresenter>(&window_);
  }

  // Offers a mandatory update from `name`'s folder on the server and accepts it.
  SplashScreenViewModelPtr acceptUpdate(const std::string& name) {
    // Release 2 is newer than the bundle's 1.0 and mandatory.
    server.answer(
        name,
        {200, R"({"name":"Tovarine","releaseVersion":2,"buildVersion":1,"isMandatory":true})"});
    // Kept in url_ so the URL stays set after this returns, while the download runs; emplace
    // replaces any earlier URL.
    url_.emplace(server.base(name));
    auto viewModel = SplashScreenViewModel::make(
        std::make_shared<UpdatorNetwork>(APIServiceManager::make()), flow_, bundle_.bundle());
    // Waits for the offer, clears it, then starts the download as accepting it would.
    EXPECT_TRUE(test::runUntil([&] { return viewModel->versioning.get() != nullptr; }, 20));
    viewModel->versioning = nullptr;
    viewModel->startInstallerDownload();
    return viewModel;
  }

  // The alert over the window, once it shows.
  QMessageBox* alert() {
    QMessageBox* shown = nullptr;
    // Polls for the child named "errorAlert" until it is visible; on timeout it returns whatever
    // it found, possibly null or hidden, and callers check the pointer.
    test::runUntil(
        [&] {
          shown = window_.findChild<QMessageBox*>(QStringLiteral("errorAlert"));
          return shown && shown->isVisible();
        },
        20);
    return shown;
  }

  QWidget window_;
  test::FakeServices services_;
  SplashServices flow_;
  std::optional<ScopedServerURL> url_;
  test::TemporaryFolder downloads_;
};

TEST_F(UpdateFlow, AnInstallerNothingOpensIsNamedAndTheApplicationWaitsForTheUser) {
  server.installer("deb", {200, package("package bytes"), 1, ""});
  // xdg-open's answer when no program is registered for the type.
  const auto failing =
      downloads_.write("opener", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
  // Owner read, write and execute, so the script can be run.
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  // The workspace runs the failing script as its opener.
  flow_.workspace = std::make_shared<QtWorkspace>(std::vector<std::string>{failing.string()}, 30);
  auto viewModel = acceptUpdate("deb");
  ASSERT_TRUE(test::runUntil([&] { return !services_.panel->shown.empty(); }, 20));
  const auto location = downloads_.path() / "Tovarine.deb";
  // The user accepts the save panel with this location.
  services_.panel->completions[0](SavePanel::Response::ok, location);
  QMessageBox* box = alert();
  ASSERT_NE(box, nullptr);
  // The alert's informative text names where the package was saved.
  EXPECT_NE(box->informativeText().toStdString().find(location.string()), std::string::npos)
      << box->informativeText().toStdString();
  EXPECT_EQ(read(location), package("package bytes"));
  // The application does not quit while the alert is still up.
  EXPECT_EQ(services_.application->terminations, 0) << "quit before the user read the alert";
  test::saveScreenshot(window_.grab().toImage(), "update-not-opened-window");
  // Clicking the alert's first button dismisses it; then the application quits once.
  box->buttons().front()->click();
  ASSERT_TRUE(test::runUntil([&] { return services_.application->terminations == 1; }, 5));
}

// What a hostile update server answers for the installer never becomes one, and the splash
// says what was wrong rather than blaming the connection or quoting a status.
TEST_F(UpdateFlow, HostileInstallerAnswersAreRefusedAndSaidForWhatTheyAre) {
  // A gigabyte declared, sent at 1,100 bytes a second.
  server.installerHandler("trickle", [](const httplib::Request&, httplib::Response& response) {
    // Declares 1 << 30 bytes; the first write is 24 + 86 = 110 bytes, then 110 bytes every 100 ms,
    // which is 1,100 bytes a second.
    response.set_content_provider(std::size_t(1) << 30, "application/vnd.debian.binary-package",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                    const std::string piece = offset == 0
                                                                  ? package(std::string(86, 'x'))
                                                                  : std::string(110, 'x');
                                    return sink.write(piece.data(), piece.size());
                                  });
  });
  server.installerHandler("page", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html>Service unavailable</html>", "text/html; charset=utf-8");
  });
  server.installer("disguised", {200, "<html>Service unavailable</html>", 1, ""});
  server.installerHandler("redirect", [](const httplib::Request&, httplib::Response& response) {
    // A redirect to a file: address, which the download refuses.
    response.status = 302;
    response.set_header("Location", "file:///etc/passwd");
  });
  server.installerHandler("package", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(package("the new version"), "application/vnd.debian.binary-package");
  });
  struct Row {
    const char* name;
    // Messages are keys, as the test bundle has no table of texts.
    const char* message;  // none: the package is offered to be saved
  } rows[] = {
      {"trickle", "DOWNLOAD_TOO_SLOW_MESSAGE"},
      {"page", "DOWNLOAD_NOT_A_PACKAGE_MESSAGE"},
      {"disguised", "DOWNLOAD_NOT_A_PACKAGE_MESSAGE"},
      {"redirect", "DOWNLOAD_REDIRECT_NOT_HTTP_MESSAGE"},
      {"package", nullptr},
  };
  // The pace is judged over half a second rather than a minute; a slow download may take one.
  InstallerLimits limits;
  // Half-second pace windows and a minute in total, with no minimum speed, so the trickle row ends
  // on its pace rather than a timeout.
  limits.rateWindowSeconds = 0.5;
  limits.maximumSeconds = 60;
  limits.minimumBytesPerSecond = 0;
  auto configuration = halyard::Session::defaultConfiguration();
  applyInstallerLimits(configuration, limits);
  // One bounded session shared by every row's downloader.
  auto session = halyard::Session::initWithConfiguration(std::move(configuration));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.answer(
        row.name,
        {200, R"({"name":"Tovarine","releaseVersion":2,"buildVersion":1,"isMandatory":true})"});
    // emplace ends the previous row's URL before setting this one.
    url_.emplace(server.base(row.name));
    auto service = APIServiceManager::make([&](const halyard::SessionPtr&) {
      return makeBoundedInstallerDownloader(session, limits);
    });
    auto viewModel = SplashScreenViewModel::make(std::make_shared<UpdatorNetwork>(service), flow_,
                                                 bundle_.bundle());
    ASSERT_TRUE(test::runUntil([&] { return viewModel->versioning.get() != nullptr; }, 20));
    viewModel->versioning = nullptr;
    // Panels shown so far, so a new one marks the package row's success.
    const std::size_t offered = services_.panel->shown.size();
    viewModel->startInstallerDownload();
    // Ends when the download fails or a save panel appears.
    const bool ended = test::runUntil(
        [&] { return viewModel->downloadFailed.get() || services_.panel->shown.size() > offered; },
        30);
    EXPECT_TRUE(ended) << "the splash still waits";
    // A row that never ended has nothing more to check.
    if (!ended) continue;
    if (!row.message) {
      EXPECT_FALSE(viewModel->downloadFailed.get()) << viewModel->downloadFailureMessage.get();
      continue;
    }
    EXPECT_EQ(viewModel->downloadFailureMessage.get(), row.message);
    // A refused answer leaves nothing in the caches.
    EXPECT_EQ(filesUnder(caches_.path()), std::vector<std::string>{});
  }
}

TEST_F(UpdateFlow, AServerThatAnsweredWithAnErrorIsToldApartFromAConnectionThatFailed) {
  server.installer("broken", {500, "<html>oops</html>", 1, ""});
  server.installer("gone", {200, package("never fetched"), 1, ""});
  struct Row {
    const char* name;
    bool refuseConnection;
    // The key is followed by its values, as in "DOWNLOAD_SERVER_ERROR_MESSAGE: 500".
    const char* message;  // the test bundle has no table: the key, then its values
  } rows[] = {
      {"broken", false, "DOWNLOAD_SERVER_ERROR_MESSAGE: 500"},
      {"gone", true, "DOWNLOAD_FAILED_MESSAGE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.answer(
        row.name,
        {200, R"({"name":"Tovarine","releaseVersion":2,"buildVersion":1,"isMandatory":true})"});
    url_.emplace(server.base(row.name));
    auto viewModel = SplashScreenViewModel::make(
        std::make_shared<UpdatorNetwork>(APIServiceManager::make()), flow_, bundle_.bundle());
    ASSERT_TRUE(test::runUntil([&] { return viewModel->versioning.get() != nullptr; }, 20));
    viewModel->versioning = nullptr;
    // For "gone" the offer came from the server, then the URL is swapped to an address where
    // nothing listens, so the download cannot connect.
    if (row.refuseConnection) {
      const std::string refusing = refusingAddress();
      ASSERT_FALSE(refusing.empty());
      url_.emplace(refusing);
    }
    viewModel->startInstallerDownload();
    ASSERT_TRUE(test::runUntil([&] { return viewModel->downloadFailed.get(); }, 20));
    // A server's error names its status; a failed connection gets the general message.
    EXPECT_EQ(viewModel->downloadFailureMessage.get(), row.message);
    // Either failure shows on the splash rather than in an alert.
    EXPECT_TRUE(services_.alerts->shown.empty());
  }
}

}  // namespace app
