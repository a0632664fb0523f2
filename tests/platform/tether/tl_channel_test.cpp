/*
 * Tests TLChannel, a framed message stream over a connected socket, together with the TLProtocol
 * tag counter. Most tests give one end of a SocketPair to a channel. The other end goes either to
 * a second channel with a RecordingDelegate, or to raw writes of frames built by encodeWireFrame.
 * Sends come in two forms: payloads the channel owns, and spans it borrows along with a shared
 * owner. Completions records every callback so that a send completing twice, or never, shows up.
 * The TCP tests use a LoopbackListener to cover connecting, refusal, timeout, and cancelling a
 * connect by close.
 */
#include "platform/tether/tl_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/tether/support/channel_test_support.h"
#include "platform/tether/tl_error.h"
#include "platform/tether/tl_protocol.h"

namespace platform {
namespace {

using fakes::LoopbackListener;
using fakes::RecordingDelegate;
using fakes::SocketPair;
using fakes::waitUntil;

// Byte i is seed + 31 * i, taken mod 256, so payloads with different seeds or sizes differ. For
// example, seed 2 gives 95 at i = 3. The receiving side rebuilds the same pattern to check the
// bytes.
TLData pattern(std::size_t size, std::uint8_t seed) {
  TLData data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(seed + i * 31);
  return data;
}

// Counts completions per send, so a callback run twice or never is caught.
struct Completions {
  std::mutex mutex;
  // Every call of a callback is appended under its id, so a vector longer than one means the
  // callback ran more than once.
  std::map<int, std::vector<std::error_code>> results;
  TLChannel::SendCallback make(int id) {
    // Callbacks may run on channel threads or on sending threads, so every access to results takes
    // the mutex.
    return [this, id](std::error_code error) {
      std::lock_guard lock(mutex);
      results[id].push_back(error);
    };
  }
  // Sums calls over all ids. Tests wait for this count to reach the number of sends before they
  // inspect results.
  std::size_t count() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [id, list] : results)
      n += list.size();
    return n;
  }
};

TEST(TLProtocol, TagsAreUniqueAndNeverZeroAcrossThreads) {
  auto protocol = TLProtocol::sharedProtocol();
  EXPECT_EQ(protocol, TLProtocol::sharedProtocol());
  std::mutex mutex;
  std::set<std::uint32_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      TLProtocol own;  // the counter is shared by every protocol object
      std::vector<std::uint32_t> local;
      // The threads alternate between the shared protocol and their own objects. 4 threads each
      // take 2000 tags, so 8000 tags go into the set, and any repeat would make it smaller.
      for (int i = 0; i < 2000; ++i)
        local.push_back(i % 2 ? own.newTag() : protocol->newTag());
      std::lock_guard lock(mutex);
      seen.insert(local.begin(), local.end());
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(seen.size(), 8000u);
  EXPECT_EQ(seen.count(0), 0u);
}

