/*
 * Ends tasks on the I/O thread. Cancels, libcurl failures and successful ends all reach `finish`.
 * It first takes back an end the delegate queue may have prepared, and on success delivers a
 * cached body and a storage proposal. It then detaches the handle, builds metrics from libcurl's
 * timings, marks the shared task state completed and queues the metrics and completion calls
 * before retiring the transfer. A task that never started gets a transfer added only so that it
 * can report, and a transfer waiting on a TLS challenge is told to end instead of being finished
 * here. A connectivity failure under `waitsForConnectivity` schedules a retry instead of ending
 * the task.
 */
#include "platform/net/session/transfer_end.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/process_info.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/detail/session_helpers.h"
#include "platform/net/session/disposition_answer.h"
#include "platform/net/session/downloads.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/task_commands.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_timers.h"
#include "platform/net/url_session_cache.h"

namespace platform::net_detail {

void TransferEnd::cancel(const std::shared_ptr<URLSessionTask>& task, int closeCode,
                         std::optional<Bytes> closeReason) {
  Transfer* found = transfers_.find(task->taskIdentifier());
  if (!found) {
    // Ended on its own between the cancel and this command: it reported already.
    {
      std::lock_guard lock(TaskInternals::shared(*task)->mutex);
      if (TaskInternals::shared(*task)->state == URLSessionTask::State::completed) return;
    }
    // Never started: it still reports metrics and completion.
    Transfer& transfer = transfers_.add(task, nullptr);
    transfer.fetchStart = Date::now();
    finish(transfer, makeError(URLError(
                         URLError::Code::cancelled,
                         task->originalRequest() ? task->originalRequest()->url : std::nullopt)));
    return;
  }
  Transfer& transfer = *found;
  // A transfer already in the cancelled phase is ending, so a repeated cancel does nothing.
  if (transfer.phase == Phase::cancelled) return;
  // An open web socket closes with a handshake and completes by itself.
  if (transfer.webSocket && transfer.webSocket->cancel(closeCode, std::move(closeReason))) return;
  if (transfer.tls.challengeWait) {
    // The handshake ends by itself once its wait is over; the transfer then fails as
    // cancelled. Taking the connection away mid-handshake would strand it.
    transfer.tls.challengeWait->end(URLError::Code::cancelled);
    return;
  }
  // The phase moves before `finish` because `cancelLater` and a second cancel check it to skip a
  // transfer that is already cancelled.
  moveTo(transfer, TransferEvent::cancel);
  finish(transfer, cancelledError(transfer));
}

void TransferEnd::cancelProducingResumeData(
    const std::shared_ptr<URLSessionTask>& task,
    const std::shared_ptr<OnceHandler<std::optional<Bytes>>>& handler) {
  Transfer* found = transfers_.find(task->taskIdentifier());
  if (!found || found->phase == Phase::cancelled) {
    // Never started, or already ending: nothing to continue from.
    cancel(task);
    handler->call(std::nullopt);
    return;
  }
  Transfer& transfer = *found;
  if (transfer.tls.challengeWait) {
    // As for a plain cancel: the handshake ends by itself once its wait is over and the
    // transfer then fails as cancelled; taking the connection away mid-handshake would strand
    // it. Nothing of this connection's body has come yet, so the data is what the transfer
    // could continue from already.
    handler->call(downloads_.resumeData(transfer));
    transfer.tls.challengeWait->end(URLError::Code::cancelled);
    return;
  }
  // The handle is detached before the resume data is read, so that data is taken from a transfer
  // libcurl no longer drives.
  moveTo(transfer, TransferEvent::cancel);
  link_.detach(transfer);
  auto resumeData = downloads_.resumeData(transfer);
  // The handler hears of the data before the task's completion goes out, so whoever keeps
  // it has it when the completion arrives.
  handler->call(resumeData);
  // The completion's error carries the same resume data the handler was given.
  auto error = URLError(URLError::Code::cancelled, currentURL(transfer));
  finish(transfer, makeError(error.withResumeData(std::move(resumeData))));
}

void TransferEnd::completeFromCache(Transfer& transfer) {
  // Only data tasks get a stored body or a cache proposal; any other kind returns with nothing
  // delivered.
  auto task = std::dynamic_pointer_cast<URLSessionDataTask>(transfer.task);
  if (!task) return;
  if (auto body = transfer.cache.takeStoredBody()) {
    {
      std::lock_guard lock(transfer.shared->mutex);
      // The count grows even for an empty body (by zero), but the delegate hears of a body only
      // when it has bytes.
      transfer.shared->bytesReceived += static_cast<std::int64_t>(body->size());
    }
    if (!body->empty()) {
      outbox_.deliver(
          [task, chunk = std::move(*body)](URLSessionDelegate& delegate,
                                           const std::shared_ptr<URLSession>& session) mutable {
            delegate.didReceiveOwnedData(session, task, std::move(chunk));
          },
          transfer.keepAlive);
    }
  }
  auto proposal = transfer.cache.takeProposal();
  if (!proposal) return;
  auto cache = transfer.cache.cache();
  auto request = transfer.cache.takeStoreRequest();
  // With no delegate to ask, the proposal is stored at once; otherwise `askToCache` decides on the
  // delegate queue.
  if (!outbox_.hasDelegate()) return TransferCache::store(cache, proposal, request);
  outbox_.deliver(
      [task, proposal, cache, request = std::move(request)](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) mutable {
        askToCache(delegate, session, task, proposal, std::move(cache), std::move(request));
      },
      transfer.keepAlive);
}

void TransferEnd::endWithFailure(Transfer& transfer, CURLcode result) {
  URLError::Code code = codeForFailedTransfer(result, transfer.errorBuffer, currentURL(transfer));
  // The TLS handshake's own failure wins over libcurl's code. Failing that, a client certificate
  // asked for before anything reached the delegate gives rejected if one was sent and required if
  // not.
  if (transfer.tls.handshakeFailure) {
    code = *transfer.tls.handshakeFailure;
  } else if (transfer.life.clientCertificate != ClientCertificate::unasked &&
             transfer.life.delivery == Delivery::pending) {
    code = transfer.life.clientCertificate == ClientCertificate::sent
               ? URLError::Code::clientCertificateRejected
               : URLError::Code::clientCertificateRequired;
  }
  // A cancellation reported by libcurl ends through `cancelledError`, not `failureOf`.
  if (code == URLError::Code::cancelled) {
    finish(transfer, cancelledError(transfer));
    return;
  }
  bool connectivity = code == URLError::Code::cannotConnectToHost ||
                      code == URLError::Code::cannotFindHost ||
                      code == URLError::Code::notConnectedToInternet;
  // Waiting happens only while nothing has been delivered, so a task whose response the delegate
  // already has fails normally.
  if (connectivity && configuration_.waitsForConnectivity &&
      transfer.life.delivery == Delivery::pending) {
    // `tryMove` succeeds once per transfer, so the delegate is told about waiting only on the
    // first of repeated failures.
    if (tryMove(transfer, TransferEvent::waitingTold)) {  // once
      auto task = transfer.task;
      outbox_.deliver(
          [task](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
            delegate.taskIsWaitingForConnectivity(session, task);
          },
          transfer.keepAlive);
    }
    moveTo(transfer, TransferEvent::connectivityLost);
    // Retry one second of uptime ahead (uptime 120.0 gives 121.0). The transfer stays and the
    // timers learn of the deadline so the loop wakes for it.
    transfer.retryAtUptime = systemUptime() + 1.0;
    timers_.noteDeadline(transfer.retryAtUptime);
    return;
  }
  const std::string detail =
      detailForFailedTransfer(result, transfer.errorBuffer, currentURL(transfer));
  finish(transfer, failureOf(transfer, URLError(code, currentURL(transfer), detail)));
}

ErrorPtr TransferEnd::failureOf(Transfer& transfer, const URLError& error) {
  // A download's failure comes from `downloads_`, which adds what the download could continue
  // from.
  return isDownload(transfer) ? downloads_.failure(transfer, error) : makeError(error);
}

ErrorPtr TransferEnd::bodyReadError(const Transfer& transfer) {
  // The upload's recorded error is preferred over the stream's. The detail reads "reading the body
  // failed" alone when there is no cause.
  ErrorPtr cause = transfer.upload.error;
  if (!cause && transfer.upload.stream) cause = transfer.upload.stream->streamError();
  return makeError(URLError(
      URLError::Code::requestBodyStreamExhausted, currentURL(transfer),
      "reading the body failed" + (cause ? ": " + cause->debugDescription() : std::string())));
}

URLSessionTaskMetrics TransferEnd::metricsOf(Transfer& transfer, Date end) {
  URLSessionTaskMetrics metrics;
  metrics.taskInterval.start = TaskInternals::createdAt(*transfer.task);
  // Clamped at zero in case `end` comes before the task's creation time.
  metrics.taskInterval.duration = std::max(0.0, end - TaskInternals::createdAt(*transfer.task));
  metrics.redirectCount = transfer.redirect.count;
  // The transactions are moved out, so metrics are built once per transfer.
  metrics.transactionMetrics = std::move(transfer.transactions);
  // Without a handle or any transaction, the metrics hold only the task interval and the redirect
  // count.
  if (transfer.easy && !metrics.transactionMetrics.empty()) {
    auto& last = metrics.transactionMetrics.back();
    curl_off_t preTransfer = 0, startTransfer = 0, total = 0, redirectTime = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
    curl_easy_getinfo(transfer.easy, CURLINFO_STARTTRANSFER_TIME_T, &startTransfer);
    curl_easy_getinfo(transfer.easy, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_TIME_T, &redirectTime);
    // libcurl counts every phase from the start of the transfer, redirects included.
    Date start = transfer.fetchStart;
    // The `_T` times are microseconds from the transfer's start, for example a redirect time of
    // 250000 puts the fetch start 0.25 s after `start`.
    last.fetchStartDate = start + static_cast<double>(redirectTime) / 1e6;
    long reused = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &reused);
    // `CURLINFO_NUM_CONNECTS` counts the new connections this transfer made, so 0 means an
    // existing connection carried it.
    last.isReusedConnection = reused == 0;
    if (!last.isReusedConnection) {
      // The connection's own phases are read only for a connection this transfer made: on a
      // reused one (most requests) nothing reads them.
      curl_off_t nameLookup = 0, connect = 0, appConnect = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_NAMELOOKUP_TIME_T, &nameLookup);
      curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connect);
      curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &appConnect);
      last.domainLookupStartDate = last.fetchStartDate;
      last.domainLookupEndDate = dateAfter(start, nameLookup);
      last.connectStartDate = last.domainLookupEndDate;
      // With TLS, the connection ends when the handshake does and the secure phase runs from TCP
      // connect to that point.
      last.connectEndDate = dateAfter(start, appConnect > 0 ? appConnect : connect);
      if (appConnect > 0) {
        last.secureConnectionStartDate = dateAfter(start, connect);
        last.secureConnectionEndDate = dateAfter(start, appConnect);
      }
    }
    last.requestStartDate = dateAfter(start, preTransfer);
    last.requestEndDate = last.requestStartDate;
    // A response start recorded earlier is kept; libcurl's time only fills in a missing one.
    if (!last.responseStartDate) last.responseStartDate = dateAfter(start, startTransfer);
    last.responseEndDate = dateAfter(start, total);
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    // A version of 0 means libcurl reports none, so neither the hub nor the protocol name is set.
    if (version != 0) {
      // Only this thread changes the current request: it is read where it is, with no lock.
      static const std::optional<URL> none;
      const auto& current = transfer.shared->currentRequest;
      hub_.noteProtocol(current ? current->url : none, version == CURL_HTTP_VERSION_2_0);
    }
    if (version == CURL_HTTP_VERSION_2_0) {
      last.networkProtocolName = "h2";
    } else if (version == CURL_HTTP_VERSION_1_0) {
      last.networkProtocolName = "http/1.0";
    } else if (version != 0) {
      last.networkProtocolName = "http/1.1";
    }
    char* ip = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &ip);
    if (ip && *ip) last.remoteAddress = std::string(ip);
    long port = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_PORT, &port);
    if (port > 0) last.remotePort = static_cast<int>(port);
    curl_off_t uploaded = 0, downloaded = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    last.countOfRequestBodyBytesSent = uploaded;
    last.countOfResponseBodyBytesReceived = downloaded;
  }
  return metrics;
}

