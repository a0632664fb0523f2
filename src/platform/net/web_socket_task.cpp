/*
 * Runs the connection behind a web-socket task over a libcurl easy handle. It writes the upgrade
 * request, reads and checks the answer, then builds a WebSocketFramer that uses this connection
 * both as its Transport (read, write) and as its Handler (onMessage, onPong, onClose, onSent). The
 * loop asks waitDescriptor and deadline what to wait for, and calls service to move things on
 * through the phases connecting, upgrading, open, closing and done. Task calls are posted to the
 * loop thread and reach send, receive and sendPing, which tag their handlers from one shared order
 * counter so that failOperations can answer every waiting one in the order they were asked. finish
 * passes the error to the transfer's finish hook, which calls ended.
 */
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/utf8.h"
#include "platform/net/http_text.h"
#include "platform/net/web_socket_connection.h"

namespace platform {

namespace net_detail {

namespace {

// How long a closing socket waits for the other side.
constexpr double kCloseWait = 2.0;

// Codes our close may carry: 1000–1003, 1007–1014 and 3000–4999; cancel turns any other code, such
// as 1006, into 0, a close without status.
bool isSendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// A close frame's payload holds 125 bytes: two for the code, at most 123 for the reason, cut
// where a character begins.
Bytes closeReasonToSend(int code, std::optional<Bytes> reason) {
  // With code 0 the frame has no payload, so any reason is dropped; a reason that is not valid
  // UTF-8 is dropped whole instead of being cut.
  if (code == 0 || !reason ||
      !utf8::isValid(
          std::string_view(reinterpret_cast<const char*>(reason->data()), reason->size())))
    return {};
  Bytes out = std::move(*reason);
  // Example: a 124-byte reason made of 122 ASCII bytes and one two-byte character keeps only the
  // 122, since the character would cross byte 123.
  out.resize(utf8::characterBoundaryBefore(
      std::string_view(reinterpret_cast<const char*>(out.data()), out.size()), 123));
  return out;
}

}  // namespace

// Operations still waiting when the last holder lets go (the session stopped before the task
// ended) still answer, once.
WebSocketConnection::~WebSocketConnection() {
  // failOperations clears every waiting list, so each handler is answered only once, through
  // later.
  failOperations(error(URLError::Code::cancelled, "the session has ended"));
}

std::int64_t WebSocketConnection::maximumMessageSize() const {
  std::lock_guard lock(mutex_);
  return maximumMessageSize_;
}

// A negative size becomes 0. The value is read only in open, when the framer is built, so a change
// after opening does not reach the framer.
void WebSocketConnection::setMaximumMessageSize(std::int64_t size) {
  std::lock_guard lock(mutex_);
  maximumMessageSize_ = std::max<std::int64_t>(0, size);
}

// closeCode_ and closeReason_ are written by onClose under this same lock.
URLSessionWebSocketCloseCode WebSocketConnection::closeCode() const {
  std::lock_guard lock(mutex_);
  return static_cast<URLSessionWebSocketCloseCode>(closeCode_);
}

std::optional<Bytes> WebSocketConnection::closeReason() const {
  std::lock_guard lock(mutex_);
  return closeReason_;
}

ErrorPtr WebSocketConnection::error(URLError::Code code, std::string detail) const {
  return makeError(URLError(code, url_, std::move(detail)));
}

// Only stores what the upgrade needs; nothing is sent until connected hands over the easy handle
// and service runs upgrade.
void WebSocketConnection::start(std::weak_ptr<URLSessionWebSocketTask> task, TransferHooks hooks,
                                std::optional<URL> url, std::string request, std::string key,
                                std::vector<std::string> offered, double timeout) {
  task_ = std::move(task);
  transfer_ = std::move(hooks);
  url_ = std::move(url);
  request_ = std::move(request);
  key_ = std::move(key);
  offered_ = std::move(offered);
  timeout_ = timeout;
  phase_ = Phase::connecting;
}

void WebSocketConnection::connected(CURL* easy) {
  easy_ = easy;
  readable_ = true;
  // libcurl gives at most its buffer's size (16 KiB unless told otherwise) per receive.
  readBatch_ = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBatch)) == CURLE_OK
                   ? kReadBatch
                   : CURL_MAX_WRITE_SIZE;
  // Any scheme other than ws or http counts as secure, and so does a missing URL (empty scheme); a
  // secure socket then stops reading only on libcurl's "again".
  const std::string scheme =
      url_ ? http_text::lowercase(url_->scheme().value_or("")) : std::string();
  secure_ = scheme != "ws" && scheme != "http";
  phase_ = Phase::upgrading;
  // A timeout of 0 or less sets no deadline, and deadline() then answers 0.
  upgradeDeadline_ = timeout_ > 0 ? systemUptime() + timeout_ : 0;
}