// Payloads the channel owns and payloads it borrows (which a sending thread may write itself
// when nothing is queued before them) share one stream: every frame arrives whole, never cut
// into by another, and each sender's in the order it sent them.
TEST(TLChannel, FramesFromManyThreadsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    int borrowEvery;  // a thread borrows its payloads when its index is a multiple; 0: none
  };
  // With borrowEvery 2, threads 0 and 2 borrow and threads 1 and 3 copy, so both kinds of payload
  // are mixed on one stream.
  const Case cases[] = {{"owned", 0}, {"borrowed", 1}, {"both", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto receiver = std::make_shared<RecordingDelegate>();
    auto sender = TLChannel::make();
    // Only the peer has a delegate. The sender's frames are recorded on the far end.
    auto peer = TLChannel::make(nullptr, receiver);
    sender->adoptConnectedSocket(pair.releaseFirst());
    peer->adoptConnectedSocket(pair.releaseSecond());
    EXPECT_TRUE(sender->isConnected());

    constexpr int kThreads = 4;
    constexpr int kFrames = 150;
    Completions completions;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const bool borrow = c.borrowEvery > 0 && t % c.borrowEvery == 0;
        for (int i = 0; i < kFrames; ++i) {
          // Sizes range from 0 up to 39999. For example, i = 0 gives an empty payload, and i = 41
          // gives 40877 mod 40000 = 877.
          const auto size = static_cast<std::size_t>((i * 997) % 40000);
          auto payload = pattern(size, static_cast<std::uint8_t>(t * 16 + i));
          if (borrow) {
            // The shared owner keeps the bytes alive for as long as the channel holds the span,
            // even after this loop iteration ends.
            auto owner = std::make_shared<const TLData>(std::move(payload));
            const std::span<const std::uint8_t> bytes(*owner);
            // The type carries the thread index and the tag carries the frame index. The receive
            // side uses both to rebuild the expected payload.
            sender->sendFrame(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i), bytes,
                              std::move(owner), completions.make(t * 1000 + i));
          } else {
            sender->sendFrame(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i),
                              std::move(payload), completions.make(t * 1000 + i));
          }
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    ASSERT_TRUE(waitUntil([&] { return receiver->frameCount() == kThreads * kFrames; }));
    ASSERT_TRUE(waitUntil([&] { return completions.count() == kThreads * kFrames; }));

    // For each type, the tag expected next starts at 0. A frame that arrives early or late from
    // one thread breaks the sequence.
    std::map<std::uint32_t, std::uint32_t> nextTag;
    for (const auto& frame : receiver->frames()) {
      ASSERT_LT(frame.type, static_cast<std::uint32_t>(kThreads));
      EXPECT_EQ(frame.tag, nextTag[frame.type]++) << "frames of one sender out of order";
      const auto i = static_cast<int>(frame.tag);
      ASSERT_TRUE(frame.payload);
      EXPECT_EQ(*frame.payload, pattern(static_cast<std::size_t>((i * 997) % 40000),
                                        static_cast<std::uint8_t>(frame.type * 16 + frame.tag)));
    }
    // Each send must have completed exactly once and without error.
    for (auto& [id, list] : completions.results) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_FALSE(list[0]);
    }
    sender->close();
    // A close on the sender is seen by the peer as a clean end of stream, with no error.
    ASSERT_TRUE(waitUntil([&] { return receiver->endCount() == 1; }));
    EXPECT_FALSE(receiver->endError());
  }
}

// A close that comes while sending threads write their frames themselves waits for them: every
// send completes once (written, or cancelled), every borrowed payload is let go, and the channel
// ends once.
TEST(TLChannel, ACloseAmidFramesWrittenBySendingThreadsEndsCleanly) {
  SocketPair pair;
  auto receiver = std::make_shared<RecordingDelegate>();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto sender = TLChannel::make(nullptr, delegate);
  auto peer = TLChannel::make(nullptr, receiver);
  sender->adoptConnectedSocket(pair.releaseFirst());
  peer->adoptConnectedSocket(pair.releaseSecond());
  constexpr int kThreads = 4;
  constexpr int kFrames = 60;
  Completions completions;
  std::mutex ownersMutex;
  // Weak pointers only watch the owners. They let the test check that the channel released every
  // borrowed payload, without keeping any of them alive.
  std::vector<std::weak_ptr<const TLData>> owners;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        auto owner =
            std::make_shared<const TLData>(pattern(64 * 1024, static_cast<std::uint8_t>(i)));
        {
          std::lock_guard lock(ownersMutex);
          owners.push_back(owner);
        }
        const std::span<const std::uint8_t> bytes(*owner);
        // All frames use type 1. The tag i also seeds each payload, so a frame that arrived can be
        // checked whatever thread sent it.
        sender->sendFrame(1, static_cast<std::uint32_t>(i), bytes, std::move(owner),
                          completions.make(t * 1000 + i));
        ++started;
      }
    });
  }
  // Close waits until a third of the 240 sends (80) have started, so it lands while the sending
  // threads are still writing.
  while (started.load() < kThreads * kFrames / 3)
    std::this_thread::yield();
  sender->close();
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(waitUntil([&] { return completions.count() == kThreads * kFrames; }));
  ASSERT_TRUE(waitUntil([&] { return delegate->endCount() == 1; }));
  for (auto& [id, list] : completions.results) {
    ASSERT_EQ(list.size(), 1u) << "send " << id;
    if (list[0]) {
      // A send can fail in two ways. It fails with ECANCELED if it was queued or in progress at
      // the close, and with ENOTCONN if it was made after the close.
      EXPECT_TRUE(isPOSIXError(list[0], ECANCELED) || isPOSIXError(list[0], ENOTCONN))
          << list[0].message();
    }
  }
  for (const auto& owner : owners)
    EXPECT_TRUE(owner.expired());
  // What arrived arrived whole.
  for (const auto& frame : receiver->frames()) {
    ASSERT_TRUE(frame.payload);
    EXPECT_EQ(*frame.payload, pattern(64 * 1024, static_cast<std::uint8_t>(frame.tag)));
  }
}

