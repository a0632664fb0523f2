#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/response.h"
#include "halyard/core/session.h"
#include "halyard/core/url_convertible.h"
#include "imagecache/halyard_image_error.h"
#include "imagecache/image_cache.h"
#include "imagecache/image_filters.h"
#include "imagecache/image_response_serializer.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file_manager.h"

#include "platform/net/url_cache.h"
#include "platform/net/url_credential.h"
#include "platform/net/url_session.h"

namespace imagecache {

using ImageDownloadResponse = halyard::DataResponse<ImagePtr, HalyardImageError>;
using ImageDownloadCompletion = std::function<void(const ImageDownloadResponse&)>;

// What a caller holds for one accepted download: the request it joined or started, and the
// caller's own identifier. Only the receipt withdraws its caller.
class RequestReceipt {
 public:
  RequestReceipt(halyard::DataRequestPtr request, std::string receiptID)
      : request_(std::move(request)), receiptID_(std::move(receiptID)) {}
  const halyard::DataRequestPtr& request() const { return request_; }
  const std::string& receiptID() const { return receiptID_; }

 private:
  halyard::DataRequestPtr request_;
  std::string receiptID_;
};

// Fetches images over its own HTTP session with a bounded number of downloads running at once.
// A slow host holds its slot only until the slow-transfer rule (a minimum rate and a whole-transfer
// time-out) ends its download, so a slot always comes back.
// Before a download it asks its image cache; downloads of an address already in flight join
// that request; every finished image goes through each caller's filter into the cache and to
// each caller's completion, always on the main queue and never inside a call to the downloader.
//
// A downloader lives as long as any caller or any of its unfinished requests holds it, so every
// completion is called exactly once even when the caller lets go of the downloader early.
class ImageDownloader : public std::enable_shared_from_this<ImageDownloader> {
 public:
  enum class DownloadPrioritization { fifo, lifo };
  using ImageRequestCachePtr = std::shared_ptr<ImageRequestCache<platform::Image>>;
  using ProgressHandler = halyard::Request::ProgressHandler;

  // One caller waiting on a request.
  struct Operation {
    std::string receiptID;
    ImageFilterPtr filter;
    ImageDownloadCompletion completion;
    // The caller's cache key; only the caller that started the request has one.
    std::optional<std::string> cacheKey;
  };
  // One address in flight, shared by reference: whoever fetches it sees the callers that join
  // or withdraw afterwards.
  class ResponseHandler {
   public:
    ResponseHandler(std::string urlID, std::string handlerID, halyard::DataRequestPtr request,
                    std::vector<Operation> operations)
        : urlID(std::move(urlID)),
          handlerID(std::move(handlerID)),
          request(std::move(request)),
          operations(std::move(operations)) {}

    const std::string urlID;
    // Tells this request apart from a later request for the same address.
    const std::string handlerID;
    const halyard::DataRequestPtr request;
    // Changed only on the downloader's synchronization queue.
    std::vector<Operation> operations;
  };
  using ResponseHandlerPtr = std::shared_ptr<ResponseHandler>;

  // The most body bytes one download may receive.
  static constexpr std::int64_t kDefaultMaximumBodyBytes = 64 * 1024 * 1024;
  // How many pictures a downloader over a session of its own decodes at once (fewer on a
  // machine with fewer cores).
  static constexpr int kMaximumConcurrentDecodes = 4;

  // A download moving fewer bytes a second than this for `kLowSpeedSeconds` in a row fails, and
  // none may take longer than `kTimeoutIntervalForResource` in all.
  static constexpr std::int64_t kMinimumBytesPerSecond = 1024;
  static constexpr long kLowSpeedSeconds = 30;
  static constexpr double kTimeoutIntervalForResource = 120;