void WebSocketConnection::setSuspended(bool suspended) {
  suspended_ = suspended;
}

std::optional<curl_waitfd> WebSocketConnection::waitDescriptor() const {
  // Gives no descriptor before connected, while suspended, or once done, so the loop does not
  // watch the socket then.
  if (!easy_ || suspended_ || phase_ == Phase::done) return std::nullopt;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return std::nullopt;
  }
  curl_waitfd wait{socket, 0, 0};
  // Dropping POLLIN under back pressure stops reads while kept messages fill their bound or the
  // frames owed to the peer pass the framer's bound.
  const bool backPressure =
      phase_ == Phase::open && (keepsEnough() || (framer_ && framer_->outputBacklogged()));
  if (!backPressure) wait.events |= POLLIN;
  const bool output =
      phase_ == Phase::upgrading ? requestSent_ < request_.size() : framer_ && framer_->wantWrite();
  if (output) wait.events |= POLLOUT;
  return wait;
}

// 0 means no deadline, which is the case while open.
double WebSocketConnection::deadline() const {
  if (phase_ == Phase::upgrading) return upgradeDeadline_;
  if (phase_ == Phase::closing) return closeDeadline_;
  return 0;
}

std::ptrdiff_t WebSocketConnection::read(std::uint8_t* buffer, std::size_t size) {
  if (suspended_) return WebSocketFramer::wouldBlock;
  if (phase_ == Phase::open && keepsEnough()) {
    return WebSocketFramer::wouldBlock;  // kept messages fill a bound: TCP pushes back
  }
  // Bytes that came after the upgrade answer's head are the first frame bytes, so they must reach
  // the framer before anything read from the socket.
  auto& early = answer_.remainder();
  if (remainderRead_ < early.size()) {
    const std::size_t n = std::min(size, early.size() - remainderRead_);
    std::memcpy(buffer, early.data() + remainderRead_, n);
    remainderRead_ += n;
    // Once they are used up they are cleared, so publishQuietReceives sees an empty remainder.
    if (remainderRead_ == early.size()) {
      early.clear();
      remainderRead_ = 0;
    }
    return static_cast<std::ptrdiff_t>(n);
  }
  if (inboundRead_ == inboundEnd_) {
    // readable_ stays false after an "again" or a short plain read until service sets it again,
    // which saves a system call that could only fail.
    if (!readable_) return WebSocketFramer::wouldBlock;
    // wslay asks for 4 KiB at a time: the socket is read in larger batches, so that a large
    // message costs a system call per batch rather than per 4 KiB.
    if (!inbound_) inbound_ = std::make_unique<std::uint8_t[]>(kReadBatch);
    std::size_t got = 0;
    const CURLcode result = curl_easy_recv(easy_, inbound_.get(), readBatch_, &got);
    if (result == CURLE_AGAIN) {
      readable_ = false;
      return WebSocketFramer::wouldBlock;
    }
    if (result != CURLE_OK) return WebSocketFramer::failed;
    // A successful receive of zero bytes means the peer ended the stream.
    if (got == 0) return WebSocketFramer::ended;
    // A plain stream socket that gave less than asked for has nothing more now. (Over TLS the
    // library may keep decrypted bytes the socket no longer shows, so only its "again" counts.)
    if (got < readBatch_ && !secure_) readable_ = false;
    inboundRead_ = 0;
    inboundEnd_ = got;
  }
  const std::size_t n = std::min(size, inboundEnd_ - inboundRead_);
  std::memcpy(buffer, inbound_.get() + inboundRead_, n);
  inboundRead_ += n;
  return static_cast<std::ptrdiff_t>(n);
}

