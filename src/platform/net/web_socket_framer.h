#pragma once

// Web-socket framing over a byte transport, with wslay making and reading the frames. wslay
// 1.1.1 enforces most of RFC 6455 section 5 itself (masked server frames, reserved bits and
// opcodes, continuation rules, close codes, the message bound, UTF-8 of texts and close
// reasons, each answered with the right close code). This layer adds what it lacks:
// - a close frame whose payload is one byte is a protocol error (wslay takes it as a close
//   without status);
// - wslay checks a close reason's UTF-8 piece by piece, skipping the first two bytes of every
//   piece it is handed (meant for the status code, which only the first piece holds): a close
//   frame that arrives in several reads is refused with 1007 when a piece starts inside a
//   character, or let through unchecked. And it refuses the close codes registered after
//   RFC 6455 (1012 service restart, 1013 try again later, 1014 bad gateway) with 1002. A close
//   frame wslay refuses is therefore read to its end here and judged whole, code then reason:
//   a valid one is reported and echoed with its reason, an invalid one answered with the code
//   that says why. One it accepts has its reason checked again whole. Only a whole frame is
//   ever reported as a close;
// - a malformed frame header (a control frame over 125 bytes or without FIN, a length not in
//   its shortest form or with the top bit set) makes wslay fail and queue a close without
//   status; the close that goes out carries 1002 instead;
// - wslay does not say which rule a frame broke: the first bytes of the frame it refused are
//   kept (frame boundaries follow from the lengths wslay reports) and named here;
// - data messages are framed here, not by wslay: wslay copies a queued message whole and masks
//   it a byte at a time into a 4 KiB buffer, which for a 1 MiB message cost more than the
//   socket's own work. Here the payload is masked a word at a time straight into the output
//   batch. wslay's own frames (pongs, closes) go between ours, never inside one, as wslay
//   itself would send them;
// - received data messages are gathered here from wslay's frame callbacks (wslay buffers
//   none): wslay would keep each fragment in a chunk of its own and copy them all into one
//   buffer at the end, which this layer then copied again into the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/url_error.h"
#include "platform/net/web_socket_message.h"

struct wslay_event_context;

namespace platform::net_detail {

class WebSocketFramer {
 public:
  using Message = URLSessionWebSocketMessage;

