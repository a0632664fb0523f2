// Redirects followed by the URL-loading layer and decided by redirect handlers.

#include <gtest/gtest.h>

#include <mutex>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/policies/redirector.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"

namespace {

using halyard::HalyardError;
using halyard::Redirector;
using halyard::Session;
using halyardtest::TestServer;
using halyardtest::waitUntil;

// What a target server received.
struct Seen {
  std::string method;
  std::string body;
  std::string authorization;
  std::string cookie;
  int hits = 0;
};

// Registers one handler on a single server for GET, POST, PUT and DELETE on both /target and
// /other. Each request overwrites the stored snapshot, so seen() shows only the most recent
// arrival plus a running hit count.
class RecordingTarget {
 public:
  explicit RecordingTarget(TestServer& server) {
    // The lock is needed because httplib runs handlers on its own worker threads while the test
    // thread reads through seen(). A missing Authorization or Cookie header is recorded as an
    // empty string.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_.method = request.method;
      seen_.body = request.body;
      seen_.authorization = request.get_header_value("Authorization");
      seen_.cookie = request.get_header_value("Cookie");
      ++seen_.hits;
      response.set_content("target", "text/plain");
    };
    // Both paths share one handler and one Seen. hits therefore counts arrivals at /target and
    // /other together, which the handler-table test relies on when a redirect is rewritten to
    // /other.
    for (auto* route : {"/target", "/other"}) {
      server.server().Get(route, handler);
      server.server().Post(route, handler);
      server.server().Put(route, handler);
      server.server().Delete(route, handler);
    }
  }
  // Returns a copy taken under the lock, so the caller gets a consistent snapshot of all five
  // fields.
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  Seen seen_;
};

// Result of one request as run() sees it. status stays 0 when no HTTP response arrived. error is
// set only when the result failed. request is kept so tests can look at the task that really went
// out.
struct Outcome {
  int status = 0;
  std::string body;
  std::optional<HalyardError> error;
  std::shared_ptr<halyard::DataRequest> request;
};

// Builds a data request, installs a per-request redirect handler only when one is given, and asks
// for the body as a string. It then blocks in waitUntil, with a limit of 20, until the completion
// has written into the local received.
Outcome run(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
            std::shared_ptr<halyard::RedirectHandler> handler = nullptr) {
  auto request =
      session->makeDataRequest(halyard::makeURLRequestConvertible(std::move(urlRequest)));
  // With the default null handler the session's own redirect handler stays in effect; the "session
  // refuses" row depends on this.
  if (handler) request->setRedirectHandler(std::move(handler));
  std::optional<halyard::DataResponse<std::string>> received;
  request->responseAsString([&](const auto& r) { received = r; });
  EXPECT_TRUE(waitUntil([&] { return received.has_value(); }, 20));
  Outcome outcome;
  outcome.request = request;
  // On a timeout the EXPECT above has already failed; the outcome then has status 0 and no error.
  if (!received) return outcome;
  // The status is taken whenever a response exists, even if the result is a failure.
  if (received->response) outcome.status = static_cast<int>(received->response->statusCode());
  if (received->result) {
    outcome.body = *received->result;
  } else {
    outcome.error = received->result.error();
  }
  return outcome;
}

// httpBody is set only when a body is given, so a request built without one carries none at all.
platform::URLRequest requestFor(const std::string& url, std::string method = "GET",
                                std::optional<std::string> body = std::nullopt) {
  platform::URLRequest request(*platform::URL::fromString(url));
  request.httpMethod = std::move(method);
  if (body) request.httpBody = platform::Bytes(body->begin(), body->end());
  return request;
}

