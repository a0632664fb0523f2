/*
 * Creates the download tasks for a request, either fresh or from resume data, and keeps the resume
 * data and final file URL in its own protected state, apart from the base request's state. All
 * three cancel paths funnel into `applyCancel`, which runs under the base state's lock. When a
 * resume-data cancel finishes, `storeResumeData` records the bytes before anything is told of the
 * cancellation. `didFinishDownloading` stores the file URL on success and sets the request's error
 * on failure. `resetState` clears both values so a retry starts empty, and the response methods
 * read them once the request has finished.
 */
#include "halyard/core/download_request.h"

namespace halyard {

DownloadRequest::DownloadRequest(RequestContext context, Downloadable downloadable,
                                 Destination destination)
    : Request(std::move(context)),
      downloadable_(std::move(downloadable)),
      destination_(std::move(destination)) {}

// Keeps only the text after the last '/' or '\\', so "a/b/../report.pdf" gives "report.pdf". A
// name that is empty ("dir/"), "." or "..", or that contains a NUL byte, becomes "Unknown", so the
// result can never step out of the target directory.
std::string DownloadRequest::safeFileName(const std::string& suggested) {
  const auto separator = suggested.find_last_of("/\\");
  std::string name = separator == std::string::npos ? suggested : suggested.substr(separator + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return "Unknown";
  }
  return name;
}

// The closure runs once per finished download and looks up the directory each time, so a directory
// that does not exist yet at setup is still found later.
DownloadRequest::Destination DownloadRequest::makeSuggestedDestination(
    platform::SearchPathDirectory directory, platform::SearchPathDomainMask domain,
    Options options) {
  return [directory, domain, options](const platform::URL& temporaryURL,
                                      const platform::HTTPURLResponsePtr& response) {
    const auto directories =
        platform::FileManager::defaultManager()->pathsForDirectory(directory, domain);
    // Without a directory the file stays beside its temporary file, under the name a download
    // without destination gets: left at the temporary location itself, it would be deleted
    // once the transfer is over.
    if (directories.empty() || !response) {
      // A temporary file "/t/abc.tmp" is placed at "/t/Halyard_abc.tmp".
      return DestinationResult{temporaryURL.deletingLastPathComponent().appendingPathComponent(
                                   "Halyard_" + temporaryURL.lastPathComponent()),
                               options};
    }
    // The name comes from the server: it may only name a file inside the directory.
    const std::string name = safeFileName(response->suggestedFilename());
    // Only the first directory the lookup returns is used; the `true` argument marks that path as
    // a directory before the name is appended.
    return DestinationResult{
        platform::URL::fileURLWithPath(directories.front(), true).appendingPathComponent(name),
        options};
  };
}

// Resume data saved by a cancellation wins; otherwise it is taken from the recorded error, and it
// is nullopt when there is neither.
std::optional<platform::Bytes> DownloadRequest::resumeData() const {
  if (auto stored =
          mutableDownloadState_.valueAtKeyPath(&DownloadRequestMutableState::resumeData)) {
    return stored;
  }
  const auto recorded = error();
  if (!recorded) return std::nullopt;
  return recorded->resumeDataFromError();
}

std::optional<platform::URL> DownloadRequest::fileURL() const {
  return mutableDownloadState_.valueAtKeyPath(&DownloadRequestMutableState::fileURL);
}

URLSessionTaskPtr DownloadRequest::makeTask(const platform::URLRequest& request,
                                            const URLSessionPtr& session) {
  return session->downloadTask(request);
}

URLSessionTaskPtr DownloadRequest::makeResumeDataTask(const platform::Bytes& resumeData,
                                                      const URLSessionPtr& session) {
  return session->downloadTaskWithResumeData(resumeData);
}

// A plain cancel passes no handler, so no resume data is requested.
DownloadRequest& DownloadRequest::cancel() {
  return cancelProducingResumeData(false);
}

// When resume data is asked for, a handler that does nothing is still passed, because only the
// presence of a handler makes `applyCancel` take the resume-data path and store the bytes.
DownloadRequest& DownloadRequest::cancelProducingResumeData(bool produceResumeData) {
  std::optional<ResumeDataHandler> handler;
  if (produceResumeData) handler = [](const std::optional<platform::Bytes>&) {};
  mutableState().mutateValue([&](MutableState& state) { applyCancel(state, handler); });
  return *this;
}

DownloadRequest& DownloadRequest::cancelWithResumeDataHandler(ResumeDataHandler handler) {
  mutableState().mutateValue([&](MutableState& state) {
    applyCancel(state, std::optional<ResumeDataHandler>(std::move(handler)));
  });
  return *this;
}

// Runs with the base state already locked by the caller. A request that is already cancelled or
// finished is left alone, so repeated cancels do nothing. `notifyCancelled` is dispatched to the
// queue instead of being called while the lock is held.
void DownloadRequest::applyCancel(MutableState& state, std::optional<ResumeDataHandler> handler) {
  if (state.state == State::cancelled || state.state == State::finished) return;
  state.state = State::cancelled;
  auto self = sharedSelf();
  underlyingQueue()->async([self] { self->notifyCancelled(); });
  // Only the newest task counts; if it is missing, is not a download task (the cast then yields
  // null), or has already completed, no task is cancelled and the finish is scheduled directly.
  auto task = state.tasks.empty()
                  ? nullptr
                  : std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(state.tasks.back());
  if (!task || task->state() == platform::URLSessionTask::State::completed) {
    scheduleFinishAfterCancel(state);
    return;
  }
  if (!handler) {
    // On this path the task-cancelled notice is scheduled here. On the resume-data path it is sent
    // later from `storeResumeData`, once the data has arrived.
    scheduleTaskNotification(&Request::notifyTaskCancelled, task);
    task->resume();
    task->cancel();
    return;
  }
  task->resume();
  task->cancelByProducingResumeData(
      [self, task, handler = std::move(*handler)](std::optional<platform::Bytes> data) {
        self->storeResumeData(task, handler, std::move(data));
      });
}

// The data is stored first, and nullopt clears any earlier value, so `resumeData()` already
// returns it by the time the notice runs and the handler is called.
void DownloadRequest::storeResumeData(const URLSessionTaskPtr& task,
                                      const ResumeDataHandler& handler,
                                      std::optional<platform::Bytes> data) {
  mutableDownloadState_.setValueAtKeyPath(&DownloadRequestMutableState::resumeData, data);
  underlyingQueue()->async([self = sharedSelf(), task] { self->notifyTaskCancelled(task); });
  handler(data);
}

// The event monitor sees the result before it is recorded.
void DownloadRequest::didFinishDownloading(
    const URLSessionTaskPtr& task, const std::expected<platform::URL, HalyardError>& result) {
  if (const auto& monitor = eventMonitor()) {
    monitor->requestDidFinishDownloadingUsingTaskWithResult(sharedSelf(), task, result);
  }
  if (result) {
    mutableDownloadState_.setValueAtKeyPath(&DownloadRequestMutableState::fileURL, *result);
  } else {
    setError(result.error());
  }
}

// `bytesWritten` is a delta, not a total: with 100 bytes already completed, a call passing 50 sets
// the count to 150. The expected total is overwritten on every call.
void DownloadRequest::updateDownloadProgress(std::int64_t bytesWritten,
                                             std::int64_t totalBytesExpected) {
  downloadProgress()->setTotalUnitCount(totalBytesExpected);
  downloadProgress()->setCompletedUnitCount(downloadProgress()->completedUnitCount() +
                                            bytesWritten);
  request_steps::scheduleDownloadProgressHandler(sharedSelf());
}

// The validation step reads `fileURL` only when it runs, after the download has finished, not when
// it is appended.
DownloadRequest& DownloadRequest::appendValidator(Validation validation) {
  auto step = request_steps::validationStep(
      this, &DownloadRequest::fileURL, std::move(validation),
      &EventMonitor::requestDidValidateRequestResponseFileURLWithResult);
  validators().mutateValue(
      [&](std::vector<std::function<void()>>& list) { list.push_back(std::move(step)); });
  return *this;
}

// Clears the previous attempt's resume data and file so that a retry cannot report a stale file.
void DownloadRequest::resetState() {
  Request::resetState();
  mutableDownloadState_.mutateValue([](DownloadRequestMutableState& s) {
    s.resumeData.reset();
    s.fileURL.reset();
  });
}

// ---- Response handlers -------------------------------------------------------------------------

DownloadRequest& DownloadRequest::responseUnserialized(
    platform::DispatchQueuePtr queue,
    CompletionHandler<std::optional<platform::URL>> completionHandler) {
  using Result = std::expected<std::optional<platform::URL>, HalyardError>;
  // When it runs, a recorded error takes precedence over the file URL; on success the value is
  // still optional because no file may have been recorded.
  auto self = sharedSelf();
  request_steps::appendSerializer(*this, [self, queue = std::move(queue),
                                          completionHandler = std::move(completionHandler)] {
    const auto file = self->fileURL();
    const auto error = self->error();
    Result result = error ? Result(std::unexpect, *error) : Result(file);
    self->underlyingQueue()->async([self, result = std::move(result), queue, completionHandler] {
      // The event monitor sees the parsed response before it is delivered to the handler's queue.
      auto response = self->makeResponse<std::optional<platform::URL>>(0, result);
      if (const auto& monitor = self->eventMonitor()) {
        monitor->requestDidParseDownloadResponse(self, response);
      }
      request_steps::deliver(self, queue, completionHandler, std::move(response));
    });
  });
  return *this;
}

DownloadRequest& DownloadRequest::responseAsData(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
    CompletionHandler<platform::Bytes> completionHandler) {
  return responseWithDownloadSerializer(
      std::move(queue),
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)),
      std::move(completionHandler));
}