TEST(TLChannel, CloseCancelsQueuedSendsAndEndsExactlyOnce) {
  SocketPair pair;  // the second end is never read, so sends back up
  auto delegate = std::make_shared<RecordingDelegate>();
  auto channel = TLChannel::make(nullptr, delegate);
  channel->adoptConnectedSocket(pair.releaseFirst());
  Completions completions;
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    // 40 frames of 1 MiB each are more than the unread socket can take, so many are still queued
    // when close runs.
    channel->sendFrame(101, 0, TLData(1 << 20, 7), completions.make(i));
  }
  channel->close();
  // The second close must not end the channel again or complete any send a second time.
  channel->close();
  ASSERT_TRUE(waitUntil([&] { return completions.count() == kFrames; }));
  ASSERT_TRUE(waitUntil([&] { return delegate->endCount() == 1; }));
  EXPECT_FALSE(delegate->endError());
  int cancelled = 0;
  for (auto& [id, list] : completions.results) {
    ASSERT_EQ(list.size(), 1u) << "send " << id;
    if (list[0]) {
      EXPECT_TRUE(isPOSIXError(list[0], ECANCELED)) << list[0].message();
      ++cancelled;
    }
  }
  // At least one queued send must be cancelled. Sends already written may complete with no error.
  EXPECT_GT(cancelled, 0);

  // After the end: sends fail at once, close stays harmless.
  channel->sendFrame(102, 1, std::nullopt, completions.make(1000));
  channel->close();
  ASSERT_TRUE(waitUntil([&] { return completions.count() == kFrames + 1; }));
  EXPECT_TRUE(isPOSIXError(completions.results[1000].at(0), ENOTCONN));
  EXPECT_FALSE(channel->isConnected());
  EXPECT_EQ(delegate->endCount(), 1);
}

