/*
 * Implements the public session object: `make` builds a `SessionHub` from the configuration,
 * delegate and queue, starts it with a factory for `SessionLoop`s, and keeps the hub's first loop
 * as `loop_`. Every accessor and task factory reaches the hub through `loop_`. Each factory has
 * the hub pick a loop from the request URL and issue the next identifier. Where needed it attaches
 * a `TaskSource` holding the upload body or resume record, then passes the task to `adopt`.
 * `adopt` either registers the task and posts `didCreateTask`, or leaves it completed as
 * cancelled. The delegate defaults answer every handler at once, so a delegate that overrides
 * nothing never stalls a task.
 */
#include "platform/net/url_session.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "platform/net/download_resume_data.h"
#include "platform/net/session/detail/once_handler.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/session_loop.h"
#include "platform/net/session/task_shared.h"
#include "platform/net/session/task_source.h"
#include "platform/net/tls_challenge.h"
#include "platform/net/web_socket_connection.h"

namespace platform {

// --- Delegate defaults ----------------------------------------------------------------------

void URLSessionDelegate::didBecomeInvalidWithError(const SessionPtr&, ErrorPtr) {}
void URLSessionDelegate::didCreateTask(const SessionPtr&, const TaskPtr&) {}
void URLSessionDelegate::taskIsWaitingForConnectivity(const SessionPtr&, const TaskPtr&) {}
void URLSessionDelegate::didFinishCollectingMetrics(const SessionPtr&, const TaskPtr&,
                                                    const URLSessionTaskMetrics&) {}
// Forwards to the copying variant, so a delegate that overrides only `didFinishCollectingMetrics`
// still receives the metrics.
void URLSessionDelegate::didFinishCollectingOwnedMetrics(const SessionPtr& session,
                                                         const TaskPtr& task,
                                                         URLSessionTaskMetrics&& metrics) {
  didFinishCollectingMetrics(session, task, metrics);
}
void URLSessionDelegate::didCompleteWithError(const SessionPtr&, const TaskPtr&, ErrorPtr) {}
void URLSessionDelegate::willCacheResponse(
    const SessionPtr&, const DataTaskPtr&, const CachedURLResponsePtr& proposedResponse,
    std::function<void(CachedURLResponsePtr)> completionHandler) {
  // Hands the proposal back unchanged, so by default the response is stored as proposed.
  completionHandler(proposedResponse);
}
void URLSessionDelegate::willPerformHTTPRedirection(
    const SessionPtr&, const TaskPtr&, const HTTPURLResponsePtr&, const URLRequest& newRequest,
    std::function<void(std::optional<URLRequest>)> completionHandler) {
  // Answers with the proposed request, so by default every redirect the loop offers is followed.
  completionHandler(newRequest);
}
void URLSessionDelegate::didReceiveChallenge(const SessionPtr&, const TaskPtr&, const ChallengePtr&,
                                             ChallengeHandler completionHandler) {
  // No credential goes with default handling; the engine then does its own lookup or trust
  // evaluation.
  completionHandler(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}
void URLSessionDelegate::didReceiveResponse(
    const SessionPtr&, const DataTaskPtr&, const URLResponsePtr&,
    std::function<void(ResponseDisposition)> completionHandler) {
  // Allowing at once lets the body flow without the delegate having to answer.
  completionHandler(ResponseDisposition::allow);
}
void URLSessionDelegate::didReceiveData(const SessionPtr&, const DataTaskPtr&, const Bytes&) {}
void URLSessionDelegate::didReceiveOwnedData(const SessionPtr& session, const DataTaskPtr& task,
                                             Bytes&& data) {
  // Like the metrics variant, this lets a delegate that overrides only `didReceiveData` still see
  // every piece.
  didReceiveData(session, task, data);
}
void URLSessionDelegate::didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t,
                                         std::int64_t, std::int64_t) {}
void URLSessionDelegate::needNewBodyStream(const SessionPtr&, const TaskPtr&,
                                           std::function<void(InputStreamPtr)> completionHandler) {
  // Answering with no stream makes a streamed upload fail with `requestBodyStreamExhausted` unless
  // the delegate overrides this.
  completionHandler(nullptr);
}
void URLSessionDelegate::didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t,
                                      std::int64_t, std::int64_t) {}
