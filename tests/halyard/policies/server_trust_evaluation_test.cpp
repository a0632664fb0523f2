/*
 * Unit tests for server trust: the trust manager's host lookup; the default, disabled,
 * pinned-certificate, public-key, composite and revocation evaluators; and the helpers that load
 * certificates from a bundle directory. Certificates come from a shared test PKI. Each case builds
 * a SecTrust from the presented certificates with a basic X.509 policy and evaluates it for a
 * host. Whatever the evaluator throws becomes the index of the failure reason in the reason
 * variant, and table rows compare that index with the expected one, or with `passed`.
 */
#include "halyard/policies/server_trust_evaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <variant>

#include "platform/security/revocation.h"
#include "support/test_files.h"
#include "support/test_pki.h"

namespace {

using halyard::HalyardError;
using platform::SecCertificatePtr;
using platform::SecKeyPtr;
using Reason = HalyardError::ServerTrustFailureReason;
using testpki::PKI;

PKI& pki() {
  // One PKI shared by every test, so its revocation state must be reset by the test that changes
  // it.
  return PKI::shared();
}

// Which reason an evaluation failed with: its index in the reason variant, or -1 when it passed.
constexpr int passed = -1;
template <class R, std::size_t I = 0>
constexpr int reason() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Reason::Storage>, R>) {
    return static_cast<int>(I);
  } else {
    return reason<R, I + 1>();
  }
}

// Counts its calls and accepts.
struct CountingEvaluator : halyard::ServerTrustEvaluating {
  // Mutable because `evaluateTrust` is const. Returning without throwing is how it accepts.
  mutable int calls = 0;
  void evaluateTrust(const platform::SecTrustPtr&, const std::string&) const override { ++calls; }
};

struct Outcome {
  int reasonIndex = passed;
  std::optional<HalyardError> error;
};

// Passing means `evaluateTrust` returned. A HalyardError that is not a trust failure maps to -2,
// apart from `passed` and from every reason index; exceptions of other types propagate.
Outcome run(const halyard::ServerTrustEvaluating& evaluator,
            std::vector<SecCertificatePtr> presented, const std::string& host = "localhost") {
  auto trust =
      platform::SecTrust::create(std::move(presented), {platform::SecPolicy::createBasicX509()});
  try {
    evaluator.evaluateTrust(trust, host);
    return {};
  } catch (const HalyardError& error) {
    auto* failed = error.as<HalyardError::ServerTrustEvaluationFailed>();
    if (failed == nullptr) return {-2, error};
    return {static_cast<int>(failed->reason.storage.index()), error};
  }
}

struct Row {
  const char* name;
  std::shared_ptr<const halyard::ServerTrustEvaluating> evaluator;
  std::vector<SecCertificatePtr> presented;
  int reasonIndex;
  std::string host = "localhost";
};

void expectRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Reports the error's description next to the row name when the index differs.
    auto outcome = run(*row.evaluator, row.presented, row.host);
    EXPECT_EQ(outcome.reasonIndex, row.reasonIndex)
        << row.name << ": " << (outcome.error ? outcome.error->debugDescription() : "passed");
  }
}

template <class E, class... A>
std::shared_ptr<const halyard::ServerTrustEvaluating> make(A&&... args) {
  // Evaluators are built const and shared, the form Row and the composite take.
  return std::make_shared<const E>(std::forward<A>(args)...);
}

