// HTTP authentication of URL sessions against servers on 127.0.0.1 that record every request.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/dispatch/main_queue.h"
#include "platform/net/support/recording_delegate.h"
#include "platform/net/support/test_server.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "support/recorder.h"

namespace {

using platform::URL;
using platform::URLCredential;
using platform::URLError;
using platform::URLSession;
using platform::URLSessionConfiguration;
using Disposition = platform::URLSessionDelegate::AuthChallengeDisposition;

constexpr const char* kAuthorized = "Basic dXNlcjpzZWNyZXQ=";  // user:secret

struct Hit {
  std::string path;
  std::string authorization;  // empty when none came
};

// Answers challenges with a function of the challenge, and keeps them.
class AuthDelegate : public nettest::RecordingDelegate {
 public:
  using Answer = std::pair<AuthChallengeDisposition, std::optional<URLCredential>>;
  std::function<std::optional<Answer>(const ChallengePtr&)> answerer;

  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const ChallengePtr& challenge,
                           ChallengeHandler completionHandler) override {
    challenges_.add(challenge);
    auto answer = answerer(challenge);
    if (answer) completionHandler(answer->first, std::move(answer->second));  // else dropped
  }
  std::vector<ChallengePtr> challenges() const { return challenges_.entries(); }

 private:
  testsupport::Recorder<ChallengePtr> challenges_;
};

class HTTPAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    auto basic = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("Authorization") == kAuthorized) {
        res.set_content("ok", "text/plain");
        return;
      }
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"r\"");
      res.set_content("refused", "text/plain");
    };
    server_.server().Get("/basic", basic);
    // NTLM authenticates a connection, so its server keeps them open.
    ntlm_.server().set_keep_alive_timeout(1);
    ntlm_.server().Get("/ntlm", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 401;
      res.set_header("WWW-Authenticate", "NTLM");
    });
    server_.server().Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("Authorization") != kAuthorized) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"r\"");
        return;
      }
      res.status = 302;
      res.set_header("Location", other_.baseURL() + "/record");
    });
    other_.server().Get("/record", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("elsewhere", "text/plain");
    });
    base_ = server_.start();
    other_.start();
    ntlm_.start();
  }
  void TearDown() override {
    if (session_) {
      const bool delegated = session_->delegate() != nullptr;
      session_->invalidateAndCancel();
      if (delegated) platform::runMainUntil([&] { return delegate_->invalidated(); }, 10);
    }
    session_.reset();
    platform::drainMainQueue();
  }

  void record(const httplib::Request& req) {
    hits_.add({req.path, req.get_header_value("Authorization")});
  }
  std::vector<Hit> hits() { return hits_.entries(); }

  // Runs `task` to its end; its error and response.
  std::pair<platform::ErrorPtr, int> run(const std::shared_ptr<platform::URLSessionTask>& task) {
    task->resume();
    EXPECT_TRUE(platform::runMainUntil(
        [&] { return task->state() == platform::URLSessionTask::State::completed; }, 20));
    auto response = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
    return {task->error(), response ? response->statusCode() : 0};
  }

  nettest::TestServer server_{true};
  nettest::TestServer other_{true};
  nettest::TestServer ntlm_;
  std::string base_;
  testsupport::Recorder<Hit> hits_;
  std::shared_ptr<AuthDelegate> delegate_ = std::make_shared<AuthDelegate>();
  std::shared_ptr<URLSession> session_;
};

const URLCredential kPassword("user", "secret", URLCredential::Persistence::forSession);
const URLCredential kWrong("user", "wrong", URLCredential::Persistence::forSession);

// The credential on the first attempt, rejection after a failure.
std::function<std::optional<AuthDelegate::Answer>(const AuthDelegate::ChallengePtr&)> firstTry(
    std::optional<URLCredential> credential) {
  return [credential](const AuthDelegate::ChallengePtr& challenge) {
    if (challenge->previousFailureCount() > 0) {
      return std::optional(AuthDelegate::Answer{Disposition::rejectProtectionSpace, std::nullopt});
    }
    return std::optional(AuthDelegate::Answer{Disposition::useCredential, credential});
  };
}

