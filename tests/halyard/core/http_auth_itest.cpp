// HTTP authentication through sessions against servers on 127.0.0.1 that count requests and
// check every answer themselves (Digest by their own computation).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/core/upload_request.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/net/url_error.h"

namespace {

using halyard::HalyardError;
using halyard::Session;
using halyardtest::TestServer;
using halyardtest::waitUntil;
using platform::URLCredential;
using platform::URLProtectionSpace;

constexpr const char* kBasic = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
constexpr const char* kRealm = "vault";
// The nonce every /digest and /both challenge carries and validDigest expects by default;
// guardStale moves to "fresh-nonce" once an answer to this one is refused as stale.
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

// Returns the MD5 digest of `text` as lowercase hex, two digits per byte, so the 16-byte digest
// becomes a 32-character string: the form the Digest computation below compares and hashes again.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[3];
    // Each byte prints as exactly two digits plus the terminating zero, which is why `hex` holds
    // three chars; 0x0a, for example, gives "0a".
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Whether `authorization` answers this server's Digest challenge for user:secret, computed
// here as RFC 7616 says for MD5 with qop=auth.
bool validDigest(const std::string& authorization, const httplib::Request& request,
                 const std::string& nonce = kNonce) {
  // Anything not starting with the Digest scheme fails at once, including an empty header or a
  // Basic answer.
  if (!authorization.starts_with("Digest ")) return false;
  // name=value or name="value", separated by commas (the values here hold no escapes).
  std::map<std::string, std::string> p;
  // Index 7 is the first character after the seven-character "Digest " prefix.
  std::size_t at = 7;
  while (at < authorization.size()) {
    const auto equals = authorization.find('=', at);
    if (equals == std::string::npos) return false;
    std::string name = authorization.substr(at, equals - at);
    // Each parameter after the first begins with the ", " left behind the previous value;
    // stripping leading spaces and commas leaves the bare name.
    name.erase(0, name.find_first_not_of(" ,"));
    std::size_t end;
    // If '=' is the last character, operator[] on the string yields its terminating null
    // character, so this takes the unquoted branch and stores an empty value.
    if (authorization[equals + 1] == '"') {
      end = authorization.find('"', equals + 2);
      if (end == std::string::npos) return false;
      p[name] = authorization.substr(equals + 2, end - equals - 2);
      // Steps past the closing quote so the next round starts at the separating comma.
      ++end;
    } else {
      // An unquoted value such as nc=00000001 runs to the next comma. For the last parameter find
      // returns npos, which min clamps to the size, so the loop ends.
      end = std::min(authorization.find(',', equals), authorization.size());
      p[name] = authorization.substr(equals + 1, end - equals - 1);
    }
    at = end;
  }
  // Every field is compared against what this server sent. operator[] inserts empty strings for
  // missing names, so an absent username or cnonce simply fails here; nc must be eight characters
  // long.
  if (p["username"] != "user" || p["realm"] != kRealm || p["nonce"] != nonce ||
      p["uri"] != request.target || p["qop"] != "auth" || p["opaque"] != "opaque-value" ||
      p["cnonce"].empty() || p["nc"].size() != 8) {
    return false;
  }
  // HA1 hashes user:realm:password and HA2 hashes method:uri. The expected response hashes
  // HA1:nonce:nc:cnonce:auth:HA2, so a client that used another password, method, uri or nonce
  // gives a different value.
  const std::string ha1 = md5Hex(std::string("user:") + kRealm + ":secret");
  const std::string ha2 = md5Hex(request.method + ":" + p["uri"]);
  return p["response"] ==
         md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
}

// What the server saw for one request: the Authorization header, empty when none was sent, and the
// body.
struct Hit {
  std::string authorization;
  std::string body;
};

// Guards `path` with the schemes named, recording every request it gets.
class GuardedServer {
 public:
  // Accepts request bodies up to 1 << 20 = 1048576 bytes, well above the 4096-byte uploads in the
  // stream test.
  GuardedServer() { server_.server().set_payload_max_length(1 << 20); }