void TransferEnd::finish(Transfer& transfer, ErrorPtr error) {
  // Ended on the delegate queue, which said so.
  if (!reclaimEnd(transfer)) return;
  // The cache is consulted only on success.
  if (!error) completeFromCache(transfer);
  link_.detach(transfer);
  // The phase ends and the metrics are taken before the shared state says completed.
  moveTo(transfer, TransferEvent::end);
  URLSessionTaskMetrics metrics = metricsOf(transfer, Date::now());

  {
    // The state and error change under one lock, so a reader on another thread sees both together.
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->state = URLSessionTask::State::completed;
    transfer.shared->error = error;
  }
  hub_.taskCompleted(transfer.task->taskIdentifier());
  transfers_.taskGone(*transfer.shared);
  if (transfer.task->kind() == URLSessionTask::Kind::webSocket) {
    TaskInternals::connection(static_cast<URLSessionWebSocketTask&>(*transfer.task))->ended(error);
  }

  auto task = transfer.task;
  // Both calls share one session, and the metrics are queued before the completion.
  auto session = outbox_.sessionOf(transfer);
  outbox_.deliver(
      [task, metrics = std::move(metrics)](URLSessionDelegate& delegate,
                                           const std::shared_ptr<URLSession>& s) mutable {
        delegate.didFinishCollectingOwnedMetrics(s, task, std::move(metrics));
      },
      session);
  outbox_.deliver(
      [task, error](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& s) {
        delegate.didCompleteWithError(s, task, error);
      },
      session);

  // `task` is a local copy because it is still needed here, after the transfer has been handed
  // back.
  transfers_.retire(task->taskIdentifier());
}

