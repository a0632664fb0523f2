/*
 * Turns a data request's callback-based serialized response into an awaitable task, and wraps that
 * task with the request in a ResponseTask that callers await for the response, its result or its
 * value. Each serializing method builds a serializer and passes it to makeSerializingTask, which
 * goes through makeDataTask into awaitDataResponse. There, a checked continuation is resumed when
 * the serializer's completion fires on the request's underlying queue. Cancellation reaches the
 * shared task from an awaiting task only when automatic cancelling was asked for, and reaches the
 * request through its mutable state. Asynchronous response handlers run as separate coroutines,
 * and their outcome, whether a result or a throw, becomes one disposition.
 */
#pragma once

// Awaiting a data request's serialized response from a coroutine.

#include <memory>
#include <string>
#include <utility>

#include "halyard/core/data_request.h"
#include "halyard/core/halyard_error.h"
#include "halyard/core/response.h"
#include "halyard/core/response_serializer.h"
#include "platform/concurrency/checked_continuation.h"
#include "platform/concurrency/task.h"

namespace halyard {

namespace detail {

// Forwards an awaiter and turns its result on the way out, so a getter can hand the caller's
// own task the wait (and with it the caller's cancellation) instead of starting a task of its
// own.
template <class Inner, class Fn>
class MappedAwaiter {
 public:
  MappedAwaiter(Inner inner, Fn fn) : inner_(std::move(inner)), fn_(std::move(fn)) {}
  bool await_ready() { return inner_.await_ready(); }
  template <class H>
  auto await_suspend(H h) {
    // Returns whatever the inner awaiter returns (void, bool or a handle), so the inner awaiter's
    // suspension rules hold unchanged.
    return inner_.await_suspend(h);
  }
  // The mapping runs only on resumption and receives the inner result; decltype(auto) keeps a
  // reference type if fn_ returns one.
  decltype(auto) await_resume() { return fn_(inner_.await_resume()); }

 private:
  Inner inner_;
  Fn fn_;
};

}  // namespace detail

// One unstructured task that waits for the request's serializer; any number of callers and
// copies may await its response. With `shouldAutomaticallyCancel`, cancelling a task that
// awaits `response` cancels the request too; without it, awaiting does not own the request.
template <class RequestType, class ResponseType, class Value>
class ResponseTask {
 public:
  using Response = ResponseType;
  using Result = std::expected<Value, HalyardError>;

  ResponseTask(std::shared_ptr<RequestType> request, platform::Task<Response> task,
               bool shouldAutomaticallyCancel)
      : request_(std::move(request)),
        task_(std::move(task)),
        shouldAutomaticallyCancel_(shouldAutomaticallyCancel) {}

  const std::shared_ptr<RequestType>& request() const { return request_; }
  const platform::Task<Response>& task() const { return task_; }
  bool shouldAutomaticallyCancel() const { return shouldAutomaticallyCancel_; }

  // Awaiting this waits on the one shared task, and the handler runs when the awaiting task is
  // cancelled.
  auto response() const {
    // The handler captures its own copies of the task and the flag, so it does not read this
    // object when it fires.
    auto task = task_;
    const bool propagate = shouldAutomaticallyCancel_;
    // With the flag clear the handler does nothing, so the shared task and its request are left
    // running for other awaiters.
    return platform::withTaskCancellationHandler(task_, [task, propagate] {
      if (propagate) task.cancel();
    });
  }
  auto result() const {
    // Reduces the Response to its result, which is moved out of the copy that the mapping
    // receives.
    return detail::MappedAwaiter(response(), [](Response r) { return std::move(r.result); });
  }
  // The success value; a failure is thrown as its `HalyardError`.
  auto value() const {
    return detail::MappedAwaiter(result(), [](Result r) {
      if (!r) throw r.error();
      return std::move(*r);
    });
  }

  // Cancels the shared task for every awaiter, whatever shouldAutomaticallyCancel says; the
  // request is reached through the handler that awaitDataResponse installs.
  void cancel() const { task_.cancel(); }
  void resume() const {
    // The change is made inside mutateValue so that applyResume reads and updates the request's
    // state in one step; suspend works the same way.
    request_->mutableState().mutateValue(
        [this](Request::MutableState& state) { request_->applyResume(state); });
  }
  void suspend() const {
    request_->mutableState().mutateValue(
        [this](Request::MutableState& state) { request_->applySuspend(state); });
  }