DownloadRequest& DownloadRequest::responseAsString(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    std::optional<platform::StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
    EmptyRequestMethods emptyRequestMethods, CompletionHandler<std::string> completionHandler) {
  return responseWithDownloadSerializer(
      std::move(queue),
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)),
      std::move(completionHandler));
}

DownloadRequest& DownloadRequest::responseAsJSON(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
    unsigned options, CompletionHandler<platform::Value> completionHandler) {
  return responseWithDownloadSerializer(
      std::move(queue),
      JSONResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods), options),
      std::move(completionHandler));
}

// Overloads without a queue argument deliver on the main queue.
DownloadRequest& DownloadRequest::responseUnserialized(
    CompletionHandler<std::optional<platform::URL>> completionHandler) {
  return responseUnserialized(platform::DispatchQueue::main(), std::move(completionHandler));
}

DownloadRequest& DownloadRequest::responseAsURL(
    CompletionHandler<platform::URL> completionHandler) {
  return responseAsURL(platform::DispatchQueue::main(), std::move(completionHandler));
}

// These overloads hand the work to the shared request_steps helpers; the queue argument comes
// after the handler here.
DownloadRequest& DownloadRequest::responseAsData(
    CompletionHandler<platform::Bytes> completionHandler, platform::DispatchQueuePtr queue) {
  return request_steps::standardResponseAsData(*this, std::move(completionHandler),
                                               std::move(queue));
}

DownloadRequest& DownloadRequest::responseAsString(CompletionHandler<std::string> completionHandler,
                                                   platform::DispatchQueuePtr queue) {
  return request_steps::standardResponseAsString(*this, std::move(completionHandler),
                                                 std::move(queue));
}

}  // namespace halyard
