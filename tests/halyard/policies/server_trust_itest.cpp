// Server trust of Halyard sessions against HTTPS servers of the test PKI on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/policies/server_trust_evaluation.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"
#include "platform/security/revocation.h"
#include "support/https_test_server.h"
#include "support/test_pki.h"

namespace {

using halyard::DataResponse;
using halyard::HalyardError;
using halyard::Session;
using halyardtest::waitUntil;
using platform::URLError;
using Reason = HalyardError::ServerTrustFailureReason;
using testpki::PKI;
using testsupport::HttpsTestServer;

// Counts challenges and completed tasks. Both events reach the monitor in the order they were
// raised, so once a task's completion has been counted, so has its challenge; the response's
// handler, on another road, can run before either.
class ChallengeCounter : public halyard::EventMonitor {
 public:
  // Raised once per challenge event and read only after the completions have been waited for,
  // because of the ordering the class comment describes.
  std::atomic<int> challenges{0};
  std::atomic<int> completions{0};
  void taskDidReceiveChallenge(const halyard::URLSessionPtr&, const halyard::URLSessionTaskPtr&,
                               const halyard::AuthenticationChallengePtr&) override {
    ++challenges;
  }
  void taskDidComplete(const halyard::URLSessionPtr&, const halyard::URLSessionTaskPtr&,
                       const platform::ErrorPtr&) override {
    ++completions;
  }
  // Waits up to 20 for at least `tasks` completions and then reads the challenge count. If the
  // wait times out, the expectation records a failure and whatever count has arrived so far is
  // still returned.
  int challengesOnceCompleted(int tasks) {
    EXPECT_TRUE(waitUntil([&] { return completions.load() >= tasks; }, 20));
    return challenges.load();
  }
};

struct Outcome {
  std::optional<std::string> body;
  std::optional<HalyardError> error;
};

// Blocks the test until the string handler has filled `received`. On a timeout it returns an
// Outcome with neither a body nor an error. A success yields only the body and a failure yields
// only the HalyardError.
Outcome fetch(const std::shared_ptr<Session>& session, const std::string& url) {
  std::optional<DataResponse<std::string>> received;
  session->makeDataRequestFromParameters(url)->responseAsString(
      [&](const auto& r) { received = r; });
  EXPECT_TRUE(waitUntil([&] { return received.has_value(); }, 20));
  if (!received) return {};
  if (received->result) return {*received->result, std::nullopt};
  return {std::nullopt, received->result.error()};
}

// Looks through the HalyardError for the URLError it wraps. It gives nullopt both when there is no
// error and when the wrapped error is of another type, so a trust manager's own failure does not
// show up here.
std::optional<URLError::Code> urlCode(const Outcome& outcome) {
  if (!outcome.error) return std::nullopt;
  if (auto* e = dynamic_cast<const URLError*>(outcome.error->wrappedError().get())) {
    return e->code();
  }
  return std::nullopt;
}

// The index of the server-trust reason, or -1.
int trustReason(const Outcome& outcome) {
  if (!outcome.error) return -1;
  // `as` gives null for any other HalyardError case, which maps to -1. Otherwise the result is the
  // position of the reason's alternative in Reason::Storage, the same number `reason<R>()`
  // computes.
  auto* failed = outcome.error->as<HalyardError::ServerTrustEvaluationFailed>();
  return failed ? static_cast<int>(failed->reason.storage.index()) : -1;
}

template <class R, std::size_t I = 0>
constexpr int reason() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Reason::Storage>, R>) {
    return static_cast<int>(I);
  } else {
    return reason<R, I + 1>();
  }
}

// Every case below fetches this path and expects the body "hello" whenever trust succeeds.
void serveHello(HttpsTestServer& server) {
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
}

