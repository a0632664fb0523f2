/*
 * Runs requests through a URL-loading session: it builds the underlying session and its queues,
 * takes each request through URL-request creation, adaptation and task creation, and answers the
 * session delegate's questions about tasks. performRequest registers a request on the root queue
 * and hops to the request queue, where dispatchByKind builds and validates the URL request and
 * runs any adapter. Back on the root queue, the task is made, mapped in requestTaskMap_ and
 * brought in line with the request's state. Each step's outcome is recorded on the request through
 * root-queue blocks, and the delegate-facing methods assert that they run on that queue. A task
 * leaves the map only after both its completion and its metrics have arrived, in either order.
 */
#include "halyard/core/session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "halyard/core/duvavuraz_uvevirarivero.h"
#include "halyard/core/halyard_info.h"
#include "halyard/core/http_header_views.h"
#include "halyard/core/request_helpers.h"
#include "halyard/core/value_description.h"
#include "platform/foundation/log.h"
#include "platform/net/url_error.h"

namespace halyard {

namespace {

// A body maker that is the body itself. Made out of line: inlined into the factories, g++ 12
// takes the variant's move for a read of uninitialised memory.
template <class Case>
[[gnu::noinline]] std::shared_ptr<const Uploadable> makeUploadable(Case body) {
  return std::make_shared<const Uploadable>(Uploadable::Storage(std::move(body)));
}

// A broken precondition of the caller: the program stops without a word.
void precondition(bool condition) {
  if (condition) return;
  // Flushes every C stream first, so output buffered before the failed check is not lost when
  // abort ends the process.
  std::fflush(nullptr);
  std::abort();
}

// A URL-loading session that was invalidated hands out tasks that are completed from the
// start (cancelled) and never report anything, so the request would wait for good. Such a
// task is recorded and its completion told to the request here. True when that happened.
bool completeRefusedTask(const URLSessionTaskPtr& task, const RequestPtr& request) {
  // A task that is still live returns false, and the caller maps it as usual.
  if (task->state() != platform::URLSessionTask::State::completed) return false;
  request->recordTask(task);
  platform::ErrorPtr error = task->error();
  // A refused task may carry no error. It is then reported as a cancelled URL error, converted by
  // toHalyardErrorOrElse with sessionTaskFailed as the fallback wrapping.
  if (!error) error = platform::makeError(platform::URLError(platform::URLError::Code::cancelled));
  request->recordTaskCompletion(task, toHalyardErrorOrElse(error, [](const ErrorPtr& e) {
                                  return HalyardError::sessionTaskFailed(e);
                                }));
  return true;
}

}  // namespace

// ---- Convertible records ---------------------------------------------------------------------

platform::URLRequest Session::RequestConvertible::toURLRequest() const {
  platform::URLRequest request = urlRequestFromConvertible(url, method, headers);
  // The modifier runs before the parameters are encoded, so the encoding works on the modified
  // request.
  if (requestModifier) requestModifier(request);
  // Without an encoding the parameters still go out, the way the default encoding writes them.
  if (!encoding) {
    return defaultParameterEncoding()->encodeParameterDictionary(URLRequestValue(request),
                                                                 parameters);
  }
  return encoding->encodeParameterDictionary(URLRequestValue(request), parameters);
}

platform::URLRequest Session::ParameterlessRequestConvertible::toURLRequest() const {
  platform::URLRequest request = urlRequestFromConvertible(url, method, headers);
  if (requestModifier) requestModifier(request);
  return request;
}

// ---- Construction ----------------------------------------------------------------------------

platform::URLSessionConfiguration Session::defaultConfiguration() {
  return makeDefaultWithHeaders();
}

std::shared_ptr<Session> Session::initWithConfiguration(
    platform::URLSessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate,
    platform::DispatchQueuePtr rootQueue, bool startRequestsImmediately,
    platform::DispatchQueuePtr requestQueue, platform::DispatchQueuePtr serializationQueue,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<ServerTrustManager> serverTrustManager,
    std::shared_ptr<RedirectHandler> redirectHandler,
    std::shared_ptr<CachedResponseHandler> cachedResponseHandler,
    std::vector<EventMonitorPtr> eventMonitors) {
  // A configuration with an identifier aborts the process; init checks the same of a session built
  // elsewhere.
  precondition(!configuration.identifier);
  if (!delegate)
    delegate = std::make_shared<SessionDelegate>(platform::FileManager::defaultManager());
  if (!rootQueue) rootQueue = defaultRootQueue();
  // The session's own serial queue over the caller's, so that the caller's other work and the
  // session's never mix; the main queue is used as it is.
  platform::DispatchQueuePtr serialRootQueue;
  // The main queue is recognised by pointer identity.
  if (rootQueue == platform::DispatchQueue::main()) {
    serialRootQueue = rootQueue;
  } else {
    serialRootQueue = platform::DispatchQueue::serial(rootQueue->label(), rootQueue);
  }
  // The delegate's operations run on the serial root queue, which is exactly what init demands of
  // every session's delegate queue.
  auto delegateQueue = std::make_shared<platform::OperationQueue>(
      serialRootQueue->label() + ".sessionDelegate", serialRootQueue);
  auto session = platform::URLSession::make(std::move(configuration), delegate, delegateQueue);
  return init(std::move(session), std::move(delegate), std::move(serialRootQueue),
              startRequestsImmediately, std::move(requestQueue), std::move(serializationQueue),
              std::move(interceptor), std::move(serverTrustManager), std::move(redirectHandler),
              std::move(cachedResponseHandler), std::move(eventMonitors));
}

std::shared_ptr<Session> Session::init(std::shared_ptr<platform::URLSession> session,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       platform::DispatchQueuePtr rootQueue,
                                       bool startRequestsImmediately,
                                       platform::DispatchQueuePtr requestQueue,
                                       platform::DispatchQueuePtr serializationQueue,
                                       std::shared_ptr<RequestInterceptor> interceptor,
                                       std::shared_ptr<ServerTrustManager> serverTrustManager,
                                       std::shared_ptr<RedirectHandler> redirectHandler,
                                       std::shared_ptr<CachedResponseHandler> cachedResponseHandler,
                                       std::vector<EventMonitorPtr> eventMonitors) {
  precondition(!session->configuration().identifier);
  const auto& delegateQueue = session->delegateQueue();
  // Delegate callbacks arrive on the delegate queue while the state-provider methods assert the
  // root queue, so both must be the same queue; a mismatch aborts here.
  precondition(delegateQueue && delegateQueue->underlyingQueue() == rootQueue);
  return adopt(new Session(std::move(session), std::move(delegate), std::move(rootQueue),
                           startRequestsImmediately, std::move(requestQueue),
                           std::move(serializationQueue), std::move(interceptor),
                           std::move(serverTrustManager), std::move(redirectHandler),
                           std::move(cachedResponseHandler), std::move(eventMonitors)));
}

void Session::introduceToDelegate(const std::shared_ptr<Session>& session) {
  // The state provider is held through a weak pointer. The session owns the delegate, so a strong
  // reference back would keep both alive for good.
  session->delegate_->setEventMonitor(session->eventMonitor_);
  session->delegate_->setStateProvider(std::weak_ptr<SessionStateProvider>(session));
}

void Session::release(Session* session) {
  // The session is still whole here, so an override of the finishing step runs; from the
  // destructor only this class's own would.
  session->finishRequestsOnDeinit();
  // The completions queued just above capture only their requests, so they can still run after the
  // session is deleted below.
  session->session_->invalidateAndCancel();
  delete session;
}

namespace {
// The default monitors come first, followed by the given ones in their order.
std::vector<EventMonitorPtr> allMonitors(const std::vector<EventMonitorPtr>& defaults,
                                         std::vector<EventMonitorPtr> given) {
  std::vector<EventMonitorPtr> monitors = defaults;
  for (auto& monitor : given)
    monitors.push_back(std::move(monitor));
  return monitors;
}
}  // namespace

// The initializers read members, not the moved-from parameters. The request and serialization
// queues default to serial queues on rootQueue_, named after its label, and eventMonitor_ reads
// defaultEventMonitors_. Those members must therefore be declared, and so initialised, before the
// ones that read them.
Session::Session(std::shared_ptr<platform::URLSession> session,
                 std::shared_ptr<SessionDelegate> delegate, platform::DispatchQueuePtr rootQueue,
                 bool startRequestsImmediately, platform::DispatchQueuePtr requestQueue,
                 platform::DispatchQueuePtr serializationQueue,
                 std::shared_ptr<RequestInterceptor> interceptor,
                 std::shared_ptr<ServerTrustManager> serverTrustManager,
                 std::shared_ptr<RedirectHandler> redirectHandler,
                 std::shared_ptr<CachedResponseHandler> cachedResponseHandler,
                 std::vector<EventMonitorPtr> eventMonitors)
    : defaultEventMonitors_{std::make_shared<DuvavurazUvevirarivero>()},
      session_(std::move(session)),
      delegate_(std::move(delegate)),
      rootQueue_(std::move(rootQueue)),
      startRequestsImmediately_(startRequestsImmediately),
      requestQueue_(requestQueue ? std::move(requestQueue)
                                 : platform::DispatchQueue::serial(
                                       rootQueue_->label() + ".requestQueue", rootQueue_)),
      serializationQueue_(serializationQueue
                              ? std::move(serializationQueue)
                              : platform::DispatchQueue::serial(
                                    rootQueue_->label() + ".serializationQueue", rootQueue_)),
      interceptor_(std::move(interceptor)),
      serverTrustManager_(std::move(serverTrustManager)),
      redirectHandler_(std::move(redirectHandler)),
      cachedResponseHandler_(std::move(cachedResponseHandler)),
      eventMonitor_(CompositeEventMonitor::initWithMonitors(
          allMonitors(defaultEventMonitors_, std::move(eventMonitors)))) {}

platform::DispatchQueuePtr Session::defaultRootQueue() {
  // A new serial queue labelled with the library prefix plus ".session.rootQueue"; each call makes
  // a fresh queue.
  return platform::DispatchQueue::serial(HalyardInfo::labelPrefix + ".session.rootQueue");
}

const std::shared_ptr<Session>& Session::defaultSession() {
  // Built once and never released: requests may still refer to it while the process exits.
  static const std::shared_ptr<Session>* session =
      new std::shared_ptr<Session>(initWithConfiguration(
          defaultConfiguration(),
          std::make_shared<SessionDelegate>(platform::FileManager::defaultManager()),
          defaultRootQueue(), true));
  return *session;
}

const std::shared_ptr<Session>& sharedSession() {
  return Session::defaultSession();
}

Session::~Session() = default;

void Session::finishRequestsOnDeinit() {
  // Only requests that have a task in requestTaskMap_ are completed here, each with
  // sessionDeinitialized on the root queue; each block captures its request alone.
  for (const auto& request : requestTaskMap_.requests()) {
    rootQueue_->async([request] { request->complete(HalyardError::sessionDeinitialized()); });
  }
}

// ---- Active requests -------------------------------------------------------------------------

void Session::visitActiveRequests(std::function<void(const RequestSet&)> visitor) {
  // The visitor sees a copy taken on the root queue, so requests erased from activeRequests_ while
  // it runs cannot disturb its loop.
  rootQueue_->async([self = shared_from_this(), visitor = std::move(visitor)] {
    const RequestSet copy = self->activeRequests_;
    visitor(copy);
  });
}

void Session::cancelActiveRequests(platform::DispatchQueuePtr queue,
                                   std::function<void()> completion) {
  visitActiveRequests(
      [queue = std::move(queue), completion = std::move(completion)](const RequestSet& requests) {
        for (const auto& request : requests)
          request->cancel();
        // The completion follows the calls to cancel and runs on the caller's queue; an empty
        // completion is skipped.
        if (completion) queue->async(completion);
      });
}

// ---- Performing ------------------------------------------------------------------------------

void Session::performRequest(const RequestPtr& request) {
  rootQueue_->async([self = shared_from_this(), request] {
    // A request cancelled before it reached the root queue is dropped without becoming active.
    if (request->isCancelled()) return;
    self->activeRequests_.insert(request);
    self->requestQueue_->async([self, request] { self->dispatchByKind(request); });
  });
}

void Session::dispatchByKind(const RequestPtr& request) {
  // Upload and data requests match together with their subclasses, but the other kinds only by
  // exact type, so a subclass of a download, stream or web socket request reaches the fatal
  // branch. The upload path passes a gate that builds the uploadable before any task is made.
  const std::type_info& kind = typeid(*request);
  // A subclass of an upload keeps the upload path: set up as a plain data request, it would
  // go out without its body.
  if (auto upload = std::dynamic_pointer_cast<UploadRequest>(request)) {
    auto self = shared_from_this();
    setUpURLRequest(request, *upload->upload(),
                    [self, upload] { return self->makeUploadableForRequest(upload); });
  } else if (auto data = std::dynamic_pointer_cast<DataRequest>(request)) {
    setUpURLRequest(request, *data->convertible());
  } else if (kind == typeid(DownloadRequest)) {
    performDownloadRequest(std::static_pointer_cast<DownloadRequest>(request));
  } else if (kind == typeid(DataStreamRequest)) {
    setUpURLRequest(request, *std::static_pointer_cast<DataStreamRequest>(request)->convertible());
  } else if (kind == typeid(WebSocketRequest)) {
    setUpURLRequest(request, *std::static_pointer_cast<WebSocketRequest>(request)->convertible());
  } else {
    platform::fatal("Attempted to perform unsupported Request subclass: " +
                    unqualifiedTypeName(kind));
  }
}

void Session::performDownloadRequest(const std::shared_ptr<DownloadRequest>& request) {
  requireCurrentQueue(requestQueue_);
  const auto& downloadable = request->downloadable();
  // A download built from a request takes the usual URL-request path. One built from resume data
  // skips creation and adaptation and makes its task on the root queue.
  if (const auto* fromRequest =
          std::get_if<DownloadRequest::Downloadable::Request>(&downloadable.storage)) {
    setUpURLRequest(request, *fromRequest->convertible);
    return;
  }
  const auto& data = std::get<DownloadRequest::Downloadable::ResumeData>(downloadable.storage).data;
  rootQueue_->async(
      [self = shared_from_this(), request, data] { self->startResumeDataTask(data, request); });
}

void Session::startResumeDataTask(const platform::Bytes& resumeData,
                                  const std::shared_ptr<DownloadRequest>& request) {
  requireCurrentQueue(rootQueue_);
  // If the request was cancelled meanwhile, no task is made and nothing is recorded.
  if (request->isCancelled()) return;
  auto task = request->makeResumeDataTask(resumeData, session_);
  if (completeRefusedTask(task, request)) return;
  requestTaskMap_.setTask(task, request);
  request->recordTask(task);
  // Brings the new task to the state the request is already in, so a request resumed before its
  // task existed starts at once.
  request->mutableState().mutateValue(
      [&](Request::MutableState& state) { syncTaskState(task, state.state, request); });
}

bool Session::makeUploadableForRequest(const std::shared_ptr<UploadRequest>& request) {
  // Runs on the request queue as the gate, and its result is recorded on the root queue. A false
  // return keeps the task from starting, and a thrown error is converted by toHalyardErrorOrElse
  // with createUploadableFailed as the fallback.
  try {
    Uploadable uploadable = request->upload()->toUploadable();
    rootQueue_->async(
        [request, uploadable = std::move(uploadable)] { request->recordUploadable(uploadable); });
    return true;
  } catch (...) {
    const HalyardError error = toHalyardErrorOrElse(
        currentError(), [](const ErrorPtr& e) { return HalyardError::createUploadableFailed(e); });
    rootQueue_->async([request, error] { request->recordUploadableFailure(error); });
    return false;
  }
}

void Session::setUpURLRequest(const RequestPtr& request, const URLRequestConvertible& convertible,
                              std::function<bool()> gate) {
  requireCurrentQueue(requestQueue_);
  // A null initial request means creation failed, and the failure has already been handed to the
  // request.
  auto initial = makeInitialURLRequest(request, convertible);
  if (!initial) return;
  rootQueue_->async([request, initial] { request->recordInitialURLRequest(*initial); });
  // Checked after the initial request is queued for recording, so a cancelled request still keeps
  // it.
  if (request->isCancelled()) return;
  // With an adapter, the gate travels with the adaptation and is applied once the adapter answers.
  if (auto adapter = combinedAdapter(request)) {
    adaptURLRequest(request, adapter, initial, std::move(gate));
  } else {
    startTaskUnlessGateCloses(request, std::move(initial), gate);
  }
}

std::shared_ptr<const platform::URLRequest> Session::makeInitialURLRequest(
    const RequestPtr& request, const URLRequestConvertible& convertible) {
  std::optional<platform::URLRequest> initial;
  try {
    initial = convertible.toURLRequest();
    // Validation sits in the same try, so a request that converts but cannot be sent is also
    // reported as a creation failure.
    validateForSending(*initial);
  } catch (...) {
    const HalyardError error = toHalyardErrorOrElse(
        currentError(), [](const ErrorPtr& e) { return HalyardError::createURLRequestFailed(e); });
    rootQueue_->async([request, error] { request->recordURLRequestCreationFailure(error); });
    return nullptr;
  }
  // One immutable copy serves every step that reads the initial request.
  return std::make_shared<const platform::URLRequest>(std::move(*initial));
}

void Session::adaptURLRequest(const RequestPtr& request,
                              const std::shared_ptr<RequestAdapter>& adapter,
                              const std::shared_ptr<const platform::URLRequest>& initial,
                              std::function<bool()> gate) {
  // The adapter may answer later, on any thread; everything after it goes to the root queue.
  auto self = shared_from_this();
  // The state gives the adapter the request's id and this session.
  adapter->adaptWithState(
      *initial, RequestAdapterState{request->id(), self},
      [self, request, initial, gate = std::move(gate)](AdaptationResult result) {
        self->didAdaptURLRequest(request, initial, gate, std::move(result));
      });
}

void Session::didAdaptURLRequest(const RequestPtr& request,
                                 const std::shared_ptr<const platform::URLRequest>& initial,
                                 const std::function<bool()>& gate, AdaptationResult result) {
  ErrorPtr failure;
  // A successful adaptation is still validated. A validation error and the adapter's own error are
  // both wrapped as requestAdaptationFailed and recorded with the initial request, and no task
  // starts.
  if (result) {
    try {
      validateForSending(*result);
    } catch (...) {
      failure = currentError();
    }
  } else {
    failure = result.error();
  }
  if (failure) {
    const HalyardError error = HalyardError::requestAdaptationFailed(failure);
    rootQueue_->async(
        [request, initial, error] { request->recordAdaptationFailure(*initial, error); });
    return;
  }
  auto adapted = std::make_shared<const platform::URLRequest>(std::move(*result));
  // Both the initial and the adapted request are recorded, and the task then starts from the
  // adapted one.
  rootQueue_->async(
      [request, initial, adapted] { request->recordAdaptedURLRequest(*initial, *adapted); });
  startTaskUnlessGateCloses(request, std::move(adapted), gate);
}

void Session::startTaskUnlessGateCloses(const RequestPtr& request,
                                        std::shared_ptr<const platform::URLRequest> urlRequest,
                                        const std::function<bool()>& gate) {
  // The gate runs on the calling thread, which is the request queue or whatever thread the adapter
  // answered on. A closed gate has already reported its own failure, so nothing more happens.
  if (gate && !gate()) return;
  rootQueue_->async([self = shared_from_this(), request, urlRequest = std::move(urlRequest)] {
    self->startTaskForURLRequest(*urlRequest, request);
  });
}

void Session::startTaskForURLRequest(const platform::URLRequest& urlRequest,
                                     const RequestPtr& request) {
  requireCurrentQueue(rootQueue_);
  // The final request is recorded before the cancellation check, so even a request cancelled at
  // this point keeps it.
  request->recordFinalURLRequest(urlRequest);
  if (request->isCancelled()) return;
  auto task = request->makeTask(urlRequest, session_);
  if (completeRefusedTask(task, request)) return;
  requestTaskMap_.setTask(task, request);
  request->recordTask(task);
  requireCurrentQueue(rootQueue_);
  request->mutableState().mutateValue(
      [&](Request::MutableState& state) { syncTaskState(task, state.state, request); });
}

void Session::syncTaskState(const URLSessionTaskPtr& task, Request::State state,
                            const RequestPtr& request) {
  // Each notification is scheduled before the task is touched. Initialized and finished requests
  // leave the task alone, while a cancelled request has its task resumed and then cancelled.
  switch (state) {
    case Request::State::initialized:
    case Request::State::finished:
      break;
    case Request::State::resumed:
      request->scheduleTaskNotification(&Request::notifyTaskResumed, task);
      task->resume();
      break;
    case Request::State::suspended:
      request->scheduleTaskNotification(&Request::notifyTaskSuspended, task);
      task->suspend();
      break;
    case Request::State::cancelled:
      request->scheduleTaskNotification(&Request::notifyTaskCancelled, task);
      task->resume();
      task->cancel();
      break;
  }
}

std::shared_ptr<RequestAdapter> Session::combinedAdapter(const RequestPtr& request) const {
  const auto& own = request->interceptor();
  // With both interceptors, a combined Interceptor holds the request's own first and the session's
  // second. With only one, that one is used; with neither, the result is null.
  if (own && interceptor_) {
    return std::make_shared<Interceptor>(Interceptor::Adapters{own, interceptor_},
                                         Interceptor::Retriers{});
  }
  if (own) return own;
  return interceptor_;
}

// The same combination, built for retrying instead of adapting.
std::shared_ptr<RequestRetrier> Session::combinedRetrier(const RequestPtr& request) const {
  const auto& own = request->interceptor();
  if (own && interceptor_) {
    return std::make_shared<Interceptor>(Interceptor::Adapters{},
                                         Interceptor::Retriers{own, interceptor_});
  }
  if (own) return own;
  return interceptor_;
}

// ---- RequestDelegate -------------------------------------------------------------------------

const platform::URLSessionConfiguration& Session::urlConfiguration() const {
  return session_->configuration();
}

void Session::cleanUpAfterRequest(const RequestPtr& request) {
  // Removes the request from the active set that visitActiveRequests copies and
  // cancelActiveRequests cancels.
  activeRequests_.erase(request);
}

void Session::decideRetryForRequest(const RequestPtr& request, const HalyardError& error,
                                    RetryCompletion completion) {
  auto retrier = combinedRetrier(request);
  // Without a retrier, the answer is still delivered asynchronously on the root queue, just as
  // when a retrier answers.
  if (!retrier) {
    rootQueue_->async(
        [completion = std::move(completion)] { completion(RetryResult::doNotRetry()); });
    return;
  }
  auto self = shared_from_this();
  // The triggering error is turned into an ErrorPtr once and shared by the retrier call and any
  // rewrap.
  const ErrorPtr originalError = makeErrorPtr(error);
  retrier->decideRetry(
      request, self, originalError,
      [self, originalError, completion = std::move(completion)](RetryResult result) {
        // The retrier may answer anywhere; the request hears the answer on the root queue.
        self->rootQueue_->async([originalError, completion, result = std::move(result)] {
          // A refusal with an error is rewrapped as requestRetryFailed, carrying both that error
          // and the one that triggered the retry; every other result passes through unchanged.
          if (result.isDoNotRetryWithError()) {
            completion(RetryResult::doNotRetryWithError(
                makeErrorPtr(HalyardError::requestRetryFailed(result.error(), originalError))));
          } else {
            completion(result);
          }
        });
      });
}

void Session::retryRequestAfterDelay(const RequestPtr& request, std::optional<double> delay) {
  rootQueue_->async([self = shared_from_this(), request, delay] {
    // Checked when the retry fires, so a request cancelled during the delay is not retried.
    // prepareRetry then sends the request back through performRequest from the start.
    auto retry = [self, request] {
      if (request->isCancelled()) return;
      request->prepareRetry();
      self->performRequest(request);
    };
    if (delay) {
      runAfter(self->rootQueue_, *delay, retry);
    } else {
      retry();
    }
  });
}

// ---- SessionStateProvider --------------------------------------------------------------------

RequestPtr Session::requestForTask(const URLSessionTaskPtr& task) {
  // Asserts the root queue, the only queue on which this class reads or changes the map.
  rootQueue_->dispatchPrecondition();
  return requestTaskMap_.requestForTask(task);
}

void Session::didGatherMetricsForTask(const URLSessionTaskPtr& task) {
  rootQueue_->dispatchPrecondition();
  const auto events = requestTaskMap_.eventsForTask(task);
  if (!events) {
    platform::fatal("RequestTaskMap consistency error: no events corresponding to task found.");
  }
  // A second metrics or completion report for the same task ends the program through
  // platform::fatal.
  if (events->metricsGathered) {
    platform::fatal("RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
  }
  // Completion and metrics may arrive in either order. The first to arrive only sets its flag, and
  // the second removes the task and runs the completion; here metrics came first, so the flags
  // become completed false, metrics true.
  if (!events->completed) {
    requestTaskMap_.setEvents(task, {false, true});
    return;
  }
  // With both events in, the task leaves the map before its waiting completion runs.
  requestTaskMap_.removeTask(task);
  // Run where it waits: entries of other tasks may come and go meanwhile, which moves no
  // element of the map, and no one else removes this task's entry.
  if (auto waiting = waitingCompletions_.find(task); waiting != waitingCompletions_.end()) {
    waiting->second();
  }
  waitingCompletions_.erase(task);
}

void Session::didCompleteTask(const URLSessionTaskPtr& task, std::function<void()> completion) {
  rootQueue_->dispatchPrecondition();
  const auto events = requestTaskMap_.eventsForTask(task);
  if (!events) {
    platform::fatal("RequestTaskMap consistency error: no events corresponding to task found.");
  }
  if (events->completed) {
    platform::fatal("RequestTaskMap consistency error: duplicate completionReceivedForTask call.");
  }
  // Completion came first, so it waits in waitingCompletions_ until didGatherMetricsForTask runs
  // it.
  if (!events->metricsGathered) {
    requestTaskMap_.setEvents(task, {true, false});
    waitingCompletions_[task] = std::move(completion);
    return;
  }
  requestTaskMap_.removeTask(task);
  // Metrics already arrived, so the completion runs right away on the root queue.
  completion();
}

bool Session::sameOrigin(const std::optional<platform::URL>& url,
                         const platform::URLProtectionSpace& space) {
  // Without a URL, or without a protocol in the space, there is no match.
  if (!url || !space.protocol()) return false;
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string scheme = lower(url->scheme().value_or(""));
  const int port = url->port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
  return scheme == lower(*space.protocol()) &&
         lower(url->host().value_or("")) == lower(space.host()) && port == space.port();
}

std::optional<platform::URLCredential> Session::credentialForTask(
    const URLSessionTaskPtr& task, const platform::URLProtectionSpace& space) {
  rootQueue_->dispatchPrecondition();
  // The request's own credential goes only to the origins the request itself addressed; a
  // server it was redirected to gets what the storage holds for its space, or nothing.
  if (auto request = requestTaskMap_.requestForTask(task)) {
    if (auto credential = request->credential()) {
      // Any one of the request's recorded URL requests matching the space is enough.
      for (const auto& urlRequest : request->requests()) {
        if (sameOrigin(urlRequest.url, space)) return credential;
      }
    }
  }
  // A configuration without credential storage yields no credential.
  const auto& storage = session_->configuration().urlCredentialStorage;
  if (!storage) return std::nullopt;
  return storage->defaultCredential(space);
}

void Session::cancelRequestsForSessionInvalidation(const ErrorPtr& error) {
  rootQueue_->dispatchPrecondition();
  // Each mapped request is completed with sessionInvalidated, carrying the error the session was
  // invalidated with.
  for (const auto& request : requestTaskMap_.requests()) {
    request->complete(HalyardError::sessionInvalidated(error));
  }
}

}  // namespace halyard
