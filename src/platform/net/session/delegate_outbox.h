#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/net/url_session.h"

namespace platform::net_detail {

class SessionHub;
struct Transfer;

// Where a loop's calls to the delegate go: queued in the order they are made and handed to the
// delegate queue.
//
// Calls made on the loop's I/O thread are gathered over the loop's turn and handed to the
// delegate queue a few at a time when the turn ends (`flush`), in the order they were made:
// fewer queue hand-offs than one per callback, and the delegate and the session are looked up
// once per turn. Calls from other threads go at once.
class DelegateOutbox {
 public:
  explicit DelegateOutbox(const std::shared_ptr<SessionHub>& hub);
  DelegateOutbox(const DelegateOutbox&) = delete;
  DelegateOutbox& operator=(const DelegateOutbox&) = delete;

  // The session the calls name when nobody names another: the owner, once the loop starts.
  void setOwner(const std::shared_ptr<URLSession>& owner) { owner_ = owner; }
  std::shared_ptr<URLSession> owner() const { return owner_.lock(); }
  // The calling thread is (or stops being) the I/O thread whose turns gather the calls.
  void gatherOnThisThread() { tlsGathering = this; }
  void stopGathering() { tlsGathering = nullptr; }

  // The delegate, if the session still has one; whether it has one, without taking hold of it.
  std::shared_ptr<URLSessionDelegate> delegate() const;
  bool hasDelegate() const;
  const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
  // The session a transfer's calls name: the one that keeps it alive, else the owner.
  std::shared_ptr<URLSession> sessionOf(const Transfer& transfer) const;

  // Delivers `call` on the delegate queue, after everything delivered before it, when there is
  // a delegate and a session to name; false when it was not queued.
  template <class Call>
  bool deliver(Call&& call, std::shared_ptr<URLSession> session = nullptr) {
    if (tlsGathering == this) {
      if (!turn_.ready && !prepareTurn(std::move(session))) return false;
      turn_.calls.emplace_back(
          [call = std::forward<Call>(call)](URLSessionDelegate* delegate,
                                            const std::shared_ptr<URLSession>& session) mutable {
            call(*delegate, session);
          });
      turn_.urgent = true;
      return true;
    }
    auto delegate = this->delegate();
    if (!delegate) return false;
    if (!session) session = owner_.lock();
    if (!session) return false;
    delegateQueue_->addOperation(
        [delegate = std::move(delegate), session = std::move(session),
         call = std::forward<Call>(call)]() mutable { call(*delegate, session); });
    return true;
  }

  // Runs `call` on the delegate queue whether or not there is a delegate, after whatever was
  // delivered before it. A call that `mayWait` is one nobody is likely to be waiting for (a web
  // socket's send done while a receive waits for the answer): the loop may hold a turn made of
  // such calls alone for the next turn's calls, so both cross in one hand-off.
  void onDelegateQueue(std::function<void()> call, bool mayWait = false);
  // The turn gathered calls, and every one of them may wait.
  bool onlyCallsThatMayWait() const { return !turn_.calls.empty() && !turn_.urgent; }
  // The turn gathered a call that may not wait (a web socket's message, among others).
  bool hasUrgentCalls() const { return turn_.urgent; }

  // Hands the calls gathered this turn to the delegate queue, a few per operation; their
  // answer may then be waited for within the turn.
  void flush();

  // The body piece `transfer` queued this turn, still open to the turn's later pieces; none
  // once the turn's calls went to the delegate queue.
  Bytes* openChunk(const Transfer& transfer) const;
  void openChunk(Transfer& transfer, Bytes* chunk);

 private:
  // The delegate and the session this turn's calls go to; false when there is none.
  bool prepareTurn(std::shared_ptr<URLSession> session);

  // The outbox whose I/O thread the calling thread is, if any.
  static thread_local const DelegateOutbox* tlsGathering;

  const std::shared_ptr<SessionHub> hub_;
  const std::shared_ptr<OperationQueue> delegateQueue_;
  std::weak_ptr<URLSession> owner_;
  // Calls made during the current turn, not yet handed to the delegate queue. Those made by
  // `onDelegateQueue` do not look at the delegate, which may be missing.
  struct Turn {
    bool ready = false;   // `delegate` and `session` were looked up this turn
    bool urgent = false;  // a call that may not wait was gathered
    std::shared_ptr<URLSessionDelegate> delegate;
    std::shared_ptr<URLSession> session;
    std::vector<std::function<void(URLSessionDelegate*, const std::shared_ptr<URLSession>&)>> calls;
  };
  Turn turn_;
  // Counts the hand-offs of `turn_`: a piece queued under an older number is gone.
  std::uint64_t turnNumber_ = 1;
};

// The body went out as far as `uploaded`: the task counts it, and the delegate hears of the
// step.
void reportSent(DelegateOutbox& outbox, Transfer& transfer, curl_off_t uploaded);

}  // namespace platform::net_detail