 private:
  std::shared_ptr<RequestType> request_;
  platform::Task<Response> task_;
  bool shouldAutomaticallyCancel_;
};

namespace detail {

// The returned task owns the request through onCancel's capture, so the request lives as long as
// the wait. onResponse receives a completion that resumes the continuation with a copy of the
// response.
template <class Value>
platform::Task<DataResponse<Value>> awaitDataResponse(
    std::shared_ptr<DataRequest> request,
    std::function<void(std::function<void(const DataResponse<Value>&)>)> onResponse) {
  // Cancelling applies the cancel to the request under its mutable state. The wait itself ends
  // only when onResponse delivers a response.
  auto onCancel = [request] {
    request->mutableState().mutateValue(
        [&request](Request::MutableState& state) { request->applyCancel(state); });
  };
  auto wait = platform::withCheckedContinuation<DataResponse<Value>>(
      "dataTask(automaticallyCancelling:forResponse:)",
      [onResponse](platform::CheckedContinuation<DataResponse<Value>> continuation) {
        onResponse(
            [continuation](const DataResponse<Value>& response) { continuation.resume(response); });
      });
  co_return co_await platform::withTaskCancellationHandler(std::move(wait), onCancel);
}

// Runs an asynchronous response handler as a task of its own and hands its answer to the
// transfer. A handler that throws cancels: letting a body in that nobody vetted would be the
// worse guess, and never answering would hold the transfer for ever.
template <class Handler, class Disposition>
platform::Task<void> answerResponseAsync(Handler handler, platform::HTTPURLResponsePtr response,
                                         std::function<void(Disposition)> disposition) {
  // Optional so that Disposition needs no default value. One branch or the other always sets it,
  // so the dereference below never meets an empty value.
  std::optional<Disposition> answer;
  try {
    // The handler is called inside the try as well, so a handler that throws before returning a
    // task also cancels.
    auto task = handler(response);
    answer = co_await task;
  } catch (...) {
    answer = Disposition::cancel;
  }
  // Answered after the try, so each run gives the transfer exactly one disposition, whether the
  // handler threw or not.
  disposition(*answer);
}

template <class Handler>
platform::Task<Request::ResponseDisposition> allowAfter(Handler handler,
                                                        platform::HTTPURLResponsePtr response) {
  // An exception from the observer leaves this task and reaches the catch in answerResponseAsync,
  // which cancels. Only a clean finish allows.
  auto task = handler(response);
  co_await task;
  co_return Request::ResponseDisposition::allow;
}

}  // namespace detail

template <DataResponseSerializerProtocol Serializer>
DataTask<typename Serializer::SerializedObject> DataRequest::makeSerializingTask(
    Serializer serializer, bool automaticallyCancelling) {
  using Value = typename Serializer::SerializedObject;
  // self is a shared pointer to the request, so the closure that holds it keeps the request alive
  // for as long as the closure exists.
  auto self = sharedSelf();
  return makeDataTask<Value>(automaticallyCancelling,
                             [self, serializer = std::move(serializer)](
                                 std::function<void(const DataResponse<Value>&)> completion) {
                               // The serializer runs and completes on the request's underlying
                               // queue, and the completion it receives is the one that resumes the
                               // continuation.
                               self->responseWithDataSerializer(self->underlyingQueue(), serializer,
                                                                std::move(completion));
                             });
}

template <class Value>
DataTask<Value> DataRequest::makeDataTask(
    bool automaticallyCancelling,
    std::function<void(std::function<void(const DataResponse<Value>&)>)> onResponse) {
  auto self = sharedSelf();
  // Every copy of the returned DataTask shares this one task; copying does not start another wait.
  auto task = detail::awaitDataResponse<Value>(self, std::move(onResponse));
  return DataTask<Value>(self, std::move(task), automaticallyCancelling);
}

template <DataResponseSerializerProtocol Serializer>
DataTask<typename Serializer::SerializedObject> DataRequest::serializingResponseWithDataSerializer(
    Serializer serializer, bool automaticallyCancelling) {
  return makeSerializingTask(std::move(serializer), automaticallyCancelling);
}

inline DataTask<platform::Bytes> DataRequest::serializingData(
    DataPreprocessorPtr dataPreprocessor, EmptyResponseCodes emptyResponseCodes,
    EmptyRequestMethods emptyRequestMethods, bool automaticallyCancelling) {
  return makeSerializingTask(
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)),
      automaticallyCancelling);
}

inline DataTask<std::string> DataRequest::serializingString(
    DataPreprocessorPtr dataPreprocessor, std::optional<platform::StringEncoding> encoding,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
    bool automaticallyCancelling) {
  return makeSerializingTask(
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)),
      automaticallyCancelling);
}

template <class T, class Decoder>
DataTask<T> DataRequest::serializingDecodable(DataPreprocessorPtr dataPreprocessor, Decoder decoder,
                                              EmptyResponseCodes emptyResponseCodes,
                                              EmptyRequestMethods emptyRequestMethods,
                                              bool automaticallyCancelling) {
  return makeSerializingTask(DecodableResponseSerializer<T, Decoder>(
                                 std::move(dataPreprocessor), std::move(decoder),
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

inline DataRequest& DataRequest::onHTTPResponseAsync(AsyncResponseHandler handler) {
  // The registered handler does not wait for the coroutine. The transfer is answered only through
  // the disposition callback that the coroutine calls.
  return setResponseDispositionHandler(
      underlyingQueue(),
      [handler = std::move(handler)](const platform::HTTPURLResponsePtr& response,
                                     std::function<void(ResponseDisposition)> disposition) {
        detail::answerResponseAsync(handler, response, std::move(disposition));
      });
}

inline DataRequest& DataRequest::onHTTPResponseAsyncAllowing(AsyncResponseObserver handler) {
  // Adapts an observer that returns Task<void> into a handler that allows once the observer
  // finishes and cancels if it throws.
  return onHTTPResponseAsync([handler = std::move(handler)](platform::HTTPURLResponsePtr r) {
    return detail::allowAfter(handler, std::move(r));
  });
}

}  // namespace halyard
