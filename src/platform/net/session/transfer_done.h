#pragma once

#include <curl/curl.h>

namespace platform::net_detail {

class Downloads;
class HandleLink;
class Redirects;
class ResponseDisposition;
class TransferEnd;
class TransferSetup;
struct Transfer;

// How a transfer ended in libcurl, decided once from its state and libcurl's result, and the
// part it is handed to for what follows: the end, the download's file, the authentication
// handshake, the next request, or the response's disposition. I/O thread only.
class TransferDone {
 public:
  TransferDone(HandleLink& link, TransferEnd& ending, Downloads& downloads,
               ResponseDisposition& disposition, Redirects& redirects, TransferSetup& setup)
      : link_(link),
        ending_(ending),
        downloads_(downloads),
        disposition_(disposition),
        redirects_(redirects),
        setup_(setup) {}

  // The transfer ended in libcurl with `result`.
  void onDone(Transfer& transfer, CURLcode result);

 private:
  // The response is the task's: delivered, and the end reported or left for the disposition.
  void endWithResponse(Transfer& transfer);

  HandleLink& link_;
  TransferEnd& ending_;
  Downloads& downloads_;
  ResponseDisposition& disposition_;
  Redirects& redirects_;
  TransferSetup& setup_;
};

}  // namespace platform::net_detail
