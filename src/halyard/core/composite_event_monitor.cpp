/*
 * Sends each session and request event to a fixed list of monitors, after checking a per-kind
 * table built once in the constructor from what each monitor's exact type acts on. Every public
 * event method has the same path: test hasReceivers for its own kind, and if some monitor acts on
 * it, capture copies of its arguments in a lambda and hand it to performEvent. performEvent posts
 * that lambda to the composite's serial queue, and from there posts one call per monitor to that
 * monitor's queue. The table and the list never change after construction, so the check on the
 * calling thread reads only state that no later call writes. eventReachesAnyone lets code outside
 * the composite ask the same question before it builds an event.
 */
#include "halyard/core/composite_event_monitor.h"

#include <algorithm>
#include <typeinfo>

#include "halyard/core/duvavuraz_uvevirarivero.h"
#include "halyard/core/halyard_info.h"

namespace halyard {

namespace {

// Whether `monitor` does anything with events of `kind`. Every monitor is taken to, except the
// notification monitor itself (not a type derived from it), which is known to act on its eight
// lifecycle events alone.
bool implementsEvent(const EventMonitor& monitor, EventMonitorEvent kind) {
  // The test compares exact dynamic types, so a class derived from DuvavurazUvevirarivero takes
  // this early return and counts as acting on every kind, like every other monitor.
  if (typeid(monitor) != typeid(DuvavurazUvevirarivero)) return true;
  // For an exact DuvavurazUvevirarivero, only the eight request lifecycle kinds listed give true;
  // any other kind, for example dataTaskDidReceiveData, falls to default and gives false.
  switch (kind) {
    case EventMonitorEvent::requestDidResume:
    case EventMonitorEvent::requestDidSuspend:
    case EventMonitorEvent::requestDidCancel:
    case EventMonitorEvent::requestDidFinish:
    case EventMonitorEvent::requestDidResumeTask:
    case EventMonitorEvent::requestDidSuspendTask:
    case EventMonitorEvent::requestDidCancelTask:
    case EventMonitorEvent::requestDidCompleteTaskWithError:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Answers for a monitor held through the base pointer: false for null, the composite's own
// per-kind table for a composite, and true for any other monitor.
bool eventReachesAnyone(const EventMonitorPtr& monitor, EventMonitorEvent kind) {
  if (!monitor) return false;
  // The composite is final, so comparing the exact type is enough (and far cheaper than a
  // dynamic cast on every response).
  if (typeid(*monitor) == typeid(CompositeEventMonitor)) {
    // The static_cast is valid only because the typeid test above matched the exact type; the
    // table is read directly, without going through the composite's queue.
    return static_cast<const CompositeEventMonitor&>(*monitor).hasReceivers(kind);
  }
  return true;
}

// The only way to build a composite, because the constructor is private; the result must be owned
// by a shared_ptr, since performEvent calls shared_from_this, which needs an existing owner.
std::shared_ptr<CompositeEventMonitor> CompositeEventMonitor::initWithMonitors(
    std::vector<EventMonitorPtr> monitors) {
  // Plain new is used instead of std::make_shared because make_shared cannot reach the private
  // constructor.
  return std::shared_ptr<CompositeEventMonitor>(new CompositeEventMonitor(std::move(monitors)));
}

// The queue label is the library's label prefix followed by .compositeEventMonitor. The list is
// moved in and is const, so the table built below stays correct for the composite's whole life.
CompositeEventMonitor::CompositeEventMonitor(std::vector<EventMonitorPtr> monitors)
    : queue_(platform::DispatchQueue::serial(HalyardInfo::labelPrefix + ".compositeEventMonitor")),
      monitors_(std::move(monitors)) {
  // One table entry per event kind, indexed by the enum's underlying value from 0 to
  // kEventMonitorEventCount - 1.
  for (std::size_t kind = 0; kind < kEventMonitorEventCount; ++kind) {
    // any_of over an empty list is false, so a composite with no monitors relays nothing. Example:
    // a list holding one DuvavurazUvevirarivero gives true for exactly its eight lifecycle kinds;
    // adding a monitor of any other type makes every entry true.
    hasReceivers_[kind] =
        std::any_of(monitors_.begin(), monitors_.end(), [kind](const EventMonitorPtr& monitor) {
          // Each monitor is dereferenced here, so the list is expected to hold no null entries.
          return implementsEvent(*monitor, EventMonitorEvent(kind));
        });
  }
}

// Runs in two asynchronous steps and returns at once. The caller's thread only posts to the
// composite's serial queue, so each monitor gets events in the order this method was called,
// provided that monitor's own queue is serial.
void CompositeEventMonitor::performEvent(std::function<void(EventMonitor&)> event) {
  // Capturing shared_from_this keeps the composite, and its monitor list, alive until the posted
  // block runs, even after every other owner has let go. mutable lets the block move the captured
  // event out below.
  queue_->async([self = shared_from_this(), event = std::move(event)]() mutable {
    // With no monitors the event is dropped here, before anything is allocated for the fan-out.
    if (self->monitors_.empty()) return;
    // One event, shared by the hops to every monitor.
    const auto shared =
        std::make_shared<const std::function<void(EventMonitor&)>>(std::move(event));
    // Monitors are visited in list order, but each step only posts to that monitor's queue, so
    // monitors on different queues may run the same event in any order relative to each other.
    for (const auto& monitor : self->monitors_) {
      // Each hop copies only two shared pointers. The monitor pointer keeps that monitor alive
      // until its call runs. The wrapped-event pointer is shared by all hops, so the event and its
      // captured arguments are freed once the last hop has run.
      monitor->queue()->async([monitor, shared] { (*shared)(*monitor); });
    }
  });
}

// The same shape holds for every method below: a kind that no monitor acts on returns at once,
// before any lambda or argument copy is made.
void CompositeEventMonitor::sessionDidBecomeInvalidWithError(const URLSessionPtr& session,
                                                             const platform::ErrorPtr& error) {
  // Nothing is captured (or copied) for an event no monitor acts on.
  if (!hasReceivers(EventMonitorEvent::sessionDidBecomeInvalidWithError)) return;
  // [=] copies the objects the reference parameters refer to, so the lambda owns its session and
  // error pointers and stays valid after this call returns, well before the hops run.
  performEvent(
      [=](EventMonitor& monitor) { monitor.sessionDidBecomeInvalidWithError(session, error); });
}

// Relays only a notice of the challenge; the posted calls return nothing, so no monitor's answer
// reaches the caller through this path.
void CompositeEventMonitor::taskDidReceiveChallenge(const URLSessionPtr& session,
                                                    const URLSessionTaskPtr& task,
                                                    const AuthenticationChallengePtr& challenge) {
  if (!hasReceivers(EventMonitorEvent::taskDidReceiveChallenge)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.taskDidReceiveChallenge(session, task, challenge); });
}

// The three counts are copied as plain values and passed on unchanged; no sums or ratios are
// computed here.
void CompositeEventMonitor::taskDidSendBodyData(const URLSessionPtr& session,
                                                const URLSessionTaskPtr& task,
                                                std::int64_t bytesSent, std::int64_t totalBytesSent,
                                                std::int64_t totalBytesExpectedToSend) {
  if (!hasReceivers(EventMonitorEvent::taskDidSendBodyData)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.taskDidSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  });
}

// Relays the notice only; the posted calls give no stream back to the caller through this path.
void CompositeEventMonitor::taskNeedNewBodyStream(const URLSessionPtr& session,
                                                  const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::taskNeedNewBodyStream)) return;
  performEvent([=](EventMonitor& monitor) { monitor.taskNeedNewBodyStream(session, task); });
}