// The lookup is exact, case included, so "LOCALHOST" misses. A miss throws NoRequiredEvaluator
// naming the host only when all hosts must be evaluated; otherwise it does not return the
// registered evaluator.
TEST(ServerTrustManagerTest, LooksHostsUpExactly) {
  auto evaluator = make<halyard::DisabledTrustEvaluator>();
  struct ManagerRow {
    const char* name;
    bool allHostsMustBeEvaluated;
    std::string host;
    bool found;
    bool throws;
  } rows[] = {
      {"registered host", true, "localhost", true, false},
      {"other host, all required", true, "example.test", false, true},
      {"other host, not required", false, "example.test", false, false},
      {"capitals are another key", false, "LOCALHOST", false, false},
      {"capitals are another key, all required", true, "LOCALHOST", false, true},
  };
  for (const auto& row : rows) {
    halyard::ServerTrustManager manager(row.allHostsMustBeEvaluated, {{"localhost", evaluator}});
    try {
      auto found = manager.evaluatorForHost(row.host);
      EXPECT_FALSE(row.throws) << row.name;
      EXPECT_EQ(found == evaluator, row.found) << row.name;
    } catch (const HalyardError& error) {
      EXPECT_TRUE(row.throws) << row.name;
      auto* failed = error.as<HalyardError::ServerTrustEvaluationFailed>();
      ASSERT_NE(failed, nullptr) << row.name;
      auto* missing = std::get_if<Reason::NoRequiredEvaluator>(&failed->reason.storage);
      ASSERT_NE(missing, nullptr) << row.name;
      EXPECT_EQ(missing->host, row.host) << row.name;
    }
  }
  // The one-argument manager requires every host to be evaluated, and DefaultTrustEvaluator
  // validates the host by default.
  EXPECT_TRUE(halyard::ServerTrustManager({}).allHostsMustBeEvaluated);
  EXPECT_TRUE(halyard::DefaultTrustEvaluator().validateHost);
}

TEST(ServerTrustEvaluatorTest, DefaultAndDisabledEvaluation) {
  auto& p = pki();
  // A localhost leaf signed by the unrelated root. Sent together with that root, it still fails
  // default evaluation.
  auto unknownRootLeaf =
      testpki::makeCertificate({.commonName = "localhost", .issuer = &p.unrelatedRoot});
  const int failed = reason<Reason::TrustEvaluationFailed>();
  // The boolean switches host validation on or off, as the two wrong-host rows show.
  auto checked = make<halyard::DefaultTrustEvaluator>(true);
  auto unchecked = make<halyard::DefaultTrustEvaluator>(false);
  auto disabled = make<halyard::DisabledTrustEvaluator>();
  expectRows({
      {"valid", checked, p.presented(p.leaf), passed},
      {"valid by address", checked, p.presented(p.leaf), passed, "127.0.0.1"},
      {"expired", checked, p.presented(p.expired), failed},
      {"not yet valid", checked, p.presented(p.notYetValid), failed},
      {"self-signed", checked, {p.selfSigned.sec()}, failed},
      {"unknown root", checked, {unknownRootLeaf.sec(), p.unrelatedRoot.sec()}, failed},
      {"wrong host, host validated", checked, p.presented(p.wrongHost), failed},
      {"wrong host, host not validated", unchecked, p.presented(p.wrongHost), passed},
      {"disabled accepts expired", disabled, p.presented(p.expired), passed},
      {"disabled accepts self-signed", disabled, {p.selfSigned.sec()}, passed},
  });
}

