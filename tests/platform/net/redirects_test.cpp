// What a redirect's head leads to: followed with the method and body the status keeps or
// changes, refused, left as the answer, or put to the delegate, whose answer lets the transfer
// go on or delivers the redirect as the response; and what a 401's challenge leads to. The
// loop's roles are stood in for. Not here: what follows once libcurl has ended the transfer
// (the next request loaded on a fresh handle, the end of libcurl's own handshake), which is
// libcurl's and is covered by the integration tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/net/curl_easy_pool.h"
#include "platform/net/session/redirects.h"
#include "platform/net/session/transfer_setup.h"
#include "support/engine_stand_ins.h"

namespace {

using namespace nettest;

// Answers each redirect as `follow` says: the proposed request, or none.
class RedirectDelegate final : public RecordingDelegate {
 public:
  // Read on each redirect: true hands back the proposed request unchanged, false answers with no
  // request, which the rows expect to deliver the redirect itself as the response.
  bool follow = true;
  // Holds the last request the session proposed, so a row can check the method the status led to,
  // such as the GET a 303 makes of a POST.
  std::optional<URLRequest> proposed;
  void willPerformHTTPRedirection(
      const SessionPtr&, const TaskPtr&, const HTTPURLResponsePtr&, const URLRequest& request,
      std::function<void(std::optional<URLRequest>)> completionHandler) override {
    proposed = request;
    // The handler is called at once, inside the delegate call; the rows still expect its effect to
    // come back as exactly one command run by `commands.runAll()`.
    completionHandler(follow ? std::optional<URLRequest>(request) : std::nullopt);
  }
};

// Answers each HTTP challenge with `disposition` (and a credential for `useCredential`).
class ChallengeDelegate final : public RecordingDelegate {
 public:
  // Every challenge gets the same disposition; rows set it before the transfer's head is
  // considered.
  AuthChallengeDisposition disposition = AuthChallengeDisposition::useCredential;
  int challenges = 0;
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const ChallengePtr&,
                           ChallengeHandler completionHandler) override {
    ++challenges;
    std::optional<URLCredential> credential;
    // Only `useCredential` carries a credential; every other disposition answers with an empty
    // optional.
    if (disposition == AuthChallengeDisposition::useCredential) {
      credential = URLCredential("u", "p", URLCredential::Persistence::none);
    }
    completionHandler(disposition, credential);
  }
};

// Members are built in declaration order, so `easyPool` must come before `setup` and `setup`
// before `redirects`, since each takes a reference to the one before; all share the outbox,
// commands, list and link of `EngineParts`.
struct RedirectParts : EngineParts {
  using EngineParts::EngineParts;
  CurlEasyPool easyPool;
  TransferSetup setup{
      hub->configuration(), outbox, commands, list, link, *hub, timers, easyPool, downloads, ending,
      disposition};
  Redirects redirects{hub->configuration(), outbox, commands, list, link, ending,
                      disposition,          setup};

  // A transfer whose request `method` to `url` (with a body and credentials) got a final head
  // of `status` leading to `location`; whether the part took the head up.
  bool redirect(Transfer*& out, const char* url, const char* method, int status,
                const char* location, int count = 0) {
    // The request carries a body and three marked fields, so a row can tell which of body,
    // Content-Type, Authorization and Cookie survive into the next request.
    URLRequest request(*URL::fromString(url));
    request.httpMethod = method;
    request.httpBody = Bytes{'x'};
    for (const char* name : {"Authorization", "Cookie", "Content-Type"})
      request.setValueForHTTPHeaderField("v", name);
    Transfer& transfer = transferOf(session->dataTask(request));
    out = &transfer;
    // Rows start the count where the bound lies: a count of 15 makes this the 16th redirect, which
    // is followed, and 16 makes it the 17th, which is refused.
    transfer.redirect.count = count;
    // Opening a head and then marking it final puts the transfer where a final head leaves it,
    // before status and Location are set.
    moveTo(transfer, TransferEvent::headOpened);
    moveTo(transfer, TransferEvent::headFinal);
    transfer.response.status = status;
    // An empty location adds no Location line, which is how the row with no Location is built.
    if (*location) transfer.response.lines.push_back(std::string("Location: ") + location);
    // The transaction's response is built from the same status and lines, as a head read off the
    // wire would give.
    URLSessionTaskTransactionMetrics metrics;
    metrics.request = request;
    metrics.response = std::make_shared<const HTTPURLResponse>(HTTPURLResponse::fromHeaderLines(
        *URL::fromString(url), status, "HTTP/1.1", transfer.response.lines, true));
    transfer.transactions.push_back(std::move(metrics));
    // False means the head was not taken up and the transfer stays `moving`, with no next request.
    return redirects.considerRedirect(transfer, status);
  }
};

