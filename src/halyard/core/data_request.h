/*
 * Declares the in-memory data request: a Request that keeps the received body bytes and an
 * optional response-disposition handler in one lock-guarded state, and offers validators,
 * serializing response handlers, awaiting tasks and publishers over that body. The serializing
 * response methods funnel into appendSerializingStep. Its template body below snapshots the
 * request, runs the serializer with the request's error, and hands the result to
 * finishSerializingStep for monitor reporting and delivery or retry. Steps hold the request
 * through sharedSelf, so a DataRequest must be owned by a std::shared_ptr before any response
 * method is called.
 */
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/core/received_body.h"
#include "halyard/core/request.h"
#include "halyard/core/request_delegate.h"
#include "halyard/core/request_steps.h"
#include "halyard/core/response.h"
#include "halyard/core/response_serializer.h"
#include "halyard/core/url_convertible.h"
#include "platform/foundation/process_info.h"

namespace halyard {

// Declared ahead so that the DataTask alias below can name the class before its definition.
class DataRequest;
// Awaiting and publishing a data request's response (halyard/policies/data_task.h and
// halyard/policies/response_publishers.h).
template <class RequestType, class ResponseType, class Value>
class ResponseTask;
// A task awaiting a data request yields a DataResponse that carries the serialized value.
template <class Value>
using DataTask = ResponseTask<DataRequest, DataResponse<Value>, Value>;
template <class Value>
class DataResponsePublisher;

// A request whose response body is gathered in memory.
class DataRequest : public Request {
 public:
  using ResponseDispositionHandler = std::function<void(const platform::HTTPURLResponsePtr&,
                                                        std::function<void(ResponseDisposition)>)>;
  // Pairs a disposition handler with the queue that was given with it; both are passed to
  // request_steps::answerHTTPResponse.
  struct HTTPResponseHandler {
    platform::DispatchQueuePtr queue;
    ResponseDispositionHandler handler;
  };
  // Kept inside a Protected wrapper and reached through its mutateValue and key-path accessors.
  struct DataMutableState {
    std::optional<ReceivedBody> data;  // absent until the first piece arrives
    // Absent until setResponseDispositionHandler or setResponseHandler stores one; each call
    // replaces the previous handler.
    std::optional<HTTPResponseHandler> httpResponseHandler;
  };
  // (last URL request, HTTP response, body) → success, or failure with an error.
  using Validation = std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                                    const platform::HTTPURLResponsePtr&,
                                                    const std::optional<platform::Bytes>&)>;
  // Receives the full DataResponse, whose result holds either the value or the error.
  template <class Value>
  using CompletionHandler = std::function<void(const DataResponse<Value>&)>;

  DataRequest(RequestContext context, URLRequestConvertiblePtr convertible);

  // The source the URL request is built from; it is fixed at construction.
  const URLRequestConvertiblePtr& convertible() const { return convertible_; }

  // The body bytes received so far; absent until the first chunk arrives.
  virtual std::optional<platform::Bytes> data() const;
  // Chunks are appended in arrival order. A chunk that cannot be kept because memory runs out
  // fails and cancels the request instead of throwing.
  virtual void appendReceivedData(const platform::Bytes& chunk);
  // Answers the platform's question whether to go on after an HTTP response: at once (on the
  // underlying queue) with allow, or through the stored response handler.
  virtual void answerHTTPResponse(
      const platform::HTTPURLResponsePtr& response,
      std::function<void(platform::URLSessionDelegate::ResponseDisposition)> completionHandler);
  // Sets the total units to the expected content length, or -1 when it is unknown, and the
  // completed units to the bytes gathered, then schedules the progress handler.
  virtual void updateDownloadProgress();

  // The validator is appended to the request's validators and runs with the body as gathered at
  // that time.
  virtual DataRequest& appendValidator(Validation validation);
  virtual DataRequest& setResponseDispositionHandler(platform::DispatchQueuePtr queue,
                                                     ResponseDispositionHandler handler);
  virtual DataRequest& setResponseHandler(
      platform::DispatchQueuePtr queue,
      std::function<void(const platform::HTTPURLResponsePtr&)> handler);

  // ---- Validation ----------------------------------------------------------------------------
  DataRequest& validateStatusCodes(std::vector<int> acceptableStatusCodes);
  DataRequest& validateStatusCodes(StatusCodeRange acceptableStatusCodes);
  // The acceptable types are asked for each time the check runs.
  DataRequest& validateContentTypes(
      std::function<std::vector<std::string>()> acceptableContentTypes);
  DataRequest& validateContentTypes(std::vector<std::string> acceptableContentTypes);
  // Status 200 to 299 and a content type acceptable for the request's "Accept" header.
  DataRequest& validateStatusAndContentType();

