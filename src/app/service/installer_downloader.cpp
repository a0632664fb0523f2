#include "app/service/installer_downloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>

#include "halyard/core/download_request.h"
#include "halyard/core/response_serializer.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/utf8.h"
#include "platform/net/url_error.h"

namespace app {
namespace {

constexpr const char* kDefaultInstallerName = "Tovarine.deb";
// Longer names are cut; file systems refuse names past 255 bytes.
constexpr std::size_t kMaxFileNameBytes = 200;

// An answer that can be an installer: a success status and a body not declared empty.
bool mayBeInstaller(const platform::HTTPURLResponsePtr& response) {
  return response && response->statusCode() >= 200 && response->statusCode() < 300 &&
         response->expectedContentLength() != 0;
}

// Why a download was given up by this side; it reads as the failure of the installer.
class InstallerRefusal final : public platform::Error {
 public:
  InstallerRefusal(std::string reason, std::optional<InstallerFailure> kind)
      : reason_(std::move(reason)), kind_(kind) {}
  std::string localizedDescription() const override { return reason_; }
  std::optional<InstallerFailure> kind() const { return kind_; }

 private:
  std::string reason_;
  std::optional<InstallerFailure> kind_;
};

halyard::HalyardError refusal(std::string reason,
                              std::optional<InstallerFailure> kind = std::nullopt) {
  return halyard::HalyardError::responseValidationFailed(
      halyard::HalyardError::ResponseValidationFailureReason::CustomValidationFailed{
          platform::makeError(InstallerRefusal(std::move(reason), kind))});
}

// The custom error a download failed validation with, if any.
const platform::Error* customValidationError(const halyard::HalyardError& error) {
  const auto* validation = error.as<halyard::HalyardError::ResponseValidationFailed>();
  if (!validation) return nullptr;
  const auto* custom =
      std::get_if<halyard::HalyardError::ResponseValidationFailureReason::CustomValidationFailed>(
          &validation->reason.storage);
  return custom ? custom->error.get() : nullptr;
}

// An `ar` archive whose first member is "debian-binary", as every Debian package begins.
constexpr std::string_view kDebianPackageStart = "!<arch>\ndebian-binary";

// The first bytes of a file, as many as a Debian package's signature has.
std::vector<std::uint8_t> firstBytesOf(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes(kDebianPackageStart.size());
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(in ? bytes.size()
                  : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

halyard::HalyardError shortageError(SpaceShortage shortage) {
  return halyard::HalyardError::responseValidationFailed(
      halyard::HalyardError::ResponseValidationFailureReason::CustomValidationFailed{
          platform::makeError(InstallerSpaceShortage(std::move(shortage)))});
}

// Checks one download against its limits; the first refusal sticks.
class DownloadGuard {
 public:
  explicit DownloadGuard(InstallerLimits limits) : limits_(std::move(limits)) {
    if (!limits_.freeBytes) limits_.freeBytes = systemFreeBytes;
  }

  // Why the download must stop having received `received` of `expected` bytes (expected < 0:
  // not declared), if it must.
  std::optional<halyard::HalyardError> problem(std::int64_t received, std::int64_t expected) const {
    if (expected > limits_.maximumBytes) {
      return refusal(fmt::format("The installer is declared as {} bytes, more than the {} allowed.",
                                 expected, limits_.maximumBytes));
    }
    if (received > limits_.maximumBytes) {
      return refusal(
          fmt::format("The installer passed the {} bytes allowed.", limits_.maximumBytes));
    }
    if (expected >= 0 && received > expected) {
      return refusal(
          fmt::format("The installer passed its declared length of {} bytes.", expected));
    }
    const std::uint64_t total = expected > 0 ? std::uint64_t(expected) : 0;
    // A disk short from the start needs room for the whole installer the answer declares.
    if (shortAtStart) {
      SpaceShortage shortage = *shortAtStart;
      shortage.neededBytes = total + limits_.freeSpaceReserve;
      return shortageError(shortage);
    }
    const std::uint64_t arrived = received > 0 ? std::uint64_t(received) : 0;
    if (auto shortage = shortageFor(total > arrived ? total - arrived : 0)) {
      // Told as the user will find it once the partial file is gone: the whole installer
      // against the room there is without it.
      shortage->neededBytes = total + limits_.freeSpaceReserve;
      shortage->freeBytes += arrived;
      return shortageError(*shortage);
    }
    return std::nullopt;
  }

  // The first folder the installer passes through that lacks `still` bytes and the reserve.
  std::optional<SpaceShortage> shortageFor(std::uint64_t still) const {
    const std::filesystem::path places[] = {
        installerCacheFolder(),
        std::filesystem::path(platform::FileManager::defaultManager()->temporaryDirectory())};
    for (const auto& place : places) {
      const auto free = limits_.freeBytes(existingAncestor(place));
      if (free && *free < still + limits_.freeSpaceReserve) {
        return SpaceShortage{place, *free, still + limits_.freeSpaceReserve};
      }
    }
    return std::nullopt;
  }

  // Whether, at the pace of the last window, the declared rest would still take longer than a
  // user waits, or a download of undeclared length has already taken that long. Each window
  // starts where the last one ended; the first at the first report, so the time to connect is
  // not counted as slowness.
  std::optional<halyard::HalyardError> pace(std::int64_t received, std::int64_t expected,
                                            double now) {
    if (!windowStart_) {
      firstReport_ = now;
      windowStart_ = now;
      windowReceived_ = received;
      return std::nullopt;
    }
    const bool declared = expected >= 0;
    if (!declared && now - firstReport_ > limits_.maximumSeconds) {
      return refusal(fmt::format("The installer declares no length and has taken more than the "
                                 "{:.0f} seconds a download may take.",
                                 limits_.maximumSeconds),
                     InstallerFailure::tooSlow);
    }
    const double elapsed = now - *windowStart_;
    if (elapsed < limits_.rateWindowSeconds || elapsed <= 0) return std::nullopt;
    const double rate = double(received - windowReceived_) / elapsed;
    windowStart_ = now;
    windowReceived_ = received;
    // Past a sane installer's size, an answer without a length may run on to the bound.
    if (!declared && received <= limits_.saneInstallerBytes) return std::nullopt;
    const std::int64_t total = declared ? expected : limits_.maximumBytes;
    if (received >= total) return std::nullopt;
    const double still = double(total - received);
    if (rate > 0 && still / rate <= limits_.maximumSeconds) return std::nullopt;
    const double minutes = rate > 0 ? std::ceil(still / rate / 60) : INFINITY;
    return refusal(
        fmt::format("The installer would take {} more minutes at {:.0f} bytes a second, more than "
                    "the {:.0f} minutes a download may take.",
                    minutes, rate, limits_.maximumSeconds / 60),
        InstallerFailure::tooSlow);
  }

  // A success answer that is not a Debian package, seen by the transfer's thread as it puts the
  // file in place; read on the main queue once the download completes.
  void refuseAsNotAPackage(std::string reason) {
    std::lock_guard lock(transferThreadMutex_);
    notAPackage_ = std::move(reason);
  }
  std::optional<std::string> notAPackage() const {
    std::lock_guard lock(transferThreadMutex_);
    return notAPackage_;
  }

  // Where an accepted answer was moved, told by the transfer's thread as it moves it.
  void placeInstaller(platform::URL place) {
    std::lock_guard lock(transferThreadMutex_);
    installerPlace_ = std::move(place);
  }
  std::optional<platform::URL> installerPlace() const {
    std::lock_guard lock(transferThreadMutex_);
    return installerPlace_;
  }

  std::optional<halyard::HalyardError> refused;
  // The same, for the transfer's own thread, which may be about to put the file in place.
  std::atomic<bool> refusedOnAnyThread{false};
  // A disk found short before anything was asked: the answer's declared length, at the first
  // report, tells how much is needed; a transfer that fails before it fails on this.
  std::optional<SpaceShortage> shortAtStart;

 private:
  InstallerLimits limits_;
  double firstReport_ = 0;
  std::optional<double> windowStart_;
  std::int64_t windowReceived_ = 0;
  // Guards what the transfer's thread tells as it puts the file in place.
  mutable std::mutex transferThreadMutex_;
  std::optional<std::string> notAPackage_;
  std::optional<platform::URL> installerPlace_;
};

void removeQuietly(const platform::URL& file) {
  try {
    platform::FileManager::defaultManager()->removeItemAtPath(file.path());
  } catch (const platform::FileError&) {
    // Already gone; nothing was left behind.
  }
}

class HalyardInstallerDownloader final : public InstallerDownloader {
 public:
  HalyardInstallerDownloader(halyard::SessionPtr session, InstallerLimits limits)
      : session_(std::move(session)), limits_(std::move(limits)) {}

  halyard::DownloadRequestPtr download(halyard::URLRequestConvertiblePtr request,
                                       std::shared_ptr<halyard::RequestInterceptor> interceptor,
                                       halyard::DownloadRequest::Destination accepted,
                                       ReportHandler report) override {
    using Options = halyard::DownloadRequest::Options;
    const auto main = platform::DispatchQueue::main();
    auto guard = std::make_shared<DownloadGuard>(limits_);
    if (!accepted) accepted = installerDownloadDestination();
    // A disk that is already (nearly) full is only known to be too small once the answer says
    // how large the installer is: its first report refuses it, with the real figure.
    guard->shortAtStart = guard->shortageFor(0);
    auto destination = [guard, accepted = std::move(accepted)](
                           const platform::URL& temporaryURL,
                           const platform::HTTPURLResponsePtr& response) {
      // A refused download may finish its transfer after the refusal: its file goes nowhere
      // (the move fails, which the refusal already is), so nothing of it stays behind.
      if (guard->refusedOnAnyThread.load()) {
        std::error_code ignored;
        std::filesystem::remove(temporaryURL.path(), ignored);
        const std::filesystem::path temporary = temporaryURL.path();
        return halyard::DownloadRequest::DestinationResult{
            platform::URL::fileURLWithPath(
                (temporary.parent_path() / ("refused-" + temporary.filename().string())).string()),
            Options::replaceExistingFile()};
      }
      // A rejected answer stays beside its temporary file and is removed once the failure is
      // known; only one that may be an installer replaces an installer kept earlier.
      std::optional<std::string> notAPackage;
      if (mayBeInstaller(response) &&
          !mayBeDebianPackage(response->mimeType(), firstBytesOf(temporaryURL.path()))) {
        notAPackage = fmt::format(
            "The update server's answer ({}) is not a Debian package.",
            platform::utf8::escapedForConsole(response->mimeType().value_or("no type"), 80));
        guard->refuseAsNotAPackage(*notAPackage);
      }
      if (!mayBeInstaller(response) || notAPackage) {
        const std::filesystem::path temporary = temporaryURL.path();
        return halyard::DownloadRequest::DestinationResult{
            platform::URL::fileURLWithPath(
                (temporary.parent_path() / ("rejected-" + temporary.filename().string())).string()),
            Options::replaceExistingFile()};
      }
      auto placed = accepted(temporaryURL, response);
      guard->placeInstaller(placed.destinationURL);
      return placed;
    };
    auto download = session_->makeDownloadRequest(std::move(request), std::move(interceptor),
                                                  std::move(destination));
    download->validateStatusCodes(halyard::StatusCodeRange{200, 300});
    download->responseAsURL(
        main, [report, guard](const halyard::DownloadResponse<platform::URL>& response) {
          // Kept beside its temporary file, never in the installer's place: only that file goes.
          const bool keptAside = response.result && guard->notAPackage();
          if (keptAside && !guard->refused) {
            guard->refused = refusal(*guard->notAPackage(), InstallerFailure::notADebianPackage);
          }
          if (response.result && !guard->refused) {
            std::error_code error;
            const auto size = std::filesystem::file_size(response.result->path(), error);
            if (!error && size > 0) {
              report(DownloadStatus::completed(
                  *response.result, response.response
                                        ? std::optional(response.response->suggestedFilename())
                                        : std::nullopt));
              return;
            }
          }
          // Whatever arrived is not an installer.
          if (response.fileURL) removeQuietly(*response.fileURL);
          // A refusal may come after a whole answer was already moved into place.
          if (guard->refused && !keptAside) {
            if (auto placed = guard->installerPlace()) removeQuietly(*placed);
          }
          if (guard->refused) {
            report(std::unexpected(*guard->refused));
          } else if (guard->shortAtStart && !response.result &&
                     !response.result.error().rejectedStatusCode()) {
            // The transfer broke off on the disk that was short from the start.
            report(std::unexpected(shortageError(*guard->shortAtStart)));
          } else if (!response.result) {
            report(std::unexpected(response.result.error()));
          } else {
            report(std::unexpected(halyard::HalyardError::responseSerializationFailed(
                halyard::HalyardError::ResponseSerializationFailureReason::
                    InputDataNilOrZeroLength{})));
          }
        });
    std::weak_ptr<halyard::DownloadRequest> weakDownload = download;
    download->setDownloadProgressHandler(
        main, [report, guard, weakDownload](const halyard::ProgressPtr& progress) {
          if (guard->refused) return;
          auto problem = guard->problem(progress->completedUnitCount(), progress->totalUnitCount());
          if (!problem) {
            problem = guard->pace(progress->completedUnitCount(), progress->totalUnitCount(),
                                  platform::systemUptime());
          }
          if (problem) {
            guard->refused = std::move(problem);
            guard->refusedOnAnyThread = true;
            if (auto running = weakDownload.lock()) running->cancel();
            return;
          }
          report(DownloadStatus::progress(progress));
        });
    return download;
  }

 private:
  const halyard::SessionPtr session_;
  const InstallerLimits limits_;
};

}  // namespace

void applyInstallerLimits(platform::URLSessionConfiguration& configuration,
                          const InstallerLimits& limits) {
  configuration.maximumBodyBytes = limits.maximumBytes;
  configuration.maximumDownloadBytes = limits.maximumBytes;
  configuration.minimumBytesPerSecond = limits.minimumBytesPerSecond;
  configuration.lowSpeedSeconds = limits.lowSpeedSeconds;
}

std::string InstallerSpaceShortage::localizedDescription() const {
  return fmt::format("Not enough free space in {} for the installer ({} bytes free, {} needed).",
                     shortage_.folder.string(), shortage_.freeBytes, shortage_.neededBytes);
}

std::optional<SpaceShortage> spaceShortage(const halyard::HalyardError& error) {
  const auto* shortage = dynamic_cast<const InstallerSpaceShortage*>(customValidationError(error));
  if (!shortage) return std::nullopt;
  return shortage->shortage();
}

std::optional<InstallerFailure> installerFailure(const halyard::HalyardError& error) {
  if (const auto* refused = dynamic_cast<const InstallerRefusal*>(customValidationError(error))) {
    return refused->kind();
  }
  const auto* failed = error.as<halyard::HalyardError::SessionTaskFailed>();
  const auto* urlError =
      failed ? dynamic_cast<const platform::URLError*>(failed->error.get()) : nullptr;
  if (!urlError) return std::nullopt;
  switch (urlError->code()) {
    // The installer's session has no total time: its one time-out is the minimum rate.
    case platform::URLError::Code::timedOut:
      return InstallerFailure::tooSlow;
    // The installer's own address is HTTP, so an unsupported one is where a redirect led.
    case platform::URLError::Code::unsupportedURL:
      if (urlError->failingURL() && !urlError->failingURL()->schemeIs("http") &&
          !urlError->failingURL()->schemeIs("https")) {
        return InstallerFailure::redirectedOffHTTP;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool mayBeDebianPackage(const std::optional<std::string>& contentType,
                        std::span<const std::uint8_t> firstBytes) {
  if (contentType) {
    std::string type = contentType->substr(0, contentType->find(';'));
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // What servers label a Debian package as: its registered type, the older names in
    // mime.types files, and the generic types of a file served for download.
    static constexpr std::array<std::string_view, 6> kPackageTypes = {
        "application/vnd.debian.binary-package",
        "application/x-debian-package",
        "application/x-deb",
        "application/x-archive",
        "application/octet-stream",
        "binary/octet-stream"};
    if (std::find(kPackageTypes.begin(), kPackageTypes.end(), type) == kPackageTypes.end()) {
      return false;
    }
  }
  return firstBytes.size() >= kDebianPackageStart.size() &&
         std::equal(kDebianPackageStart.begin(), kDebianPackageStart.end(), firstBytes.begin());
}

InstallerDownloaderPtr makeHalyardInstallerDownloader(halyard::SessionPtr session) {
  return makeBoundedInstallerDownloader(std::move(session), InstallerLimits());
}

InstallerDownloaderPtr makeBoundedInstallerDownloader(halyard::SessionPtr session,
                                                      InstallerLimits limits) {
  return std::make_shared<HalyardInstallerDownloader>(std::move(session), std::move(limits));
}

std::filesystem::path installerCacheFolder() {
  const auto caches = platform::FileManager::defaultManager()->pathsForDirectory(
      platform::SearchPathDirectory::cachesDirectory, platform::SearchPathDomainMask::user);
  const std::filesystem::path root =
      caches.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(caches[0]);
  return root / "tovarine";
}

std::string safeInstallerFileName(std::string_view suggestedName) {
  // Only the last component of whatever path the server sent, with either separator.
  const auto slash = suggestedName.find_last_of("/\\");
  std::string_view base =
      slash == std::string_view::npos ? suggestedName : suggestedName.substr(slash + 1);
  std::string name;
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters have no place in a file name shown to the user.
    name += (u < 0x20 || u == 0x7F) ? '_' : c;
  }
  // Never ends inside a multi-byte character.
  name.resize(platform::utf8::characterBoundaryBefore(name, kMaxFileNameBytes));
  const bool onlyDots = name.find_first_not_of('.') == std::string::npos;
  if (name.empty() || onlyDots || name.front() == '.' || name.front() == '-') {
    return kDefaultInstallerName;
  }
  return name;
}

std::filesystem::path installerDestination(std::string_view suggestedName) {
  return installerCacheFolder() / safeInstallerFileName(suggestedName);
}

halyard::DownloadRequest::Destination installerDownloadDestination() {
  using Options = halyard::DownloadRequest::Options;
  return [](const platform::URL&, const platform::HTTPURLResponsePtr& response) {
    return halyard::DownloadRequest::DestinationResult{
        platform::URL::fileURLWithPath(
            installerDestination(response ? response->suggestedFilename() : std::string())
                .string()),
        Options::fromList({Options::createParentDirectories(), Options::replaceExistingFile()})};
  };
}

}  // namespace app
