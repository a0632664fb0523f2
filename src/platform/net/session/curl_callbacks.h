#pragma once

// The functions libcurl calls back into a transfer, each given the transfer as its context.

#include <curl/curl.h>

#include <cstddef>

namespace platform::net_detail {

class DelegateOutbox;
class HeadLines;
class ResponseDisposition;
class TransferTimers;
struct Transfer;

// The parts a transfer's callbacks hand it to. libcurl calls a transfer back only from the
// calls its loop makes on its own I/O thread, so the parts are those of the loop that thread
// serves: the transfer carries no pointer back to them.
struct CallbackParts {
  HeadLines& heads;
  TransferTimers& timers;
  ResponseDisposition& disposition;
  DelegateOutbox& outbox;
};
// The calling thread's transfers are called back with `parts` from now on (none: no longer).
void serveCallbacksOnThisThread(const CallbackParts* parts);

size_t headerCallback(char* data, size_t size, size_t count, void* context);
size_t writeCallback(char* data, size_t size, size_t count, void* context);
size_t readCallback(char* buffer, size_t size, size_t count, void* context);
int seekCallback(void* context, curl_off_t offset, int origin);
// Sends the transfer's body through `readCallback`: of its known length, or in chunks where
// the length is not known.
void sendBodyThroughReads(Transfer& transfer, CURL* easy);
int progressCallback(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
                     curl_off_t uploaded);

}  // namespace platform::net_detail
