/*
 * Gathers a data request's response body in memory and turns it into results for callers. Received
 * chunks go through gatherReceivedData into the lock-guarded DataMutableState, which also holds
 * the optional response-disposition handler, and each kept chunk then updates download progress.
 * Each response method appends a serializer step that reads the request's error or body and
 * delivers a DataResponse on the caller's queue; the shorter overloads fill in standard arguments.
 * resetState clears the body so that data() reports it as absent again.
 */
#include "halyard/core/data_request.h"

#include <new>

#include "halyard/core/request_steps.h"
#include "platform/net/url_error.h"

namespace halyard {

DataRequest::DataRequest(RequestContext context, URLRequestConvertiblePtr convertible)
    : Request(std::move(context)), convertible_(std::move(convertible)) {}

std::optional<platform::Bytes> DataRequest::data() const {
  // The pieces are joined under the lock, so the caller gets one contiguous copy. A body created
  // by an empty first chunk yields empty bytes rather than nullopt, because gatherReceivedData
  // creates the body before appending to it.
  return dataMutableState_.mutateValue([](DataMutableState& s) -> std::optional<platform::Bytes> {
    if (!s.data) return std::nullopt;
    return s.data->joined();
  });
}

void DataRequest::appendReceivedData(const platform::Bytes& chunk) {
  gatherReceivedData([&](ReceivedBody& body) { body.append(chunk); });
}

void DataRequest::gatherReceivedData(const std::function<void(ReceivedBody&)>& add) {
  try {
    dataMutableState_.mutateValue([&](DataMutableState& s) {
      // Creating the body on the first piece is what makes data() switch from absent to present.
      if (!s.data) s.data.emplace();
      add(*s.data);
    });
  } catch (const std::bad_alloc&) {
    // A body that cannot be kept ends this request, never the process: what was kept goes, the
    // error is set before the cancel so that it wins over the cancel's own.
    dataMutableState_.mutateValue([](DataMutableState& s) { s.data.reset(); });
    auto task = lastTask();
    // The error names the URL of the task's current request when there is one; with no task, or no
    // current request, the URL is left out.
    const auto current = task ? task->currentRequest() : std::nullopt;
    setError(HalyardError::sessionTaskFailed(
        platform::makeError(platform::URLError(platform::URLError::Code::dataLengthExceedsMaximum,
                                               current ? std::optional(current->url) : std::nullopt,
                                               "the response could not be kept: out of memory"))));
    // With no task yet, nothing is cancelled, and only the error and the emptied body remain.
    if (task) task->cancel();
    return;
  }
  // Progress is updated only after a piece has been kept; the failure path returns above without
  // touching it.
  updateDownloadProgress();
}

void DataRequest::updateDownloadProgress() {
  // The completed count is the body's total size so far, and 0 before any piece arrives.
  const auto received = dataMutableState_.mutateValue([](DataMutableState& s) -> std::int64_t {
    return s.data ? std::int64_t(s.data->size()) : 0;
  });
  // -1 stands for an unknown total. It stays when there is no task or no response yet; otherwise
  // it becomes the response's expected content length.
  std::int64_t expected = -1;
  if (auto task = lastTask()) {
    if (auto response = task->response()) expected = response->expectedContentLength();
  }
  downloadProgress()->setTotalUnitCount(expected);
  downloadProgress()->setCompletedUnitCount(received);
  // Both counts are set before the handler is scheduled. Example: with 4096 bytes received and an
  // expected length of 10000, progress reads 4096 of 10000 units.
  request_steps::scheduleDownloadProgressHandler(sharedSelf());
}

void DataRequest::answerHTTPResponse(
    const platform::HTTPURLResponsePtr& response,
    std::function<void(platform::URLSessionDelegate::ResponseDisposition)> completionHandler) {
  // The stored handler, if any, is read from the guarded state when this response arrives.
  request_steps::answerHTTPResponse(
      sharedSelf(), dataMutableState_.valueAtKeyPath(&DataMutableState::httpResponseHandler),
      response, std::move(completionHandler));
}

DataRequest& DataRequest::appendValidator(Validation validation) {
  // The step reads the body through data() each time it runs, so it validates whatever had been
  // gathered by then. It reports its result to the monitor through the given event member.
  auto step =
      request_steps::validationStep(this, &DataRequest::data, std::move(validation),
                                    &EventMonitor::requestDidValidateRequestResponseDataWithResult);
  // Validators keep the order in which they were appended; returning *this lets calls chain.
  validators().mutateValue(
      [&](std::vector<std::function<void()>>& list) { list.push_back(std::move(step)); });
  return *this;
}

DataRequest& DataRequest::setResponseDispositionHandler(platform::DispatchQueuePtr queue,
                                                        ResponseDispositionHandler handler) {
  // Replaces any handler set before, so only the last one set answers the response.
  dataMutableState_.setValueAtKeyPath(&DataMutableState::httpResponseHandler,
                                      std::optional<HTTPResponseHandler>(HTTPResponseHandler{
                                          std::move(queue), std::move(handler)}));
  return *this;
}

DataRequest& DataRequest::setResponseHandler(
    platform::DispatchQueuePtr queue,
    std::function<void(const platform::HTTPURLResponsePtr&)> handler) {
  // Goes through setResponseDispositionHandler, so it also replaces any disposition handler set
  // earlier.
  return setResponseDispositionHandler(std::move(queue),
                                       request_steps::allowingAfter(std::move(handler)));
}

DataRequest& DataRequest::responseUnserialized(
    platform::DispatchQueuePtr queue,
    CompletionHandler<std::optional<platform::Bytes>> completionHandler) {
  using Result = std::expected<std::optional<platform::Bytes>, HalyardError>;
  // The step holds a strong reference, so the request stays alive until its serializer has run and
  // delivered.
  auto self = sharedSelf();
  request_steps::appendSerializer(*this, [self, queue = std::move(queue),
                                          completionHandler = std::move(completionHandler)] {
    const auto error = self->error();
    // A request error takes precedence over the body: a failed request delivers the error even if
    // bytes were received.
    Result result = error ? Result(std::unexpect, *error) : Result(self->data());
    self->underlyingQueue()->async([self, result = std::move(result), queue, completionHandler] {
      // The serialization duration is 0 because the bytes are passed on unparsed.
      auto response = self->makeResponse<std::optional<platform::Bytes>>(0, result);
      if (const auto& monitor = self->eventMonitor()) {
        monitor->requestDidParseResponse(self, response);
      }
      // The monitor hears of the response before the completion handler is scheduled on the
      // caller's queue.
      request_steps::deliver(self, queue, completionHandler, std::move(response));
    });
  });
  return *this;
}

DataRequest& DataRequest::responseAsData(platform::DispatchQueuePtr queue,
                                         DataPreprocessorPtr dataPreprocessor,
                                         EmptyResponseCodes emptyResponseCodes,
                                         EmptyRequestMethods emptyRequestMethods,
                                         CompletionHandler<platform::Bytes> completionHandler) {
  return appendSerializingStep(
      std::move(queue),
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)),
      std::move(completionHandler));
}

