// Upload requests end to end: data, file, stream and multipart bodies, deflate-compressed
// bodies, against a server on 127.0.0.1 that checks what it received.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "halyard/core/session.h"
#include "halyard/core/upload_request.h"
#include "halyard/encoding/deflate_request_compressor.h"
#include "halyard/encoding/multipart_form_data.h"
#include "halyard/encoding/multipart_upload.h"
#include "halyard/support/raw_capture_server.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"
#include "support/test_files.h"

namespace {

using halyard::DataResponse;
using halyard::HalyardError;
using halyard::MultipartFormData;
using halyard::Session;
using halyard::Uploadable;
using Capture = halyardtest::RawCaptureServer::Capture;
using halyardtest::waitUntil;
using platform::Bytes;
using platform::URL;
using testsupport::patternedText;
using testsupport::sameBody;

// A fixed boundary shared by makeForm and expectedFormBody, so the form that is sent and the form
// rebuilt in memory encode to the same bytes and can be compared whole.
const std::string kBoundary = "halyard.boundary.00112233aabbccdd";

// Copies each character of the text into a byte buffer unchanged; an empty string gives an empty
// buffer.
Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A body maker that hands out a temporary file once and fails on the next attempt.
class OnceThenFailing : public halyard::UploadableConvertible {
 public:
  explicit OnceThenFailing(URL file) : file_(std::move(file)) {}
  // The post-increment compares the old count, so only the very first call returns a file body for
  // file_ and every later call throws; the retry test relies on this to make the second attempt's
  // body creation fail after the first attempt's file was handed over.
  Uploadable toUploadable() const override {
    if (calls_++ > 0) throw std::runtime_error("the body cannot be made again");
    return Uploadable::file(file_, true);
  }

 private:
  URL file_;
  // Mutable so the const toUploadable can count its calls; atomic so each increment is a single
  // read-modify-write.
  mutable std::atomic<int> calls_{0};
};

// Retries a request once, whatever failed.
class RetryOnce : public halyard::RequestInterceptor {
 public:
  void decideRetry(const std::shared_ptr<halyard::Request>& request,
                   const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                   halyard::RetryCompletion completion) override {
    // Asks for a retry only while retryCount is still zero, so a request makes at most two
    // attempts: the first failure is retried and the second gets doNotRetry.
    completion(request->retryCount() == 0 ? halyard::RetryResult::retry()
                                          : halyard::RetryResult::doNotRetry());
  }
};

class UploadITest : public ::testing::Test {
 protected:
  // The ASSERT ends the test at once if the directory cannot be made; TMPDIR then points into it,
  // which is where bodyDirectory expects multipart body files to appear.
  void SetUp() override {
    ASSERT_TRUE(directory_.create("halyard-upload"));
    directory_.redirectTMPDIR();
  }

  void TearDown() override {
    // The session goes first and the main queue is drained so that work still queued there runs
    // before the directory it may touch is removed.
    session_.reset();
    platform::drainMainQueue();
    directory_.remove();
  }

  // Every request goes to the capture server's /echo path; the first test shows it answering with
  // the received length, as in "got 250000".
  std::string url() const { return server_.baseURL() + "/echo"; }

  std::string bodyDirectory() const {
    // The place under the redirected temporary directory where bodies written to file are
    // expected; tests wait for it to be empty to see that those files were removed.
    return directory_.path() + "/org.tovarine.halyard.manager/multipart.form.data";
  }

  DataResponse<std::string> awaitString(const std::shared_ptr<halyard::UploadRequest>& request) {
    std::optional<DataResponse<std::string>> response;
    // The handler fills the optional; the wait below polls it with a limit of 20.
    request->responseAsString([&](const DataResponse<std::string>& r) { response = r; });
    EXPECT_TRUE(waitUntil([&] { return response.has_value(); }, 20));
    // If no response came, the EXPECT above has already failed and the caller gets a result
    // holding explicitlyCancelled, so its own asserts fail instead of reading an empty optional.
    return response.value_or(DataResponse<std::string>{
        {}, nullptr, {}, nullptr, 0, std::unexpected(HalyardError::explicitlyCancelled())});
  }

  std::vector<Capture> received() { return server_.captures(); }
  std::string method(std::size_t index) {
    // at throws if fewer requests were captured than the index asks for.
    const auto line = received().at(index).requestLine;
    // The method is the request line up to its first space, e.g. "POST /echo HTTP/1.1" gives
    // "POST".
    return line.substr(0, line.find(' '));
  }
  std::string header(std::size_t index, const std::string& name) {
    // A header the request lacked reads as an empty string.
    return received().at(index).header(name).value_or("");
  }