// A short write returns fewer bytes than were asked for, and the framer keeps the rest for its
// next write; while suspended nothing leaves.
std::ptrdiff_t WebSocketConnection::write(const std::uint8_t* bytes, std::size_t size) {
  if (suspended_) return WebSocketFramer::wouldBlock;
  std::size_t sent = 0;
  const CURLcode result = curl_easy_send(easy_, bytes, size, &sent);
  if (result == CURLE_AGAIN) return WebSocketFramer::wouldBlock;
  if (result != CURLE_OK) return WebSocketFramer::failed;
  return static_cast<std::ptrdiff_t>(sent);
}

void WebSocketConnection::service() {
  if (!easy_ || phase_ == Phase::done) return;
  // Reading is allowed again on each turn, because read stops trying after an "again" or a short
  // plain read.
  readable_ = true;
  if (phase_ == Phase::upgrading) upgrade();
  if (phase_ == Phase::open || phase_ == Phase::closing) frames();
}

bool WebSocketConnection::postReceive(std::function<void()> command) {
  if (!hooks_.postQuietly(std::move(command))) return false;
  // The command is queued: if the flag still says quiet, the thread either sleeps until the
  // socket's bytes come or looks at its commands again before it sleeps.
  if (quietReceives_.load(std::memory_order_acquire)) return true;
  // An empty command wakes the thread, so that it turns to its commands and does not sleep on a
  // socket whose bytes would not answer the receive.
  return hooks_.post([] {});
}

void WebSocketConnection::publishQuietReceives() {
  // Bytes to come can answer a receive only from an open socket that is watched for reading
  // (no suspension, no bound holding reading back) and keeps nothing that could answer it now.
  const bool quiet = phase_ == Phase::open && easy_ && !suspended_ && !cancelling_ &&
                     received_.empty() && receivedBytes_ == 0 && inboundRead_ == inboundEnd_ &&
                     answer_.remainder().empty() && !(framer_ && framer_->outputBacklogged());
  // The release here pairs with the acquire in postReceive, so a poster that sees quiet also sees
  // the state it was computed from.
  quietReceives_.store(quiet, std::memory_order_release);
}

