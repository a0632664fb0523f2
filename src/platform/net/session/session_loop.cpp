#include "platform/net/session/session_loop.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/dispatch/spin_wait.h"
#include "platform/foundation/process_info.h"
#include "platform/net/session/downloads.h"
#include "platform/net/session/head_reader.h"
#include "platform/net/session/redirects.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/tls_challenges.h"
#include "platform/net/session/transfer_done.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_setup.h"
#include "platform/net/tls_challenge.h"
#include "platform/net/web_socket_connection.h"

namespace platform::net_detail {

namespace {
std::atomic<std::uint64_t> gLostWakeUps{0};
}  // namespace

std::uint64_t lostWakeUps() {
  return gLostWakeUps.load(std::memory_order_relaxed);
}

SessionLoop::SessionLoop(std::shared_ptr<SessionHub> hub, int hostConnections)
    : hub_(std::move(hub)),
      configuration_(hub_->configuration()),
      delegateQueue_(hub_->delegateQueue()),
      hostConnections_(hostConnections),
      outbox_(hub_),
      downloads_(std::make_unique<Downloads>(outbox_, timers_)),
      ending_(std::make_unique<TransferEnd>(configuration_, outbox_, *this, *this, *this, *hub_,
                                            timers_, *downloads_)),
      disposition_(std::make_unique<ResponseDisposition>(
          configuration_, outbox_, *this, *this, *this, *hub_, timers_, *downloads_, *ending_)),
      setup_(std::make_unique<TransferSetup>(configuration_, outbox_, *this, *this, *this, *hub_,
                                             timers_, easyPool_, *downloads_, *ending_,
                                             *disposition_)),
      redirects_(std::make_unique<Redirects>(configuration_, outbox_, *this, *this, *this, *ending_,
                                             *disposition_, *setup_)),
      heads_(std::make_unique<HeadReader>(outbox_, *redirects_, *disposition_)),
      done_(std::make_unique<TransferDone>(*this, *ending_, *downloads_, *disposition_, *redirects_,
                                           *setup_)),
      tls_(std::make_unique<TlsChallenges>(configuration_, outbox_, *this, timers_, *ending_)),
      callbackParts_{*heads_, timers_, *disposition_, outbox_} {}

SessionLoop::~SessionLoop() {
  if (multi_) curl_multi_cleanup(multi_);
}

void SessionLoop::start(const std::shared_ptr<URLSession>& owner) {
  outbox_.setOwner(owner);
  multi_ = curl_multi_init();
  if (hostConnections_ > 0) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(hostConnections_));
  }
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->run(); });
}

void SessionLoop::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  tls_->endAll();
  wake();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // the loop ends after this turn, holding its own reference
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

// One turn: the commands, libcurl's work, the transfers it ended, the timers, the web sockets,
// the delegate's calls handed on; then a sleep until there is work again.
void SessionLoop::run() {
  pthread_setname_np(pthread_self(), "tovarine-io");
  outbox_.gatherOnThisThread();
  serveCallbacksOnThisThread(&callbackParts_);
  tls_->serveOnThisThread();
  while (takeCommands()) {
    // Only a loop serving web sockets spins before it sleeps (see "Spinning" in the header).
    const bool busy = webSocketTransfers_ > 0;
    runCommands();
    int running = 0;
    curl_multi_perform(multi_, &running);
    const auto webSockets = webSocketsOfTurn();
    takeEndedTransfers();
    fireDueTimers();
    auto waits = serviceWebSockets(webSockets);
    const double wait = sleepAllowance(waits.deadline);
    // Calls that may wait are held through the spin, and while answers keep coming through a
    // bounded sleep, at most; never twice running (see "Held calls" in the header).
    if (lookingForAnswer_ && outbox_.hasUrgentCalls()) holdAsleep_ = true;
    lookingForAnswer_ = false;
    // Only while spinning is off: a spin finds the answer soon anyway, and holding through it
    // delays whoever waits for the send's end by the whole spin.
    const bool hold = busy && wait > 0 && waits.messageAwaited && !heldLastTurn_ &&
                      outbox_.onlyCallsThatMayWait() &&
                      !spin_detail::allowed(spin_detail::nowNanos());
    heldLastTurn_ = hold;
    if (!hold) outbox_.flush();
    // A web socket's next message (the peer's answer, the client's next send) usually comes
    // within microseconds: watching for it saves a wake-up through the poll.
    const std::int64_t spinStart = spin_detail::nowNanos();
    if (wait > 0 && busy && spinForWork(waits.descriptors)) continue;
    if (hold && !holdAsleep_) {
      outbox_.flush();
      heldLastTurn_ = false;
      lookingForAnswer_ = true;
    }
    const bool heldAsleep = hold && holdAsleep_;
    const bool woken = sleep(waits.descriptors,
                             heldAsleep ? std::min(wait, kHoldCallsAtMost) : wait, busy, spinStart);
    if (heldAsleep && !woken) holdAsleep_ = false;
  }
  endWithoutTelling();
  TlsChallenges::stopServing();
  serveCallbacksOnThisThread(nullptr);
  outbox_.stopGathering();
  std::deque<std::function<void()>> leftover;
  {
    std::lock_guard lock(mutex_);
    leftover.swap(commands_);
  }
}

