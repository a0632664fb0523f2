/*
 * Integration tests for RetryPolicy and ConnectionLostRetryPolicy on data and upload requests, run
 * against a local server. /scripted answers with the statuses a test sets in `script` and then
 * 200, counting hits, so the hit count and the "attempt N" body show how many attempts ran. /drop
 * produces a lost connection and /stall a timeout. Every request is validated through one helper
 * and awaited there, and the quick policies keep the back-off short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/core/upload_request.h"
#include "halyard/policies/retry_policy.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"
#include "support/test_files.h"

namespace {

using halyard::ConnectionLostRetryPolicy;
using halyard::DataResponse;
using halyard::HalyardError;
using halyard::HTTPMethod;
using halyard::RetryPolicy;
using halyard::StatusCodeRange;
using halyardtest::waitUntil;
using Code = platform::URLError::Code;

// A scale of 0.01 keeps the back-off of every test below a tenth of a second.
std::shared_ptr<RetryPolicy> quickPolicy() {
  // With these arguments every failing case below ends after three attempts, which is two retries.
  return std::make_shared<RetryPolicy>(2, 2, 0.01);
}
std::shared_ptr<RetryPolicy> quickConnectionLostPolicy() {
  return std::make_shared<ConnectionLostRetryPolicy>(2, 2, 0.01);
}

// The URL error a failed response carries, directly or inside the client's error.
std::optional<Code> urlErrorCode(const HalyardError& error) {
  // Yields nothing when the wrapped error is absent or is not a URLError.
  const auto* urlError = dynamic_cast<const platform::URLError*>(error.wrappedError().get());
  if (!urlError) return std::nullopt;
  return urlError->code();
}

class RetryPolicyITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    // Answers the statuses of `script` in turn, then 200.
    auto scripted = [this](const httplib::Request&, httplib::Response& response) {
      // `hits++` yields the old value, so the first request gets index 0, the first scripted
      // status and the body "attempt 1".
      const auto index = std::size_t(hits++);
      response.status = index < script.size() ? script[index] : 200;
      response.set_content("attempt " + std::to_string(index + 1), "text/plain");
    };
    // Registered for GET, POST and PUT, so the rows differ only in how the policy treats each
    // method.
    s.Get("/scripted", scripted);
    s.Post("/scripted", scripted);
    s.Put("/scripted", scripted);
    // Sends a head that promises a body, then drops the connection.
    s.Get("/drop", [this](const httplib::Request&, httplib::Response& response) {
      ++hits;
      // Promises a 100-byte body, but the provider fails at once, so the client gets the head and
      // then loses the connection.
      response.set_content_provider(
          100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    // Blocks until TearDown opens the gate, well past any timeout a test sets.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      ++hits;
      stall.wait();
      response.set_content("late", "text/plain");
    });
    base = server.start();
  }
  void TearDown() override {
    // Opens the gate before stopping, so stalled handler threads can return.
    stall.open();
    server.stop();
  }

  template <class R>
  DataResponse<std::string> await(R& request) {
    std::optional<DataResponse<std::string>> response;
    request.validateStatusCodes(StatusCodeRange{200, 300})
        .responseAsString([&](const DataResponse<std::string>& r) { response = r; });
    EXPECT_TRUE(waitUntil([&] { return response.has_value(); }, 20));
    return response.value_or(DataResponse<std::string>{
        {}, nullptr, {}, nullptr, 0, std::unexpected(HalyardError::explicitlyCancelled())});
  }

  halyardtest::TestServer server;
  std::string base;
  std::vector<int> script;
  std::atomic<int> hits{0};
  halyardtest::Gate stall;
  std::shared_ptr<halyard::Session> session = halyard::Session::initWithConfiguration();
};

struct StatusRow {
  const char* name;
  std::string method;
  std::vector<int> script;
  bool connectionLostPolicy;
  int expectedHits;
  std::optional<int> finalStatus;  // nothing: the request succeeds
};

// Trace of the first row: 503, 503, then the default 200, giving three hits, two retries and the
// body "attempt 3". A POST is asked only once, and the connection-lost policy does not retry a
// 503, so both of those rows stop after one hit with 503.
TEST_F(RetryPolicyITest, RetriesValidatedStatusesOfIdempotentMethods) {
  const std::vector<StatusRow> rows{
      {"503, 503, 200 succeeds", "GET", {503, 503}, false, 3, std::nullopt},
      {"503 three times fails", "GET", {503, 503, 503}, false, 3, 503},
      {"POST is asked once", "POST", {503, 503}, false, 1, 503},
      {"connection-lost policy ignores 503", "GET", {503, 503}, true, 1, 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Shared counter and script, reset for each row.
    hits = 0;
    script = row.script;
    auto request = session->makeDataRequestFromParameters(
        base + "/scripted", HTTPMethod(row.method), std::nullopt, nullptr, std::nullopt,
        row.connectionLostPolicy ? quickConnectionLostPolicy() : quickPolicy());
    const auto response = await(*request);
    EXPECT_EQ(hits.load(), row.expectedHits);
    // Every hit after the first is a retry.
    EXPECT_EQ(request->retryCount(), row.expectedHits - 1);
    if (!row.finalStatus) {
      ASSERT_TRUE(response.result) << response.result.error().debugDescription();
      EXPECT_EQ(*response.result, "attempt 3");
    } else {
      ASSERT_FALSE(response.result);
      EXPECT_EQ(response.result.error().rejectedStatusCode(), *row.finalStatus);
    }
  }
}

TEST_F(RetryPolicyITest, ALostConnectionIsRetriedByTheConnectionLostPolicy) {
  // Each attempt reaches /drop and loses its connection. Three hits mean two retries before the
  // lost-connection error is returned.
  auto request =
      session->makeDataRequestFromParameters(base + "/drop", HTTPMethod::GET, std::nullopt, nullptr,
                                             std::nullopt, quickConnectionLostPolicy());
  const auto response = await(*request);
  ASSERT_FALSE(response.result);
  EXPECT_EQ(urlErrorCode(response.result.error()), Code::networkConnectionLost);
  EXPECT_EQ(hits.load(), 3);
}

TEST_F(RetryPolicyITest, ATimeOutIsRetried) {
  auto request = session->makeDataRequestFromParameters(
      base + "/stall", HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, quickPolicy(),
      [](platform::URLRequest& urlRequest) { urlRequest.timeoutInterval = 0.2; });
  const auto response = await(*request);
  ASSERT_FALSE(response.result);
  EXPECT_EQ(urlErrorCode(response.result.error()), Code::timedOut);
  EXPECT_EQ(request->retryCount(), 2);
  // Waits for the server's count rather than reading it at once after the response.
  EXPECT_TRUE(waitUntil([&] { return hits.load() == 3; }));
}

// Both uploads meet the same 503, 503 script. The stream body gets no retry: one hit, retry count
// 0, and the 503 is returned. The file body is retried and succeeds on the third attempt.
TEST_F(RetryPolicyITest, AConsumedStreamBodyIsNotSentAgainButAFileBodyIs) {
  testsupport::TemporaryDirectory directory;
  ASSERT_TRUE(directory.create("halyard-retry"));
  const std::string path = directory.path() + "/body.txt";
  // The temporary stream is flushed and closed at the end of this statement, before the upload
  // reads the file.
  std::ofstream(path) << "file body";

  script = {503, 503};
  auto streamed = session->makeStreamUploadToURL(
      platform::InputStream::withData({'s', 't', 'r', 'e', 'a', 'm'}), base + "/scripted",
      HTTPMethod::PUT, std::nullopt, quickPolicy());
  const auto streamResponse = await(*streamed);
  ASSERT_FALSE(streamResponse.result);
  // The request's own failure, not an exhausted body on a second attempt.
  EXPECT_EQ(streamResponse.result.error().rejectedStatusCode(), 503);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(streamed->retryCount(), 0);

  // `script` still holds 503, 503; with `hits` back at 0, the file upload meets both 503s again
  // before the 200.
  hits = 0;
  auto filed =
      session->makeFileUploadToURL(platform::URL::fileURLWithPath(path), base + "/scripted",
                                   HTTPMethod::PUT, std::nullopt, quickPolicy());
  const auto fileResponse = await(*filed);
  ASSERT_TRUE(fileResponse.result) << fileResponse.result.error().debugDescription();
  EXPECT_EQ(hits.load(), 3);
}

}  // namespace
