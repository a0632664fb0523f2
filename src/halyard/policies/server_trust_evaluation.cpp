/*
 * Implements server trust evaluators and their helpers. Every check reports failure by throwing
 * serverTrustEvaluationFailed with a reason and returns normally on success. Evaluators validate
 * the platform trust object step by step, and each applyPolicy sets the trust's policy list to a
 * single policy before that step evaluates. The pinning evaluators then compare the server's chain
 * with certificates or public keys, which by default are loaded from certificate files in the main
 * bundle. A composite runs its evaluators in order and stops at the first throw.
 */
#include "halyard/policies/server_trust_evaluation.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace halyard {
namespace {

using Reason = HalyardError::ServerTrustFailureReason;

// noreturn, so callers can rely on control never continuing after a refusal.
[[noreturn]] void refuse(Reason::Storage reason) {
  throw HalyardError::serverTrustEvaluationFailed(std::move(reason));
}

std::vector<SecCertificateRef> constCertificates(
    const std::vector<platform::SecCertificatePtr>& certificates) {
  // Builds the raw-reference lists stored in failure reasons, relying on the owning pointer
  // converting to the reference type.
  return {certificates.begin(), certificates.end()};
}

std::vector<SecKeyRef> constKeys(const std::vector<platform::SecKeyPtr>& keys) {
  return {keys.begin(), keys.end()};
}

}  // namespace

void DefaultTrustEvaluator::evaluateTrust(const platform::SecTrustPtr& trust,
                                          const std::string& host) const {
  // Host validation runs first, then the default policy. Each is a separate evaluation that throws
  // on its own failure.
  if (validateHost) applyHostValidation(trust, host);
  applyDefaultValidation(trust, host);
}

void RevocationTrustEvaluator::evaluateTrust(const platform::SecTrustPtr& trust,
                                             const std::string& host) const {
  if (performDefaultValidation) applyDefaultValidation(trust, host);
  if (validateHost) applyHostValidation(trust, host);
  // Runs last, after the optional default and host steps. Since the policy list is replaced, this
  // final evaluation checks revocation alone.
  auto policy = revocationPolicy(options);
  applyPolicy(trust, policy);
  evaluateOrThrow(trust);
}

PinnedCertificatesTrustEvaluator::PinnedCertificatesTrustEvaluator()
    : PinnedCertificatesTrustEvaluator(halyard::certificates(platform::Bundle::main())) {}

void PinnedCertificatesTrustEvaluator::evaluateTrust(const platform::SecTrustPtr& trust,
                                                     const std::string& host) const {
  // An empty pin list always fails before any evaluation.
  if (certificates.empty()) refuse(Reason::NoCertificatesFound{});
  if (acceptSelfSignedCertificates) {
    // The pinned certificates become the only anchors, so the later default evaluation can accept
    // a chain rooted in a self-signed pin. A failure of either setter is refused with its status.
    platform::OSStatus status = trust->setAnchorCertificates(certificates);
    if (isNoError(status)) status = trust->setAnchorCertificatesOnly(true);
    if (!isNoError(status)) {
      refuse(Reason::SettingAnchorCertificatesFailed{status, constCertificates(certificates)});
    }
  }
  if (performDefaultValidation) applyDefaultValidation(trust, host);
  if (validateHost) applyHostValidation(trust, host);

  const auto serverData = certificateChainData(trust);
  // Certificates are compared by their data bytes, and a pin found anywhere in the chain passes.
  // Example: pins P1 and P2 against a chain of leaf L and intermediate P2 is accepted on P2.
  const std::set<std::vector<std::uint8_t>> server(serverData.begin(), serverData.end());
  for (const auto& pinned : certificateData(certificates)) {
    if (server.contains(pinned)) return;
  }
  refuse(Reason::CertificatePinningFailed{host, trust, constCertificates(certificates),
                                          constCertificates(certificateChain(trust))});
}

PublicKeysTrustEvaluator::PublicKeysTrustEvaluator()
    : PublicKeysTrustEvaluator(halyard::publicKeys(platform::Bundle::main())) {}

void PublicKeysTrustEvaluator::evaluateTrust(const platform::SecTrustPtr& trust,
                                             const std::string& host) const {
  if (keys.empty()) refuse(Reason::NoPublicKeysFound{});
  if (performDefaultValidation) applyDefaultValidation(trust, host);
  if (validateHost) applyHostValidation(trust, host);
  // Keys are compared pairwise with ==, and null pinned keys are skipped. Server keys are never
  // null, since publicKeysOfCertificates drops nulls.
  const auto serverKeys = publicKeysOfChain(trust);
  for (const auto& serverKey : serverKeys) {
    for (const auto& pinned : keys) {
      if (pinned && *pinned == *serverKey) return;
    }
  }
  refuse(Reason::PublicKeyPinningFailed{host, trust, constKeys(keys), constKeys(serverKeys)});
}

void CompositeTrustEvaluator::evaluateTrust(const platform::SecTrustPtr& trust,
                                            const std::string& host) const {
  evaluateAllTrust(evaluators, trust, host);
}

// ---- Trust objects ---------------------------------------------------------------------------

