// Download requests end to end against a server on 127.0.0.1: progress, destinations and
// their options, the default name, resumption (206 and 200), cancellation with resume data,
// validation of the downloaded file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "halyard/core/download_request.h"
#include "halyard/core/session.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"
#include "support/http_test_handlers.h"
#include "support/recorder.h"
#include "support/test_files.h"

namespace {

using halyard::DownloadRequest;
using halyard::DownloadResponse;
using halyard::HalyardError;
using halyard::Session;
using halyardtest::waitUntil;
using platform::Bytes;
using platform::URL;
using testsupport::readFile;
using testsupport::sameBody;
using Options = DownloadRequest::Options;

// A monitor that records the destination events with their URLs.
class DestinationMonitor : public halyardtest::RecordingMonitor {
 public:
  // Each destination URL is appended in the order the callbacks arrive, so the move-failure test
  // can read index 1 as the second request's destination.
  void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&,
                                      const URL& url) override {
    destinations_.add(url);
  }
  // Returns a vector by value, so the test thread gets its own list while later callbacks may
  // still add entries.
  std::vector<URL> destinations() const { return destinations_.entries(); }

 private:
  // The move-failure test polls this until it holds two entries, one for each download it starts.
  testsupport::Recorder<URL> destinations_;
};

// Each test gets a fresh temporary directory, a server with the routes below, and its own session;
// TearDown releases these in reverse.
class DownloadITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before any request runs if the directory cannot be made.
    ASSERT_TRUE(directory_.create("halyard-download"));
    // The default-destination test expects downloads to land in this directory's "tmp" subfolder,
    // so it relies on TMPDIR pointing there.
    directory_.redirectTMPDIR("tmp");
    // 200000 bytes: the resume test pauses the first answer at 60000 and then expects the progress
    // to finish at 200000, and the chunked route sends only the first 5000.
    file_.body = testsupport::patternedText(200000);

    auto& s = server_.server();
    // "/file" is answered by file_, whose settings the tests change before requesting it
    // (firstAnswer.pauseAfter, firstAnswer.dropAfter, ignoreRange). file_ also keeps the requests
    // it has seen, so tests can check the Range header.
    s.Get("/file",
          [this](const httplib::Request& req, httplib::Response& res) { file_.serve(req, res); });
    // The 5000 bytes go out in 5 pieces, paced by reports_. The progress handler signals reports_,
    // so the client reports progress several times, not once at the end.
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      testsupport::sendPacedPieces(res, file_.body.substr(0, 5000), 5, reports_);
    });
    s.Get("/named", [](const httplib::Request&, httplib::Response& res) {
      // The suggested name climbs two folders up; the suggested-destination test expects only
      // "escape.dmg" to be kept, inside the caches folder.
      res.set_header("Content-Disposition", "attachment; filename=\"../../escape.dmg\"");
      res.set_content("disk image", "application/octet-stream");
    });
    // An empty body with a type the Accept header rejects; validation must still pass because
    // there is no content to check.
    s.Get("/empty.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/html");
    });
    // A non-empty body of the same type, which validation rejects against an Accept of
    // application/json.
    s.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>hi</p>", "text/html");
    });
    // A 404 with a body, so the status check, not the content type, is what fails.
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    // start() returns the base that url() prefixes to each route path.
    base_ = server_.start();
  }

  // The gate is opened first in case a test left it shut. The session is then dropped and the main
  // queue drained so pending callbacks run before the server stops and the files they touch are
  // deleted.
  void TearDown() override {
    file_.gate.open();
    session_.reset();
    platform::drainMainQueue();
    server_.stop();
    directory_.remove();
  }

  std::string url(const std::string& path) const { return base_ + path; }

  // EXPECT rather than ASSERT lets the helper return the slot, which may still be empty, and each
  // caller's ASSERT_TRUE on the result then ends the test on a timeout.
  template <class Value>
  std::optional<DownloadResponse<Value>> await(std::optional<DownloadResponse<Value>>& slot) {
    EXPECT_TRUE(waitUntil([&] { return slot.has_value(); }, 20));
    return slot;
  }

  // The destination closure ignores the temporary URL and the response. It always answers the same
  // path with the given options, so each test fixes exactly where the move goes.
  DownloadRequest::Destination into(const std::string& path, Options options) {
    return [path, options](const URL&, const platform::HTTPURLResponsePtr&) {
      return DownloadRequest::DestinationResult{URL::fileURLWithPath(path, false), options};
    };
  }

  testsupport::TemporaryDirectory directory_;
  // "/file": what it serves; it outlives the server that reads it.
  testsupport::RangedBody file_;
  // The client's progress reports, which "/chunked" waits on.
  testsupport::ProgressPacer reports_;
  halyardtest::TestServer server_;
  std::string base_;
  // Built when the fixture is constructed; the move-failure test replaces it with a session that
  // carries a monitor.
  std::shared_ptr<Session> session_ = Session::initWithConfiguration();
};