void CompositeEventMonitor::taskWillPerformHTTPRedirection(
    const URLSessionPtr& session, const URLSessionTaskPtr& task,
    const platform::HTTPURLResponsePtr& response, const platform::URLRequest& newRequest) {
  if (!hasReceivers(EventMonitorEvent::taskWillPerformHTTPRedirection)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.taskWillPerformHTTPRedirection(session, task, response, newRequest);
  });
}

void CompositeEventMonitor::taskDidFinishCollectingMetrics(const URLSessionPtr& session,
                                                           const URLSessionTaskPtr& task,
                                                           const TaskMetricsPtr& metrics) {
  if (!hasReceivers(EventMonitorEvent::taskDidFinishCollectingMetrics)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.taskDidFinishCollectingMetrics(session, task, metrics);
  });
}

void CompositeEventMonitor::taskDidComplete(const URLSessionPtr& session,
                                            const URLSessionTaskPtr& task,
                                            const platform::ErrorPtr& error) {
  if (!hasReceivers(EventMonitorEvent::taskDidComplete)) return;
  performEvent([=](EventMonitor& monitor) { monitor.taskDidComplete(session, task, error); });
}

void CompositeEventMonitor::taskIsWaitingForConnectivity(const URLSessionPtr& session,
                                                         const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::taskIsWaitingForConnectivity)) return;
  performEvent([=](EventMonitor& monitor) { monitor.taskIsWaitingForConnectivity(session, task); });
}

