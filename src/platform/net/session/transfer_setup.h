#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/session/engine_roles.h"
#include "platform/net/url_session.h"

namespace platform::net_detail {

class CurlEasyPool;
class DelegateOutbox;
class Downloads;
class ResponseDisposition;
class SessionHub;
class TransferEnd;
class TransferTimers;
struct SessionHead;
struct TaskSource;
struct Transfer;

// How a transfer's requests go out: the first one set up from the task (its URL, the cache's
// say, headers, method and body, or a web socket's connection), each next one (a redirect, a
// replay) on a fresh handle, and the upload's body stream asked of the delegate. I/O thread
// only.
class TransferSetup {
 public:
  TransferSetup(const URLSessionConfiguration& configuration, DelegateOutbox& outbox,
                LoopCommands& commands, TransferList& transfers, HandleLink& link, SessionHub& hub,
                TransferTimers& timers, CurlEasyPool& easyPool, Downloads& downloads,
                TransferEnd& ending, ResponseDisposition& disposition)
      : configuration_(configuration),
        outbox_(outbox),
        commands_(commands),
        transfers_(transfers),
        link_(link),
        hub_(hub),
        timers_(timers),
        easyPool_(easyPool),
        downloads_(downloads),
        ending_(ending),
        disposition_(disposition) {}

  void setUp(Transfer& transfer);
  void setUpWebSocket(Transfer& transfer);
  // Goes on with the transfer's next request (`redirect.next`), on a fresh handle.
  void loadNextRequest(Transfer& transfer);

 private:
  // The transfer's clocks start and `request` becomes its current one.
  void start(Transfer& transfer, const URLRequest& request);
  // The upload body's options; false when the task has already failed.
  bool setUpUploadBody(Transfer& transfer, const TaskSource& source, const URLRequest& request);
  // What every request of a transfer sets on its (new) handle.
  void setRequestOptions(Transfer& transfer, const URL& url);
  // The header list of `request`; false (with `problem` set) when a field cannot be sent.
  // With `mayShare`, a request without fields of its own takes the session's shared list
  // (nothing may be appended to it then).
  bool buildHeaders(Transfer& transfer, const URLRequest& request, bool isUpload, bool mayShare,
                    std::string& problem);
  // The head of a request with the fields `own` (null: none of its own), the session's added:
  // appended to `list`, but for Accept-Encoding, which goes to `acceptEncoding`. False, with
  // `problem` said, when a field cannot be sent or the list cannot be made.
  bool makeHead(const HTTPHeaderFields* own, bool isUpload, curl_slist*& list,
                std::optional<std::string>& acceptEncoding, std::string& problem);
  // What a header field means to the head beyond being sent.
  enum class FieldRole { plain, expect, accept, contentType, acceptEncoding, framing };
  // A field of the session's configuration, checked, placed and formatted.
  struct SessionField {
    std::string name;
    std::string value;
    FieldRole role = FieldRole::plain;
    bool sendable = false;
    std::string line;  // as it goes into the header list, when sendable
  };
  // The configuration's additional header fields, worked out at the first request: they are
  // the same for every request of the session, and most requests send them all.
  const std::vector<SessionField>& sessionFields();
  static FieldRole roleOf(std::string_view name);
  // The list every request without fields of its own sends, made at the first such request;
  // null when the session has a field that cannot be sent.
  const std::shared_ptr<const SessionHead>& sessionHead();
  void askForBodyStream(Transfer& transfer);
  // The delegate's answer to `needNewBodyStream`: the transfer starts, or fails when there
  // is no stream or one that was read before (it cannot be sent again whole).
  void provideBodyStream(std::uint64_t identifier, InputStreamPtr stream);

  const URLSessionConfiguration& configuration_;
  DelegateOutbox& outbox_;
  LoopCommands& commands_;
  TransferList& transfers_;
  HandleLink& link_;
  SessionHub& hub_;
  TransferTimers& timers_;
  CurlEasyPool& easyPool_;
  Downloads& downloads_;
  TransferEnd& ending_;
  ResponseDisposition& disposition_;
  std::optional<std::vector<SessionField>> sessionFields_;
  std::shared_ptr<const SessionHead> sessionHead_;
  bool sessionHeadMade_ = false;
};

}  // namespace platform::net_detail