bool TransferEnd::reclaimEnd(Transfer& transfer) {
  // With no answer, nothing was prepared for the delegate queue and the loop ends the task itself.
  if (!transfer.response.answer) return true;
  auto answer = std::move(transfer.response.answer);
  int end = answer->end.load(std::memory_order_acquire);
  // This swaps the answer's end to `claimedByLoop` unless the delegate queue got there first.
  // `compare_exchange_weak` reloads `end` on failure, so a spurious failure or a concurrent change
  // simply retries with the fresh value.
  while (end != DispositionAnswer::endedOnDelegateQueue &&
         !answer->end.compare_exchange_weak(end, DispositionAnswer::claimedByLoop)) {
  }
  if (end == DispositionAnswer::endedOnDelegateQueue) return false;
  // A prepared end gives its held body and transactions back so that `finish` reports them.
  if (end == DispositionAnswer::prepared) {
    transfer.response.heldBody = std::move(answer->body);
    transfer.transactions = std::move(answer->metrics.transactionMetrics);
  }
  return true;
}

void TransferEnd::cancelLater(std::uint64_t identifier) {
  // Only the identifier is captured: the transfer is looked up again at the loop's turn and may be
  // gone or already cancelled by then.
  commands_.runLater([this, identifier] {
    Transfer* transfer = transfers_.find(identifier);
    if (!transfer || transfer->phase == Phase::cancelled) return;
    moveTo(*transfer, TransferEvent::cancel);
    finish(*transfer, cancelledError(*transfer));
  });
}

void TransferEnd::finishQuietly(Transfer& transfer) {
  transfer.download.release(transfer.life.download == Download::fileHandedOn);
  std::lock_guard lock(transfer.shared->mutex);
  // An existing completion and its error are kept; otherwise the task is marked cancelled without
  // any delegate call.
  if (transfer.shared->state != URLSessionTask::State::completed) {
    transfer.shared->state = URLSessionTask::State::completed;
    transfer.shared->error = makeError(URLError(URLError::Code::cancelled));
  }
}

}  // namespace platform::net_detail
