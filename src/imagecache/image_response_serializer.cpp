/*
 * Turns the bytes of an HTTP response into a decoded image, rejecting transport errors, empty
 * bodies that the empty-response rules do not allow, and content types outside one process-wide
 * set. The set is a single object made on first use and guarded by its own mutex, so the
 * serializer can check it while callers extend it. serializeResponseData runs its checks in a
 * fixed order: error, empty body, content type, then decoding. The free functions at the end
 * attach this serializer to a request for a completion handler, a publisher or a task, and fall
 * back to the main queue when no queue is given.
 */
#include "imagecache/image_response_serializer.h"

#include <mutex>
#include <span>
#include <unordered_set>

#include "platform/foundation/log.h"
#include "platform/graphics/image_decoding.h"

namespace imagecache {
namespace {

using Reason = halyard::HalyardError::ResponseSerializationFailureReason;
using ValidationReason = halyard::HalyardError::ResponseValidationFailureReason;

// The shared set of acceptable types: the order of insertion is kept, because the errors carry
// the set as a list. A lock of its own lets callers add types while requests run.
class AcceptableContentTypes {
 public:
  AcceptableContentTypes() {
    // Every type here is one the decoder reads.
    add({"application/octet-stream", "image/bmp", "image/gif", "image/ico", "image/jp2",
         "image/jpeg", "image/jpg", "image/png", "image/tiff", "image/x-bmp", "image/x-icon",
         "image/x-ms-bmp", "image/x-win-bitmap", "image/x-xbitmap", "image/webp", "image/heic",
         "image/heif", "image/avif", "image/jxl"});
  }

  void add(const std::vector<std::string>& types) {
    std::lock_guard lock(mutex_);
    for (const auto& type : types) {
      // A type already present makes insert's second false, so adding "image/png" again neither
      // lists it twice nor moves it in the order.
      if (members_.insert(type).second) ordered_.push_back(type);
    }
  }
  bool contains(const std::string& type) const {
    std::lock_guard lock(mutex_);
    return members_.contains(type);
  }
  // The copy is taken under the lock, so a caller holding the list cannot race a later add.
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return ordered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ordered_;
  std::unordered_set<std::string> members_;
};

AcceptableContentTypes& sharedContentTypes() {
  // A function-local static is initialized once, even when several threads call this together. The
  // object is never destroyed, so a request that finishes while the process exits still finds the
  // set.
  static AcceptableContentTypes* const types = new AcceptableContentTypes();  // never destroyed
  return *types;
}

}  // namespace

ImageResponseSerializer::ImageResponseSerializer(double imageScale, bool inflateResponseImage,
                                                 halyard::EmptyResponseCodes emptyResponseCodes,
                                                 halyard::EmptyRequestMethods emptyRequestMethods)
    : ResponseSerializer(defaultDataPreprocessor(), std::move(emptyResponseCodes),
                         std::move(emptyRequestMethods)),
      imageScale_(imageScale),
      inflateResponseImage_(inflateResponseImage) {}

ImagePtr ImageResponseSerializer::serializeResponseData(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) const {
  // A transport error wins over any body bytes that arrived with it.
  if (error) halyard::throwError(error);
  // An empty or absent body becomes an empty image only when the request method or status code is
  // one the empty-response rules accept. Otherwise it fails as zero-length input.
  if (!data || data->empty()) {
    if (isEmptyResponseAllowed(request, response)) {
      platform::print("DudodivevIdizi: Returning empty image from serializer!");
      return std::make_shared<const platform::Image>();
    }
    throw halyard::HalyardError::responseSerializationFailed(Reason::InputDataNilOrZeroLength{});
  }
  // The content type is checked only once there is data, so an allowed empty answer needs no
  // content type.
  checkContentType(request, response);
  return decodeImage(*data);
}

ImagePtr ImageResponseSerializer::decodeImage(const platform::Bytes& data) const {
  // This guard matters for callers that reach decodeImage directly with empty bytes.
  if (data.empty()) {
    throw halyard::HalyardError::responseSerializationFailed(Reason::InputDataNilOrZeroLength{});
  }
  // Decoding uses the default limits. When the decoder gives back nothing, the failure is
  // imageSerializationFailed, not a validation error.
  auto decoded = platform::decodeImage(std::span<const std::uint8_t>(data.data(), data.size()),
                                       platform::ImageDecodingLimits{});
  if (!decoded) throw HalyardImageError::imageSerializationFailed();
  return std::make_shared<const platform::Image>(std::move(*decoded));
}

void ImageResponseSerializer::checkContentType(const std::optional<platform::URLRequest>& request,
                                               const platform::HTTPURLResponsePtr& response) const {
  // Requests for file URLs skip the content-type check entirely.
  if (request && request->url && request->url->isFileURL()) return;
  AcceptableContentTypes& types = sharedContentTypes();
  // A MIME type outside the set fails as unacceptable, naming both the set and that type. A
  // response with no MIME type, or no response at all, fails as missing.
  if (response && response->mimeType()) {
    if (types.contains(*response->mimeType())) return;
    throw halyard::HalyardError::responseValidationFailed(
        ValidationReason::UnacceptableContentType{types.list(), *response->mimeType()});
  }
  throw halyard::HalyardError::responseValidationFailed(
      ValidationReason::MissingContentType{types.list()});
}

std::vector<std::string> ImageResponseSerializer::acceptableContentTypes() {
  return sharedContentTypes().list();
}

void ImageResponseSerializer::addAcceptableContentTypes(
    const std::vector<std::string>& contentTypes) {
  sharedContentTypes().add(contentTypes);
}

halyard::DataRequest& responseAsImage(
    halyard::DataRequest& request, platform::DispatchQueuePtr queue,
    std::function<void(const halyard::DataResponse<ImagePtr>&)> completionHandler) {
  // This wrapper always uses scale 1.0 and no inflating, while imagePublisher and imageTask take
  // both values from their caller.
  if (!queue) queue = platform::DispatchQueue::main();
  return request.responseWithDataSerializer(
      std::move(queue),
      SharedImageResponseSerializer(std::make_shared<const ImageResponseSerializer>(1.0, false)),
      std::move(completionHandler));
}

halyard::DataResponsePublisher<ImagePtr> imagePublisher(
    const halyard::DataRequestPtr& request, platform::DispatchQueuePtr queue, double imageScale,
    bool inflateResponseImage, halyard::EmptyResponseCodes emptyResponseCodes,
    halyard::EmptyRequestMethods emptyRequestMethods) {
  if (!queue) queue = platform::DispatchQueue::main();
  return halyard::DataResponsePublisher<ImagePtr>::initWithDataSerializer(
      request, std::move(queue),
      SharedImageResponseSerializer(std::make_shared<const ImageResponseSerializer>(
          imageScale, inflateResponseImage, std::move(emptyResponseCodes),
          std::move(emptyRequestMethods))));
}

halyard::DataTask<ImagePtr> imageTask(const halyard::DataRequestPtr& request, double imageScale,
                                      bool inflateResponseImage, bool automaticallyCancelling,
                                      halyard::EmptyResponseCodes emptyResponseCodes,
                                      halyard::EmptyRequestMethods emptyRequestMethods) {
  return request->makeSerializingTask(
      SharedImageResponseSerializer(std::make_shared<const ImageResponseSerializer>(
          imageScale, inflateResponseImage, std::move(emptyResponseCodes),
          std::move(emptyRequestMethods))),
      automaticallyCancelling);
}

}  // namespace imagecache
