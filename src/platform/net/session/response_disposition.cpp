#include "platform/net/session/response_disposition.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/detail/session_helpers.h"
#include "platform/net/session/disposition_answer.h"
#include "platform/net/session/downloads.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_timers.h"

namespace platform::net_detail {

namespace {

// How far the delegate may fall behind a data task's body before the transfer waits for it. A
// delivery costs more than its bytes (the queued call, its closure, the buffer's own block), so
// each is counted at `kDeliveryCost` besides them: a body in pieces of a byte each must not make
// the bound two orders of magnitude larger in memory than it is in bytes.
constexpr std::int64_t kMaxUndeliveredBytes = 4 << 20;
constexpr std::int64_t kDeliveryCost = 256;
// The pieces libcurl hands over in one turn join one delivery up to this size: a stream of
// small chunks crosses to the delegate queue once per turn, not once per chunk, and a large
// piece is not copied again to join another.
constexpr std::size_t kCoalescedChunkBytes = 16 << 10;

}  // namespace

std::shared_ptr<ResponseDisposition> ResponseDisposition::self() {
  auto anchor = commands_.anchor().lock();
  if (!anchor) return nullptr;
  return std::shared_ptr<ResponseDisposition>(std::move(anchor), this);
}

void ResponseDisposition::deliverResponse(Transfer& transfer) {
  moveTo(transfer, TransferEvent::responseDelivered);
  transfer.openChunk = nullptr;  // a new response's body never joins the last one's
  URLResponsePtr response;
  if (!transfer.transactions.empty() && transfer.transactions.back().response) {
    response = transfer.transactions.back().response;
  } else {
    auto url = currentURL(transfer);
    if (!url) return;
    response = std::make_shared<const HTTPURLResponse>(HTTPURLResponse::fromHeaderLines(
        *url, transfer.response.status, transfer.response.version, transfer.response.lines, true));
  }
  {
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->response = response;
    transfer.shared->bytesExpectedToReceive = response->expectedContentLength();
  }
  if (isDownload(transfer)) {
    // A download is not asked about: its body goes into the file.
    if (auto http = asHTTPURLResponse(response)) {
      downloads_.onResponse(transfer, *http);
    }
    return;
  }
  if (!outbox_.hasDelegate()) return;  // nobody to ask: the body flows
  moveTo(transfer, TransferEvent::responseRaised);

  auto answer = std::make_shared<DispositionAnswer>();
  answer->disposition = self();
  answer->shared = transfer.shared;
  answer->identifier = transfer.task->taskIdentifier();
  transfer.response.answer = answer;
  auto task = std::static_pointer_cast<URLSessionDataTask>(transfer.task);
  outbox_.deliver(
      [task, response, answer = std::move(answer)](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        std::function<void(URLSessionDelegate::ResponseDisposition)> handler =
            [hold = std::make_shared<DispositionAnswer::HandlerHold>(answer)](
                URLSessionDelegate::ResponseDisposition d) { hold->answer->give(d); };
        {
          const DispositionAnswer::InCall inCall(*answer);
          delegate.didReceiveResponse(session, task, response, std::move(handler));
        }
        if (answer->allowedDuringCall) {
          answer->allowedDuringCall = false;
          auto disposition = answer->disposition.lock();
          if (!disposition || !disposition->endOnDelegateQueue(*answer, delegate, session, task)) {
            answer->post(URLSessionDelegate::ResponseDisposition::allow);
          }
        }
      },
      transfer.keepAlive);
}

thread_local DispositionAnswer* DispositionAnswer::tlsInCall = nullptr;

void DispositionAnswer::give(URLSessionDelegate::ResponseDisposition disposition) {
  if (answered.exchange(true)) return;
  if (disposition == URLSessionDelegate::ResponseDisposition::allow && tlsInCall == this) {
    allowedDuringCall = true;  // taken up when the delegate's call returns
    return;
  }
  post(disposition);
}

void DispositionAnswer::post(URLSessionDelegate::ResponseDisposition disposition) {
  if (auto part = this->disposition.lock()) part->answerLater(identifier, disposition);
}

void ResponseDisposition::answerLater(std::uint64_t identifier,
                                      URLSessionDelegate::ResponseDisposition disposition) {
  commands_.runLater([part = self(), identifier, disposition] {
    part->answerDisposition(identifier, disposition);
  });
}

void ResponseDisposition::serveFromCache(Transfer& transfer, const URLRequest& request) {
  transfer.transactions.push_back(transfer.cache.localTransaction(request, Date::now()));
  deliverResponse(transfer);
  if (transfer.phase == Phase::awaitingDisposition) {
    moveTo(transfer, TransferEvent::transferEnded);  // the body follows the delegate's allow
    return;
  }
  ending_.finish(transfer, nullptr);
}

void ResponseDisposition::prepareEnd(Transfer& transfer) {
  // Only a plain data task whose end needs nothing more of the I/O thread: no upload stream
  // to close, no stored body to serve, no failure or bound still to report.
  if (!transfer.response.answer || transfer.task->kind() != URLSessionTask::Kind::data ||
      transfer.upload.stream || transfer.response.failureAfterHeldBody || transfer.limitError ||
      transfer.phase == Phase::cancelled || transfer.cache.deliversStoredBody()) {
    return;
  }
  const std::int64_t maximum = bodyBound(transfer, configuration_);
  if (maximum > 0 &&
      transfer.bodyReceived + static_cast<std::int64_t>(transfer.response.heldBody.size()) >
          maximum) {
    return;
  }
  DispositionAnswer& answer = *transfer.response.answer;
  answer.body = std::move(transfer.response.heldBody);
  transfer.response.heldBody.clear();
  // The cache is left as it is, for the end this thread would deliver if it took it back.
  if ((answer.proposal = transfer.cache.proposalWith(answer.body))) {
    answer.cache = transfer.cache.cache();
    answer.storeRequest = transfer.cache.storeRequest();
  }
  answer.metrics = ending_.metricsOf(transfer, Date::now());
  answer.end.store(DispositionAnswer::prepared, std::memory_order_release);
}

bool ResponseDisposition::endOnDelegateQueue(DispositionAnswer& answer,
                                             URLSessionDelegate& delegate,
                                             const std::shared_ptr<URLSession>& session,
                                             const std::shared_ptr<URLSessionDataTask>& task) {
  TaskShared& shared = *answer.shared;
  {
    std::lock_guard lock(shared.mutex);
    // Suspended, cancelled or held since the response came: the I/O thread sees to it.
    if (shared.state != URLSessionTask::State::running || shared.receiveHolds.load() > 0) {
      return false;
    }
    int prepared = DispositionAnswer::prepared;
    if (!answer.end.compare_exchange_strong(prepared, DispositionAnswer::endedOnDelegateQueue,
                                            std::memory_order_acq_rel)) {
      return false;
    }
    shared.state = URLSessionTask::State::completed;
    shared.error = nullptr;
    shared.bytesReceived += static_cast<std::int64_t>(answer.body.size());
  }
  hub_.taskCompleted(answer.identifier);
  answer.metrics.taskInterval.duration =
      std::max(0.0, Date::now() - answer.metrics.taskInterval.start);
  if (!answer.body.empty()) delegate.didReceiveOwnedData(session, task, std::move(answer.body));
  Bytes().swap(answer.body);
  if (answer.proposal) {
    askToCache(delegate, session, task, std::exchange(answer.proposal, nullptr),
               std::move(answer.cache), std::move(answer.storeRequest));
  }
  delegate.didFinishCollectingOwnedMetrics(session, task, std::move(answer.metrics));
  delegate.didCompleteWithError(session, task, nullptr);
  // The transfer itself is the I/O thread's to let go, at its next turn: nobody waits for
  // that, so the thread is not woken for it, unless the session is being invalidated, whose
  // end may wait for this transfer to go. (An invalidation that starts after the look below
  // posts a look of its own, which finds this task already taken off the hub's list.) The task
  // stops counting towards the loop's load now, for the tasks placed meanwhile.
  transfers_.taskGone(shared);
  auto settle = [part = self(), id = answer.identifier] { part->settleEnded(id); };
  commands_.runLater(std::move(settle), !hub_.invalidating());
  return true;
}

void ResponseDisposition::settleEnded(std::uint64_t identifier) {
  Transfer* transfer = transfers_.find(identifier);
  if (!transfer) return;
  transfers_.taskGone(*transfer->shared);
  transfers_.retire(identifier);
}

void ResponseDisposition::answerDisposition(std::uint64_t identifier,
                                            URLSessionDelegate::ResponseDisposition disposition) {
  Transfer* found = transfers_.find(identifier);
  if (!found) return;
  Transfer& transfer = *found;
  if (!awaitsDisposition(transfer.phase)) return;
  if (!ending_.reclaimEnd(transfer)) return;  // ended on the delegate queue
  if (disposition == URLSessionDelegate::ResponseDisposition::cancel) {
    moveTo(transfer, TransferEvent::cancel);
    {
      std::lock_guard lock(transfer.shared->mutex);
      if (transfer.shared->state != URLSessionTask::State::completed) {
        transfer.shared->state = URLSessionTask::State::canceling;
      }
    }
    ending_.finish(transfer, cancelledError(transfer));
    return;
  }
  moveTo(transfer, TransferEvent::dispositionAnswered);
  if (transfer.phase == Phase::endingAfterHeldBody && transfer.response.heldBody.empty()) {
    ending_.finish(transfer, nullptr);
    return;
  }
  if (transfer.lastActivityUptime > 0) timers_.touch(transfer);
  link_.updatePause(transfer);  // hands on a held body, and its end
}

ResponseDisposition::HandOn ResponseDisposition::handOnHeldBody(Transfer& transfer) {
  if (transfer.response.heldBody.empty() || transfer.phase == Phase::cancelled ||
      awaitsDisposition(transfer.phase) || transfer.activity == Activity::suspended ||
      transfer.shared->receiveHolds.load() > 0) {
    return {};
  }
  const auto held = transfer.response.heldBody.size();
  const size_t result =
      receiveBody(transfer, reinterpret_cast<const char*>(transfer.response.heldBody.data()), held);
  if (result == CURL_WRITEFUNC_PAUSE) return {};  // held on until the delegate catches up
  Bytes().swap(transfer.response.heldBody);
  if (result != held) {
    link_.detach(transfer);
    ending_.finish(transfer, transfer.limitError);
    return {.ended = true, .failure = std::nullopt};
  }
  if (transfer.phase == Phase::endingAfterHeldBody) {
    ending_.finish(transfer, nullptr);
    return {.ended = true, .failure = std::nullopt};
  }
  if (auto failure = transfer.response.failureAfterHeldBody) {
    transfer.response.failureAfterHeldBody.reset();
    return {.ended = true, .failure = failure};
  }
  return {};
}

size_t ResponseDisposition::receiveBody(Transfer& transfer, const char* data, size_t length) {
  if (length == 0) return 0;
  // Counted before anything is kept: a small compressed answer may decode to gigabytes.
  const std::int64_t maximum = bodyBound(transfer, configuration_);
  transfer.bodyReceived += static_cast<std::int64_t>(length);
  if (maximum > 0 && transfer.bodyReceived > maximum) {
    transfer.limitError =
        makeError(URLError(URLError::Code::dataLengthExceedsMaximum, currentURL(transfer),
                           "the body passed " + std::to_string(maximum) + " bytes"));
    return 0;
  }
  if (isDownload(transfer)) return downloads_.write(transfer, data, length);
  // A delegate that falls behind pushes the server back instead of the body piling up on its
  // queue. The bytes are left with libcurl, which hands them over again once released.
  const auto& shared = transfer.shared;
  if (shared->undeliveredBytes.load() > kMaxUndeliveredBytes) {
    // The hold is counted before its flag goes up (see the loop's header): a delegate that
    // takes the flag always finds the hold to lift.
    if (!shared->deliveryHold.load()) {
      shared->receiveHolds.fetch_add(1);
      shared->deliveryHold.store(true);
    }
    // The delegate may have caught up in between; then whoever clears the flag lifts the hold.
    if (shared->undeliveredBytes.load() > kMaxUndeliveredBytes / 2 ||
        !shared->deliveryHold.exchange(false)) {
      return CURL_WRITEFUNC_PAUSE;
    }
    shared->receiveHolds.fetch_sub(1);
  }
  {
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->bytesReceived += static_cast<std::int64_t>(length);
  }
  transfer.cache.collect(data, length);
  timers_.touch(transfer);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // Nothing else of this task was delivered since the open piece was queued (a new response
  // closes it), so joining it keeps the delegate's order.
  if (Bytes* open = outbox_.openChunk(transfer);
      open && open->size() + length <= kCoalescedChunkBytes) {
    open->insert(open->end(), bytes, bytes + length);
    shared->undeliveredBytes.fetch_add(std::int64_t(length));
    return length;
  }
  auto chunk = std::make_shared<Bytes>(bytes, bytes + length);
  Bytes* queued = chunk.get();
  // Counted before the call is queued: the delegate queue takes it off again.
  shared->undeliveredBytes.fetch_add(std::int64_t(length) + kDeliveryCost);
  auto task = std::static_pointer_cast<URLSessionDataTask>(transfer.task);
  const bool delivered = outbox_.deliver(
      [task, chunk = std::move(chunk), shared](URLSessionDelegate& delegate,
                                               const std::shared_ptr<URLSession>& session) {
        const std::int64_t cost = std::int64_t(chunk->size()) + kDeliveryCost;
        delegate.didReceiveOwnedData(session, task, std::move(*chunk));
        const auto left = shared->undeliveredBytes.fetch_sub(cost) - cost;
        if (left <= kMaxUndeliveredBytes / 2 && shared->deliveryHold.exchange(false)) {
          task->releaseReceiving();
        }
      },
      transfer.keepAlive);
  if (delivered) {
    outbox_.openChunk(transfer, queued);
  } else {
    // Nobody takes the body (no delegate): it must not count against the bound, or a body past
    // it would hold the transfer for good.
    shared->undeliveredBytes.fetch_sub(std::int64_t(length) + kDeliveryCost);
  }
  return length;
}

}  // namespace platform::net_detail
