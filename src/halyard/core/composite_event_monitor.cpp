#include "halyard/core/composite_event_monitor.h"

#include "halyard/core/halyard_info.h"

namespace halyard {

std::shared_ptr<CompositeEventMonitor> CompositeEventMonitor::initWithMonitors(
    std::vector<EventMonitorPtr> monitors) {
  return std::shared_ptr<CompositeEventMonitor>(new CompositeEventMonitor(std::move(monitors)));
}

CompositeEventMonitor::CompositeEventMonitor(std::vector<EventMonitorPtr> monitors)
    : queue_(platform::DispatchQueue::serial(HalyardInfo::labelPrefix + ".compositeEventMonitor")),
      monitors_(std::move(monitors)) {}

void CompositeEventMonitor::performEvent(std::function<void(EventMonitor&)> event) {
  queue_->async([self = shared_from_this(), event = std::move(event)]() mutable {
    if (self->monitors_.empty()) return;
    // One event, shared by the hops to every monitor.
    const auto shared =
        std::make_shared<const std::function<void(EventMonitor&)>>(std::move(event));
    for (const auto& monitor : self->monitors_) {
      monitor->queue()->async([monitor, shared] { (*shared)(*monitor); });
    }
  });
}

void CompositeEventMonitor::sessionDidBecomeInvalidWithError(const URLSessionPtr& session,
                                                             const platform::ErrorPtr& error) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.sessionDidBecomeInvalidWithError(session, error); });
}

void CompositeEventMonitor::taskDidReceiveChallenge(const URLSessionPtr& session,
                                                    const URLSessionTaskPtr& task,
                                                    const AuthenticationChallengePtr& challenge) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.taskDidReceiveChallenge(session, task, challenge); });
}

void CompositeEventMonitor::taskDidSendBodyData(const URLSessionPtr& session,
                                                const URLSessionTaskPtr& task,
                                                std::int64_t bytesSent, std::int64_t totalBytesSent,
                                                std::int64_t totalBytesExpectedToSend) {
  performEvent([=](EventMonitor& monitor) {
    monitor.taskDidSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  });
}

void CompositeEventMonitor::taskNeedNewBodyStream(const URLSessionPtr& session,
                                                  const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.taskNeedNewBodyStream(session, task); });
}

void CompositeEventMonitor::taskWillPerformHTTPRedirection(
    const URLSessionPtr& session, const URLSessionTaskPtr& task,
    const platform::HTTPURLResponsePtr& response, const platform::URLRequest& newRequest) {
  performEvent([=](EventMonitor& monitor) {
    monitor.taskWillPerformHTTPRedirection(session, task, response, newRequest);
  });
}

void CompositeEventMonitor::taskDidFinishCollectingMetrics(const URLSessionPtr& session,
                                                           const URLSessionTaskPtr& task,
                                                           const TaskMetricsPtr& metrics) {
  performEvent([=](EventMonitor& monitor) {
    monitor.taskDidFinishCollectingMetrics(session, task, metrics);
  });
}

void CompositeEventMonitor::taskDidComplete(const URLSessionPtr& session,
                                            const URLSessionTaskPtr& task,
                                            const platform::ErrorPtr& error) {
  performEvent([=](EventMonitor& monitor) { monitor.taskDidComplete(session, task, error); });
}

void CompositeEventMonitor::taskIsWaitingForConnectivity(const URLSessionPtr& session,
                                                         const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.taskIsWaitingForConnectivity(session, task); });
}

void CompositeEventMonitor::dataTaskDidReceiveResponse(const URLSessionPtr& session,
                                                       const URLSessionDataTaskPtr& task,
                                                       const platform::URLResponsePtr& response) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.dataTaskDidReceiveResponse(session, task, response); });
}

void CompositeEventMonitor::dataTaskDidReceiveData(const URLSessionPtr& session,
                                                   const URLSessionDataTaskPtr& task,
                                                   const platform::Bytes& data) {
  performEvent([=](EventMonitor& monitor) { monitor.dataTaskDidReceiveData(session, task, data); });
}

void CompositeEventMonitor::dataTaskWillCacheResponse(const URLSessionPtr& session,
                                                      const URLSessionDataTaskPtr& task,
                                                      const CachedURLResponsePtr& response) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.dataTaskWillCacheResponse(session, task, response); });
}

void CompositeEventMonitor::downloadTaskDidResumeAtOffset(const URLSessionPtr& session,
                                                          const URLSessionDownloadTaskPtr& task,
                                                          std::int64_t fileOffset,
                                                          std::int64_t expectedTotalBytes) {
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
  });
}

void CompositeEventMonitor::downloadTaskDidWriteData(const URLSessionPtr& session,
                                                     const URLSessionDownloadTaskPtr& task,
                                                     std::int64_t bytesWritten,
                                                     std::int64_t totalBytesWritten,
                                                     std::int64_t totalBytesExpectedToWrite) {
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidWriteData(session, task, bytesWritten, totalBytesWritten,
                                     totalBytesExpectedToWrite);
  });
}

void CompositeEventMonitor::downloadTaskDidFinishDownloadingToURL(
    const URLSessionPtr& session, const URLSessionDownloadTaskPtr& task,
    const platform::URL& location) {
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidFinishDownloadingToURL(session, task, location);
  });
}

void CompositeEventMonitor::requestDidCreateInitialURLRequest(
    const std::shared_ptr<Request>& request, const platform::URLRequest& urlRequest) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidCreateInitialURLRequest(request, urlRequest);
  });
}

void CompositeEventMonitor::requestDidFailToCreateURLRequestWithError(
    const std::shared_ptr<Request>& request, const HalyardError& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToCreateURLRequestWithError(request, error);
  });
}