void CompositeEventMonitor::dataTaskDidReceiveResponse(const URLSessionPtr& session,
                                                       const URLSessionDataTaskPtr& task,
                                                       const platform::URLResponsePtr& response) {
  if (!hasReceivers(EventMonitorEvent::dataTaskDidReceiveResponse)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.dataTaskDidReceiveResponse(session, task, response); });
}

// The byte buffer is copied into the lambda once per event, whatever the number of monitors, and
// the wrapped event is then shared by all of them. When no monitor acts on this kind, the copy is
// skipped entirely.
void CompositeEventMonitor::dataTaskDidReceiveData(const URLSessionPtr& session,
                                                   const URLSessionDataTaskPtr& task,
                                                   const platform::Bytes& data) {
  if (!hasReceivers(EventMonitorEvent::dataTaskDidReceiveData)) return;
  performEvent([=](EventMonitor& monitor) { monitor.dataTaskDidReceiveData(session, task, data); });
}

void CompositeEventMonitor::dataTaskWillCacheResponse(const URLSessionPtr& session,
                                                      const URLSessionDataTaskPtr& task,
                                                      const CachedURLResponsePtr& response) {
  if (!hasReceivers(EventMonitorEvent::dataTaskWillCacheResponse)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.dataTaskWillCacheResponse(session, task, response); });
}

// The offset and expected total are copied as given, including any value the caller uses for an
// unknown size.
void CompositeEventMonitor::downloadTaskDidResumeAtOffset(const URLSessionPtr& session,
                                                          const URLSessionDownloadTaskPtr& task,
                                                          std::int64_t fileOffset,
                                                          std::int64_t expectedTotalBytes) {
  if (!hasReceivers(EventMonitorEvent::downloadTaskDidResumeAtOffset)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
  });
}

void CompositeEventMonitor::downloadTaskDidWriteData(const URLSessionPtr& session,
                                                     const URLSessionDownloadTaskPtr& task,
                                                     std::int64_t bytesWritten,
                                                     std::int64_t totalBytesWritten,
                                                     std::int64_t totalBytesExpectedToWrite) {
  if (!hasReceivers(EventMonitorEvent::downloadTaskDidWriteData)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidWriteData(session, task, bytesWritten, totalBytesWritten,
                                     totalBytesExpectedToWrite);
  });
}

void CompositeEventMonitor::downloadTaskDidFinishDownloadingToURL(
    const URLSessionPtr& session, const URLSessionDownloadTaskPtr& task,
    const platform::URL& location) {
  if (!hasReceivers(EventMonitorEvent::downloadTaskDidFinishDownloadingToURL)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.downloadTaskDidFinishDownloadingToURL(session, task, location);
  });
}

// The request events from here on copy the request's shared pointer, so the request stays alive
// until every monitor's call has run.
void CompositeEventMonitor::requestDidCreateInitialURLRequest(
    const std::shared_ptr<Request>& request, const platform::URLRequest& urlRequest) {
  if (!hasReceivers(EventMonitorEvent::requestDidCreateInitialURLRequest)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidCreateInitialURLRequest(request, urlRequest);
  });
}

void CompositeEventMonitor::requestDidFailToCreateURLRequestWithError(
    const std::shared_ptr<Request>& request, const HalyardError& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidFailToCreateURLRequestWithError)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToCreateURLRequestWithError(request, error);
  });
}

void CompositeEventMonitor::requestDidAdaptInitialRequestToAdaptedRequest(
    const std::shared_ptr<Request>& request, const platform::URLRequest& initial,
    const platform::URLRequest& adapted) {
  if (!hasReceivers(EventMonitorEvent::requestDidAdaptInitialRequestToAdaptedRequest)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidAdaptInitialRequestToAdaptedRequest(request, initial, adapted);
  });
}

