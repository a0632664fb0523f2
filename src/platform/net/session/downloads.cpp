/*
 * Manages a download task's file for the life of its transfer. setUp either reopens a file from
 * resume data and asks the server for only the missing bytes, or creates a fresh file. write
 * appends each body piece, counts it and reports progress. complete closes the file and hands it
 * to the delegate. Delegate calls go through outbox_.deliver. resumeData and complete move the
 * transfer to fileHandedOn once the file has been handed on, and a write failure is kept on
 * transfer.download until complete returns it.
 */
#include "platform/net/session/downloads.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net/download_resume_data.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_timers.h"

namespace platform::net_detail {

ErrorPtr Downloads::setUp(Transfer& transfer, const TaskSource* source) {
  // The Range headers are added only when the reopen succeeds; a failed reopen falls through to a
  // fresh file.
  if (source && source->resume && transfer.download.reopen(*source->resume)) {
    const DownloadResumeRecord& record = *source->resume;
    // With 5000 bytes already received this asks for "bytes=5000-", that is byte 5000 to the end.
    const std::string range = "Range: bytes=" + std::to_string(record.bytesReceived) + "-";
    const std::string ifRange = "If-Range: " + *record.ifRangeValue();
    transfer.headers = curl_slist_append(transfer.headers, range.c_str());
    transfer.headers = curl_slist_append(transfer.headers, ifRange.c_str());
    return nullptr;
  }
  // create returns an errno value, 0 meaning success, which becomes cannotCreateFile with
  // strerror's text.
  if (const int code = transfer.download.create(); code != 0) {
    return makeError(URLError(URLError::Code::cannotCreateFile, currentURL(transfer),
                              std::string("the download file: ") + std::strerror(code)));
  }
  return nullptr;
}

void Downloads::onResponse(Transfer& transfer, const HTTPURLResponse& response) {
  // The delegate hears the resume offset and expected length only when noteResponse reports a
  // resume worth announcing.
  if (!transfer.download.noteResponse(response, currentURL(transfer))) return;
  auto task = std::static_pointer_cast<URLSessionDownloadTask>(transfer.task);
  const std::int64_t offset = transfer.download.resumeOffset;
  const std::int64_t expected = transfer.download.expected;
  outbox_.deliver(
      [task, offset, expected](URLSessionDelegate& delegate,
                               const std::shared_ptr<URLSession>& session) {
        delegate.didResumeAtOffset(session, task, offset, expected);
      },
      transfer.keepAlive);
}

std::optional<Bytes> Downloads::resumeData(Transfer& transfer) {
  if (!isDownload(transfer)) return std::nullopt;
  // Taking resume data passes the file to it, so the transfer then moves to fileHandedOn.
  auto data = transfer.download.takeResumeData(*transfer.task->originalRequest());
  if (data) moveTo(transfer, TransferEvent::fileHandedOn);
  return data;
}

ErrorPtr Downloads::failure(Transfer& transfer, const URLError& error) {
  // The error carries resume data whenever it could be taken, so a failed download can be resumed
  // from it.
  return makeError(error.withResumeData(resumeData(transfer)));
}

size_t Downloads::write(Transfer& transfer, const char* data, size_t length) {
  // Anything but all of it ends the transfer with a write error.
  if (transfer.download.error || transfer.download.fd < 0) return 0;
  // Short writes are continued until all of length is on disk; EINTR retries the same write.
  for (size_t done = 0; done < length;) {
    const ssize_t written = ::write(transfer.download.fd, data + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      // A write returning 0 makes no progress, so it is reported as ENOSPC instead of looping
      // forever.
      const int code = written == 0 ? ENOSPC : errno;
      transfer.download.error =
          makeError(URLError(URLError::Code::cannotWriteToFile, currentURL(transfer),
                             std::string("writing the download failed: ") + std::strerror(code)));
      return 0;
    }
  }
  const auto step = static_cast<std::int64_t>(length);
  transfer.download.written += step;
  {
    // bytesReceived lives in state shared with the task, so it changes only under its mutex.
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->bytesReceived += step;
  }
  // Each piece written counts as activity for the transfer's timers.
  timers_.touch(transfer);
  auto task = std::static_pointer_cast<URLSessionDownloadTask>(transfer.task);
  const std::int64_t total = transfer.download.written;
  const std::int64_t expected = transfer.download.expected;
  outbox_.deliver(
      [task, step, total, expected](URLSessionDelegate& delegate,
                                    const std::shared_ptr<URLSession>& session) {
        delegate.didWriteData(session, task, step, total, expected);
      },
      transfer.keepAlive);
  return length;
}

ErrorPtr Downloads::complete(Transfer& transfer) {
  // A write failure kept earlier ends the transfer with that error.
  if (transfer.download.error) return transfer.download.error;
  if (transfer.download.fd >= 0) ::close(transfer.download.fd);
  transfer.download.fd = -1;
  const std::string path = transfer.download.path;
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The delegate gets the file; what it leaves in place is removed after it returns (the very
  // file: not one that took its name meanwhile).
  auto task = std::static_pointer_cast<URLSessionDownloadTask>(transfer.task);
  const bool handedOn = outbox_.deliver(
      [task, path, device = info.st_dev, inode = info.st_ino](
          URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
        delegate.didFinishDownloadingToURL(session, task, URL::fileURLWithPath(path, false));
        struct stat left {};
        // lstat compares the path itself, not what a symlink placed there points to.
        if (::lstat(path.c_str(), &left) == 0 && left.st_dev == device && left.st_ino == inode) {
          ::unlink(path.c_str());
        }
      },
      transfer.keepAlive);
  // Only a queued call gives the delegate the file; with no delegate or session the transfer does
  // not move to fileHandedOn.
  if (handedOn) moveTo(transfer, TransferEvent::fileHandedOn);
  return nullptr;
}

}  // namespace platform::net_detail