TEST(RedirectsTest, AStatusKeepsOrChangesTheMethodAndBodyAndCredentialsStayWithTheirOrigin) {
  struct Row {
    const char* name;
    const char* url;
    const char* method;
    int status;
    const char* location;
    int count;
    bool handled;
    Phase phase;
    const char* nextMethod;  // "": no next request
    bool bodyKept;
    bool credentialsKept;
  } rows[] = {
      {"301 keeps a GET", "http://a.test/x", "GET", 301, "/y", 0, true, Phase::followingRedirect,
       "GET", true, true},
      {"301 keeps a PUT", "http://a.test/x", "PUT", 301, "/y", 0, true, Phase::followingRedirect,
       "PUT", true, true},
      {"301 turns a POST into a GET", "http://a.test/x", "POST", 301, "/y", 0, true,
       Phase::followingRedirect, "GET", false, true},
      {"302 turns a POST into a GET", "http://a.test/x", "POST", 302, "/y", 0, true,
       Phase::followingRedirect, "GET", false, true},
      {"303 turns a PUT into a GET", "http://a.test/x", "PUT", 303, "/y", 0, true,
       Phase::followingRedirect, "GET", false, true},
      {"303 keeps a HEAD", "http://a.test/x", "HEAD", 303, "/y", 0, true, Phase::followingRedirect,
       "HEAD", true, true},
      {"307 keeps a POST and its body", "http://a.test/x", "POST", 307, "/y", 0, true,
       Phase::followingRedirect, "POST", true, true},
      {"308 keeps a PUT and its body", "http://a.test/x", "PUT", 308, "/y", 0, true,
       Phase::followingRedirect, "PUT", true, true},
      {"another origin drops the credentials", "http://a.test/x", "GET", 302, "http://b.test/y", 0,
       true, Phase::followingRedirect, "GET", true, false},
      {"another port is another origin", "http://a.test/x", "GET", 302, "http://a.test:81/y", 0,
       true, Phase::followingRedirect, "GET", true, false},
      {"https to http is the answer", "https://a.test/x", "GET", 302, "http://a.test/y", 0, false,
       Phase::moving, "", true, true},
      {"300 is not followed", "http://a.test/x", "GET", 300, "/y", 0, false, Phase::moving, "",
       true, true},
      {"304 is not followed", "http://a.test/x", "GET", 304, "/y", 0, false, Phase::moving, "",
       true, true},
      {"no Location is the answer", "http://a.test/x", "GET", 302, "", 0, false, Phase::moving, "",
       true, true},
      {"a scheme off HTTP is refused", "http://a.test/x", "GET", 302, "ftp://a.test/y", 0, true,
       Phase::refusingRedirect, "", true, true},
      {"the 16th redirect is followed", "http://a.test/x", "GET", 302, "/y", 15, true,
       Phase::followingRedirect, "GET", true, true},
      {"the 17th is refused", "http://a.test/x", "GET", 302, "/y", 16, true,
       Phase::refusingRedirect, "", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With no delegate nobody is asked, so phase and next request come straight from the status,
    // the Location and the redirect count.
    RedirectParts parts(nullptr);  // no delegate: the part decides alone
    Transfer* transfer = nullptr;
    EXPECT_EQ(parts.redirect(transfer, row.url, row.method, row.status, row.location, row.count),
              row.handled);
    EXPECT_EQ(transfer->phase, row.phase);
    // Only the ftp row leaves a refused target behind.
    EXPECT_EQ(transfer->redirect.refusedTarget.has_value(),
              std::string_view(row.location).starts_with("ftp:"));
    EXPECT_EQ(transfer->redirect.next.has_value(), *row.nextMethod != 0);
    // Rows with no next request have no method, URL, body or fields to compare.
    if (!transfer->redirect.next || !*row.nextMethod) continue;
    const URLRequest& next = *transfer->redirect.next;
    EXPECT_EQ(next.httpMethod.value_or(""), row.nextMethod);
    EXPECT_EQ(next.url, URL::fromString(row.location, *URL::fromString(row.url)));
    EXPECT_EQ(next.httpBody.has_value(), row.bodyKept);
    // Content-Type goes with the body: both are kept or both dropped.
    EXPECT_EQ(next.valueForHTTPHeaderField("Content-Type").has_value(), row.bodyKept);
    EXPECT_EQ(transfer->life.nextBody, row.bodyKept ? NextBody::kept : NextBody::dropped);
    // Credentials stay only when the origin stays: a new host or another port such as 81 drops
    // both Authorization and Cookie.
    EXPECT_EQ(next.valueForHTTPHeaderField("Authorization").has_value(), row.credentialsKept);
    EXPECT_EQ(next.valueForHTTPHeaderField("Cookie").has_value(), row.credentialsKept);
  }
}

TEST(RedirectsTest, TheDelegatesAnswerLetsTheTransferGoOnOrDeliversTheRedirect) {
  struct Row {
    const char* name;
    bool follow;
    bool transferEnded;  // libcurl ended the transfer before the answer came
    Phase phase;
    int pauses;  // the transfer was let move on
  } rows[] = {
      {"followed while the transfer runs", true, false, Phase::followingRedirect, 1},
      {"not followed while it runs: the redirect is the response", false, false,
       Phase::awaitingDisposition, 1},
      {"not followed once it ended: the response waits for its disposition", false, true,
       Phase::awaitingDispositionEnded, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto delegate = std::make_shared<RedirectDelegate>();
    delegate->follow = row.follow;
    delegate->answer = RecordingDelegate::Answer::hold;
    RedirectParts parts(delegate);
    Transfer* transfer = nullptr;
    // A 303 from https to http with a POST: without a delegate the downgrade would be the answer,
    // but here it is put to the delegate, proposing a GET.
    ASSERT_TRUE(parts.redirect(transfer, "https://a.test/x", "POST", 303, "http://a.test/y"));
    EXPECT_EQ(transfer->phase, Phase::awaitingRedirect);  // even a downgrade is asked
    // The ended row lets the transfer end before the delegate's answer is taken, which leads to
    // `awaitingDispositionEnded` and to nothing being let move on.
    if (row.transferEnded) moveTo(*transfer, TransferEvent::transferEnded);
    // The first drain makes the delegate call; the single command then run carries its answer back
    // to the transfer.
    parts.drain();
    EXPECT_EQ(delegate->proposed.value_or(URLRequest()).httpMethod, "GET");
    EXPECT_EQ(parts.commands.runAll(), 1);
    EXPECT_EQ(transfer->phase, row.phase);
    // One pause count while the transfer still runs, whether the redirect is followed or
    // delivered; none once it has ended.
    EXPECT_EQ(parts.link.pauses, row.pauses);
    EXPECT_EQ(transfer->redirect.next.has_value(), row.follow);
    // The second drain delivers a response only where the redirect was not followed.
    parts.drain();
    EXPECT_EQ(delegate->record(transfer->task->taskIdentifier()).response != nullptr, !row.follow);
  }
}

TEST(RedirectsTest, AChallengesAnswerSendsTheRequestAgainDeliversTheAnswerOrCancels) {
  using Disposition = URLSessionDelegate::AuthChallengeDisposition;
  struct Row {
    const char* name;
    bool delegate;
    Disposition answer;
    int status;
    const char* offer;  // "WWW-Authenticate"
    bool handled;       // the head is not delivered now
    int challenges;     // the delegate was asked
    Phase phase;        // once the answer was taken
    bool replayed;      // the request goes out again
    bool completed;     // the task ended, as cancelled
  } rows[] = {
      {"not a 401", true, Disposition::useCredential, 403, "Basic realm=r", false, 0, Phase::moving,
       false, false},
      {"nobody to ask, nothing stored: the 401 is the answer", false, Disposition::useCredential,
       401, "Basic realm=r", false, 0, Phase::moving, false, false},
      {"a credential: sent again", true, Disposition::useCredential, 401, "Basic realm=r", true, 1,
       Phase::followingRedirect, true, false},
      {"default handling, nothing stored: the 401 is the answer", true,
       Disposition::performDefaultHandling, 401, "Basic realm=r", true, 1,
       Phase::awaitingDisposition, false, false},
      {"the only scheme rejected: the 401 is the answer", true, Disposition::rejectProtectionSpace,
       401, "Basic realm=r", true, 1, Phase::awaitingDisposition, false, false},
      {"cancelled: the task ends", true, Disposition::cancelAuthenticationChallenge, 401,
       "Basic realm=r", true, 1, Phase::ended, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto delegate = std::make_shared<ChallengeDelegate>();
    delegate->disposition = row.answer;
    delegate->answer = RecordingDelegate::Answer::hold;
    RedirectParts parts(row.delegate ? delegate : nullptr);
    // A 401 arrives as an interim head and any other status as a final one, each offering the same
    // WWW-Authenticate line.
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    Transfer& transfer = parts.transferOf(task);
    moveTo(transfer, TransferEvent::headOpened);
    moveTo(transfer, row.status == 401 ? TransferEvent::headInterim : TransferEvent::headFinal);
    transfer.response.lines = {std::string("WWW-Authenticate: ") + row.offer};
    URLSessionTaskTransactionMetrics metrics;
    metrics.response = std::make_shared<const HTTPURLResponse>(HTTPURLResponse::fromHeaderLines(
        *currentURL(transfer), row.status, "HTTP/1.1", transfer.response.lines, true));
    transfer.transactions.push_back(std::move(metrics));
    // A 403, or a 401 with nobody to ask, returns false and is delivered as the answer; every
    // other row takes the head up and asks the delegate once.
    EXPECT_EQ(parts.redirects.considerAuthentication(transfer, row.status), row.handled);
    // A head that comes while the answer is awaited waits for it too.
    if (row.challenges) {
      EXPECT_TRUE(parts.redirects.considerAuthentication(transfer, row.status));
    }
    parts.drain();
    EXPECT_EQ(delegate->challenges, row.challenges);
    // Running the commands applies the delegate's disposition: a credential sets up the request
    // again, default handling or a rejected only scheme awaits the 401's disposition, and a cancel
    // ends the task.
    parts.commands.runAll();
    EXPECT_EQ(transfer.phase, row.phase);
    EXPECT_EQ(transfer.redirect.next.has_value(), row.replayed);
    // A pause count of one is expected only where the transfer goes on, being sent again or
    // awaiting the 401's disposition; the cancelled and unhandled rows have none.
    EXPECT_EQ(parts.link.pauses, row.replayed || row.phase == Phase::awaitingDisposition ? 1 : 0);
    parts.drain();
    const URLError* error = urlError(delegate->record(task->taskIdentifier()).error);
    // Only the cancelling row ends the task, and with a cancelled URL error.
    EXPECT_EQ(error && error->code() == URLError::Code::cancelled, row.completed);
  }
}

}  // namespace