void CompositeEventMonitor::requestDidFailToAdaptURLRequestWithError(
    const std::shared_ptr<Request>& request, const platform::URLRequest& urlRequest,
    const HalyardError& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidFailToAdaptURLRequestWithError)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToAdaptURLRequestWithError(request, urlRequest, error);
  });
}

void CompositeEventMonitor::requestDidCreateURLRequest(const std::shared_ptr<Request>& request,
                                                       const platform::URLRequest& urlRequest) {
  if (!hasReceivers(EventMonitorEvent::requestDidCreateURLRequest)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateURLRequest(request, urlRequest); });
}

void CompositeEventMonitor::requestDidCreateTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::requestDidCreateTask)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCreateTask(request, task); });
}

void CompositeEventMonitor::requestDidGatherMetrics(const std::shared_ptr<Request>& request,
                                                    const TaskMetricsPtr& metrics) {
  if (!hasReceivers(EventMonitorEvent::requestDidGatherMetrics)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidGatherMetrics(request, metrics); });
}

void CompositeEventMonitor::requestDidFailTaskEarlyWithError(
    const std::shared_ptr<Request>& request, const URLSessionTaskPtr& task,
    const HalyardError& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidFailTaskEarlyWithError)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailTaskEarlyWithError(request, task, error);
  });
}

// One of the eight kinds an exact DuvavurazUvevirarivero acts on, so this entry is true whenever
// the list holds one. The optional error is copied as it is, empty or not.
void CompositeEventMonitor::requestDidCompleteTaskWithError(
    const std::shared_ptr<Request>& request, const URLSessionTaskPtr& task,
    const std::optional<HalyardError>& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidCompleteTaskWithError)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidCompleteTaskWithError(request, task, error);
  });
}

// Not among those eight: if every listed monitor is an exact DuvavurazUvevirarivero, this returns
// here and nothing is posted.
void CompositeEventMonitor::requestIsRetrying(const std::shared_ptr<Request>& request) {
  if (!hasReceivers(EventMonitorEvent::requestIsRetrying)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestIsRetrying(request); });
}

// Once any one monitor acts on a kind, every monitor in the list gets the hop, including monitors
// whose method for that kind does nothing.
void CompositeEventMonitor::requestDidFinish(const std::shared_ptr<Request>& request) {
  if (!hasReceivers(EventMonitorEvent::requestDidFinish)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidFinish(request); });
}

void CompositeEventMonitor::requestDidResume(const std::shared_ptr<Request>& request) {
  if (!hasReceivers(EventMonitorEvent::requestDidResume)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidResume(request); });
}

void CompositeEventMonitor::requestDidResumeTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::requestDidResumeTask)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidResumeTask(request, task); });
}

void CompositeEventMonitor::requestDidSuspend(const std::shared_ptr<Request>& request) {
  if (!hasReceivers(EventMonitorEvent::requestDidSuspend)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidSuspend(request); });
}

void CompositeEventMonitor::requestDidSuspendTask(const std::shared_ptr<Request>& request,
                                                  const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::requestDidSuspendTask)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidSuspendTask(request, task); });
}

void CompositeEventMonitor::requestDidCancel(const std::shared_ptr<Request>& request) {
  if (!hasReceivers(EventMonitorEvent::requestDidCancel)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCancel(request); });
}

void CompositeEventMonitor::requestDidCancelTask(const std::shared_ptr<Request>& request,
                                                 const URLSessionTaskPtr& task) {
  if (!hasReceivers(EventMonitorEvent::requestDidCancelTask)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidCancelTask(request, task); });
}

// The optional request and body are copied whole; an empty optional stays empty for every monitor.
void CompositeEventMonitor::requestDidValidateRequestResponseDataWithResult(
    const std::shared_ptr<DataRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const ValidationResult& result) {
  if (!hasReceivers(EventMonitorEvent::requestDidValidateRequestResponseDataWithResult)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseDataWithResult(request, urlRequest, response, data,
                                                            result);
  });
}

// The whole response value is copied into the lambda once, then shared by all hops through the
// wrapped event.
void CompositeEventMonitor::requestDidParseResponse(
    const std::shared_ptr<DataRequest>& request,
    const DataResponse<std::optional<platform::Bytes>>& data) {
  if (!hasReceivers(EventMonitorEvent::requestDidParseResponse)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidParseResponse(request, data); });
}