  void guard(const std::string& path, bool basic, bool digest,
             std::function<void(httplib::Response&)> granted = nullptr) {
    // The handler copies path, schemes and the granted callback, so it stays valid after guard
    // returns; only `this` is shared, and it must outlive the server.
    auto handler = [=, this](const httplib::Request& request, httplib::Response& response) {
      const std::string authorization = request.get_header_value("Authorization");
      {
        // Every request is recorded before it is judged, so refused ones appear in hits too. The
        // lock guards hits_ between the server's threads and the test thread reading it.
        std::lock_guard lock(mutex_);
        hits_[path].push_back({authorization, request.body});
      }
      // Basic must match the one fixed header exactly, while Digest is recomputed for each
      // request. A path guarded by both grants whichever scheme the client chose.
      if ((basic && authorization == kBasic) || (digest && validDigest(authorization, request))) {
        // A granted callback replaces the default body, as /hop does by answering with a redirect.
        if (granted) {
          granted(response);
        } else {
          response.set_content("granted", "text/plain");
        }
        return;
      }
      response.status = 401;
      std::string challenges;
      // When both schemes are offered they share one header, Basic first and Digest after a comma,
      // so a client that answers Digest on /both picks it despite coming second.
      if (basic) challenges = std::string("Basic realm=\"") + kRealm + "\"";
      if (digest) {
        if (!challenges.empty()) challenges += ", ";
        challenges += std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                      kNonce + "\", opaque=\"opaque-value\", algorithm=MD5";
      }
      response.set_header("WWW-Authenticate", challenges);
      response.set_content("refused", "text/plain");
    };
    // The same handler serves GET and POST, so data requests and uploads to a path meet the same
    // guard and share one hit list.
    server_.server().Get(path, handler);
    server_.server().Post(path, handler);
  }
  // Guards `path` with Digest, refusing the first valid answer once as stale (with a new
  // nonce); an answer with the new nonce passes.
  void guardStale(const std::string& path) {
    server_.server().Get(
        path, [=, this](const httplib::Request& request, httplib::Response& response) {
          const std::string authorization = request.get_header_value("Authorization");
          // Unlike guard, this handler holds the lock through its whole run, not just while
          // recording.
          std::lock_guard lock(mutex_);
          hits_[path].push_back({authorization, request.body});
          // A client that answers correctly goes through three steps. With no header it gets
          // kNonce; a valid answer to kNonce is refused with fresh-nonce and stale=true; a valid
          // answer to fresh-nonce is granted.
          if (validDigest(authorization, request, "fresh-nonce")) {
            response.set_content("granted", "text/plain");
            return;
          }
          // Only a correct answer to the old nonce earns stale=true; a wrong one gets the original
          // challenge again without it.
          const bool stale = validDigest(authorization, request);
          response.status = 401;
          response.set_header("WWW-Authenticate", std::string("Digest realm=\"") + kRealm +
                                                      "\", qop=\"auth\", nonce=\"" +
                                                      (stale ? "fresh-nonce" : kNonce) +
                                                      "\", opaque=\"opaque-value\", algorithm=MD5" +
                                                      (stale ? ", stale=true" : ""));
          response.set_content("refused", "text/plain");
        });
  }
  std::string start() { return server_.start(); }
  int port() const { return server_.port(); }
  // Returns a copy taken under the lock; an unknown path creates and returns an empty list.
  std::vector<Hit> hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  TestServer server_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Hit>> hits_;
};

// The status stays 0 when no response arrived, and the error stays empty when the request
// succeeded.
struct Outcome {
  int status = 0;
  std::optional<HalyardError> error;
};

template <class R>
Outcome await(const std::shared_ptr<R>& request) {
  std::optional<halyard::DataResponse<std::string>> received;
  request->responseAsString([&](const auto& r) { received = r; });
  EXPECT_TRUE(waitUntil([&] { return received.has_value(); }, 20));
  Outcome outcome;
  if (!received) return outcome;
  // Status and error are read independently: a request can end with a response and no error, as a
  // final 401 does, or with an error.
  if (received->response) outcome.status = static_cast<int>(received->response->statusCode());
  if (!received->result) outcome.error = received->result.error();
  return outcome;
}

// Digs the platform URL error code out of a session task failure. Any other error kind, or no
// error at all, gives nullopt, so a comparison against a code fails.
std::optional<platform::URLError::Code> urlErrorCode(const std::optional<HalyardError>& error) {
  if (!error) return std::nullopt;
  const auto* failed = error->as<HalyardError::SessionTaskFailed>();
  if (!failed) return std::nullopt;
  // The failure holds a general error pointer; only a URLError has a code.
  const auto* urlError = dynamic_cast<const platform::URLError*>(failed->error.get());
  if (!urlError) return std::nullopt;
  return urlError->code();
}

class HTTPAuthITest : public testing::Test {
 protected:
  void SetUp() override {
    // /basic, /digest and /both go through guard, /stale through its own handler, all registered
    // before start.
    server_.guard("/basic", true, false);
    server_.guard("/digest", false, true);
    server_.guard("/both", true, true);
    server_.guardStale("/stale");
    base_ = server_.start();
    // elsewhere_ is a second server on its own port guarding /secure with Basic, so the redirect
    // from /hop crosses to another origin.
    elsewhere_.guard("/secure", true, false);
    elsewhere_.start();
    // /hop grants Basic by answering with a redirect to elsewhere_. The port is read when that
    // response is built, after elsewhere_ has started.
    server_.guard("/hop", true, false, [this](httplib::Response& response) {
      response.set_redirect("http://127.0.0.1:" + std::to_string(elsewhere_.port()) + "/secure");
    });
  }