// Two servers give two origins: server_ holds the redirect routes plus target_, and other_ holds
// only otherTarget_. The RecordingTargets register their routes as members are constructed, before
// SetUp adds the rest. Both servers start only after all fixture routes exist.
class RedirectITest : public testing::Test {
 protected:
  void SetUp() override {
    // /r/<status> redirects a GET to /target using the captured number as the status; for example,
    // /r/307 answers 307 with Location /target. The "moved" body is what a caller sees when the
    // redirect is not followed.
    server_.server().Get(R"(/r/(\d+))",
                         [](const httplib::Request& request, httplib::Response& response) {
                           response.set_redirect("/target", std::stoi(request.matches[1]));
                           response.set_content("moved", "text/plain");
                         });
    // Registers the same redirect for POST, PUT and DELETE, one method per pass, without a body.
    for (auto method : {"POST", "PUT", "DELETE"}) {
      auto redirect = [](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect("/target", std::stoi(request.matches[1]));
      };
      if (std::string(method) == "POST") server_.server().Post(R"(/r/(\d+))", redirect);
      if (std::string(method) == "PUT") server_.server().Put(R"(/r/(\d+))", redirect);
      if (std::string(method) == "DELETE") server_.server().Delete(R"(/r/(\d+))", redirect);
    }
    // "../target" resolved against /relative/start merges to /relative/../target, and removing the
    // dot segment leaves /target.
    server_.server().Get("/relative/start", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "../target");
    });
    // /hop/n answers with n chained 302s before "arrived"; for example, /hop/2 goes to /hop/1,
    // then /hop/0.
    server_.server().Get(R"(/hop/(\d+))",
                         [](const httplib::Request& request, httplib::Response& response) {
                           const int n = std::stoi(request.matches[1]);
                           if (n == 0) return response.set_content("arrived", "text/plain");
                           response.set_redirect("/hop/" + std::to_string(n - 1), 302);
                         });
    base_ = server_.start();
    otherBase_ = other_.start();
    session_ = Session::initWithConfiguration(platform::URLSessionConfiguration::ephemeral());
  }

  TestServer server_;
  TestServer other_;
  RecordingTarget target_{server_};
  RecordingTarget otherTarget_{other_};
  std::string base_;
  std::string otherBase_;
  std::shared_ptr<Session> session_;
};

// Expected arrival per status and method. 301 and 302 turn only POST into GET. 303 turns every
// method into GET and drops the body. 307 and 308 keep both the method and the body. For example,
// a PUT to /r/303 reaches /target as a GET with an empty body.
TEST_F(RedirectITest, EachStatusKeepsOrChangesTheMethodAndBody) {
  struct Row {
    int status;
    const char* method;
    const char* arrivesAs;
    bool keepsBody;
  } rows[] = {
      {301, "POST", "GET", false}, {301, "PUT", "PUT", true},  {301, "DELETE", "DELETE", false},
      {302, "POST", "GET", false}, {302, "PUT", "PUT", true},  {302, "DELETE", "DELETE", false},
      {303, "POST", "GET", false}, {303, "PUT", "GET", false}, {303, "DELETE", "GET", false},
      {307, "POST", "POST", true}, {307, "PUT", "PUT", true},  {307, "DELETE", "DELETE", false},
      {308, "POST", "POST", true}, {308, "PUT", "PUT", true},  {308, "DELETE", "DELETE", false},
  };
  for (const auto& row : rows) {
    const std::string name = std::to_string(row.status) + " " + row.method;
    // DELETE rows send no body, so their expected body is empty whatever the status.
    const bool withBody = std::string(row.method) != "DELETE";
    auto outcome =
        run(session_, requestFor(base_ + "/r/" + std::to_string(row.status), row.method,
                                 withBody ? std::optional<std::string>("payload") : std::nullopt));
    EXPECT_EQ(outcome.status, 200) << name;
    // Each row waits for its own completion first, so the snapshot is that row's redirected
    // request.
    const Seen seen = target_.seen();
    EXPECT_EQ(seen.method, row.arrivesAs) << name;
    EXPECT_EQ(seen.body, row.keepsBody ? "payload" : "") << name;
    // The task reports the method that really went out.
    auto task = outcome.request->lastTask();
    ASSERT_TRUE(task && task->currentRequest()) << name;
    // An unset httpMethod means GET, hence value_or.
    EXPECT_EQ(task->currentRequest()->httpMethod.value_or("GET"), row.arrivesAs) << name;
    EXPECT_EQ(task->currentRequest()->url->absoluteString(), base_ + "/target") << name;
  }
}

