#include "platform/net/web_socket_framer.h"

#include <sys/random.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/string_encoding.h"
#include "platform/foundation/utf8.h"

namespace platform::net_detail {

namespace {

// What is wrong with a close frame's whole payload, if anything: the close code ours says it
// with and why. The codes wslay knows and the three registered after RFC 6455 are valid.
std::optional<std::pair<int, std::string>> closeProblem(const std::vector<std::uint8_t>& payload) {
  if (payload.size() == 1) return {{1002, "the server sent a close frame with a one-byte payload"}};
  if (payload.size() < 2) return std::nullopt;
  const int code = payload[0] << 8 | payload[1];
  if (!((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
        (code >= 3000 && code <= 4999))) {
    return {{1002, "the server sent a close frame with an invalid close code"}};
  }
  const std::vector<std::uint8_t> reason(payload.begin() + 2, payload.end());
  if (!reason.empty() && !StringEncoding(StringEncoding::utf8).decode(reason)) {
    return {{1007, "the server sent a close reason that is not UTF-8"}};
  }
  return std::nullopt;
}

}  // namespace

struct WslayGlue {
  static WebSocketFramer& framer(void* data) { return *static_cast<WebSocketFramer*>(data); }

  static ssize_t recv(wslay_event_context_ptr context, std::uint8_t* buffer, std::size_t size, int,
                      void* data) {
    auto& self = framer(data);
    // One call of wslay's reads on while bytes come: the backlog is checked per read.
    if (self.outputBacklogged()) {
      wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    const std::ptrdiff_t n = self.transport_.read(buffer, size);
    if (n > 0) {
      self.keepWindow(buffer, static_cast<std::size_t>(n));
      return n;
    }
    if (n == WebSocketFramer::ended) self.peerEnded_ = true;
    if (n == WebSocketFramer::failed) self.transportFailed_ = true;
    wslay_event_set_error(context, n == WebSocketFramer::wouldBlock ? WSLAY_ERR_WOULDBLOCK
                                                                    : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  static ssize_t send(wslay_event_context_ptr context, const std::uint8_t* bytes, std::size_t size,
                      int, void* data) {
    auto& self = framer(data);
    const std::ptrdiff_t n = self.write(bytes, size);
    if (n > 0) return n;
    if (n != WebSocketFramer::wouldBlock) self.transportFailed_ = true;
    wslay_event_set_error(context, n == WebSocketFramer::wouldBlock ? WSLAY_ERR_WOULDBLOCK
                                                                    : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  // Every frame we send takes four bytes of mask; they come from the kernel's generator a few
  // hundred at a time rather than by one system call per frame. Each byte is used once.
  static int genmask(wslay_event_context_ptr, std::uint8_t* buffer, std::size_t size, void* data) {
    framer(data).drawMask(buffer, size);
    return 0;
  }

  static void frameStart(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg,
                         void* data) {
    auto& self = framer(data);
    self.lastFrame_ =
        WebSocketFramer::FrameStart{arg->fin != 0, arg->rsv, arg->opcode, arg->payload_length};
    self.lastEnded_.reset();
    if (arg->opcode == WSLAY_CONNECTION_CLOSE) self.closePayload_.clear();
    // Server frames are unmasked and their lengths minimal, so the header's size follows.
    const std::uint64_t length = arg->payload_length;
    const std::uint64_t header = 2 + (length < 126 ? 0 : length < 65536 ? 2 : 8);
    self.frameEndPosition_ = self.frameStartPosition_ + header + length;
    if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
      self.closePayloadStart_ = self.frameStartPosition_ + header;
    }
    self.keepWindowFrom(self.keptFrom());
    if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) {
      self.messageLength_ = arg->payload_length;
      self.messageCost_ = 0;
      self.assemblingText_ = arg->opcode == WSLAY_TEXT_FRAME;
      self.assembledText_.clear();
      self.assembledData_.clear();
      // Room for the whole frame at once, within the bound (a longer one is refused below).
      const std::size_t room =
          static_cast<std::size_t>(std::min(arg->payload_length, self.maximumMessageSize_));
      if (self.assemblingText_) {
        self.assembledText_.reserve(room);
      } else {
        self.assembledData_.reserve(room);
      }
    } else if (arg->opcode == WSLAY_CONTINUATION_FRAME) {
      self.messageLength_ += arg->payload_length;
    }
    if ((arg->opcode & 0x08) == 0 && !self.failure_ &&
        self.messageLength_ > self.maximumMessageSize_) {
      wslay_event_shutdown_read(self.context_);
      self.fail(1009, URLError::Code::dataLengthExceedsMaximum,
                "a message from the server exceeds the maximum of " +
                    std::to_string(self.maximumMessageSize_) + " bytes",
                true);
      return;
    }
    if ((arg->opcode & 0x08) == 0 && !self.failure_) {
      // wslay keeps each fragment in a chunk of its own: a message of tiny fragments costs
      // many times its length. Past the bound reading stops before this fragment's chunk is
      // followed by another.
      self.messageCost_ += arg->payload_length;
      if (arg->opcode == WSLAY_CONTINUATION_FRAME) {
        self.messageCost_ += WebSocketFramer::kFragmentCost;
      }
      if (self.messageCost_ > WebSocketFramer::kCostPerBoundByte * self.maximumMessageSize_) {
        wslay_event_shutdown_read(self.context_);
        self.fail(1009, URLError::Code::dataLengthExceedsMaximum,
                  "a message from the server exceeds the maximum of " +
                      std::to_string(self.maximumMessageSize_) + " bytes",
                  true);
      }
    }
  }

  static void frameChunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg,
                         void* data) {
    auto& self = framer(data);
    if (!self.lastFrame_) return;
    const int opcode = self.lastFrame_->opcode;
    if ((opcode & 0x08) == 0) return self.messageChunk(arg->data, arg->data_length);
    // A control frame holds 125 bytes at most (wslay refuses longer ones before this).
    if (opcode == WSLAY_CONNECTION_CLOSE && self.closePayload_.size() + arg->data_length <= 125) {
      self.closePayload_.insert(self.closePayload_.end(), arg->data, arg->data + arg->data_length);
    }
  }

  static void frameEnd(wslay_event_context_ptr, void* data) {
    auto& self = framer(data);
    bool messageEnded = false;
    if (self.lastFrame_) {
      const int opcode = self.lastFrame_->opcode;
      if (opcode == WSLAY_TEXT_FRAME || opcode == WSLAY_BINARY_FRAME) {
        self.inFragmentedMessage_ = !self.lastFrame_->fin;
        messageEnded = self.lastFrame_->fin;
      } else if (opcode == WSLAY_CONTINUATION_FRAME && self.lastFrame_->fin) {
        self.inFragmentedMessage_ = false;
        messageEnded = true;
      }
    }
    if (messageEnded) self.messageEnded();
    self.lastEnded_ = self.lastFrame_;
    self.lastFrame_.reset();
    self.frameStartPosition_ = self.frameEndPosition_;
  }

  static void message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* data) {
    auto& self = framer(data);
    if (self.failure_) return;
    const std::uint8_t* bytes = arg->msg;
    // Data messages are gathered from their frames (wslay buffers none of them).
    switch (arg->opcode) {
      case WSLAY_PONG:
        self.handler_.onPong(std::vector<std::uint8_t>(bytes, bytes + arg->msg_length));
        break;
      case WSLAY_CONNECTION_CLOSE: {
        // wslay takes a one-byte payload as no status, and may have skipped some of the reason.
        if (auto problem =
                closeProblem(std::vector<std::uint8_t>(bytes, bytes + arg->msg_length))) {
          self.fail(problem->first, URLError::Code::badServerResponse, problem->second, true);
          return;
        }
        std::optional<std::vector<std::uint8_t>> reason;
        if (arg->msg_length > 2) reason.emplace(bytes + 2, bytes + arg->msg_length);
        self.handler_.onClose(arg->msg_length >= 2 ? arg->status_code : 1005, std::move(reason));
        break;
      }
      default:
        break;  // pings are answered by wslay
    }
  }
};

WebSocketFramer::WebSocketFramer(Transport& transport, Handler& handler,
                                 std::uint64_t maximumMessageSize)
    : transport_(transport), handler_(handler), maximumMessageSize_(maximumMessageSize) {
  wslay_event_callbacks callbacks{
      &WslayGlue::recv,       &WslayGlue::send,     &WslayGlue::genmask, &WslayGlue::frameStart,
      &WslayGlue::frameChunk, &WslayGlue::frameEnd, &WslayGlue::message};
  wslay_event_context_client_init(&context_, &callbacks, this);
  wslay_event_config_set_max_recv_msg_length(context_, maximumMessageSize);
  wslay_event_config_set_no_buffering(context_, 1);
}

void WebSocketFramer::drawMask(std::uint8_t* buffer, std::size_t size) {
  for (std::size_t given = 0; given < size;) {
    if (maskUsed_ == masks_.size()) {
      std::size_t got = 0;
      while (got < masks_.size()) {
        const ssize_t n = getrandom(masks_.data() + got, masks_.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      maskUsed_ = 0;
    }
    const std::size_t n = std::min(size - given, masks_.size() - maskUsed_);
    std::memcpy(buffer + given, masks_.data() + maskUsed_, n);
    maskUsed_ += n;
    given += n;
  }
}

void WebSocketFramer::messageChunk(const std::uint8_t* bytes, std::size_t size) {
  if (failure_) return;
  if (assemblingText_) {
    assembledText_.append(reinterpret_cast<const char*>(bytes), size);
  } else {
    assembledData_.insert(assembledData_.end(), bytes, bytes + size);
  }
}

void WebSocketFramer::messageEnded() {
  if (failure_ || !wslay_event_get_read_enabled(context_)) return;
  if (assemblingText_) {
    // wslay checks a text's UTF-8 as it reads; the whole is checked again before it is handed
    // on, as nothing of it may reach the handler otherwise.
    if (!utf8::isValid(assembledText_)) {
      fail(1007, URLError::Code::badServerResponse, "the server sent text that is not UTF-8", true);
      return;
    }
    handler_.onMessage(Message(std::move(assembledText_)));
    assembledText_ = std::string();
  } else {
    handler_.onMessage(Message(std::move(assembledData_)));
    assembledData_ = std::vector<std::uint8_t>();
  }
}

WebSocketFramer::~WebSocketFramer() {
  if (closer_) wslay_event_context_free(closer_);
  wslay_event_context_free(context_);
}

bool WebSocketFramer::queueMessage(Message message, std::uint64_t identifier) {
  if (closer_ || wslay_event_get_close_sent(context_) || !wslay_event_get_write_enabled(context_)) {
    return false;
  }
  outgoing_.emplace_back(std::move(message), identifier);
  return true;
}

bool WebSocketFramer::writeOutput() {
  while (outputSent_ < output_.size()) {
    const std::ptrdiff_t n =
        transport_.write(output_.data() + outputSent_, output_.size() - outputSent_);
    if (n <= 0) {
      if (n != wouldBlock) transportFailed_ = true;
      return false;
    }
    outputSent_ += static_cast<std::size_t>(n);
  }
  output_.clear();
  outputSent_ = 0;
  return true;
}

bool WebSocketFramer::flushOutput(wslay_event_context* context) {
  // wslay holds back nothing once it has nothing more to write: neither may this layer.
  if (wslay_event_want_write(context)) return true;
  return writeOutput();
}

std::ptrdiff_t WebSocketFramer::write(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t taken = outputRoom(size);
  if (taken == 0) return transportFailed_ ? failed : wouldBlock;
  output_.insert(output_.end(), bytes, bytes + taken);
  return static_cast<std::ptrdiff_t>(taken);
}

bool WebSocketFramer::queuePing(const std::vector<std::uint8_t>& payload) {
  if (closer_) return false;
  wslay_event_msg msg{WSLAY_PING, payload.data(), payload.size()};
  return wslay_event_queue_msg(context_, &msg) == 0;
}

bool WebSocketFramer::queueClose(int code, const std::vector<std::uint8_t>& reason) {
  if (closer_) return false;
  return wslay_event_queue_close(context_, static_cast<std::uint16_t>(code),
                                 code == 0 || reason.empty() ? nullptr : reason.data(),
                                 code == 0 ? 0 : reason.size()) == 0;
}

bool WebSocketFramer::wantWrite() const {
  if (transportFailed_) return false;
  if (outputSent_ < output_.size()) return true;
  if (closer_) return wslay_event_want_write(closer_) != 0;
  return dataFrame_ || wslay_event_want_write(context_) != 0 ||
         (!inFlight_ && !outgoing_.empty() && wslay_event_get_write_enabled(context_));
}

bool WebSocketFramer::closeReceived() const {
  return (wslay_event_get_close_received(context_) != 0 || closeAccepted_) && !failure_;
}

void WebSocketFramer::pump() {
  // What arrived first is reported first; a pong or close echo goes out in the same turn.
  receive();
  send();
}

void WebSocketFramer::receive() {
  if (peerEnded_ || transportFailed_) return;
  if (gatheringClose_) return gatherClose();
  const bool outputPending = wslay_event_want_write(context_) != 0;
  if (failure_ || closer_ || !wslay_event_get_read_enabled(context_)) {
    // Only the end of the stream is of interest now.
    drain_.resize(16 * 1024);
    while (true) {
      const std::ptrdiff_t n = transport_.read(drain_.data(), drain_.size());
      if (n > 0) continue;
      if (n == ended) peerEnded_ = true;
      if (n == failed) transportFailed_ = true;
      return;
    }
  }
  // Pongs and closes wslay owes the peer wait in its queue: while the peer does not read them,
  // neither do we, so that TCP pushes back on a flood of pings.
  if (outputBacklogged()) return;
  const int result = wslay_event_recv(context_);
  if (!failure_ && !closer_ && !wslay_event_get_read_enabled(context_) &&
      !wslay_event_get_close_received(context_) && closeRefused()) {
    return takeOverClose();
  }
  if (result < 0 && !peerEnded_ && !transportFailed_ && !failure_) {
    // wslay rejected a frame header and queued a close without status.
    fail(1002, URLError::Code::badServerResponse, refusedHeader(), !outputPending);
    if (outputPending) wslay_event_shutdown_write(context_);
  }
}

void WebSocketFramer::send() {
  if (transportFailed_) return;
  if (closer_) {
    wslay_event_send(closer_);
    flushOutput(closer_);
    return;
  }
  while (true) {
    if (!dataFrame_) {
      // wslay's own frames go between ours: what it queued meanwhile (a pong, a close) first.
      if (wslay_event_want_write(context_) && wslay_event_send(context_) < 0) break;
      if (!flushOutput(context_) || wslay_event_want_write(context_)) break;
      if (!startDataFrame()) break;
    }
    if (!writeDataFrame() || !writeOutput()) break;
    dataFrame_.reset();
    outgoing_.pop_front();
    const std::uint64_t identifier = *inFlight_;
    inFlight_.reset();
    handler_.onSent(identifier);
  }
  // wslay shut reading after a frame it refused and queued its own close: the code it sent
  // says which rule was broken.
  if (!failure_ && !wslay_event_get_read_enabled(context_) &&
      !wslay_event_get_close_received(context_) && wslay_event_get_close_sent(context_) &&
      !peerEnded_) {
    const int code = wslay_event_get_status_code_sent(context_);
    if (code == 1002 || code == 1007 || code == 1009) {
      failure_ = Failure{code,
                         code == 1009 ? URLError::Code::dataLengthExceedsMaximum
                                      : URLError::Code::badServerResponse,
                         ruleBroken()};
    }
  }
}

bool WebSocketFramer::startDataFrame() {
  if (inFlight_ || outgoing_.empty() || !wslay_event_get_write_enabled(context_) ||
      wslay_event_get_close_sent(context_)) {
    return false;
  }
  inFlight_ = outgoing_.front().second;
  dataFrame_.emplace();
  drawMask(dataFrame_->mask.data(), dataFrame_->mask.size());
  return true;
}

std::size_t WebSocketFramer::outputRoom(std::size_t want) {
  if (output_.size() - outputSent_ >= kOutputBatch && !writeOutput()) return 0;
  if (outputSent_ > 0) {
    // The transport took part of a batch: what is left moves to the front (a batch at most).
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputSent_));
    outputSent_ = 0;
  }
  if (output_.capacity() < kOutputBatch) output_.reserve(kOutputBatch);
  return std::min(want, kOutputBatch - output_.size());
}

namespace {

// Masks `size` bytes of a payload from its byte `offset` on: eight bytes a step, with the mask
// turned to where the step starts.
void maskPayload(std::uint8_t* out, const std::uint8_t* in, std::size_t size, std::size_t offset,
                 const std::array<std::uint8_t, 4>& mask) {
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i)
    turned[i] = mask[(offset + i) % 4];
  std::uint64_t word = 0;
  std::memcpy(&word, turned, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, in + i, 8);
    chunk ^= word;
    std::memcpy(out + i, &chunk, 8);
  }
  for (; i < size; ++i)
    out[i] = in[i] ^ turned[i % 8];
}

}  // namespace

bool WebSocketFramer::writeDataFrame() {
  auto& frame = *dataFrame_;
  const Message& message = outgoing_.front().first;
  const auto* payload = message.isText()
                            ? reinterpret_cast<const std::uint8_t*>(message.text().data())
                            : message.data().data();
  const std::size_t length = message.isText() ? message.text().size() : message.data().size();
  if (!frame.headerWritten) {
    std::uint8_t header[14];
    std::size_t size = 0;
    header[size++] = 0x80 | (message.isText() ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME);
    if (length < 126) {
      header[size++] = 0x80 | static_cast<std::uint8_t>(length);
    } else if (length < 65536) {
      header[size++] = 0x80 | 126;
      header[size++] = static_cast<std::uint8_t>(length >> 8);
      header[size++] = static_cast<std::uint8_t>(length);
    } else {
      header[size++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8)
        header[size++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> shift);
    }
    std::memcpy(header + size, frame.mask.data(), 4);
    size += 4;
    // The header goes whole into a batch.
    if (output_.size() - outputSent_ + size > kOutputBatch && !writeOutput()) return false;
    if (outputRoom(size) < size) return false;
    output_.insert(output_.end(), header, header + size);
    frame.headerWritten = true;
  }
  while (frame.payloadWritten < length) {
    const std::size_t room = outputRoom(length - frame.payloadWritten);
    if (room == 0) return false;
    const std::size_t end = output_.size();
    output_.resize(end + room);
    maskPayload(output_.data() + end, payload + frame.payloadWritten, room, frame.payloadWritten,
                frame.mask);
    frame.payloadWritten += room;
  }
  return true;
}

bool WebSocketFramer::closeRefused() const {
  const auto isClose = [](const std::optional<FrameStart>& frame) {
    return frame && frame->opcode == WSLAY_CONNECTION_CLOSE;
  };
  // Refused while being read (its reason), or once read (its code).
  return isClose(lastFrame_) || (!lastFrame_ && isClose(lastEnded_));
}

void WebSocketFramer::takeOverClose() {
  // wslay's close (1002 or 1007) waits in its queue: it never goes out.
  wslay_event_shutdown_write(context_);
  const std::uint64_t length = (lastFrame_ ? lastFrame_ : lastEnded_)->length;
  gatheringClose_ = length;
  // The piece wslay refused, and what followed it in the same read, were not handed on: they
  // are in the window, which holds a close frame's payload from its start.
  const std::uint64_t from = closePayloadStart_ + closePayload_.size();
  const std::uint64_t to = std::min(closePayloadStart_ + length, windowStart_ + window_.size());
  if (from >= windowStart_ && to > from) {
    const auto begin = window_.begin() + static_cast<std::ptrdiff_t>(from - windowStart_);
    closePayload_.insert(closePayload_.end(), begin,
                         begin + static_cast<std::ptrdiff_t>(to - from));
  }
  gatherClose();
}

void WebSocketFramer::gatherClose() {
  // A control frame's payload holds 125 bytes at most (wslay refuses longer ones at the header).
  std::array<std::uint8_t, 125> buffer{};
  while (closePayload_.size() < *gatheringClose_) {
    const std::ptrdiff_t n = transport_.read(
        buffer.data(), static_cast<std::size_t>(*gatheringClose_ - closePayload_.size()));
    if (n > 0) {
      closePayload_.insert(closePayload_.end(), buffer.data(), buffer.data() + n);
      continue;
    }
    // A stream that ends inside the frame ends without a close.
    if (n == ended) peerEnded_ = true;
    if (n == failed) transportFailed_ = true;
    return;
  }
  gatheringClose_.reset();
  judgeClose();
}

void WebSocketFramer::judgeClose() {
  if (auto problem = closeProblem(closePayload_)) {
    return fail(problem->first, URLError::Code::badServerResponse, problem->second, true);
  }
  const int code = closePayload_.size() >= 2 ? closePayload_[0] << 8 | closePayload_[1] : 1005;
  std::optional<std::vector<std::uint8_t>> reason;
  if (closePayload_.size() > 2) reason.emplace(closePayload_.begin() + 2, closePayload_.end());
  closeAccepted_ = true;
  // The echo carries the reason, as wslay's own echo does.
  startCloser(code == 1005 ? 0 : code, reason.value_or(std::vector<std::uint8_t>()));
  handler_.onClose(code, std::move(reason));
}

void WebSocketFramer::startCloser(int code, const std::vector<std::uint8_t>& reason) {
  wslay_event_shutdown_write(context_);
  wslay_event_callbacks callbacks{
      &WslayGlue::recv, &WslayGlue::send, &WslayGlue::genmask, nullptr, nullptr, nullptr, nullptr};
  wslay_event_context_client_init(&closer_, &callbacks, this);
  wslay_event_queue_close(closer_, static_cast<std::uint16_t>(code),
                          reason.empty() ? nullptr : reason.data(), reason.size());
}

bool WebSocketFramer::outputBacklogged() const {
  return wslay_event_get_queued_msg_count(context_) > kMaximumQueuedFrames ||
         wslay_event_get_queued_msg_length(context_) > kMaximumQueuedBytes;
}

std::string WebSocketFramer::ruleBroken() const {
  const int code = wslay_event_get_status_code_sent(context_);
  if (code == 1009) {
    return "a message from the server exceeds the maximum of " +
           std::to_string(maximumMessageSize_) + " bytes";
  }
  const auto isClose = [](const std::optional<FrameStart>& frame) {
    return frame && frame->opcode == WSLAY_CONNECTION_CLOSE;
  };
  if (code == 1007) {
    return isClose(lastFrame_) || isClose(lastEnded_)
               ? "the server sent a close reason that is not UTF-8"
               : "the server sent text that is not UTF-8";
  }
  if (isClose(lastEnded_)) {
    return "the server sent a close frame with an invalid close code";
  }
  return refusedHeader();
}

void WebSocketFramer::keepWindow(const std::uint8_t* bytes, std::size_t size) {
  // Only what follows the frame being read is kept: the payload of a large frame is skipped
  // rather than copied and dropped.
  const std::uint64_t readEnd = windowStart_ + window_.size();
  const std::uint64_t keep = keptFrom();
  if (keep > readEnd) {
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(keep - readEnd, size));
    window_.clear();
    windowStart_ = readEnd + skipped;
    bytes += skipped;
    size -= skipped;
  }
  window_.insert(window_.end(), bytes, bytes + size);
  keepWindowFrom(keep);
}