void CompositeEventMonitor::requestDidAdaptInitialRequestToAdaptedRequest(
    const std::shared_ptr<Request>& request, const platform::URLRequest& initial,
    const platform::URLRequest& adapted) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidAdaptInitialRequestToAdaptedRequest(request, initial, adapted);
  });
}

void CompositeEventMonitor::requestDidFailToAdaptURLRequestWithError(
    const std::shared_ptr<Request>& request, const platform::URLRequest& urlRequest,
    const HalyardError& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToAdaptURLRequestWithError(request, urlRequest, error);
  });
}

void CompositeEventMonitor::requestDidCreateURLRequest(const std::shared_ptr<Request>& request,
                                                       const platform::URLRequest& urlRequest) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateURLRequest(request, urlRequest); });
}

void CompositeEventMonitor::requestDidCreateTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCreateTask(request, task); });
}

void CompositeEventMonitor::requestDidGatherMetrics(const std::shared_ptr<Request>& request,
                                                    const TaskMetricsPtr& metrics) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidGatherMetrics(request, metrics); });
}

void CompositeEventMonitor::requestDidFailTaskEarlyWithError(
    const std::shared_ptr<Request>& request, const URLSessionTaskPtr& task,
    const HalyardError& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailTaskEarlyWithError(request, task, error);
  });
}

void CompositeEventMonitor::requestDidCompleteTaskWithError(
    const std::shared_ptr<Request>& request, const URLSessionTaskPtr& task,
    const std::optional<HalyardError>& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidCompleteTaskWithError(request, task, error);
  });
}

void CompositeEventMonitor::requestIsRetrying(const std::shared_ptr<Request>& request) {
  performEvent([=](EventMonitor& monitor) { monitor.requestIsRetrying(request); });
}

void CompositeEventMonitor::requestDidFinish(const std::shared_ptr<Request>& request) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidFinish(request); });
}

void CompositeEventMonitor::requestDidResume(const std::shared_ptr<Request>& request) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidResume(request); });
}

void CompositeEventMonitor::requestDidResumeTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidResumeTask(request, task); });
}

void CompositeEventMonitor::requestDidSuspend(const std::shared_ptr<Request>& request) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidSuspend(request); });
}

void CompositeEventMonitor::requestDidSuspendTask(const std::shared_ptr<Request>& request,
                                                  const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidSuspendTask(request, task); });
}

void CompositeEventMonitor::requestDidCancel(const std::shared_ptr<Request>& request) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCancel(request); });
}

void CompositeEventMonitor::requestDidCancelTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCancelTask(request, task); });
}

void CompositeEventMonitor::requestDidValidateRequestResponseDataWithResult(
    const std::shared_ptr<DataRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const ValidationResult& result) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseDataWithResult(request, urlRequest, response, data,
                                                            result);
  });
}

void CompositeEventMonitor::requestDidParseResponse(
    const std::shared_ptr<DataRequest>& request,
    const DataResponse<std::optional<platform::Bytes>>& data) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidParseResponse(request, data); });
}

void CompositeEventMonitor::requestDidParseResponseValue(
    const std::shared_ptr<DataRequest>& request, const DataResponse<AnyValue>& response) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidParseResponseValue(request, response); });
}

void CompositeEventMonitor::requestDidValidateRequestResponseWithResult(
    const std::shared_ptr<DataStreamRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const ValidationResult& result) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseWithResult(request, urlRequest, response, result);
  });
}

void CompositeEventMonitor::requestDidParseStreamValue(
    const std::shared_ptr<DataStreamRequest>& request,
    const std::expected<AnyValue, HalyardError>& error) {
  performEvent([=](EventMonitor& monitor) { monitor.requestDidParseStreamValue(request, error); });
}

void CompositeEventMonitor::requestDidCreateUploadable(
    const std::shared_ptr<UploadRequest>& request,
    const std::shared_ptr<const Uploadable>& uploadable) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateUploadable(request, uploadable); });
}

void CompositeEventMonitor::requestDidFailToCreateUploadableWithError(
    const std::shared_ptr<UploadRequest>& request, const HalyardError& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToCreateUploadableWithError(request, error);
  });
}

void CompositeEventMonitor::requestDidProvideInputStream(
    const std::shared_ptr<UploadRequest>& request, const InputStreamPtr& stream) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidProvideInputStream(request, stream); });
}

void CompositeEventMonitor::requestDidFinishDownloadingUsingTaskWithResult(
    const std::shared_ptr<DownloadRequest>& request, const URLSessionTaskPtr& task,
    const std::expected<platform::URL, HalyardError>& error) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFinishDownloadingUsingTaskWithResult(request, task, error);
  });
}

void CompositeEventMonitor::requestDidCreateDestinationURL(
    const std::shared_ptr<DownloadRequest>& request, const platform::URL& url) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateDestinationURL(request, url); });
}

void CompositeEventMonitor::requestDidValidateRequestResponseFileURLWithResult(
    const std::shared_ptr<DownloadRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::URL>& fileURL,
    const ValidationResult& result) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseFileURLWithResult(request, urlRequest, response,
                                                               fileURL, result);
  });
}

void CompositeEventMonitor::requestDidParseDownloadResponse(
    const std::shared_ptr<DownloadRequest>& request,
    const DownloadResponse<std::optional<platform::URL>>& response) {
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidParseDownloadResponse(request, response); });
}

void CompositeEventMonitor::requestDidParseDownloadResponseValue(
    const std::shared_ptr<DownloadRequest>& request, const DownloadResponse<AnyValue>& response) {
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidParseDownloadResponseValue(request, response);
  });
}
}  // namespace halyard
