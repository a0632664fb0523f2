/*
 * At the end of each final head, the head reader asks this part whether the response is a redirect
 * or a 401 it keeps back. Each question either returns false, so the response is delivered, or
 * moves the transfer's phase with moveTo and sets `redirect.next` or puts the question to the
 * delegate. Answers come back from any thread through a OnceHandler that posts a command. On the
 * I/O thread the transfer is then looked up by identifier, since it may have left, and it must
 * still await an answer. Authentication steps are mapped by takeStep onto this same path: a replay
 * becomes a chosen next request, and deliver or ignore become a redirect left unfollowed.
 */
#include "platform/net/session/redirects.h"

#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/net/http_text.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/detail/once_handler.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_setup.h"

namespace platform::net_detail {

namespace {

using http_text::lowercase;

// Once `transfer.redirect.count` has reached this, a further redirect is refused instead of
// followed.
constexpr long kMaximumRedirects = 16;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port, compared as the web compares origins.
std::tuple<std::string, std::string, int> originOf(const URL& url) {
  // A URL without a port compares as 443 when its scheme is https and as 80 for any other scheme,
  // so an https URL with and without ":443" share an origin.
  const std::string scheme = lowercase(url.scheme().value_or(""));
  return {scheme, lowercase(url.host().value_or("")),
          url.port().value_or(scheme == "https" ? 443 : 80)};
}

}  // namespace

bool Redirects::considerRedirect(Transfer& transfer, int status) {
  if (!isRedirectStatus(status) || transfer.transactions.empty()) return false;
  std::optional<std::string> location;
  for (const auto& line : transfer.response.lines) {
    // "location:" is 9 characters, compared without case; the first such field wins. Only leading
    // blanks are stripped, and a value of blanks alone becomes empty and is rejected below.
    if (lowercase(line.substr(0, 9)) != "location:") continue;
    auto value = line.substr(9);
    const auto first = value.find_first_not_of(" \t");
    location = first == std::string::npos ? std::string() : value.substr(first);
    break;
  }
  std::optional<URLRequest> current;
  {
    // A copy is taken under the task's mutex, so the steps below work on a request of their own.
    std::lock_guard lock(transfer.shared->mutex);
    current = transfer.shared->currentRequest;
  }
  if (!location || location->empty() || !current || !current->url) return false;
  // Resolved against the current URL: a relative "/next" keeps the current scheme, host and port.
  auto target = URL::fromString(*location, *current->url);
  if (!target) return false;
  const auto [scheme, host, port] = originOf(*target);
  // Never followed, and not the answer either: a redirect off HTTP (file:, ftp:, a scheme of
  // the desktop's) fails the task as a URL no session loads.
  if (scheme != "http" && scheme != "https") {
    transfer.redirect.refusedTarget = *target;
    moveTo(transfer, TransferEvent::redirectRefused);
    return true;
  }
  // An HTTP target without a host is not followed; the 3xx itself is delivered.
  if (host.empty()) return false;
  if (transfer.redirect.count >= kMaximumRedirects) {
    moveTo(transfer, TransferEvent::redirectRefused);
    return true;
  }

  URLRequest proposed = *current;
  proposed.url = *target;
  const std::string method = proposed.httpMethod.value_or("GET");
  // A 303 turns any method but HEAD into GET, and a 301 or 302 turns POST into GET. For example,
  // PUT answered with 302 keeps its method and body, and 307 and 308 never drop the body.
  const bool dropsBody =
      (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  moveTo(transfer, dropsBody ? TransferEvent::nextDropsBody : TransferEvent::nextKeepsBody);
  if (dropsBody) {
    proposed.httpMethod = method == "HEAD" ? "HEAD" : "GET";
    proposed.httpBody.reset();
    for (const char* name : {"Content-Type", "Content-Length", "Content-Encoding"}) {
      proposed.setValueForHTTPHeaderField(std::nullopt, name);
    }
  }
  // The caller's credentials and cookies were meant for the origin it named.
  if (originOf(*current->url) != originOf(*target)) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
      proposed.setValueForHTTPHeaderField(std::nullopt, name);
    }
  }
  const bool downgrade =
      lowercase(current->url->scheme().value_or("")) == "https" && scheme == "http";
  auto response = asHTTPURLResponse(transfer.transactions.back().response);
  if (!outbox_.delegate() || !response) {
    // Without a delegate to ask, or without an HTTP response, a redirect from https to http is not
    // followed and is delivered as the answer; a delegate is asked even about a downgrade.
    if (downgrade) return false;
    transfer.redirect.next = std::move(proposed);
    moveTo(transfer, TransferEvent::nextChosen);
    return true;
  }
  moveTo(transfer, TransferEvent::redirectRaised);
  // Dropped unanswered, the handler leaves the redirect unfollowed.
  auto once = std::make_shared<OnceHandler<std::optional<URLRequest>>>(
      [post = commands_.poster(), this,
       id = transfer.task->taskIdentifier()](std::optional<URLRequest> request) {
        // The delegate may answer on any thread; the poster runs the answer on the I/O thread, and
        // once the loop is gone it returns false and the answer goes nowhere.
        post([this, id, request = std::move(request)]() mutable {
          answerRedirect(id, std::move(request));
        });
      });
  auto task = transfer.task;
  outbox_.deliver(
      [task, response, proposed = std::move(proposed), once](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        std::function<void(std::optional<URLRequest>)> handler =
            [once](std::optional<URLRequest> request) { once->call(std::move(request)); };
        // The closure lets go of its reference, so the handler given to the delegate is what keeps
        // the OnceHandler alive.
        once.reset();
        delegate.willPerformHTTPRedirection(session, task, response, proposed, std::move(handler));
      },
      transfer.keepAlive);
  return true;
}