std::uint64_t WebSocketFramer::keptFrom() const {
  if (!lastFrame_) return frameStartPosition_;
  return lastFrame_->opcode == WSLAY_CONNECTION_CLOSE ? closePayloadStart_ : frameEndPosition_;
}

void WebSocketFramer::keepWindowFrom(std::uint64_t position) {
  if (position <= windowStart_) return;
  const std::uint64_t drop = std::min<std::uint64_t>(position - windowStart_, window_.size());
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
  windowStart_ += drop;
}

std::string WebSocketFramer::refusedHeader() const {
  if (frameStartPosition_ < windowStart_ ||
      frameStartPosition_ - windowStart_ + 2 > window_.size()) {
    return "the server broke the framing rules";
  }
  const std::uint8_t first = window_[frameStartPosition_ - windowStart_];
  const std::uint8_t second = window_[frameStartPosition_ - windowStart_ + 1];
  const int opcode = first & 0x0F;
  const bool control = (opcode & 0x08) != 0;
  if ((second & 0x80) != 0) return "the server sent a masked frame";
  if ((first & 0x70) != 0) return "the server set reserved bits of a frame";
  if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
    return "the server used the reserved opcode " + std::to_string(opcode);
  }
  if (control && (first & 0x80) == 0) return "the server sent a fragmented control frame";
  if (control && (second & 0x7F) > 125) {
    return "the server sent a control frame longer than 125 bytes";
  }
  if (opcode == WSLAY_CONTINUATION_FRAME && !inFragmentedMessage_) {
    return "the server sent a continuation frame with no message started";
  }
  if (opcode != WSLAY_CONTINUATION_FRAME && !control && inFragmentedMessage_) {
    return "the server started a message inside a fragmented message";
  }
  if ((second & 0x7F) >= 126) {
    return "the server wrote a frame length not in its shortest form or above 2^63";
  }
  return "the server broke the framing rules";
}

void WebSocketFramer::fail(int closeCode, URLError::Code error, std::string detail,
                           bool replaceClose) {
  failure_ = Failure{closeCode, error, std::move(detail)};
  if (!replaceClose || closer_) return;
  // wslay's own queued close would say the wrong thing.
  startCloser(closeCode, {});
}

}  // namespace platform::net_detail
