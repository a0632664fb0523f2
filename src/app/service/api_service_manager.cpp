/*
 * Holds the two HTTP sessions, both built when the manager is made. One serves the update
 * description and is bounded to 30 seconds in total and 1 MiB of body; the other serves installer
 * transfers, bounded by the installer limits. `make` builds the manager inside a shared pointer
 * and then creates the installer downloader over the transfer session, so the request closures can
 * hold weak references to it. Both request paths send every failure to the error handler first and
 * then to the caller's completion. Pending requests never keep the manager alive; once it is gone,
 * only the handler call is skipped.
 */
#include "app/service/api_service_manager.h"

#include <algorithm>
#include <filesystem>

#include "app/service/api_request.h"
#include "app/service/console_excerpt.h"
#include "halyard/core/halyard_info.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

namespace app {
namespace {

// The idle time-out of both sessions, and the whole-exchange bound of the description session
// only.
constexpr double kDescriptionTimeout = 30.0;
// The description is a small JSON document; anything past this, once decoded, is refused.
constexpr std::int64_t kDescriptionMaximumBytes = 1 << 20;
constexpr std::size_t kResponseLineExcerpt = 120;
constexpr std::uint64_t kImageCacheCapacity = 500'000'000;
constexpr std::uint64_t kImageCachePreferredUsage = 400'000'000;

// The failure reported when `download` runs and no installer downloader exists; it is wrapped as a
// failed URL request.
class NoInstallerDownloadError final : public platform::Error {
 public:
  std::string localizedDescription() const override {
    return "No installer downloader was set up.";
  }
};

halyard::SessionPtr makeSession(bool boundTotalTime) {
  auto configuration = halyard::Session::defaultConfiguration();
  // Every request goes to the server, so the local cache can never answer in its place.
  configuration.requestCachePolicy =
      platform::URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
  configuration.timeoutIntervalForRequest = kDescriptionTimeout;
  // A large installer may take longer than any fixed total; it only must not stall.
  if (boundTotalTime) {
    configuration.timeoutIntervalForResource = kDescriptionTimeout;
    configuration.maximumBodyBytes = kDescriptionMaximumBytes;
  } else {
    // The transfer session keeps the 30-second idle time-out set above. On top of it come the
    // installer's byte caps, its minimum rate and its low-speed window.
    applyInstallerLimits(configuration, InstallerLimits());
  }
  auto rootQueue =
      platform::DispatchQueue::serial(halyard::HalyardInfo::labelPrefix + ".session.rootQueue");
  return halyard::Session::initWithConfiguration(
      std::move(configuration),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
      std::move(rootQueue), true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {});
}

}  // namespace

// The default error handler does nothing, so callers can always invoke it without a null check.
APIServiceManager::APIServiceManager()
    : cache_(std::make_shared<CustomCache<std::string, std::any>>(
          std::make_shared<CustomCache<std::string, std::any>::Storage>(false))),
      errorHandler_([](const halyard::HalyardError&, const APIResource&) {}),
      autoPuringImageCache_(imagecache::AutoPurgingImageCache<>::make(kImageCacheCapacity,
                                                                      kImageCachePreferredUsage)),
      session_(makeSession(true)),
      transferSession_(makeSession(false)) {}

// Uses `new` because the constructor is private; ownership by a shared pointer from the start is
// what makes `weak_from_this` work later. A factory that returns null leaves downloads failing at
// once.
std::shared_ptr<APIServiceManager> APIServiceManager::make(
    InstallerDownloaderFactory makeInstallerDownloader) {
  auto manager = std::shared_ptr<APIServiceManager>(new APIServiceManager());
  if (!makeInstallerDownloader) makeInstallerDownloader = makeHalyardInstallerDownloader;
  manager->installerDownloader_ = makeInstallerDownloader(manager->transferSession_);
  return manager;
}

const imagecache::ImageDownloaderPtr& APIServiceManager::imageDownloader() {
  // `call_once` makes the first caller build the downloader, even when several threads race. Later
  // callers get the same object.
  std::call_once(imageDownloaderOnce_, [this] {
    imageDownloader_ = imagecache::ImageDownloader::initWithConfiguration(
        imagecache::ImageDownloader::defaultURLSessionConfiguration(),
        imagecache::ImageDownloader::DownloadPrioritization::fifo, 4,
        imagecache::ImageDownloader::defaultImageCache());
  });
  return imageDownloader_;
}

halyard::DataRequestPtr APIServiceManager::requestDecodable(
    UpdatorCloudCommonRouter router, std::shared_ptr<halyard::RequestInterceptor> interceptor,
    std::function<void(VersioningResult)> completion) {
  auto resource = std::make_shared<const UpdatorCloudCommonResource>(router);
  auto request = session_->makeDataRequest(std::make_shared<const APIRequest>(resource),
                                           std::move(interceptor));
  const auto main = platform::DispatchQueue::main();
  const auto passthrough = std::make_shared<const halyard::PassthroughPreprocessor>();
  const auto& emptyCodes = halyard::ResponseSerializer::standardEmptyResponseCodes();
  const auto& emptyMethods = halyard::ResponseSerializer::standardEmptyRequestMethods();

  // Validation comes before both handlers are attached, so a rejected status reaches each of them
  // as a failure.
  request->validateStatusAndContentType();
  // Runs for every response, success or failure, independently of the decoding below.
  request->responseAsString(
      main, passthrough, std::nullopt, emptyCodes, emptyMethods,
      [](const halyard::DataResponse<std::string>& response) {
        // One short console line, whatever the server sent: of a
        // body, only its start.
        platform::print(consoleExcerpt(response.description(), kResponseLineExcerpt));
      });
  // If the manager is gone by the time the answer arrives, the error handler is skipped but the
  // completion still runs.
  std::weak_ptr<APIServiceManager> weakSelf = weak_from_this();
  request->responseAsDecodable<std::optional<Versioning>>(
      main, passthrough, platform::JSONDecoder(), emptyCodes, emptyMethods,
      [weakSelf, resource, completion = std::move(completion)](
          const halyard::DataResponse<std::optional<Versioning>>& response) {
        if (response.result) {
          const auto& value = *response.result;
          // A body that decodes to no `Versioning` is a success carrying a null pointer, not an
          // error.
          completion(value ? std::make_shared<const Versioning>(*value) : VersioningPtr());
          return;
        }
        const halyard::HalyardError& error = response.result.error();
        if (auto self = weakSelf.lock()) self->errorHandler_(error, *resource);
        std::optional<int> apiCode;
        // Set only when validation rejected a status; for example, a 404 yields `apiCode` 404.
        // Transport failures leave it empty.
        if (auto code = error.rejectedStatusCode()) apiCode = static_cast<int>(*code);
        completion(std::unexpected(std::make_shared<const ApiServiceError>(
            resource, apiCode, error.debugDescription(), failureKind(error))));
      });
  return request;
}

halyard::DownloadRequestPtr APIServiceManager::download(
    UpdatorCloudCommonRouter router, std::shared_ptr<halyard::RequestInterceptor> interceptor,
    halyard::DownloadRequest::Destination destination,
    std::function<void(DownloadReport)> completion) {
  auto resource = std::make_shared<const UpdatorCloudCommonResource>(router);
  std::weak_ptr<APIServiceManager> weakSelf = weak_from_this();
  // Every report passes through this wrapper, whichever downloader produced it. Progress reports
  // pass straight through unchanged.
  auto deliver = [weakSelf, resource, completion = std::move(completion)](DownloadReport report) {
    // An empty image is never handed on as an installer, whoever fetched it.
    if (report) {
      bool empty = false;
      if (auto done = report->as<DownloadStatus::Completed>()) {
        std::error_code error;
        // A file whose size cannot be read counts as empty too, so a missing file is never handed
        // on.
        empty = std::filesystem::file_size(done->downloadedFileUrl.path(), error) == 0 || error;
      }
      if (empty) {
        report = std::unexpected(halyard::HalyardError::responseSerializationFailed(
            halyard::HalyardError::ResponseSerializationFailureReason::InputDataNilOrZeroLength{}));
      }
    }
    if (!report) {
      if (auto self = weakSelf.lock()) self->errorHandler_(report.error(), *resource);
    }
    completion(std::move(report));
  };
  if (!installerDownloader_) {
    // Delivered later on the main queue, so the completion never runs before `download` has
    // returned its null request.
    platform::DispatchQueue::main()->async([deliver] {
      deliver(std::unexpected(halyard::HalyardError::createURLRequestFailed(
          platform::makeError(NoInstallerDownloadError()))));
    });
    return nullptr;
  }
  return installerDownloader_->download(std::make_shared<const APIRequest>(resource),
                                        std::move(interceptor), std::move(destination),
                                        std::move(deliver));
}

}  // namespace app
