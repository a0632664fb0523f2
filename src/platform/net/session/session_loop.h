#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/spin_wait.h"
#include "platform/net/curl_easy_pool.h"
#include "platform/net/session/curl_callbacks.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/detail/once_handler.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/task_commands.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_timers.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"

namespace platform::net_detail {

class Downloads;
class HeadReader;
class Redirects;
class ResponseDisposition;
class TlsChallenges;
class TransferDone;
class TransferEnd;
class TransferSetup;

// The I/O loop: one thread that runs a share of the session's transfers on a libcurl multi
// handle, takes commands from other threads, and hands the delegate's calls to its queue.
//
// THE PARTS. The loop owns the engine's parts and builds each with references to the parts it
// hands transfers to, and to the roles the loop itself plays for them (engine_roles.h): the
// commands run on its thread, its list of transfers, and the link of their handles to libcurl.
// (The timers alone are handed the link and the end of tasks at each walk, `fire`.)
// The delegate's calls go through its `DelegateOutbox`. A part is built after the parts it
// hands transfers to directly (see the members), and a transfer holds no pointer back to the loop
// or a part: libcurl's callbacks reach the parts of the loop whose thread runs them
// (`CallbackParts`).
//
// One road leads from a part through the loop to other parts: `updatePause`, the link's call
// that lets a transfer move on. Before it pauses or continues the handle, it hands on the body
// held for the response's disposition (`ResponseDisposition::handOnHeldBody`), and when a
// failure of libcurl's waited behind that body, judges the failure as libcurl's end of the
// transfer (`TransferDone::onDone`), a part built after every caller. Its callers are
// `TransferSetup` once an HTTP request's handle is attached, `Redirects` when an answered redirect
// goes on or is delivered while libcurl still runs the transfer, `ResponseDisposition` on the
// delegate's allow, and the loop's own commands (resume, suspend, a receive hold's change).
// Why the road is safe:
//   - it runs on the I/O thread only, as do all its callers;
//   - it ends where it began: what it reaches does not call `updatePause` again. The hand-on
//     empties the held body before it hands on the failure, so `onDone` does not find it
//     again, and a failure is all `onDone` gets here: it hands such a transfer only to
//     `TransferEnd` (with `Downloads` for what a download could continue from), never to
//     `Redirects` or `TransferSetup`, which take only transfers libcurl ended well;
//   - every caller calls it last and reads the transfer no more after it: the transfer may
//     have ended and left the list by then, and it is freed only once the loop has run the
//     commands it holds, after the caller has returned (`retire`).
//
// THE WAKE-UP PROTOCOL
//
// Who may sleep. Only the I/O thread, and only in `curl_multi_poll` at the end of a turn. Its
// spin before that never blocks, and nobody else waits on this loop. (The ThreadSanitizer
// build, which cannot pause a handshake, waits for a handshake's answer on the challenge's
// own condition variable instead; that wait checks its predicate under the challenge's lock
// and needs nothing from here.)
//
// Who must wake whom. Every other thread that leaves work for the I/O thread wakes it, by
// publishing the work first and calling `wake` after it, never the other way round:
//   - `post`, for every command: a task's resume, suspend, cancel and receive holds, the
//     delegate's answers to a response, a redirect, an HTTP challenge or a body-stream
//     request, a web socket's sends and closes, the session's invalidation. The command is
//     queued under `mutex_`.
//   - a handshake's challenge, once decided (answered, cancelled, timed out, or ended by
//     `shutdown`): its decision is written under the challenge's lock, and the paused
//     handshake reads it when libcurl resumes it in `curl_multi_perform`.
//   - `shutdown`: `stopping_` is set under `mutex_`.
// The I/O thread never has to wake itself: what it publishes during a turn raises the flag
// below, which it reads again before it sleeps.
//
// Two flags carry the protocol, both sequentially consistent:
//   the work flag  `posted_`, a count every `wake` raises by one; the I/O thread lowers the
//                  flag by taking the count as `seen_`, at the top of each turn, before it
//                  takes the commands and lets libcurl resume handshakes. The flag is up while
//                  the count is past `seen_`. (A count rather than a Boolean numbers the
//                  wakes, which lets `lostWakeUps` tell one wake from another; the protocol
//                  is the same.)
//   `asleep_`      raised by the I/O thread just before it polls; taken down by whichever side
//                  exchanges it first, and a poster that takes it down calls
//                  `curl_multi_wakeup`.
// A poster:    [publish work] -> posted_ += 1 -> if (asleep_.exchange(false)) wake-up
// The thread:  seen_ = posted_ -> [look at the work] ... asleep_ = true ->
//              if (posted_ != seen_) don't sleep, else poll -> asleep_.exchange(false)
//
// Why no wake-up can be lost. Take any piece of work and the raise of its `wake`.
//  (1) The raise comes before a turn's lowering (in the count's order of changes): then that
//      turn's look sees the work. The work and the look are ordered by the lock that guards
//      the work; had the look come first, the lowering would happen before the look, the
//      look before the work's publication, and that before the raise, so the raise would
//      come after the lowering instead.
//  (2) The raise comes after the lowering of the turn that is about to sleep. The thread's
//      `asleep_ = true` and its load of the count, and the poster's raise and exchange, are
//      four sequentially consistent operations with one total order. If the thread's load
//      comes after the poster's raise, it reads the flag up (only the thread lowers it, and
//      not before the next turn) and the thread does not sleep; the next turn is case (1). If
//      the load comes first, then `asleep_ = true` precedes the poster's exchange, which finds
//      the thread asleep and writes to libcurl's wake-up socket (unless someone took the flag
//      down first: another poster, who then sent the wake-up, or the thread itself, which
//      then did not sleep or is back from its poll). A write before the poll has begun makes the
//      poll return at once, so the thread wakes whether or not it had reached the poll. The turn
//      after is case (1) or (2) again.
// In every case the thread either sees the work in a turn it is awake for, or is woken by a
// byte on its socket: it never sleeps with work behind it.
//
// Wake-ups a thread turned out not to need are harmless: the next poll returns at once and
// the turn finds nothing. The spin's zero-timeout polls may swallow such a stray byte; that
// loses nothing, because the flag, not the socket, says whether there is work, and the spin
// reads the flag on every look. (Before this protocol a handshake's answer went to the socket
// alone, and a spin that swallowed it left the paused handshake waiting for libcurl's timer,
// about 200 ms.)
//
// Spinning. Only while the loop serves a web socket does the thread watch for work for a
// moment before it polls: an echoed message comes back within microseconds, and without the spin
// 64-byte echoes took 2.5 times the reference client's time instead of 1.7 (bench/
// web_socket_bench). For HTTP transfers it does not pay: a request takes several turns, the spin
// ran after each, and it cost more CPU than the wake-ups it saved (about a third more per
// request at concurrency 1, nothing gained with many in flight; bench/http_bench).
//
// Held calls. A web socket's send done while a receive waits for a message is told to the
// delegate queue together with the answer, which usually comes within microseconds: a turn whose
// calls may all wait so (`DelegateOutbox::onlyCallsThatMayWait`), ending with a receive waiting,
// is not handed on before its spin and its sleep, and that sleep lasts `kHoldCallsAtMost` at
// most. Whatever ends the wait (the answer, a command, the bound) starts a turn that hands on
// both turns' calls, in their order: a turn after a holding one never holds. So a held call waits
// one spin and one bounded sleep at most, also when no answer ever comes. Calls are held only
// while spinning is off (a loaded machine): there it saves the delegate queue a wake-up per echo,
// while with spinning on the answer is found by the spin anyway, and holding through it delayed
// whoever waits for the send's end by the whole spin (64-byte echoes of a web-socket request
// took half as long again on a quiet machine, bench/web_socket_request_bench). A client that sends
// one message after another, each once the last is done, while a receive waits for a peer that says
// nothing, would be held to one message per bound: a sleep that runs out on held calls therefore
// stops the holding through sleeps (the spin still holds), until a turn finds an answer right
// after calls it handed on before its sleep, as echoes do. Holding changes nothing in the
// wake-up protocol: it delays the thread's own hand-off and shortens its sleep, not its look for
// work.
//
// Quiet commands. `postQuietly` queues a command under `mutex_` and wakes nobody: the I/O
// thread takes it at its next turn, woken by anything else or by its poll's time-out (a second
// at most). The thread never goes to sleep with commands queued: its last look before the poll
// (after `asleep_ = true`, see `commandsQueued`) takes the lock and, finding any, turns again. So
// a quiet command waits only when it was queued while the thread slept. Two kinds go this way:
//   - work that nobody waits for: letting go of a transfer whose task ended on the delegate
//     queue (its completion already delivered, its count already taken off the loop's load).
//     Whatever a thread does wait for is posted with a wake-up and queued after it, so it runs
//     after it: an invalidation, which needs the ended transfers gone, the next task, which
//     takes up the handle they gave back. (Once the session is being invalidated, the
//     transfers are let go with a wake-up: the invalidation's end may wait for the last of
//     them.)
//   - a web socket's receive that only bytes still to come can answer: the socket is open,
//     watched for reading, and holds no message or unread byte. The bytes wake the thread
//     through the poll, and the turn they start takes the receive before it reads them. The
//     connection says so in a flag it sets at the end of every turn's service (and clears when
//     it ends), and the receiver reads the flag after queueing its command. Why such a receive
//     is never stranded beside a message that could answer it: if the thread's last look before
//     the poll took the lock after the receiver queued, it saw the command and turned again;
//     otherwise that look came before the queueing, so the flag the thread set for the state it
//     sleeps in was set before the receiver read it (lock order), and the receiver, finding the
//     socket unable to answer quietly, posts with a wake-up instead.
// A quiet command raises no flag, so it is never counted as a lost wake-up.
//
// A data task's delivery hold. When the delegate falls behind a body, the I/O thread holds
// the transfer itself: one receive hold, flagged by `deliveryHold`. Only the I/O thread raises
// the flag, and it counts the hold first (`receiveHolds` += 1, then the flag up); whoever takes
// the flag down (an exchange that finds it up) owns the hold and lifts it: the delegate queue
// through `releaseReceiving`, which posts its wake-up as every command does, or the I/O thread
// itself when the delegate caught up before the transfer paused. Raised the other way round, a
// delegate could take the flag between the two steps, find no hold to lift, and leave the
// transfer paused under a hold nobody owns, which the idle timer skips.
//
// `lostWakeUps` counts the turns whose poll ran out, unwoken, although a wake whose raise that
// turn had not seen was over before the thread woke: its poster exchanged `asleep_`, found it
// down, sent nothing, and so relied on the thread seeing the flag before it slept. By (2) that
// cannot happen while the protocol holds; it is what a broken protocol looks like (a look
// left out or moved before `asleep_ = true`, an exchange before the raise). A poster still
// between its raise and its exchange when the time-out came is not counted: its wake-up is
// on its way, and the work waited for the poster, not for a timer. Each such quiet wake
// leaves its number in `quietWakes_` (the largest one), which the thread reads before it
// takes `asleep_` down itself, so a wake counted against a turn was over before that turn's
// exchange. Tests hold the count at zero.
class SessionLoop final : public std::enable_shared_from_this<SessionLoop>,
                          public HubLoop,
                          public LoopCommands,
                          public TransferList,
                          public HandleLink {
 public:
  SessionLoop(std::shared_ptr<SessionHub> hub, int hostConnections);
  ~SessionLoop();

  void start(const std::shared_ptr<URLSession>& owner) override;
  // Stops the I/O thread; running transfers end without further callbacks.
  void shutdown() override;

  // Runs `command` on the I/O thread. False when the session has stopped.
  bool post(std::function<void()> command) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      commands_.push_back(std::move(command));
    }
    wake();
    return true;
  }

  // Queues `command` for the I/O thread's next turn without waking it: for work nobody waits
  // for (letting go of what an ended task held). See "Quiet commands" above. False when the
  // session has stopped.
  bool postQuietly(std::function<void()> command) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    commands_.push_back(std::move(command));
    return true;
  }

  // Tells the I/O thread that work was published for it: a command queued, a handshake's
  // answer given, the session stopping. Called after the work is visible; from any thread.
  void wake() {
    const std::uint64_t number = posted_.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (asleep_.exchange(false, std::memory_order_seq_cst)) {
      curl_multi_wakeup(multi_);
      return;
    }
    // Quiet: the thread was awake (or another poster woke it), and must see the raise itself.
    std::uint64_t last = quietWakes_.load(std::memory_order_seq_cst);
    while (last < number &&
           !quietWakes_.compare_exchange_weak(last, number, std::memory_order_seq_cst)) {
    }
  }

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
  const std::shared_ptr<SessionHub>& hub() const { return hub_; }
  std::shared_ptr<URLSessionDelegate> delegate() const { return hub_->delegate(); }
  std::shared_ptr<URLSession> owner() const { return outbox_.owner(); }
  // Where the delegate's calls go, in the order they are made.
  DelegateOutbox& outbox() { return outbox_; }

  // The share of the session's tasks this loop takes: the connections per host it may open.
  long weight() const override { return std::max(hostConnections_, 1); }
  // Tasks on this loop that have not ended: how busy it is, for placing new tasks.
  std::atomic<int>& assignedTasks() override { return assignedTasks_; }

  // Looks again whether an invalidation can be told, after everything before it.
  void checkInvalidation() override;
  // Tells the delegate that the session became invalid (the last of the loops does).
  void deliverInvalidation() override;

  // --- What a task asks for, from any thread ---
  bool resume(std::shared_ptr<URLSessionTask> task) override;
  bool suspend(std::uint64_t identifier) override;
  bool cancel(std::shared_ptr<URLSessionTask> task, int closeCode,
              std::optional<Bytes> closeReason) override;
  bool cancelProducingResumeData(
      std::shared_ptr<URLSessionTask> task,
      std::shared_ptr<OnceHandler<std::optional<Bytes>>> handler) override;
  bool receiveHoldChanged(std::uint64_t identifier) override;
  WebSocketConnection::SessionHooks webSocketHooks() override;
  // The task ended, or went away without ending: it no longer counts.
  void taskGone(TaskShared& shared) override {
    if (!shared.countedGone.exchange(true)) assignedTasks_.fetch_sub(1, std::memory_order_relaxed);
  }

  // --- Commands, run on the I/O thread ---

  // `session` was taken by the caller of `resume`, so a session dropped right after resuming
  // a task still lives until the task ends.
  void resumeTask(const std::shared_ptr<URLSessionTask>& task, std::shared_ptr<URLSession> session);
  // A receive hold changed: pause or continue reading. The change restarts the idle clock of
  // a transfer that had begun it, since the time spent held was not the server's.
  void updateReceiveHold(std::uint64_t identifier);
  void suspendTask(std::uint64_t identifier);

 private:
  // --- The roles the loop plays for its parts (engine_roles.h) ---
  bool runLater(Command command, bool quietly) override {
    return quietly ? postQuietly(std::move(command)) : post(std::move(command));
  }
  std::function<bool(Command)> poster() override {
    return [weak = weak_from_this()](Command command) {
      auto loop = weak.lock();
      return loop && loop->post(std::move(command));
    };
  }
  std::function<void()> waker() override {
    return [weak = weak_from_this()] {
      if (auto loop = weak.lock()) loop->wake();
    };
  }
  std::weak_ptr<void> anchor() override { return weak_from_this(); }
  Transfer* find(std::uint64_t identifier) override {
    auto it = transfers_.find(identifier);
    return it == transfers_.end() ? nullptr : it->second.get();
  }
  Transfer& add(const std::shared_ptr<URLSessionTask>& task,
                std::shared_ptr<URLSession> session) override;
  void retire(std::uint64_t identifier) override;
  void countWebSocket() override { ++webSocketTransfers_; }
  bool attach(Transfer& transfer) override;
  void detach(Transfer& transfer) override;
  void updatePause(Transfer& transfer) override;

  // --- The turn, step by step (see `run`) ---
  void run();
  // Lowers the work flag and takes the commands posted since the last turn; false once the
  // loop is stopping.
  bool takeCommands();
  // Runs the turn's commands, then lets go of the transfers that left since the last time:
  // during the last turn, and during these commands.
  void runCommands();
  // The web sockets to service this turn, looked up before any transfer ends in it.
  std::vector<std::shared_ptr<WebSocketConnection>> webSocketsOfTurn() const;
  // Hands each transfer libcurl ended to the part that decides what follows.
  void takeEndedTransfers();
  // Ends the transfers whose time ran out, and tries again those waiting for connectivity.
  void fireDueTimers();
  // Moves the web sockets' bytes: what they wait for, and the nearest of their deadlines.
  struct WebSocketWaits {
    std::vector<curl_waitfd> descriptors;
    double deadline = 0;
    bool messageAwaited = false;  // a receive waits on one of them
  };
  WebSocketWaits serviceWebSockets(
      const std::vector<std::shared_ptr<WebSocketConnection>>& webSockets);
  // How long the loop may sleep: until libcurl's, the timers' or a web socket's next deadline,
  // and a second at most.
  double sleepAllowance(double webSocketDeadline) const;
  // Spins briefly for a command or a ready socket; true when one came.
  bool spinForWork(std::vector<curl_waitfd>& waits);
  // Sleeps in libcurl's poll for at most `wait` seconds, unless work came after the look;
  // counts a lost wake-up if one was.
  // False when the poll ran out with nothing to wake it.
  bool sleep(std::vector<curl_waitfd>& waits, double wait, bool busy, std::int64_t spinStart);
  // Stopped: ends what is left without telling anyone.
  void endWithoutTelling();

  using Transfers = TransferMap;

  const std::shared_ptr<SessionHub> hub_;
  const URLSessionConfiguration& configuration_;  // the hub's
  const std::shared_ptr<OperationQueue> delegateQueue_;
  const int hostConnections_;  // connections per host this loop may open; 0: no bound
  std::atomic<int> assignedTasks_{0};

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  std::deque<std::function<void()>> takenCommands_;  // I/O thread only: the turn's commands
  bool stopping_ = false;
  // The wake-up protocol's two flags (see the class comment).
  std::atomic<std::uint64_t> posted_{0};
  std::uint64_t seen_ = 0;  // I/O thread only
  std::atomic<bool> asleep_{false};
  // The number of the last wake that found `asleep_` down (see `lostWakeUps` above).
  std::atomic<std::uint64_t> quietWakes_{0};
  // The flag is up: a wake came since the turn began.
  bool workPosted() const { return posted_.load(std::memory_order_seq_cst) != seen_; }
  // Commands queued since the turn took them (quiet ones included, see "Quiet commands").
  bool commandsQueued() {
    std::lock_guard lock(mutex_);
    return !commands_.empty();
  }
  // How long a turn's held calls may wait for the answer at most (see "Held calls").
  static constexpr double kHoldCallsAtMost = 0.002;
  // I/O thread only. A web socket's peer and client answer on the critical path of its
  // messages: the loop spins longer than the dispatch workers, though not through a whole round
  // trip of the client's own threads.
  SpinBudget spinBudget_{80'000};

  std::thread thread_;
  CURLM* multi_ = nullptr;

  // The parts, each built with the parts before it that it hands transfers to directly (see
  // "THE PARTS"). I/O thread only, but for the calls their headers name as taken from any
  // thread: the outbox's, the disposition's answers, a cancel for later and the TLS part's
  // `endAll`.
  DelegateOutbox outbox_;
  TransferTimers timers_{configuration_};
  // Before the transfers, so it outlives those that hand their handles back to it.
  CurlEasyPool easyPool_;
  const std::unique_ptr<Downloads> downloads_;
  const std::unique_ptr<TransferEnd> ending_;
  const std::unique_ptr<ResponseDisposition> disposition_;
  const std::unique_ptr<TransferSetup> setup_;
  const std::unique_ptr<Redirects> redirects_;
  const std::unique_ptr<HeadReader> heads_;
  const std::unique_ptr<TransferDone> done_;
  const std::unique_ptr<TlsChallenges> tls_;  // its waits are ended from any thread
  const CallbackParts callbackParts_;

  // How many of `transfers_` are web sockets, which the loop services itself every turn; the
  // loop looks for them only when there are some.
  std::size_t webSocketTransfers_ = 0;
  // The last turn held its calls through its spin (see "Held calls").
  bool heldLastTurn_ = false;
  // Held calls may also wait through the sleep: the last such sleep ended with work, or an
  // answer came right after calls that could not wait so (see "Held calls").
  bool holdAsleep_ = true;
  // The last turn handed on held calls before its sleep: this turn tells whether an answer
  // followed them.
  bool lookingForAnswer_ = false;
  Transfers transfers_;
  std::vector<std::unique_ptr<Transfer>> finished_;
};

}  // namespace platform::net_detail