  // A form with a field, a file and a stream, under a fixed boundary.
  std::shared_ptr<MultipartFormData> makeForm() {
    const std::string path = directory_.path() + "/photo.png";
    // The file part's 3000 patterned bytes are written to disk first, since appendFile only takes
    // its URL.
    std::ofstream(path, std::ios::binary) << patternedText(3000);
    auto form = std::make_shared<MultipartFormData>(nullptr, kBoundary);
    form->appendData(bytes("Tovarine"), "name");
    form->appendFile(URL::fileURLWithPath(path, false), "picture");
    // The stream part is declared as 500 bytes, matching the data the stream holds.
    form->appendStreamNamed(platform::InputStream::withData(bytes(patternedText(500))), 500, "log",
                            "log.txt", "text/plain");
    return form;
  }

  // What `makeForm` encodes to.
  std::string expectedFormBody() {
    // The same three parts in the same order, all from memory; the file part is given the name
    // photo.png and the type image/png, which is what the tests expect appendFile to have taken
    // from the path.
    MultipartFormData form(nullptr, kBoundary);
    form.appendData(bytes("Tovarine"), "name");
    form.appendData(bytes(patternedText(3000)), "picture", std::string("photo.png"),
                    std::string("image/png"));
    form.appendData(bytes(patternedText(500)), "log", std::string("log.txt"),
                    std::string("text/plain"));
    const Bytes body = form.encodeAll();
    return std::string(body.begin(), body.end());
  }

  testsupport::TemporaryDirectory directory_;
  halyardtest::RawCaptureServer server_;
  // A default session; the tests that need a monitor or a compressor replace it with their own.
  std::shared_ptr<Session> session_ = Session::initWithConfiguration();
};

TEST_F(UploadITest, DataBodyArrivesWholeAndUploadProgressReachesTheEnd) {
  const std::string body = patternedText(250000);
  auto request = session_->makeDataUploadToURL(bytes(body), url());
  std::atomic<std::int64_t> lastCompleted{0}, lastTotal{0};
  // Progress arrives on the main queue, so the latest counts are kept in atomics the test reads
  // after the response.
  request->setUploadProgressHandler(platform::DispatchQueue::main(),
                                    [&](const halyard::ProgressPtr& progress) {
                                      lastCompleted = progress->completedUnitCount();
                                      lastTotal = progress->totalUnitCount();
                                    });
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result) << response.result.error().debugDescription();
  EXPECT_EQ(*response.result, "got 250000");
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(method(0), "POST");
  EXPECT_TRUE(sameBody(received()[0].body, body));
  // Progress is delivered on its own, so the last update may still be on its way after the
  // response; the test waits for it.
  EXPECT_TRUE(waitUntil([&] { return lastCompleted.load() == 250000; }));
  EXPECT_EQ(lastTotal.load(), 250000);
}

TEST_F(UploadITest, FileBodyIsSentAndTheCallersFileStays) {
  const std::string path = directory_.path() + "/body.bin";
  const std::string body = patternedText(123456);
  std::ofstream(path, std::ios::binary) << body;
  // Sent with PUT, which the request line below must show.
  auto request = session_->makeFileUploadToURL(URL::fileURLWithPath(path, false), url(),
                                               halyard::HTTPMethod::PUT);
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result);
  EXPECT_EQ(method(0), "PUT");
  EXPECT_TRUE(sameBody(received()[0].body, body));
  // The upload reads the caller's file but must leave it in place.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadITest, StreamBodyIsSentChunked) {
  const std::string body = patternedText(40000);
  auto monitor = std::make_shared<halyardtest::RecordingMonitor>();
  // The session is rebuilt with a RecordingMonitor so the order of the request's events can be
  // checked.
  session_ = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr, true,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            {monitor});
  auto request =
      session_->makeStreamUploadToURL(platform::InputStream::withData(bytes(body)), url());
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result) << response.result.error().debugDescription();
  EXPECT_TRUE(sameBody(received()[0].body, body));
  // A stream has no length given up front, so the server sees the body chunked.
  EXPECT_EQ(header(0, "Transfer-Encoding"), "chunked");
  // The body is made before the final URL request, and the stream handed over after. Monitors
  // hear of events on their own queue, so the last one may still be on its way.
  ASSERT_TRUE(
      halyardtest::waitUntil([&] { return monitor->contains("requestDidProvideInputStream"); }));
  const auto events = monitor->events();
  const auto uploadable = std::find(events.begin(), events.end(), "requestDidCreateUploadable");
  const auto urlRequest = std::find(events.begin(), events.end(), "requestDidCreateURLRequest");
  const auto stream = std::find(events.begin(), events.end(), "requestDidProvideInputStream");
  ASSERT_NE(uploadable, events.end());
  ASSERT_NE(stream, events.end());
  EXPECT_LT(uploadable, urlRequest);
  EXPECT_LT(urlRequest, stream);
}

