/*
 * Runs one framed connection over a non-blocking socket, reached by TCP to an IPv4 address,
 * through a USB hub's device connection, or by adopting a descriptor that is already connected.
 * The state moves idle, connecting, connected, ended under mutex_, and closeRequested_ marks a
 * close that end() has not yet carried out. Connect completion, flushes and teardown are posted to
 * the shared TLReactor, which calls handleEvents on readiness. Incoming bytes pass through
 * decoder_, which calls frameHeaderReceived and frameReceived so the delegate can accept, skip or
 * read each frame. Outgoing frames wait in sendQueue_ and are written by flushSends or, for a lone
 * borrowed-payload frame, inline by the sending thread; end() tears down once and reports every
 * pending callback.
 */
#include "platform/tether/tl_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/tether/tl_error.h"
#include "platform/tether/tl_peer_owner.h"
#include "platform/tether/tl_usb_hub.h"

namespace platform {

namespace {

// Every channel shares one reactor; posts, timers and socket registrations all go through it.
TLReactor& reactor() {
  return TLReactor::shared();
}

// Size of the stack buffer each read fills; with 16 reads per event, one readiness event consumes
// at most 16 × 64 KiB = 1 MiB.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readiness event before giving other channels a turn.
constexpr int kMaxReadsPerEvent = 16;

}  // namespace

// Default policy accepts every frame header; an override can skip frames it has no use for.
bool TLChannelDelegate::shouldAcceptFrame(const std::shared_ptr<TLChannel>&, std::uint32_t,
                                          std::uint32_t, std::uint32_t) {
  return true;
}

// Default reads every accepted payload; returning false makes frameHeaderReceived ask the decoder
// to discard the payload bytes.
bool TLChannelDelegate::shouldReadPayload(const std::shared_ptr<TLChannel>&, std::uint32_t,
                                          std::uint32_t, std::uint32_t) {
  return true;
}

// Default ignores the end; end() only calls this for channels that had reached connected.
void TLChannelDelegate::didEnd(const std::shared_ptr<TLChannel>&, std::error_code) {}

// A null protocol falls back to the shared one. The channel is always owned by a shared_ptr, which
// the many shared_from_this calls below depend on.
std::shared_ptr<TLChannel> TLChannel::make(std::shared_ptr<TLProtocol> protocol,
                                           std::weak_ptr<TLChannelDelegate> delegate) {
  if (!protocol) protocol = TLProtocol::sharedProtocol();
  return std::shared_ptr<TLChannel>(new TLChannel(std::move(protocol), std::move(delegate)));
}

TLChannel::TLChannel(std::shared_ptr<TLProtocol> protocol,
                     std::weak_ptr<TLChannelDelegate> delegate)
    : protocol_(std::move(protocol)), delegate_(std::move(delegate)) {}

TLChannel::~TLChannel() {
  // Only reachable once the reactor has let go, i.e. the socket was never registered or the
  // channel already ended; this covers a socket handed over after the channel was dropped.
  if (fd_ >= 0) ::close(fd_);
}

// The delegate is held weakly, so this returns null once it is gone; the returned pointer keeps it
// alive only for the caller's use.
std::shared_ptr<TLChannelDelegate> TLChannel::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void TLChannel::setDelegate(std::weak_ptr<TLChannelDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::any TLChannel::userInfo() const {
  std::lock_guard lock(mutex_);
  return userInfo_;
}

void TLChannel::setUserInfo(std::any userInfo) {
  // Declared before the lock so the replaced value is destroyed after the mutex is released, and
  // its destructor never runs under the lock.
  std::any previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(userInfo_, std::move(userInfo));
}

// Read only when startTCPConnect begins an attempt; changing it later does not affect a timer
// already scheduled, and USB connects use no timer.
void TLChannel::setConnectTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  connectTimeout_ = seconds;
}

// Set only when a TCP connection completes to a loopback peer; empty for USB and adopted sockets,
// other addresses, or when the owner could not be learned.
std::optional<std::uint32_t> TLChannel::peerOwner() const {
  std::lock_guard lock(mutex_);
  return peerOwner_;
}

// A connection with a pending close already counts as disconnected.
bool TLChannel::isConnected() const {
  std::lock_guard lock(mutex_);
  return state_ == State::connected && !closeRequested_;
}

// Aliasing constructor: the Source pointer shares ownership with the channel, so the reactor's
// registration keeps the channel alive until end() removes it.
std::shared_ptr<TLReactor::Source> TLChannel::asSource() {
  return std::shared_ptr<TLReactor::Source>(shared_from_this(),
                                            static_cast<TLReactor::Source*>(this));
}

bool TLChannel::closeRequested() const {
  std::lock_guard lock(mutex_);
  return closeRequested_;
}

// Send results are posted rather than called, so a callback never runs inside the caller's
// sendFrame.
void TLChannel::deliverLater(SendCallback callback, std::error_code error) {
  if (!callback) return;
  reactor().post([callback = std::move(callback), error] { callback(error); });
}

// The callbacks are moved into the channel only on success; on refusal they stay in the caller's
// variables and are posted with ECANCELED if the channel is ending or closing, or EISCONN if it is
// already connecting or connected.
bool TLChannel::beginConnecting(ConnectCallback& callback,
                                AddressConnectCallback& addressCallback) {
  std::error_code refusal;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::ended || closeRequested_) {
      refusal = posixError(ECANCELED);
    } else if (state_ != State::idle) {
      refusal = posixError(EISCONN);
    } else {
      // Stored with the state change, so a close racing this call always finds them.
      state_ = State::connecting;
      connectCallback_ = std::move(callback);
      addressCallback_ = std::move(addressCallback);
      return true;
    }
  }
  if (callback) deliverLater(std::move(callback), refusal);
  if (addressCallback) {
    reactor().post([addressCallback = std::move(addressCallback), refusal] {
      addressCallback(refusal, std::nullopt);
    });
  }
  return false;
}