// Pinning passes when any pinned certificate is in the evaluated chain, even a root the server
// does not send. An empty pin list fails with NoCertificatesFound before the expired chain is
// judged. With a true second argument, a pinned self-signed leaf is accepted, but the real chain
// then fails evaluation. A self-signed leaf sent with the pinned intermediate fails pinning with
// the last three arguments false, and fails evaluation with the defaults.
TEST(ServerTrustEvaluatorTest, CertificatePinning) {
  auto& p = pki();
  using Pinned = halyard::PinnedCertificatesTrustEvaluator;
  const int pinningFailed = reason<Reason::CertificatePinningFailed>();
  const int evaluationFailed = reason<Reason::TrustEvaluationFailed>();
  expectRows({
      {"leaf", make<Pinned>(std::vector{p.leaf.sec()}), p.presented(p.leaf), passed},
      {"intermediate", make<Pinned>(std::vector{p.intermediate.sec()}), p.presented(p.leaf),
       passed},
      {"root the server never sends", make<Pinned>(std::vector{p.root.sec()}), p.presented(p.leaf),
       passed},
      {"unrelated certificate", make<Pinned>(std::vector{p.unrelatedRoot.sec()}),
       p.presented(p.leaf), pinningFailed},
      {"empty list fails first, even on a bad chain",
       make<Pinned>(std::vector<SecCertificatePtr>{}), p.presented(p.expired),
       reason<Reason::NoCertificatesFound>()},
      {"pinned self-signed leaf accepted",
       make<Pinned>(std::vector{p.selfSigned.sec()}, true),
       {p.selfSigned.sec()},
       passed},
      {"self-signed leaf refused without acceptance",
       make<Pinned>(std::vector{p.selfSigned.sec()}, false),
       {p.selfSigned.sec()},
       evaluationFailed},
      {"pinned self-signed anchors refuse the real chain",
       make<Pinned>(std::vector{p.selfSigned.sec()}, true), p.presented(p.leaf), evaluationFailed},
      // A server that attaches the public CA certificate to a leaf of its own.
      {"attached CA certificate does not count",
       make<Pinned>(std::vector{p.intermediate.sec()}, false, false, false),
       {p.selfSigned.sec(), p.intermediate.sec()},
       pinningFailed},
      {"attached CA certificate, default validation",
       make<Pinned>(std::vector{p.intermediate.sec()}),
       {p.selfSigned.sec(), p.intermediate.sec()},
       evaluationFailed},
  });

  // Checks the failure's payload: the host, the single pinned certificate, and the three server
  // certificates of the evaluated chain, leaf first and root last.
  auto outcome = run(Pinned(std::vector{p.unrelatedRoot.sec()}), p.presented(p.leaf));
  ASSERT_TRUE(outcome.error);
  auto* failure = std::get_if<Reason::CertificatePinningFailed>(
      &outcome.error->as<HalyardError::ServerTrustEvaluationFailed>()->reason.storage);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->host, "localhost");
  ASSERT_EQ(failure->pinnedCertificates.size(), 1u);
  EXPECT_EQ(failure->pinnedCertificates[0]->data(), p.unrelatedRoot.der());
  ASSERT_EQ(failure->serverCertificates.size(), 3u);  // leaf, intermediate, root
  EXPECT_EQ(failure->serverCertificates[0]->data(), p.leaf.der());
  EXPECT_EQ(failure->serverCertificates[2]->data(), p.root.der());
}

TEST(ServerTrustEvaluatorTest, PublicKeyPinning) {
  auto& p = pki();
  using Keys = halyard::PublicKeysTrustEvaluator;
  // Mirrors certificate pinning with keys: any key in the chain matches, an empty list fails with
  // NoPublicKeysFound, and the key of an attached CA certificate does not match.
  const int pinningFailed = reason<Reason::PublicKeyPinningFailed>();
  expectRows({
      {"leaf key", make<Keys>(std::vector{p.leaf.publicKey()}), p.presented(p.leaf), passed},
      {"intermediate key", make<Keys>(std::vector{p.intermediate.publicKey()}), p.presented(p.leaf),
       passed},
      {"unrelated key", make<Keys>(std::vector{p.unrelatedRoot.publicKey()}), p.presented(p.leaf),
       pinningFailed},
      {"empty list", make<Keys>(std::vector<SecKeyPtr>{}), p.presented(p.leaf),
       reason<Reason::NoPublicKeysFound>()},
      {"attached CA key does not count",
       make<Keys>(std::vector{p.intermediate.publicKey()}, false, false),
       {p.selfSigned.sec(), p.intermediate.sec()},
       pinningFailed},
  });
  // The key failure carries the host, the one pinned key and the three keys taken from the
  // evaluated chain.
  auto outcome = run(Keys(std::vector{p.unrelatedRoot.publicKey()}), p.presented(p.leaf));
  ASSERT_TRUE(outcome.error);
  auto* failure = std::get_if<Reason::PublicKeyPinningFailed>(
      &outcome.error->as<HalyardError::ServerTrustEvaluationFailed>()->reason.storage);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->host, "localhost");
  EXPECT_EQ(failure->pinnedKeys.size(), 1u);
  EXPECT_EQ(failure->serverKeys.size(), 3u);
}

