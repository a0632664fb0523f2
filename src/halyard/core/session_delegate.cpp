/*
 * Passes each URL-session callback first to the event monitor, then to the request that owns the
 * task. The request is found by kind through typedRequest, and when no request of that kind exists
 * the platform gets a neutral answer. The state provider is locked again on every callback because
 * it is held weakly; a missing provider stops the request side but never the monitoring. Metrics
 * and completion meet in the provider's didCompleteTask. Body bytes go to a gathering DataRequest
 * or a DataStreamRequest, and a finished download's file is moved on disk here before its request
 * hears the outcome.
 */
#include "halyard/core/session_delegate.h"

#include "halyard/core/data_request.h"
#include "halyard/core/data_stream_request.h"
#include "halyard/core/download_request.h"
#include "halyard/core/upload_request.h"
#include "halyard/core/web_socket_request.h"

namespace halyard {

void SessionDelegate::didBecomeInvalidWithError(const SessionPtr& session,
                                                platform::ErrorPtr error) {
  if (const auto& monitor = eventMonitor())
    monitor->sessionDidBecomeInvalidWithError(session, error);
  // The monitor hears of the invalidation first, then the provider cancels its requests with the
  // same error; with no provider, nothing is cancelled.
  if (auto provider = stateProvider()) provider->cancelRequestsForSessionInvalidation(error);
}

void SessionDelegate::taskIsWaitingForConnectivity(const SessionPtr& session, const TaskPtr& task) {
  if (const auto& monitor = eventMonitor()) monitor->taskIsWaitingForConnectivity(session, task);
}

void SessionDelegate::didFinishCollectingMetrics(const SessionPtr& session, const TaskPtr& task,
                                                 const platform::URLSessionTaskMetrics& metrics) {
  // Copies the borrowed metrics so both entry points share the owned path, which moves them into
  // one shared value.
  didFinishCollectingOwnedMetrics(session, task, platform::URLSessionTaskMetrics(metrics));
}

void SessionDelegate::didFinishCollectingOwnedMetrics(const SessionPtr& session,
                                                      const TaskPtr& task,
                                                      platform::URLSessionTaskMetrics&& metrics) {
  // Kept by the request and the event monitors alike, as one immutable value.
  auto shared = std::make_shared<const platform::URLSessionTaskMetrics>(std::move(metrics));
  if (const auto& monitor = eventMonitor())
    monitor->taskDidFinishCollectingMetrics(session, task, shared);
  if (auto request = typedRequest<Request>(task)) request->recordMetrics(shared);
  // Runs after the request has recorded the metrics, and is the metrics half of the pair that
  // didCompleteTask waits for before running its completion.
  if (auto provider = stateProvider()) provider->didGatherMetricsForTask(task);
}

void SessionDelegate::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                           platform::ErrorPtr error) {
  if (const auto& monitor = eventMonitor()) monitor->taskDidComplete(session, task, error);
  auto request = typedRequest<Request>(task);
  auto provider = stateProvider();
  if (!provider) return;
  // The closure may run later, once metrics have arrived. Its by-value captures keep the request,
  // task and error alive until then, and a task with no request still lets the provider finish its
  // bookkeeping.
  provider->didCompleteTask(task, [request, task, error] {
    if (!request) return;
    std::optional<HalyardError> halyardError;
    // A null error means success, so the request gets an empty optional; a platform error is
    // converted, with sessionTaskFailed as the fallback the conversion may use.
    if (error) {
      halyardError = toHalyardErrorOrElse(
          error, [](const ErrorPtr& e) { return HalyardError::sessionTaskFailed(e); });
    }
    request->recordTaskCompletion(task, halyardError);
  });
}

void SessionDelegate::didReceiveResponse(
    const SessionPtr& session, const DataTaskPtr& task, const platform::URLResponsePtr& response,
    std::function<void(ResponseDisposition)> completionHandler) {
  if (const auto& monitor = eventMonitor())
    monitor->dataTaskDidReceiveResponse(session, task, response);
  auto httpResponse = platform::asHTTPURLResponse(response);
  // Only HTTP responses can be judged by a request; anything else is allowed at once.
  if (!httpResponse) {
    completionHandler(ResponseDisposition::allow);
    return;
  }
  // Data and stream requests get the completion handler itself, so they answer the platform when
  // they choose; any other task is allowed.
  if (auto request = typedRequest<DataRequest>(task)) {
    request->answerHTTPResponse(httpResponse, std::move(completionHandler));
    return;
  }
  if (auto request = typedRequest<DataStreamRequest>(task)) {
    request->answerHTTPResponse(httpResponse, std::move(completionHandler));
    return;
  }
  completionHandler(ResponseDisposition::allow);
}

void SessionDelegate::didReceiveData(const SessionPtr& session, const DataTaskPtr& task,
                                     const platform::Bytes& data) {
  // Borrowed bytes pass no owner, so a stream request gets a copy.
  receiveBody(session, task, data, nullptr);
}

void SessionDelegate::didReceiveOwnedData(const SessionPtr& session, const DataTaskPtr& task,
                                          platform::Bytes&& data) {
  // Passes a pointer to its own parameter, letting a stream request take the bytes by move instead
  // of copying.
  receiveBody(session, task, data, &data);
}