// The hub's reply is bounced onto the reactor, so finishUSBConnect runs there whichever thread the
// hub calls back on.
void TLChannel::connectToPort(std::uint16_t port, const std::shared_ptr<TLUSBHub>& hub,
                              std::uint32_t deviceID, ConnectCallback callback) {
  AddressConnectCallback none;
  if (!beginConnecting(callback, none)) return;
  auto self = shared_from_this();
  // Without a hub the attempt still fails asynchronously, through the same path as a hub error.
  if (!hub) {
    reactor().post([self] { self->finishUSBConnect(-1, TLErrorCode::hubUnavailable); });
    return;
  }
  hub->connectToDevice(deviceID, port, [self](int fd, std::error_code error) {
    reactor().post([self, fd, error] { self->finishUSBConnect(fd, error); });
  });
}

// The socket itself is created later, on the reactor, in startTCPConnect.
void TLChannel::connectToPort(std::uint16_t port, std::uint32_t ipv4Address,
                              AddressConnectCallback callback) {
  ConnectCallback none;
  if (!beginConnecting(none, callback)) return;
  auto self = shared_from_this();
  reactor().post([self, port, ipv4Address] { self->startTCPConnect(port, ipv4Address); });
}

// Takes ownership of fd: it is closed here if the channel is not idle or is closing; otherwise the
// state becomes connected at once and registration waits for attachSocket. No connect callback or
// peer owner applies.
void TLChannel::adoptConnectedSocket(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::idle || closeRequested_) {
      ::close(fd);
      return;
    }
    state_ = State::connected;
  }
  auto self = shared_from_this();
  reactor().post([self, fd] { self->attachSocket(fd); });
}

void TLChannel::startTCPConnect(std::uint16_t port, std::uint32_t ipv4Address) {
  double timeout;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::connecting) return;
    if (closeRequested_) {
      // The close that was requested meanwhile ends the attempt.
      return;
    }
    timeout = connectTimeout_;
  }
  // Kept for finishTCPConnect's loopback check and as the fallback peer address.
  peerAddress_ = ipv4Address;
  peerPort_ = port;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    end(posixError(errno));
    return;
  }
  // Stored before connect so end() closes the socket on every failure path below.
  fd_ = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4Address);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is captured at once, before later calls can overwrite it.
  const int connectErrno = result == 0 ? 0 : errno;
  if (result != 0 && connectErrno != EINPROGRESS) {
    end(posixError(connectErrno));
    return;
  }
  // An immediate connect waits for input; a pending one waits for writability, which is how
  // handleEvents learns the connect finished.
  token_ = reactor().add(fd, result == 0 ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, asSource());
  if (token_ == 0) {
    end(posixError(errno));
    return;
  }
  auto self = shared_from_this();
  // The time-out only ends a channel still connecting; timer_ is cleared first so end() does not
  // try to cancel the timer that is running.
  timer_ = reactor().schedule(timeout, [self] {
    self->timer_ = 0;
    bool connecting;
    {
      std::lock_guard lock(self->mutex_);
      connecting = self->state_ == State::connecting;
    }
    if (connecting) self->end(posixError(ETIMEDOUT));
  });
  // A connect that succeeded at once is finished within this call rather than waiting for an
  // event.
  if (result == 0) finishTCPConnect({});
}

