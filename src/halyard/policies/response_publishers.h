/*
 * Wraps data, download and data-stream requests as reactive publishers whose failure type is
 * Never. A publisher stores the request and a register closure, and receive builds a
 * RequestSubscription that it hands to the subscriber. On demand, the subscription calls the
 * closure, which installs a serializer-driven response or stream handler on the request and
 * returns the request to resume. Sinkable and ResponseOperators add sink, result and value through
 * CRTP: they wrap the concrete publisher in an AnyPublisher and chain platform operators. The
 * request types' publish operations at the end of the file pick a serializer and build the
 * matching publisher.
 */
#pragma once

// A request's outcome as a publisher.
//
// A publisher is only a request and a closure that registers a handler on it: nothing touches
// the request until a subscriber asks for a value. The first demand registers the handler once
// and resumes the request; later demand does nothing. Cancelling cancels the request. The
// publishers never fail: errors travel inside the responses, and only the `value` operators
// turn them into a failure completion.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "halyard/core/data_request.h"
#include "halyard/core/data_stream_request.h"
#include "halyard/core/download_request.h"
#include "halyard/core/halyard_error.h"
#include "halyard/core/protected.h"
#include "halyard/core/response_serializer.h"
#include "platform/reactive/publisher.h"

namespace halyard {

namespace detail {

// One subscription of a request publisher. The subscriber is taken out and `downstream`
// emptied in one hold, so demand arriving from two threads at once registers one handler and
// resumes the request once.
template <class RequestType, class Output>
class RequestSubscription : public platform::Subscription {
 public:
  using Downstream = platform::SubscriberPtr<Output, platform::Never>;
  using Handler = std::function<void(const Output&)>;
  using Register = std::function<std::shared_ptr<RequestType>(Handler)>;

  // isLast decides, per element, whether finished is sent right after it. cancelRequest is how
  // cancel stops the request, and it differs by request type.
  RequestSubscription(Downstream downstream, std::shared_ptr<RequestType> request,
                      Register registerHandler, std::function<bool(const Output&)> isLast,
                      std::function<void(RequestType&)> cancelRequest)
      : downstream_(std::move(downstream)),
        request_(std::move(request)),
        register_(std::move(registerHandler)),
        isLast_(std::move(isLast)),
        cancelRequest_(std::move(cancelRequest)) {}

  void request(platform::Demand) override {
    // The exchange leaves downstream_ empty, so a second request call, or one after cancel, finds
    // null and returns. The demand amount is never read.
    Downstream subscriber = downstream_.mutateValue(
        [](Downstream& downstream) { return std::exchange(downstream, {}); });
    if (!subscriber) return;
    // The handler holds the subscriber strongly, so the subscriber lives as long as the request
    // keeps the handler, even though downstream_ is already empty.
    auto registered = register_([subscriber, isLast = isLast_](const Output& output) {
      // Every element is sent whatever the remaining demand: a response or a chunk that came
      // cannot be held back by the request.
      subscriber->receive(output);
      // For single responses isLast is always true, so each response is followed by finished. For
      // streams it is true only on the element that carries a completion.
      if (isLast(output)) subscriber->receive(platform::Completion<platform::Never>::finished());
    });
    // A null return from the register closure means nothing was registered, so nothing is resumed
    // and the subscriber receives no value and no completion.
    if (registered) registered->resume();
  }

  void cancel() override {
    // This runs even if no demand ever came, so cancelling an idle subscription still cancels the
    // request.
    cancelRequest_(*request_);
    // Let go outside the lock.
    const Downstream dropped = downstream_.mutateValue(
        [](Downstream& downstream) { return std::exchange(downstream, {}); });
  }

 private:
  // Non-null only from construction until the first request or cancel, and read and cleared under
  // the lock.
  Protected<Downstream> downstream_;
  // Held strongly, so cancel can always reach the request, and the request outlives the
  // subscription at least.
  std::shared_ptr<RequestType> request_;
  Register register_;
  std::function<bool(const Output&)> isLast_;
  std::function<void(RequestType&)> cancelRequest_;
};

// What the three publishers share: a request, and the closure that registers a handler on it.
template <class RequestType, class OutputType>
class RequestPublisher {
 public:
  using Output = OutputType;
  using Failure = platform::Never;
  using Handler = std::function<void(const Output&)>;
  using Register = std::function<std::shared_ptr<RequestType>(Handler)>;

  RequestPublisher(std::shared_ptr<RequestType> request, Register registerHandler)
      : request_(std::move(request)), register_(std::move(registerHandler)) {}

  const std::shared_ptr<RequestType>& request() const { return request_; }

