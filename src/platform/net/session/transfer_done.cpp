#include "platform/net/session/transfer_done.h"

#include "platform/net/session/downloads.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/redirects.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_setup.h"

namespace platform::net_detail {

namespace {

// How a transfer ended in libcurl, decided once from its state and libcurl's result.
enum class Ending {
  webSocketConnected,   // a web socket's upgrade is through: the handle stays for its frames
  cancelled,            // its end was reported already
  failedAfterHeldBody,  // the failure waits behind the body held for the disposition
  overBound,            // the body passed its bound, or could not be kept
  downloadWritten,      // a download's body is in its file, or writing it failed
  bodyExhausted,        // the upload's body would have had to be sent again
  bodyUnreadable,       // reading the upload's body failed
  tooManyRedirects,
  ownHandshakeOver,   // libcurl's own handshake ended with a 401 that is now judged
  redirectUndecided,  // the delegate has yet to answer the redirect or the challenge
  nextRequest,        // the next request goes out
  answered,           // the response is the task's
  failed,             // libcurl failed it
};

Ending endingOf(const Transfer& transfer, CURLcode result) {
  const bool ok = result == CURLE_OK;
  const Phase phase = transfer.phase;
  if (phase == Phase::cancelled) return Ending::cancelled;
  if (transfer.webSocket && ok) return Ending::webSocketConnected;
  if (!ok && !transfer.response.heldBody.empty()) return Ending::failedAfterHeldBody;
  if (transfer.limitError) return Ending::overBound;
  // A download whose head led elsewhere goes on to the next request like any other task.
  if (isDownload(transfer) && !awaitsRedirect(phase) && !drainsBody(phase) &&
      (ok || transfer.download.error)) {
    return Ending::downloadWritten;
  }
  if (transfer.life.bodySupply == BodySupply::exhausted) return Ending::bodyExhausted;
  if (transfer.upload.error) return Ending::bodyUnreadable;
  if (!ok) return Ending::failed;
  switch (phase) {
    case Phase::refusingRedirect:
      return Ending::tooManyRedirects;
    case Phase::inOwnHandshake:
      return Ending::ownHandshakeOver;
    case Phase::awaitingRedirect:
      return Ending::redirectUndecided;
    case Phase::followingRedirect:
      return Ending::nextRequest;
    default:
      return Ending::answered;
  }
}

}  // namespace

void TransferDone::onDone(Transfer& transfer, CURLcode result) {
  const Ending ending = endingOf(transfer, result);
  if (ending == Ending::webSocketConnected) {
    transfer.webSocket->connected(transfer.easy);
    return;
  }
  link_.detach(transfer);
  // A head cut short keeps none of the cookies it set.
  if (result != CURLE_OK && transfer.life.head == Head::reading && transfer.cookieJar) {
    transfer.cookieJar->headFailed(transfer.easy, transfer.response.lines);
  }
  switch (ending) {
    case Ending::webSocketConnected:
    case Ending::cancelled:
      return;
    case Ending::failedAfterHeldBody:
      transfer.response.failureAfterHeldBody = result;
      return;
    case Ending::overBound:
      return ending_.finish(transfer, transfer.limitError);
    case Ending::downloadWritten:
      if (transfer.life.delivery == Delivery::pending && result == CURLE_OK) {
        disposition_.deliverResponse(transfer);
      }
      if (transfer.download.error) return ending_.finish(transfer, transfer.download.error);
      return ending_.finish(transfer, downloads_.complete(transfer));
    case Ending::bodyExhausted:
      return ending_.finish(transfer, makeError(URLError(URLError::Code::requestBodyStreamExhausted,
                                                         currentURL(transfer),
                                                         "the body stream cannot be sent again")));
    case Ending::bodyUnreadable:
      return ending_.finish(transfer, ending_.bodyReadError(transfer));
    case Ending::tooManyRedirects:
      if (const auto& target = transfer.redirect.refusedTarget) {
        return ending_.finish(transfer,
                              makeError(URLError(URLError::Code::unsupportedURL, *target,
                                                 "the server redirected to an address that is "
                                                 "not HTTP")));
      }
      return ending_.finish(
          transfer, makeError(URLError(URLError::Code::httpTooManyRedirects, currentURL(transfer),
                                       "more than 16 redirects")));
    case Ending::ownHandshakeOver:
      if (redirects_.settleAuthentication(transfer)) return;
      return endWithResponse(transfer);  // its 401 is the answer
    case Ending::redirectUndecided:
      return moveTo(transfer, TransferEvent::transferEnded);
    case Ending::nextRequest:
      return setup_.loadNextRequest(transfer);
    case Ending::answered:
      return endWithResponse(transfer);
    case Ending::failed:
      return ending_.endWithFailure(transfer, result);
  }
}

void TransferDone::endWithResponse(Transfer& transfer) {
  if (transfer.life.delivery == Delivery::pending) disposition_.deliverResponse(transfer);
  if (transfer.phase == Phase::awaitingDisposition || !transfer.response.heldBody.empty()) {
    const bool awaited = transfer.phase == Phase::awaitingDisposition;
    moveTo(transfer, TransferEvent::transferEnded);
    if (awaited) disposition_.prepareEnd(transfer);
    return;
  }
  ending_.finish(transfer, nullptr);
}

}  // namespace platform::net_detail
