#pragma once

#include <any>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "platform/tether/tl_address.h"
#include "platform/tether/tl_protocol.h"
#include "platform/tether/tl_reactor.h"
#include "platform/tether/tl_wire_format.h"

namespace platform {

class TLChannel;
class TLUSBHub;

// What a channel tells its owner. Every call arrives on the reactor thread (TLReactor), one at a
// time, and may call back into the channel (send, close).
class TLChannelDelegate {
 public:
  virtual ~TLChannelDelegate() = default;
  // Asked as soon as a frame's header has arrived. A refused frame's payload streams past
  // without being buffered.
  virtual bool shouldAcceptFrame(const std::shared_ptr<TLChannel>& channel, std::uint32_t type,
                                 std::uint32_t tag, std::uint32_t payloadSize);
  // Asked of an accepted frame: whether its payload is gathered and handed over. When not, the
  // payload streams past in the channel's read chunks and the frame arrives with an empty one,
  // so a frame whose content is ignored never costs its size in memory.
  virtual bool shouldReadPayload(const std::shared_ptr<TLChannel>& channel, std::uint32_t type,
                                 std::uint32_t tag, std::uint32_t payloadSize);
  // `payload` is null when the frame has none; a frame read from the wire always has one,
  // possibly empty.
  virtual void didReceiveFrame(const std::shared_ptr<TLChannel>& channel, std::uint32_t type,
                               std::uint32_t tag, const TLData* payload) = 0;
  // The channel ended: closed by us (no error), closed by the peer between frames (no error),
  // or broken (the error). Called exactly once for every channel that got connected.
  virtual void didEnd(const std::shared_ptr<TLChannel>& channel, std::error_code error);
};

// A framed, bidirectional connection to a peer: over the USB multiplexer, over TCP, or over a
// socket handed in. Thread-safe; all I/O and every callback run on the reactor thread.
class TLChannel : public std::enable_shared_from_this<TLChannel>,
                  private TLReactor::Source,
                  private TLFrameSink {
 public:
  using ConnectCallback = std::function<void(std::error_code)>;
  using AddressConnectCallback =
      std::function<void(std::error_code, std::optional<TLAddress> peer)>;
  using SendCallback = std::function<void(std::error_code)>;

  static constexpr double kDefaultConnectTimeout = 5.0;

  // A channel of `protocol` (the shared protocol when null), not yet connected.
  static std::shared_ptr<TLChannel> make(std::shared_ptr<TLProtocol> protocol = nullptr,
                                         std::weak_ptr<TLChannelDelegate> delegate = {});
  ~TLChannel() override;

  const std::shared_ptr<TLProtocol>& protocol() const { return protocol_; }
  std::shared_ptr<TLChannelDelegate> delegate() const;
  void setDelegate(std::weak_ptr<TLChannelDelegate> delegate);
  // Anything the owner wants kept with the channel.
  std::any userInfo() const;
  void setUserInfo(std::any userInfo);

  // Connects to `port` on a device of the USB hub. The callback gets no error on success.
  void connectToPort(std::uint16_t port, const std::shared_ptr<TLUSBHub>& hub,
                     std::uint32_t deviceID, ConnectCallback callback);
  // Connects over TCP to an IPv4 address (host byte order) without blocking; an attempt that
  // takes longer than the connect time-out fails with ETIMEDOUT.
  void connectToPort(std::uint16_t port, std::uint32_t ipv4Address,
                     AddressConnectCallback callback);
  void setConnectTimeout(double seconds);
  // Takes over a connected stream socket (an accepted connection, a tunnel, one end of a
  // socket pair); the channel owns it from now on.
  void adoptConnectedSocket(int fd);

  bool isConnected() const;
  // Who the peer is, for a TCP connection to a loopback address: the uid the kernel lists for the
  // socket that accepted it (see tl_peer_owner.h), known before the connect completes. None for
  // other peers and when the kernel does not say.
  std::optional<std::uint32_t> peerOwner() const;

  // Queues one frame. Frames go out whole and in the order they were queued, whatever thread
  // queues them. The callback runs exactly once: no error once the frame is written, ECANCELED
  // when the channel closed first, ENOTCONN when it was not connected, EMSGSIZE for a payload
  // over the limit, or the write error.
  void sendFrame(std::uint32_t type, std::uint32_t tag, std::optional<TLData> payload,
                 SendCallback callback = {});
  // The same with a payload the channel does not copy: `bytes` stay valid while `owner` lives,
  // and the channel keeps `owner` until the frame is written or dropped. For payloads made in
  // buffers of their own (an encoded image), which a copy would cost an allocation and a pass
  // over every byte. When nothing is queued before it, the frame is written at once on the
  // calling thread (what the socket does not take at once is left to the reactor), saving the
  // reactor thread's wake-up; the callback may then run on the calling thread before this
  // returns, so the caller must not hold a lock the callback takes.
  void sendFrame(std::uint32_t type, std::uint32_t tag, std::span<const std::uint8_t> bytes,
                 std::shared_ptr<const void> owner, SendCallback callback = {});

  // Ends the channel: queued sends fail with ECANCELED, a pending connect with ECANCELED, and a
  // connected channel reports `didEnd` without an error. Idempotent; safe from any thread and
  // from inside the channel's own callbacks.
  void close();

 private:
  enum class State { idle, connecting, connected, ended };
  struct PendingFrame {
    std::array<std::uint8_t, kTLFrameHeaderSize> header;
    TLData payload;
    std::size_t written = 0;
    SendCallback callback;
    // A payload borrowed from `owner` instead of held in `payload`.
    std::span<const std::uint8_t> borrowed = {};
    std::shared_ptr<const void> owner = {};
    std::span<const std::uint8_t> bytes() const {
      return borrowed.empty() ? std::span<const std::uint8_t>(payload) : borrowed;
    }
  };
  void queueFrame(PendingFrame frame, bool mayWriteInline = false);
  // Writes what the socket takes of the queue's only frame, on the calling thread.
  void writeInline(PendingFrame& frame, int fd);

  TLChannel(std::shared_ptr<TLProtocol> protocol, std::weak_ptr<TLChannelDelegate> delegate);

  // Reactor thread only.
  void handleEvents(std::uint32_t events) override;
  TLFrameDisposition frameHeaderReceived(const TLFrameHeader& header) override;
  bool frameReceived(const TLFrameHeader& header, TLData payload) override;
  void startTCPConnect(std::uint16_t port, std::uint32_t ipv4Address);
  void finishTCPConnect(std::error_code error);
  void finishUSBConnect(int fd, std::error_code error);
  bool beginConnecting(ConnectCallback& callback, AddressConnectCallback& addressCallback);
  void attachSocket(int fd);
  void readAvailable();
  void flushSends();
  void updateInterest();
  void end(std::error_code error, std::error_code frontSendError = {});
  bool closeRequested() const;
  std::shared_ptr<TLReactor::Source> asSource();
  void deliverLater(SendCallback callback, std::error_code error);

  const std::shared_ptr<TLProtocol> protocol_;

  mutable std::mutex mutex_;
  State state_ = State::idle;
  bool closeRequested_ = false;
  bool flushPosted_ = false;
  // A sending thread is writing the front frame itself: the reactor leaves the queue alone and
  // does not end the channel (close the socket, drop the queue) until it is done.
  bool inlineWriting_ = false;
  std::condition_variable inlineDone_;
  // The connected socket, for sending threads; -1 before it is registered and once ended.
  int inlineFd_ = -1;
  std::weak_ptr<TLChannelDelegate> delegate_;
  std::any userInfo_;
  std::deque<PendingFrame> sendQueue_;
  double connectTimeout_ = kDefaultConnectTimeout;
  std::optional<std::uint32_t> peerOwner_;

  // Owned by the reactor thread (set before the socket is registered).
  int fd_ = -1;
  TLReactor::Token token_ = 0;
  TLReactor::Token timer_ = 0;
  bool wantWrite_ = false;
  std::uint32_t peerAddress_ = 0;
  std::uint16_t peerPort_ = 0;
  // Connected over loopback, waiting for the peer to accept before the connect completes.
  bool awaitingPeer_ = false;
  AddressConnectCallback addressCallback_;
  ConnectCallback connectCallback_;
  TLFrameDecoder decoder_;
};

}  // namespace platform
