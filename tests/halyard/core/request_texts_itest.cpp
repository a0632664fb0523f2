/*
 * Checks the text forms of a request against a local test server. The curl command text is
 * replayed by a shell whose `curl` only prints its arguments, and it must give them back byte for
 * byte without running the substitutions planted in a cookie, header, password, body and URL. A
 * finished request's one-line description carries its status. Default sessions share one cookie
 * storage, while the fixture's ephemeral session keeps its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "support/test_files.h"

namespace {

using halyardtest::waitUntil;

class RequestTextsITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made first because the replay script is written here and the MARKER checks look here.
    ASSERT_TRUE(directory.create("halyard-curl"));
    auto& s = server.server();
    s.Get("/login", [](const httplib::Request&, httplib::Response& response) {
      // A value that would run two commands if it reached a shell unquoted.
      response.set_header("Set-Cookie", "token=`>MARKER`$(>MARKER);Path=/");
      response.set_content("in", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("gone", "text/plain");
    });
    // Routes are added before the server starts, so they exist for the first request sent to
    // `base`.
    base = server.start();
  }

  // Only waits for the string handler to fire; callers inspect the request or session afterwards.
  void run(const std::shared_ptr<halyard::DataRequest>& request) {
    bool done = false;
    request->responseAsString([&](const auto&) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }

  // Runs the command text (without its prompt sign) with /bin/sh in the temporary directory,
  // with `curl` a shell function that prints each argument it gets, NUL-terminated.
  std::vector<std::string> shellArguments(const std::string& text) {
    EXPECT_TRUE(text.starts_with("$ "));
    const std::string script = directory.path() + "/replay.sh";
    // Because `curl` is a shell function, nothing goes to the network, and each argument ends in
    // NUL so values with spaces, quotes or newlines come back whole.
    std::ofstream(script) << "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n"
                          << text.substr(2) << "\n";
    // Changing into the directory means a stray `touch MARKER` or `>MARKER` would land where the
    // test looks.
    const std::string command = "cd '" + directory.path() + "' && /bin/sh replay.sh";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, n);
    // A nonzero shell status, such as from a quote left open, fails the test.
    EXPECT_EQ(pclose(pipe), 0);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Splits on NUL: output "-v\0-X\0" gives {"-v", "-X"}, and any text after the last NUL is
    // dropped.
    for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1) {
      arguments.push_back(output.substr(start, end - start));
    }
    return arguments;
  }

  testsupport::TemporaryDirectory directory;
  halyardtest::TestServer server;
  std::string base;
  std::shared_ptr<halyard::Session> session =
      halyard::Session::initWithConfiguration(platform::URLSessionConfiguration::ephemeral());
};

TEST_F(RequestTextsITest, TheTextReplaysTheRequestInAShellAndRunsNothing) {
  // Running /login first stores the cookie, so the description gets a `-b` argument with its
  // value.
  run(session->makeDataRequestFromParameters(base + "/login"));

  const std::string run = "$(touch MARKER)";
  // Each value mixes `$(...)`, backticks, both quote kinds, `!` and a trailing backslash, the
  // characters a shell treats specially.
  const std::string password = "p'w\"" + run + "`touch MARKER`!\\";
  const std::string header = "it's \"quoted\" " + run + " `touch MARKER` !! ends\\";
  const std::string body = "{\"a\":\"b\\\"c\"}\n'line two' " + run + "\n\\";
  const std::string url = base + "/echo?q=$(id)";
  platform::URLRequest urlRequest(platform::URL::fromString(url).value());
  urlRequest.httpMethod = "PUT";
  urlRequest.setValueForHTTPHeaderField(header, "X-Value");
  urlRequest.setValueForHTTPHeaderField("", "X-Empty");
  urlRequest.httpBody = platform::Bytes(body.begin(), body.end());
  auto request = session->makeDataRequest(halyard::makeURLRequestConvertible(urlRequest));
  request->authenticateWithUserPassword("user", password);

  std::optional<std::string> text;
  request->cURLDescriptionOnQueue(platform::DispatchQueue::main(),
                                  [&](const std::string& t) { text = t; });
  ASSERT_TRUE(waitUntil([&] { return text.has_value(); }));

  // Every argument must survive exactly, including the cookie with its Path attribute stripped and
  // the empty header written as "X-Empty;".
  const std::vector<std::string> expected{"-v",
                                          "-X",
                                          "PUT",
                                          "-u",
                                          "user:" + password,
                                          "-b",
                                          "token=`>MARKER`$(>MARKER)",
                                          "-H",
                                          "X-Empty;",
                                          "-H",
                                          "X-Value: " + header,
                                          "-d",
                                          body,
                                          url};
  EXPECT_EQ(shellArguments(*text), expected) << *text;
  // No MARKER means neither a `touch` nor a redirection ran.
  EXPECT_FALSE(std::filesystem::exists(directory.path() + "/MARKER"));
}

TEST_F(RequestTextsITest, DescriptionOfACompletedRequestHasItsStatus) {
  auto request = session->makeDataRequestFromParameters(base + "/missing");
  run(request);
  // The status of the finished response is appended in parentheses.
  EXPECT_EQ(request->description(), "GET " + base + "/missing (404)");
}

TEST_F(RequestTextsITest, DefaultSessionsShareOneCookieStorage) {
  auto first = halyard::Session::initWithConfiguration();
  auto second = halyard::Session::initWithConfiguration();
  EXPECT_EQ(first->session()->configuration().httpCookieStorage,
            second->session()->configuration().httpCookieStorage);
  // An ephemeral session keeps its own: the cookie it got is not in the shared storage.
  run(session->makeDataRequestFromParameters(base + "/login"));
  const auto url = *platform::URL::fromString(base + "/any");
  // Path=/ makes the one cookie from /login apply to any path on the host.
  EXPECT_EQ(session->session()->configuration().httpCookieStorage->cookies(url).size(), 1u);
  // The shared storage may hold other cookies, but not the one the ephemeral session received.
  for (const auto& cookie : first->session()->configuration().httpCookieStorage->cookies(url)) {
    EXPECT_NE(cookie.value, "`>MARKER`$(>MARKER)");
  }
}

}  // namespace