void WebSocketConnection::upgrade() {
  // The deadline is checked before the suspension check, so a server that stalls still times out
  // while the task is suspended.
  if (upgradeDeadline_ > 0 && systemUptime() >= upgradeDeadline_) {
    return finish(error(URLError::Code::timedOut, "the server did not answer the upgrade in time"));
  }
  if (suspended_) return;
  // The request may go out over several turns; requestSent_ keeps the offset between them.
  while (requestSent_ < request_.size()) {
    const auto n = write(reinterpret_cast<const std::uint8_t*>(request_.data()) + requestSent_,
                         request_.size() - requestSent_);
    if (n == WebSocketFramer::wouldBlock) return;
    if (n < 0) {
      return finish(error(URLError::Code::networkConnectionLost, "the upgrade could not be sent"));
    }
    requestSent_ += static_cast<std::size_t>(n);
  }
  std::uint8_t buffer[16 * 1024];
  // The answer is fed in pieces of up to 16 KiB until the reader leaves incomplete; the bytes
  // after the head stay in its remainder for read.
  while (answer_.state() == WebSocketAnswerReader::State::incomplete) {
    std::size_t got = 0;
    const CURLcode result = curl_easy_recv(easy_, buffer, sizeof buffer, &got);
    if (result == CURLE_AGAIN) return;
    if (result != CURLE_OK || got == 0) {
      return finish(error(URLError::Code::networkConnectionLost,
                          "the connection ended before the answer to the upgrade"));
    }
    answer_.feed(std::span<const std::uint8_t>(buffer, got));
  }
  if (answer_.state() == WebSocketAnswerReader::State::tooLarge) {
    return finish(error(URLError::Code::badServerResponse, "the answer head exceeds 64 KiB"));
  }
  if (answer_.state() == WebSocketAnswerReader::State::malformed) {
    return finish(error(URLError::Code::badServerResponse, "the answer head is malformed"));
  }
  // The response is recorded before checkWebSocketAnswer runs, so it is set even when the answer
  // is refused.
  if (url_) {
    transfer_.setResponse(std::make_shared<HTTPURLResponse>(
        *url_, answer_.statusCode(), answer_.httpVersion(), answer_.headerFields()));
  }
  std::optional<std::string> protocol;
  if (auto problem = checkWebSocketAnswer(answer_, key_, offered_, protocol)) {
    return finish(error(URLError::Code::badServerResponse, *problem));
  }
  open(std::move(protocol));
}