 protected:
  // Each call builds a fresh subscription with copies of request_ and register_. Two subscribers
  // of one publisher therefore each register their own handler on the same request and each resume
  // it.
  void subscribe(platform::SubscriberPtr<Output, Failure> subscriber,
                 std::function<bool(const Output&)> isLast,
                 std::function<void(RequestType&)> cancelRequest) const {
    auto inner = std::make_shared<RequestSubscription<RequestType, Output>>(
        subscriber, request_, register_, std::move(isLast), std::move(cancelRequest));
    // The subscriber gets the subscription before anything touches the request. Nothing reaches
    // the request until that subscriber calls request on the subscription.
    subscriber->receive(platform::SubscriptionPtr(std::move(inner)));
  }

  std::shared_ptr<RequestType> request_;
  Register register_;
};

// `sink` of every request publisher.
template <class Self, class Output>
struct Sinkable {
  [[nodiscard]] platform::Cancellable sink(
      std::function<void(platform::Completion<platform::Never>)> receiveCompletion,
      std::function<void(Output)> receiveValue) const {
    // The CRTP cast yields the concrete publisher, whose receive supplies the isLast and cancel
    // rules that the sink then follows.
    return platform::AnyPublisher<Output, platform::Never>(static_cast<const Self&>(*this))
        .sink(std::move(receiveCompletion), std::move(receiveValue));
  }
};

// `result` and `value` of a publisher of single responses.
template <class Self, class Output, class Value>
struct ResponseOperators : Sinkable<Self, Output> {
  using Result = std::expected<Value, HalyardError>;

  platform::AnyPublisher<Result, platform::Never> result() const {
    // Each response is taken by value, and its result is moved out into the emitted element, so
    // errors arrive as values here.
    return platform::AnyPublisher<Output, platform::Never>(static_cast<const Self&>(*this))
        .map([](Output response) { return std::move(response.result); });
  }