void CompositeEventMonitor::requestDidParseResponseValue(
    const std::shared_ptr<DataRequest>& request, const DataResponse<AnyValue>& response) {
  if (!hasReceivers(EventMonitorEvent::requestDidParseResponseValue)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidParseResponseValue(request, response); });
}

void CompositeEventMonitor::requestDidValidateRequestResponseWithResult(
    const std::shared_ptr<DataStreamRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const ValidationResult& result) {
  if (!hasReceivers(EventMonitorEvent::requestDidValidateRequestResponseWithResult)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseWithResult(request, urlRequest, response, result);
  });
}

// The success-or-error value is copied as is; which side it holds is not inspected here.
void CompositeEventMonitor::requestDidParseStreamValue(
    const std::shared_ptr<DataStreamRequest>& request,
    const std::expected<AnyValue, HalyardError>& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidParseStreamValue)) return;
  performEvent([=](EventMonitor& monitor) { monitor.requestDidParseStreamValue(request, error); });
}

void CompositeEventMonitor::requestDidCreateUploadable(
    const std::shared_ptr<UploadRequest>& request,
    const std::shared_ptr<const Uploadable>& uploadable) {
  if (!hasReceivers(EventMonitorEvent::requestDidCreateUploadable)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateUploadable(request, uploadable); });
}

void CompositeEventMonitor::requestDidFailToCreateUploadableWithError(
    const std::shared_ptr<UploadRequest>& request, const HalyardError& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidFailToCreateUploadableWithError)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFailToCreateUploadableWithError(request, error);
  });
}

void CompositeEventMonitor::requestDidProvideInputStream(
    const std::shared_ptr<UploadRequest>& request, const InputStreamPtr& stream) {
  if (!hasReceivers(EventMonitorEvent::requestDidProvideInputStream)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidProvideInputStream(request, stream); });
}

void CompositeEventMonitor::requestDidFinishDownloadingUsingTaskWithResult(
    const std::shared_ptr<DownloadRequest>& request, const URLSessionTaskPtr& task,
    const std::expected<platform::URL, HalyardError>& error) {
  if (!hasReceivers(EventMonitorEvent::requestDidFinishDownloadingUsingTaskWithResult)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidFinishDownloadingUsingTaskWithResult(request, task, error);
  });
}

void CompositeEventMonitor::requestDidCreateDestinationURL(
    const std::shared_ptr<DownloadRequest>& request, const platform::URL& url) {
  if (!hasReceivers(EventMonitorEvent::requestDidCreateDestinationURL)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidCreateDestinationURL(request, url); });
}

// Five values are copied per event; with a large response or file URL list this copy is skipped
// when no monitor acts on the kind.
void CompositeEventMonitor::requestDidValidateRequestResponseFileURLWithResult(
    const std::shared_ptr<DownloadRequest>& request,
    const std::optional<platform::URLRequest>& urlRequest,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::URL>& fileURL,
    const ValidationResult& result) {
  if (!hasReceivers(EventMonitorEvent::requestDidValidateRequestResponseFileURLWithResult)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidValidateRequestResponseFileURLWithResult(request, urlRequest, response,
                                                               fileURL, result);
  });
}

void CompositeEventMonitor::requestDidParseDownloadResponse(
    const std::shared_ptr<DownloadRequest>& request,
    const DownloadResponse<std::optional<platform::URL>>& response) {
  if (!hasReceivers(EventMonitorEvent::requestDidParseDownloadResponse)) return;
  performEvent(
      [=](EventMonitor& monitor) { monitor.requestDidParseDownloadResponse(request, response); });
}

// Each override checks its own enum value. A new event kind needs its own check with its own
// value; reusing another kind's value would filter it by the wrong table entry.
void CompositeEventMonitor::requestDidParseDownloadResponseValue(
    const std::shared_ptr<DownloadRequest>& request, const DownloadResponse<AnyValue>& response) {
  if (!hasReceivers(EventMonitorEvent::requestDidParseDownloadResponseValue)) return;
  performEvent([=](EventMonitor& monitor) {
    monitor.requestDidParseDownloadResponseValue(request, response);
  });
}
}  // namespace halyard