void Redirects::answerRedirect(std::uint64_t identifier, std::optional<URLRequest> request) {
  Transfer* found = transfers_.find(identifier);
  if (!found) return;
  Transfer& transfer = *found;
  // An answer for a transfer that left, or that no longer waits, is ignored.
  if (!awaitsRedirect(transfer.phase)) return;
  // libcurl finished the transfer while the delegate was asked, so the next request needs a load
  // of its own; otherwise updatePause lets the waiting transfer move on.
  const bool transferDone = transfer.phase == Phase::awaitingRedirectEnded;
  moveTo(transfer, TransferEvent::redirectAnswered);
  if (request) {
    // What the handler gives is loaded as it is; the body goes only where the method keeps it.
    if (!request->url) request->url = currentURL(transfer);
    transfer.redirect.next = std::move(request);
    moveTo(transfer, TransferEvent::nextChosen);
    if (transferDone) {
      setup_.loadNextRequest(transfer);
    } else {
      link_.updatePause(transfer);
    }
    return;
  }
  // Not followed: the redirect is the answer.
  disposition_.deliverResponse(transfer);
  if (transferDone) {
    // When the delegate must now decide the response's disposition, the end waits for that answer;
    // otherwise the task ends without error.
    if (transfer.phase == Phase::awaitingDisposition) {
      moveTo(transfer, TransferEvent::transferEnded);
    } else {
      ending_.finish(transfer, nullptr);
    }
    return;
  }
  link_.updatePause(transfer);
}

bool Redirects::considerAuthentication(Transfer& transfer, int status) {
  if (status != 401 || transfer.transactions.empty()) return false;
  // A challenge already waits for this transfer: its answer decides.
  if (awaitsRedirect(transfer.phase)) return true;
  auto url = currentURL(transfer);
  if (!url) return false;
  std::vector<std::string> fields;
  for (const auto& line : transfer.response.lines) {
    // "www-authenticate:" is 17 characters; each such field's value is collected in order, with
    // its leading blanks kept.
    if (lowercase(line.substr(0, 17)) == "www-authenticate:") fields.push_back(line.substr(17));
  }
  return takeStep(transfer, transfer.redirect.auth.unauthorized(
                                *url, fields, transfer.transactions.back().response,
                                configuration_.urlCredentialStorage));
}