  // The value, or a failure completion with the response's error.
  platform::AnyPublisher<Value, HalyardError> value() const {
    // setFailureType lifts Never to HalyardError so the inner publishers can fail. Each response
    // becomes a ResultPublisher built from its result, and inner publishers are subscribed with
    // unlimited demand.
    return platform::AnyPublisher<Output, platform::Never>(static_cast<const Self&>(*this))
        .template setFailureType<HalyardError>()
        .flatMap(platform::Demand::unlimited(), [](Output response) {
          return platform::ResultPublisher<Value, HalyardError>(std::move(response.result));
        });
  }
};

}  // namespace detail

// Publishes one data response, then finishes.
template <class Value>
class DataResponsePublisher
    : public detail::RequestPublisher<DataRequest, DataResponse<Value>>,
      public detail::ResponseOperators<DataResponsePublisher<Value>, DataResponse<Value>, Value> {
  using Base = detail::RequestPublisher<DataRequest, DataResponse<Value>>;

 public:
  using typename Base::Failure;
  using typename Base::Output;
  using typename Base::Register;

  // The register closure must install a response handler and return the request to resume, or null
  // to do nothing.
  DataResponsePublisher(std::shared_ptr<DataRequest> request, Register responseHandler)
      : Base(std::move(request), std::move(responseHandler)) {}

  // Adds only the requirement that the serializer derives from ResponseSerializer, then forwards
  // unchanged to initWithDataSerializer.
  template <class Serializer>
  requires DataResponseSerializerProtocol<Serializer> &&
      std::derived_from<Serializer, ResponseSerializer>
  static DataResponsePublisher initWithSerializer(std::shared_ptr<DataRequest> request,
                                                  platform::DispatchQueuePtr queue,
                                                  Serializer serializer) {
    return initWithDataSerializer(std::move(request), std::move(queue), std::move(serializer));
  }

  template <DataResponseSerializerProtocol Serializer>
  static DataResponsePublisher initWithDataSerializer(std::shared_ptr<DataRequest> request,
                                                      platform::DispatchQueuePtr queue,
                                                      Serializer serializer) {
    // The closure holds the request weakly while the publisher holds it strongly. lock returns it
    // so the subscription can resume it, and a null lock skips both registering and resuming.
    std::weak_ptr<DataRequest> weak = request;
    return DataResponsePublisher(
        request, [weak, queue, serializer](typename Base::Handler handler) {
          auto request = weak.lock();
          if (request) request->responseWithDataSerializer(queue, serializer, std::move(handler));
          return request;
        });
  }

  void receive(platform::SubscriberPtr<Output, Failure> subscriber) const {
    // A single response always ends the publisher, and cancelling calls cancel on the data
    // request.
    this->subscribe(
        std::move(subscriber), [](const Output&) { return true; },
        [](DataRequest& r) { r.cancel(); });
  }
};

// Publishes one download response, then finishes. Cancelling keeps no resume data.
template <class Value>
class DownloadResponsePublisher
    : public detail::RequestPublisher<DownloadRequest, DownloadResponse<Value>>,
      public detail::ResponseOperators<DownloadResponsePublisher<Value>, DownloadResponse<Value>,
                                       Value> {
  using Base = detail::RequestPublisher<DownloadRequest, DownloadResponse<Value>>;

 public:
  using typename Base::Failure;
  using typename Base::Output;
  using typename Base::Register;

  DownloadResponsePublisher(std::shared_ptr<DownloadRequest> request, Register responseHandler)
      : Base(std::move(request), std::move(responseHandler)) {}

  template <class Serializer>
  requires DownloadResponseSerializerProtocol<Serializer> &&
      std::derived_from<Serializer, ResponseSerializer>
  static DownloadResponsePublisher initWithSerializer(std::shared_ptr<DownloadRequest> request,
                                                      platform::DispatchQueuePtr queue,
                                                      Serializer serializer) {
    // Same forwarding as the data publisher, with the ResponseSerializer requirement checked here.
    return initWithDownloadSerializer(std::move(request), std::move(queue), std::move(serializer));
  }

  template <DownloadResponseSerializerProtocol Serializer>
  static DownloadResponsePublisher initWithDownloadSerializer(
      std::shared_ptr<DownloadRequest> request, platform::DispatchQueuePtr queue,
      Serializer serializer) {
    // Weak capture, as in the data publisher. The returned request is what the subscription
    // resumes.
    std::weak_ptr<DownloadRequest> weak = request;
    return DownloadResponsePublisher(
        request, [weak, queue, serializer](typename Base::Handler handler) {
          auto request = weak.lock();
          if (request) {
            request->responseWithDownloadSerializer(queue, serializer, std::move(handler));
          }
          return request;
        });
  }

  void receive(platform::SubscriberPtr<Output, Failure> subscriber) const {
    this->subscribe(
        std::move(subscriber), [](const Output&) { return true; },
        [](DownloadRequest& r) { r.cancelProducingResumeData(false); });
  }
};

// Publishes every piece of a streamed body, then finishes after the `complete` event.
template <class Value>
class DataStreamPublisher
    : public detail::RequestPublisher<DataStreamRequest,
                                      DataStreamRequest::Stream<Value, HalyardError>>,
      public detail::Sinkable<DataStreamPublisher<Value>,
                              DataStreamRequest::Stream<Value, HalyardError>> {
  using Base =
      detail::RequestPublisher<DataStreamRequest, DataStreamRequest::Stream<Value, HalyardError>>;

 public:
  using typename Base::Failure;
  using typename Base::Output;
  using typename Base::Register;
  using Result = std::expected<Value, HalyardError>;

  DataStreamPublisher(std::shared_ptr<DataStreamRequest> request, Register streamHandler)
      : Base(std::move(request), std::move(streamHandler)) {}

  // There is a single init here. addStreamHandler takes the serializer before the queue, unlike
  // the response calls.
  template <DataStreamSerializer Serializer>
  static DataStreamPublisher initWithSerializer(std::shared_ptr<DataStreamRequest> request,
                                                platform::DispatchQueuePtr queue,
                                                Serializer serializer) {
    std::weak_ptr<DataStreamRequest> weak = request;
    return DataStreamPublisher(request, [weak, queue, serializer](typename Base::Handler handler) {
      auto request = weak.lock();
      if (request) request->addStreamHandler(serializer, queue, std::move(handler));
      return request;
    });
  }

  void receive(platform::SubscriberPtr<Output, Failure> subscriber) const {
    // Only an element carrying a completion ends the publisher. Data pieces, however many, never
    // send finished.
    this->subscribe(
        std::move(subscriber), [](const Output& stream) { return stream.completion().has_value(); },
        [](DataStreamRequest& r) { r.cancel(); });
  }

  // Each piece's result; a completion with an error gives a last failure, one without nothing.
  platform::AnyPublisher<Result, platform::Never> result() const {
    // compactMap drops elements mapped to nullopt. Example: pieces A and B followed by a
    // completion with error E give A, B, then an error result E, followed by finished. A
    // completion without an error adds nothing before finished.
    return platform::AnyPublisher<Output, platform::Never>(*this).compactMap(
        [](Output stream) -> std::optional<Result> {
          // A piece's own result is checked first. Only elements without one reach the completion
          // check.
          if (auto result = stream.result()) return std::move(*result);
          if (auto completion = stream.completion(); completion && completion->error) {
            return Result(std::unexpect, *completion->error);
          }
          return std::nullopt;
        });
  }

  platform::AnyPublisher<Value, HalyardError> value() const {
    // Built on result, so both an error in a piece's result and a completion error become a
    // failure of the value publisher.
    return result().template setFailureType<HalyardError>().flatMap(
        platform::Demand::unlimited(),
        [](Result r) { return platform::ResultPublisher<Value, HalyardError>(std::move(r)); });
  }
};

// ---- Publishing operations of the request types -------------------------------------------------

inline DataResponsePublisher<platform::Bytes> DataRequest::publishData(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods) {
  // sharedSelf supplies the owning pointer that the publisher keeps as request_. The serializer is
  // built from the caller's preprocessor and empty-response settings.
  return DataResponsePublisher<platform::Bytes>::initWithSerializer(
      sharedSelf(), std::move(queue),
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)));
}