void WebSocketConnection::open(std::optional<std::string> protocol) {
  phase_ = Phase::open;
  // The size bound is taken once, here; sends and pings queued during the upgrade follow the open
  // delivery, in the order they were asked.
  framer_ = std::make_unique<WebSocketFramer>(*this, *this,
                                              static_cast<std::uint64_t>(maximumMessageSize()));
  if (auto task = task_.lock()) {
    transfer_.deliver(
        [task, protocol](URLSessionDelegate& delegate, const std::shared_ptr<URLSession>& session) {
          delegate.didOpenWithProtocol(session, task, protocol);
        });
  }
  for (auto& [identifier, message] : waitingSends_)
    framer_->queueMessage(std::move(message), identifier);
  waitingSends_.clear();
  for (std::uint64_t counter : waitingPings_) {
    // The counter is written big-endian: 258 becomes 00 00 00 00 00 00 01 02, which onPong reads
    // back.
    Bytes payload(8);
    for (int i = 0; i < 8; ++i)
      payload[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    framer_->queuePing(payload);
  }
  waitingPings_.clear();
}

void WebSocketConnection::frames() {
  framer_->pump();
  deliverReceives();
  if (phase_ == Phase::done) return;
  const auto& failure = framer_->failure();
  if (failure) {
    // The peer broke the protocol: our close went out (or could not); nothing more is read.
    auto failed = error(failure->error, failure->detail);
    // Only the first turn after a failure sets the deadline and fails the operations; later turns
    // just wait for the stream to end or the deadline to pass.
    if (phase_ != Phase::closing) {
      phase_ = Phase::closing;
      closeDeadline_ = systemUptime() + kCloseWait;
      failOperations(failed);
    }
    if (framer_->peerEnded() || framer_->transportFailed() || systemUptime() >= closeDeadline_) {
      return finish(failed);
    }
    return;
  }
  // A peer close moves an open socket to closing, and it then waits up to kCloseWait for the
  // stream to end while the framer sends its answering close.
  if (framer_->closeReceived() && phase_ == Phase::open) {
    phase_ = Phase::closing;
    closeDeadline_ = systemUptime() + kCloseWait;
  }
  const bool ended = framer_->peerEnded() || framer_->transportFailed();
  if (phase_ == Phase::closing) {
    // A cancel may end as soon as the peer's close has come in and all our output is written,
    // without waiting for the stream to end.
    const bool done = ended || systemUptime() >= closeDeadline_ ||
                      (cancelling_ && framer_->closeReceived() && !framer_->wantWrite());
    if (!done) return;
    if (cancelling_) return finish(error(URLError::Code::cancelled, "cancelled"));
    // Ends without an error only if the peer's close came in; otherwise the connection counts as
    // lost.
    return finish(framer_->closeReceived()
                      ? nullptr
                      : error(URLError::Code::networkConnectionLost, "the connection ended"));
  }
  if (ended) {
    finish(
        error(URLError::Code::networkConnectionLost, "the connection ended without a close frame"));
  }
}

bool WebSocketConnection::cancel(int code, std::optional<Bytes> reason) {
  if (phase_ == Phase::done) return true;
  // The payload is worked out before the phase check, but it is used only by an open socket.
  if (!isSendableCloseCode(code)) code = 0;
  Bytes payload = closeReasonToSend(code, std::move(reason));
  // Before open there is no framer to send a close, so false is returned; a socket already closing
  // or done counts as cancelled.
  if (phase_ != Phase::open) {
    if (phase_ == Phase::closing) return true;
    return false;
  }
  cancelling_ = true;
  phase_ = Phase::closing;
  closeDeadline_ = systemUptime() + kCloseWait;
  // The close is queued before the operations fail, and the frames call that follows writes it
  // out.
  framer_->queueClose(code, payload);
  failOperations(error(URLError::Code::cancelled, "cancelled"));
  frames();
  return true;
}

void WebSocketConnection::onMessage(Message message) {
  if (cancelling_) return;  // data after our close is dropped
  // receivedBytes_ counts the bytes of kept messages; deliverReceives subtracts a message's bytes
  // when it hands it out.
  receivedBytes_ +=
      static_cast<std::int64_t>(message.isText() ? message.text().size() : message.data().size());
  received_.push_back(std::move(message));
  deliverReceives();
}

void WebSocketConnection::deliverReceives() {
  // Pairs waiting receives with kept messages first in, first out; each handler runs through
  // later, not inside the framer's pump.
  while (!receives_.empty() && !received_.empty()) {
    auto handler = std::move(receives_.front().second);
    receives_.pop_front();
    Message message = std::move(received_.front());
    received_.pop_front();
    receivedBytes_ -=
        static_cast<std::int64_t>(message.isText() ? message.text().size() : message.data().size());
    later([handler = std::move(handler), message = std::move(message)]() mutable {
      handler(std::move(message));
    });
  }
}

void WebSocketConnection::onPong(const std::vector<std::uint8_t>& payload) {
  // Our pings carry exactly 8 bytes, so any other length cannot answer one.
  if (payload.size() != 8) return;  // not one of ours
  std::uint64_t counter = 0;
  for (std::uint8_t b : payload)
    counter = (counter << 8) | b;
  // A peer may answer only the newest ping: a pong answers every ping up to its own.
  while (!pings_.empty() && pings_.front().counter <= counter) {
    auto handler = std::move(pings_.front().handler);
    pings_.pop_front();
    later([handler = std::move(handler)] { handler(nullptr); });
  }
}

void WebSocketConnection::onClose(int code, std::optional<std::vector<std::uint8_t>> reason) {
  {
    // The code and reason are stored on every call, but the delegate and the waiting operations
    // hear of the close only once.
    std::lock_guard lock(mutex_);
    closeCode_ = code;
    closeReason_ = reason;
  }
  if (closeReported_) return;
  closeReported_ = true;
  // What still waits can no longer happen; it is answered before the close is reported.
  failOperations(error(URLError::Code::networkConnectionLost, "the server closed the socket"));
  if (auto task = task_.lock()) {
    transfer_.deliver([task, code, reason](URLSessionDelegate& delegate,
                                           const std::shared_ptr<URLSession>& session) {
      delegate.didCloseWithCode(session, task, static_cast<URLSessionWebSocketCloseCode>(code),
                                reason);
    });
  }
}

void WebSocketConnection::onSent(std::uint64_t identifier) {
  // A send's completion may wait to cross to the delegate queue with the answer, when a receive
  // waits for one (the loop asks `awaitsMessage` at the end of its turn).
  while (!sends_.empty() && sends_.front().first <= identifier) {
    auto handler = std::move(sends_.front().second);
    const bool isThis = sends_.front().first == identifier;
    sends_.pop_front();
    later(
        [handler = std::move(handler), isThis] {
          handler(isThis ? nullptr : makeError(URLError(URLError::Code::networkConnectionLost)));
        },
        isThis);
  }
}

void WebSocketConnection::send(Message message, std::function<void(ErrorPtr)> handler) {
  // Text that is not UTF-8 fails with cannotDecodeRawData in every phase, before the closed check.
  if (message.isText() && !utf8::isValid(message.text())) {
    return later([handler = std::move(handler),
                  failed = error(URLError::Code::cannotDecodeRawData, "the text is not UTF-8")] {
      handler(failed);
    });
  }
  if (phase_ == Phase::done || phase_ == Phase::closing) {
    return later([handler = std::move(handler), failed = closedError()] { handler(failed); });
  }
  // The identifier comes from the counter that receives and pings share, so failOperations can
  // order every kind of operation against the others.
  const std::uint64_t identifier = ++nextOrder_;
  sends_.emplace_back(identifier, std::move(handler));
  if (phase_ == Phase::open) {
    framer_->queueMessage(std::move(message), identifier);
    frames();
  } else {
    // Before open the message waits in waitingSends_; open queues it on the framer.
    waitingSends_.emplace_back(identifier, std::move(message));
  }
}

void WebSocketConnection::receive(std::function<void(std::expected<Message, ErrorPtr>)> handler) {
  if (phase_ == Phase::done || phase_ == Phase::closing) {
    // Messages kept before the end are still handed out.
    if (!received_.empty()) {
      receives_.emplace_back(++nextOrder_, std::move(handler));
      return deliverReceives();
    }
    return later([handler = std::move(handler), failed = closedError()] {
      handler(std::unexpected(failed));
    });
  }
  receives_.emplace_back(++nextOrder_, std::move(handler));
  // A message kept earlier goes first, before reading on can end the socket.
  deliverReceives();
  // Reading on lets bytes that are already in answer this receive.
  if (phase_ == Phase::open) frames();
}

void WebSocketConnection::sendPing(std::function<void(ErrorPtr)> handler) {
  if (phase_ == Phase::done || phase_ == Phase::closing) {
    return later([handler = std::move(handler), failed = closedError()] { handler(failed); });
  }
  // pingCounter_ names the ping on the wire; nextOrder_ places its handler among the other
  // operations.
  const std::uint64_t counter = ++pingCounter_;
  pings_.push_back(Ping{counter, ++nextOrder_, std::move(handler)});
  if (phase_ != Phase::open) {
    waitingPings_.push_back(counter);
    return;
  }
  Bytes payload(8);
  for (int i = 0; i < 8; ++i)
    payload[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  framer_->queuePing(payload);
  frames();
}

void WebSocketConnection::failOperations(const ErrorPtr& failed) {
  // A receive that a message already kept can answer has not failed: it gets the message.
  deliverReceives();
  // In the order they were asked for.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> failures;
  for (auto& [order, handler] : sends_)
    failures.emplace_back(order, [handler = std::move(handler), failed] { handler(failed); });
  for (auto& [order, handler] : receives_) {
    failures.emplace_back(
        order, [handler = std::move(handler), failed] { handler(std::unexpected(failed)); });
  }
  for (auto& ping : pings_) {
    failures.emplace_back(ping.order,
                          [handler = std::move(ping.handler), failed] { handler(failed); });
  }
  sends_.clear();
  receives_.clear();
  pings_.clear();
  waitingSends_.clear();
  waitingPings_.clear();
  // The handlers were moved out, and the waiting lists are now empty; sorting by order answers
  // them in the order they were asked, whatever their kind.
  std::sort(failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, call] : failures)
    later(std::move(call));
}

void WebSocketConnection::finish(ErrorPtr failed) {
  if (phase_ == Phase::done) return;
  phase_ = Phase::done;
  // The hook is moved out before the call, so it runs at most once; setting phase_ to done first
  // makes a nested finish return.
  auto finishTransfer = std::move(transfer_.finish);
  if (finishTransfer) finishTransfer(std::move(failed));  // calls `ended`
}

void WebSocketConnection::ended(const ErrorPtr& failed) {
  phase_ = Phase::done;
  quietReceives_.store(false, std::memory_order_release);
  // With easy_ null and phase_ done, waitDescriptor and service do nothing more.
  easy_ = nullptr;
  // finalError_ is set before failOperations so that closedError answers with the task's own
  // error.
  finalError_ = failed;
  failOperations(closedError());
  transfer_ = {};
}

ErrorPtr WebSocketConnection::closedError() const {
  // After a failed task, what comes later fails as the task did.
  if (phase_ == Phase::done && finalError_) return finalError_;
  return error(URLError::Code::networkConnectionLost, "the socket is closed");
}

}  // namespace net_detail

