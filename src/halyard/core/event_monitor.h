/*
 * Defines the interface through which sessions and requests report what happens to them. A base
 * class has one virtual, do-nothing method per URL-loading or request event, plus the queue on
 * which a monitor wants those calls. The enumeration names the same events, one enumerator per
 * method and in the same order, so an event can be passed as a value. eventReachesAnyone takes
 * such a value so a caller can skip building an event's arguments when no monitor would read them.
 * Forward declarations and pointer aliases keep the interface free of the full URL-loading and
 * request types.
 */
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "halyard/core/halyard_error.h"
#include "halyard/core/response.h"
#include "halyard/core/value_description.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_task_metrics.h"

namespace platform {
// URL-loading objects of the upload, download, authentication and caching callbacks.
class URLSessionDownloadTask;
// Only named here: every callback takes these through shared pointers, so their definitions are
// not needed in this header.
class URLAuthenticationChallenge;
class CachedURLResponse;
class InputStream;
}  // namespace platform

namespace halyard {

// The request kinds an event may be tied to; events about one kind take a pointer to that
// subclass, the rest take the base Request.
class Request;
class DataRequest;
class DataStreamRequest;
class UploadRequest;
class DownloadRequest;
// What an upload request sends (data, a file or a stream).
struct Uploadable;

using URLSessionPtr = std::shared_ptr<platform::URLSession>;
using URLSessionTaskPtr = std::shared_ptr<platform::URLSessionTask>;
using URLSessionDataTaskPtr = std::shared_ptr<platform::URLSessionDataTask>;
using URLSessionDownloadTaskPtr = std::shared_ptr<platform::URLSessionDownloadTask>;
using AuthenticationChallengePtr = std::shared_ptr<const platform::URLAuthenticationChallenge>;
using CachedURLResponsePtr = std::shared_ptr<const platform::CachedURLResponse>;
using InputStreamPtr = std::shared_ptr<platform::InputStream>;

// Success, or failure with the validation's own error.
using ValidationResult = std::expected<void, platform::ErrorPtr>;

// The events of a monitor, one per event requirement, in requirement order.
enum class EventMonitorEvent {
  // Values run from 0 for this first event to 43 for the last; each enumerator follows the
  // declaration order of the matching EventMonitor method, URL-loading events first, then request
  // events.
  sessionDidBecomeInvalidWithError,
  taskDidReceiveChallenge,
  taskDidSendBodyData,
  taskNeedNewBodyStream,
  taskWillPerformHTTPRedirection,
  taskDidFinishCollectingMetrics,
  taskDidComplete,
  taskIsWaitingForConnectivity,
  dataTaskDidReceiveResponse,
  dataTaskDidReceiveData,
  dataTaskWillCacheResponse,
  downloadTaskDidResumeAtOffset,
  downloadTaskDidWriteData,
  downloadTaskDidFinishDownloadingToURL,
  requestDidCreateInitialURLRequest,
  requestDidFailToCreateURLRequestWithError,
  requestDidAdaptInitialRequestToAdaptedRequest,
  requestDidFailToAdaptURLRequestWithError,
  requestDidCreateURLRequest,
  requestDidCreateTask,
  requestDidGatherMetrics,
  requestDidFailTaskEarlyWithError,
  requestDidCompleteTaskWithError,
  requestIsRetrying,
  requestDidFinish,
  requestDidResume,
  requestDidResumeTask,
  requestDidSuspend,
  requestDidSuspendTask,
  requestDidCancel,
  requestDidCancelTask,
  requestDidValidateRequestResponseDataWithResult,
  requestDidParseResponse,
  requestDidParseResponseValue,
  requestDidValidateRequestResponseWithResult,
  requestDidParseStreamValue,
  requestDidCreateUploadable,
  requestDidFailToCreateUploadableWithError,
  requestDidProvideInputStream,
  requestDidFinishDownloadingUsingTaskWithResult,
  requestDidCreateDestinationURL,
  requestDidValidateRequestResponseFileURLWithResult,
  requestDidParseDownloadResponse,
  requestDidParseDownloadResponseValue,
};
// Equals the enumerator count: the last enumerator has value 43, so 43 + 1 = 44; adding an event
// without raising this leaves the two out of step.
inline constexpr std::size_t kEventMonitorEventCount = 44;

// Observes every event of a session and its requests. Each event has a default that does
// nothing, so a monitor implements only what it cares about. A monitor handed to a session has
// its events delivered on the queue it names (the main queue unless it says otherwise).
//
// The three generic events carry their value type-erased (`AnyValue`); read it back with
// `as<T>()`.
class EventMonitor {
 public:
  // Virtual so that deleting a derived monitor through an EventMonitor pointer runs the derived
  // destructor.
  virtual ~EventMonitor() = default;