TEST_F(HTTPAuthTest, ChallengesAreAnsweredInTheSameTask) {
  const URLCredential identity(platform::SecIdentityPtr(), {}, URLCredential::Persistence::none);
  using Answerer = decltype(AuthDelegate::answerer);
  struct Row {
    const char* name;
    std::string url;  // "@" stands for the base URL
    bool delegated;
    Answerer answerer;
    int status;  // 0: the task fails
    std::optional<URLError::Code> error;
    std::vector<std::string> authorizations;  // as each request came
    int challenges;
  } rows[] = {
      {"the delegate's credential",
       "@/basic",
       true,
       firstTry(kPassword),
       200,
       std::nullopt,
       {"", kAuthorized},
       1},
      {"a wrong password: the 401 after one replay",
       "@/basic",
       true,
       firstTry(kWrong),
       401,
       std::nullopt,
       {"", "Basic dXNlcjp3cm9uZw=="},
       2},
      {"an identity for Basic counts as no credential",
       "@/basic",
       true,
       firstTry(identity),
       401,
       std::nullopt,
       {""},
       1},
      {"the URL's user by default, only when asked",
       "http://user:secret@127.0.0.1:PORT/basic",
       false,
       nullptr,
       200,
       std::nullopt,
       {"", kAuthorized},
       0},
      {"no credential anywhere: the 401 at once",
       "@/basic",
       false,
       nullptr,
       401,
       std::nullopt,
       {""},
       0},
      {"cancel",
       "@/basic",
       true,
       [](const auto&) {
         return std::optional(
             AuthDelegate::Answer{Disposition::cancelAuthenticationChallenge, std::nullopt});
       },
       0,
       URLError::Code::cancelled,
       {""},
       1},
      {"a dropped handler cancels",
       "@/basic",
       true,
       [](const auto&) { return std::optional<AuthDelegate::Answer>(); },
       0,
       URLError::Code::cancelled,
       {""},
       1},
      {"NTLM goes to libcurl's own support",
       "@/ntlm",
       true,
       firstTry(kPassword),
       401,
       std::nullopt,
       {"", "NTLM TlRMTVNTUAAB"},
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    hits_.clear();
    delegate_ = std::make_shared<AuthDelegate>();
    delegate_->answerer = row.answerer;
    session_ = URLSession::make(URLSessionConfiguration::ephemeral(),
                                row.delegated ? delegate_ : nullptr, nettest::mainDelegateQueue());
    std::string url = row.url;
    if (url[0] == '@') url = base_ + url.substr(1);
    if (auto at = url.find("PORT"); at != std::string::npos) {
      url.replace(at, 4, std::to_string(server_.port()));
    }
    if (url.ends_with("/ntlm")) url = ntlm_.baseURL() + "/ntlm";
    const auto [error, status] = run(session_->dataTask(*URL::fromString(url)));
    if (row.error) {
      ASSERT_NE(nettest::urlError(error), nullptr);
      EXPECT_EQ(nettest::urlError(error)->code(), *row.error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(status, row.status);
    }
    auto seen = hits();
    // libcurl's own NTLM handshake may send its first message more than once.
    if (row.url.ends_with("/ntlm")) {
      seen.erase(std::unique(
                     seen.begin(), seen.end(),
                     [](const Hit& a, const Hit& b) { return a.authorization == b.authorization; }),
                 seen.end());
    }
    std::string sent;
    for (const auto& hit : seen)
      sent += "[" + hit.authorization + "] ";
    ASSERT_EQ(seen.size(), row.authorizations.size()) << sent;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].authorization.starts_with(row.authorizations[i]))
          << i << ": " << seen[i].authorization;
      if (row.authorizations[i].empty()) {
        EXPECT_EQ(seen[i].authorization, "") << i;
      }
    }
    EXPECT_EQ(delegate_->challenges().size(), static_cast<std::size_t>(row.challenges));
  }
}

TEST_F(HTTPAuthTest, NothingFollowsARedirectElsewhere) {
  // The credential answered this server's challenge; the server it redirects to never sees it.
  delegate_->answerer = firstTry(kPassword);
  session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_,
                              nettest::mainDelegateQueue());
  const auto [error, status] = run(session_->dataTask(*URL::fromString(base_ + "/hop")));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(status, 200);
  const auto seen = hits();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].authorization, kAuthorized);
  EXPECT_EQ(seen[2].path, "/record");
  EXPECT_EQ(seen[2].authorization, "");
}

}  // namespace
