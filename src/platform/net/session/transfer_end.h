#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "platform/net/session/detail/once_handler.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"

namespace platform::net_detail {

class DelegateOutbox;
class Downloads;
class SessionHub;
class TransferTimers;
struct Transfer;

// How a task ends: a cancel, a failure, and the end itself, with its metrics and completion
// told to the delegate. Every part that fails a task hands it here; this part hands a transfer
// to none of them (how a transfer ended in libcurl is `TransferDone`'s to decide). I/O thread
// only, except `cancelLater`.
class TransferEnd final : public TaskEnding {
 public:
  TransferEnd(const URLSessionConfiguration& configuration, DelegateOutbox& outbox,
              LoopCommands& commands, TransferList& transfers, HandleLink& link, SessionHub& hub,
              TransferTimers& timers, Downloads& downloads)
      : configuration_(configuration),
        outbox_(outbox),
        commands_(commands),
        transfers_(transfers),
        link_(link),
        hub_(hub),
        timers_(timers),
        downloads_(downloads) {}

  // Ends the task: its metrics and completion go to the delegate, and the transfer leaves;
  // nothing, when the delegate queue ended the task already (see `DispositionAnswer`).
  void finish(Transfer& transfer, ErrorPtr error) override;
  // Ends the task without telling anyone: the session is gone.
  void finishQuietly(Transfer& transfer);
  // libcurl failed the transfer: the task fails, or waits to try again for connectivity.
  void endWithFailure(Transfer& transfer, CURLcode result);
  // Takes an end prepared for the delegate queue back for this thread (see
  // `DispositionAnswer`); false when the delegate queue ended the task.
  bool reclaimEnd(Transfer& transfer);
  // What the task's transactions took, up to `end`; the easy handle is still the transfer's.
  URLSessionTaskMetrics metricsOf(Transfer& transfer, Date end);
  // The error a transfer fails with: `error`, with what a download could continue from.
  ErrorPtr failureOf(Transfer& transfer, const URLError& error) override;
  // Reading the upload's body failed.
  ErrorPtr bodyReadError(const Transfer& transfer);

  void cancel(const std::shared_ptr<URLSessionTask>& task, int closeCode = 1001,
              std::optional<Bytes> closeReason = std::nullopt);
  void cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                 const std::shared_ptr<OnceHandler<std::optional<Bytes>>>& handler);
  // Ends the task as cancelled at the loop's next turn, unless it is over by then. Any thread.
  void cancelLater(std::uint64_t identifier);

 private:
  // At a successful end: the stored body a response stands for, and the proposal to store.
  void completeFromCache(Transfer& transfer);

  const URLSessionConfiguration& configuration_;
  DelegateOutbox& outbox_;
  LoopCommands& commands_;
  TransferList& transfers_;
  HandleLink& link_;
  SessionHub& hub_;
  TransferTimers& timers_;
  Downloads& downloads_;
};

}  // namespace platform::net_detail