  // ---- Response handlers ---------------------------------------------------------------------
  virtual DataRequest& responseUnserialized(
      platform::DispatchQueuePtr queue,
      CompletionHandler<std::optional<platform::Bytes>> completionHandler);

  // Every serializing response method takes this path; the serializer's result type fixes the
  // completion handler's value type.
  template <DataResponseSerializerProtocol Serializer>
  DataRequest& appendSerializingStep(
      platform::DispatchQueuePtr queue, Serializer serializer,
      CompletionHandler<typename Serializer::SerializedObject> completionHandler);
  // Same as appendSerializingStep, for any type that meets the data serializer protocol.
  template <DataResponseSerializerProtocol Serializer>
  DataRequest& responseWithDataSerializer(
      platform::DispatchQueuePtr queue, Serializer serializer,
      CompletionHandler<typename Serializer::SerializedObject> completionHandler) {
    return appendSerializingStep(std::move(queue), std::move(serializer),
                                 std::move(completionHandler));
  }
  // Narrower than responseWithDataSerializer: the serializer must also derive from
  // ResponseSerializer.
  template <class Serializer>
  requires DataResponseSerializerProtocol<Serializer> &&
      std::derived_from<Serializer, ResponseSerializer>
          DataRequest& responseWithSerializer(
              platform::DispatchQueuePtr queue, Serializer serializer,
              CompletionHandler<typename Serializer::SerializedObject> completionHandler) {
    return appendSerializingStep(std::move(queue), std::move(serializer),
                                 std::move(completionHandler));
  }