  // The default configuration with the default headers, a 60-second request time-out, the
  // minimum rate and whole-transfer time-out above, the protocol's cache policy, the body
  // bound and `defaultURLCache`.
  static platform::URLSessionConfiguration defaultURLSessionConfiguration();
  // 20 MiB in memory and 150 MiB on disk in the user's caches directory; memory only when there
  // is no caches directory. The directory is the first caches directory `fileManager` names.
  static std::shared_ptr<platform::URLCache> defaultURLCache(
      const platform::FileManagerPtr& fileManager = platform::FileManager::defaultManager());
  // Made on first use (default configuration, fifo, 4 downloads, a 100 MB image cache) and
  // never destroyed: a session thread may still deliver while the process exits.
  static const std::shared_ptr<ImageDownloader>& shared();

  // A downloader over a session of its own. A body bound above 0 tightens the configuration's.
  static std::shared_ptr<ImageDownloader> initWithConfiguration(
      platform::URLSessionConfiguration configuration = defaultURLSessionConfiguration(),
      DownloadPrioritization downloadPrioritization = DownloadPrioritization::fifo,
      int maximumActiveDownloads = 4, ImageRequestCachePtr imageCache = defaultImageCache(),
      std::int64_t maximumBodyBytes = kDefaultMaximumBodyBytes);
  // No downloader over a session that starts its requests by itself.
  static std::shared_ptr<ImageDownloader> initWithSession(
      halyard::SessionPtr session,
      DownloadPrioritization downloadPrioritization = DownloadPrioritization::fifo,
      int maximumActiveDownloads = 4, ImageRequestCachePtr imageCache = defaultImageCache());
  // A new 100 MB cache that purges down to 60 MB.
  static ImageRequestCachePtr defaultImageCache();
  // The session `initWithConfiguration` makes: requests wait to be started, and pictures are
  // decoded on a serialization queue of their own.
  static halyard::SessionPtr makeSession(platform::URLSessionConfiguration configuration,
                                         std::int64_t maximumBodyBytes = kDefaultMaximumBodyBytes);

  virtual ~ImageDownloader() = default;
  ImageDownloader(const ImageDownloader&) = delete;
  ImageDownloader& operator=(const ImageDownloader&) = delete;

  const ImageRequestCachePtr& imageCache() const { return imageCache_; }
  const halyard::SessionPtr& session() const { return session_; }
  DownloadPrioritization downloadPrioritization() const { return downloadPrioritization_; }
  int maximumActiveDownloads() const { return maximumActiveDownloads_; }
  const platform::DispatchQueuePtr& synchronizationQueue() const { return synchronizationQueue_; }
  const platform::DispatchQueuePtr& responseQueue() const { return responseQueue_; }

  virtual std::optional<platform::URLCredential> credential() const;
  virtual ImageResponseSerializerPtr imageResponseSerializer() const;
  virtual void setImageResponseSerializer(ImageResponseSerializerPtr serializer);
  // Changes the serializer in place, on the synchronization queue (so `modify` must not call
  // the downloader); a null result keeps the one before.
  virtual void modifyImageResponseSerializer(
      const std::function<void(ImageResponseSerializerPtr&)>& modify);
  // Requests resumed and not yet handled; requests waiting their turn.
  int activeRequestCount() const;
  std::size_t queuedRequestCount() const;

  // The credential answers authentication challenges of requests made afterwards.
  virtual void addCredentialForUser(std::string user, std::string password,
                                    platform::URLCredential::Persistence persistence);
  virtual void addCredential(platform::URLCredential credential);

