/*
 * Answers the URL-loading session's authentication challenges for the session delegate.
 * didReceiveChallenge tells the event monitor first, then sorts the challenge by its
 * authentication method. Credential methods get the state provider's credential for the task,
 * server-trust challenges go to attemptServerTrustEvaluation, and anything else keeps default
 * handling. attemptServerTrustEvaluation looks up the host's evaluator through the state
 * provider's trust manager and turns anything the evaluator throws into a cancelling evaluation
 * that carries a HalyardError. When an evaluation has an error, it is recorded on the task's
 * request before the completion handler receives the disposition and credential.
 */
#include "halyard/core/server_trust_manager.h"
#include "halyard/core/session_delegate.h"

namespace halyard {

using Disposition = platform::URLSessionDelegate::AuthChallengeDisposition;
using platform::URLProtectionSpace;

namespace {

// A custom evaluator's failure that is not an error of this system.
class EvaluatorFailure : public platform::Error {
 public:
  explicit EvaluatorFailure(std::string text) : text_(std::move(text)) {}
  // Returns the text given at construction, which the std::exception catch below fills from
  // what().
  std::string localizedDescription() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

void SessionDelegate::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                          const ChallengePtr& challenge,
                                          ChallengeHandler completionHandler) {
  if (const auto& monitor = eventMonitor())
    monitor->taskDidReceiveChallenge(session, task, challenge);

  // The handler gets default handling, with no credential and no error, unless a branch below
  // replaces it. That happens for an unknown method, a missing provider, or a provider with no
  // credential.
  ChallengeEvaluation evaluation{Disposition::performDefaultHandling, std::nullopt, std::nullopt};
  const auto& method = challenge->protectionSpace().authenticationMethod();
  // These methods are answered with a credential from the state provider. Server trust is
  // evaluated separately.
  const bool credentialMethod = method == URLProtectionSpace::methodHTTPBasic ||
                                method == URLProtectionSpace::methodHTTPDigest ||
                                method == URLProtectionSpace::methodNTLM ||
                                method == URLProtectionSpace::methodNegotiate ||
                                method == URLProtectionSpace::methodClientCertificate;
  if (credentialMethod) {
    // Any earlier failure rejects the protection space rather than offering a credential again.
    // With a failure count of 1, the provider is never asked.
    if (challenge->previousFailureCount() != 0) {
      evaluation = {Disposition::rejectProtectionSpace, std::nullopt, std::nullopt};
    } else if (auto provider = stateProvider()) {
      // A provider that returns no credential leaves default handling in place.
      if (auto credential = provider->credentialForTask(task, challenge->protectionSpace())) {
        evaluation = {Disposition::useCredential, std::move(credential), std::nullopt};
      }
    }
  } else if (method == URLProtectionSpace::methodServerTrust) {
    evaluation = attemptServerTrustEvaluation(challenge);
  }

  // Only the server-trust path sets an error. If the task maps to a request, the request keeps the
  // error as an early failure before the handler runs.
  if (evaluation.error) {
    if (auto request = typedRequest<Request>(task)) {
      request->recordEarlyTaskFailure(task, *evaluation.error);
    }
  }
  completionHandler(evaluation.disposition, std::move(evaluation.credential));
}

// Returns default handling unless the challenge is server trust with a trust object and a
// provider, a trust manager and a host evaluator all exist.
ChallengeEvaluation SessionDelegate::attemptServerTrustEvaluation(
    const ChallengePtr& challenge) const {
  const ChallengeEvaluation defaultHandling{Disposition::performDefaultHandling, std::nullopt,
                                            std::nullopt};
  const auto& space = challenge->protectionSpace();
  const std::string& host = space.host();
  if (space.authenticationMethod() != URLProtectionSpace::methodServerTrust ||
      !space.serverTrust()) {
    return defaultHandling;
  }
  auto provider = stateProvider();
  if (!provider) return defaultHandling;
  auto manager = provider->serverTrustManager();
  if (!manager) return defaultHandling;
  try {
    auto evaluator = manager->evaluatorForHost(host);
    if (!evaluator) return defaultHandling;
    // The evaluator reports failure only by throwing. Returning normally means the trust is
    // accepted, and it is answered with a credential made from that trust.
    evaluator->evaluateTrust(space.serverTrust(), host);
    return {Disposition::useCredential, platform::URLCredential(space.serverTrust()), std::nullopt};
  } catch (const HalyardError& error) {
    return {Disposition::cancelAuthenticationChallenge, std::nullopt, error};
  } catch (const platform::Error& error) {
    // The error keeps its own type: the pointer shares ownership of the thrown object.
    auto thrown = std::make_shared<std::exception_ptr>(std::current_exception());
    return {Disposition::cancelAuthenticationChallenge, std::nullopt,
            HalyardError::serverTrustEvaluationFailed(
                HalyardError::ServerTrustFailureReason::CustomEvaluationFailed{
                    platform::ErrorPtr(thrown, &error)})};
  } catch (const std::exception& error) {
    // A standard exception keeps only its message, which is carried in an EvaluatorFailure.
    return {Disposition::cancelAuthenticationChallenge, std::nullopt,
            HalyardError::serverTrustEvaluationFailed(
                HalyardError::ServerTrustFailureReason::CustomEvaluationFailed{
                    platform::makeError(EvaluatorFailure(error.what()))})};
  }
}

}  // namespace halyard