  // The base answer is the process-wide main queue, so a monitor that does slow work in its events
  // should override this to keep that work off the main thread.
  virtual platform::DispatchQueuePtr queue() const { return platform::DispatchQueue::main(); }

  // URL-loading events.
  virtual void sessionDidBecomeInvalidWithError(const URLSessionPtr&, const platform::ErrorPtr&) {}
  virtual void taskDidReceiveChallenge(const URLSessionPtr&, const URLSessionTaskPtr&,
                                       const AuthenticationChallengePtr&) {}
  virtual void taskDidSendBodyData(const URLSessionPtr&, const URLSessionTaskPtr&,
                                   std::int64_t /*bytesSent*/, std::int64_t /*totalBytesSent*/,
                                   std::int64_t /*totalBytesExpectedToSend*/) {}
  virtual void taskNeedNewBodyStream(const URLSessionPtr&, const URLSessionTaskPtr&) {}
  // Receives the response that triggered the redirect together with the request that follows it;
  // the method returns nothing, so a monitor cannot alter the redirect.
  virtual void taskWillPerformHTTPRedirection(const URLSessionPtr&, const URLSessionTaskPtr&,
                                              const platform::HTTPURLResponsePtr&,
                                              const platform::URLRequest& /*newRequest*/) {}
  virtual void taskDidFinishCollectingMetrics(const URLSessionPtr&, const URLSessionTaskPtr&,
                                              const TaskMetricsPtr&) {}
  // Reports completion with the raw platform error, whereas requestDidCompleteTaskWithError is the
  // request-level event and carries an optional HalyardError instead.
  virtual void taskDidComplete(const URLSessionPtr&, const URLSessionTaskPtr&,
                               const platform::ErrorPtr&) {}
  virtual void taskIsWaitingForConnectivity(const URLSessionPtr&, const URLSessionTaskPtr&) {}
  virtual void dataTaskDidReceiveResponse(const URLSessionPtr&, const URLSessionDataTaskPtr&,
                                          const platform::URLResponsePtr&) {}
  virtual void dataTaskDidReceiveData(const URLSessionPtr&, const URLSessionDataTaskPtr&,
                                      const platform::Bytes&) {}
  virtual void dataTaskWillCacheResponse(const URLSessionPtr&, const URLSessionDataTaskPtr&,
                                         const CachedURLResponsePtr&) {}
  // Download progress takes a download-task pointer rather than the generic task pointer used by
  // the events above.
  virtual void downloadTaskDidResumeAtOffset(const URLSessionPtr&, const URLSessionDownloadTaskPtr&,
                                             std::int64_t /*fileOffset*/,
                                             std::int64_t /*expectedTotalBytes*/) {}
  virtual void downloadTaskDidWriteData(const URLSessionPtr&, const URLSessionDownloadTaskPtr&,
                                        std::int64_t /*bytesWritten*/,
                                        std::int64_t /*totalBytesWritten*/,
                                        std::int64_t /*totalBytesExpectedToWrite*/) {}
  // location names the file the session wrote the body to, which is not yet the request's final
  // file; the place chosen for the file is announced separately through
  // requestDidCreateDestinationURL.
  virtual void downloadTaskDidFinishDownloadingToURL(const URLSessionPtr&,
                                                     const URLSessionDownloadTaskPtr&,
                                                     const platform::URL& /*location*/) {}

