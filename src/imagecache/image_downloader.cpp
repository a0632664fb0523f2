/*
 * Downloads images through one session and hands each caller its own, possibly filtered, copy.
 * Calls for an address that is already in flight join its request as one more operation, and calls
 * whose request's cache policy allows it may be answered from the image cache with no request at
 * all. A new request starts at once while fewer than `maximumActiveDownloads_` run; otherwise it
 * waits in `queuedRequests`, ordered by the prioritization. When a response arrives on the
 * concurrent response queue, its handler is taken, its slot is freed and the next queued request
 * is started in one step on the serial synchronization queue, which all the bookkeeping in
 * `state_` runs on. After that each operation is filtered, cached and completed on the main queue.
 */
#include "imagecache/image_downloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "halyard/core/http_header_views.h"
#include "halyard/core/http_headers.h"
#include "imagecache/auto_purging_image_cache.h"
#include "platform/foundation/file_manager.h"

namespace imagecache {
namespace {

using halyard::DataRequestPtr;
using halyard::HalyardError;

// Shared by the downloader's queue labels, the session's queue labels and the name of the URL
// cache's directory.
constexpr char kLabelPrefix[] = "org.tovarine.imagecache";

// One generator for each thread, seeded once, so concurrent callers never share it; the two random
// 32-bit values are each printed as eight hex digits after the name.
std::string randomQueueLabel(const char* name) {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> distribution;
  return fmt::format("{}.imagedownloader.{}-{:08x}{:08x}", kLabelPrefix, name,
                     distribution(generator), distribution(generator));
}

// A filter that hands back no image fails its callers with this.
class FilterProducedNoImage : public platform::Error {
 public:
  // Keeps the filter's identifier only for the message text.
  explicit FilterProducedNoImage(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string localizedDescription() const override {
    return "The image filter \"" + identifier_ + "\" produced no image.";
  }

 private:
  std::string identifier_;
};

// Every other cache policy skips the image cache and always goes to the network.
bool mayAnswerFromCache(platform::URLRequest::CachePolicy policy) {
  using Policy = platform::URLRequest::CachePolicy;
  return policy == Policy::useProtocolCachePolicy || policy == Policy::returnCacheDataElseLoad ||
         policy == Policy::returnCacheDataDontLoad;
}

// A null completion is dropped. Any other runs later on the main queue with its own copy of the
// response, so it never runs inside the call that scheduled it, not even for a cache hit.
void schedule(const ImageDownloadCompletion& completion, ImageDownloadResponse response) {
  if (!completion) return;
  platform::DispatchQueue::main()->async(
      [completion, response = std::move(response)] { completion(response); });
}

// Keeps the request, the HTTP response, the data, the metrics and the serialization time of the
// data response, and puts the given error in place of the image.
ImageDownloadResponse failureResponse(const halyard::DataResponse<ImagePtr>& response,
                                      HalyardImageError error) {
  return ImageDownloadResponse{response.request,
                               response.response,
                               response.data,
                               response.metrics,
                               response.serializationDuration,
                               std::unexpected(std::move(error))};
}

}  // namespace

// ---- Defaults ---------------------------------------------------------------------------------

platform::URLSessionConfiguration ImageDownloader::defaultURLSessionConfiguration() {
  platform::URLSessionConfiguration configuration =
      platform::URLSessionConfiguration::defaultConfiguration();
  halyard::setHTTPHeaders(configuration, halyard::HTTPHeaders::defaultHeaders());
  configuration.httpShouldSetCookies = true;
  configuration.requestCachePolicy = platform::URLRequest::CachePolicy::useProtocolCachePolicy;
  configuration.timeoutIntervalForRequest = 60;
  configuration.maximumBodyBytes = kDefaultMaximumBodyBytes;
  // A slow host must give its slot back: the idle time-out alone lets a host that sends a
  // byte a second hold one for hours, and four of them would hold every slot.
  configuration.minimumBytesPerSecond = kMinimumBytesPerSecond;
  configuration.lowSpeedSeconds = kLowSpeedSeconds;
  configuration.timeoutIntervalForResource = kTimeoutIntervalForResource;
  configuration.urlCache = defaultURLCache();
  return configuration;
}

std::shared_ptr<platform::URLCache> ImageDownloader::defaultURLCache(
    const platform::FileManagerPtr& fileManager) {
  // 20 MiB in memory and 150 MiB on disk.
  constexpr std::int64_t kMemoryCapacity = 20 * 1024 * 1024;
  constexpr std::int64_t kDiskCapacity = 150 * 1024 * 1024;
  const std::vector<std::string> caches = fileManager->pathsForDirectory(
      platform::SearchPathDirectory::cachesDirectory, platform::SearchPathDomainMask::user);
  std::optional<std::string> directory;
  // The directory sits under the user's first caches path. When there is no such path, or it is
  // empty, no directory is passed at all.
  if (!caches.empty() && !caches.front().empty()) {
    directory = caches.front() + "/" + kLabelPrefix + ".imagedownloader";
  }
  return std::make_shared<platform::URLCache>(kMemoryCapacity, kDiskCapacity, directory);
}

ImageDownloader::ImageRequestCachePtr ImageDownloader::defaultImageCache() {
  // A capacity of 100 MB that a purge brings down to 60 MB; capacity is not below preferred usage,
  // so `make` does not answer null here.
  return AutoPurgingImageCache<platform::Image>::make(100'000'000, 60'000'000);
}

const std::shared_ptr<ImageDownloader>& ImageDownloader::shared() {
  // Never destroyed: at exit a session thread may still be delivering to it.
  static const auto* const downloader = new std::shared_ptr<ImageDownloader>(initWithConfiguration(
      defaultURLSessionConfiguration(), DownloadPrioritization::fifo, 4, defaultImageCache()));
  return *downloader;
}

// ---- Construction -----------------------------------------------------------------------------

bool ImageDownloader::acceptsSession(const halyard::SessionPtr& session,
                                     int maximumActiveDownloads) {
  // The session must leave its requests unstarted because `startRequest` resumes each one itself,
  // which is what keeps the number of active downloads at or below the limit. A limit below one
  // could never start anything.
  return session && !session->startRequestsImmediately() && maximumActiveDownloads >= 1;
}

ImageDownloader::ImageDownloader(halyard::SessionPtr session,
                                 DownloadPrioritization downloadPrioritization,
                                 int maximumActiveDownloads, ImageRequestCachePtr imageCache)
    : imageCache_(std::move(imageCache)),
      session_(std::move(session)),
      downloadPrioritization_(downloadPrioritization),
      maximumActiveDownloads_(maximumActiveDownloads),
      synchronizationQueue_(
          platform::DispatchQueue::serial(randomQueueLabel("synchronizationqueue"))),
      responseQueue_(platform::DispatchQueue::concurrent(randomQueueLabel("responsequeue"))) {
  // The same check as in `initWithSession`, which answers null before this constructor can throw.
  if (!acceptsSession(session_, maximumActiveDownloads_)) {
    throw std::invalid_argument(
        "An image downloader needs a session that leaves its requests unstarted and room for at "
        "least one download.");
  }
  // The default serializer, used by any download that brings none of its own.
  state_.imageResponseSerializer = std::make_shared<const ImageResponseSerializer>(1.0, true);
}

halyard::SessionPtr ImageDownloader::makeSession(platform::URLSessionConfiguration configuration,
                                                 std::int64_t maximumBodyBytes) {
  // A positive limit only ever tightens the configuration's limit. With the configuration at 10 MB
  // and 5 MB given, the limit becomes 5 MB. With the configuration at 5 MB and 10 MB given, it
  // stays 5 MB. An unset configuration limit (zero or less) takes the given one. A given value of
  // zero leaves the configuration as it is.
  if (maximumBodyBytes > 0 &&
      (configuration.maximumBodyBytes <= 0 || configuration.maximumBodyBytes > maximumBodyBytes)) {
    configuration.maximumBodyBytes = maximumBodyBytes;
  }
  // Pictures are decoded on a serialization queue of their own: on one that runs on the root
  // queue, every decode would hold up the session's bookkeeping of all other transfers. It runs
  // a few decodes at once, so that a picture that is slow to decode (each is bounded by the
  // decoder's limits) delays only itself; a few, because each may hold the decoder's largest
  // picture. A request's own serializers still run one after another, each starting the next.
  const int decodes = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                 kMaximumConcurrentDecodes);
  return halyard::Session::initWithConfiguration(
      std::move(configuration),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
      platform::DispatchQueue::serial(std::string(kLabelPrefix) + ".session.rootQueue"),
      /*startRequestsImmediately=*/false, /*requestQueue=*/nullptr,
      platform::DispatchQueue::concurrent(std::string(kLabelPrefix) + ".session.serializationQueue",
                                          decodes));
}

std::shared_ptr<ImageDownloader> ImageDownloader::initWithConfiguration(
    platform::URLSessionConfiguration configuration, DownloadPrioritization downloadPrioritization,
    int maximumActiveDownloads, ImageRequestCachePtr imageCache, std::int64_t maximumBodyBytes) {
  // Still answers null when `initWithSession` rejects the session it was given.
  return initWithSession(makeSession(std::move(configuration), maximumBodyBytes),
                         downloadPrioritization, maximumActiveDownloads, std::move(imageCache));
}

std::shared_ptr<ImageDownloader> ImageDownloader::initWithSession(
    halyard::SessionPtr session, DownloadPrioritization downloadPrioritization,
    int maximumActiveDownloads, ImageRequestCachePtr imageCache) {
  if (!acceptsSession(session, maximumActiveDownloads)) return nullptr;
  return std::shared_ptr<ImageDownloader>(new ImageDownloader(
      std::move(session), downloadPrioritization, maximumActiveDownloads, std::move(imageCache)));
}

// ---- Settings ---------------------------------------------------------------------------------

std::optional<platform::URLCredential> ImageDownloader::credential() const {
  return synchronized([this] { return state_.credential; });
}

ImageResponseSerializerPtr ImageDownloader::imageResponseSerializer() const {
  return synchronized([this] { return state_.imageResponseSerializer; });
}

void ImageDownloader::setImageResponseSerializer(ImageResponseSerializerPtr serializer) {
  // A null serializer is ignored, so a default always remains for downloads that bring none.
  if (!serializer) return;
  synchronizationQueue_->sync(
      [this, &serializer] { state_.imageResponseSerializer = std::move(serializer); });
}

void ImageDownloader::modifyImageResponseSerializer(
    const std::function<void(ImageResponseSerializerPtr&)>& modify) {
  synchronizationQueue_->sync([this, &modify] {
    // `modify` works on a copy and may replace it; when it leaves the copy null, the current
    // serializer stays.
    ImageResponseSerializerPtr serializer = state_.imageResponseSerializer;
    modify(serializer);
    if (serializer) state_.imageResponseSerializer = std::move(serializer);
  });
}

int ImageDownloader::activeRequestCount() const {
  return synchronizationQueue_->sync([this] { return state_.activeRequestCount; });
}

std::size_t ImageDownloader::queuedRequestCount() const {
  return synchronizationQueue_->sync([this] { return state_.queuedRequests.size(); });
}

void ImageDownloader::addCredentialForUser(std::string user, std::string password,
                                           platform::URLCredential::Persistence persistence) {
  addCredential(platform::URLCredential(std::move(user), std::move(password), persistence));
}

void ImageDownloader::addCredential(platform::URLCredential credential) {
  synchronized([this, &credential] { state_.credential = std::move(credential); });
}

// The absolute URL text. It is empty when no request can be built or the request has no URL, so
// all such convertibles share one key.
std::string ImageDownloader::urlIdentifier(const halyard::URLRequestConvertible& convertible) {
  const std::optional<platform::URLRequest> request = convertible.urlRequestOrNil();
  if (!request || !request->url) return {};
  return request->url->absoluteString();
}

// ---- Downloading ------------------------------------------------------------------------------

std::optional<RequestReceipt> ImageDownloader::download(
    halyard::URLRequestConvertiblePtr convertible, std::optional<std::string> cacheKey,
    std::string receiptID, ImageResponseSerializerPtr serializer, ImageFilterPtr filter,
    ProgressHandler progress, platform::DispatchQueuePtr progressQueue,
    ImageDownloadCompletion completion) {
  // A null convertible answers no receipt and schedules no completion.
  if (!convertible) return std::nullopt;
  // Captured by the response handling, which keeps the downloader alive until the request has been
  // handled.
  auto self = shared_from_this();
  std::optional<RequestReceipt> receipt;
  // Joining, the cache lookup and registering a new request happen in one synchronized step, so
  // two concurrent calls for the same address cannot both start a request.
  synchronizationQueue_->sync([&] {
    const std::string urlID = urlIdentifier(*convertible);
    if (auto joined = state_.responseHandlers.find(urlID);
        joined != state_.responseHandlers.end()) {
      // A joining caller's cache key is dropped, so its image is never stored under that key; its
      // filter still applies.
      joined->second->operations.push_back(
          Operation{receiptID, std::move(filter), std::move(completion), std::nullopt});
      receipt.emplace(joined->second->request, std::move(receiptID));
      return;
    }

    const std::optional<platform::URLRequest> urlRequest = convertible->urlRequestOrNil();
    // The image cache is consulted only when a request can be built, a cache exists and the
    // request's policy allows a cached answer. The key is the caller's own key when given,
    // otherwise the request plus the filter's identifier.
    if (urlRequest && imageCache_ && mayAnswerFromCache(urlRequest->cachePolicy)) {
      const ImagePtr cached =
          cacheKey ? imageCache_->imageWithIdentifier(*cacheKey)
                   : imageCache_->imageForRequest(
                         *urlRequest, filter ? std::optional(filter->identifier()) : std::nullopt);
      if (cached) {
        // A hit completes with the cached image and no HTTP response, data or metrics. The call
        // then answers no receipt, because `receipt` is left unset.
        schedule(completion,
                 ImageDownloadResponse{urlRequest, nullptr, std::nullopt, nullptr, 0, cached});
        return;
      }
    }

    // From here a new request is made: the current credential, status and content-type validation,
    // and a progress handler only when one was given.
    DataRequestPtr request = session_->makeDataRequest(convertible);
    if (std::optional<platform::URLCredential> credential = this->credential())
      request->authenticateWithCredential(*credential);
    request->validateStatusAndContentType();
    if (progress)
      request->setDownloadProgressHandler(std::move(progressQueue), std::move(progress));
    // Lets `handleResponse` tell this handler apart from one that a later request for the same
    // address has put under the same key.
    std::string handlerID = platform::UUID().uuidString();
    // The handling holds the downloader until the request is handled, so a caller that lets
    // go of it early still gets its completion.
    request->responseWithDataSerializer(
        responseQueue_,
        SharedImageResponseSerializer(serializer ? std::move(serializer)
                                                 : imageResponseSerializer()),
        [self, urlID, handlerID,
         requestID = request->id().uuidString()](const halyard::DataResponse<ImagePtr>& response) {
          // Receives the address, the handler's ID and the request's ID, so the outcome reaches
          // only the callers registered with this very request.
          self->handleResponse(response, urlID, handlerID, requestID);
        });
    std::vector<Operation> operations;
    operations.push_back(
        Operation{receiptID, std::move(filter), std::move(completion), std::move(cacheKey)});
    // The handler holds the first operation, the one that keeps the caller's cache key.
    state_.responseHandlers.insert_or_assign(
        urlID,
        std::make_shared<ResponseHandler>(urlIdentifier(*request->convertible()),
                                          std::move(handlerID), request, std::move(operations)));
    // Starts at once below the limit; otherwise the request waits for
    // `startNextRequestIfPossible`.
    if (state_.activeRequestCount < maximumActiveDownloads_) {
      startRequest(request);
    } else {
      enqueue(request);
    }
    receipt.emplace(std::move(request), std::move(receiptID));
  });
  return receipt;
}

std::vector<RequestReceipt> ImageDownloader::downloadAll(
    const std::vector<halyard::URLRequestConvertiblePtr>& convertibles, ImageFilterPtr filter,
    ProgressHandler progress, platform::DispatchQueuePtr progressQueue,
    ImageDownloadCompletion completion) {
  std::vector<RequestReceipt> receipts;
  for (const auto& convertible : convertibles) {
    // Each address gets a fresh receipt ID, no cache key and the default serializer. A null
    // convertible or a cache hit gives no receipt, so there may be fewer receipts than addresses.
    if (auto receipt = download(convertible, std::nullopt, platform::UUID().uuidString(), nullptr,
                                filter, progress, progressQueue, completion)) {
      receipts.push_back(std::move(*receipt));
    }
  }
  return receipts;
}

void ImageDownloader::cancelRequest(const RequestReceipt& receipt) {
  const DataRequestPtr& request = receipt.request();
  // A receipt without a request has nothing to cancel.
  if (!request) return;
  synchronizationQueue_->sync([&] {
    auto found = state_.responseHandlers.find(urlIdentifier(*request->convertible()));
    // A receipt of an earlier request for this address must not touch a later one's callers.
    if (found == state_.responseHandlers.end() || found->second->request->id() != request->id()) {
      return;
    }
    auto& operations = found->second->operations;
    auto operation = std::find_if(operations.begin(), operations.end(), [&](const Operation& o) {
      return o.receiptID == receipt.receiptID();
    });
    // Only this receipt's operation is removed; it is completed with a cancellation error, and
    // other callers of the same request keep waiting.
    if (operation != operations.end()) {
      const ImageDownloadCompletion completion = std::move(operation->completion);
      operations.erase(operation);
      schedule(completion,
               ImageDownloadResponse{request->currentRequest(), nullptr, std::nullopt, nullptr, 0,
                                     std::unexpected(HalyardImageError::requestCancelled())});
    }
    // The request itself is withdrawn only once no caller is left.
    if (!operations.empty()) return;
    // A request still waiting its turn leaves the queue: it was never counted as active, and it
    // must not take a turn from a request that someone still waits for.
    removeQueuedRequest(request->id().uuidString());
    // With the handler erased, the response to the cancelled request still frees its slot in
    // `handleResponse` but finds no handler and delivers nothing.
    request->cancel();
    state_.responseHandlers.erase(found);
  });
}

// ---- Bookkeeping ------------------------------------------------------------------------------

void ImageDownloader::enqueue(const DataRequestPtr& request) {
  synchronized([&] {
    // FIFO appends at the back. Any other prioritization pushes to the front, so the newest
    // request is dequeued first.
    if (downloadPrioritization_ == DownloadPrioritization::fifo) {
      state_.queuedRequests.push_back(request);
    } else {
      state_.queuedRequests.push_front(request);
    }
  });
}

DataRequestPtr ImageDownloader::dequeue() {
  return synchronized([this]() -> DataRequestPtr {
    // An empty queue answers null, and `startNextRequestIfPossible` then starts nothing.
    if (state_.queuedRequests.empty()) return nullptr;
    DataRequestPtr request = std::move(state_.queuedRequests.front());
    state_.queuedRequests.pop_front();
    return request;
  });
}

ImageDownloader::ResponseHandlerPtr ImageDownloader::fetchResponseHandler(
    const std::string& urlID) const {
  return synchronized([&]() -> ResponseHandlerPtr {
    auto found = state_.responseHandlers.find(urlID);
    // Null when no request for the address is registered.
    if (found == state_.responseHandlers.end()) return nullptr;
    return found->second;
  });
}

ImageDownloader::ResponseHandlerPtr ImageDownloader::removeResponseHandler(
    const std::string& urlID) {
  return synchronized([&]() -> ResponseHandlerPtr {
    auto found = state_.responseHandlers.find(urlID);
    // Null when absent; otherwise the handler is moved out and its entry erased, so no later
    // lookup finds it.
    if (found == state_.responseHandlers.end()) return nullptr;
    ResponseHandlerPtr handler = std::move(found->second);
    state_.responseHandlers.erase(found);
    return handler;
  });
}

// ---- On the synchronization queue -------------------------------------------------------------

void ImageDownloader::startRequest(const DataRequestPtr& request) {
  // A request counts once, however it came back from the line.
  if (!state_.activeRequestIDs.insert(request->id().uuidString()).second) return;
  // The count moves together with `activeRequestIDs`; `handleResponse` lowers it only for an ID it
  // finds there.
  ++state_.activeRequestCount;
  // Resuming is what actually starts the transfer, since the session leaves its requests
  // unstarted.
  request->resume();
}

void ImageDownloader::startNextRequestIfPossible() {
  // At the limit the queue is left as it is; a later response frees a slot and calls this again.
  if (state_.activeRequestCount >= maximumActiveDownloads_) return;
  if (DataRequestPtr next = dequeue()) startRequest(next);
}

void ImageDownloader::removeQueuedRequest(const std::string& requestID) {
  auto& queued = state_.queuedRequests;
  // Matches by the request's ID text; an ID that is not queued leaves the queue unchanged.
  queued.erase(
      std::remove_if(queued.begin(), queued.end(),
                     [&](const DataRequestPtr& r) { return r->id().uuidString() == requestID; }),
      queued.end());
}

// ---- Response handling, on the response queue ------------------------------------------------

void ImageDownloader::handleResponse(const halyard::DataResponse<ImagePtr>& response,
                                     const std::string& urlID, const std::string& handlerID,
                                     const std::string& requestID) {
  // The handler is taken and the slot freed in one step, before any completion is scheduled:
  // a caller that asks from its completion finds this request no longer active. Checked and
  // taken at once: a withdrawal and a new download of the address in between would otherwise
  // hand this outcome to the newer request's callers.
  ResponseHandlerPtr handler = synchronizationQueue_->sync([&] {
    ResponseHandlerPtr taken;
    const ResponseHandlerPtr current = fetchResponseHandler(urlID);
    // The handler is taken only when its ID is the one this request registered; a newer request's
    // handler under the same address stays in place.
    if (current && current->handlerID == handlerID) taken = removeResponseHandler(urlID);
    // A request that never ran frees no slot; it can end while it waits (its URL request could
    // not be built), and then leaves the queue, or it would take a slot for good when its turn
    // came.
    if (state_.activeRequestIDs.erase(requestID) > 0) {
      // A request that was started gives back its slot.
      --state_.activeRequestCount;
    } else {
      removeQueuedRequest(requestID);
    }
    // Runs after every response, whether it succeeded or failed, and whether or not its handler
    // was still registered.
    startNextRequestIfPossible();
    return taken;
  });
  // No handler means the request was withdrawn or replaced, so nobody is waiting for this outcome.
  if (!handler) return;
  try {
    if (!response.result) {
      // A failed download gives every operation the same wrapped error.
      for (const Operation& operation : handler->operations) {
        schedule(
            operation.completion,
            failureResponse(response, HalyardImageError::halyardError(response.result.error())));
      }
    } else {
      deliverImage(response, *response.result, handler->operations);
    }
  } catch (...) {
    // A failure while handling is only logged; completions that were already scheduled still run.
    platform::log("Image downloader: handling a response failed: " +
                  halyard::currentError()->localizedDescription());
  }
}

void ImageDownloader::deliverImage(const halyard::DataResponse<ImagePtr>& response,
                                   const ImagePtr& image,
                                   const std::vector<Operation>& operations) {
  struct Outcome {
    ImagePtr image;
    platform::ErrorPtr error;
  };
  // Each filter identifier runs once per response, and every operation with that identifier shares
  // its outcome. With two operations using "round" and one using no filter, "round" runs once and
  // the unfiltered operation receives the decoded image itself.
  std::unordered_map<std::string, Outcome> byFilter;
  // The empty picture of an allowed empty body is handed out but never kept: the next
  // download asks the server again.
  const bool cacheable = imageCache_ && image && !image->isNull();
  for (const Operation& operation : operations) {
    // The decoded image is the outcome unless a filter replaces it.
    Outcome outcome{image, nullptr};
    std::optional<std::string> filterID;
    if (operation.filter) {
      filterID = operation.filter->identifier();
      auto [entry, isNew] = byFilter.try_emplace(*filterID);
      if (isNew) {
        try {
          ImagePtr filtered = operation.filter->filter()(image);
          // A null result from a filter becomes an error, so no caller gets a null image as a
          // success.
          if (!filtered) throw FilterProducedNoImage(*filterID);
          entry->second.image = std::move(filtered);
        } catch (...) {
          // A throwing filter fails every operation that uses its identifier, and only those.
          entry->second.error = halyard::currentError();
        }
      }
      outcome = entry->second;
    }
    if (outcome.error) {
      // The filter's error is reported as a custom serialization failure of the response.
      schedule(operation.completion,
               failureResponse(
                   response,
                   HalyardImageError::halyardError(HalyardError::responseSerializationFailed(
                       HalyardError::ResponseSerializationFailureReason::CustomSerializationFailed{
                           outcome.error}))));
      continue;
    }
    if (cacheable) {
      // Only the caller who gave the key has its image stored under it.
      if (operation.cacheKey) {
        // Stored under the caller's key instead of the request, and with the filtered image when
        // there is one.
        imageCache_->addWithIdentifier(outcome.image, *operation.cacheKey);
      } else if (response.request) {
        // Otherwise the key is the request plus the filter's identifier, the same key that
        // `download` looks up; a response without a request is not cached.
        imageCache_->addForRequest(outcome.image, *response.request, filterID);
      }
    }
    // Each operation gets the response's details with its own outcome image.
    schedule(
        operation.completion,
        ImageDownloadResponse{response.request, response.response, response.data, response.metrics,
                              response.serializationDuration, outcome.image});
  }
}

}  // namespace imagecache
