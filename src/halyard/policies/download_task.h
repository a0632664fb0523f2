/*
 * Makes a download request's serialized response awaitable, following the same path as data
 * requests. Each serializing method builds a serializer and reaches
 * serializingDownloadWithDownloadSerializer. That method passes a closure over the request to
 * makeDownloadTask, which wraps the task from awaitDownloadResponse, together with the request, in
 * a DownloadTask. The waiting task resumes once the serializer's completion fires on the request's
 * underlying queue. Cancelling that task cancels the download without asking for resume data.
 */
#pragma once

// Awaiting a download request's serialized response from a coroutine.

#include <memory>
#include <utility>

#include "halyard/core/download_request.h"
#include "halyard/policies/data_task.h"

namespace halyard {

namespace detail {

// The request is owned by onCancel's capture for the life of the task. The wait ends only when
// onResponse delivers a response through the continuation.
template <class Value>
platform::Task<DownloadResponse<Value>> awaitDownloadResponse(
    std::shared_ptr<DownloadRequest> request,
    std::function<void(std::function<void(const DownloadResponse<Value>&)>)> onResponse) {
  // Cancelling through the task keeps no resume data: the caller gave the download up.
  auto onCancel = [request] { request->cancelProducingResumeData(false); };
  auto wait = platform::withCheckedContinuation<DownloadResponse<Value>>(
      "downloadTask(automaticallyCancelling:forResponse:)",
      [onResponse](platform::CheckedContinuation<DownloadResponse<Value>> continuation) {
        // Copies the response into the continuation, because the serializer hands it over by const
        // reference.
        onResponse([continuation](const DownloadResponse<Value>& response) {
          continuation.resume(response);
        });
      });
  co_return co_await platform::withTaskCancellationHandler(std::move(wait), onCancel);
}

}  // namespace detail

template <DownloadResponseSerializerProtocol Serializer>
DownloadTask<typename Serializer::SerializedObject>
DownloadRequest::serializingDownloadWithDownloadSerializer(Serializer serializer,
                                                           bool automaticallyCancelling) {
  using Value = typename Serializer::SerializedObject;
  // Held by the closure, so the request outlives any wait that uses it.
  auto self = sharedSelf();
  return makeDownloadTask<Value>(
      automaticallyCancelling, [self, serializer = std::move(serializer)](
                                   std::function<void(const DownloadResponse<Value>&)> completion) {
        // Serializes on the request's underlying queue; the completion passed in is the one that
        // resumes the continuation.
        self->responseWithDownloadSerializer(self->underlyingQueue(), serializer,
                                             std::move(completion));
      });
}

template <class Value>
DownloadTask<Value> DownloadRequest::makeDownloadTask(
    bool automaticallyCancelling,
    std::function<void(std::function<void(const DownloadResponse<Value>&)>)> onResponse) {
  auto self = sharedSelf();
  auto task = detail::awaitDownloadResponse<Value>(self, std::move(onResponse));
  // Every copy of the returned DownloadTask awaits this single task.
  return DownloadTask<Value>(self, std::move(task), automaticallyCancelling);
}

template <DownloadResponseSerializerProtocol Serializer>
DownloadTask<typename Serializer::SerializedObject>
DownloadRequest::serializingDownloadWithSerializer(Serializer serializer,
                                                   bool automaticallyCancelling) {
  // Only forwards. The decodable path enters here, while the other serializing methods call the
  // download-serializer method directly.
  return serializingDownloadWithDownloadSerializer(std::move(serializer), automaticallyCancelling);
}

inline DownloadTask<platform::Bytes> DownloadRequest::serializingData(
    DataPreprocessorPtr dataPreprocessor, EmptyResponseCodes emptyResponseCodes,
    EmptyRequestMethods emptyRequestMethods, bool automaticallyCancelling) {
  return serializingDownloadWithDownloadSerializer(
      DataResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)),
      automaticallyCancelling);
}

inline DownloadTask<std::string> DownloadRequest::serializingString(
    DataPreprocessorPtr dataPreprocessor, std::optional<platform::StringEncoding> encoding,
    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
    bool automaticallyCancelling) {
  return serializingDownloadWithDownloadSerializer(
      StringResponseSerializer(std::move(dataPreprocessor), encoding, std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)),
      automaticallyCancelling);
}

template <class T, class Decoder>
DownloadTask<T> DownloadRequest::serializingDecodable(DataPreprocessorPtr dataPreprocessor,
                                                      Decoder decoder,
                                                      EmptyResponseCodes emptyResponseCodes,
                                                      EmptyRequestMethods emptyRequestMethods,
                                                      bool automaticallyCancelling) {
  return serializingDownloadWithSerializer(
      DecodableResponseSerializer<T, Decoder>(std::move(dataPreprocessor), std::move(decoder),
                                              std::move(emptyResponseCodes),
                                              std::move(emptyRequestMethods)),
      automaticallyCancelling);
}

// The value is the downloaded file's URL, not its contents. No preprocessor or empty-response
// rules are passed to the serializer.
inline DownloadTask<platform::URL> DownloadRequest::serializingDownloadedFileURL(
    bool automaticallyCancelling) {
  return serializingDownloadWithDownloadSerializer(URLResponseSerializer(),
                                                   automaticallyCancelling);
}

}  // namespace halyard