  std::shared_ptr<Session> makeSession(bool storedDefault) {
    // Each session gets a fresh credential storage, so nothing stored by another session or test
    // reaches it.
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    configuration.urlCredentialStorage = std::make_shared<platform::URLCredentialStorage>();
    if (storedDefault) {
      // The stored default is tied to this server's host, port, http scheme, realm and the Basic
      // method, so it matches server_'s Basic challenges and not elsewhere_, which has another
      // port.
      configuration.urlCredentialStorage->setDefaultCredential(
          URLCredential("user", "secret", URLCredential::Persistence::forSession),
          URLProtectionSpace("127.0.0.1", server_.port(), "http", kRealm,
                             URLProtectionSpace::methodHTTPBasic));
    }
    return Session::initWithConfiguration(configuration);
  }

  GuardedServer server_;
  GuardedServer elsewhere_;
  std::string base_;
};

TEST_F(HTTPAuthITest, ChallengesAreAnsweredOnceWithTheRequestsCredentialOrTheStorage) {
  struct Row {
    const char* name;
    const char* path;
    std::optional<std::pair<std::string, std::string>> credential;
    bool stored;
    int status;
    std::vector<std::string> authorizations;  // prefixes, one per request the server got
  } rows[] = {
      {"Basic with the request's credential",
       "/basic",
       std::pair("user", "secret"),
       false,
       200,
       {"", kBasic}},
      {"a wrong password: the 401 after exactly one replay",
       "/basic",
       std::pair("user", "wrong"),
       false,
       401,
       {"", "Basic dXNlcjp3cm9uZw=="}},
      {"the storage's default", "/basic", std::nullopt, true, 200, {"", kBasic}},
      {"no credential: the 401 at once", "/basic", std::nullopt, false, 401, {""}},
      {"Digest, checked by the server",
       "/digest",
       std::pair("user", "secret"),
       false,
       200,
       {"", "Digest "}},
      {"Basic and Digest offered: Digest wins",
       "/both",
       std::pair("user", "secret"),
       false,
       200,
       {"", "Digest "}},
      {"Digest refused as stale: answered again with the new nonce",
       "/stale",
       std::pair("user", "secret"),
       false,
       200,
       {"", "Digest ", "Digest "}},
      // Over plain HTTP the password the Digest answer kept secret is not sent in clear once
      // the server refused it.
      {"Basic and Digest offered, a wrong password: never Basic after Digest",
       "/both",
       std::pair("user", "wrong"),
       false,
       401,
       {"", "Digest "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row uses a new session against the same servers, which live for the whole test, so the
    // hits counted before the row are dropped after it.
    const auto before = server_.hits(row.path).size();
    auto session = makeSession(row.stored);
    auto request = session->makeDataRequestFromParameters(base_ + row.path);
    if (row.credential) {
      request->authenticateWithUserPassword(row.credential->first, row.credential->second);
    }
    const auto outcome = await(request);
    // The streamed description is evaluated only when the expectation fails, that is, when an
    // error is present.
    EXPECT_FALSE(outcome.error) << outcome.error->debugDescription();
    EXPECT_EQ(outcome.status, row.status);
    auto hits = server_.hits(row.path);
    hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(hits.size(), row.authorizations.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_TRUE(hits[i].authorization.starts_with(row.authorizations[i]))
          << i << ": " << hits[i].authorization;
      // An empty prefix matches anything, so a request expected to carry no header is checked for
      // an exactly empty one.
      if (row.authorizations[i].empty()) {
        EXPECT_EQ(hits[i].authorization, "") << i;
      }
    }
  }
}

TEST_F(HTTPAuthITest, AServerRedirectedToNeverSeesTheFirstServersCredential) {
  auto session = makeSession(false);
  auto request = session->makeDataRequestFromParameters(base_ + "/hop");
  request->authenticateWithUserPassword("user", "secret");
  const auto outcome = await(request);
  EXPECT_FALSE(outcome.error);
  // The second server's challenge is its own: the request's credential is not for it.
  EXPECT_EQ(outcome.status, 401);
  // /hop takes two requests, the second with the Basic answer. The redirect then reaches
  // elsewhere_ once, with no Authorization, and its 401 ends the request without a further try.
  const auto first = server_.hits("/hop");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].authorization, kBasic);
  const auto second = elsewhere_.hits("/secure");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].authorization, "");
}