void TLChannel::finishTCPConnect(std::error_code error) {
  if (error) {
    end(error);
    return;
  }
  // Any local user may listen on loopback: the owner learns who took the connection before it
  // trusts the peer with anything. The kernel names that user once the peer has accepted, which
  // the connect's completion does not wait for; a peer speaks first, so the connection stays
  // in connecting, reading nothing and sending nothing, until its first bytes (or its end)
  // arrive, and the connect time-out still bounds the wait.
  std::optional<std::uint32_t> owner;
  // Only the top octet is compared, so every address sharing kTLLoopbackIPv4's first octet is
  // treated as loopback.
  if (peerAddress_ >> 24 == kTLLoopbackIPv4 >> 24) {
    owner = tcpPeerOwner(fd_);
    // On the first miss it waits once for input, and handleEvents calls back here while still
    // connecting; on that second call a missing owner is accepted and peerOwner_ stays empty.
    if (!owner && !awaitingPeer_) {
      awaitingPeer_ = true;
      // Swapping EPOLLOUT for input interest stops the writable socket from waking the reactor
      // repeatedly while the peer is silent.
      reactor().modify(token_, fd_, EPOLLIN | EPOLLRDHUP);
      return;
    }
  }
  AddressConnectCallback callback;
  {
    std::lock_guard lock(mutex_);
    // A time-out or end may have won the race meanwhile.
    if (state_ != State::connecting) return;
    if (closeRequested_) {
      // Leave it to the pending close, which reports the cancellation.
      return;
    }
    state_ = State::connected;
    peerOwner_ = owner;
    callback = std::move(addressCallback_);
  }
  // Cancelled after the state change; a timer that still fires sees connected and does nothing.
  if (timer_ != 0) {
    reactor().cancel(timer_);
    timer_ = 0;
  }
  // Pings measure the round trip; small frames must not wait for Nagle.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // getpeername's answer replaces the requested address when it succeeds; otherwise the requested
  // one is reported.
  std::optional<TLAddress> peer = TLAddress(peerAddress_, peerPort_);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET) {
    peer = TLAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
  }
  // Resets interest to input, plus output only if wantWrite_ is set, ending the EPOLLOUT wait the
  // connect used.
  updateInterest();
  // The owner learns of the connection before the first frame is read.
  if (callback) callback({}, peer);
  // Frames queued while connecting got no flush, since queueFrame only posts one once connected,
  // so they go out now.
  flushSends();
}

// Owns fd from here: it is closed on every path that does not hand it to attachSocket.
void TLChannel::finishUSBConnect(int fd, std::error_code error) {
  ConnectCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::connecting || closeRequested_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A success without a descriptor is treated as the hub being unavailable.
    if (!error && fd < 0) error = TLErrorCode::hubUnavailable;
    if (!error) {
      state_ = State::connected;
      callback = std::move(connectCallback_);
    }
  }
  if (error) {
    if (fd >= 0) ::close(fd);
    end(error);
    return;
  }
  // The callback runs before the socket is registered, so the owner hears of the connection before
  // any frame is read.
  if (callback) callback({});
  attachSocket(fd);
}

void TLChannel::attachSocket(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected) {
      // Ended before the socket could be registered (a close raced the hand-over).
      ::close(fd);
      return;
    }
  }
  // Hub and adopted descriptors may arrive blocking; the read and write loops rely on EAGAIN, so
  // O_NONBLOCK is forced.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  token_ = reactor().add(fd, EPOLLIN | EPOLLRDHUP, asSource());
  if (token_ == 0) {
    end(posixError(errno));
    return;
  }
  // Sends queued before the socket was registered go out now.
  flushSends();
}