// --- Task ------------------------------------------------------------------------------------

URLSessionWebSocketTask::~URLSessionWebSocketTask() = default;

std::int64_t URLSessionWebSocketTask::maximumMessageSize() const {
  return connection_->maximumMessageSize();
}

void URLSessionWebSocketTask::setMaximumMessageSize(std::int64_t size) {
  connection_->setMaximumMessageSize(size);
}

URLSessionWebSocketTask::CloseCode URLSessionWebSocketTask::closeCode() const {
  return connection_->closeCode();
}

std::optional<Bytes> URLSessionWebSocketTask::closeReason() const {
  return connection_->closeReason();
}

namespace {

// A handler whose command never ran (the session stopped) still answers, once.
template <class Handler, class Value>
void postOrFail(net_detail::WebSocketConnection& connection, std::function<void()> command,
                const std::shared_ptr<Handler>& handler, Value failure, bool receive = false) {
  // When posting fails, the handler is answered on the global queue; each command empties the
  // shared handler after handing it over, and this path calls only a handler still present, so a
  // handler is never answered by both paths.
  if (receive ? connection.postReceive(std::move(command)) : connection.post(std::move(command))) {
    return;
  }
  DispatchQueue::global()->async([handler, failure] {
    if (*handler) (*handler)(failure);
  });
}

ErrorPtr sessionGone() {
  // Carries no URL, since the connection's URL may no longer be at hand when the session has
  // ended.
  return makeError(URLError(URLError::Code::cancelled, std::nullopt, "the session has ended"));
}

}  // namespace