bool SessionLoop::takeCommands() {
  // Cleared before the thread looks at its work, so that whatever is published from here on
  // raises it again and is seen before the thread sleeps.
  seen_ = posted_.load(std::memory_order_seq_cst);
  // The two lists trade places every turn, keeping their memory.
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  takenCommands_.swap(commands_);
  return true;
}

void SessionLoop::runCommands() {
  for (auto& command : takenCommands_)
    command();
  takenCommands_.clear();
  finished_.clear();
}

std::vector<std::shared_ptr<WebSocketConnection>> SessionLoop::webSocketsOfTurn() const {
  std::vector<std::shared_ptr<WebSocketConnection>> webSockets;
  if (webSocketTransfers_ > 0) {
    for (auto& [identifier, transfer] : transfers_) {
      if (transfer->webSocket) webSockets.push_back(transfer->webSocket);
    }
  }
  return webSockets;
}

void SessionLoop::takeEndedTransfers() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode result = message->data.result;
    if (transfer) done_->onDone(*transfer, result);
  }
}

void SessionLoop::fireDueTimers() {
  if (systemUptime() >= timers_.due()) timers_.fire(transfers_, *this, *ending_);
}

SessionLoop::WebSocketWaits SessionLoop::serviceWebSockets(
    const std::vector<std::shared_ptr<WebSocketConnection>>& webSockets) {
  // Web sockets move their bytes themselves, over the sockets libcurl opened.
  WebSocketWaits waits;
  for (auto& webSocket : webSockets) {
    webSocket->service();
    if (auto wait = webSocket->waitDescriptor()) waits.descriptors.push_back(*wait);
    waits.messageAwaited = waits.messageAwaited || webSocket->awaitsMessage();
    webSocket->publishQuietReceives();
    const double next = webSocket->deadline();
    if (next > 0 && (waits.deadline == 0 || next < waits.deadline)) waits.deadline = next;
  }
  return waits;
}

double SessionLoop::sleepAllowance(double webSocketDeadline) const {
  long curlTimeout = -1;
  curl_multi_timeout(multi_, &curlTimeout);
  double wait = 1.0;
  if (curlTimeout >= 0) wait = std::min(wait, static_cast<double>(curlTimeout) / 1000.0);
  wait = std::min(wait, std::max(0.0, timers_.due() - systemUptime()));
  if (webSocketDeadline > 0) {
    wait = std::min(wait, std::max(0.0, webSocketDeadline - systemUptime()));
  }
  return wait;
}