void SessionDelegate::receiveBody(const SessionPtr& session, const DataTaskPtr& task,
                                  const platform::Bytes& data, platform::Bytes* owned) {
  if (const auto& monitor = eventMonitor()) monitor->dataTaskDidReceiveData(session, task, data);
  // Bytes for a task without a data request are dropped. A data request gathers the pieces into
  // blocks of its own and reads them where they are; a stream keeps each piece, so it takes one
  // it may own.
  if (auto gathering = typedRequest<DataRequest>(task)) {
    // Through the request's own (overridable) step, which copies the piece into its blocks.
    gathering->appendReceivedData(data);
  } else if (auto stream = typedRequest<DataStreamRequest>(task)) {
    // Both branches produce a new Bytes: with an owner it is moved out of the caller's buffer,
    // without one it is copied from data.
    stream->receiveData(owned ? std::move(*owned) : data);
  }
}

void SessionDelegate::didSendBodyData(const SessionPtr& session, const TaskPtr& task,
                                      std::int64_t bytesSent, std::int64_t totalBytesSent,
                                      std::int64_t totalBytesExpectedToSend) {
  if (const auto& monitor = eventMonitor()) {
    monitor->taskDidSendBodyData(session, task, bytesSent, totalBytesSent,
                                 totalBytesExpectedToSend);
  }
  // The request tracks only the running total against the expected total; the per-call bytesSent
  // reaches the monitor alone.
  if (auto request = typedRequest<Request>(task)) {
    request->updateUploadProgress(totalBytesSent, totalBytesExpectedToSend);
  }
}

void SessionDelegate::needNewBodyStream(
    const SessionPtr& session, const TaskPtr& task,
    std::function<void(platform::InputStreamPtr)> completionHandler) {
  if (const auto& monitor = eventMonitor()) monitor->taskNeedNewBodyStream(session, task);
  // Only an upload request can supply a fresh body stream; for any other task the platform gets
  // null.
  if (auto request = typedRequest<UploadRequest>(task)) {
    completionHandler(request->provideInputStream());
    return;
  }
  completionHandler(nullptr);
}

void SessionDelegate::didOpenWithProtocol(const SessionPtr&, const WebSocketTaskPtr& task,
                                          std::optional<std::string> protocol) {
  if (auto request = typedRequest<WebSocketRequest>(task)) request->didConnect(std::move(protocol));
}

void SessionDelegate::didCloseWithCode(const SessionPtr&, const WebSocketTaskPtr& task,
                                       platform::URLSessionWebSocketCloseCode closeCode,
                                       std::optional<platform::Bytes> reason) {
  if (reason && reason->empty()) reason.reset();
  if (auto request = typedRequest<WebSocketRequest>(task)) {
    request->didDisconnect(closeCode, std::move(reason));
  }
}

void SessionDelegate::didWriteData(const SessionPtr& session, const DownloadTaskPtr& task,
                                   std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
  if (const auto& monitor = eventMonitor()) {
    monitor->downloadTaskDidWriteData(session, task, bytesWritten, totalBytesWritten,
                                      totalBytesExpectedToWrite);
  }
  if (auto request = typedRequest<DownloadRequest>(task)) {
    request->updateDownloadProgress(bytesWritten, totalBytesExpectedToWrite);
  }
}

void SessionDelegate::didResumeAtOffset(const SessionPtr& session, const DownloadTaskPtr& task,
                                        std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  if (const auto& monitor = eventMonitor()) {
    monitor->downloadTaskDidResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
  }
  if (auto request = typedRequest<DownloadRequest>(task)) {
    // The bytes already on disk at the resume offset are reported as progress against the expected
    // total.
    request->updateDownloadProgress(fileOffset, expectedTotalBytes);
  }
}

void SessionDelegate::didFinishDownloadingToURL(const SessionPtr& session,
                                                const DownloadTaskPtr& task,
                                                const platform::URL& location) {
  if (const auto& monitor = eventMonitor())
    monitor->downloadTaskDidFinishDownloadingToURL(session, task, location);
  auto request = typedRequest<DownloadRequest>(task);
  if (!request) return;

  using Options = DownloadRequest::Options;
  // The chosen destination applies only when both an HTTP response and a destination rule exist;
  // otherwise the file gets a prefixed sibling name, for example /tmp/abc.tmp becomes
  // /tmp/Halyard_abc.tmp, and the options stay empty, so nothing is replaced or created.
  platform::URL destination = location;
  Options options;
  const auto response = request->httpResponse();
  if (response && request->destination()) {
    auto chosen = request->destination()(location, response);
    destination = std::move(chosen.destinationURL);
    options = chosen.options;
  } else {
    destination = location.deletingLastPathComponent().appendingPathComponent(
        "Halyard_" + location.lastPathComponent());
  }
  // The monitor learns the destination before the move, so it sees it even when the move then
  // fails.
  if (const auto& monitor = eventMonitor())
    monitor->requestDidCreateDestinationURL(request, destination);

  // The order matters: an existing file is removed and the parent folder made before the move, so
  // the move does not collide or lack a directory. Any exception from the three steps becomes
  // downloadedFileMoveFailed carrying currentError(), the source and the destination.
  try {
    if (options.contains(Options::replaceExistingFile()) &&
        fileManager_->fileExistsAtPath(destination.path())) {
      fileManager_->removeItemAtPath(destination.path());
    }
    if (options.contains(Options::createParentDirectories())) {
      fileManager_->createDirectoryAtPath(destination.deletingLastPathComponent().path(), true);
    }
    fileManager_->moveItemAtPath(location.path(), destination.path());
  } catch (...) {
    request->didFinishDownloading(task, std::unexpected(HalyardError::downloadedFileMoveFailed(
                                            currentError(), location, destination)));
    return;
  }
  // Reached only when the move succeeded, so the request learns either this location or the
  // failure, never both.
  request->didFinishDownloading(task, destination);
}

}  // namespace halyard