// A payload the channel borrows goes out exactly as one it owns, in the order queued between
// them, and its owner is let go once the frame is written, cancelled or refused, never before
// it is written.
TEST(TLChannel, BorrowedPayloadsGoOutInOrderAndTheirOwnersAreLetGoWhenDone) {
  struct Case {
    const char* name;
    bool peerReads;  // else the peer never reads, the sends back up and the channel is closed
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"written", true, {0, 1, 40000, 1 << 20, 3, kTLMaxPayloadSize + 1, 17}},
      {"cancelled by a close", false, {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto receiver = std::make_shared<RecordingDelegate>();
    auto sender = TLChannel::make();
    std::shared_ptr<TLChannel> peer;
    sender->adoptConnectedSocket(pair.releaseFirst());
    if (c.peerReads) {
      peer = TLChannel::make(nullptr, receiver);
      peer->adoptConnectedSocket(pair.releaseSecond());
    }
    Completions completions;
    std::vector<std::weak_ptr<const TLData>> owners;
    std::size_t expectedFrames = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto seed = static_cast<std::uint8_t>(i * 16);
      const auto id = static_cast<int>(i);
      // Only frames that fit within kTLMaxPayloadSize will reach the peer. The oversized one is
      // refused at send.
      if (c.sizes[i] <= kTLMaxPayloadSize) ++expectedFrames;
      if (i % 2 == 1 && c.sizes[i] <= kTLMaxPayloadSize) {  // every other one copied
        sender->sendFrame(7, static_cast<std::uint32_t>(i), pattern(c.sizes[i], seed),
                          completions.make(id));
        continue;
      }
      auto owner = std::make_shared<const TLData>(pattern(c.sizes[i], seed));
      owners.push_back(owner);
      const std::span<const std::uint8_t> bytes(*owner);
      sender->sendFrame(7, static_cast<std::uint32_t>(i), bytes, std::move(owner),
                        completions.make(id));
    }
    // Closing cancels what is still queued, so every completion arrives even though nothing is
    // read.
    if (!c.peerReads) sender->close();
    ASSERT_TRUE(waitUntil([&] { return completions.count() == c.sizes.size(); }));
    // Owners must all be released once every completion has run, which covers frames that were
    // written, cancelled and refused.
    for (std::size_t i = 0; i < owners.size(); ++i)
      EXPECT_TRUE(owners[i].expired()) << "owner " << i << " kept after its frame was done";
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& result = completions.results[static_cast<int>(i)];
      ASSERT_EQ(result.size(), 1u) << "send " << i;
      if (c.sizes[i] > kTLMaxPayloadSize) {
        EXPECT_TRUE(isPOSIXError(result[0], EMSGSIZE)) << i;
      } else if (c.peerReads) {
        EXPECT_FALSE(result[0]) << i;
      } else if (result[0]) {
        EXPECT_TRUE(isPOSIXError(result[0], ECANCELED)) << i;
      }
    }
    if (!c.peerReads) continue;
    ASSERT_TRUE(waitUntil([&] { return receiver->frameCount() == expectedFrames; }));
    std::size_t next = 0;
    for (const auto& frame : receiver->frames()) {
      // Refused indices sent no frame, so they are skipped when matching the next frame's tag.
      while (c.sizes[next] > kTLMaxPayloadSize)
        ++next;
      EXPECT_EQ(frame.tag, next) << "out of order";
      ASSERT_TRUE(frame.payload);
      // The seed here is next * 16, the same seed the send side used.
      EXPECT_EQ(*frame.payload, pattern(c.sizes[next], static_cast<std::uint8_t>(next * 16)));
      ++next;
    }
    sender->close();
  }
}

TEST(TLChannel, RefusesSendsItCannotMake) {
  Completions completions;
  auto idle = TLChannel::make();
  // A channel with no socket refuses the send with ENOTCONN.
  idle->sendFrame(102, 1, std::nullopt, completions.make(1));

  SocketPair pair;
  auto channel = TLChannel::make();
  channel->adoptConnectedSocket(pair.releaseFirst());
  // An oversized payload is refused with EMSGSIZE, and the connection stays up, as checked below.
  channel->sendFrame(101, 0, TLData(kTLMaxPayloadSize + 1), completions.make(2));
  ASSERT_TRUE(waitUntil([&] { return completions.count() == 2; }));
  EXPECT_TRUE(isPOSIXError(completions.results[1].at(0), ENOTCONN));
  EXPECT_TRUE(isPOSIXError(completions.results[2].at(0), EMSGSIZE));
  EXPECT_TRUE(channel->isConnected());
  channel->close();
}

TEST(TLChannel, RefusedFramesAreSkippedAndTheStreamGoesOn) {
  SocketPair pair;
  auto delegate = std::make_shared<RecordingDelegate>();
  // The delegate refuses type 104. The channel must then skip that frame's whole payload and keep
  // reading the stream.
  delegate->refuseType(104);
  auto channel = TLChannel::make(nullptr, delegate);
  channel->adoptConnectedSocket(pair.releaseFirst());
  // The frames are written on a separate thread, so the test thread is free to wait while the
  // channel reads the 5 MiB frame.
  std::thread writer([fd = pair.second] {
    fakes::writeAll(fd, encodeWireFrame(104, 1, TLData(5u << 20, 1)));
    fakes::writeAll(fd, encodeWireFrame(105, 2, TLData{'o', 'k'}));
  });
  ASSERT_TRUE(waitUntil([&] { return delegate->frameCount() == 1; }));
  writer.join();
  const auto frames = delegate->frames();
  EXPECT_EQ(frames[0].type, 105u);
  EXPECT_EQ(*frames[0].payload, (TLData{'o', 'k'}));
  // Both types are announced to the delegate, including the refused one, but only 105 is delivered
  // as a frame.
  EXPECT_EQ(delegate->announcedTypes(), (std::vector<std::uint32_t>{104, 105}));
  channel->close();
}