TEST_F(UploadITest, AStreamIsNotSentAgainShortOnARetry) {
  // The server fails the first request it gets.
  server_.failFirst = true;
  auto request = session_->makeStreamUploadToURL(
      platform::InputStream::withData(bytes(patternedText(1000))), url(), halyard::HTTPMethod::POST,
      std::nullopt, std::make_shared<RetryOnce>());
  // Statuses outside the range become errors, so the failed first answer reaches the RetryOnce
  // interceptor.
  request->validateStatusCodes(halyard::StatusCodeRange{200, 300});
  const auto response = awaitString(request);
  // The retry cannot rewind a stream the first attempt already read, so the request fails with
  // requestBodyStreamExhausted instead of sending a short body.
  ASSERT_FALSE(response.result);
  const auto* failed = response.result.error().as<HalyardError::SessionTaskFailed>();
  ASSERT_NE(failed, nullptr) << response.result.error().debugDescription();
  const auto* urlError = dynamic_cast<const platform::URLError*>(failed->error.get());
  ASSERT_NE(urlError, nullptr);
  EXPECT_EQ(urlError->code(), platform::URLError::Code::requestBodyStreamExhausted);
  EXPECT_EQ(request->retryCount(), 1);
  ASSERT_EQ(received().size(), 1u);  // the second attempt never went out
}

TEST_F(UploadITest, MultipartBodyInMemoryIsTheFormByteForByte) {
  // No threshold is given, so the encoded form stays in memory, as the last check shows.
  auto request = session_->makeMultipartUpload(makeForm(), halyard::makeURLRequestConvertible([&] {
                                                 platform::URLRequest r(*URL::fromString(url()));
                                                 r.httpMethod = "POST";
                                                 return r;
                                               }()));
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result) << response.result.error().debugDescription();
  // The header carries the form's own fixed boundary.
  EXPECT_EQ(header(0, "Content-Type"), "multipart/form-data; boundary=" + kBoundary);
  EXPECT_TRUE(sameBody(received()[0].body, expectedFormBody()));
  EXPECT_TRUE(std::holds_alternative<Uploadable::Data>(request->uploadable()->storage));
}

TEST_F(UploadITest, MultipartBodyThroughAFileIsTheSameAndTheFileGoesAfterwards) {
  // A threshold of the form's exact length sends it through a file.
  const auto form = makeForm();
  const std::uint64_t length = form->totalBodyLength();
  // Since a threshold equal to the length already goes through a file, the comparison with the
  // threshold counts equality.
  auto request = session_->makeMultipartUploadToURL(form, url(), length);
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result) << response.result.error().debugDescription();
  EXPECT_TRUE(sameBody(received()[0].body, expectedFormBody()));
  ASSERT_TRUE(std::holds_alternative<Uploadable::File>(request->uploadable()->storage));
  // The file is removed once the request has ended, which may come after the response handler, so
  // the test waits for the directory to empty.
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(bodyDirectory()); }));
}

TEST_F(UploadITest, ARetriedMultipartUploadSendsTheSameFileAndRemovesItAtTheEnd) {
  server_.failFirst = true;
  const auto form = makeForm();
  // A threshold of 1 puts any non-empty form through a file.
  auto request = session_->makeMultipartUploadToURL(form, url(), 1, halyard::HTTPMethod::POST,
                                                    std::nullopt, std::make_shared<RetryOnce>());
  request->validateStatusCodes(halyard::StatusCodeRange{200, 300});
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result) << response.result.error().debugDescription();
  ASSERT_EQ(received().size(), 2u);
  // Both attempts carry the full form, read again from the same file, which is removed only after
  // the second one.
  EXPECT_TRUE(sameBody(received()[0].body, expectedFormBody()));
  EXPECT_TRUE(sameBody(received()[1].body, expectedFormBody()));
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(bodyDirectory()); }));
}

