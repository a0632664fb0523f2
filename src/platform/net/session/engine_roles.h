#pragma once

// The roles the I/O loop plays for the engine's parts, and the two a part plays for those that
// must not know it whole (`TaskEnding`, `HeadLines`). A part is built with references to the
// other parts it hands transfers to, and to the few of these roles it uses; none reaches the
// loop whole. The unit tests of the parts whose work is decided without libcurl stand in for
// the roles they use (tests/platform/net): `TransferTimers`; `Redirects`, but for what follows
// once libcurl ended the transfer (the next request on a fresh handle, the end of libcurl's own
// handshake); `ResponseDisposition`, but for the cache's part (a response served from it, a
// proposal to store) and the joining of a turn's body pieces; `TransferEnd`, but for what a
// handle, a download's file, a web socket or a handshake's wait adds to an end. The
// integration tests cover those.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/net/url_error.h"
#include "platform/net/url_session.h"

namespace platform::net_detail {

struct TaskShared;
struct Transfer;

// What runs work on the I/O thread, from any thread.
class LoopCommands {
 public:
  using Command = std::function<void()>;

  // Runs `command` on the I/O thread; `quietly` without waking it, for work nobody waits for
  // (see the loop's "Quiet commands"). False when the loop has stopped.
  virtual bool runLater(Command command, bool quietly = false) = 0;
  // The same, from a closure that may outlive the loop: false once the loop is gone.
  virtual std::function<bool(Command)> poster() = 0;
  // What makes the loop look again at what it waits for, from any thread, for as long as the
  // loop lives (nothing after).
  virtual std::function<void()> waker() = 0;
  // What keeps the loop, and with it its parts, alive: for an answer that may come from any
  // thread after the loop is gone.
  virtual std::weak_ptr<void> anchor() = 0;

 protected:
  ~LoopCommands() = default;
};

// The loop's list of transfers, one per task it runs.
class TransferList {
 public:
  // The transfer of the task `identifier`, if it has not left.
  virtual Transfer* find(std::uint64_t identifier) = 0;
  // A transfer for `task`, which keeps `session` alive while it may call the delegate.
  virtual Transfer& add(const std::shared_ptr<URLSessionTask>& task,
                        std::shared_ptr<URLSession> session) = 0;
  // The transfer of the task `identifier` leaves the list, and an invalidation waiting for it
  // may then be told. It is freed only once the loop has run the commands it holds (the turn's
  // own, when a command retired it; else the next turn's): its caller may still hold it.
  virtual void retire(std::uint64_t identifier) = 0;
  // The task ended, or went away without ending: it no longer counts among the loop's.
  virtual void taskGone(TaskShared& shared) = 0;
  // A transfer of the list became a web socket, which the loop services every turn.
  virtual void countWebSocket() = 0;

 protected:
  ~TransferList() = default;
};

// The link between a transfer's easy handle and libcurl's multi handle.
class HandleLink {
 public:
  // Hands the transfer's handle to libcurl (false when libcurl did not take it), or takes it
  // back.
  virtual bool attach(Transfer& transfer) = 0;
  virtual void detach(Transfer& transfer) = 0;
  // The transfer pauses or moves on as its task, its holds and its phase now say; first, once
  // the task may receive, the body held for its response's disposition is handed on with the
  // end that waited behind it. The one call of a role that reaches other parts (see "THE
  // PARTS" in session_loop.h): the transfer may have ended when it returns, so it comes last.
  virtual void updatePause(Transfer& transfer) = 0;

 protected:
  ~HandleLink() = default;
};

// What ends a task, for a part that fails transfers and hands them nowhere else.
class TaskEnding {
 public:
  // Ends the task, unless the delegate queue ended it already: its metrics and completion go
  // to the delegate, and the transfer leaves.
  virtual void finish(Transfer& transfer, ErrorPtr error) = 0;
  // The error a transfer fails with: `error`, with what a download could continue from.
  virtual ErrorPtr failureOf(Transfer& transfer, const URLError& error) = 0;

 protected:
  ~TaskEnding() = default;
};

// What takes the response heads libcurl hands over line by line: for libcurl's callbacks, which
// the part that sets up each request installs, and which must not reach that part back through
// the heads' own (a redirect's head leads to the next request).
class HeadLines {
 public:
  virtual void onHeaderLine(Transfer& transfer, std::string_view line) = 0;

 protected:
  ~HeadLines() = default;
};

}  // namespace platform::net_detail
