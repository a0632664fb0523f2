/*
 * Checks how SessionDelegate answers authentication challenges and how Session matches a
 * credential's origin. Credential methods consult the state provider's credential only when the
 * challenge reports no earlier failures; server-trust challenges go through the provider's trust
 * manager, whose evaluator outcome sets the disposition and, on failure, an error whose reason is
 * checked by variant index; sameOrigin compares host without case, port with scheme defaults, and
 * scheme. FakeStateProvider supplies fixed answers and counts lookups, challenge() builds the
 * challenge, and ask() captures the answer, which the delegate must give before returning.
 */
#include <gtest/gtest.h>

#include "halyard/core/session.h"
#include "halyard/core/session_delegate.h"
#include "halyard/policies/server_trust_evaluation.h"
#include "support/test_pki.h"

namespace {

using halyard::HalyardError;
using platform::URLCredential;
using platform::URLProtectionSpace;
using Disposition = platform::URLSessionDelegate::AuthChallengeDisposition;
using Reason = HalyardError::ServerTrustFailureReason;

// Answers the delegate's questions from fixed values and counts credential lookups.
class FakeStateProvider : public halyard::SessionStateProvider {
 public:
  // Returned as is by serverTrustManager; left null, the delegate has no trust manager and falls
  // back to default handling.
  std::shared_ptr<halyard::ServerTrustManager> manager;
  std::optional<URLCredential> credential;
  // Raised by each credentialForTask call, so a row can show that a challenge after a failure is
  // rejected without asking (0) and a first attempt asks once (1).
  int credentialLookups = 0;