  // Downloads one image: answered from the image cache (no receipt), joined to the request in
  // flight for the same address, or a new request. A joining caller's cache key, serializer
  // and progress handler are not used.
  virtual std::optional<RequestReceipt> download(
      halyard::URLRequestConvertiblePtr convertible, std::optional<std::string> cacheKey = {},
      std::string receiptID = platform::UUID().uuidString(),
      ImageResponseSerializerPtr serializer = nullptr, ImageFilterPtr filter = nullptr,
      ProgressHandler progress = nullptr,
      platform::DispatchQueuePtr progressQueue = platform::DispatchQueue::main(),
      ImageDownloadCompletion completion = nullptr);
  // One download per convertible with a new receipt identifier each; the receipts of those
  // that were not cache hits, in order.
  virtual std::vector<RequestReceipt> downloadAll(
      const std::vector<halyard::URLRequestConvertiblePtr>& convertibles,
      ImageFilterPtr filter = nullptr, ProgressHandler progress = nullptr,
      platform::DispatchQueuePtr progressQueue = platform::DispatchQueue::main(),
      ImageDownloadCompletion completion = nullptr);
  // Withdraws the receipt's caller, who gets `requestCancelled`; the request is cancelled when
  // nobody else waits on it. A receipt of an earlier request for this address withdraws
  // nothing.
  virtual void cancelRequest(const RequestReceipt& receipt);

  // The bookkeeping below may be called from any thread, also from inside the downloader's own
  // steps (which already hold its synchronization queue, and then run them in place).

  // The handler of the address in flight itself, or null.
  virtual ResponseHandlerPtr fetchResponseHandler(const std::string& urlID) const;
  // Removes and answers the handler of the address, or null.
  virtual ResponseHandlerPtr removeResponseHandler(const std::string& urlID);
  // Puts a request in line for a free slot, in the downloader's order.
  virtual void enqueue(const halyard::DataRequestPtr& request);
  // Takes the next request to start, or null when none waits.
  virtual halyard::DataRequestPtr dequeue();

  // The address identifier: the request's absolute URL text, empty when there is none.
  static std::string urlIdentifier(const halyard::URLRequestConvertible& convertible);

 protected:
  // For derived downloaders: `session` must exist and leave its requests unstarted, and at least
  // one download must be allowed (std::invalid_argument otherwise). The factories above answer
  // null instead.
  ImageDownloader(halyard::SessionPtr session, DownloadPrioritization downloadPrioritization,
                  int maximumActiveDownloads, ImageRequestCachePtr imageCache);

 private:
  struct State {
    std::optional<platform::URLCredential> credential;
    ImageResponseSerializerPtr imageResponseSerializer;
    int activeRequestCount = 0;
    std::deque<halyard::DataRequestPtr> queuedRequests;
    std::unordered_map<std::string, ResponseHandlerPtr> responseHandlers;
    // The requests counted in `activeRequestCount`, by identifier.
    std::unordered_set<std::string> activeRequestIDs;
  };

  static bool acceptsSession(const halyard::SessionPtr& session, int maximumActiveDownloads);

  // Runs `work` on the synchronization queue: in place when already there.
  template <class F>
  auto synchronized(F&& work) const {
    if (synchronizationQueue_->isCurrent()) return work();
    return synchronizationQueue_->sync(std::forward<F>(work));
  }

  // On the synchronization queue.
  void startRequest(const halyard::DataRequestPtr& request);
  // Starts one queued request when there is room.
  void startNextRequestIfPossible();
  // Leaves the request out of the line of waiting requests.
  void removeQueuedRequest(const std::string& requestID);

  void handleResponse(const halyard::DataResponse<ImagePtr>& response, const std::string& urlID,
                      const std::string& handlerID, const std::string& requestID);
  void deliverImage(const halyard::DataResponse<ImagePtr>& response, const ImagePtr& image,
                    const std::vector<Operation>& operations);

  const ImageRequestCachePtr imageCache_;
  const halyard::SessionPtr session_;
  const DownloadPrioritization downloadPrioritization_;
  const int maximumActiveDownloads_;
  const platform::DispatchQueuePtr synchronizationQueue_;
  const platform::DispatchQueuePtr responseQueue_;
  State state_;  // only on the synchronization queue
};

using ImageDownloaderPtr = std::shared_ptr<ImageDownloader>;

}  // namespace imagecache