// Builds an ephemeral session with the given trust manager, or none when it is null. The counter,
// when given, is the only event monitor.
std::shared_ptr<Session> sessionWith(std::shared_ptr<halyard::ServerTrustManager> manager,
                                     std::shared_ptr<ChallengeCounter> counter = nullptr) {
  std::vector<halyard::EventMonitorPtr> monitors;
  if (counter) monitors.push_back(counter);
  return Session::initWithConfiguration(
      platform::URLSessionConfiguration::ephemeral(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, nullptr, std::move(manager), nullptr, nullptr, std::move(monitors));
}

TEST(ServerTrustITest, WithoutAManagerTheSystemDecides) {
  auto& p = PKI::shared();
  // `failure` is the URLError code the system reports for this leaf, or nullopt when the fetch
  // must succeed.
  struct Row {
    const char* name;
    const testpki::Identity* leaf;
    std::optional<URLError::Code> failure;
  } rows[] = {
      {"valid", &p.leaf, std::nullopt},
      {"expired", &p.expired, URLError::Code::serverCertificateHasBadDate},
      {"not yet valid", &p.notYetValid, URLError::Code::serverCertificateNotYetValid},
      {"self-signed", &p.selfSigned, URLError::Code::serverCertificateHasUnknownRoot},
      {"wrong host", &p.wrongHost, URLError::Code::serverCertificateUntrusted},
  };
  for (const auto& row : rows) {
    // A self-signed leaf is served alone; every other leaf is sent together with the intermediate.
    HttpsTestServer server(*row.leaf,
                           {.chain = row.leaf == &p.selfSigned ? nullptr : &p.intermediate});
    serveHello(server);
    const auto base = server.start();
    auto counter = std::make_shared<ChallengeCounter>();
    // Without a trust manager, the outcome rests on the platform's default evaluation and shows up
    // as a wrapped URLError.
    auto session = sessionWith(nullptr, counter);
    auto outcome = fetch(session, base + "/hello");
    EXPECT_EQ(urlCode(outcome), row.failure) << row.name;
    int tasks = 1;
    if (!row.failure) {
      EXPECT_EQ(outcome.body, "hello") << row.name;
      // The second fetch on the same session must not raise a second challenge. That is why a
      // successful row counts two tasks yet still expects a single challenge.
      fetch(session, base + "/hello");  // the same connection again: no new challenge
      ++tasks;
    }
    // A failing row runs one task and a passing row runs two, and in both cases exactly one
    // challenge is expected.
    EXPECT_EQ(counter->challengesOnceCompleted(tasks), 1) << row.name;
  }
}

TEST(ServerTrustITest, TheManagersEvaluatorDecides) {
  auto& p = PKI::shared();
  // Clears cached revocation lists and the responder's state, then revokes only the revocable
  // leaf's serial, so that the revocation row sees this state fresh.
  platform::removeCachedRevocationLists();
  p.revocation.reset();
  p.revocation.revoke(p.revocable.serial());
  using Manager = halyard::ServerTrustManager;
  // Builds a manager with a single host-to-evaluator entry. `all` defaults to true in every row,
  // which is what turns a host missing from the map into NoRequiredEvaluator.
  auto manager = [](std::string host, halyard::ServerTrustEvaluatingPtr evaluator,
                    bool all = true) {
    return std::make_shared<Manager>(all, std::map<std::string, halyard::ServerTrustEvaluatingPtr>{
                                              {std::move(host), std::move(evaluator)}});
  };
  // Each row pairs the served leaf and the host in the URL with a manager. Pinning the
  // intermediate's key passes because that key is in the served chain, while an unrelated root's
  // key fails. The Disabled evaluator lets an expired chain through.
  struct Row {
    const char* name;
    const testpki::Identity* leaf;
    std::string host;
    std::shared_ptr<Manager> manager;
    int reasonIndex;  // -1: fetched
  } rows[] = {
      {"pinned key matches", &p.leaf, "localhost",
       manager("localhost", std::make_shared<halyard::PublicKeysTrustEvaluator>(
                                std::vector{p.intermediate.publicKey()})),
       -1},
      {"pinned key differs", &p.leaf, "localhost",
       manager("localhost", std::make_shared<halyard::PublicKeysTrustEvaluator>(
                                std::vector{p.unrelatedRoot.publicKey()})),
       reason<Reason::PublicKeyPinningFailed>()},
      {"pinned self-signed accepted", &p.selfSigned, "localhost",
       manager("localhost", std::make_shared<halyard::PinnedCertificatesTrustEvaluator>(
                                std::vector{p.selfSigned.sec()}, true)),
       -1},
      {"disabled on an expired chain", &p.expired, "localhost",
       manager("localhost", std::make_shared<halyard::DisabledTrustEvaluator>()), -1},
      {"no evaluator while all hosts must be evaluated", &p.leaf, "localhost",
       manager("example.test", std::make_shared<halyard::DisabledTrustEvaluator>()),
       reason<Reason::NoRequiredEvaluator>()},
      {"capitals meet the lower-case evaluator", &p.expired, "LOCALHOST",
       manager("localhost", std::make_shared<halyard::DefaultTrustEvaluator>()),
       reason<Reason::TrustEvaluationFailed>()},
      {"revoked leaf", &p.revocable, "localhost",
       manager("localhost", std::make_shared<halyard::RevocationTrustEvaluator>()),
       reason<Reason::TrustEvaluationFailed>()},
  };
  for (const auto& row : rows) {
    HttpsTestServer server(*row.leaf,
                           {.chain = row.leaf == &p.selfSigned ? nullptr : &p.intermediate});
    serveHello(server);
    // The host given here goes into the base URL. In the "LOCALHOST" row, the result
    // TrustEvaluationFailed rather than NoRequiredEvaluator shows that the lower-case entry was
    // found and that its default evaluator then rejected the expired chain.
    const auto base = server.start(row.host);
    auto outcome = fetch(sessionWith(row.manager), base + "/hello");
    EXPECT_EQ(trustReason(outcome), row.reasonIndex)
        << row.name << ": " << (outcome.error ? outcome.error->debugDescription() : "fetched");
    if (row.reasonIndex == -1) {
      EXPECT_EQ(outcome.body, "hello") << row.name;
    }
    // A pinning failure carries the host it was evaluated for, and this checks that it is
    // "localhost".
    if (row.reasonIndex == reason<Reason::PublicKeyPinningFailed>()) {
      auto* failed = outcome.error->as<HalyardError::ServerTrustEvaluationFailed>();
      EXPECT_EQ(std::get<Reason::PublicKeyPinningFailed>(failed->reason.storage).host, "localhost");
    }
  }
  // Leaves no revoked serial behind for later tests.
  p.revocation.reset();
}

TEST(ServerTrustITest, AStapledOCSPResponseDecidesWithoutTheNetwork) {
  auto& p = PKI::shared();
  platform::removeCachedRevocationLists();
  p.revocation.reset();
  // The responder would say revoked; with network access off it is never asked, so only a
  // stapled answer can tell.
  p.revocation.revoke(p.revocable.serial());
  using Options = halyard::RevocationTrustEvaluator::Options;
  // OCSP only, with network access disabled, so the responder set up above is never asked and only
  // the stapled response can decide.
  const Options offline{Options::useOCSP | Options::disableNetworkAccess};
  struct Row {
    const char* name;
    std::optional<bool> stapledRevoked;  // none: nothing stapled
    bool fetched;
  } rows[] = {
      {"stapled revoked", true, false},
      {"stapled good", false, true},
      {"nothing stapled: undetermined, which passes", std::nullopt, true},
  };
  for (const auto& row : rows) {
    testsupport::HttpsOptions options{.chain = &p.intermediate, .onePerConnection = true};
    if (row.stapledRevoked) {
      // The staple is an OCSP answer for the revocable leaf from the intermediate, saying revoked
      // or good as the row chooses.
      options.stapledResponse =
          testpki::ocspResponse(p.revocable, p.intermediate, *row.stapledRevoked);
    }
    HttpsTestServer server(p.revocable, options);
    serveHello(server);
    const auto base = server.start();
    auto manager = std::make_shared<halyard::ServerTrustManager>(
        std::map<std::string, halyard::ServerTrustEvaluatingPtr>{
            {"localhost",
             std::make_shared<halyard::RevocationTrustEvaluator>(true, true, offline)}});
    auto outcome = fetch(sessionWith(manager), base + "/hello");
    // Only a stapled "revoked" fails, and it fails as TrustEvaluationFailed. A good staple and a
    // missing staple both fetch the body.
    EXPECT_EQ(trustReason(outcome), row.fetched ? -1 : reason<Reason::TrustEvaluationFailed>())
        << row.name << ": " << (outcome.error ? outcome.error->debugDescription() : "fetched");
    EXPECT_EQ(outcome.body.has_value(), row.fetched) << row.name;
  }
  // Zero responder hits over all three rows show that neither an OCSP nor a CRL lookup went to the
  // network.
  EXPECT_EQ(p.revocation.ocspHits.load(), 0);
  EXPECT_EQ(p.revocation.crlHits.load(), 0);
  p.revocation.reset();
}

}  // namespace
