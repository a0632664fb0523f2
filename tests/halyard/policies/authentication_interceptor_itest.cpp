// The authentication interceptor: signing, deferred adapts around a refresh, the refresh window,
// and the retry path through a real session against a server that accepts one token.

#include "halyard/policies/authentication_interceptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "support/recorder.h"

namespace {

using halyard::AdaptationResult;
using halyard::AuthenticationError;
using halyard::Session;
using halyardtest::TestServer;
using halyardtest::waitUntil;

struct Token {
  std::string value;
  bool expired = false;
  // The expired flag is the only thing that makes a token need a refresh.
  bool requiresRefresh() const { return expired; }
};

using RefreshDone = std::function<void(std::expected<Token, platform::ErrorPtr>)>;

// Refreshes are held until the test answers them, unless `onRefresh` answers at once.
class TestAuthenticator {
 public:
  using Credential = Token;
  std::function<void(RefreshDone)> onRefresh;
  std::function<void()> onJudge;
  // Atomic because refreshes may start on any thread; mutable because refreshCredential is const.
  mutable std::atomic<int> refreshes{0};

  void applyCredential(const Token& token, platform::URLRequest& request) const {
    request.setValueForHTTPHeaderField("Bearer " + token.value, "Authorization");
  }
  void refreshCredential(const Token&, const std::shared_ptr<Session>&, RefreshDone done) const {
    ++refreshes;
    // When onRefresh is set it decides whether and when to answer; otherwise the completion is
    // held until take().
    if (onRefresh) return onRefresh(std::move(done));
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(done));
  }
  bool didRequestFailDueToAuthentication(const platform::URLRequest&,
                                         const platform::HTTPURLResponse& response,
                                         const platform::ErrorPtr&) const {
    // Only status 401 counts as an authentication failure; the request and the error are ignored.
    return response.statusCode() == 401;
  }
  bool isRequestAuthenticatedWithCredential(const platform::URLRequest& request,
                                            const Token& token) const {
    // The hook runs before the comparison, so a test can change state while a retry is being
    // judged.
    if (onJudge) onJudge();
    // True only if the request carries exactly "Bearer " followed by this token; a request with no
    // header gives false.
    return request.valueForHTTPHeaderField("Authorization") == "Bearer " + token.value;
  }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  RefreshDone take() {
    std::lock_guard lock(mutex_);
    // With nothing held it returns a no-op, so take()(…) is harmless when no refresh is pending.
    if (pending_.empty()) return [](std::expected<Token, platform::ErrorPtr>) {};
    auto done = std::move(pending_.front());
    // The oldest held completion is answered first.
    pending_.erase(pending_.begin());
    return done;
  }

 private:
  mutable std::mutex mutex_;
  // Mutable because refreshCredential, which fills it, is const.
  mutable std::vector<RefreshDone> pending_;
};

using Interceptor = halyard::AuthenticationInterceptor<TestAuthenticator>;

// Collects adapt outcomes, which may arrive on any thread.
struct Adapted {
  testsupport::Recorder<std::string> outcomes;  // the Authorization sent, or "error:<kind>"
  halyard::AdaptCompletion completion() {
    // This captures the Adapted object, so it must outlive every completion call; the tests wait
    // for the expected count before it leaves scope.
    return [this](AdaptationResult result) {
      if (result) {
        // A signed request with no Authorization field is recorded as "none".
        outcomes.add(result->valueForHTTPHeaderField("Authorization").value_or("none"));
      } else if (auto* e = dynamic_cast<const AuthenticationError*>(result.error().get())) {
        // The kind is recorded as its integer value, the form kMissing, kExcessive and kDropped
        // expect.
        outcomes.add("error:" + std::to_string(static_cast<int>(e->kind())));
      } else {
        outcomes.add("error:" + result.error()->localizedDescription());
      }
    };
  }
  std::vector<std::string> get() { return outcomes.entries(); }
  std::size_t count() { return outcomes.size(); }
};

// The strings the completion builds for kinds 0, 1 and 2.
const std::string kMissing = "error:0", kExcessive = "error:1", kDropped = "error:2";

platform::URLRequest anyRequest(const std::string& path = "/a") {
  // The path only tells requests apart; unit tests pass no session.
  return platform::URLRequest(*platform::URL::fromString("http://127.0.0.1:9" + path));
}