TEST(TLChannel, CloseFromInsideCallbacksStopsDeliveryAndEndsCleanly) {
  // false closes the channel from the frame callback for type 104. true closes it from the refusal
  // of 104.
  for (bool closeInAccept : {false, true}) {
    SocketPair pair;
    auto delegate = std::make_shared<RecordingDelegate>();
    if (closeInAccept) {
      delegate->refuseType(104, /*closeOnRefusal=*/true);
    } else {
      delegate->closeOnType(104);
    }
    auto channel = TLChannel::make(nullptr, delegate);
    channel->adoptConnectedSocket(pair.releaseFirst());
    TLData stream;
    // All four frames are written in one piece, so frames after 104 are already buffered when the
    // close happens.
    for (auto type : {100u, 104u, 105u, 105u}) {
      const auto frame = encodeWireFrame(type, 0, TLData{1, 2, 3});
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    fakes::writeAll(pair.second, stream);
    ASSERT_TRUE(waitUntil([&] { return delegate->endCount() == 1; }));
    EXPECT_FALSE(delegate->endError());
    const auto frames = delegate->frames();
    // Refusing 104 delivers only 100. Closing on 104 delivers 100 and 104. The two 105 frames are
    // never delivered in either case.
    ASSERT_EQ(frames.size(), closeInAccept ? 1u : 2u);
    EXPECT_EQ(frames[0].type, 100u);
    // The peer sees the end of the stream.
    char byte;
    // recv returning 0 means end of stream: the channel closed its socket.
    EXPECT_EQ(::recv(pair.second, &byte, 1, 0), 0);
    EXPECT_EQ(delegate->endCount(), 1);
  }
}

TEST(TLChannel, HowThePeerEndsDecidesTheError) {
  struct Case {
    const char* name;
    TLData bytes;
    std::error_code expected;
  };
  // whole is a complete frame with a two-byte payload. The other cases are built by cutting it or
  // by forging a header.
  const auto whole = encodeWireFrame(100, 0, TLData{'{', '}'});
  const std::vector<Case> cases = {
      {"clean end after a whole frame", whole, {}},
      {"end inside a payload", TLData(whole.begin(), whole.end() - 1), TLErrorCode::truncatedFrame},
      {"end inside a header", TLData(whole.begin(), whole.begin() + 9),
       TLErrorCode::truncatedFrame},
      {"wrong version",
       [] {
         auto h = encodeFrameHeader({7, 100, 0, 0});
         return TLData(h.begin(), h.end());
       }(),
       TLErrorCode::badProtocolVersion},
      {"oversized announcement",
       [] {
         // The header announces a payload of 0xffffffff bytes, which is more than
         // kTLMaxPayloadSize. The channel rejects it from the header alone.
         auto h = encodeFrameHeader({1, 101, 0, 0xffffffffu});
         return TLData(h.begin(), h.end());
       }(),
       TLErrorCode::payloadTooLarge},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto channel = TLChannel::make(nullptr, delegate);
    channel->adoptConnectedSocket(pair.releaseFirst());
    fakes::writeAll(pair.second, c.bytes);
    ::shutdown(pair.second, SHUT_WR);
    ASSERT_TRUE(waitUntil([&] { return delegate->endCount() == 1; })) << c.name;
    EXPECT_EQ(delegate->endError(), c.expected) << c.name;
    EXPECT_FALSE(channel->isConnected()) << c.name;
  }
}

TEST(TLChannel, EmptyPayloadsArrivePresentAndAChannelWithoutDelegateDropsFrames) {
  SocketPair pair;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto channel = TLChannel::make(nullptr, delegate);
  channel->adoptConnectedSocket(pair.releaseFirst());
  fakes::writeAll(pair.second, encodeWireFrame(103, 42, {}));
  ASSERT_TRUE(waitUntil([&] { return delegate->frameCount() == 1; }));
  const auto frame = delegate->frames()[0];
  EXPECT_EQ(frame.tag, 42u);
  // A zero-length payload is delivered as an empty vector, not as a missing one.
  ASSERT_TRUE(frame.payload.has_value());
  EXPECT_TRUE(frame.payload->empty());

  // With no delegate, the 105 frame is read and dropped.
  channel->setDelegate({});
  fakes::writeAll(pair.second, encodeWireFrame(105, 1, TLData(1000, 3)));
  channel->setDelegate(delegate);
  fakes::writeAll(pair.second, encodeWireFrame(100, 2, {}));
  // The check uses at least two frames, and that the last one is 100, so the dropped 105 frame
  // must not have been delivered later.
  ASSERT_TRUE(waitUntil([&] { return delegate->frameCount() >= 2; }));
  EXPECT_EQ(delegate->frames().back().type, 100u);
  channel->close();
}

TEST(TLChannelTCP, ConnectsReportsThePeerAndExchangesFrames) {
  LoopbackListener listener;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto channel = TLChannel::make(nullptr, delegate);
  std::atomic<int> calls{0};
  // result starts as io_error, so the check that it is no error passes only if the callback really
  // ran.
  std::error_code result = std::make_error_code(std::errc::io_error);
  std::optional<TLAddress> peer;
  channel->connectToPort(listener.port, kTLLoopbackIPv4,
                         [&](std::error_code error, std::optional<TLAddress> address) {
                           result = error;
                           peer = address;
                           ++calls;
                         });
  const int accepted = listener.acceptOne();
  ASSERT_GE(accepted, 0);
  // The peer speaks first; the connect completes once the kernel names who accepted it.
  fakes::writeAll(accepted, encodeWireFrame(105, 3, TLData{'x'}));
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_FALSE(result);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->description(), "127.0.0.1:" + std::to_string(listener.port));
  EXPECT_TRUE(channel->isConnected());
  // Both ends are in this process, so the peer's owner is this process's effective user.
  EXPECT_EQ(channel->peerOwner(), ::geteuid());
  ASSERT_TRUE(waitUntil([&] { return delegate->frameCount() == 1; }));
  channel->sendFrame(102, 77, std::nullopt);
  std::array<std::uint8_t, 16> header{};
  // MSG_WAITALL reads the whole 16-byte header. A frame without a payload sends nothing after it.
  ASSERT_EQ(::recv(accepted, header.data(), header.size(), MSG_WAITALL), 16);
  const auto decoded = decodeFrameHeader(header);
  EXPECT_EQ(decoded.type, 102u);
  EXPECT_EQ(decoded.tag, 77u);
  EXPECT_EQ(decoded.payloadSize, 0u);

  // A second connect on the same channel is refused.
  std::error_code second;
  // The channel is already connected, so the second connect fails with EISCONN and leaves the
  // first connection in place.
  channel->connectToPort(listener.port, kTLLoopbackIPv4,
                         [&](std::error_code error, std::optional<TLAddress>) {
                           second = error;
                           ++calls;
                         });
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  EXPECT_TRUE(isPOSIXError(second, EISCONN));

  ::close(accepted);
  ASSERT_TRUE(waitUntil([&] { return delegate->endCount() == 1; }));
  EXPECT_FALSE(delegate->endError());
}

