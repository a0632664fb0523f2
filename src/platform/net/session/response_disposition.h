#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/net/session/engine_roles.h"
#include "platform/net/url_session.h"

namespace platform::net_detail {

class DelegateOutbox;
class Downloads;
class SessionHub;
class TransferEnd;
class TransferTimers;
struct DispositionAnswer;
struct Transfer;

// The response put to the task and, for a data task, to the delegate for its disposition, with
// the start of the body held while it decides: the task's end is prepared for the delegate
// queue when the whole response came meanwhile (see `DispositionAnswer`), the answer is taken
// on the I/O thread, and the held body is handed on once the task may receive, as every piece
// of the body after it. I/O thread only, except `endOnDelegateQueue` and `answerLater`.
class ResponseDisposition {
 public:
  ResponseDisposition(const URLSessionConfiguration& configuration, DelegateOutbox& outbox,
                      LoopCommands& commands, TransferList& transfers, HandleLink& link,
                      SessionHub& hub, TransferTimers& timers, Downloads& downloads,
                      TransferEnd& ending)
      : configuration_(configuration),
        outbox_(outbox),
        commands_(commands),
        transfers_(transfers),
        link_(link),
        hub_(hub),
        timers_(timers),
        downloads_(downloads),
        ending_(ending) {}

  void deliverResponse(Transfer& transfer);
  // Answers the task with the response its cache lookup found.
  void serveFromCache(Transfer& transfer, const URLRequest& request);
  // Takes a piece of the body for the task, once it may receive: all of it, none (the transfer
  // fails), or `CURL_WRITEFUNC_PAUSE` (the delegate is behind).
  size_t receiveBody(Transfer& transfer, const char* data, size_t length);
  // The response has arrived whole while its disposition is awaited: the task's end is put
  // with the answer, for the delegate queue to take on an `allow` (see `DispositionAnswer`).
  void prepareEnd(Transfer& transfer);
  // On the delegate queue, right after the delegate's call that allowed the response: ends
  // the task with its prepared end; false when there is none, or the task was suspended,
  // cancelled or held since (the answer then goes to the I/O thread as any other).
  bool endOnDelegateQueue(DispositionAnswer& answer, URLSessionDelegate& delegate,
                          const std::shared_ptr<URLSession>& session,
                          const std::shared_ptr<URLSessionDataTask>& task);
  void answerDisposition(std::uint64_t identifier,
                         URLSessionDelegate::ResponseDisposition disposition);
  // Sends the answer to the I/O thread, from any thread.
  void answerLater(std::uint64_t identifier, URLSessionDelegate::ResponseDisposition disposition);

  // What handing on the held body came to: the transfer ended, or the failure that waited
  // behind the body is now to be judged as libcurl's end of the transfer.
  struct HandOn {
    bool ended = false;
    std::optional<CURLcode> failure;
  };
  // Hands on the body held for the disposition once the task may receive, then the end that
  // waited behind it.
  HandOn handOnHeldBody(Transfer& transfer);

 private:
  // The task that `endOnDelegateQueue` ended lets go of its transfer.
  void settleEnded(std::uint64_t identifier);
  // This part, kept alive with its loop, for answers from other threads.
  std::shared_ptr<ResponseDisposition> self();

  const URLSessionConfiguration& configuration_;
  DelegateOutbox& outbox_;
  LoopCommands& commands_;
  TransferList& transfers_;
  HandleLink& link_;
  SessionHub& hub_;
  TransferTimers& timers_;
  Downloads& downloads_;
  TransferEnd& ending_;
};

}  // namespace platform::net_detail