// While connecting, an event means either the connect finished or, once awaitingPeer_ is set, the
// peer spoke or hung up; finishTCPConnect decides either way.
void TLChannel::handleEvents(std::uint32_t events) {
  State state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  if (state == State::connecting) {
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
    // A hang-up with no pending socket error still fails the connect.
    if (socketError == 0 && (events & (EPOLLERR | EPOLLHUP))) socketError = ECONNRESET;
    finishTCPConnect(socketError ? posixError(socketError) : std::error_code{});
    return;
  }
  if (state != State::connected || fd_ < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readAvailable();
  // fd_ is checked again because readAvailable may have ended the channel, which sets it to -1.
  if ((events & EPOLLOUT) && fd_ >= 0) flushSends();
}

void TLChannel::readAvailable() {
  std::array<std::uint8_t, kReadChunk> buffer;
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    // A close requested from a delegate callback stops reading before more bytes reach the
    // delegate.
    if (closeRequested()) return;
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count > 0) {
      // During feed the decoder calls frameHeaderReceived and frameReceived on this channel.
      switch (decoder_.feed(std::span(buffer.data(), static_cast<std::size_t>(count)), *this)) {
        case TLFrameDecoder::Status::failed:
          end(decoder_.error());
          return;
        // A callback asked for a close; the end() that close() posted finishes the channel.
        case TLFrameDecoder::Status::stopped:
          return;
        case TLFrameDecoder::Status::more:
          continue;
      }
    }
    // End of stream between frames is a clean end; in the middle of a frame it ends with
    // truncatedFrame.
    if (count == 0) {
      end(decoder_.atFrameBoundary() ? std::error_code{}
                                     : std::error_code(TLErrorCode::truncatedFrame));
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    end(posixError(errno));
    return;
  }
}

// Each delegate call may close the channel, so a check after each returns stop and the decoder
// goes no further. Without a delegate every frame is skipped.
TLFrameDisposition TLChannel::frameHeaderReceived(const TLFrameHeader& header) {
  auto delegate = this->delegate();
  if (!delegate) return TLFrameDisposition::skip;
  const auto self = shared_from_this();
  const bool accepted =
      delegate->shouldAcceptFrame(self, header.type, header.tag, header.payloadSize);
  if (closeRequested()) return TLFrameDisposition::stop;
  if (!accepted) return TLFrameDisposition::skip;
  const bool read = delegate->shouldReadPayload(self, header.type, header.tag, header.payloadSize);
  if (closeRequested()) return TLFrameDisposition::stop;
  return read ? TLFrameDisposition::accept : TLFrameDisposition::discard;
}

// The delegate gets a pointer to this call's own payload; returning false stops the decoder once
// the delegate has closed the channel.
bool TLChannel::frameReceived(const TLFrameHeader& header, TLData payload) {
  if (auto delegate = this->delegate()) {
    delegate->didReceiveFrame(shared_from_this(), header.type, header.tag, &payload);
  }
  return !closeRequested();
}

void TLChannel::sendFrame(std::uint32_t type, std::uint32_t tag, std::optional<TLData> payload,
                          SendCallback callback) {
  // The size is checked before the 32-bit cast below, so it never truncates; a missing payload
  // sends a header with size 0.
  if (payload && payload->size() > kTLMaxPayloadSize) {
    deliverLater(std::move(callback), posixError(EMSGSIZE));
    return;
  }
  const auto size = static_cast<std::uint32_t>(payload ? payload->size() : 0);
  queueFrame({encodeFrameHeader({kTLProtocolVersion, type, tag, size}),
              payload ? std::move(*payload) : TLData(), 0, std::move(callback)});
}

// The borrowed bytes stay valid while owner is held; the frame keeps owner until it is written or
// dropped, and the caller's thread may write it inline.
void TLChannel::sendFrame(std::uint32_t type, std::uint32_t tag,
                          std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner,
                          SendCallback callback) {
  if (bytes.size() > kTLMaxPayloadSize) {
    owner.reset();  // let go before the callback can run
    deliverLater(std::move(callback), posixError(EMSGSIZE));
    return;
  }
  const auto size = static_cast<std::uint32_t>(bytes.size());
  queueFrame({encodeFrameHeader({kTLProtocolVersion, type, tag, size}), TLData(), 0,
              std::move(callback), bytes, std::move(owner)},
             /*mayWriteInline=*/true);
}