  // What the socket's bytes go through. Both answer the bytes moved, `wouldBlock` (0) when
  // nothing can move now, `ended` when the peer closed the stream (reads only), `failed` on an
  // error.
  static constexpr std::ptrdiff_t wouldBlock = 0;
  static constexpr std::ptrdiff_t ended = -1;
  static constexpr std::ptrdiff_t failed = -2;
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) = 0;
    virtual std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t size) = 0;
  };
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void onMessage(Message message) = 0;
    virtual void onPong(const std::vector<std::uint8_t>& payload) = 0;
    // A valid close frame from the peer: its code (1005 when it had none) and reason.
    virtual void onClose(int code, std::optional<std::vector<std::uint8_t>> reason) = 0;
    // All bytes of the data message queued with `identifier` are in the transport.
    virtual void onSent(std::uint64_t identifier) = 0;
  };

  // Why the peer's frames ended the socket.
  struct Failure {
    int closeCode;  // what our close frame says: 1002, 1007 or 1009
    URLError::Code error;
    std::string detail;
  };

  WebSocketFramer(Transport& transport, Handler& handler, std::uint64_t maximumMessageSize);
  ~WebSocketFramer();
  WebSocketFramer(const WebSocketFramer&) = delete;
  WebSocketFramer& operator=(const WebSocketFramer&) = delete;

  // Queues a data message; `onSent(identifier)` follows once it is written. False (nothing
  // queued) once a close was queued or sent.
  bool queueMessage(Message message, std::uint64_t identifier);
  bool queuePing(const std::vector<std::uint8_t>& payload);
  // `code` 0 sends a close without status (and without reason).
  bool queueClose(int code, const std::vector<std::uint8_t>& reason);

  // Moves bytes both ways until neither can move. Messages, pongs and the peer's close go to
  // the handler meanwhile. After a close or a failure reading goes on, dropping what comes,
  // until the peer ends the stream.
  void pump();

  bool wantWrite() const;
  // Frames owed to the peer (pongs among them) pass the bound: nothing more is read until the
  // peer takes some.
  bool outputBacklogged() const;
  bool closeReceived() const;
  bool peerEnded() const { return peerEnded_; }
  bool transportFailed() const { return transportFailed_; }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  friend struct WslayGlue;
  void receive();
  void send();
  void fail(int closeCode, URLError::Code error, std::string detail, bool replaceClose);
  // What wslay writes goes through here. wslay hands a frame's header apart from its payload,
  // and a masked payload 4 KiB at a time; each write would leave in a segment of its own
  // (libcurl turns Nagle's algorithm off), so the peer would wake for every piece, and a 1 MiB
  // message would cost 256 system calls. Its pieces are therefore gathered, reported written,
  // and go out in batches of up to `kOutputBatch` bytes.
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t size);
  // Writes the gathered bytes; false when some could not go.
  bool writeOutput();
  // Writes them once wslay has nothing left to follow them; false when some could not go.
  bool flushOutput(wslay_event_context* context);
  std::string ruleBroken() const;
  // wslay refused the close frame being read: its own close must not go out; the frame is read
  // to its end here, then judged.
  bool closeRefused() const;
  void takeOverClose();
  void gatherClose();
  void judgeClose();
  // Our own close goes out through a second context, as wslay's would say the wrong thing.
  void startCloser(int code, const std::vector<std::uint8_t>& reason);

  // What a fragment costs in wslay's keeping besides its payload, counted against the message
  // bound: a chunk of its own, whose 24-byte head and the allocator's header and rounding come
  // to 32 to 56 bytes. The top of that is charged; more would refuse messages under the bound
  // sent in small fragments.
  static constexpr std::uint64_t kFragmentCost = 56;
  // A message's keeping may cost this many times the bound on its length (which wslay holds to
  // exactly), so that a message of the bound's length in ordinary fragments still arrives.
  static constexpr std::uint64_t kCostPerBoundByte = 2;
  static constexpr std::size_t kMaximumQueuedFrames = 1024;
  static constexpr std::size_t kMaximumQueuedBytes = 1024 * 1024;

  Transport& transport_;
  Handler& handler_;
  const std::uint64_t maximumMessageSize_;
  wslay_event_context* context_ = nullptr;
  // Sends our own close when wslay's queued one would say the wrong thing.
  wslay_event_context* closer_ = nullptr;
  // Messages to send; the front one is in flight while `inFlight_` names it.
  std::deque<std::pair<Message, std::uint64_t>> outgoing_;
  std::optional<std::uint64_t> inFlight_;
  // The data frame being written: how much of it went into the output batch.
  struct DataFrame {
    bool headerWritten = false;
    std::size_t payloadWritten = 0;
    std::array<std::uint8_t, 4> mask{};
  };
  std::optional<DataFrame> dataFrame_;
  // Starts the front message's frame when nothing of wslay's waits before it.
  bool startDataFrame();
  // Puts the rest of the data frame into the output batch, writing full batches; false when
  // the transport took no more.
  bool writeDataFrame();
  // Room for up to `want` more bytes at the end of the output batch, writing a full batch
  // first; 0 when the transport would not take it.
  std::size_t outputRoom(std::size_t want);
  void drawMask(std::uint8_t* buffer, std::size_t size);
  // The data message being received, gathered from its frames' chunks.
  bool assemblingText_ = false;
  std::string assembledText_;
  std::vector<std::uint8_t> assembledData_;
  void messageChunk(const std::uint8_t* bytes, std::size_t size);
  void messageEnded();
  bool peerEnded_ = false;
  bool transportFailed_ = false;
  std::optional<Failure> failure_;
  // The payload of the close frame being (or last) read, where it starts in the stream, and
  // whether it is one wslay refused that this layer accepted.
  std::vector<std::uint8_t> closePayload_;
  std::uint64_t closePayloadStart_ = 0;
  bool closeAccepted_ = false;
  // A close frame wslay refused is being read to its end: its payload's length.
  std::optional<std::uint64_t> gatheringClose_;
  // The frame being read, for naming a broken rule.
  struct FrameStart {
    bool fin = false;
    int rsv = 0;
    int opcode = 0;
    std::uint64_t length = 0;
  };
  std::optional<FrameStart> lastFrame_;  // started and not yet ended
  std::optional<FrameStart> lastEnded_;  // ended, with no frame started since
  // The bytes of the frames wslay has not accepted yet, from `windowStart_` on, so that a
  // header it refuses can be named. Only what follows the frame being read is kept, or the
  // payload of a close frame being read.
  std::vector<std::uint8_t> window_;
  std::uint64_t windowStart_ = 0;
  std::uint64_t frameStartPosition_ = 0;  // of the next (or current) frame
  std::uint64_t frameEndPosition_ = 0;    // of the current frame
  // Keeps what of the bytes just read may still have to be named (or, of a close frame, judged).
  void keepWindow(const std::uint8_t* bytes, std::size_t size);
  std::uint64_t keptFrom() const;
  void keepWindowFrom(std::uint64_t position);
  std::string refusedHeader() const;
  bool inFragmentedMessage_ = false;
  std::uint64_t messageLength_ = 0;
  std::uint64_t messageCost_ = 0;  // payload and fragments' keeping, of the message being read
  std::vector<std::uint8_t> drain_;
  static constexpr std::size_t kOutputBatch = 64 * 1024;
  std::vector<std::uint8_t> output_;  // reported written to wslay, not yet to the transport
  std::size_t outputSent_ = 0;        // of `output_`, taken by the transport already
  std::array<std::uint8_t, 256> masks_{};
  std::size_t maskUsed_ = masks_.size();
};

}  // namespace platform::net_detail