  std::shared_ptr<halyard::ServerTrustManager> serverTrustManager() const override {
    return manager;
  }
  std::shared_ptr<halyard::RedirectHandler> redirectHandler() const override { return nullptr; }
  std::shared_ptr<halyard::CachedResponseHandler> cachedResponseHandler() const override {
    return nullptr;
  }
  halyard::RequestPtr requestForTask(const halyard::URLSessionTaskPtr&) override { return nullptr; }
  void didGatherMetricsForTask(const halyard::URLSessionTaskPtr&) override {}
  void didCompleteTask(const halyard::URLSessionTaskPtr&, std::function<void()>) override {}
  std::optional<URLCredential> credentialForTask(const halyard::URLSessionTaskPtr&,
                                                 const URLProtectionSpace&) override {
    ++credentialLookups;
    return credential;
  }
  void cancelRequestsForSessionInvalidation(const platform::ErrorPtr&) override {}
};

// An error that is not a HalyardError, so the delegate has to wrap it; the test later finds this
// exact type inside CustomEvaluationFailed with a dynamic_cast.
class PlainFailure : public platform::Error {
 public:
  std::string localizedDescription() const override { return "plain failure"; }
};

// Throws whatever its thrower throws from evaluateTrust, so each row chooses the exception the
// trust manager meets.
struct ThrowingEvaluator : halyard::ServerTrustEvaluating {
  std::function<void()> thrower;
  void evaluateTrust(const platform::SecTrustPtr&, const std::string&) const override { thrower(); }
};

// A trust object is built only for the server-trust method, from the test PKI's leaf and an SSL
// policy for "localhost", the host the trust manager maps; other methods carry a null trust.
// `failures` becomes the challenge's earlier-failure count.
std::shared_ptr<const platform::URLAuthenticationChallenge> challenge(std::string method,
                                                                      int failures = 0) {
  platform::SecTrustPtr trust;
  if (method == URLProtectionSpace::methodServerTrust) {
    trust =
        platform::SecTrust::create(testpki::PKI::shared().presented(testpki::PKI::shared().leaf),
                                   {platform::SecPolicy::createSSL(true, "localhost")});
  }
  return std::make_shared<const platform::URLAuthenticationChallenge>(
      URLProtectionSpace("localhost", 443, "https", "realm", std::move(method), trust),
      std::nullopt, failures);
}

struct Answer {
  Disposition disposition;
  std::optional<URLCredential> credential;
};

// Passes null session and task, which the delegate must tolerate; if the completion is not called
// synchronously the EXPECT fails and a cancel answer is returned so the caller's comparisons still
// run.
Answer ask(halyard::SessionDelegate& delegate,
           const std::shared_ptr<const platform::URLAuthenticationChallenge>& c) {
  std::optional<Answer> answer;
  delegate.didReceiveChallenge(nullptr, nullptr, c,
                               [&](Disposition d, std::optional<URLCredential> credential) {
                                 answer = Answer{d, std::move(credential)};
                               });
  EXPECT_TRUE(answer.has_value());  // answered before returning
  return answer.value_or(Answer{Disposition::cancelAuthenticationChallenge, std::nullopt});
}

TEST(ChallengeRuleTest, CredentialMethodsUseTheSessionsCredentialOnlyOnTheFirstAttempt) {
  const URLCredential password("user", "secret", URLCredential::Persistence::forSession);
  const char* methods[] = {URLProtectionSpace::methodHTTPBasic,
                           URLProtectionSpace::methodHTTPDigest, URLProtectionSpace::methodNTLM,
                           URLProtectionSpace::methodNegotiate,
                           URLProtectionSpace::methodClientCertificate};
  struct Row {
    const char* name;
    int failures;
    bool credentialHeld;
    Disposition expected;
    int lookups;
  } rows[] = {
      {"after a failure: rejected without a lookup", 1, true, Disposition::rejectProtectionSpace,
       0},
      {"first attempt with a credential", 0, true, Disposition::useCredential, 1},
      {"first attempt without one", 0, false, Disposition::performDefaultHandling, 1},
  };
  for (const char* method : methods) {
    for (const auto& row : rows) {
      // A fresh provider and delegate per method and row keep the lookup count starting at zero.
      auto provider = std::make_shared<FakeStateProvider>();
      if (row.credentialHeld) provider->credential = password;
      halyard::SessionDelegate delegate(platform::FileManager::defaultManager());
      delegate.setStateProvider(provider);
      auto answer = ask(delegate, challenge(method, row.failures));
      EXPECT_EQ(answer.disposition, row.expected) << method << ", " << row.name;
      // Only a useCredential answer carries a credential; rejected and default answers carry none.
      EXPECT_EQ(answer.credential.has_value(), row.expected == Disposition::useCredential)
          << method << ", " << row.name;
      EXPECT_EQ(provider->credentialLookups, row.lookups) << method << ", " << row.name;
    }
  }
  // Without a state provider there is nothing to look up.
  halyard::SessionDelegate orphan(platform::FileManager::defaultManager());
  // A delegate never given a state provider: both a known method and a method string outside the
  // list fall to default handling.
  EXPECT_EQ(ask(orphan, challenge(URLProtectionSpace::methodHTTPBasic)).disposition,
            Disposition::performDefaultHandling);
  EXPECT_EQ(ask(orphan, challenge("NSURLAuthenticationMethodHTMLForm")).disposition,
            Disposition::performDefaultHandling);
}

TEST(ChallengeRuleTest, ServerTrustGoesThroughTheTrustManager) {
  auto accepting = std::make_shared<halyard::DisabledTrustEvaluator>();
  auto plain = std::make_shared<ThrowingEvaluator>();
  plain->thrower = [] { throw PlainFailure(); };
  auto halyardFailure = std::make_shared<ThrowingEvaluator>();
  halyardFailure->thrower = [] {
    throw HalyardError::serverTrustEvaluationFailed(Reason::NoCertificatesFound{});
  };
  // The evaluator, if any, is keyed by "localhost" to match challenge(); a null evaluator leaves
  // the map empty. With `all` true a host without an evaluator is cancelled with
  // noRequiredEvaluator, with it false it gets default handling.
  auto manager = [](halyard::ServerTrustEvaluatingPtr evaluator, bool all) {
    std::map<std::string, halyard::ServerTrustEvaluatingPtr> map;
    if (evaluator) map.emplace("localhost", std::move(evaluator));
    return std::make_shared<halyard::ServerTrustManager>(all, std::move(map));
  };
  // Marks rows that expect no evaluation error.
  constexpr int none = -1;
  struct Row {
    const char* name;
    std::shared_ptr<halyard::ServerTrustManager> manager;
    Disposition expected;
    int reasonIndex;
  } rows[] = {
      {"no trust manager", nullptr, Disposition::performDefaultHandling, none},
      {"no evaluator, not required", manager(nullptr, false), Disposition::performDefaultHandling,
       none},
      {"no evaluator, required", manager(nullptr, true), Disposition::cancelAuthenticationChallenge,
       0 /* noRequiredEvaluator */},
      {"accepted", manager(accepting, true), Disposition::useCredential, none},
      {"plain error", manager(plain, true), Disposition::cancelAuthenticationChallenge,
       9 /* customEvaluationFailed */},
      {"HalyardError unchanged", manager(halyardFailure, true),
       Disposition::cancelAuthenticationChallenge, 10 /* noCertificatesFound */},
  };
  // These pin the reason indices used in the rows to the variant's alternatives, so reordering
  // Reason::Storage breaks the build instead of the comparisons.
  static_assert(
      std::is_same_v<std::variant_alternative_t<0, Reason::Storage>, Reason::NoRequiredEvaluator>);
  static_assert(std::is_same_v<std::variant_alternative_t<9, Reason::Storage>,
                               Reason::CustomEvaluationFailed>);
  static_assert(
      std::is_same_v<std::variant_alternative_t<10, Reason::Storage>, Reason::NoCertificatesFound>);
  for (const auto& row : rows) {
    auto provider = std::make_shared<FakeStateProvider>();
    provider->manager = row.manager;
    halyard::SessionDelegate delegate(platform::FileManager::defaultManager());
    delegate.setStateProvider(provider);
    auto c = challenge(URLProtectionSpace::methodServerTrust);
    // The same challenge goes both through the completion path and straight to
    // attemptServerTrustEvaluation, which also yields the error; their dispositions must agree.
    auto answer = ask(delegate, c);
    EXPECT_EQ(answer.disposition, row.expected) << row.name;
    auto evaluation = delegate.attemptServerTrustEvaluation(c);
    EXPECT_EQ(evaluation.disposition, row.expected) << row.name;
    if (row.expected == Disposition::useCredential) {
      ASSERT_TRUE(answer.credential) << row.name;
      // An accepted trust answers with a server-trust credential wrapping the challenge's own
      // trust object.
      EXPECT_EQ(answer.credential->kind(), URLCredential::Kind::serverTrust) << row.name;
      EXPECT_EQ(answer.credential->serverTrust(), c->protectionSpace().serverTrust());
    }
    if (row.reasonIndex == none) {
      EXPECT_FALSE(evaluation.error) << row.name;
      continue;
    }
    ASSERT_TRUE(evaluation.error) << row.name;
    auto* failed = evaluation.error->as<HalyardError::ServerTrustEvaluationFailed>();
    ASSERT_NE(failed, nullptr) << row.name;
    EXPECT_EQ(static_cast<int>(failed->reason.storage.index()), row.reasonIndex) << row.name;
    // Only the plain-error row reaches this: the PlainFailure thrown is kept inside
    // CustomEvaluationFailed, while the HalyardError row keeps its own reason,
    // noCertificatesFound.
    if (auto* custom = std::get_if<Reason::CustomEvaluationFailed>(&failed->reason.storage)) {
      EXPECT_NE(dynamic_cast<const PlainFailure*>(custom->error.get()), nullptr);
    }
  }
}

TEST(ChallengeRuleTest, ARequestsCredentialBelongsToItsOwnOrigins) {
  auto space = [](std::string host, int port, std::string protocol) {
    return URLProtectionSpace(std::move(host), port, std::move(protocol), "realm",
                              URLProtectionSpace::methodHTTPBasic);
  };
  struct Row {
    const char* name;
    std::string url;
    URLProtectionSpace space;
    bool same;
  } rows[] = {
      {"same origin", "http://api.test:8080/a", space("api.test", 8080, "http"), true},
      {"default http port", "http://api.test/a", space("api.test", 80, "http"), true},
      {"default https port", "https://api.test/a", space("api.test", 443, "https"), true},
      {"host compared without case", "http://API.test/a", space("api.TEST", 80, "http"), true},
      {"other host", "http://api.test/a", space("evil.test", 80, "http"), false},
      {"other port", "http://api.test:8080/a", space("api.test", 8081, "http"), false},
      {"other scheme", "http://api.test/a", space("api.test", 80, "https"), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(halyard::Session::sameOrigin(platform::URL::fromString(row.url), row.space), row.same)
        << row.name;
  }
}

}  // namespace
