/*
 * Implements the outbox's two routes for delegate calls. On any thread but the one that called
 * gatherOnThisThread, a call goes straight onto the delegate queue. On that I/O thread it is
 * appended to turn_ and leaves only when flush runs. prepareTurn looks up the delegate and the
 * session once per turn. flush packs the gathered calls into operations, then resets turn_ and
 * advances turnNumber_, which retires every chunk opened under the old number. reportSent turns
 * upload progress into delegate calls through deliver.
 */
#include "platform/net/session/delegate_outbox.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "platform/net/session/session_hub.h"
#include "platform/net/session/transfer.h"

namespace platform::net_detail {

// Set per thread, so only the I/O thread that called gatherOnThisThread finds its own outbox here;
// every other thread takes the immediate path.
thread_local const DelegateOutbox* DelegateOutbox::tlsGathering = nullptr;

DelegateOutbox::DelegateOutbox(const std::shared_ptr<SessionHub>& hub)
    : hub_(hub), delegateQueue_(hub->delegateQueue()) {}

std::shared_ptr<URLSessionDelegate> DelegateOutbox::delegate() const {
  return hub_->delegate();
}

bool DelegateOutbox::hasDelegate() const {
  return hub_->hasDelegate();
}

std::shared_ptr<URLSession> DelegateOutbox::sessionOf(const Transfer& transfer) const {
  // keepAlive wins; otherwise owner_ is locked, which yields null once the session is gone.
  return transfer.keepAlive ? transfer.keepAlive : owner_.lock();
}

void DelegateOutbox::onDelegateQueue(std::function<void()> call, bool mayWait) {
  // Off the gathering thread there is no turn to join, so the call is queued at once, whether or
  // not a delegate exists.
  if (tlsGathering != this) {
    delegateQueue_->addOperation(std::move(call));
    return;
  }
  // One call that may not wait makes the whole turn urgent, so onlyCallsThatMayWait is false for
  // it.
  if (!mayWait) turn_.urgent = true;
  turn_.calls.emplace_back(
      [call = std::move(call)](URLSessionDelegate*, const std::shared_ptr<URLSession>&) {
        call();
      });
}

Bytes* DelegateOutbox::openChunk(const Transfer& transfer) const {
  // A chunk recorded under an earlier turn number already left with that turn's calls, so it is
  // reported as none rather than appended to.
  return transfer.openChunkTurn == turnNumber_ ? transfer.openChunk : nullptr;
}

void DelegateOutbox::openChunk(Transfer& transfer, Bytes* chunk) {
  transfer.openChunk = chunk;
  transfer.openChunkTurn = turnNumber_;
}

bool DelegateOutbox::prepareTurn(std::shared_ptr<URLSession> session) {
  auto delegate = this->delegate();
  if (!delegate) return false;
  if (!session) session = owner_.lock();
  // On failure turn_.ready stays false, so the next deliver in the same turn looks both up again.
  if (!session) return false;
  turn_.delegate = std::move(delegate);
  turn_.session = std::move(session);
  turn_.ready = true;
  return true;
}

void DelegateOutbox::flush() {
  auto& turn = turn_;
  // A few calls per operation: the delegate queue shares its thread with other work (a
  // client's own requests being set up), which must not wait behind a whole busy turn.
  constexpr std::size_t kCallsPerOperation = 4;
  // With ten gathered calls this queues three operations of 4, 4 and 2 calls, in order, each
  // holding the turn's delegate and session.
  for (std::size_t first = 0; first < turn.calls.size(); first += kCallsPerOperation) {
    const std::size_t last = std::min(turn.calls.size(), first + kCallsPerOperation);
    std::vector<std::function<void(URLSessionDelegate*, const std::shared_ptr<URLSession>&)>> calls(
        std::make_move_iterator(turn.calls.begin() + std::ptrdiff_t(first)),
        std::make_move_iterator(turn.calls.begin() + std::ptrdiff_t(last)));
    delegateQueue_->addOperation(
        [delegate = turn.delegate, session = turn.session, calls = std::move(calls)]() mutable {
          for (auto& call : calls) {
            call(delegate.get(), session);
            call = nullptr;  // what it holds goes as soon as it has run, as it did on its own
          }
        });
  }
  // Dropping the turn releases its delegate and session and clears ready and urgent; the new
  // number retires every chunk opened this turn.
  turn = Turn{};
  ++turnNumber_;
}

void reportSent(DelegateOutbox& outbox, Transfer& transfer, curl_off_t uploaded) {
  {
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->bytesSent = uploaded;
  }
  // A body sent again (after a redirect) counts afresh.
  if (uploaded < transfer.upload.reportedSent) transfer.upload.reportedSent = 0;
  const std::int64_t step = uploaded - transfer.upload.reportedSent;
  // Progress that repeats the last count delivers nothing.
  if (step <= 0) return;
  transfer.upload.reportedSent = uploaded;
  auto task = transfer.task;
  const std::int64_t total = uploaded;
  // Negative when the body's length is unknown and it goes out chunked.
  const std::int64_t expected = transfer.upload.length;
  outbox.deliver(
      [task, step, total, expected](URLSessionDelegate& delegate,
                                    const std::shared_ptr<URLSession>& session) {
        delegate.didSendBodyData(session, task, step, total, expected);
      },
      transfer.keepAlive);
}

}  // namespace platform::net_detail