TEST(AuthenticationInterceptorTest, AdaptSignsAtOnceOrWaitsForTheRefresh) {
  auto authenticator = std::make_shared<TestAuthenticator>();
  // A valid credential signs synchronously.
  {
    auto interceptor = Interceptor::make(authenticator, Token{"valid"});
    Adapted adapted;
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    // There is no wait here, so a valid credential must complete the adapt before adaptForSession
    // returns.
    EXPECT_EQ(adapted.get(), std::vector<std::string>{"Bearer valid"});
  }
  // No credential at all.
  {
    auto interceptor = Interceptor::make(authenticator);
    Adapted adapted;
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    EXPECT_EQ(adapted.get(), std::vector<std::string>{kMissing});
  }
  // An expired credential: both adapts wait for the one refresh and run again in order.
  {
    auto interceptor = Interceptor::make(authenticator, Token{"old", true});
    Adapted adapted;
    interceptor->adaptForSession(anyRequest("/1"), nullptr, adapted.completion());
    interceptor->adaptForSession(anyRequest("/2"), nullptr, adapted.completion());
    // Two adapts against an expired credential start only one refresh.
    ASSERT_TRUE(waitUntil([&] { return authenticator->held() == 1; }));
    // Neither adapt completes before the refresh is answered.
    EXPECT_EQ(adapted.count(), 0u);
    // Answering the one held refresh releases both waiting adapts with the new token.
    authenticator->take()(Token{"fresh"});
    ASSERT_TRUE(waitUntil([&] { return adapted.count() == 2; }));
    EXPECT_EQ(adapted.get(), (std::vector<std::string>{"Bearer fresh", "Bearer fresh"}));
    EXPECT_EQ(authenticator->refreshes.load(), 1);
  }
}

// A subclass replaces the credential's accessors, the refresh and its two handlers; the
// interceptor reaches each through the replacement.
class CountingInterceptor : public Interceptor {
 public:
  using Interceptor::Interceptor;
  testsupport::Recorder<std::string> calls;

  std::optional<Token> credential() const override {
    // credential() is const but must still record the call, hence the const_cast.
    const_cast<CountingInterceptor*>(this)->calls.add("credential");
    return Interceptor::credential();
  }
  void setCredential(std::optional<Token> credential) override {
    calls.add("setCredential");
    Interceptor::setCredential(std::move(credential));
  }
  void modifyCredential(const std::function<void(std::optional<Token>&)>& modify) override {
    calls.add("modifyCredential");
    Interceptor::modifyCredential(modify);
  }

 protected:
  void refresh(MutableState& s, const Token& credential,
               const std::shared_ptr<Session>& session) override {
    calls.add("refresh " + credential.value);
    Interceptor::refresh(s, credential, session);
  }
  void handleRefreshSuccess(MutableState& s, Token credential) override {
    calls.add("success " + credential.value);
    Interceptor::handleRefreshSuccess(s, std::move(credential));
  }
  void handleRefreshFailure(MutableState& s, platform::ErrorPtr error) override {
    calls.add("failure");
    Interceptor::handleRefreshFailure(s, std::move(error));
  }
};

TEST(AuthenticationInterceptorTest, ASubclassReplacesTheOverridableMembers) {
  auto authenticator = std::make_shared<TestAuthenticator>();
  auto interceptor = std::make_shared<CountingInterceptor>(authenticator, Token{"old", true});
  Adapted adapted;
  interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
  ASSERT_TRUE(waitUntil([&] { return authenticator->held() == 1; }));
  authenticator->take()(Token{"fresh"});
  ASSERT_TRUE(waitUntil([&] { return adapted.count() == 1; }));
  EXPECT_EQ(adapted.get(), std::vector<std::string>{"Bearer fresh"});

  // Marks the now-fresh credential expired, so the next adapt refreshes "fresh".
  interceptor->modifyCredential([](std::optional<Token>& token) { token->expired = true; });
  EXPECT_TRUE(interceptor->credential()->expired);
  interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
  ASSERT_TRUE(waitUntil([&] { return authenticator->held() == 1; }));
  // The refresh is answered with an error, and the waiting adapt fails with that kind, which is
  // recorded as kMissing.
  authenticator->take()(std::unexpected(
      platform::makeError(AuthenticationError(AuthenticationError::Kind::missingCredential))));
  ASSERT_TRUE(waitUntil([&] { return adapted.count() == 2; }));
  EXPECT_EQ(adapted.get()[1], kMissing);
  interceptor->setCredential(Token{"set"});
  // The only "credential" entry comes from the test's own call just above; the adapt and refresh
  // path records refresh, success and failure.
  EXPECT_EQ(interceptor->calls.entries(),
            (std::vector<std::string>{"refresh old", "success fresh", "modifyCredential",
                                      "credential", "refresh fresh", "failure", "setCredential"}));
}