TEST_F(HTTPAuthITest, AStreamBodyIsNotSentAgainForAReplay) {
  auto session = makeSession(false);
  const std::string body(4096, 'x');
  auto request = session->makeStreamUploadToURL(
      platform::InputStream::withData(platform::Bytes(body.begin(), body.end())), base_ + "/basic");
  request->authenticateWithUserPassword("user", "secret");
  const auto outcome = await(request);
  // A stream is read once. After the first send consumed it, the replay with credentials cannot go
  // out, so the request fails with requestBodyStreamExhausted and the server saw one request
  // carrying the whole body.
  EXPECT_EQ(urlErrorCode(outcome.error), platform::URLError::Code::requestBodyStreamExhausted);
  const auto hits = server_.hits("/basic");
  ASSERT_EQ(hits.size(), 1u);  // the replay never went out
  EXPECT_EQ(hits[0].body, body);

  // A body in memory is sent again whole.
  auto again =
      session->makeDataUploadToURL(platform::Bytes(body.begin(), body.end()), base_ + "/basic");
  again->authenticateWithUserPassword("user", "secret");
  EXPECT_EQ(await(again).status, 200);
  const auto all = server_.hits("/basic");
  // Hits add up over the test: one from the stream upload, plus the data upload's refused and
  // replayed requests, makes three. The third is the authenticated replay.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].authorization, kBasic);
  EXPECT_EQ(all[2].body, body);
}

// A delegate of its own that cancels every HTTP authentication challenge.
class CancellingDelegate : public halyard::SessionDelegate {
 public:
  using SessionDelegate::SessionDelegate;
  // Only challenges that came with a failure response, such as the server's 401, are cancelled;
  // any other goes to the base class's handling.
  void didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                           const ChallengePtr& challenge,
                           ChallengeHandler completionHandler) override {
    if (challenge->failureResponse()) {
      completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
      return;
    }
    SessionDelegate::didReceiveChallenge(session, task, challenge, std::move(completionHandler));
  }
};

TEST_F(HTTPAuthITest, ADelegateThatCancelsEndsTheRequestAsCancelled) {
  auto session = Session::initWithConfiguration(
      platform::URLSessionConfiguration::ephemeral(),
      std::make_shared<CancellingDelegate>(platform::FileManager::defaultManager()));
  auto request = session->makeDataRequestFromParameters(base_ + "/basic");
  request->authenticateWithUserPassword("user", "secret");
  // Cancelling the first 401's challenge ends the request before any replay. The server therefore
  // sees exactly one request, and the error is the URL error cancelled.
  const auto outcome = await(request);
  EXPECT_EQ(urlErrorCode(outcome.error), platform::URLError::Code::cancelled)
      << (outcome.error ? outcome.error->debugDescription() : "no error");
  EXPECT_EQ(server_.hits("/basic").size(), 1u);
}

}  // namespace