bool SessionLoop::sleep(std::vector<curl_waitfd>& waits, double wait, bool busy,
                        std::int64_t spinStart) {
  // Asleep from here: the last look at the flag comes after the store, so any work it misses
  // is published after the store and its poster sees the thread asleep.
  asleep_.store(true, std::memory_order_seq_cst);
  if (workPosted() || commandsQueued()) {
    asleep_.store(false, std::memory_order_relaxed);
    return true;
  }
  int ready = 0;
  const int waitMillis = static_cast<int>(wait * 1000.0 + 0.999);
  const std::int64_t pollStart = spin_detail::nowNanos();
  curl_multi_poll(multi_, waits.data(), static_cast<unsigned>(waits.size()), waitMillis, &ready);
  // Read before the thread takes `asleep_` down: a quiet wake it names was over by then.
  const std::uint64_t quiet = quietWakes_.load(std::memory_order_seq_cst);
  // A poster that found the thread asleep took the flag down and sent the wake-up.
  const bool woken = !asleep_.exchange(false, std::memory_order_seq_cst);
  const bool timedOut = ready == 0 && !woken &&
                        spin_detail::nowNanos() - pollStart >= std::int64_t(waitMillis) * 1'000'000;
  if (timedOut && quiet > seen_) gLostWakeUps.fetch_add(1, std::memory_order_relaxed);
  // Woken by work, not by the clock: a longer spin would have caught it.
  if (busy && (ready > 0 || woken)) {
    spinBudget_.cameAfterSpin(spin_detail::nowNanos() - spinStart);
  }
  return ready > 0 || woken;
}

void SessionLoop::endWithoutTelling() {
  // The session is gone. Handshakes that wait for an answer were told to give up; one more
  // turn lets them unwind.
  tls_->endAll();
  {
    int running = 0;
    curl_multi_perform(multi_, &running);
  }
  for (auto& [identifier, transfer] : transfers_) {
    detach(*transfer);
    ending_->finishQuietly(*transfer);
    if (transfer->webSocket) {
      transfer->webSocket->ended(makeError(URLError(URLError::Code::cancelled)));
    }
  }
  transfers_.clear();
  webSocketTransfers_ = 0;
  finished_.clear();
  outbox_.flush();
}

bool SessionLoop::spinForWork(std::vector<curl_waitfd>& waits) {
  int looks = 0;
  return spinUntil(spinBudget_, [&] {
    if (posted_.load(std::memory_order_acquire) != seen_) return true;
    // A look at the sockets is a system call: one every few microseconds.
    if (++looks % 32 != 0) return false;
    int ready = 0;
    curl_multi_poll(multi_, waits.data(), static_cast<unsigned>(waits.size()), 0, &ready);
    return ready > 0;
  });
}

void SessionLoop::resumeTask(const std::shared_ptr<URLSessionTask>& task,
                             std::shared_ptr<URLSession> session) {
  Transfer* transfer = find(task->taskIdentifier());
  if (!transfer) {
    {
      // Suspended and resumed again while it was ending: it reported already, and must not
      // run a second time.
      const auto& shared = TaskInternals::shared(*task);
      std::lock_guard lock(shared->mutex);
      if (shared->state == URLSessionTask::State::completed) return;
    }
    Transfer& added = add(task, std::move(session));
    if (task->kind() == URLSessionTask::Kind::webSocket) {
      setup_->setUpWebSocket(added);
    } else {
      setup_->setUp(added);
    }
    return;
  }
  if (!tryMove(*transfer, TransferEvent::resume)) return;  // cancelled
  if (transfer->webSocket) transfer->webSocket->setSuspended(false);
  transfer->keepAlive = std::move(session);
  if (transfer->lastActivityUptime > 0) timers_.touch(*transfer);
  updatePause(*transfer);
}

Transfer& SessionLoop::add(const std::shared_ptr<URLSessionTask>& task,
                           std::shared_ptr<URLSession> session) {
  auto& transfer = transfers_[task->taskIdentifier()];
  transfer = std::make_unique<Transfer>();
  transfer->task = task;
  transfer->shared = TaskInternals::shared(*task);
  transfer->keepAlive = session ? std::move(session) : outbox_.owner();
  return *transfer;
}

void SessionLoop::retire(std::uint64_t identifier) {
  auto it = transfers_.find(identifier);
  if (it != transfers_.end()) {
    // The transfer may still be referenced by the caller's frame; it goes at the next turn.
    if (it->second->webSocket) --webSocketTransfers_;
    finished_.push_back(std::move(it->second));
    transfers_.erase(it);
  }
  checkInvalidation();
}

void SessionLoop::detach(Transfer& transfer) {
  if (transfer.link != Link::attached) return;
  curl_multi_remove_handle(multi_, transfer.easy);
  moveTo(transfer, TransferEvent::detach);
}