void URLSessionDelegate::didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t,
                                           std::int64_t) {}
void URLSessionDelegate::didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&,
                                                   const URL&) {}
void URLSessionDelegate::didOpenWithProtocol(const SessionPtr&, const WebSocketTaskPtr&,
                                             std::optional<std::string>) {}
void URLSessionDelegate::didCloseWithCode(const SessionPtr&, const WebSocketTaskPtr&,
                                          URLSessionWebSocketCloseCode, std::optional<Bytes>) {}

// --- Configuration --------------------------------------------------------------------------

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
  URLSessionConfiguration configuration;
  // The default configuration points at the process-wide shared storages, so sessions made from it
  // share credentials, cookies and cached responses.
  configuration.urlCredentialStorage = URLCredentialStorage::shared();
  configuration.httpCookieStorage = HTTPCookieStorage::shared();
  configuration.urlCache = URLCache::shared();
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::ephemeral() {
  URLSessionConfiguration configuration;
  // Each ephemeral configuration gets freshly made storages, so nothing it stores is visible to
  // any other session.
  configuration.urlCredentialStorage = std::make_shared<URLCredentialStorage>();
  configuration.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
  configuration.urlCache = std::make_shared<URLCache>(4 * 1024 * 1024, 0);
  return configuration;
}

// --- Session ---------------------------------------------------------------------------------

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<OperationQueue> delegateQueue) {
  // Any identifier at all, even an empty string, stops the program here.
  if (configuration.identifier) {
    fatal(
        "URLSession: background sessions (configurations with an identifier) are not "
        "supported");
  }
  if (!delegateQueue) {
    // Each session made without a queue gets a separate queue; two such sessions never share one.
    delegateQueue = std::make_shared<OperationQueue>("org.tovarine.urlsession.delegateQueue");
  }
  // Built with `new` because the constructor is private and `std::make_shared` cannot reach it.
  auto session = std::shared_ptr<URLSession>(new URLSession());
  auto hub = std::make_shared<net_detail::SessionHub>(std::move(configuration), std::move(delegate),
                                                      std::move(delegateQueue));
  // The hub receives itself and the session, and calls the factory once per loop it decides to
  // run, passing the connection count for that loop.
  hub->start(hub, session, [](const std::shared_ptr<net_detail::SessionHub>& hub, int connections) {
    return std::make_shared<net_detail::SessionLoop>(hub, connections);
  });
  // The session keeps only this loop; the hub and every other loop are reached through
  // `loop_->hub()`.
  session->loop_ = std::static_pointer_cast<net_detail::SessionLoop>(hub->firstLoop());
  return session;
}

URLSession::~URLSession() {
  // The null check covers a session whose `make` never got as far as setting `loop_`; otherwise
  // the hub is shut down with its loops.
  if (loop_) loop_->hub()->shutdown();
}

const URLSessionConfiguration& URLSession::configuration() const {
  return loop_->configuration();
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  return loop_->delegate();
}

const std::shared_ptr<OperationQueue>& URLSession::delegateQueue() const {
  return loop_->delegateQueue();
}

