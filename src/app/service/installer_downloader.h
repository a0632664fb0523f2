#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/service/download_status.h"
#include "app/service/free_space.h"
#include "halyard/core/download_request.h"
#include "halyard/core/halyard_error.h"
#include "halyard/core/request_interceptor.h"
#include "halyard/core/session.h"
#include "halyard/core/url_convertible.h"

namespace app {

// Fetches the installer, a Debian package. Reports arrive on the main queue: any number of
// `progress`, then exactly one `completed` (the file in the caches folder, never read into
// memory) or one failure. A download is accepted only with a status from 200 to 299 and a
// body that is a Debian package; it is bounded by size, free disk space, a minimum rate and the
// time it would still take rather than by a total time, so a large package can finish and a
// hostile server cannot fill the disk or keep the download going for ever.
class InstallerDownloader {
 public:
  using Report = std::expected<DownloadStatus, halyard::HalyardError>;
  using ReportHandler = std::function<void(Report)>;

  virtual ~InstallerDownloader() = default;
  // `request` yields the URL request of the installer (it may throw, which fails the download);
  // `interceptor` adapts and retries it. An accepted installer is moved where `destination`
  // says (`installerDownloadDestination` when none is given); an answer that is refused never
  // goes there. Returns the download, which the caller may cancel (a cancelled download is
  // reported as a failure), or null when none was made.
  virtual halyard::DownloadRequestPtr download(
      halyard::URLRequestConvertiblePtr request,
      std::shared_ptr<halyard::RequestInterceptor> interceptor,
      halyard::DownloadRequest::Destination destination, ReportHandler report) = 0;
};

using InstallerDownloaderPtr = std::shared_ptr<InstallerDownloader>;

// How far an installer download may go.
struct InstallerLimits {
  // No installer is larger: a larger declared length fails at once, and a body that grows past
  // it (counted once decoded) fails as soon as it does.
  std::int64_t maximumBytes = std::int64_t(2) << 30;
  // A download slower than this for `lowSpeedSeconds` seconds in a row fails, whether or not
  // its length is declared. 10 KiB/s brings a package of 40 MB in about an hour, the most a
  // user waits at the splash; a minute rides out a connection that hiccups.
  std::int64_t minimumBytesPerSecond = 10 * 1024;
  long lowSpeedSeconds = 60;
  // A download of declared length that, at the pace of the last `rateWindowSeconds`, would
  // still need more than `maximumSeconds` fails at the end of that window: a server sending
  // just over the minimum rate of a declared gigabyte would otherwise hold the splash for days.
  // An hour is what a user waits for an update; a minute's window averages out bursts.
  double rateWindowSeconds = 60;
  double maximumSeconds = 60 * 60;
  // An answer that declares no length may take `maximumSeconds` in all, counted from its first
  // report; once it has brought more than a sane installer's size it is also held to the pace
  // rule above, as if it had declared the `maximumBytes` bound. Without both, a chunked answer
  // just over the minimum rate would hold the splash until the bound: two days at 11 KiB/s.
  std::int64_t saneInstallerBytes = std::int64_t(256) << 20;
  // Left free on the disks the installer is written to, beyond what it still needs.
  std::uint64_t freeSpaceReserve = std::uint64_t(64) << 20;
  // The free bytes of the file system holding a path, absent when unknown; the system's
  // figure for unprivileged users when not set.
  FreeSpaceSource freeBytes;
};

// The failure of a download that found no room for the installer.
class InstallerSpaceShortage final : public platform::Error {
 public:
  explicit InstallerSpaceShortage(SpaceShortage shortage) : shortage_(std::move(shortage)) {}
  const SpaceShortage& shortage() const { return shortage_; }
  std::string localizedDescription() const override;

 private:
  SpaceShortage shortage_;
};

// The shortage a download failed on, when it failed for want of room.
std::optional<SpaceShortage> spaceShortage(const halyard::HalyardError& error);

// Why the update server's answer was not taken as the installer, for the user's message.
enum class InstallerFailure {
  tooSlow,            // it would not finish in a time a user waits, or it stalled
  notADebianPackage,  // a success answer whose type or first bytes are not a Debian package
  redirectedOffHTTP,  // the server sent the download to an address that is not HTTP
};
std::optional<InstallerFailure> installerFailure(const halyard::HalyardError& error);

// Whether an answer of `contentType` (absent when not given) starting with `firstBytes` can be
// a Debian package: an `ar` archive whose first member is "debian-binary".
bool mayBeDebianPackage(const std::optional<std::string>& contentType,
                        std::span<const std::uint8_t> firstBytes);

// The bounds of `limits` that the transfer itself enforces, set on a session configuration.
void applyInstallerLimits(platform::URLSessionConfiguration& configuration,
                          const InstallerLimits& limits);

// The installer download over an HTTP session (configured with `applyInstallerLimits`): the
// file goes to `installerDestination` (its folder made, an older file replaced) and is handed
// on by its location. Free space is checked before the download and at every report of
// progress. An answer outside 200...299, or one the limits refuse, fails the download and
// leaves no file behind, so an error page never takes the installer's place.
InstallerDownloaderPtr makeHalyardInstallerDownloader(halyard::SessionPtr session);
InstallerDownloaderPtr makeBoundedInstallerDownloader(halyard::SessionPtr session,
                                                      InstallerLimits limits);

// Where a downloaded installer is kept before the user chooses its place: the application's
// own folder in the user's caches folder ($XDG_CACHE_HOME/tovarine, ~/.cache/tovarine), under
// the server's suggested name reduced to a plain file name. A name that is empty, hidden or
// made only of dots becomes "Tovarine.deb", so nothing from the server can lead outside that
// folder.
std::filesystem::path installerCacheFolder();
std::string safeInstallerFileName(std::string_view suggestedName);
std::filesystem::path installerDestination(std::string_view suggestedName);
// That place as a download's destination, with its folder made and an older file replaced.
halyard::DownloadRequest::Destination installerDownloadDestination();

}  // namespace app