namespace {

// Writes what the socket takes of the rest of `header` and `payload` past `written` bytes.
ssize_t writeSome(int fd, const std::array<std::uint8_t, kTLFrameHeaderSize>& header,
                  std::span<const std::uint8_t> payload, std::size_t written) {
  iovec parts[2];
  int partCount = 0;
  // written counts header and payload bytes together; for example, once it exceeds the header size
  // by 4, only the payload from offset 4 is sent.
  if (written < kTLFrameHeaderSize) {
    // sendmsg only reads through the pointers.
    parts[partCount++] = {const_cast<std::uint8_t*>(header.data()) + written,
                          kTLFrameHeaderSize - written};
    written = 0;
  } else {
    written -= kTLFrameHeaderSize;
  }
  if (written < payload.size()) {
    parts[partCount++] = {const_cast<std::uint8_t*>(payload.data()) + written,
                          payload.size() - written};
  }
  // Nothing left to send returns 0, which callers treat as no progress.
  if (partCount == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(partCount);
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE.
  ssize_t count = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  // Descriptors that are not sockets fall back to writev, which takes no MSG_NOSIGNAL.
  if (count < 0 && errno == ENOTSOCK) count = ::writev(fd, parts, partCount);
  return count;
}

}  // namespace

// Frames queued while connecting just wait; once connected, flushPosted_ lets only one posted
// flush be pending at a time.
void TLChannel::queueFrame(PendingFrame frame, bool mayWriteInline) {
  std::error_code refusal;
  bool postFlush = false;
  PendingFrame* inlineFrame = nullptr;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle || state_ == State::ended) {
      refusal = posixError(ENOTCONN);
    } else if (closeRequested_) {
      refusal = posixError(ECANCELED);
    } else {
      sendQueue_.push_back(std::move(frame));
      // Alone in the queue, with no flush on its way: nobody else is writing.
      if (mayWriteInline && state_ == State::connected && inlineFd_ >= 0 && !flushPosted_ &&
          !inlineWriting_ && sendQueue_.size() == 1) {
        inlineWriting_ = true;
        // The pointer stays valid once the lock is released: deque::push_back keeps references,
        // and only the writing thread pops.
        inlineFrame = &sendQueue_.front();
        // inlineFd_ is set by flushSends once connected and cleared by end, so an inline write
        // never starts before the first flush or after end.
        fd = inlineFd_;
      } else if (state_ == State::connected && !flushPosted_) {
        flushPosted_ = true;
        postFlush = true;
      }
    }
  }
  if (refusal) {
    frame.owner.reset();  // let go before the callback can run
    deliverLater(std::move(frame.callback), refusal);
    return;
  }
  if (inlineFrame) {
    writeInline(*inlineFrame, fd);
    return;
  }
  if (postFlush) {
    auto self = shared_from_this();
    reactor().post([self] { self->flushSends(); });
  }
}

// Runs on the sending thread with inlineWriting_ set, which makes flushSends return and end()
// wait, so the socket and frame stay in place during the write.
void TLChannel::writeInline(PendingFrame& frame, int fd) {
  ssize_t count;
  do {
    count = writeSome(fd, frame.header, frame.bytes(), frame.written);
  } while (count < 0 && errno == EINTR);
  // A write the socket refused (full, or failed) is left to the reactor, which waits for room or
  // ends the channel with the error.
  if (count > 0) frame.written += static_cast<std::size_t>(count);
  // A partial write leaves the frame at the front with written advanced, and the flush posted
  // below finishes it.
  const bool whole = frame.written == kTLFrameHeaderSize + frame.bytes().size();
  SendCallback callback;
  bool postFlush = false;
  {
    std::lock_guard lock(mutex_);
    if (whole) {
      callback = std::move(frame.callback);
      sendQueue_.pop_front();  // the frame: nobody else takes frames while this thread writes
    }
    inlineWriting_ = false;
    if (!sendQueue_.empty() && !flushPosted_) {
      flushPosted_ = true;
      postFlush = true;
    }
  }
  // Wakes an end() waiting for the inline write to finish.
  inlineDone_.notify_all();
  if (postFlush) {
    auto self = shared_from_this();
    reactor().post([self] { self->flushSends(); });
  }
  if (callback) callback({});
}