TEST_F(RedirectITest, HandlersDecideAndTheRequestsOwnWins) {
  // Checks the proposed follow-up and moves it to /other, which target_ also records, so this row
  // still counts one hit.
  auto toOther = std::make_shared<Redirector>(Redirector::modify(
      [this](const auto&, const platform::URLRequest& proposed, const auto& response) {
        EXPECT_EQ(response->statusCode(), 302);
        EXPECT_EQ(proposed.url->absoluteString(), base_ + "/target");
        auto changed = proposed;
        changed.url = platform::URL::fromString(base_ + "/other");
        return std::optional(changed);
      }));
  // A modify closure that answers nullopt is treated like doNotFollow: the 302 and its "moved"
  // body are delivered.
  auto stopping = std::make_shared<Redirector>(
      Redirector::modify([](const auto&, const auto&, const auto&) { return std::nullopt; }));
  // A session whose own redirect handler is the shared doNotFollow redirector, passed as the last
  // argument.
  auto sessionRefuses = Session::initWithConfiguration(
      platform::URLSessionConfiguration::ephemeral(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, nullptr, nullptr, Redirector::sharedDoNotFollow());
  struct Row {
    const char* name;
    std::shared_ptr<Session> session;
    std::shared_ptr<halyard::RedirectHandler> handler;
    int status;
    std::string body;
  } rows[] = {
      {"do not follow: the redirect and its body", session_, Redirector::sharedDoNotFollow(), 302,
       "moved"},
      {"modify returning nothing stops too", session_, stopping, 302, "moved"},
      {"modify to another path", session_, toOther, 200, "target"},
      {"session refuses", sessionRefuses, nullptr, 302, "moved"},
      {"the request's handler wins", sessionRefuses, Redirector::sharedFollow(), 200, "target"},
  };
  for (const auto& row : rows) {
    // Hits are counted per row as a difference. Following adds exactly 1 (at /target or /other),
    // and stopping adds 0.
    const int hitsBefore = target_.seen().hits;
    auto outcome = run(row.session, requestFor(base_ + "/r/302"), row.handler);
    EXPECT_EQ(outcome.status, row.status) << row.name;
    EXPECT_EQ(outcome.body, row.body) << row.name;
    EXPECT_EQ(target_.seen().hits - hitsBefore, row.status == 200 ? 1 : 0) << row.name;
  }
}

TEST_F(RedirectITest, AnotherOriginNeverSeesTheCallersCredentialsOrCookies) {
  other_.server().Get("/away", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(base_ + "/target", 302);
  });
  // A cross-origin redirect from server_ to other_'s /target; /near stays on the same origin.
  server_.server().Get("/away", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(otherBase_ + "/target", 302);
  });
  server_.server().Get("/near", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/target", 302);
  });
  auto withSecrets = [](std::string url) {
    auto request = requestFor(url);
    request.setValueForHTTPHeaderField("Bearer secret", "Authorization");
    request.setValueForHTTPHeaderField("session=secret", "Cookie");
    // Cookie handling is off, so the Cookie header comes only from the caller and not from a
    // cookie store.
    request.httpShouldHandleCookies = false;
    return request;
  };
  // Across origins the target gets the request once, with neither header.
  EXPECT_EQ(run(session_, withSecrets(base_ + "/away")).status, 200);
  EXPECT_EQ(otherTarget_.seen().hits, 1);
  EXPECT_EQ(otherTarget_.seen().authorization, "");
  EXPECT_EQ(otherTarget_.seen().cookie, "");
  // A same-origin redirect keeps both caller headers.
  EXPECT_EQ(run(session_, withSecrets(base_ + "/near")).status, 200);
  EXPECT_EQ(target_.seen().authorization, "Bearer secret");
  EXPECT_EQ(target_.seen().cookie, "session=secret");
}

