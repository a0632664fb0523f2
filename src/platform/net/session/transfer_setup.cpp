#include "platform/net/session/transfer_setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/foundation/process_info.h"
#include "platform/net/curl_easy_pool.h"
#include "platform/net/http_header_fields.h"
#include "platform/net/session/curl_callbacks.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/detail/once_handler.h"
#include "platform/net/session/detail/session_helpers.h"
#include "platform/net/session/downloads.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/task_commands.h"
#include "platform/net/session/tls_challenges.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_timers.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session_cache.h"
#include "platform/net/web_socket_connection.h"

namespace platform::net_detail {

namespace {

// HTTP and HTTPS alone, as the mask libcurl keeps rather than "http,https" through
// CURLOPT_PROTOCOLS_STR: the text would be parsed on every handle, which costs more than all the
// other options of a request but the URL.
void setAllowedProtocols(CURL* easy) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// The line libcurl sends for a field; "Name;" is how it is told to send an empty value.
void formatLine(std::string_view name, std::string_view value, std::string& line) {
  line.assign(name);
  line.append(value.empty() ? ";" : ": ");
  line.append(value);
}

}  // namespace

void TransferSetup::start(Transfer& transfer, const URLRequest& request) {
  transfer.fetchStart = Date::now();
  transfer.startUptime = systemUptime();
  timers_.noteStarted(transfer);
  std::lock_guard lock(transfer.shared->mutex);
  transfer.shared->currentRequest = request;
}

void TransferSetup::setUp(Transfer& transfer) {
  const URLRequest& request = *transfer.task->originalRequest();
  start(transfer, request);

  auto fail = [&](URLError::Code code, std::string detail) {
    ending_.finish(transfer, makeError(URLError(code, request.url, std::move(detail))));
  };
  const TaskSource* source = TaskInternals::source(*transfer.task);
  if (source && source->unreadableResumeData) {
    return fail(URLError::Code::cannotDecodeRawData, "the resume data cannot be read");
  }
  const bool isUpload = transfer.task->kind() == URLSessionTask::Kind::upload && source;
  if (transfer.task->kind() == URLSessionTask::Kind::download) {
    moveTo(transfer, TransferEvent::downloadStarted);
  }
  if (!request.url) return fail(URLError::Code::badURL, "the request has no URL");
  const URL& url = *request.url;
  if (!url.schemeIs("http") && !url.schemeIs("https")) {
    return fail(url.isAbsolute() ? URLError::Code::unsupportedURL : URLError::Code::badURL,
                "only http and https URLs are loaded");
  }
  if (!url.hasHost()) return fail(URLError::Code::badURL, "no host");
  auto policy = request.cachePolicy == URLRequest::CachePolicy::useProtocolCachePolicy
                    ? configuration_.requestCachePolicy
                    : request.cachePolicy;
  std::optional<URLRequest> validated;  // the request with the validators of a revalidation
  const URLSessionConfiguration& configuration = configuration_;
  switch (transfer.cache.begin(configuration.urlCache, policy, configuration.httpAdditionalHeaders,
                               transfer.task->kind() == URLSessionTask::Kind::data, request,
                               validated, Date::now())) {
    case CacheStep::unavailable:
      return fail(URLError::Code::resourceUnavailable, "nothing cached and loading is not allowed");
    case CacheStep::serve:
      return disposition_.serveFromCache(transfer, request);
    case CacheStep::load:
      break;
  }

  const URLRequest& sent = validated ? *validated : request;
  // An upload's framing and a download's range go into the head after this: such a request
  // gets a list of its own.
  const bool mayShare = !isUpload && !isDownload(transfer);
  if (std::string problem; !buildHeaders(transfer, sent, isUpload, mayShare, problem)) {
    return fail(URLError::Code::badURL, problem);
  }
  if (isDownload(transfer)) {
    if (auto error = downloads_.setUp(transfer, source)) return ending_.finish(transfer, error);
  }

  const std::string method = request.httpMethod.value_or("GET");
  if (method.empty() || !isValidHeaderName(method)) {
    return fail(URLError::Code::badURL, "invalid method");
  }

  CURL* easy = easyPool_.acquire();
  if (easy == nullptr) return fail(URLError::Code::unknown, "the transfer could not be made");
  transfer.easy = easy;
  const bool cookies = configuration.httpShouldSetCookies && request.httpShouldHandleCookies &&
                       configuration.httpCookieAcceptPolicy != HTTPCookieAcceptPolicy::never;
  transfer.cookieJar = cookies ? hub_.cookieStorage() : nullptr;
  setRequestOptions(transfer, url);
  transfer.redirect.auth.forget(easy);

  if (isUpload) {
    if (!setUpUploadBody(transfer, *source, request)) return;
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.httpBody || method == "POST") {
    // A POST always states its length, also when it sends nothing.
    transfer.upload.data = request.httpBody.value_or(Bytes());
    setInMemoryBody(easy, transfer.upload.data);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->bytesExpectedToSend = static_cast<std::int64_t>(transfer.upload.data.size());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (transfer.upload.kind == TaskSource::Body::stream) {
    // The transfer starts once the delegate has handed over the body stream.
    askForBodyStream(transfer);
    return;
  }
  if (!link_.attach(transfer)) {
    return fail(URLError::Code::unknown, "the transfer could not be started");
  }
  link_.updatePause(transfer);
}

// Goes on with `redirect.next` in the same task, on a fresh handle.
void TransferSetup::loadNextRequest(Transfer& transfer) {
  URLRequest request = std::move(*transfer.redirect.next);
  const bool dropsBody = transfer.life.nextBody == NextBody::dropped;
  // A fresh head for a request that replaces the task's current one; the choice of body is
  // spent.
  moveTo(transfer, TransferEvent::nextLoaded);
  const bool replay = transfer.redirect.auth.replaying();
  if (!replay) ++transfer.redirect.count;
  link_.detach(transfer);
  auto fail = [&](URLError::Code code, std::string detail) {
    ending_.finish(transfer, makeError(URLError(code, request.url, std::move(detail))));
  };
  {
    std::lock_guard lock(transfer.shared->mutex);
    transfer.shared->currentRequest = request;
  }
  transfer.response.status = 0;
  transfer.response.lines.clear();
  transfer.errorBuffer[0] = 0;

  const std::string method = request.httpMethod.value_or("GET");
  const bool keepsBody = !dropsBody && transfer.upload.kind != TaskSource::Body::none;
  const bool isUpload = transfer.task->kind() == URLSessionTask::Kind::upload && keepsBody;
  URLRequest sent = request;
  // The answer to the challenge takes the place of the request's own.
  if (replay) sent.setValueForHTTPHeaderField(std::nullopt, "Authorization");
  // Credentials may be added to the head below: the hop's list is its own.
  if (std::string problem; !buildHeaders(transfer, sent, isUpload, false, problem)) {
    return fail(URLError::Code::badURL, problem);
  }
  // The hop runs on a handle of its own (see CurlEasyPool); the connection stays in the multi
  // handle's cache for it.
  CURL* easy = easyPool_.renew(transfer.easy);
  transfer.easy = easy;
  if (easy == nullptr) return fail(URLError::Code::unknown, "the transfer could not be made");
  setRequestOptions(transfer, *request.url);
  transfer.redirect.auth.applyTo(easy, transfer.headers, method, *request.url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  const auto streamed = [&] { sendBodyThroughReads(transfer, easy); };
  if (dropsBody) {
    // A new GET (or HEAD): no body, and no method of the old request left behind.
    if (method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    transfer.upload.kind = TaskSource::Body::none;
    transfer.upload.data.clear();
  } else if (transfer.upload.kind == TaskSource::Body::file) {
    if (::lseek(transfer.upload.fd, 0, SEEK_SET) < 0) {
      return fail(URLError::Code::cannotOpenFile, "the body file cannot be read again");
    }
    transfer.upload.offset = 0;
    streamed();
  } else if (transfer.upload.kind == TaskSource::Body::stream) {
    if (transfer.upload.offset > 0) {
      return fail(URLError::Code::requestBodyStreamExhausted,
                  "the body stream cannot be sent again");
    }
    streamed();
  } else if (transfer.upload.kind == TaskSource::Body::data || !transfer.upload.data.empty() ||
             request.httpBody || method == "POST") {
    // An upload of nothing still states its length, as on the first request.
    if (request.httpBody && transfer.task->kind() != URLSessionTask::Kind::upload) {
      transfer.upload.data = *request.httpBody;
    }
    setInMemoryBody(easy, transfer.upload.data);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  }
  if (!dropsBody && method != "GET" && method != "POST" && method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!link_.attach(transfer)) {
    return fail(URLError::Code::unknown, "the transfer could not be started");
  }
  link_.updatePause(transfer);
}

// What every request of a transfer sets on its (new) handle, the first and each hop or replay
// alike; the method, body and credentials are the caller's.
void TransferSetup::setRequestOptions(Transfer& transfer, const URL& url) {
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
  // A request to an HTTPS origin waits for a connection being set up there, which may turn out
  // to carry HTTP/2 and take it as another stream, rather than opening one of its own. Over
  // plain HTTP (no HTTP/2 there) requests open connections up to the per-host bound at once.
  // (Not waiting is what a new handle does.)
  const bool secure = url.schemeIs("https");
  if (secure) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setAllowedProtocols(easy);
  // Redirects are ours to follow, each on a handle of its own with the protocols above. A new
  // handle follows none (CURLOPT_FOLLOWLOCATION is off), so libcurl is given no list of
  // protocols to redirect to: that list is read only when it follows, and parsing it is a good
  // part of these options' cost.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A handle serves one URL (a redirect gets a new one): a plain HTTP URL never has a TLS
  // handshake with its server.
  setTrustOptions(easy, transfer, secure);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  // Decoding is always on, as a client of this platform expects: an explicit Accept-Encoding
  // is sent as given, otherwise every encoding libcurl can undo is offered.
  const std::optional<std::string>& acceptEncoding =
      transfer.sessionHead ? transfer.sessionHead->acceptEncoding : transfer.acceptEncoding;
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, acceptEncoding ? acceptEncoding->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                   transfer.sessionHead ? transfer.sessionHead->list : transfer.headers);

  const bool cookies = transfer.cookieJar != nullptr;
  SessionHub& hub = hub_;
  curl_easy_setopt(easy, CURLOPT_SHARE, cookies ? hub.cookieShare() : hub.plainShare());
  if (cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

  // Fewer, larger writes into the file.
  if (isDownload(transfer)) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A declared length is refused before the body; what arrives is counted as it is written.
  if (const std::int64_t maximum = bodyBound(transfer, configuration_); maximum > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximum));
  }
  const URLSessionConfiguration& configuration = configuration_;
  if (configuration.minimumBytesPerSecond > 0 && configuration.lowSpeedSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(configuration.minimumBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, configuration.lowSpeedSeconds);
  }
}

bool TransferSetup::buildHeaders(Transfer& transfer, const URLRequest& request, bool isUpload,
                                 bool mayShare, std::string& problem) {
  if (transfer.headers) curl_slist_free_all(transfer.headers);
  transfer.headers = nullptr;
  transfer.acceptEncoding.reset();
  transfer.sessionHead.reset();
  const auto& own = request.allHTTPHeaderFields();
  const bool sessionFieldsAlone = !own || own->empty();
  // A request that sends the session's fields alone sends the head every such request sends.
  if (mayShare && !isUpload && sessionFieldsAlone) {
    if (const auto& shared = sessionHead()) {
      transfer.sessionHead = shared;
      return true;
    }
  }
  return makeHead(sessionFieldsAlone ? nullptr : &*own, isUpload, transfer.headers,
                  transfer.acceptEncoding, problem);
}

bool TransferSetup::makeHead(const HTTPHeaderFields* own, bool isUpload, curl_slist*& list,
                             std::optional<std::string>& acceptEncoding, std::string& problem) {
  const auto append = [&](const char* line) {
    curl_slist* longer = curl_slist_append(list, line);
    if (longer == nullptr) {
      problem = "the request's header fields do not fit in memory";
      return false;
    }
    list = longer;
    return true;
  };
  // Header fields: the request's own, then the configuration's where the request has none.
  // Both lists are read where they are, not merged into a copy.
  bool hasExpect = false, hasAccept = false, hasContentType = false;
  auto add = [&](std::string_view name, std::string_view value, FieldRole role, bool sendable,
                 const std::string& line) {
    if (!sendable) {
      problem = "header field \"" + std::string(name) + "\" cannot be sent";
      return false;
    }
    hasExpect = hasExpect || role == FieldRole::expect;
    hasAccept = hasAccept || role == FieldRole::accept;
    hasContentType = hasContentType || role == FieldRole::contentType;
    if (role == FieldRole::acceptEncoding) {
      acceptEncoding = std::string(value);
      return true;
    }
    // An upload's length and framing follow from its body.
    if (isUpload && role == FieldRole::framing) return true;
    return append(line.c_str());
  };
  if (own) {
    std::string line;
    for (const auto& [name, value] : *own) {
      const bool sendable = isValidHeaderName(name) && isSendableHeaderValue(value);
      if (sendable) formatLine(name, value, line);
      if (!add(name, value, roleOf(name), sendable, line)) return false;
    }
  }
  for (const auto& field : sessionFields()) {
    if (own && own->contains(field.name)) continue;
    if (!add(field.name, field.value, field.role, field.sendable, field.line)) return false;
  }
  // Large bodies would otherwise wait for a "100 Continue" many servers never send.
  if (!hasExpect && !append("Expect:")) return false;
  // libcurl would claim "Accept: */*" on the request's behalf; a request that names no types
  // sends no such field.
  if (!hasAccept && !append("Accept:")) return false;
  // An upload says what its body is only when the request does; libcurl would call it a form.
  return !isUpload || hasContentType || append("Content-Type:");
}

TransferSetup::FieldRole TransferSetup::roleOf(std::string_view name) {
  if (headerNamesEqual(name, "Expect")) return FieldRole::expect;
  if (headerNamesEqual(name, "Accept")) return FieldRole::accept;
  if (headerNamesEqual(name, "Content-Type")) return FieldRole::contentType;
  if (headerNamesEqual(name, "Accept-Encoding")) return FieldRole::acceptEncoding;
  if (headerNamesEqual(name, "Content-Length") || headerNamesEqual(name, "Transfer-Encoding")) {
    return FieldRole::framing;
  }
  return FieldRole::plain;
}

const std::vector<TransferSetup::SessionField>& TransferSetup::sessionFields() {
  if (sessionFields_) return *sessionFields_;
  sessionFields_.emplace();
  // The configuration is the session's own and never changes, nor does what follows from it.
  if (const auto& additional = configuration_.httpAdditionalHeaders) {
    for (const auto& [name, value] : *additional) {
      SessionField field{
          name, value, roleOf(name), isValidHeaderName(name) && isSendableHeaderValue(value), {}};
      if (field.sendable) formatLine(name, value, field.line);
      sessionFields_->push_back(std::move(field));
    }
  }
  return *sessionFields_;
}

const std::shared_ptr<const SessionHead>& TransferSetup::sessionHead() {
  if (sessionHeadMade_) return sessionHead_;
  sessionHeadMade_ = true;
  // A field that cannot be sent fails each request that sends it, as it says which: such a
  // session gets no shared list, and its requests build their own.
  auto head = std::make_shared<SessionHead>();
  if (std::string problem; makeHead(nullptr, false, head->list, head->acceptEncoding, problem)) {
    sessionHead_ = std::move(head);
  }
  return sessionHead_;
}

bool TransferSetup::setUpUploadBody(Transfer& transfer, const TaskSource& source,
                                    const URLRequest& request) {
  CURL* easy = transfer.easy;
  transfer.upload.kind = source.body;
  auto fail = [&](URLError::Code code, std::string detail) {
    ending_.finish(transfer, makeError(URLError(code, request.url, std::move(detail))));
    return false;
  };
  switch (source.body) {
    case TaskSource::Body::none:
    case TaskSource::Body::data:
      transfer.upload.kind = TaskSource::Body::data;
      transfer.upload.data = source.data;
      transfer.upload.length = static_cast<std::int64_t>(transfer.upload.data.size());
      setInMemoryBody(easy, transfer.upload.data);
      break;
    case TaskSource::Body::file: {
      transfer.upload.fd = ::open(source.filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (transfer.upload.fd < 0) {
        const int code = errno;
        return fail(code == ENOENT || code == ENOTDIR ? URLError::Code::fileDoesNotExist
                    : code == EACCES                  ? URLError::Code::noPermissionsToReadFile
                                                      : URLError::Code::cannotOpenFile,
                    "the body file " + source.filePath + ": " + std::strerror(code));
      }
      struct stat info {};
      if (::fstat(transfer.upload.fd, &info) != 0) {
        return fail(URLError::Code::cannotOpenFile, "the body file cannot be examined");
      }
      if (S_ISDIR(info.st_mode)) {
        return fail(URLError::Code::fileIsDirectory, "the body file is a directory");
      }
      if (!S_ISREG(info.st_mode)) {
        return fail(URLError::Code::cannotOpenFile, "the body file is not a regular file");
      }
      transfer.upload.length = static_cast<std::int64_t>(info.st_size);
      sendBodyThroughReads(transfer, easy);
      break;
    }
    case TaskSource::Body::stream: {
      // A length the request states is kept; otherwise the body goes out in chunks.
      if (auto stated = request.valueForHTTPHeaderField("Content-Length")) {
        char* end = nullptr;
        errno = 0;
        const long long length = std::strtoll(stated->c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && !stated->empty() && length >= 0) {
          transfer.upload.length = length;
        }
      }
      sendBodyThroughReads(transfer, easy);
      moveTo(transfer, TransferEvent::bodyStreamNeeded);
      break;
    }
  }
  // Files and streams were given the read callbacks with their length above.
  if (transfer.upload.kind == TaskSource::Body::none) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seekCallback);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
  }
  std::lock_guard lock(transfer.shared->mutex);
  transfer.shared->bytesExpectedToSend = transfer.upload.length;
  return true;
}

void TransferSetup::askForBodyStream(Transfer& transfer) {
  if (!outbox_.hasDelegate()) {
    moveTo(transfer, TransferEvent::bodyStreamSettled);
    ending_.finish(transfer,
                   makeError(URLError(URLError::Code::requestBodyStreamExhausted,
                                      currentURL(transfer), "no body stream was provided")));
    return;
  }
  auto answer = std::make_shared<OnceHandler<InputStreamPtr>>(
      [post = commands_.poster(), this, identifier = transfer.task->taskIdentifier()](
          InputStreamPtr s) { post([this, identifier, s] { provideBodyStream(identifier, s); }); });
  auto task = transfer.task;
  outbox_.deliver(
      [task, answer](URLSessionDelegate& delegate,
                     const std::shared_ptr<URLSession>& session) mutable {
        std::function<void(InputStreamPtr)> handler = [answer](InputStreamPtr stream) {
          answer->call(std::move(stream));
        };
        answer.reset();  // from here only the handler holds the answer
        delegate.needNewBodyStream(session, task, std::move(handler));
      },
      transfer.keepAlive);
}

void TransferSetup::provideBodyStream(std::uint64_t identifier, InputStreamPtr stream) {
  Transfer* found = transfers_.find(identifier);
  if (!found) return;
  Transfer& transfer = *found;
  if (transfer.phase != Phase::awaitingBodyStream) return;
  moveTo(transfer, TransferEvent::bodyStreamSettled);
  if (!stream || stream->streamStatus() != StreamStatus::notOpen) {
    ending_.finish(
        transfer, makeError(URLError(
                      URLError::Code::requestBodyStreamExhausted, currentURL(transfer),
                      stream ? "the body stream was read before" : "no body stream was provided")));
    return;
  }
  stream->open();
  if (stream->streamStatus() == StreamStatus::error) {
    transfer.upload.stream = std::move(stream);
    ending_.finish(transfer, ending_.bodyReadError(transfer));
    return;
  }
  transfer.upload.stream = std::move(stream);
  if (!link_.attach(transfer)) {
    ending_.finish(transfer, makeError(URLError(URLError::Code::unknown, currentURL(transfer),
                                                "the transfer could not be started")));
    return;
  }
  link_.updatePause(transfer);
}

// The connection of a web socket: libcurl opens it (TCP, TLS and trust, as for data tasks) in
// connect-only mode over HTTP/1.1, so ALPN offers only "http/1.1"; the upgrade and the frames
// are the connection object's.
void TransferSetup::setUpWebSocket(Transfer& transfer) {
  const URLRequest& request = *transfer.task->originalRequest();
  start(transfer, request);
  auto fail = [&](URLError::Code code, std::string detail) {
    ending_.finish(transfer, makeError(URLError(code, request.url, std::move(detail))));
  };
  if (!request.url) return fail(URLError::Code::badURL, "the request has no URL");
  const URL& url = *request.url;
  const std::string scheme = lowercase(url.scheme().value_or(""));
  const bool secure = scheme == "wss" || scheme == "https";
  if (!secure && scheme != "ws" && scheme != "http") {
    return fail(url.isAbsolute() ? URLError::Code::unsupportedURL : URLError::Code::badURL,
                "only ws, wss, http and https URLs open web sockets");
  }
  if (!url.host() || url.host()->empty()) return fail(URLError::Code::badURL, "no host");
  HTTPHeaderFields fields = request.allHTTPHeaderFields().value_or(HTTPHeaderFields());
  const URLSessionConfiguration& configuration = configuration_;
  if (configuration.httpAdditionalHeaders) {
    for (const auto& [name, value] : *configuration.httpAdditionalHeaders) {
      if (!fields.contains(name)) fields.set(name, value);
    }
  }
  const std::string key = makeWebSocketKey();
  std::string problem;
  auto upgrade = makeWebSocketRequest(url, fields, key, problem);
  if (!upgrade) return fail(URLError::Code::badURL, problem);

  std::string host = url.host().value_or("");
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string connectURL = (secure ? "https://" : "http://") + host + ":" +
                                 std::to_string(url.port().value_or(secure ? 443 : 80)) + "/";
  CURL* easy = curl_easy_init();
  transfer.easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_URL, connectURL.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setAllowedProtocols(easy);
  setTrustOptions(easy, transfer);
  curl_easy_setopt(easy, CURLOPT_SHARE, hub_.plainShare());
  const double timeout = std::min(configuration.timeoutIntervalForRequest, request.timeoutInterval);
  if (timeout > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000.0));
  }

  auto& task = static_cast<URLSessionWebSocketTask&>(*transfer.task);
  transfer.webSocket = TaskInternals::connection(task);
  transfers_.countWebSocket();
  Transfer* raw = &transfer;
  std::weak_ptr<URLSessionWebSocketTask> weakTask =
      std::static_pointer_cast<URLSessionWebSocketTask>(transfer.task);
  WebSocketConnection::TransferHooks hooks;
  hooks.deliver = [this, raw](WebSocketConnection::DelegateCall call) {
    outbox_.deliver(std::move(call), raw->keepAlive);
  };
  hooks.setResponse = [raw](URLResponsePtr response) {
    std::lock_guard lock(raw->shared->mutex);
    raw->shared->response = std::move(response);
  };
  hooks.finish = [this, raw](ErrorPtr error) { ending_.finish(*raw, std::move(error)); };
  transfer.webSocket->start(weakTask, std::move(hooks), url, std::move(*upgrade), key,
                            offeredWebSocketProtocols(fields), timeout);
  if (!link_.attach(transfer)) {
    return fail(URLError::Code::unknown, "the connection could not be started");
  }
}

}  // namespace platform::net_detail