// Loops until the queue is empty, the socket is full, or an error ends the channel.
void TLChannel::flushSends() {
  while (true) {
    PendingFrame* frame;
    {
      std::lock_guard lock(mutex_);
      // Cleared on entry so a frame queued from now on posts a fresh flush.
      flushPosted_ = false;
      if (state_ != State::connected || fd_ < 0) return;
      // Publishing the descriptor here is what allows inline writes from sending threads.
      inlineFd_ = fd_;
      // The writing thread posts a flush for whatever it leaves.
      if (inlineWriting_) return;
      if (sendQueue_.empty()) {
        // Queue drained: stop waiting for writability.
        if (wantWrite_) {
          wantWrite_ = false;
          updateInterest();
        }
        return;
      }
      // Only the thread that writes removes frames (this one, unless a sending thread writes
      // inline, which was ruled out above), and deque::push_back keeps references valid.
      frame = &sendQueue_.front();
    }
    const std::span<const std::uint8_t> payload = frame->bytes();
    // Written outside the lock; with two or more frames queued, or flushPosted_ set, queueFrame
    // cannot start an inline write meanwhile.
    const ssize_t count = writeSome(fd_, frame->header, payload, frame->written);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits for EPOLLOUT; handleEvents calls back here once the socket has room.
        if (!wantWrite_) {
          wantWrite_ = true;
          updateInterest();
        }
        return;
      }
      const auto error = posixError(errno);
      // The front frame was mid-write, so it receives the write error; end() gives the rest
      // ECANCELED.
      end(error, error);
      return;
    }
    frame->written += static_cast<std::size_t>(count);
    // Partial write: loop to send the rest.
    if (frame->written < kTLFrameHeaderSize + payload.size()) continue;
    SendCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = std::move(sendQueue_.front().callback);
      sendQueue_.pop_front();
    }
    if (callback) callback({});
  }
}

// Input interest is always kept; output only while a write is blocked.
void TLChannel::updateInterest() {
  if (fd_ < 0 || token_ == 0) return;
  reactor().modify(token_, fd_, EPOLLIN | EPOLLRDHUP | (wantWrite_ ? EPOLLOUT : 0u));
}

// Only marks the close and posts end(); callbacks already running see closeRequested and stop
// instead of reading on.
void TLChannel::close() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::ended || closeRequested_) return;
    closeRequested_ = true;
  }
  auto self = shared_from_this();
  reactor().post([self] { self->end({}); });
}

// A second call waits for any inline write, then returns. Callbacks run outside the lock, after
// the socket is closed.
void TLChannel::end(std::error_code error, std::error_code frontSendError) {
  auto self = shared_from_this();  // the reactor's reference goes below
  State previous;
  std::deque<PendingFrame> unsent;
  ConnectCallback connectCallback;
  AddressConnectCallback addressCallback;
  std::shared_ptr<TLChannelDelegate> delegate;
  {
    std::unique_lock lock(mutex_);
    // A sending thread writing the front frame still uses the socket and the frame.
    inlineDone_.wait(lock, [this] { return !inlineWriting_; });
    if (state_ == State::ended) return;
    inlineFd_ = -1;
    previous = state_;
    state_ = State::ended;
    closeRequested_ = true;
    // Frames are swapped out under the lock so their callbacks can run unlocked.
    unsent.swap(sendQueue_);
    connectCallback = std::move(connectCallback_);
    addressCallback = std::move(addressCallback_);
    delegate = delegate_.lock();
  }
  if (timer_ != 0) {
    reactor().cancel(timer_);
    timer_ = 0;
  }
  if (fd_ >= 0) {
    // Removing the registration drops the reactor's reference from asSource; self keeps the
    // channel alive until this call returns.
    if (token_ != 0) reactor().remove(token_, fd_);
    ::close(fd_);
    fd_ = -1;
    token_ = 0;
  }
  // Only a connect still in progress reports to the connect callbacks, with ECANCELED when no
  // error was given, as after close().
  if (previous == State::connecting) {
    const auto connectError = error ? error : posixError(ECANCELED);
    if (connectCallback) connectCallback(connectError);
    if (addressCallback) addressCallback(connectError, std::nullopt);
  }
  bool front = true;
  for (auto& frame : unsent) {
    // Only the first unsent frame may carry frontSendError; every other frame hears ECANCELED.
    const auto sendError = front && frontSendError ? frontSendError : posixError(ECANCELED);
    front = false;
    SendCallback callback = std::move(frame.callback);
    frame.owner.reset();  // a borrowed payload is let go before its sender hears
    if (callback) callback(sendError);
  }
  // didEnd fires only for channels that were connected, with an empty error after a clean close; a
  // failed connect reports through its connect callback alone.
  if (previous == State::connected && delegate) delegate->didEnd(self, error);
}

}  // namespace platform