bool SessionLoop::attach(Transfer& transfer) {
  if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) return false;
  moveTo(transfer, TransferEvent::attach);
  return true;
}

void SessionLoop::updatePause(Transfer& transfer) {
  const auto handOn = disposition_->handOnHeldBody(transfer);
  // The failure that waited behind the held body ends the transfer as libcurl's end would.
  if (handOn.failure) return done_->onDone(transfer, *handOn.failure);
  if (handOn.ended) return;
  if (!transfer.easy || transfer.link != Link::attached) return;
  if (transfer.activity == Activity::suspended) {
    curl_easy_pause(transfer.easy, CURLPAUSE_ALL);
    transfer.keepAlive.reset();
  } else if (transfer.shared->receiveHolds.load() > 0) {
    curl_easy_pause(transfer.easy, CURLPAUSE_RECV);
  } else if (!awaitsDisposition(transfer.phase) && !awaitsRedirect(transfer.phase)) {
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
  }
}

void SessionLoop::updateReceiveHold(std::uint64_t identifier) {
  auto it = transfers_.find(identifier);
  if (it == transfers_.end() || it->second->phase == Phase::cancelled) return;
  Transfer& transfer = *it->second;
  if (transfer.lastActivityUptime > 0) timers_.touch(transfer);
  updatePause(transfer);
}

void SessionLoop::suspendTask(std::uint64_t identifier) {
  auto it = transfers_.find(identifier);
  if (it == transfers_.end()) return;
  Transfer& transfer = *it->second;
  if (!tryMove(transfer, TransferEvent::suspend)) return;  // cancelled
  if (transfer.webSocket) transfer.webSocket->setSuspended(true);
  updatePause(transfer);
}

void SessionLoop::checkInvalidation() {
  if (!hub_->invalidating() || hub_->hasLiveTasks()) return;
  hub_->invalidateOnce();
}

void SessionLoop::deliverInvalidation() {
  auto hub = hub_;
  const bool delivered = outbox_.deliver(
      [hub](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
        delegate.didBecomeInvalidWithError(session, nullptr);
        hub->releaseDelegate();
      });
  if (!delivered) hub->releaseDelegate();
}

bool SessionLoop::resume(std::shared_ptr<URLSessionTask> task) {
  auto session = owner();
  return session && post([loop = this, task = std::move(task), session = std::move(session)] {
           loop->resumeTask(task, session);
         });
}

bool SessionLoop::suspend(std::uint64_t identifier) {
  return post([loop = this, identifier] { loop->suspendTask(identifier); });
}

bool SessionLoop::cancel(std::shared_ptr<URLSessionTask> task, int closeCode,
                         std::optional<Bytes> closeReason) {
  return post([ending = ending_.get(), task = std::move(task), closeCode,
               closeReason = std::move(closeReason)]() mutable {
    ending->cancel(task, closeCode, std::move(closeReason));
  });
}

bool SessionLoop::cancelProducingResumeData(
    std::shared_ptr<URLSessionTask> task,
    std::shared_ptr<OnceHandler<std::optional<Bytes>>> handler) {
  return post([ending = ending_.get(), task = std::move(task), handler = std::move(handler)] {
    ending->cancelProducingResumeData(task, handler);
  });
}

bool SessionLoop::receiveHoldChanged(std::uint64_t identifier) {
  return post([loop = this, identifier] { loop->updateReceiveHold(identifier); });
}

WebSocketConnection::SessionHooks SessionLoop::webSocketHooks() {
  return {
      [weak = weak_from_this()](std::function<void()> command) {
        auto loop = weak.lock();
        return loop && loop->post(std::move(command));
      },
      [weak = weak_from_this()](std::function<void()> command) {
        auto loop = weak.lock();
        return loop && loop->postQuietly(std::move(command));
      },
      [weak = weak_from_this(), queue = delegateQueue()](std::function<void()> call, bool mayWait) {
        if (auto loop = weak.lock()) {
          loop->outbox_.onDelegateQueue(std::move(call), mayWait);
        } else {
          queue->addOperation(std::move(call));
        }
      }};
}

}  // namespace platform::net_detail