  // Request events.
  virtual void requestDidCreateInitialURLRequest(const std::shared_ptr<Request>&,
                                                 const platform::URLRequest&) {}
  virtual void requestDidFailToCreateURLRequestWithError(const std::shared_ptr<Request>&,
                                                         const HalyardError&) {}
  // Carries both the request as first built and the adapted result, so a monitor can compare the
  // two.
  virtual void requestDidAdaptInitialRequestToAdaptedRequest(
      const std::shared_ptr<Request>&, const platform::URLRequest& /*initial*/,
      const platform::URLRequest& /*adapted*/) {}
  // Gets the request that adaptation started from along with the error, since no adapted request
  // exists in this case.
  virtual void requestDidFailToAdaptURLRequestWithError(const std::shared_ptr<Request>&,
                                                        const platform::URLRequest&,
                                                        const HalyardError&) {}
  virtual void requestDidCreateURLRequest(const std::shared_ptr<Request>&,
                                          const platform::URLRequest&) {}
  virtual void requestDidCreateTask(const std::shared_ptr<Request>&, const URLSessionTaskPtr&) {}
  virtual void requestDidGatherMetrics(const std::shared_ptr<Request>&, const TaskMetricsPtr&) {}
  virtual void requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>&,
                                                const URLSessionTaskPtr&, const HalyardError&) {}
  // The error is optional, so the same call also reports a task that ended without one;
  // DuvavurazUvevirarivero posts the same notification either way.
  virtual void requestDidCompleteTaskWithError(const std::shared_ptr<Request>&,
                                               const URLSessionTaskPtr&,
                                               const std::optional<HalyardError>&) {}
  virtual void requestIsRetrying(const std::shared_ptr<Request>&) {}
  virtual void requestDidFinish(const std::shared_ptr<Request>&) {}
  virtual void requestDidResume(const std::shared_ptr<Request>&) {}
  virtual void requestDidResumeTask(const std::shared_ptr<Request>&, const URLSessionTaskPtr&) {}
  virtual void requestDidSuspend(const std::shared_ptr<Request>&) {}
  virtual void requestDidSuspendTask(const std::shared_ptr<Request>&, const URLSessionTaskPtr&) {}
  virtual void requestDidCancel(const std::shared_ptr<Request>&) {}
  virtual void requestDidCancelTask(const std::shared_ptr<Request>&, const URLSessionTaskPtr&) {}
  // The request and body arrive as optionals; the result is a ValidationResult, so a failure
  // carries the validation's own error.
  virtual void requestDidValidateRequestResponseDataWithResult(
      const std::shared_ptr<DataRequest>&, const std::optional<platform::URLRequest>&,
      const platform::HTTPURLResponsePtr&, const std::optional<platform::Bytes>&,
      const ValidationResult&) {}
  virtual void requestDidParseResponse(const std::shared_ptr<DataRequest>&,
                                       const DataResponse<std::optional<platform::Bytes>>&) {}
  // Unlike requestDidParseResponse, which carries the raw optional body, this carries a serialized
  // value erased to AnyValue so one method covers every value type.
  virtual void requestDidParseResponseValue(const std::shared_ptr<DataRequest>&,
                                            const DataResponse<AnyValue>&) {}
  virtual void requestDidValidateRequestResponseWithResult(
      const std::shared_ptr<DataStreamRequest>&, const std::optional<platform::URLRequest>&,
      const platform::HTTPURLResponsePtr&, const ValidationResult&) {}
  // Takes an expected, so one call reports either a parsed value or a HalyardError.
  virtual void requestDidParseStreamValue(const std::shared_ptr<DataStreamRequest>&,
                                          const std::expected<AnyValue, HalyardError>&) {}
  virtual void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>&,
                                          const std::shared_ptr<const Uploadable>&) {}
  virtual void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>&,
                                                         const HalyardError&) {}
  virtual void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>&,
                                            const InputStreamPtr&) {}
  // Uses the same result type that DownloadRequest::didFinishDownloading receives: a URL on
  // success, else a HalyardError.
  virtual void requestDidFinishDownloadingUsingTaskWithResult(
      const std::shared_ptr<DownloadRequest>&, const URLSessionTaskPtr&,
      const std::expected<platform::URL, HalyardError>&) {}
  // Receives only the URL; the options a destination closure returns alongside it are not passed.
  virtual void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&,
                                              const platform::URL&) {}
  // The download counterpart of the data validation event, with the optional file URL in place of
  // the body.
  virtual void requestDidValidateRequestResponseFileURLWithResult(
      const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,
      const platform::HTTPURLResponsePtr&, const std::optional<platform::URL>&,
      const ValidationResult&) {}
  // The value type is an optional URL, the same one DownloadRequest::responseUnserialized hands
  // its completion handler.
  virtual void requestDidParseDownloadResponse(
      const std::shared_ptr<DownloadRequest>&,
      const DownloadResponse<std::optional<platform::URL>>&) {}
  // DownloadRequest::finishSerializingStep raises this with the response mapped to AnyValue,
  // building that copy only when eventReachesAnyone says some monitor implements this event.
  virtual void requestDidParseDownloadResponseValue(const std::shared_ptr<DownloadRequest>&,
                                                    const DownloadResponse<AnyValue>&) {}
};

using EventMonitorPtr = std::shared_ptr<EventMonitor>;

// Whether raising `kind` on `monitor` can reach any monitor code, so that a caller may skip
// building an event's arguments when it cannot: false without a monitor or for a composite none
// of whose members implements the kind; true for every other monitor, which is always told.
bool eventReachesAnyone(const EventMonitorPtr& monitor, EventMonitorEvent kind);

}  // namespace halyard