TEST(AuthenticationInterceptorTest, TheRefreshWindowStopsLoops) {
  struct Row {
    const char* name;
    // nullopt turns the limit off.
    std::optional<Interceptor::RefreshWindow> window;
    int expiredAnswers;  // refreshes answered with a credential that is still expired
    std::string outcome;
    int refreshes;
  } rows[] = {
      {"third refresh in the window is refused", Interceptor::RefreshWindow{60, 2}, 2, kExcessive,
       2},
      {"no window never refuses", std::nullopt, 6, "Bearer fresh", 7},
      {"default window allows five", Interceptor::RefreshWindow{}, 4, "Bearer fresh", 5},
  };
  for (const auto& row : rows) {
    auto authenticator = std::make_shared<TestAuthenticator>();
    int answered = 0;
    // Answers at once: the first expiredAnswers refreshes give a token that is still expired,
    // which asks for another refresh, and the next one gives "fresh".
    authenticator->onRefresh = [&](RefreshDone done) {
      ++answered;
      // First row: answers 1 and 2 are stale; a third refresh falls in the window, is refused with
      // kExcessive and never reaches the authenticator, so 2 are counted. Second row: 6 stale,
      // then fresh on the 7th.
      done(answered <= row.expiredAnswers ? Token{"stale", true} : Token{"fresh"});
    };
    auto interceptor = Interceptor::make(authenticator, Token{"old", true}, row.window);
    Adapted adapted;
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    // Even with synchronous answers, the outcome may arrive on another thread, so the test waits
    // for it.
    ASSERT_TRUE(waitUntil([&] { return adapted.count() == 1; })) << row.name;
    EXPECT_EQ(adapted.get()[0], row.outcome) << row.name;
    EXPECT_EQ(authenticator->refreshes.load(), row.refreshes) << row.name;
  }
}

TEST(AuthenticationInterceptorTest, ARefreshCompletionActsOnceAndIsNeverLost) {
  // A second call of the completion neither ends a later refresh nor puts an older credential
  // back.
  {
    auto authenticator = std::make_shared<TestAuthenticator>();
    auto interceptor = Interceptor::make(authenticator, Token{"old", true});
    Adapted adapted;
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    ASSERT_TRUE(waitUntil([&] { return authenticator->held() == 1; }));
    // The first completion is kept so it can be called a second time.
    auto done = authenticator->take();
    done(Token{"first"});
    ASSERT_TRUE(waitUntil([&] { return adapted.count() == 1; }));
    interceptor->setCredential(Token{"expires", true});
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    ASSERT_TRUE(waitUntil([&] { return authenticator->held() == 1; }));
    done(Token{"replayed"});  // the old completion again, during the second refresh
    // Lets any work the replayed completion queued run before the checks.
    platform::drainMainQueue();
    ASSERT_EQ(adapted.count(), 1u);  // the second adapt still waits for its own refresh
    // The replay did not overwrite the credential set after the first refresh.
    ASSERT_EQ(interceptor->credential()->value, "expires");
    ASSERT_EQ(authenticator->held(), 1u);
    authenticator->take()(Token{"second"});
    ASSERT_TRUE(waitUntil([&] { return adapted.count() == 2; }));
    EXPECT_EQ(adapted.get(), (std::vector<std::string>{"Bearer first", "Bearer second"}));
  }
  // A completion dropped without a call fails what waits for it.
  {
    auto authenticator = std::make_shared<TestAuthenticator>();
    // The completion is destroyed without ever being called.
    authenticator->onRefresh = [](RefreshDone) {};
    auto interceptor = Interceptor::make(authenticator, Token{"old", true});
    Adapted adapted;
    interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
    ASSERT_TRUE(waitUntil([&] { return adapted.count() == 1; }));
    // Dropping the completion fails the waiting adapt with kDropped rather than leaving it
    // waiting.
    EXPECT_EQ(adapted.get()[0], kDropped);
  }
  // Timestamps that left the window are forgotten; the window still counts the recent ones.
  {
    auto authenticator = std::make_shared<TestAuthenticator>();
    authenticator->onRefresh = [](RefreshDone done) { done(Token{"fresh"}); };
    auto interceptor =
        Interceptor::make(authenticator, Token{"old", true}, Interceptor::RefreshWindow{1e-9, 2});
    for (int i = 0; i < 5; ++i) {
      Adapted adapted;
      // Reset to expired each round so that every adapt starts a refresh.
      interceptor->setCredential(Token{"old", true});
      interceptor->adaptForSession(anyRequest(), nullptr, adapted.completion());
      ASSERT_TRUE(waitUntil([&] { return adapted.count() == 1; }));
      EXPECT_EQ(adapted.get()[0], "Bearer fresh");
    }
    // After pruning, only the latest refresh's timestamp remains.
    EXPECT_EQ(interceptor->keptRefreshTimestamps(), 1u);
  }
}

