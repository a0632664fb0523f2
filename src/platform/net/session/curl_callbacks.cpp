#include "platform/net/session/curl_callbacks.h"

#include <curl/curl.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_timers.h"
#include "platform/net/url_error.h"

namespace platform::net_detail {

namespace {

thread_local const CallbackParts* tlsParts = nullptr;

// The parts of the loop whose turn calls the transfer back.
const CallbackParts& parts() {
  assert(tlsParts != nullptr && "a transfer called back outside its loop's I/O thread");
  return *tlsParts;
}

// What a transfer could not keep for want of memory ends that transfer, never the process: an
// exception must not unwind through libcurl, and the I/O thread serves every other transfer.
size_t failForWantOfMemory(Transfer& transfer, std::optional<URL> url) {
  if (!transfer.limitError) {
    transfer.limitError =
        makeError(URLError(URLError::Code::dataLengthExceedsMaximum, std::move(url),
                           "the response could not be kept: out of memory"));
  }
  return 0;
}

// How much of a body is taken while the delegate decides on its response; beyond it the
// connection waits.
constexpr std::size_t kMaxHeldBodyBytes = 64 << 10;

// What `writeCallback` does with a piece of the body, outside the guard that turns a failed
// allocation into the transfer's failure.
size_t writeBody(const CallbackParts& parts, Transfer* transfer, char* data, size_t size,
                 size_t count) {
  if (awaitsRedirect(transfer->phase)) return CURL_WRITEFUNC_PAUSE;
  // The body of a redirect that is followed (or refused), or of libcurl's own handshake, is
  // nobody's.
  if (drainsBody(transfer->phase)) return size * count;
  if (transfer->life.delivery == Delivery::pending) parts.disposition.deliverResponse(*transfer);
  if (transfer->activity == Activity::suspended || transfer->shared->receiveHolds.load() > 0) {
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t length = size * count;
  if (awaitsDisposition(transfer->phase)) {
    if (transfer->response.heldBody.size() + length > kMaxHeldBodyBytes)
      return CURL_WRITEFUNC_PAUSE;
    transfer->response.heldBody.insert(transfer->response.heldBody.end(),
                                       reinterpret_cast<const std::uint8_t*>(data),
                                       reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
  }
  // A held body goes first (it normally went on when the task was allowed to receive).
  if (!transfer->response.heldBody.empty()) {
    const size_t held = transfer->response.heldBody.size();
    const size_t result = parts.disposition.receiveBody(
        *transfer, reinterpret_cast<const char*>(transfer->response.heldBody.data()), held);
    if (result != held) return result;
    transfer->response.heldBody.clear();
  }
  return parts.disposition.receiveBody(*transfer, data, length);
}

}  // namespace

void serveCallbacksOnThisThread(const CallbackParts* parts) {
  tlsParts = parts;
}

size_t headerCallback(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const CallbackParts& parts = net_detail::parts();
  try {
    parts.heads.onHeaderLine(*transfer, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    return failForWantOfMemory(*transfer, currentURL(*transfer));
  }
  if (transfer->limitError) return 0;
  if (transfer->lastActivityUptime > 0) parts.timers.touch(*transfer);
  return size * count;
}

size_t writeCallback(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  try {
    return writeBody(parts(), transfer, data, size, count);
  } catch (const std::bad_alloc&) {
    return failForWantOfMemory(*transfer, currentURL(*transfer));
  }
}

void sendBodyThroughReads(Transfer& transfer, CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (transfer.upload.length >= 0) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer.upload.length));
  } else {
    transfer.headers = curl_slist_append(transfer.headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  }
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readCallback);
  curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seekCallback);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
}

size_t readCallback(char* buffer, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t capacity = size * count;
  if (transfer->upload.kind == TaskSource::Body::file) {
    while (true) {
      const ssize_t got = ::read(transfer->upload.fd, buffer, capacity);
      if (got >= 0) {
        transfer->upload.offset += got;
        return static_cast<size_t>(got);
      }
      if (errno == EINTR) continue;
      transfer->upload.error = makeError(StreamError(errno, "reading the body file"));
      return CURL_READFUNC_ABORT;
    }
  }
  if (!transfer->upload.stream) return 0;
  const std::ptrdiff_t got =
      transfer->upload.stream->read(reinterpret_cast<std::uint8_t*>(buffer), capacity);
  if (got < 0) {
    transfer->upload.error = transfer->upload.stream->streamError();
    if (!transfer->upload.error) {
      transfer->upload.error = makeError(StreamError(EIO, "reading the body stream"));
    }
    return CURL_READFUNC_ABORT;
  }
  transfer->upload.offset += got;
  return static_cast<size_t>(got);
}

// libcurl rewinds the body before it sends the request again (a redirect that keeps the body,
// a replay after authentication, a connection that died before the answer). A file can be
// read again; a stream only while nothing of it has been read.
int seekCallback(void* context, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(context);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (transfer->upload.kind == TaskSource::Body::file) {
    if (::lseek(transfer->upload.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return CURL_SEEKFUNC_FAIL;
    }
    transfer->upload.offset = offset;
    return CURL_SEEKFUNC_OK;
  }
  if (offset == transfer->upload.offset) return CURL_SEEKFUNC_OK;
  moveTo(*transfer, TransferEvent::bodyExhausted);
  return CURL_SEEKFUNC_FAIL;
}

int progressCallback(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
                     curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->lastActivityUptime == 0 || downloaded != transfer->lastDownloaded ||
      uploaded != transfer->lastUploaded) {
    parts().timers.touch(*transfer);
  }
  if (uploaded != transfer->lastUploaded) reportSent(parts().outbox, *transfer, uploaded);
  transfer->lastDownloaded = downloaded;
  transfer->lastUploaded = uploaded;
  return 0;
}

}  // namespace platform::net_detail