bool Redirects::settleAuthentication(Transfer& transfer) {
  moveTo(transfer, TransferEvent::ownHandshakeEnded);
  if (!takeStep(transfer, transfer.redirect.auth.settle())) return false;
  // A raised challenge waits with the transfer marked ended, so its answer loads the next request;
  // a replay is loaded at once.
  if (transfer.phase == Phase::awaitingRedirect) {
    moveTo(transfer, TransferEvent::transferEnded);
  } else if (transfer.phase == Phase::followingRedirect) {
    setup_.loadNextRequest(transfer);
  }
  return true;
}

bool Redirects::takeStep(Transfer& transfer, HTTPAuthentication::Step step) {
  using Step = HTTPAuthentication::Step;
  // Without a delegate every challenge gets default handling.
  if (step == Step::challenge && !outbox_.delegate()) {
    // Default handling is answered in place, and its step is taken instead of the challenge.
    step = transfer.redirect.auth.answer(
        URLSessionDelegate::AuthChallengeDisposition::performDefaultHandling, std::nullopt);
  }
  switch (step) {
    case Step::deliver:
    case Step::cancel:
      return false;
    case Step::ignore:
      moveTo(transfer, TransferEvent::ownHandshakeGoesOn);
      return true;
    case Step::replay:
      // A replay sends the current request out again as the next one.
      transfer.redirect.next = currentRequest(transfer);
      moveTo(transfer, TransferEvent::nextChosen);
      return true;
    case Step::challenge:
      moveTo(transfer, TransferEvent::challengeRaised);
      raiseAuthentication(transfer);
      return true;
  }
  return false;
}

void Redirects::raiseAuthentication(Transfer& transfer) {
  // Dropped unanswered, the handler cancels.
  struct Answer {
    // The default is cancel, which matches what a handler dropped unanswered leads to.
    URLSessionDelegate::AuthChallengeDisposition disposition =
        URLSessionDelegate::AuthChallengeDisposition::cancelAuthenticationChallenge;
    std::optional<URLCredential> credential;
  };
  auto once = std::make_shared<OnceHandler<Answer>>(
      [post = commands_.poster(), this, id = transfer.task->taskIdentifier()](Answer answer) {
        post([this, id, answer = std::move(answer)]() mutable {
          answerAuthentication(id, answer.disposition, std::move(answer.credential));
        });
      });
  auto task = transfer.task;
  outbox_.deliver(
      [task, challenge = transfer.redirect.auth.challenge(), once](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        URLSessionDelegate::ChallengeHandler handler =
            [once](URLSessionDelegate::AuthChallengeDisposition disposition,
                   std::optional<URLCredential> credential) {
              once->call(Answer{disposition, std::move(credential)});
            };
        once.reset();
        delegate.didReceiveChallenge(session, task, challenge, std::move(handler));
      },
      transfer.keepAlive);
}

void Redirects::answerAuthentication(std::uint64_t identifier,
                                     URLSessionDelegate::AuthChallengeDisposition disposition,
                                     std::optional<URLCredential> credential) {
  Transfer* found = transfers_.find(identifier);
  if (!found) return;
  Transfer& transfer = *found;
  if (!awaitsRedirect(transfer.phase)) return;
  using Step = HTTPAuthentication::Step;
  switch (transfer.redirect.auth.answer(disposition, credential)) {
    case Step::challenge:
      raiseAuthentication(transfer);  // the next scheme offered
      return;
    case Step::cancel:
      moveTo(transfer, TransferEvent::cancel);
      // The handle is taken back from libcurl before the task ends as cancelled.
      link_.detach(transfer);
      ending_.finish(transfer,
                     makeError(URLError(URLError::Code::cancelled, currentURL(transfer))));
      return;
    case Step::replay:
      // No phase change comes first, so answerRedirect still finds the transfer waiting and loads
      // the current request again.
      answerRedirect(identifier, currentRequest(transfer));
      return;
    case Step::deliver:
    case Step::ignore:
      answerRedirect(identifier, std::nullopt);
      return;
  }
}

}  // namespace platform::net_detail