void URLSessionWebSocketTask::send(Message message, std::function<void(ErrorPtr)> handler) {
  auto shared = std::make_shared<std::function<void(ErrorPtr)>>(std::move(handler));
  postOrFail(
      *connection_,
      [connection = connection_, message = std::move(message), shared]() mutable {
        connection->send(std::move(message), std::move(*shared));
        *shared = nullptr;
      },
      shared, sessionGone());
}

void URLSessionWebSocketTask::receive(
    std::function<void(std::expected<Message, ErrorPtr>)> handler) {
  auto shared =
      std::make_shared<std::function<void(std::expected<Message, ErrorPtr>)>>(std::move(handler));
  postOrFail(
      *connection_,
      [connection = connection_, shared]() mutable {
        connection->receive(std::move(*shared));
        *shared = nullptr;
      },
      shared, std::expected<Message, ErrorPtr>(std::unexpected(sessionGone())), true);
}

void URLSessionWebSocketTask::sendPing(std::function<void(ErrorPtr)> handler) {
  auto shared = std::make_shared<std::function<void(ErrorPtr)>>(std::move(handler));
  postOrFail(
      *connection_,
      [connection = connection_, shared]() mutable {
        connection->sendPing(std::move(*shared));
        *shared = nullptr;
      },
      shared, sessionGone());
}

}  // namespace platform