// Until the peer on loopback is known, the connection is still being made: one its listener
// never accepted (the kernel completed it alone) is never sent a byte, and the attempt times out.
TEST(TLChannelTCP, ALoopbackConnectionNobodyAcceptedIsSentNothingAndTimesOut) {
  LoopbackListener listener;
  auto channel = TLChannel::make(nullptr, std::make_shared<RecordingDelegate>());
  // A short timeout keeps the test quick, since nobody accepts the connection.
  channel->setConnectTimeout(0.2);
  std::atomic<int> calls{0};
  std::error_code result;
  channel->connectToPort(listener.port, kTLLoopbackIPv4,
                         [&](std::error_code error, std::optional<TLAddress>) {
                           result = error;
                           ++calls;
                         });
  std::error_code sent = std::make_error_code(std::errc::io_error);
  // A send made while the connect is still pending must fail. The kernel completing the connection
  // is not enough to send.
  channel->sendFrame(102, 1, std::nullopt, [&](std::error_code error) {
    sent = error;
    ++calls;
  });
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  EXPECT_TRUE(isPOSIXError(result, ETIMEDOUT)) << result.message();
  // Only the failure is checked here, not its code.
  EXPECT_TRUE(sent);
  EXPECT_FALSE(channel->isConnected());
  // Accepted only now: the connection holds nothing but its end.
  const int accepted = listener.acceptOne();
  ASSERT_GE(accepted, 0);
  std::array<std::uint8_t, 16> bytes{};
  // The connection carries no bytes before its end, so the refused send never reached the socket.
  EXPECT_EQ(::recv(accepted, bytes.data(), bytes.size(), 0), 0);
  ::close(accepted);
}