DataRequest& DataRequest::responseAsString(platform::DispatchQueuePtr queue,
                                           DataPreprocessorPtr dataPreprocessor,
                                           std::optional<platform::StringEncoding> encoding,
                                           EmptyResponseCodes emptyResponseCodes,
                                           EmptyRequestMethods emptyRequestMethods,
                                           CompletionHandler<std::string> completionHandler) {
  return appendSerializingStep(
      std::move(queue),
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)),
      std::move(completionHandler));
}

DataRequest& DataRequest::responseAsJSON(platform::DispatchQueuePtr queue,
                                         DataPreprocessorPtr dataPreprocessor,
                                         EmptyResponseCodes emptyResponseCodes,
                                         EmptyRequestMethods emptyRequestMethods, unsigned options,
                                         CompletionHandler<platform::Value> completionHandler) {
  return appendSerializingStep(
      std::move(queue),
      JSONResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods), options),
      std::move(completionHandler));
}

DataRequest& DataRequest::responseUnserialized(
    CompletionHandler<std::optional<platform::Bytes>> completionHandler) {
  // Completes on the main queue.
  return responseUnserialized(platform::DispatchQueue::main(), std::move(completionHandler));
}

DataRequest& DataRequest::responseAsData(CompletionHandler<platform::Bytes> completionHandler,
                                         platform::DispatchQueuePtr queue) {
  // The serializer the standard arguments make, built with the shared standard sets rather
  // than from copies of them.
  return appendSerializingStep(request_steps::orMainQueue(std::move(queue)),
                               DataResponseSerializer(), std::move(completionHandler));
}

DataRequest& DataRequest::responseAsString(CompletionHandler<std::string> completionHandler,
                                           platform::DispatchQueuePtr queue) {
  return request_steps::standardResponseAsString(*this, std::move(completionHandler),
                                                 std::move(queue));
}

DataRequest& DataRequest::responseAsJSON(CompletionHandler<platform::Value> completionHandler,
                                         platform::DispatchQueuePtr queue) {
  // Passes fragmentsAllowed, so top-level JSON that is neither an object nor an array, such as a
  // bare number, is accepted.
  return responseAsJSON(
      request_steps::orMainQueue(std::move(queue)), ResponseSerializer::defaultDataPreprocessor(),
      ResponseSerializer::standardEmptyResponseCodes(),
      ResponseSerializer::standardEmptyRequestMethods(),
      platform::JSONSerialization::fragmentsAllowed, std::move(completionHandler));
}

void DataRequest::resetState() {
  Request::resetState();
  // Runs after the base reset. Clearing the body makes data() report it as absent again, so later
  // pieces start a new body instead of extending the old one.
  dataMutableState_.mutateValue([](DataMutableState& s) { s.data.reset(); });
}

URLSessionTaskPtr DataRequest::makeTask(const platform::URLRequest& request,
                                        const URLSessionPtr& session) {
  // A plain data task; unlike the stream request, the body is not marked as streamed.
  return session->dataTask(request);
}

}  // namespace halyard