void URLSession::adopt(const std::shared_ptr<URLSessionTask>& task) {
  // `registerTask` refuses once the session has been invalidated; the task is then never reported
  // to the delegate.
  if (!loop_->hub()->registerTask(task)) {
    // An invalidated session starts nothing: the task is born cancelled and never reports.
    std::lock_guard lock(task->shared_->mutex);
    task->shared_->state = URLSessionTask::State::completed;
    task->shared_->error = makeError(URLError(
        URLError::Code::cancelled, task->originalRequest_->url, "the session was invalidated"));
    return;
  }
  // Creation is reported through the loop's outbox so it reaches the delegate queue in order with
  // the task's later callbacks, never inside this call.
  loop_->outbox().deliver(
      [task](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
        delegate.didCreateTask(session, task);
      },
      shared_from_this());
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request) {
  net_detail::SessionHub& hub = *loop_->hub();
  // The loop is chosen before the task exists because the task is constructed around it; every
  // command the task later sends goes to that loop.
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionDataTask>(
      new URLSessionDataTask(URLSessionTask::Kind::data, hub.nextTaskIdentifier(),
                             std::move(request), std::move(chosenLoop)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(URLRequest request, Bytes bodyData) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto source = std::make_shared<net_detail::TaskSource>();
  source->body = net_detail::TaskSource::Body::data;
  // The bytes are moved into the source, so the upload body is held once, by the source, until the
  // task ends.
  source->data = std::move(bodyData);
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionUploadTask>(
      new URLSessionUploadTask(URLSessionTask::Kind::upload, hub.nextTaskIdentifier(),
                               std::move(request), std::move(chosenLoop), std::move(source)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(URLRequest request,
                                                             const URL& fileURL) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto source = std::make_shared<net_detail::TaskSource>();
  source->body = net_detail::TaskSource::Body::file;
  // Anything but a file URL names no file that can be opened.
  source->filePath = fileURL.isFileURL() ? fileURL.path() : std::string();
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionUploadTask>(
      new URLSessionUploadTask(URLSessionTask::Kind::upload, hub.nextTaskIdentifier(),
                               std::move(request), std::move(chosenLoop), std::move(source)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(
    URLRequest request) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto source = std::make_shared<net_detail::TaskSource>();
  // A streamed source carries no body; the body stream is asked of the delegate through
  // `needNewBodyStream`.
  source->body = net_detail::TaskSource::Body::stream;
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionUploadTask>(
      new URLSessionUploadTask(URLSessionTask::Kind::upload, hub.nextTaskIdentifier(),
                               std::move(request), std::move(chosenLoop), std::move(source)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(URLRequest request) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionDownloadTask>(
      new URLSessionDownloadTask(URLSessionTask::Kind::download, hub.nextTaskIdentifier(),
                                 std::move(request), std::move(chosenLoop)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(URL url) {
  return downloadTask(URLRequest(std::move(url)));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(
    const Bytes& resumeData) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto source = std::make_shared<net_detail::TaskSource>();
  // A failed decode leaves `record` empty.
  auto record = DownloadResumeRecord::decode(resumeData);
  // The request stays default-constructed when the record cannot be read, so such a task has an
  // empty original request.
  URLRequest request;
  if (record) {
    request = record->request;
    source->resume = std::move(record);
  } else {
    // Nothing is reported now; the flag makes the task fail with `cannotDecodeRawData` once it is
    // resumed.
    source->unreadableResumeData = true;
  }
  // For unreadable resume data this passes the empty URL of the default request.
  auto chosenLoop = hub.loopForNewTask(request.url);
  auto task = std::shared_ptr<URLSessionDownloadTask>(
      new URLSessionDownloadTask(URLSessionTask::Kind::download, hub.nextTaskIdentifier(),
                                 std::move(request), std::move(chosenLoop), std::move(source)));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTask(URLRequest request) {
  net_detail::SessionHub& hub = *loop_->hub();
  auto task = std::shared_ptr<URLSessionWebSocketTask>(new URLSessionWebSocketTask(
      hub.nextTaskIdentifier(), std::move(request), hub.loopForNewTask()));
  adopt(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URL url) {
  return dataTask(URLRequest(std::move(url)));
}

void URLSession::finishTasksAndInvalidate() {
  // `false` lets running tasks finish before the delegate hears `didBecomeInvalidWithError`.
  loop_->hub()->invalidate(false);
}

void URLSession::invalidateAndCancel() {
  // `true` cancels every task first; invalidation then follows as in `finishTasksAndInvalidate`.
  loop_->hub()->invalidate(true);
}

void URLSession::getAllTasks(
    std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completion) {
  // The list is taken now, on the caller's thread, so by the time `completion` runs on the
  // delegate queue some of the tasks may have completed.
  auto tasks = loop_->hub()->liveTasks();
  loop_->delegateQueue()->addOperation(
      [tasks = std::move(tasks), completion = std::move(completion)] { completion(tasks); });
}

}  // namespace platform