// A server that accepts only the current token and counts refreshes of it.
class TokenServer {
 public:
  TokenServer() {
    // Handlers run on server threads, so the mutex guards token_ and refreshes_.
    server_.server().Get("/api",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::lock_guard lock(mutex_);
                           // Only an exact "Bearer " plus the current token passes; anything else
                           // gets 401.
                           if (request.get_header_value("Authorization") == "Bearer " + token_) {
                             response.set_content("ok", "text/plain");
                           } else {
                             response.status = 401;
                           }
                         });
    server_.server().Post("/refresh", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      ++refreshes_;
      // The first refresh issues "token1", the second "token2", and so on.
      token_ = "token" + std::to_string(refreshes_);
      r.set_content(token_, "text/plain");
    });
    // start() returns the base URL requests are built from.
    base_ = server_.start();
  }
  const std::string& base() const { return base_; }
  int refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  void rotate(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  TestServer server_;
  std::string base_;
  std::mutex mutex_;
  std::string token_ = "token0";
  int refreshes_ = 0;
};

std::optional<int> status(const std::shared_ptr<Session>& session, const std::string& url) {
  // Shared so the callback writes into storage that outlives this function even if the wait times
  // out.
  auto result = std::make_shared<std::optional<int>>();
  session->makeDataRequestFromParameters(url)->responseAsString([result](const auto& r) {
    *result = r.response ? static_cast<int>(r.response->statusCode()) : -1;
  });
  EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, 20));
  return *result;
}

TEST(AuthenticationInterceptorITest, ConcurrentRejectionsShareOneRefresh) {
  TokenServer server;
  // The server accepts a token the interceptor does not hold, so the first attempts are signed and
  // rejected.
  server.rotate("token-current");
  auto authenticator = std::make_shared<TestAuthenticator>();
  // Makes a real blocking POST to the server's refresh route; a failed call answers with a
  // missingCredential error.
  authenticator->onRefresh = [&server](RefreshDone done) {
    httplib::Client client(server.base());
    auto answer = client.Post("/refresh");
    if (answer && answer->status == 200) return done(Token{answer->body});
    done(std::unexpected(
        platform::makeError(AuthenticationError(AuthenticationError::Kind::missingCredential))));
  };
  // Not marked expired, so each adapt signs without refreshing, and only the 401 path leads to a
  // refresh.
  auto interceptor = Interceptor::make(authenticator, Token{"expired-on-the-server"});
  auto session = Session::initWithConfiguration(
      platform::URLSessionConfiguration::ephemeral(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, interceptor);
  std::atomic<int> done{0};
  // Holds every request until all ten have finished.
  std::vector<std::shared_ptr<halyard::DataRequest>> requests;
  testsupport::Recorder<int> statuses;
  // All ten are rejected with 401 and must share one refresh before their retries.
  for (int i = 0; i < 10; ++i) {
    auto request = session->makeDataRequestFromParameters(server.base() + "/api");
    request->responseAsString([&](const auto& r) {
      statuses.add(r.response ? static_cast<int>(r.response->statusCode()) : -1);
      ++done;
    });
    requests.push_back(request);
  }
  ASSERT_TRUE(waitUntil([&] { return done == 10; }, 30));
  // Every retry succeeds with the token the single refresh issued.
  EXPECT_EQ(statuses.entries(), std::vector<int>(10, 200));
  // The server saw one refresh and so did the authenticator.
  EXPECT_EQ(server.refreshes(), 1);
  EXPECT_EQ(authenticator->refreshes.load(), 1);
}

TEST(AuthenticationInterceptorITest, ARetryAgainstAReplacedCredentialRetriesWithoutRefreshing) {
  TokenServer server;
  server.rotate("replacement");
  auto authenticator = std::make_shared<TestAuthenticator>();
  // A refresh would give a token the server rejects, so a 200 also shows that no refresh happened.
  authenticator->onRefresh = [](RefreshDone done) { done(Token{"from-a-stale-refresh"}); };
  // Declared before onJudge, which captures it by reference and uses it only after it is assigned
  // below.
  std::shared_ptr<Interceptor> interceptor;
  // While the retry is being judged, another thread replaces the credential.
  std::atomic<bool> replaced{false};
  authenticator->onJudge = [&] {
    // The exchange makes the replacement happen once, on the first judgment only.
    if (!replaced.exchange(true)) interceptor->setCredential(Token{"replacement"});
  };
  interceptor = Interceptor::make(authenticator, Token{"rejected"});
  auto session = Session::initWithConfiguration(
      platform::URLSessionConfiguration::ephemeral(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, interceptor);
  // A 200 means the retry carried "replacement", the credential set while the first attempt was
  // being judged.
  EXPECT_EQ(status(session, server.base() + "/api"), 200);
  // The retry went out without any refresh.
  EXPECT_EQ(authenticator->refreshes.load(), 0);
  EXPECT_EQ(interceptor->credential()->value, "replacement");
}

}  // namespace