TEST_F(DownloadITest, ProgressIsReportedAndTheFileMovesToItsDestination) {
  // The destination's folder does not exist, and a file is already there: both options.
  const std::string destination = directory_.path() + "/new/folder/got.bin";
  auto request = session_->makeDownloadRequestFromParameters(
      url("/chunked"), halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr,
      nullptr,
      into(destination, Options::fromList(
                            {Options::createParentDirectories(), Options::replaceExistingFile()})));
  std::vector<double> fractions;
  std::vector<std::int64_t> completed;
  // The handler runs on the main queue. Each report records the completed count and tells
  // reports_, letting "/chunked" send its next piece.
  request->setDownloadProgressHandler(platform::DispatchQueue::main(),
                                      [&](const halyard::ProgressPtr& progress) {
                                        completed.push_back(progress->completedUnitCount());
                                        reports_.reported();
                                      });
  std::optional<DownloadResponse<Bytes>> response;
  request->responseAsData([&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  ASSERT_TRUE(response->result) << response->result.error().debugDescription();
  EXPECT_EQ(std::string(response->result->begin(), response->result->end()),
            file_.body.substr(0, 5000));
  EXPECT_EQ(response->fileURL->path(), destination);
  EXPECT_EQ(readFile(destination), file_.body.substr(0, 5000));
  // Five paced pieces should give at least three reports. The counts must never decrease, and the
  // last must equal the full 5000 bytes.
  ASSERT_GE(completed.size(), 3u);
  EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
  EXPECT_EQ(completed.back(), 5000);

  // Again into the same place: the old file is replaced.
  auto again = session_->makeDownloadRequestFromParameters(
      url("/file"), halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr, nullptr,
      into(destination, Options::replaceExistingFile()));
  // This answer is 200000 bytes, so reading the whole file back shows the 5000-byte file was
  // replaced, not appended to.
  std::optional<DownloadResponse<URL>> moved;
  again->responseAsURL([&](const auto& r) { moved = r; });
  ASSERT_TRUE(await(moved));
  ASSERT_TRUE(moved->result);
  EXPECT_TRUE(sameBody(readFile(destination), file_.body));
}

// Without a destination closure the file stays where the download left it: in the redirected
// temporary folder, under a "Halyard_download-" name.
TEST_F(DownloadITest, WithoutADestinationTheFileIsNamedAfterItsTemporaryFile) {
  auto request = session_->makeDownloadRequestFromParameters(url("/file"));
  std::optional<DownloadResponse<std::optional<URL>>> response;
  request->responseUnserialized([&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  ASSERT_TRUE(response->result);
  ASSERT_TRUE(*response->result);
  const URL file = **response->result;
  EXPECT_EQ(file.path().substr(0, file.path().find_last_of('/')), directory_.path() + "/tmp");
  EXPECT_TRUE(file.lastPathComponent().starts_with("Halyard_download-"));
  EXPECT_TRUE(sameBody(readFile(file.path()), file_.body));
  // responseUnserialized hands over the file URL without serializing anything, so no serialization
  // time is recorded.
  EXPECT_EQ(response->serializationDuration, 0);
}

TEST_F(DownloadITest, MovesFailWithoutTheOptionsThatWouldAllowThem) {
  auto monitor = std::make_shared<DestinationMonitor>();
  // The monitor passed in the last argument is the only one given, so every destination event
  // reaches this test's recorder.
  session_ = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr, true,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            {monitor});
  const std::string existing = directory_.path() + "/existing.bin";
  std::ofstream(existing) << "keep";
  // With empty Options an existing file blocks the move. The error names the destination, the old
  // contents stay "keep", and the response has no file URL.
  auto occupied = session_->makeDownloadRequestFromParameters(
      url("/file"), halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr, nullptr,
      into(existing, Options()));
  std::optional<DownloadResponse<std::optional<URL>>> response;
  occupied->responseUnserialized([&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  ASSERT_FALSE(response->result);
  const auto* failed = response->result.error().as<HalyardError::DownloadedFileMoveFailed>();
  ASSERT_NE(failed, nullptr) << response->result.error().debugDescription();
  EXPECT_EQ(failed->destination.path(), existing);
  EXPECT_EQ(readFile(existing), "keep");
  EXPECT_FALSE(response->fileURL);

  const std::string nested = directory_.path() + "/missing/folder/file.bin";
  // With empty Options a missing parent folder also blocks the move, because nothing creates it.
  auto noFolder = session_->makeDownloadRequestFromParameters(
      url("/file"), halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr, nullptr,
      into(nested, Options()));
  response.reset();
  noFolder->responseUnserialized([&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  ASSERT_FALSE(response->result);
  EXPECT_TRUE(response->result.error().isDownloadedFileMoveFailed());
  // The destination was told before the move was tried.
  EXPECT_TRUE(waitUntil([&] { return monitor->destinations().size() == 2; }));
  EXPECT_EQ(monitor->destinations()[1].path(), nested);
}

// Setting XDG_CACHE_HOME points the user caches directory into the test folder, so the suggested
// destination resolves to caches + "/escape.dmg".
TEST_F(DownloadITest, TheSuggestedDestinationKeepsAServersNameInsideTheCaches) {
  const std::string caches = directory_.path() + "/caches";
  setenv("XDG_CACHE_HOME", caches.c_str(), 1);
  auto request = session_->makeDownloadRequestFromParameters(
      url("/named"), halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr,
      nullptr,
      DownloadRequest::makeSuggestedDestination(
          platform::SearchPathDirectory::cachesDirectory, platform::SearchPathDomainMask::user,
          Options::fromList({Options::createParentDirectories(), Options::replaceExistingFile()})));
  std::optional<DownloadResponse<Bytes>> response;
  request->responseAsData(platform::DispatchQueue::main(),
                          halyard::ResponseSerializer::defaultDataPreprocessor(),
                          halyard::ResponseSerializer::standardEmptyResponseCodes(),
                          halyard::ResponseSerializer::standardEmptyRequestMethods(),
                          [&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  // Cleared before the result checks, so a failing assertion below cannot leave the variable set
  // for later tests.
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(response->result) << response->result.error().debugDescription();
  EXPECT_EQ(response->fileURL->path(), caches + "/escape.dmg");
  EXPECT_EQ(readFile(caches + "/escape.dmg"), "disk image");
  // Nothing may appear in the parent of the caches folder, where the "../" in the server's name
  // would have led.
  EXPECT_FALSE(std::filesystem::exists(directory_.path() + "/escape.dmg"));
}

TEST_F(DownloadITest, CancellingWithResumeDataAndResumingCompletesTheFile) {
  // The first answer holds after 60000 bytes until the gate opens, so the cancel below always
  // happens mid-download at a known offset.
  file_.firstAnswer.pauseAfter = 60000;
  auto request = session_->makeDownloadRequestFromParameters(url("/file"));
  // Atomic because the handler writes it while waitUntil reads it in its polling loop.
  std::atomic<std::int64_t> written{0};
  request->setDownloadProgressHandler(
      platform::DispatchQueue::main(),
      [&](const halyard::ProgressPtr& progress) { written = progress->completedUnitCount(); });
  std::optional<DownloadResponse<std::optional<URL>>> cancelled;
  request->responseUnserialized([&](const auto& r) { cancelled = r; });
  ASSERT_TRUE(waitUntil([&] { return written.load() == 60000; }));
  // The handler runs on a thread of the URL-loading session.
  std::mutex handedMutex;
  std::optional<std::optional<Bytes>> handed;
  // The resume data arrives three ways: through this handler, on the response, and from
  // request->resumeData(). The checks below require all three to be equal.
  request->cancelWithResumeDataHandler([&](const std::optional<Bytes>& data) {
    std::lock_guard lock(handedMutex);
    handed = data;
  });
  ASSERT_TRUE(await(cancelled));
  // Opened only after the cancelled response arrives, so the held server answer cannot finish the
  // download first.
  file_.gate.open();
  ASSERT_FALSE(cancelled->result);
  EXPECT_TRUE(cancelled->result.error().isExplicitlyCancelled());
  ASSERT_TRUE(cancelled->resumeData);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(handedMutex);
    return handed.has_value();
  }));
  {
    std::lock_guard lock(handedMutex);
    EXPECT_EQ(*handed, cancelled->resumeData);
  }
  EXPECT_EQ(request->resumeData(), cancelled->resumeData);

  auto resumed = session_->makeResumedDownloadRequest(*cancelled->resumeData);
  std::vector<std::int64_t> completed;
  resumed->setDownloadProgressHandler(platform::DispatchQueue::main(),
                                      [&](const halyard::ProgressPtr& progress) {
                                        completed.push_back(progress->completedUnitCount());
                                      });
  std::optional<DownloadResponse<Bytes>> response;
  resumed->responseAsData([&](const auto& r) { response = r; });
  ASSERT_TRUE(await(response));
  ASSERT_TRUE(response->result) << response->result.error().debugDescription();
  EXPECT_TRUE(
      sameBody(std::string(response->result->begin(), response->result->end()), file_.body));
  // The resumed request asks only for the bytes after the 60000 already written.
  EXPECT_EQ(file_.seen().back().range, "bytes=60000-");
  ASSERT_FALSE(completed.empty());
  // Progress counts against the whole file: 60000 resumed plus 140000 fetched gives 200000, not
  // 140000.
  EXPECT_EQ(completed.back(), 200000);
  EXPECT_FALSE(resumed->lastRequest());  // resumed straight from the data, no URL request
}

TEST_F(DownloadITest, AServerThatIgnoresTheRangeSendsItAllAgain) {
  // The first answer is cut off after 50000 bytes, which fails the task but still leaves resume
  // data.
  file_.firstAnswer.dropAfter = 50000;
  auto request = session_->makeDownloadRequestFromParameters(url("/file"));
  std::optional<DownloadResponse<std::optional<URL>>> failed;
  request->responseUnserialized([&](const auto& r) { failed = r; });
  ASSERT_TRUE(await(failed));
  ASSERT_FALSE(failed->result);
  EXPECT_TRUE(failed->result.error().isSessionTaskFailed());
  // The dropped connection left resume data on the error.
  ASSERT_TRUE(failed->resumeData);

  // The server now ignores the Range header and sends the whole body again. The result must still
  // equal the file exactly, so the client has to restart rather than append to the 50000 bytes it
  // kept.
  file_.ignoreRange = true;
  std::optional<DownloadResponse<Bytes>> response;
  session_->makeResumedDownloadRequest(*failed->resumeData)->responseAsData([&](const auto& r) {
    response = r;
  });
  ASSERT_TRUE(await(response));
  ASSERT_TRUE(response->result);
  EXPECT_TRUE(
      sameBody(std::string(response->result->begin(), response->result->end()), file_.body));
}

TEST_F(DownloadITest, ValidationLooksAtTheStatusAndTheContentTypeOfNonEmptyFiles) {
  // Every request carries Accept: application/json, so only the content type and status of each
  // route decide validation.
  auto accepting = [&](const std::string& path) {
    return session_->makeDownloadRequestFromParameters(
        url(path), halyard::HTTPMethod::GET, std::nullopt, nullptr,
        halyard::HTTPHeaders{halyard::HTTPHeader::makeAccept("application/json")});
  };
  std::optional<DownloadResponse<std::optional<URL>>> response;
  accepting("/empty.html")->validateStatusAndContentType().responseUnserialized([&](const auto& r) {
    response = r;
  });
  ASSERT_TRUE(await(response));
  EXPECT_TRUE(response->result) << "an empty file has no content type to check";

  response.reset();
  accepting("/page.html")->validateStatusAndContentType().responseUnserialized([&](const auto& r) {
    response = r;
  });
  ASSERT_TRUE(await(response));
  ASSERT_FALSE(response->result);
  // The error reports the type the server actually sent.
  EXPECT_EQ(response->result.error().receivedContentType(), "text/html");

  response.reset();
  accepting("/missing")->validateStatusAndContentType().responseUnserialized([&](const auto& r) {
    response = r;
  });
  ASSERT_TRUE(await(response));
  ASSERT_FALSE(response->result);
  // The status check fails first, with the rejected code kept on the error.
  EXPECT_EQ(response->result.error().rejectedStatusCode(), 404);
}

}  // namespace