void applyPolicy(const platform::SecTrustPtr& trust, const platform::SecPolicyPtr& policy) {
  const platform::OSStatus status = trust->setPolicies({policy});
  if (!isNoError(status)) refuse(Reason::PolicyApplicationFailed{trust, policy, status});
}

void evaluateOrThrow(const platform::SecTrustPtr& trust) {
  platform::ErrorPtr error;
  // The platform fills error on failure, and it is carried in the reason.
  if (!trust->evaluateWithError(&error)) refuse(Reason::TrustEvaluationFailed{error});
}

void validateWithPolicy(const platform::SecTrustPtr& trust, const platform::SecPolicyPtr& policy) {
  applyPolicy(trust, policy);
  evaluateOrThrow(trust);
}

// The host argument is unused, because the default policy carries no host name.
void applyDefaultValidation(const platform::SecTrustPtr& trust, const std::string&) {
  validateWithPolicy(trust, defaultSSLPolicy());
}

void applyHostValidation(const platform::SecTrustPtr& trust, const std::string& host) {
  validateWithPolicy(trust, sslPolicyForHost(host));
}

std::vector<platform::SecCertificatePtr> certificateChain(const platform::SecTrustPtr& trust) {
  return trust->certificateChain();
}

std::vector<std::vector<std::uint8_t>> certificateChainData(const platform::SecTrustPtr& trust) {
  return certificateData(certificateChain(trust));
}

std::vector<platform::SecKeyPtr> publicKeysOfChain(const platform::SecTrustPtr& trust) {
  return publicKeysOfCertificates(certificateChain(trust));
}

// ---- Policies --------------------------------------------------------------------------------

const platform::SecPolicyPtr& defaultSSLPolicy() {
  // Built once on first use and shared by all callers.
  static const platform::SecPolicyPtr policy = platform::SecPolicy::createSSL(true, std::nullopt);
  return policy;
}

platform::SecPolicyPtr sslPolicyForHost(const std::string& host) {
  return platform::SecPolicy::createSSL(true, host);
}

platform::SecPolicyPtr revocationPolicy(RevocationTrustEvaluator::Options options) {
  // The options' raw value is passed as the revocation flags, and a null policy is refused.
  auto policy = platform::SecPolicy::createRevocation(options.rawValue);
  if (!policy) refuse(Reason::RevocationPolicyCreationFailed{});
  return policy;
}

// ---- Lists -----------------------------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> certificateData(
    const std::vector<platform::SecCertificatePtr>& certificates) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const auto& c : certificates) {
    // Null entries are skipped, so the output can be shorter than the input.
    if (c) data.push_back(c->data());
  }
  return data;
}

std::vector<platform::SecKeyPtr> publicKeysOfCertificates(
    const std::vector<platform::SecCertificatePtr>& certificates) {
  std::vector<platform::SecKeyPtr> keys;
  for (const auto& c : certificates) {
    if (auto key = publicKey(c)) keys.push_back(std::move(key));
  }
  return keys;
}

void evaluateAllTrust(const std::vector<ServerTrustEvaluatingPtr>& evaluators,
                      const platform::SecTrustPtr& trust, const std::string& host) {
  for (const auto& evaluator : evaluators)
    evaluator->evaluateTrust(trust, host);
}

platform::SecKeyPtr publicKey(const platform::SecCertificatePtr& certificate) {
  if (!certificate) return nullptr;
  // The key is obtained by building a one-certificate trust with the basic X.509 policy and
  // copying its key. The result is null if that trust cannot be created.
  auto trust = platform::SecTrust::create({certificate}, {platform::SecPolicy::createBasicX509()});
  return trust ? trust->copyKey() : nullptr;
}

// ---- Bundles ---------------------------------------------------------------------------------

std::vector<std::filesystem::path> pathsForResourceTypes(const platform::Bundle& bundle,
                                                         const std::vector<std::string>& types) {
  std::vector<std::filesystem::path> all;
  for (const auto& type : types) {
    for (auto& path : bundle.pathsForResourcesOfType(type)) {
      // Paths are deduplicated across all types by linear search, keeping the order first seen.
      if (std::find(all.begin(), all.end(), path) == all.end()) all.push_back(std::move(path));
    }
  }
  return all;
}

std::vector<platform::SecCertificatePtr> certificates(const platform::Bundle& bundle) {
  std::vector<platform::SecCertificatePtr> found;
  for (const auto& path :
       pathsForResourceTypes(bundle, {".cer", ".CER", ".crt", ".CRT", ".der", ".DER"})) {
    std::ifstream file(path, std::ios::binary);
    // Unopenable files and bytes that do not parse as a certificate are skipped, so the result can
    // be empty, which pinning then refuses.
    if (!file) continue;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    if (auto certificate = platform::SecCertificate::createWithData(bytes)) {
      found.push_back(std::move(certificate));
    }
  }
  return found;
}

std::vector<platform::SecKeyPtr> publicKeys(const platform::Bundle& bundle) {
  // Certificates whose key cannot be extracted add nothing, so the list can be shorter than the
  // certificate list.
  return publicKeysOfCertificates(certificates(bundle));
}

}  // namespace halyard