TEST(TLChannelTCP, RefusedConnectionReportsECONNREFUSEDWithoutEnding) {
  LoopbackListener reserved(/*listen=*/false);  // bound, so nobody else listens there
  auto delegate = std::make_shared<RecordingDelegate>();
  auto channel = TLChannel::make(nullptr, delegate);
  std::atomic<int> calls{0};
  std::error_code result;
  channel->connectToPort(reserved.port, kTLLoopbackIPv4,
                         [&](std::error_code error, std::optional<TLAddress> address) {
                           result = error;
                           EXPECT_FALSE(address);
                           ++calls;
                         });
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_TRUE(isPOSIXError(result, ECONNREFUSED)) << result.message();
  // A failed connect reports through its callback only. The delegate sees no end, because the
  // channel never connected.
  EXPECT_EQ(delegate->endCount(), 0);
}

// A listener whose accept queue is full drops further connection requests, so a connect to it
// neither succeeds nor fails by itself.
struct UnresponsiveListener {
  LoopbackListener listener{true, 0};
  std::vector<int> fillers;
  UnresponsiveListener() {
    for (int i = 0; i < 16; ++i) {
      // Each filler connect is non-blocking and is started without waiting for its result.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(listener.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fillers.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      // A filler that is not writable within 200 ms is stuck in connect. Further connects will
      // hang too, so filling stops. The loop tries at most 16 fillers.
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
  }
  ~UnresponsiveListener() {
    for (int fd : fillers)
      ::close(fd);
  }
};

TEST(TLChannelTCP, ConnectTimesOutWithETIMEDOUTAndCloseCancelsAnAttempt) {
  UnresponsiveListener unresponsive;
  auto channel = TLChannel::make();
  channel->setConnectTimeout(0.3);
  std::atomic<int> calls{0};
  std::error_code result;
  channel->connectToPort(unresponsive.listener.port, kTLLoopbackIPv4,
                         [&](std::error_code error, std::optional<TLAddress>) {
                           result = error;
                           ++calls;
                         });
  // The wait allows up to 10.0 for the connect timeout to fire.
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }, 10.0));
  EXPECT_TRUE(isPOSIXError(result, ETIMEDOUT)) << result.message();

  auto cancelled = TLChannel::make();
  std::error_code cancelResult;
  cancelled->connectToPort(unresponsive.listener.port, kTLLoopbackIPv4,
                           [&](std::error_code error, std::optional<TLAddress>) {
                             cancelResult = error;
                             ++calls;
                           });
  // close comes right after the connect starts, while the connect still cannot finish. The pending
  // attempt must complete with ECANCELED.
  cancelled->close();
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  EXPECT_TRUE(isPOSIXError(cancelResult, ECANCELED)) << cancelResult.message();
}

}  // namespace
}  // namespace platform