TEST_F(RedirectITest, RelativeLocationsAndTheRedirectLimit) {
  auto relative = run(session_, requestFor(base_ + "/relative/start"));
  EXPECT_EQ(relative.status, 200);
  EXPECT_EQ(relative.body, "target");
  // 16 chained redirects still arrive, but 17 fail, so at most 16 redirects are followed before
  // httpTooManyRedirects.
  auto sixteen = run(session_, requestFor(base_ + "/hop/16"));
  EXPECT_EQ(sixteen.body, "arrived");
  auto seventeen = run(session_, requestFor(base_ + "/hop/17"));
  ASSERT_TRUE(seventeen.error);
  // The cast yields null if the wrapped error is not a URLError; the ASSERT stops the test before
  // that null is used.
  auto* failure = dynamic_cast<const platform::URLError*>(seventeen.error->wrappedError().get());
  ASSERT_NE(failure, nullptr) << seventeen.error->debugDescription();
  EXPECT_EQ(failure->code(), platform::URLError::Code::httpTooManyRedirects);
}

// Exercises redirectors directly, without a network. Each one must call its completion exactly
// once before decideRedirect returns, since calls is checked right after the call. Follow hands
// back the proposed request, doNotFollow hands back nullopt, and modify hands back whatever its
// closure returns.
TEST(RedirectorTest, BehavioursAnswerOnceAndSynchronously) {
  platform::URLRequest proposed(*platform::URL::fromString("http://a.test/next"));
  auto response = std::make_shared<const platform::HTTPURLResponse>(
      *platform::URL::fromString("http://a.test/"), 302, "HTTP/1.1", platform::HTTPHeaderFields());
  // A null task pointer; the closure only checks that each argument is passed through unchanged.
  const halyard::URLSessionTaskPtr task;
  bool sawArguments = false;
  auto modifying = Redirector::modify([&](const auto& t, const auto& r, const auto& resp) {
    sawArguments = t == task && r.url == proposed.url && resp == response;
    auto changed = r;
    changed.url = platform::URL::fromString("http://a.test/changed");
    return std::optional(changed);
  });
  // Built from the doNotFollow behaviour rather than taken from the shared instance; it must
  // answer the same way.
  const Redirector built(Redirector::Behavior::doNotFollow());
  struct Row {
    const char* name;
    const Redirector* redirector;
    std::optional<std::string> answer;
  } rows[] = {
      {"follow", Redirector::sharedFollow().get(), "http://a.test/next"},
      {"do not follow", Redirector::sharedDoNotFollow().get(), std::nullopt},
      {"modify", &modifying, "http://a.test/changed"},
      {"built from a behaviour", &built, std::nullopt},
  };
  // behavior.storage is a variant whose active alternative shows which kind of redirector this is.
  EXPECT_TRUE(std::holds_alternative<Redirector::Behavior::Follow>(
      Redirector::sharedFollow()->behavior.storage));
  EXPECT_TRUE(std::holds_alternative<Redirector::Behavior::Modify>(modifying.behavior.storage));
  for (const auto& row : rows) {
    int calls = 0;
    std::optional<platform::URLRequest> answer;
    row.redirector->decideRedirect(task, proposed, response, [&](auto request) {
      ++calls;
      answer = std::move(request);
    });
    EXPECT_EQ(calls, 1) << row.name;
    // Compares by URL string; an expected nullopt means the redirect was declined.
    EXPECT_EQ(answer ? std::optional(answer->url->absoluteString()) : std::nullopt, row.answer)
        << row.name;
  }
  EXPECT_TRUE(sawArguments);
}

}  // namespace