  virtual DataRequest& responseAsData(platform::DispatchQueuePtr queue,
                                      DataPreprocessorPtr dataPreprocessor,
                                      EmptyResponseCodes emptyResponseCodes,
                                      EmptyRequestMethods emptyRequestMethods,
                                      CompletionHandler<platform::Bytes> completionHandler);
  virtual DataRequest& responseAsString(platform::DispatchQueuePtr queue,
                                        DataPreprocessorPtr dataPreprocessor,
                                        std::optional<platform::StringEncoding> encoding,
                                        EmptyResponseCodes emptyResponseCodes,
                                        EmptyRequestMethods emptyRequestMethods,
                                        CompletionHandler<std::string> completionHandler);
  virtual DataRequest& responseAsJSON(platform::DispatchQueuePtr queue,
                                      DataPreprocessorPtr dataPreprocessor,
                                      EmptyResponseCodes emptyResponseCodes,
                                      EmptyRequestMethods emptyRequestMethods, unsigned options,
                                      CompletionHandler<platform::Value> completionHandler);
  // Builds a DecodableResponseSerializer for T from the given decoder and the empty-body rules.
  template <class T, class Decoder = platform::JSONDecoder>
  DataRequest& responseAsDecodable(platform::DispatchQueuePtr queue,
                                   DataPreprocessorPtr dataPreprocessor, Decoder decoder,
                                   EmptyResponseCodes emptyResponseCodes,
                                   EmptyRequestMethods emptyRequestMethods,
                                   CompletionHandler<T> completionHandler) {
    return appendSerializingStep(std::move(queue),
                                 DecodableResponseSerializer<T, Decoder>(
                                     std::move(dataPreprocessor), std::move(decoder),
                                     std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                                 std::move(completionHandler));
  }

  // The same with the standard arguments: the main queue, the pass-through preprocessor, no
  // fixed encoding, empty bodies allowed for 204, 205 and HEAD, a new JSON decoder.
  DataRequest& responseUnserialized(
      CompletionHandler<std::optional<platform::Bytes>> completionHandler);
  // Leaving the queue null uses the main queue.
  DataRequest& responseAsData(CompletionHandler<platform::Bytes> completionHandler,
                              platform::DispatchQueuePtr queue = nullptr);
  DataRequest& responseAsString(CompletionHandler<std::string> completionHandler,
                                platform::DispatchQueuePtr queue = nullptr);
  DataRequest& responseAsJSON(CompletionHandler<platform::Value> completionHandler,
                              platform::DispatchQueuePtr queue = nullptr);
  // Forwards to request_steps with the standard arguments listed above.
  template <class T>
  DataRequest& responseAsDecodable(CompletionHandler<T> completionHandler,
                                   platform::DispatchQueuePtr queue = nullptr) {
    return request_steps::standardResponseAsDecodable<T>(*this, std::move(completionHandler),
                                                         std::move(queue));
  }

  // ---- Awaiting (include halyard/policies/data_task.h) -----------------------------------------
  // Each registers its serializer at once, completing on the underlying queue. With
  // `automaticallyCancelling`, cancelling a task that awaits the response cancels the request.
  DataTask<platform::Bytes> serializingData(DataPreprocessorPtr dataPreprocessor,
                                            EmptyResponseCodes emptyResponseCodes,
                                            EmptyRequestMethods emptyRequestMethods,
                                            bool automaticallyCancelling);
  DataTask<std::string> serializingString(DataPreprocessorPtr dataPreprocessor,
                                          std::optional<platform::StringEncoding> encoding,
                                          EmptyResponseCodes emptyResponseCodes,
                                          EmptyRequestMethods emptyRequestMethods,
                                          bool automaticallyCancelling);
  template <class T, class Decoder = platform::JSONDecoder>
  DataTask<T> serializingDecodable(DataPreprocessorPtr dataPreprocessor, Decoder decoder,
                                   EmptyResponseCodes emptyResponseCodes,
                                   EmptyRequestMethods emptyRequestMethods,
                                   bool automaticallyCancelling);
  template <DataResponseSerializerProtocol Serializer>
  DataTask<typename Serializer::SerializedObject> makeSerializingTask(Serializer serializer,
                                                                      bool automaticallyCancelling);
  template <DataResponseSerializerProtocol Serializer>
  DataTask<typename Serializer::SerializedObject> serializingResponseWithDataSerializer(
      Serializer serializer, bool automaticallyCancelling);
  // The task behind each of these: it waits for the completion `onResponse` registers.
  template <class Value>
  DataTask<Value> makeDataTask(
      bool automaticallyCancelling,
      std::function<void(std::function<void(const DataResponse<Value>&)>)> onResponse);
  // A handler run as a task of its own for each response head; its answer lets the body in or
  // cancels the request (a handler that throws cancels it).
  using AsyncResponseHandler =
      std::function<platform::Task<ResponseDisposition>(platform::HTTPURLResponsePtr)>;
  using AsyncResponseObserver = std::function<platform::Task<void>(platform::HTTPURLResponsePtr)>;
  DataRequest& onHTTPResponseAsync(AsyncResponseHandler handler);
  // The body is let in once the handler has returned.
  DataRequest& onHTTPResponseAsyncAllowing(AsyncResponseObserver handler);
  // Each response head, the body let in (include halyard/policies/request_streams.h).
  StreamOf<platform::HTTPURLResponsePtr> httpResponseStream(
      platform::AsyncStream<platform::HTTPURLResponsePtr>::BufferingPolicy bufferingPolicy =
          platform::AsyncStream<platform::HTTPURLResponsePtr>::BufferingPolicy::unbounded());

  // ---- Publishing (include halyard/policies/response_publishers.h) -----------------------------
  // Nothing touches the request until a subscriber asks for a value.
  DataResponsePublisher<platform::Bytes> publishData(platform::DispatchQueuePtr queue,
                                                     DataPreprocessorPtr dataPreprocessor,
                                                     EmptyResponseCodes emptyResponseCodes,
                                                     EmptyRequestMethods emptyRequestMethods);
  DataResponsePublisher<std::string> publishString(platform::DispatchQueuePtr queue,
                                                   DataPreprocessorPtr dataPreprocessor,
                                                   std::optional<platform::StringEncoding> encoding,
                                                   EmptyResponseCodes emptyResponseCodes,
                                                   EmptyRequestMethods emptyRequestMethods);
  template <class T, class Decoder = platform::JSONDecoder>
  DataResponsePublisher<T> publishDecodable(platform::DispatchQueuePtr queue,
                                            DataPreprocessorPtr dataPreprocessor, Decoder decoder,
                                            EmptyResponseCodes emptyResponseCodes,
                                            EmptyRequestMethods emptyRequestMethods);
  DataResponsePublisher<std::optional<platform::Bytes>> publishUnserialized(
      platform::DispatchQueuePtr queue);

  // ---- Overrides -----------------------------------------------------------------------------
  void resetState() override;
  // Overrides the base so that each attempt runs as a data task.
  URLSessionTaskPtr makeTask(const platform::URLRequest& request,
                             const URLSessionPtr& session) override;

 protected:
  // Lets subclasses read and change the body and the handler under the same lock.
  Protected<DataMutableState>& dataMutableState() { return dataMutableState_; }

 private:
  // Requires that the request is already owned by a std::shared_ptr, because shared_from_this
  // throws std::bad_weak_ptr otherwise. The cast is unchecked; it holds because this object is a
  // DataRequest.
  std::shared_ptr<DataRequest> sharedSelf() {
    return std::static_pointer_cast<DataRequest>(shared_from_this());
  }
  // What a serializer step read of the request, and its response is built from.
  struct Serialized {
    std::optional<platform::URLRequest> request;
    platform::HTTPURLResponsePtr response;
    std::optional<platform::Bytes> data;
  };
  // Reads the last URL request, the HTTP response and the body, each through its own accessor, so
  // that a response can report them together.
  Serialized readSerialized() const { return {lastRequest(), httpResponse(), data()}; }
  // Builds the response from the request's current state, for when no serializer snapshot is at
  // hand.
  template <class Value>
  DataResponse<Value> makeResponse(double serializationDuration,
                                   std::expected<Value, HalyardError> result) {
    return makeResponse<Value>(serializationDuration, std::move(result), readSerialized());
  }
  // Builds the response from what the serializer saw, so the reported body matches the one that
  // was serialized even if the state has changed since. The metrics are read at the time of the
  // call.
  template <class Value>
  DataResponse<Value> makeResponse(double serializationDuration,
                                   std::expected<Value, HalyardError> result, Serialized seen) {
    return DataResponse<Value>{std::move(seen.request), std::move(seen.response),
                               std::move(seen.data),    lastMetrics(),
                               serializationDuration,   std::move(result)};
  }
  // Ends a serializer step: builds the response, reports it to the monitor, and hands it to
  // request_steps for delivery or retry.
  template <class Value>
  void finishSerializingStep(std::expected<Value, HalyardError> result, double duration,
                             std::optional<Serialized> seen, platform::DispatchQueuePtr queue,
                             CompletionHandler<Value> completionHandler);

  // Adds a piece with `add`; a piece that cannot be kept ends the request.
  void gatherReceivedData(const std::function<void(ReceivedBody&)>& add);

  // Mutable so that the const data() can take the lock.
  mutable Protected<DataMutableState> dataMutableState_;
  const URLRequestConvertiblePtr convertible_;
};

using DataRequestPtr = std::shared_ptr<DataRequest>;

// ---- Template implementation ------------------------------------------------------------------

template <DataResponseSerializerProtocol Serializer>
DataRequest& DataRequest::appendSerializingStep(
    platform::DispatchQueuePtr queue, Serializer serializer,
    CompletionHandler<typename Serializer::SerializedObject> completionHandler) {
  using Value = typename Serializer::SerializedObject;
  // Each of the three stages holds a strong reference, so the request outlives any pending stage.
  auto self = sharedSelf();
  // The reading lambda returns a Serialized snapshot, the serializing lambda receives a
  // Serialized, and the finishing lambda gets the result, the duration and an optional snapshot.
  // When the snapshot is absent, finishSerializingStep reads the request afresh.
  request_steps::appendReadingSerializingStep<Value>(
      *this, [self] { return self->readSerialized(); },
      [self, serializer = std::move(serializer)](const Serialized& seen) {
        const auto error = self->error();
        // A request error is passed to the serializer as an error pointer, which is null when
        // there is none; the serializer decides what result that gives.
        return serializer.serializeResponseData(seen.request, seen.response, seen.data,
                                                error ? makeErrorPtr(*error) : nullptr);
      },
      [self, queue = std::move(queue), completionHandler = std::move(completionHandler)](
          std::expected<Value, HalyardError> result, double duration,
          std::optional<Serialized> seen) {
        self->finishSerializingStep<Value>(std::move(result), duration, std::move(seen), queue,
                                           completionHandler);
      });
  return *this;
}

template <class Value>
void DataRequest::finishSerializingStep(std::expected<Value, HalyardError> result, double duration,
                                        std::optional<Serialized> seen,
                                        platform::DispatchQueuePtr queue,
                                        CompletionHandler<Value> completionHandler) {
  auto self = sharedSelf();
  // The request, response and body the serializer saw, which the response reports.
  DataResponse<Value> response =
      seen ? makeResponse<Value>(duration, std::move(result), std::move(*seen))
           : makeResponse<Value>(duration, std::move(result));
  // The type-erased copy of the response is made only when some monitor will read it.
  if (const auto& monitor = eventMonitor();
      eventReachesAnyone(monitor, EventMonitorEvent::requestDidParseResponseValue)) {
    monitor->requestDidParseResponseValue(
        self, response.mapValue([](const Value& value) { return AnyValue::of(value); }));
  }
  // The last argument turns an error into a failed response with the same duration, for
  // request_steps to use when it needs a failed response built from an error.
  request_steps::deliverOrRetry(
      self, std::move(response), std::move(queue), std::move(completionHandler),
      [self, duration](const HalyardError& error) {
        return self->makeResponse<Value>(duration,
                                         std::expected<Value, HalyardError>(std::unexpect, error));
      });
}

}  // namespace halyard