// The composite runs its evaluators in order and rethrows the first failure. The expired chain
// fails in the default evaluator, so neither pinning nor the counter runs, and the counter stays
// at 0. An empty composite accepts even an expired chain.
TEST(ServerTrustEvaluatorTest, CompositeStopsAtTheFirstRefusal) {
  auto& p = pki();
  auto defaults = make<halyard::DefaultTrustEvaluator>();
  auto pinnedElsewhere =
      make<halyard::PinnedCertificatesTrustEvaluator>(std::vector{p.unrelatedRoot.sec()});
  auto counting = std::make_shared<const CountingEvaluator>();
  expectRows({
      {"default then pinning, pinning refuses",
       make<halyard::CompositeTrustEvaluator>(
           std::vector<halyard::ServerTrustEvaluatingPtr>{defaults, pinnedElsewhere}),
       p.presented(p.leaf), reason<Reason::CertificatePinningFailed>()},
      {"default refuses first",
       make<halyard::CompositeTrustEvaluator>(
           std::vector<halyard::ServerTrustEvaluatingPtr>{defaults, pinnedElsewhere, counting}),
       p.presented(p.expired), reason<Reason::TrustEvaluationFailed>()},
      {"empty accepts",
       make<halyard::CompositeTrustEvaluator>(std::vector<halyard::ServerTrustEvaluatingPtr>{}),
       p.presented(p.expired), passed},
  });
  EXPECT_EQ(counting->calls, 0);
}

TEST(ServerTrustEvaluatorTest, RevocationEvaluation) {
  auto& p = pki();
  // Clears earlier revocations and cached revocation lists, so only the serial revoked below
  // counts.
  p.revocation.reset();
  platform::removeCachedRevocationLists();
  using Revocation = halyard::RevocationTrustEvaluator;
  // Revokes only the revocable leaf; the ordinary leaf must still pass.
  p.revocation.revoke(p.revocable.serial());
  expectRows({
      {"revoked leaf", make<Revocation>(), p.presented(p.revocable),
       reason<Reason::TrustEvaluationFailed>()},
      {"undefined option bit", make<Revocation>(true, true, Revocation::Options{0x20}),
       p.presented(p.revocable), reason<Reason::RevocationPolicyCreationFailed>()},
      {"unrevoked leaf", make<Revocation>(), p.presented(p.leaf), passed},
  });
  // Defaults of a revocation evaluator built with no arguments.
  EXPECT_TRUE(Revocation().performDefaultValidation);
  EXPECT_EQ(Revocation().options.rawValue, 3u);
  // Resets the shared PKI, so later tests see no revoked certificate.
  p.revocation.reset();
}

// Only files with a .cer, .crt or .der extension, in any case, that hold DER certificates count.
// The PEM .crt, the .txt and the .cer that is not a certificate are skipped, leaving four, one of
// them over a mebibyte.
TEST(ServerTrustHelpersTest, BundleCertificatesAreTheDERFilesWithCertificateExtensions) {
  auto& p = pki();
  testsupport::TemporaryDirectory folder;
  ASSERT_TRUE(folder.create("tovarine-bundle"));
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(std::filesystem::path(folder.path()) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  const auto pem = p.leaf.pem();
  write("a.cer", p.leaf.der());
  write("b.CRT", p.intermediate.der());
  write("c.der", p.root.der());
  write("d.crt", {pem.begin(), pem.end()});
  write("e.txt", p.selfSigned.der());
  write("f.cer", {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
  // A certificate is read whatever its size: this one carries more than a mebibyte of names.
  const auto large = testpki::makeCertificate(
      {.commonName = "large", .subjectAltName = "DNS:" + std::string(1'100'000, 'a')});
  ASSERT_GT(large.der().size(), 1u << 20);
  write("g.DER", large.der());
  const platform::Bundle bundle{std::filesystem::path(folder.path())};
  const auto found = halyard::certificates(bundle);
  std::set<std::vector<std::uint8_t>> data;
  for (const auto& c : found)
    data.insert(c->data());
  // Four certificates and their four distinct DER encodings: the leaf, intermediate, root and
  // large one.
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(data, (std::set{p.leaf.der(), p.intermediate.der(), p.root.der(), large.der()}));
  // One public key for each certificate found.
  EXPECT_EQ(halyard::publicKeys(bundle).size(), 4u);
  // ".cer" and "cer" name the same files, which are listed once: a.cer, f.cer and e.txt make
  // three.
  EXPECT_EQ(halyard::pathsForResourceTypes(bundle, {".cer", "cer", ".txt"}).size(), 3u);
  // A directory that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(
      halyard::certificates(platform::Bundle(std::filesystem::path(folder.path()) / "missing"))
          .empty());
}

}  // namespace