TEST_F(UploadITest, BuiltFormsGetAFreshBoundary) {
  auto request = session_->makeBuiltMultipartUploadToURL(
      [](MultipartFormData& form) { form.appendData(bytes("v"), "k"); }, url());
  const auto response = awaitString(request);
  ASSERT_TRUE(response.result);
  const std::string contentType = header(0, "Content-Type");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary=halyard.boundary."));
  // Everything after the first "=" is the boundary, e.g. "multipart/form-data;
  // boundary=halyard.boundary.X" gives "halyard.boundary.X".
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  // One field gives one part framed by the boundary and closed by the boundary followed by "--".
  EXPECT_EQ(received()[0].body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" +
                boundary + "--\r\n");
}

TEST_F(UploadITest, EveryAttemptsBodyFileIsRemovedAlsoWhenTheRetrysBodyFails) {
  // The first attempt fails, so RetryOnce asks for a retry, whose body maker then throws.
  server_.failFirst = true;
  const std::string path = directory_.path() + "/attempt-one.body";
  std::ofstream(path) << "first attempt";
  // The upload pairs the request with the body maker that works once only.
  auto upload = std::make_shared<Session::Upload>(
      halyard::makeURLRequestConvertible([&] {
        platform::URLRequest r(*URL::fromString(url()));
        r.httpMethod = "POST";
        return r;
      }()),
      std::make_shared<OnceThenFailing>(URL::fileURLWithPath(path, false)));
  // An upload over a body maker of its own, performed as the session's factories do.
  auto request = std::make_shared<halyard::UploadRequest>(
      halyard::RequestContext{platform::UUID(), session_->rootQueue(),
                              session_->serializationQueue(), session_->eventMonitor(),
                              std::make_shared<RetryOnce>(),
                              std::weak_ptr<halyard::RequestDelegate>(session_)},
      upload, platform::FileManager::defaultManager());
  session_->performRequest(request);
  request->validateStatusCodes(halyard::StatusCodeRange{200, 300});
  const auto response = awaitString(request);
  ASSERT_FALSE(response.result);
  // The retry's failure to make a body is what ends the request.
  EXPECT_TRUE(response.result.error().isCreateUploadableFailed())
      << response.result.error().debugDescription();
  // The file handed over by the first attempt must still be removed even though the retry never
  // got a body.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(path); }));
}

TEST_F(UploadITest, DeflatedBodiesInflateOnTheServer) {
  // A session whose requests go through a DeflateRequestCompressor.
  session_ = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr, true,
                                            nullptr, nullptr,
                                            std::make_shared<halyard::DeflateRequestCompressor>());
  const std::string text = patternedText(20000);
  auto request = session_->makeDataRequestFromParameters(
      *URL::fromString(url()), halyard::HTTPMethod::POST, std::nullopt, nullptr, std::nullopt,
      nullptr, [&](platform::URLRequest& r) { r.httpBody = bytes(text); });
  std::optional<DataResponse<std::string>> response;
  request->responseAsString([&](const auto& r) { response = r; });
  ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
  ASSERT_TRUE(response->result);
  const auto seen = received()[0];
  EXPECT_EQ(seen.header("Content-Encoding"), "deflate");
  // Checks the length before reading the first bytes and inflating.
  ASSERT_GT(seen.body.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(seen.body[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(seen.body[1]), 0x5E);
  // One byte more than the text so the whole inflated output fits; uncompress takes the capacity
  // in length and leaves the written size there.
  Bytes inflated(text.size() + 1);
  uLongf length = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &length, reinterpret_cast<const Bytef*>(seen.body.data()),
                       seen.body.size()),
            Z_OK);
  // Only the bytes uncompress reports as written are compared with the text.
  EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + long(length)), text);

  // An empty body is the zlib rendering of nothing.
  response.reset();
  // A second request on the same session, whose body is empty but still goes through the
  // compressor.
  session_
      ->makeDataRequestFromParameters(*URL::fromString(url()), halyard::HTTPMethod::POST,
                                      std::nullopt, nullptr, std::nullopt, nullptr,
                                      [](platform::URLRequest& r) { r.httpBody = Bytes{}; })
      ->responseAsString([&](const auto& r) { response = r; });
  ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
  // The literal is given its length of 8 because it contains zero bytes, which would otherwise end
  // the string early.
  EXPECT_EQ(received()[1].body, std::string("\x78\x5E\x03\x00\x00\x00\x00\x01", 8));
}

}  // namespace