inline DataResponsePublisher<std::string> DataRequest::publishString(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    std::optional<platform::StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
    EmptyRequestMethods emptyRequestMethods) {
  return DataResponsePublisher<std::string>::initWithSerializer(
      sharedSelf(), std::move(queue),
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)));
}

template <class T, class Decoder>
DataResponsePublisher<T> DataRequest::publishDecodable(platform::DispatchQueuePtr queue,
                                                       DataPreprocessorPtr dataPreprocessor,
                                                       Decoder decoder,
                                                       EmptyResponseCodes emptyResponseCodes,
                                                       EmptyRequestMethods emptyRequestMethods) {
  return DataResponsePublisher<T>::initWithSerializer(
      sharedSelf(), std::move(queue),
      DecodableResponseSerializer<T, Decoder>(std::move(dataPreprocessor), std::move(decoder),
                                              std::move(emptyResponseCodes),
                                              std::move(emptyRequestMethods)));
}

// Skips serializers: the closure calls responseUnserialized, so the value is the optional raw
// bytes. It uses the same weak capture as the init helpers.
inline DataResponsePublisher<std::optional<platform::Bytes>> DataRequest::publishUnserialized(
    platform::DispatchQueuePtr queue) {
  using Publisher = DataResponsePublisher<std::optional<platform::Bytes>>;
  std::weak_ptr<DataRequest> weak = sharedSelf();
  return Publisher(sharedSelf(), [weak, queue](Publisher::Handler handler) {
    auto request = weak.lock();
    if (request) request->responseUnserialized(queue, std::move(handler));
    return request;
  });
}

inline DownloadResponsePublisher<platform::Bytes> DownloadRequest::publishData(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods) {
  return DownloadResponsePublisher<platform::Bytes>::initWithSerializer(
      sharedSelf(), std::move(queue),
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)));
}

inline DownloadResponsePublisher<std::string> DownloadRequest::publishString(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
    std::optional<platform::StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
    EmptyRequestMethods emptyRequestMethods) {
  return DownloadResponsePublisher<std::string>::initWithSerializer(
      sharedSelf(), std::move(queue),
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)));
}

template <class T, class Decoder>
DownloadResponsePublisher<T> DownloadRequest::publishDecodable(
    platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor, Decoder decoder,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods) {
  return DownloadResponsePublisher<T>::initWithSerializer(
      sharedSelf(), std::move(queue),
      DecodableResponseSerializer<T, Decoder>(std::move(dataPreprocessor), std::move(decoder),
                                              std::move(emptyResponseCodes),
                                              std::move(emptyRequestMethods)));
}

// Same pattern for downloads, where the value is an optional URL.
inline DownloadResponsePublisher<std::optional<platform::URL>> DownloadRequest::publishUnserialized(
    platform::DispatchQueuePtr queue) {
  using Publisher = DownloadResponsePublisher<std::optional<platform::URL>>;
  std::weak_ptr<DownloadRequest> weak = sharedSelf();
  return Publisher(sharedSelf(), [weak, queue](Publisher::Handler handler) {
    auto request = weak.lock();
    if (request) request->responseUnserialized(queue, std::move(handler));
    return request;
  });
}

inline DataStreamPublisher<platform::Bytes> DataStreamRequest::publishData(
    platform::DispatchQueuePtr queue) {
  // The stream variants take no empty-response settings, only a queue and, for decoding, a decoder
  // and a preprocessor.
  return DataStreamPublisher<platform::Bytes>::initWithSerializer(sharedSelf(), std::move(queue),
                                                                  PassthroughStreamSerializer());
}

inline DataStreamPublisher<std::string> DataStreamRequest::publishString(
    platform::DispatchQueuePtr queue) {
  return DataStreamPublisher<std::string>::initWithSerializer(sharedSelf(), std::move(queue),
                                                              StringStreamSerializer());
}

template <class T, class Decoder>
DataStreamPublisher<T> DataStreamRequest::publishDecodable(platform::DispatchQueuePtr queue,
                                                           Decoder decoder,
                                                           DataPreprocessorPtr dataPreprocessor) {
  // The decoder comes before the preprocessor here, the reverse of the data and download
  // publishDecodable order.
  return DataStreamPublisher<T>::initWithSerializer(
      sharedSelf(), std::move(queue),
      DecodableStreamSerializer<T, Decoder>(std::move(decoder), std::move(dataPreprocessor)));
}

}  // namespace halyard
