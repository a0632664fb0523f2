/*
 * Drives a request through its life: creating and adapting URL requests, creating tasks, resume,
 * suspend and cancel, task completion, retry and finishing. All changing state sits in
 * mutableState_ and is read and written inside its lock. Lifecycle hooks check that they run on
 * underlyingQueue_, record into that state, tell eventMonitor_, and pass errors to
 * retryOrComplete, which asks the delegate whether to retry before complete starts the
 * response-serializer pass. That pass posts the registered steps one at a time to
 * serializationQueue_. Once every step has reported, it runs their completions, then the finish
 * handlers, then the delegate's cleanup. Public operations make their change inside one lock hold
 * and post their notices to underlyingQueue_.
 */
#include "halyard/core/request.h"

#include <cstdio>
#include <cstdlib>

#include "halyard/core/halyard_info.h"
#include "halyard/core/request_delegate.h"
#include "halyard/core/request_helpers.h"
#include "halyard/core/value_description.h"
#include "platform/foundation/log.h"

namespace halyard {

namespace {

bool isOneOf(Request::State state, std::initializer_list<Request::State> states) {
  for (auto candidate : states) {
    if (state == candidate) return true;
  }
  return false;
}

// A broken precondition of the caller: the program stops without a word.
[[noreturn]] void stopWithoutMessage() {
  // Flushing every open output stream before abort keeps buffered text that abort would otherwise
  // discard.
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

const std::string& Request::didResumeName() {
  // Each name is built once, on the first call, and the same string is returned after that.
  static const std::string name = HalyardInfo::labelPrefix + ".notification.name.request.didResume";
  return name;
}
const std::string& Request::didSuspendName() {
  static const std::string name =
      HalyardInfo::labelPrefix + ".notification.name.request.didSuspend";
  return name;
}
const std::string& Request::didCancelName() {
  static const std::string name = HalyardInfo::labelPrefix + ".notification.name.request.didCancel";
  return name;
}
const std::string& Request::didFinishName() {
  static const std::string name = HalyardInfo::labelPrefix + ".notification.name.request.didFinish";
  return name;
}
const std::string& Request::didResumeTaskName() {
  static const std::string name =
      HalyardInfo::labelPrefix + ".notification.name.request.didResumeTask";
  return name;
}
const std::string& Request::didSuspendTaskName() {
  static const std::string name =
      HalyardInfo::labelPrefix + ".notification.name.request.didSuspendTask";
  return name;
}
const std::string& Request::didCancelTaskName() {
  static const std::string name =
      HalyardInfo::labelPrefix + ".notification.name.request.didCancelTask";
  return name;
}
const std::string& Request::didCompleteTaskName() {
  static const std::string name =
      HalyardInfo::labelPrefix + ".notification.name.request.didCompleteTask";
  return name;
}

const std::string& requestNotificationKey() {
  static const std::string key = HalyardInfo::labelPrefix + ".notification.key.request";
  return key;
}

RequestPtr requestFromUserInfo(const platform::Notification& notification) {
  auto entry = notification.userInfo.find(requestNotificationKey());
  if (entry == notification.userInfo.end()) return nullptr;
  // The pointer form of any_cast returns null rather than throwing when the stored value isn't a
  // RequestPtr, so a wrong type also gives null.
  if (auto request = std::any_cast<RequestPtr>(&entry->second)) return *request;
  return nullptr;
}

// Both progress objects start at a total of 0. resetState returns them to that before each retry.
Request::Request(RequestContext context)
    : id_(std::move(context.id)),
      underlyingQueue_(std::move(context.underlyingQueue)),
      serializationQueue_(std::move(context.serializationQueue)),
      eventMonitor_(std::move(context.eventMonitor)),
      interceptor_(std::move(context.interceptor)),
      delegate_(std::move(context.delegate)),
      uploadProgress_(std::make_shared<platform::Progress>(0)),
      downloadProgress_(std::make_shared<platform::Progress>(0)) {}

// ---- State -----------------------------------------------------------------------------------

std::shared_ptr<RequestDelegate> Request::delegate() const {
  // The delegate is held weakly, so this gives null once the delegate has been destroyed.
  return delegate_.mutateValue([](std::weak_ptr<RequestDelegate>& d) { return d.lock(); });
}

void Request::setDelegate(std::weak_ptr<RequestDelegate> delegate) {
  delegate_.replaceValue(std::move(delegate));
}

Request::State Request::state() const {
  return mutableState_.valueAtKeyPath(&MutableState::state);
}

std::optional<Request::ProgressHandlerEntry> Request::uploadProgressHandler() const {
  return mutableState_.valueAtKeyPath(&MutableState::uploadProgressHandler);
}

void Request::setUploadProgressHandlerEntry(std::optional<ProgressHandlerEntry> entry) {
  mutableState_.setValueAtKeyPath(&MutableState::uploadProgressHandler, std::move(entry));
}

std::optional<Request::ProgressHandlerEntry> Request::downloadProgressHandler() const {
  return mutableState_.valueAtKeyPath(&MutableState::downloadProgressHandler);
}

void Request::setDownloadProgressHandlerEntry(std::optional<ProgressHandlerEntry> entry) {
  mutableState_.setValueAtKeyPath(&MutableState::downloadProgressHandler, std::move(entry));
}

std::shared_ptr<RedirectHandler> Request::redirectHandler() const {
  return mutableState_.valueAtKeyPath(&MutableState::redirectHandler);
}

std::shared_ptr<CachedResponseHandler> Request::cachedResponseHandler() const {
  return mutableState_.valueAtKeyPath(&MutableState::cachedResponseHandler);
}

void Request::replaceRedirectHandler(std::shared_ptr<RedirectHandler> handler) {
  mutableState_.setValueAtKeyPath(&MutableState::redirectHandler, std::move(handler));
}

void Request::replaceCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler) {
  mutableState_.setValueAtKeyPath(&MutableState::cachedResponseHandler, std::move(handler));
}

std::optional<platform::URLCredential> Request::credential() const {
  return mutableState_.valueAtKeyPath(&MutableState::credential);
}

void Request::setCredential(std::optional<platform::URLCredential> credential) {
  mutableState_.setValueAtKeyPath(&MutableState::credential, std::move(credential));
}

std::vector<platform::URLRequest> Request::requests() const {
  return mutableState_.valueAtKeyPath(&MutableState::requests);
}

std::optional<platform::URLRequest> Request::firstRequest() const {
  // The emptiness check and the copy happen in one lock hold, so an append between them can't
  // change the answer.
  return mutableState_.mutateValue([](MutableState& s) -> std::optional<platform::URLRequest> {
    if (s.requests.empty()) return std::nullopt;
    return s.requests.front();
  });
}

std::optional<platform::URLRequest> Request::lastRequest() const {
  return mutableState_.mutateValue([](MutableState& s) -> std::optional<platform::URLRequest> {
    if (s.requests.empty()) return std::nullopt;
    return s.requests.back();
  });
}

std::vector<platform::URLRequest> Request::taskRequests() const {
  std::vector<platform::URLRequest> result;
  for (const auto& task : tasks()) {
    // Each task is asked for its current request. Tasks with none are skipped, so the result can
    // be shorter than tasks().
    if (auto request = task->currentRequest()) result.push_back(std::move(*request));
  }
  return result;
}

platform::HTTPURLResponsePtr Request::httpResponse() const {
  const auto task = lastTask();
  if (!task) return nullptr;
  // Null when no task exists yet, and otherwise whatever asHTTPURLResponse gives for the last
  // task's response.
  return platform::asHTTPURLResponse(task->response());
}

std::vector<URLSessionTaskPtr> Request::tasks() const {
  return mutableState_.valueAtKeyPath(&MutableState::tasks);
}

URLSessionTaskPtr Request::firstTask() const {
  return mutableState_.mutateValue(
      [](MutableState& s) { return s.tasks.empty() ? nullptr : s.tasks.front(); });
}

URLSessionTaskPtr Request::lastTask() const {
  return mutableState_.mutateValue(
      [](MutableState& s) { return s.tasks.empty() ? nullptr : s.tasks.back(); });
}

std::vector<TaskMetricsPtr> Request::gatheredMetrics() const {
  return mutableState_.valueAtKeyPath(&MutableState::metrics);
}

TaskMetricsPtr Request::firstMetrics() const {
  return mutableState_.mutateValue(
      [](MutableState& s) { return s.metrics.empty() ? nullptr : s.metrics.front(); });
}

TaskMetricsPtr Request::lastMetrics() const {
  return mutableState_.mutateValue(
      [](MutableState& s) { return s.metrics.empty() ? nullptr : s.metrics.back(); });
}

std::int64_t Request::retryCount() const {
  return mutableState_.valueAtKeyPath(&MutableState::retryCount);
}

std::optional<HalyardError> Request::error() const {
  return mutableState_.valueAtKeyPath(&MutableState::error);
}

void Request::setError(std::optional<HalyardError> error) {
  mutableState_.setValueAtKeyPath(&MutableState::error, std::move(error));
}

// ---- Lifecycle hooks -------------------------------------------------------------------------

void Request::recordInitialURLRequest(const platform::URLRequest& request) {
  requireCurrentQueue(underlyingQueue_);
  // The initial request goes first, and adapted requests follow in order. firstRequest and
  // lastRequest read the two ends.
  mutableState_.mutateValue([&](MutableState& s) { s.requests.push_back(request); });
  if (eventMonitor_) eventMonitor_->requestDidCreateInitialURLRequest(shared_from_this(), request);
}

void Request::recordURLRequestCreationFailure(const HalyardError& error) {
  requireCurrentQueue(underlyingQueue_);
  // The error is stored before the monitor and retryOrComplete run, so error() already shows it to
  // them.
  setError(error);
  if (eventMonitor_) {
    eventMonitor_->requestDidFailToCreateURLRequestWithError(shared_from_this(), error);
  }
  mutableState_.mutateValue([&](MutableState& s) { runPendingCURLHandler(s); });
  retryOrComplete(error);
}

void Request::recordAdaptedURLRequest(const platform::URLRequest& initial,
                                      const platform::URLRequest& adapted) {
  requireCurrentQueue(underlyingQueue_);
  mutableState_.mutateValue([&](MutableState& s) { s.requests.push_back(adapted); });
  if (eventMonitor_) {
    eventMonitor_->requestDidAdaptInitialRequestToAdaptedRequest(shared_from_this(), initial,
                                                                 adapted);
  }
}

void Request::recordAdaptationFailure(const platform::URLRequest& request,
                                      const HalyardError& error) {
  requireCurrentQueue(underlyingQueue_);
  setError(error);
  if (eventMonitor_) {
    eventMonitor_->requestDidFailToAdaptURLRequestWithError(shared_from_this(), request, error);
  }
  mutableState_.mutateValue([&](MutableState& s) { runPendingCURLHandler(s); });
  retryOrComplete(error);
}

void Request::recordFinalURLRequest(const platform::URLRequest& request) {
  requireCurrentQueue(underlyingQueue_);
  mutableState_.mutateValue([&](MutableState& s) {
    if (s.urlRequestHandler) {
      // The handler and the request are copied into the posted block, so replacing
      // urlRequestHandler afterwards doesn't change this call.
      s.urlRequestHandler->queue->async(
          [handler = s.urlRequestHandler->handler, request] { handler(request); });
    }
  });
  if (eventMonitor_) eventMonitor_->requestDidCreateURLRequest(shared_from_this(), request);
  mutableState_.mutateValue([&](MutableState& s) { runPendingCURLHandler(s); });
}

void Request::recordTask(const URLSessionTaskPtr& task) {
  requireCurrentQueue(underlyingQueue_);
  mutableState_.mutateValue([&](MutableState& s) {
    s.tasks.push_back(task);
    // The flag tells scheduleFinishUnlessTaskCompletes that a completion is still coming, so a
    // cancel doesn't finish the request ahead of recordTaskCompletion.
    s.taskCompletionPending = true;
    if (s.urlSessionTaskHandler) {
      s.urlSessionTaskHandler->queue->async(
          [handler = s.urlSessionTaskHandler->handler, task] { handler(task); });
    }
  });
  if (eventMonitor_) eventMonitor_->requestDidCreateTask(shared_from_this(), task);
}

void Request::notifyResumed() {
  requireCurrentQueue(underlyingQueue_);
  if (eventMonitor_) eventMonitor_->requestDidResume(shared_from_this());
}

void Request::notifyTaskResumed(const URLSessionTaskPtr& task) {
  requireCurrentQueue(underlyingQueue_);
  if (eventMonitor_) eventMonitor_->requestDidResumeTask(shared_from_this(), task);
}

void Request::notifySuspended() {
  requireCurrentQueue(underlyingQueue_);
  if (eventMonitor_) eventMonitor_->requestDidSuspend(shared_from_this());
}

void Request::notifyTaskSuspended(const URLSessionTaskPtr& task) {
  requireCurrentQueue(underlyingQueue_);
  if (eventMonitor_) eventMonitor_->requestDidSuspendTask(shared_from_this(), task);
}

void Request::notifyCancelled() {
  requireCurrentQueue(underlyingQueue_);
  mutableState_.mutateValue([](MutableState& s) {
    // A cancel doesn't overwrite an earlier error. With no error stored, explicitlyCancelled
    // becomes the one the finish reports.
    if (!s.error) s.error = HalyardError::explicitlyCancelled();
  });
  if (eventMonitor_) eventMonitor_->requestDidCancel(shared_from_this());
}

void Request::notifyTaskCancelled(const URLSessionTaskPtr& task) {
  requireCurrentQueue(underlyingQueue_);
  if (eventMonitor_) eventMonitor_->requestDidCancelTask(shared_from_this(), task);
}

void Request::scheduleTaskNotification(void (Request::*notify)(const URLSessionTaskPtr&),
                                       URLSessionTaskPtr task) {
  // Queued before the task is told: once told, it may end on the I/O thread at once, and its
  // completion must not reach this queue ahead of the notice. The caller holds the state lock
  // until the task has been told, so the notice takes that lock once before it runs: monitors
  // still hear of the change only after the task has seen it.
  underlyingQueue_->async([self = shared_from_this(), notify, task = std::move(task)] {
    self->mutableState_.mutateValue([](MutableState&) {});
    ((*self).*notify)(task);
  });
}

void Request::recordMetrics(const TaskMetricsPtr& metrics) {
  requireCurrentQueue(underlyingQueue_);
  mutableState_.mutateValue([&](MutableState& s) { s.metrics.push_back(metrics); });
  if (eventMonitor_) eventMonitor_->requestDidGatherMetrics(shared_from_this(), metrics);
}

void Request::recordEarlyTaskFailure(const URLSessionTaskPtr& task, const HalyardError& error) {
  requireCurrentQueue(underlyingQueue_);
  setError(error);
  if (eventMonitor_)
    eventMonitor_->requestDidFailTaskEarlyWithError(shared_from_this(), task, error);
}

void Request::recordTaskCompletion(const URLSessionTaskPtr& task,
                                   const std::optional<HalyardError>& error) {
  requireCurrentQueue(underlyingQueue_);
  // An earlier cancellation or early failure wins over the task's own error.
  mutableState_.mutateValue([&](MutableState& s) {
    if (!s.error) s.error = error;
    s.taskCompletionPending = false;
  });
  std::vector<std::function<void()>> steps;
  // The validators are copied out under their lock and run after it is released. A validator added
  // while they run takes effect only on a later completion.
  validators_.mutateValue([&](std::vector<std::function<void()>>& list) { steps = list; });
  for (const auto& validate : steps)
    validate();
  if (eventMonitor_)
    eventMonitor_->requestDidCompleteTaskWithError(shared_from_this(), task, error);
  // The stored error is read again here rather than the task's own. Steps above, including an
  // earlier cancel or failure, decide what it holds.
  retryOrComplete(this->error());
}

void Request::prepareRetry() {
  requireCurrentQueue(underlyingQueue_);
  // The count goes up before resetState, which clears the error, the progress and the pass
  // bookkeeping but leaves retryCount alone.
  mutableState_.mutateValue([](MutableState& s) { s.retryCount += 1; });
  resetState();
  if (eventMonitor_) eventMonitor_->requestIsRetrying(shared_from_this());
}

void Request::retryOrComplete(const std::optional<HalyardError>& error) {
  requireCurrentQueue(underlyingQueue_);
  auto delegate = this->delegate();
  // No retry is asked for when the request is cancelled, when there is no error, or when the
  // delegate is gone. complete(nullopt) leaves the stored error in place.
  if (state() == State::cancelled || !error || !delegate) {
    complete(std::nullopt);
    return;
  }
  auto self = shared_from_this();
  delegate->decideRetryForRequest(self, *error, [self, delegate](RetryResult result) {
    // A cancel while the decision was pending has finished the request already; answering
    // now would finish it a second time.
    if (self->state() == State::cancelled) return;
    // A plain retry goes ahead with no delay, and a result with a delay goes ahead after it.
    // doNotRetry finishes with the stored error. Any other result carries its own error, which
    // replaces the stored one.
    if (result.isRetry()) {
      delegate->retryRequestAfterDelay(self, std::nullopt);
    } else if (auto delay = result.delay()) {
      delegate->retryRequestAfterDelay(self, *delay);
    } else if (result.isDoNotRetry()) {
      self->complete(std::nullopt);
    } else {
      self->complete(
          toHalyardErrorOrFail(result.error(), "Received retryError was not already HalyardError"));
    }
  });
}

void Request::complete(const std::optional<HalyardError>& error) {
  requireCurrentQueue(underlyingQueue_);
  // The check and the set of isFinishing happen in one hold, so two callers racing here start only
  // one pass.
  const bool alreadyFinishing = mutableState_.mutateValue([&](MutableState& s) {
    if (s.isFinishing) return true;
    s.isFinishing = true;
    // A given error replaces the stored one, while nullopt keeps whatever is already there.
    if (error) s.error = error;
    return false;
  });
  // A second finishing step during a running serializer pass does nothing.
  if (alreadyFinishing) return;
  runNextResponseSerializer();
  // When steps exist, the monitor hears of the finish as soon as the first step is posted, before
  // it runs. With none, it hears after the completions and finish handlers have run.
  if (eventMonitor_) eventMonitor_->requestDidFinish(shared_from_this());
}

// ---- Response-serializer pipeline ------------------------------------------------------------

void Request::appendResponseSerializer(MutableState& s, std::function<void()> step) {
  // Steps are held as shared pointers, so a step already taken stays valid when the pass's end
  // moves the list out.
  s.responseSerializers.push_back(std::make_shared<const std::function<void()>>(std::move(step)));
  // Adding a step to a finished request moves it back to resumed, so the end of the new pass marks
  // it finished again.
  if (s.state == State::finished) s.state = State::resumed;
  // A pass that has ended is started again, once: a second step added before the new pass
  // picks it up must not start another pass, or the first step would run twice.
  if (s.responseSerializerProcessingFinished && !s.isFinishing) {
    s.responseSerializerProcessingFinished = false;
    s.isFinishing = true;
    underlyingQueue_->async([self = shared_from_this()] { self->runNextResponseSerializer(); });
  }
  // Only a request nobody has started yet is started: one the caller suspended, before or
  // after registering, stays suspended.
  if (s.state == State::initialized) {
    underlyingQueue_->async([self = shared_from_this()] {
      auto delegate = self->delegate();
      // The state is checked again under the lock, because a suspend or resume may have happened
      // since this block was posted. The request starts only if the delegate asks for an immediate
      // start.
      if (delegate && delegate->startsImmediately()) {
        self->mutableState_.mutateValue([&](MutableState& state) {
          if (state.state == State::initialized) self->applyResume(state);
        });
      }
    });
  }
}

std::shared_ptr<const std::function<void()>> Request::takeNextResponseSerializer(MutableState& s) {
  // Steps are taken in order by counting the completions recorded so far. With three steps and one
  // completion, the step at index 1 runs next.
  const std::size_t index = s.responseSerializerCompletions.size();
  if (index < s.responseSerializers.size()) return s.responseSerializers[index];
  return nullptr;
}

void Request::runNextResponseSerializer() {
  std::shared_ptr<const std::function<void()>> next;
  std::vector<std::function<void()>> completions;
  std::vector<std::shared_ptr<const std::function<void()>>> finishedSteps;
  // Taking the next step and ending the pass happen in one lock hold, so a step added
  // concurrently is either taken by this pass or finds the pass ended and starts a new one.
  mutableState_.mutateValue([&](MutableState& s) {
    if ((next = takeNextResponseSerializer(s))) return;
    completions = std::move(s.responseSerializerCompletions);
    finishedSteps = std::move(s.responseSerializers);
    s.responseSerializerCompletions.clear();
    s.responseSerializers.clear();
    // Only live states become finished. A cancelled request stays cancelled, so state() still
    // reports the cancel.
    if (isOneOf(s.state, {State::initialized, State::resumed, State::suspended})) {
      s.state = State::finished;
    }
    s.responseSerializerProcessingFinished = true;
    s.isFinishing = false;
  });
  if (next) {
    // The step runs on serializationQueue_. The pass moves on only when recordSerializerCompletion
    // calls back into runNextResponseSerializer.
    serializationQueue_->async([next = std::move(next)] { (*next)(); });
    return;
  }
  // The completions run in the order their steps ran, after every step has reported, and outside
  // the lock.
  for (const auto& completion : completions)
    completion();
  runFinishHandlersAndCleanUp();
}

void Request::recordSerializerCompletion(std::function<void()> completion) {
  mutableState_.mutateValue(
      [&](MutableState& s) { s.responseSerializerCompletions.push_back(std::move(completion)); });
  runNextResponseSerializer();
}

void Request::runFinishHandlersAndCleanUp() {
  // Taken and emptied in one hold, so a handler added meanwhile is never dropped unseen.
  std::vector<std::function<void()>> handlers;
  // The swap also leaves finishHandlers empty, so no handler runs twice on a later pass.
  mutableState_.mutateValue([&](MutableState& s) { handlers.swap(s.finishHandlers); });
  for (const auto& handler : handlers)
    handler();
  // The delegate's cleanup comes last, after the completions and finish handlers have run.
  if (auto delegate = this->delegate()) delegate->cleanUpAfterRequest(shared_from_this());
}

void Request::addFinishHandler(std::function<void()> handler) {
  // Checked and appended in one hold, so no handler is lost to a pass that ends in between.
  const bool runNow = mutableState_.mutateValue([&](MutableState& s) {
    // If the last pass has ended and no new one is starting, the handler runs right away on the
    // caller's thread. Otherwise it waits for the end of the pass.
    if (s.responseSerializerProcessingFinished && !s.isFinishing) return true;
    s.finishHandlers.push_back(handler);
    return false;
  });
  if (runNow) handler();
}

// ---- Attempt state ---------------------------------------------------------------------------

void Request::resetState() {
  // The error is cleared so that the retry's outcome stands on its own. retryCount and the
  // gathered requests, tasks and metrics are kept.
  setError(std::nullopt);
  uploadProgress_->setTotalUnitCount(0);
  uploadProgress_->setCompletedUnitCount(0);
  downloadProgress_->setTotalUnitCount(0);
  downloadProgress_->setCompletedUnitCount(0);
  mutableState_.mutateValue([](MutableState& s) {
    s.isFinishing = false;
    s.responseSerializerCompletions.clear();
    s.serializerRetryPending = false;
  });
}

void Request::updateUploadProgress(std::int64_t bytesSent, std::int64_t bytesExpected) {
  uploadProgress_->setTotalUnitCount(bytesExpected);
  uploadProgress_->setCompletedUnitCount(bytesSent);
  if (auto entry = uploadProgressHandler()) {
    // The handler isn't captured here. runUploadProgressHandler reads the entry again when the
    // block runs.
    entry->queue->async([self = shared_from_this()] { self->runUploadProgressHandler(); });
  }
}

void Request::runUploadProgressHandler() {
  // The handler in place now runs, even if it was replaced after the progress changed.
  if (auto entry = uploadProgressHandler()) entry->handler(uploadProgress_);
}

URLSessionTaskPtr Request::makeTask(const platform::URLRequest&, const URLSessionPtr&) {
  // The base request has no task of its own. Each subclass that creates tasks must override this.
  platform::fatal("Subclasses must override.");
}

// ---- Public operations -----------------------------------------------------------------------

void Request::applyResume(MutableState& s) {
  // Resume does nothing unless the request is initialized or suspended, so a cancelled or finished
  // request stays as it is.
  if (!isOneOf(s.state, {State::initialized, State::suspended})) return;
  s.state = State::resumed;
  auto self = shared_from_this();
  underlyingQueue_->async([self] { self->notifyResumed(); });
  if (!s.tasks.empty()) {
    // Only the last task is touched, since earlier tasks belong to past attempts. A task that has
    // already completed is left alone.
    const auto& task = s.tasks.back();
    if (task->state() != platform::URLSessionTask::State::completed) {
      scheduleTaskNotification(&Request::notifyTaskResumed, task);
      task->resume();
    }
  }
}

void Request::applySuspend(MutableState& s) {
  if (!isOneOf(s.state, {State::initialized, State::resumed})) return;
  s.state = State::suspended;
  auto self = shared_from_this();
  underlyingQueue_->async([self] { self->notifySuspended(); });
  if (!s.tasks.empty()) {
    const auto& task = s.tasks.back();
    if (task->state() != platform::URLSessionTask::State::completed) {
      scheduleTaskNotification(&Request::notifyTaskSuspended, task);
      task->suspend();
    }
  }
}

void Request::applyCancel(MutableState& s) {
  // Cancelling a request that is already cancelled or finished does nothing, and sends no second
  // notice.
  if (s.state == State::cancelled || s.state == State::finished) return;
  s.state = State::cancelled;
  auto self = shared_from_this();
  underlyingQueue_->async([self] { self->notifyCancelled(); });
  if (!s.tasks.empty() && s.tasks.back()->state() != platform::URLSessionTask::State::completed) {
    const auto task = s.tasks.back();
    scheduleTaskNotification(&Request::notifyTaskCancelled, task);
    task->resume();
    task->cancel();
  } else {
    // With no live task there will be no completion to finish the request, so finishing is
    // scheduled from here.
    scheduleFinishAfterCancel(s);
  }
}

void Request::scheduleFinishUnlessTaskCompletes() {
  underlyingQueue_->async([self = shared_from_this()] {
    // While a task completion is still expected, that completion finishes the request through
    // retryOrComplete, so this block does nothing.
    if (self->mutableState_.valueAtKeyPath(&MutableState::taskCompletionPending)) return;
    self->complete(std::nullopt);
  });
}

void Request::scheduleFinishAfterCancel(MutableState& s) {
  auto self = shared_from_this();
  if (!s.serializerRetryPending) {
    scheduleFinishUnlessTaskCompletes();
    return;
  }
  // The pass is held by a failed step waiting on its retry, which a cancelled request never
  // gets: finishing now would find the pass still running and do nothing, for good.
  s.serializerRetryPending = false;
  underlyingQueue_->async([self] { self->restartFinishing(); });
}

void Request::restartFinishing() {
  requireCurrentQueue(underlyingQueue_);
  // Completions gathered before the failed step were never handed out; every step runs again,
  // so each handler hears the outcome once. The pass is the one already reported as finishing.
  mutableState_.mutateValue([](MutableState& s) {
    s.responseSerializerCompletions.clear();
    s.isFinishing = true;
  });
  runNextResponseSerializer();
}

Request& Request::cancel() {
  // Cancel, suspend and resume each make their change inside one state-lock hold. Their notices
  // reach the monitor later, on underlyingQueue_.
  mutableState_.mutateValue([&](MutableState& s) { applyCancel(s); });
  return *this;
}

Request& Request::suspend() {
  mutableState_.mutateValue([&](MutableState& s) { applySuspend(s); });
  return *this;
}

Request& Request::resume() {
  mutableState_.mutateValue([&](MutableState& s) { applyResume(s); });
  return *this;
}

Request& Request::authenticateWithUserPassword(std::string user, std::string password,
                                               platform::URLCredential::Persistence persistence) {
  // The credential replaces any earlier one without a check. The redirect and cached-response
  // handlers, by contrast, can't be set twice.
  setCredential(platform::URLCredential(std::move(user), std::move(password), persistence));
  return *this;
}

Request& Request::authenticateWithCredential(platform::URLCredential credential) {
  setCredential(std::move(credential));
  return *this;
}

Request& Request::setDownloadProgressHandler(platform::DispatchQueuePtr queue,
                                             ProgressHandler handler) {
  setDownloadProgressHandlerEntry(ProgressHandlerEntry{std::move(handler), std::move(queue)});
  return *this;
}

Request& Request::setUploadProgressHandler(platform::DispatchQueuePtr queue,
                                           ProgressHandler handler) {
  setUploadProgressHandlerEntry(ProgressHandlerEntry{std::move(handler), std::move(queue)});
  return *this;
}

Request& Request::setRedirectHandler(std::shared_ptr<RedirectHandler> handler) {
  mutableState_.mutateValue([&](MutableState& s) {
    // Setting a second redirect handler breaks the caller's precondition, and the program stops
    // rather than replacing the first.
    if (s.redirectHandler) stopWithoutMessage();
    s.redirectHandler = std::move(handler);
  });
  return *this;
}

Request& Request::setCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler) {
  mutableState_.mutateValue([&](MutableState& s) {
    // The same one-time rule applies to the cached-response handler.
    if (s.cachedResponseHandler) stopWithoutMessage();
    s.cachedResponseHandler = std::move(handler);
  });
  return *this;
}

Request& Request::setURLRequestCreationHandler(
    platform::DispatchQueuePtr queue, std::function<void(const platform::URLRequest&)> handler) {
  mutableState_.mutateValue([&](MutableState& s) {
    if (!s.requests.empty()) {
      // A handler set after a request already exists is called once for the latest request, then
      // kept for later final requests.
      queue->async([handler, request = s.requests.back()] { handler(request); });
    }
    s.urlRequestHandler = URLRequestHandlerEntry{std::move(queue), std::move(handler)};
  });
  return *this;
}

Request& Request::setTaskCreationHandler(platform::DispatchQueuePtr queue,
                                         std::function<void(const URLSessionTaskPtr&)> handler) {
  mutableState_.mutateValue([&](MutableState& s) {
    // As with URL requests, a late handler is called once for the latest task and kept for tasks
    // recorded later.
    if (!s.tasks.empty()) queue->async([handler, task = s.tasks.back()] { handler(task); });
    s.urlSessionTaskHandler = TaskHandlerEntry{std::move(queue), std::move(handler)};
  });
  return *this;
}

}  // namespace halyard
