/*
 * Tests a client-side WebSocket framer and its handshake helpers against transports held in
 * memory. MemoryPeer acts as both the transport and the handler of a WebSocketFramer. It serves
 * scripted input in bounded reads, keeps every write and turns each callback into an event string.
 * run() pumps a framer until its input is consumed, then packs the events, the decoded writes and
 * any failure into an Outcome. Receive tests compare the Outcome of whole reads with that of
 * one-byte reads or of a cut at every offset, so results must not depend on read boundaries. Send
 * tests use NarrowPeer, which shortens and refuses writes, and the last tests cover the handshake
 * key, the reading of the answer head and the building of the upgrade request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/net/web_socket_framer.h"
#include "platform/net/web_socket_handshake.h"
#include "support/web_socket_frames.h"

namespace platform::net_detail {
namespace {

using testing_support::hexBytes;
using testing_support::serverFrame;
using testing_support::takeFrame;
using Bytes = std::vector<std::uint8_t>;

// A connection in memory: reads hand out `input` `chunk` bytes per call, writes are kept.
struct MemoryPeer : WebSocketFramer::Transport, WebSocketFramer::Handler {
  // Bytes that read() serves, in order; position is the index of the next byte to hand out.
  Bytes input;
  std::size_t position = 0;
  // Cap on the bytes one read returns; SIZE_MAX leaves only the buffer size and the bytes left as
  // limits.
  std::size_t chunk = SIZE_MAX;
  // A read that starts before this offset stops exactly at it, so the first reads end at the cut
  // and the next read starts on it.
  std::size_t splitAt = SIZE_MAX;  // no read crosses it
  // Chooses what read() reports once the input is exhausted: ended when set, otherwise wouldBlock,
  // so the framer waits for more.
  bool endAfterInput = false;
  Bytes output;
  // Counts every write call; the send tests bound a framer's writes with it.
  int writeCalls = 0;
  // One string per handler callback, in the order the framer made them, so tests can compare whole
  // sequences.
  std::vector<std::string> events;

  // Takes the smallest of the buffer size, chunk, the bytes left and the distance to splitAt. For
  // example, with 10 input bytes, chunk SIZE_MAX and splitAt 4, the first read returns 4 bytes and
  // the second returns 6.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) override {
    if (position == input.size()) {
      return endAfterInput ? WebSocketFramer::ended : WebSocketFramer::wouldBlock;
    }
    std::size_t n = std::min({size, chunk, input.size() - position});
    // Applies only before the cut, so reads that start at or past splitAt are limited by chunk and
    // size alone.
    if (position < splitAt) n = std::min(n, splitAt - position);
    std::copy_n(input.begin() + position, n, buffer);
    position += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  // Keeps all bytes and reports the full size, so this transport never makes a short write;
  // NarrowPeer layers limits on top of it.
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t size) override {
    ++writeCalls;
    output.insert(output.end(), bytes, bytes + size);
    return static_cast<std::ptrdiff_t>(size);
  }
  // Binary messages are recorded by length only, so the tests with 64 KiB payloads compare short
  // strings.
  void onMessage(WebSocketFramer::Message message) override {
    events.push_back(message.isText() ? "text:" + message.text()
                                      : "binary:" + std::to_string(message.data().size()));
  }
  void onPong(const Bytes& payload) override {
    events.push_back("pong:" + std::string(payload.begin(), payload.end()));
  }
  // A close without a reason leaves off the trailing colon, giving "close:1005" as in the
  // statusless close case.
  void onClose(int code, std::optional<Bytes> reason) override {
    events.push_back("close:" + std::to_string(code) +
                     (reason ? ":" + std::string(reason->begin(), reason->end()) : ""));
  }
  void onSent(std::uint64_t identifier) override {
    events.push_back("sent:" + std::to_string(identifier));
  }

  // What the client wrote, frame by frame: "opcode:payload" (a close as "8:code").
  std::vector<std::string> written() {
    // Parses a copy, so output stays whole for other checks such as counting masks.
    std::vector<std::string> frames;
    Bytes rest = output;
    // takeFrame removes each complete frame from rest; the loop ends at the first point where no
    // whole frame can be taken.
    while (auto frame = takeFrame(rest)) {
      EXPECT_TRUE(frame->masked) << "client frames are masked";
      frames.push_back(std::to_string(frame->opcode) + ":" +
                       (frame->opcode == 8 ? std::to_string(frame->closeCode()) : frame->text()));
    }
    // Leftover bytes mean the client's output stops inside a frame.
    EXPECT_TRUE(rest.empty()) << "a partial frame was written";
    return frames;
  }
};

// Joins byte vectors in order, used to build inputs of several frames or a header with a long
// payload.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The whole observable result of a run; the defaulted equality lets one EXPECT_EQ compare two
// runs, and PrintTo makes gtest print a failed comparison in readable form.
struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> written;
  // 0 when the framer did not fail.
  int failureCode = 0;
  std::string detail;  // of the failure
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "events:";
    for (const auto& e : o.events)
      *out << " [" << e << "]";
    *out << " written:";
    for (const auto& w : o.written)
      *out << " [" << w << "]";
    *out << " failure: " << o.failureCode << " " << o.detail;
  }
};

// Runs one framer over the input with the given read cuts and message bound. Each pump may consume
// as little as one byte, so at most input.size() + 1 pumps are made; this bounds the loop even if
// the framer stops reading.
Outcome run(const Bytes& input, std::size_t chunk, std::uint64_t maximum = 1 << 20,
            std::size_t splitAt = SIZE_MAX, bool ends = false) {
  MemoryPeer peer;
  peer.input = input;
  peer.chunk = chunk;
  peer.splitAt = splitAt;
  peer.endAfterInput = ends;
  WebSocketFramer framer(peer, peer, maximum);
  // One byte per call can take as many pumps as there are bytes.
  for (std::size_t i = 0; i <= input.size() && peer.position < input.size(); ++i)
    framer.pump();
  // One more pump after the input is consumed gives the framer a turn to see the empty read,
  // wouldBlock or ended, and to write anything it still owes.
  framer.pump();
  // Success gives code 0 and empty detail, the form the success rows in the case tables expect.
  if (!framer.failure()) return {peer.events, peer.written(), 0, ""};
  return {peer.events, peer.written(), framer.failure()->closeCode, framer.failure()->detail};
}

std::string repeated(std::size_t n) {
  return std::string(n, 'a');
}

// A receive case: the bytes the server sends, the Outcome expected and the message bound for the
// framer.
struct ReceiveCase {
  const char* name;
  Bytes input;
  Outcome expected;  // its `detail`: words the failure's detail must contain
  // Bound on a message's size passed to the framer; the last case lowers it so two fragments that
  // each fit still exceed it together.
  std::uint64_t maximum = 1 << 20;
};

TEST(WebSocketFramingTest, ReadsFramesAndEnforcesTheProtocol) {
  // Success rows expect events and any answer the client owes; each violation row expects no
  // event, one close frame written with the same code as the failure, and words of its detail.
  const std::vector<ReceiveCase> cases = {
      {"unmasked text", hexBytes("81 05 48 65 6c 6c 6f"), {{"text:Hello"}, {}, 0, ""}},
      {"fragmented text", hexBytes("01 03 48 65 6c 80 02 6c 6f"), {{"text:Hello"}, {}, 0, ""}},
      {"ping answered with its payload",
       hexBytes("89 05 48 65 6c 6c 6f"),
       {{}, {"10:Hello"}, 0, ""}},
      {"ping between fragments answered",
       hexBytes("01 01 48 89 01 50 80 01 69"),
       {{"text:Hi"}, {"10:P"}, 0, ""}},
      {"unsolicited pong reported, nothing sent", hexBytes("8a 01 50"), {{"pong:P"}, {}, 0, ""}},
      {"256 bytes", concat({hexBytes("82 7E 01 00"), Bytes(256, 1)}), {{"binary:256"}, {}, 0, ""}},
      {"64 KiB",
       concat({hexBytes("82 7F 00 00 00 00 00 01 00 00"), Bytes(65536, 2)}),
       {{"binary:65536"}, {}, 0, ""}},
      {"125 bytes", serverFrame(2, repeated(125)), {{"binary:125"}, {}, 0, ""}},
      {"126 bytes", serverFrame(2, repeated(126)), {{"binary:126"}, {}, 0, ""}},
      {"65535 bytes", serverFrame(2, repeated(65535)), {{"binary:65535"}, {}, 0, ""}},
      {"character split across fragments",
       hexBytes("01 01 e2 80 02 82 ac"),
       {{"text:\xe2\x82\xac"}, {}, 0, ""}},
      {"close 1000 bye", hexBytes("88 05 03 e8 62 79 65"), {{"close:1000:bye"}, {"8:1000"}, 0, ""}},
      {"close without status", hexBytes("88 00"), {{"close:1005"}, {"8:-1"}, 0, ""}},
      {"close 3000 echoed", hexBytes("88 02 0b b8"), {{"close:3000"}, {"8:3000"}, 0, ""}},
      {"close 4999 echoed", hexBytes("88 02 13 87"), {{"close:4999"}, {"8:4999"}, 0, ""}},
      // Protocol violations: each closes with its code and delivers nothing.
      {"masked server frame",
       hexBytes("81 85 37 fa 21 3d 7f 9f 4d 51 58"),
       {{}, {"8:1002"}, 1002, "masked"}},
      {"reserved bits", hexBytes("c1 01 41"), {{}, {"8:1002"}, 1002, "reserved bits"}},
      {"reserved data opcode", hexBytes("83 00"), {{}, {"8:1002"}, 1002, "reserved opcode 3"}},
      {"reserved control opcode", hexBytes("8b 00"), {{}, {"8:1002"}, 1002, "reserved opcode 11"}},
      {"continuation without start", hexBytes("80 01 41"), {{}, {"8:1002"}, 1002, "continuation"}},
      {"data frame inside a fragmented message",
       hexBytes("01 01 41 81 01 42"),
       {{}, {"8:1002"}, 1002, "inside a fragmented"}},
      {"control frame over 125 bytes",
       concat({hexBytes("89 7e 00 7e"), Bytes(126, 0)}),
       {{}, {"8:1002"}, 1002, "longer than 125"}},
      {"control frame without FIN",
       hexBytes("09 00"),
       {{}, {"8:1002"}, 1002, "fragmented control frame"}},
      {"length not in shortest form",
       hexBytes("82 7e 00 05 41 41 41 41 41"),
       {{}, {"8:1002"}, 1002, "shortest form"}},
      {"close with a one-byte payload", hexBytes("88 01 03"), {{}, {"8:1002"}, 1002, "one-byte"}},
      {"close 999", hexBytes("88 02 03 e7"), {{}, {"8:1002"}, 1002, "invalid close code"}},
      {"close 1004", hexBytes("88 02 03 ec"), {{}, {"8:1002"}, 1002, "close code"}},
      {"close 1005", hexBytes("88 02 03 ed"), {{}, {"8:1002"}, 1002, "close code"}},
      {"close 1006", hexBytes("88 02 03 ee"), {{}, {"8:1002"}, 1002, "close code"}},
      {"close 5000", hexBytes("88 02 13 88"), {{}, {"8:1002"}, 1002, "close code"}},
      {"text not UTF-8", hexBytes("81 02 c3 28"), {{}, {"8:1007"}, 1007, "UTF-8"}},
      {"first fragment not UTF-8", hexBytes("01 01 ff"), {{}, {"8:1007"}, 1007, "UTF-8"}},
      {"close reason not UTF-8",
       hexBytes("88 04 03 e8 c3 28"),
       {{}, {"8:1007"}, 1007, "close reason"}},
      {"declared 2^40 bytes",
       hexBytes("82 7f 00 00 01 00 00 00 00 00 41 41"),
       {{}, {"8:1009"}, 1009, "maximum"}},
      {"fragments summed over the maximum",
       hexBytes("02 03 41 41 41 80 03 41 41 41"),
       {{}, {"8:1009"}, 1009, "maximum"},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run delivers the input in as few reads as the framer's buffer allows.
    const Outcome whole = run(c.input, SIZE_MAX, c.maximum);
    EXPECT_EQ(whole.events, c.expected.events);
    EXPECT_EQ(whole.written, c.expected.written);
    EXPECT_EQ(whole.failureCode, c.expected.failureCode);
    EXPECT_NE(whole.detail.find(c.expected.detail), std::string::npos) << whole.detail;
    // The whole Outcome, including the full failure detail, must match the one-byte run, so no
    // text or decision may depend on how reads cut the input.
    EXPECT_EQ(run(c.input, 1, c.maximum), whole) << "fed one byte at a time";
  }
}

// wslay checks a close reason piece by piece and skips two bytes of every piece: a close frame
// is judged here on its whole payload, wherever the reads cut it, and reported only once whole.
TEST(WebSocketFramingTest, CloseFramesCutAnywhereAreJudgedWhole) {
  // A close case; ends marks the rows where the stream ends right after the input.
  struct Row {
    const char* name;
    Bytes input;
    Outcome expected;   // its `detail`: words the failure's detail must contain
    bool ends = false;  // the stream ends after the input
  };
  const std::string binary(4089, 'b');  // the close then straddles the first 4 KiB
  // The last row's stream ends with the close frame one byte short of its declared length, and
  // expects no event, no write and no failure code: an unfinished close is neither reported nor
  // answered.
  const std::vector<Row> rows = {
      {"1000 éé",
       serverFrame(8, "\x03\xe8\xc3\xa9\xc3\xa9"),
       {{"close:1000:éé"}, {"8:1000"}, 0, ""}},
      {"1000 €ab",
       serverFrame(8,
                   "\x03\xe8\xe2\x82\xac"
                   "ab"),
       {{"close:1000:€ab"}, {"8:1000"}, 0, ""}},
      {"3000 a€é",
       serverFrame(8,
                   "\x0b\xb8"
                   "a€é"),
       {{"close:3000:a€é"}, {"8:3000"}, 0, ""}},
      {"1013 AAéA",
       serverFrame(8,
                   "\x03\xf5"
                   "AAéA"),
       {{"close:1013:AAéA"}, {"8:1013"}, 0, ""}},
      {"1014 éé",
       serverFrame(8,
                   "\x03\xf6"
                   "éé"),
       {{"close:1014:éé"}, {"8:1014"}, 0, ""}},
      {"after 4089 bytes, 1000 éé",
       concat({serverFrame(2, binary), serverFrame(8,
                                                   "\x03\xe8"
                                                   "éé")}),
       {{"binary:4089", "close:1000:éé"}, {"8:1000"}, 0, ""}},
      {"1000, reason not UTF-8",
       serverFrame(8,
                   "\x03\xe8"
                   "a\xc3\x28"),
       {{}, {"8:1007"}, 1007, "close reason"}},
      {"1013, reason cut inside a character",
       serverFrame(8,
                   "\x03\xf5"
                   "AA\xc3"),
       {{}, {"8:1007"}, 1007, "close reason"}},
      {"1004 éé",
       serverFrame(8,
                   "\x03\xec"
                   "éé"),
       {{}, {"8:1002"}, 1002, "close code"}},
      {"1013 declaring 7 bytes, 6 sent, then the end",
       hexBytes("88 07 03 f5 41 41 c3 a9"),
       {{}, {}, 0, ""},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Tries every cut from 1 to size - 1, so both sides of the cut are non-empty and the cut lands
    // once on each byte boundary, inside headers, codes and multibyte characters alike.
    for (std::size_t split = 1; split < row.input.size(); ++split) {
      // chunk is SIZE_MAX, so the split is the only cut the reads impose.
      const Outcome outcome = run(row.input, SIZE_MAX, 1 << 20, split, row.ends);
      EXPECT_EQ(outcome.events, row.expected.events) << "cut at " << split;
      EXPECT_EQ(outcome.written, row.expected.written) << "cut at " << split;
      EXPECT_EQ(outcome.failureCode, row.expected.failureCode) << "cut at " << split;
      // Only a substring of the detail is checked here, unlike the byte-at-a-time comparison in
      // the first test.
      EXPECT_NE(outcome.detail.find(row.expected.detail), std::string::npos) << outcome.detail;
    }
  }
}

// A binary message of `total` bytes in fragments of `size` bytes (under 126, so each header is
// two bytes).
Bytes fragmented(std::size_t total, std::size_t size) {
  // For example, total 40 and size 16 give fragments of 16, 16 and 8 bytes.
  Bytes out;
  for (std::size_t sent = 0; sent < total; sent += size) {
    const std::size_t length = std::min(size, total - sent);
    const bool first = sent == 0, last = sent + length == total;
    // Sets FIN only on the last fragment and the binary opcode 2 only on the first; middle
    // fragments get 0, continuation. A message that fits in one fragment gets 0x82.
    out.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 0x02 : 0x00)));
    // The length fits the seven-bit field because size is under 126, and the mask bit stays clear
    // as a server frame needs.
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), length, 0x41);
  }
  return out;
}

// What a fragment costs in keeping is charged, not more: a message under the bound in small
// fragments arrives, while a flood of one-byte fragments, whose keeping is many times its
// length, is still refused.
TEST(WebSocketFramingTest, SmallFragmentsOfALegalMessageArriveAndAFloodDoesNot) {
  // A message of total bytes sent in fragments of size bytes, and the failure code expected.
  struct Row {
    std::size_t total, size;
    int failureCode;  // 0: the message arrives whole
  };
  // All totals lie under the 1 << 20 bound of 1,048,576 bytes. The first rows take 21,875, 25,000
  // and 8,000 fragments and must arrive; 40,000 one-byte fragments carry far fewer bytes yet are
  // refused with 1009.
  for (const Row row :
       {Row{700'000, 32, 0}, Row{400'000, 16, 0}, Row{1'000'000, 125, 0}, Row{40'000, 1, 1009}}) {
    SCOPED_TRACE(std::to_string(row.total) + " in " + std::to_string(row.size));
    const Outcome outcome = run(fragmented(row.total, row.size), SIZE_MAX, 1 << 20);
    EXPECT_EQ(outcome.failureCode, row.failureCode) << outcome.detail;
    // Only the rows that succeed check the delivered message and its length.
    if (row.failureCode == 0) {
      EXPECT_EQ(outcome.events, std::vector<std::string>{"binary:" + std::to_string(row.total)});
    }
  }
}

// The message's first fragment is incomplete UTF-8 and no further fragment comes, yet one pump
// must already fail with 1007 rather than wait for the message to end.
TEST(WebSocketFramingTest, FailsAtOnceOnAnInvalidFirstFragment) {
  MemoryPeer peer;
  peer.input = hexBytes("01 01 ff");  // the rest of the message never comes
  WebSocketFramer framer(peer, peer, 1 << 20);
  framer.pump();
  ASSERT_TRUE(framer.failure());
  EXPECT_EQ(framer.failure()->closeCode, 1007);
}

// A large message leaves in a few large writes, not in the 4 KiB pieces wslay masks it in: each
// write is a system call and a segment the peer wakes for.
TEST(WebSocketFramingTest, WritesEachLengthInItsShortestFormMaskedInFewWrites) {
  struct Case {
    std::size_t length;
    // 2 header bytes, plus 0, 2 or 8 for the extended length, plus the 4-byte mask: 125 gives 6,
    // 126 gives 8 and 65536 gives 14.
    int headerLength;  // with the 4-byte mask
  };
  // Lengths on each side of the limits where the length form changes, plus 1 MiB.
  for (const Case c : {Case{0, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14},
                       Case{1 << 20, 14}}) {
    SCOPED_TRACE(c.length);
    MemoryPeer peer;
    WebSocketFramer framer(peer, peer, 1 << 20);
    Bytes payload(c.length);
    // i * 7 wraps at a byte, so the payload varies and any misplaced or wrongly unmasked byte
    // shows in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 7);
    // The identifier comes back in onSent once the message is written, seen as "sent:9".
    ASSERT_TRUE(framer.queueMessage(WebSocketFramer::Message(payload), 9));
    framer.pump();
    EXPECT_EQ(peer.events, std::vector<std::string>{"sent:9"});
    // Allows two writes plus one per 64 KiB: 2 for a short frame and 18 for 1 MiB.
    EXPECT_LE(peer.writeCalls, 2 + static_cast<int>(c.length / 65536));
    auto frame = takeFrame(peer.output);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin && frame->masked);
    EXPECT_EQ(frame->opcode, 2);
    EXPECT_EQ(frame->headerLength, c.headerLength);
    EXPECT_EQ(frame->payload, payload);
    // takeFrame consumed the frame from output, so an empty output means exactly one frame was
    // written.
    EXPECT_TRUE(peer.output.empty());
  }
}

TEST(WebSocketFramingTest, EveryFrameHasAFreshMask) {
  MemoryPeer peer;
  WebSocketFramer framer(peer, peer, 1 << 20);
  // 64 one-byte text messages queued before a single pump.
  for (std::uint64_t i = 1; i <= 64; ++i)
    framer.queueMessage(WebSocketFramer::Message(std::string("m")), i);
  framer.pump();
  std::set<std::array<std::uint8_t, 4>> masks;
  std::vector<std::string> texts;
  while (auto frame = takeFrame(peer.output)) {
    masks.insert(frame->mask);
    texts.push_back(frame->text());
  }
  EXPECT_EQ(texts, std::vector<std::string>(64, "m"));
  // The set holds distinct masks only, so 64 entries means no two frames shared a mask.
  EXPECT_EQ(masks.size(), 64u);
  EXPECT_EQ(peer.events.size(), 64u);
  EXPECT_EQ(peer.events.back(), "sent:64");
}

// A transport that takes at most `limit` bytes a write and refuses every `blockEvery`-th write
// (0: never), counting the writes that moved bytes.
struct NarrowPeer : MemoryPeer {
  std::size_t limit = SIZE_MAX;
  int blockEvery = 0;
  // calls counts every attempt, including refused ones; writes counts only the attempts that
  // reached the transport.
  int calls = 0;
  int writes = 0;
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t size) override {
    // The refusal is checked before writes is bumped: with blockEvery 3, calls 3, 6 and 9 are
    // refused and not counted.
    if (blockEvery > 0 && ++calls % blockEvery == 0) return WebSocketFramer::wouldBlock;
    ++writes;
    // Passes at most limit bytes on, so a frame may leave in many pieces; MemoryPeer::write still
    // counts writeCalls.
    return MemoryPeer::write(bytes, std::min(size, limit));
  }
};

TEST(WebSocketFramingTest, EachSmallFrameLeavesInOneWriteAndNarrowWritesKeepTheStream) {
  struct Case {
    const char* name;
    std::size_t limit;
    int blockEvery;
    // Exact writes expected per message pumped alone; only the wide transport checks it.
    int writesPerFrame;  // 0: not checked
  };
  const Case cases[] = {
      {"a wide transport", SIZE_MAX, 0, 1},
      {"three bytes a write", 3, 0, 0},
      {"every other write refused", SIZE_MAX, 2, 0},
      {"a byte a write, every third refused", 1, 3, 0},
  };
  // Past 64 frames the masks come from a second draw of randomness.
  const std::vector<std::size_t> lengths = {0, 1, 64, 125, 126, 300, 70, 0, 9, 125};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NarrowPeer peer;
    peer.limit = c.limit;
    peer.blockEvery = c.blockEvery;
    WebSocketFramer framer(peer, peer, 1 << 20);
    std::vector<std::string> expected;
    std::uint64_t identifier = 0;
    // Eight rounds of ten lengths make 80 messages, past the 64 frames of the first draw of masks.
    for (int round = 0; round < 8; ++round) {
      for (std::size_t length : lengths) {
        // The letter follows the identifier modulo 26, so neighbouring messages differ and a
        // reordering would show.
        std::string text(length, static_cast<char>('a' + identifier % 26));
        // "1:" is the text opcode as written() formats each frame.
        expected.push_back("1:" + text);
        ASSERT_TRUE(framer.queueMessage(WebSocketFramer::Message(text), ++identifier));
        // With a wide transport each message is pumped alone and must leave in one write, header
        // and payload together.
        if (c.writesPerFrame > 0) {
          // One message at a time, as a client waiting for each echo sends them.
          const int before = peer.writes;
          framer.pump();
          EXPECT_EQ(peer.writes - before, c.writesPerFrame) << "message " << identifier;
        }
      }
    }
    // Drains what is still queued; the 100000 bound makes a framer that never finishes fail the
    // test instead of hanging it.
    for (int i = 0; i < 100000 && framer.wantWrite(); ++i)
      framer.pump();
    EXPECT_FALSE(framer.wantWrite());
    std::set<std::array<std::uint8_t, 4>> masks;
    Bytes rest = peer.output;
    while (auto frame = takeFrame(rest))
      masks.insert(frame->mask);
    // One distinct mask per message, 80 in all, even when writes are cut and refused.
    EXPECT_EQ(masks.size(), identifier) << "a mask was used twice";
    EXPECT_EQ(peer.written(), expected);
    ASSERT_EQ(peer.events.size(), identifier);
    EXPECT_EQ(peer.events.back(), "sent:" + std::to_string(identifier));
  }
}

// Frames the peer's bytes ask for (a pong, the echo of a close) go between the client's data
// frames, never inside one, however the transport cuts and refuses the writes.
TEST(WebSocketFramingTest, ControlFramesOwedMidMessageFollowThatMessagesFrame) {
  struct Case {
    const char* name;
    // Set as input only after the first pump, so these frames are read while the large frame is
    // partly written.
    Bytes arrives;  // while the first message is being written
    std::vector<std::string> written;
  };
  const std::string large(200000, 'l');
  const Case cases[] = {
      {"a ping", serverFrame(9, "p1"), {"1:" + large, "10:p1", "1:after"}},
      {"two pings",
       concat({serverFrame(9, "p1"), serverFrame(9, "p2")}),
       {"1:" + large, "10:p1", "10:p2", "1:after"}},
      {"the server's close", serverFrame(8, "\x03\xe8"), {"1:" + large, "8:1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NarrowPeer peer;
    // Writes of at most 4096 bytes, every third refused, keep the 200000-byte frame open across
    // many pumps.
    peer.limit = 4096;
    peer.blockEvery = 3;
    WebSocketFramer framer(peer, peer, 1 << 20);
    ASSERT_TRUE(framer.queueMessage(WebSocketFramer::Message(large), 1));
    ASSERT_TRUE(framer.queueMessage(WebSocketFramer::Message(std::string("after")), 2));
    framer.pump();  // the first write is taken, the next refused: the frame is open
    // Confirms the first pump left the frame unfinished before the control frames arrive.
    ASSERT_LT(peer.output.size(), large.size());
    peer.input = c.arrives;
    // Pumps until nothing is left to write and all input is read, bounded so a stuck framer cannot
    // hang the test.
    for (int i = 0; i < 100000 && (framer.wantWrite() || peer.position < peer.input.size()); ++i)
      framer.pump();
    // Pongs follow the whole large frame and precede "after"; after echoing the server's close,
    // the queued "after" is never written.
    EXPECT_EQ(peer.written(), c.written);
  }
}

TEST(WebSocketFramingTest, AnswersTheHandshakeKeyAndReadsTheAnswerHead) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Two calls must give different keys, each 24 characters long.
  EXPECT_NE(makeWebSocketKey(), makeWebSocketKey());
  EXPECT_EQ(makeWebSocketKey().size(), 24u);

  // Header names and values differ in case from the request's, and two frame bytes follow the
  // blank line; the reader must hand them on as remainder.
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n"
      "\x81\x02hi";
  // Whole, and a byte at a time: the same head and the same first frame bytes.
  for (std::size_t chunk : {head.size(), std::size_t{1}}) {
    WebSocketAnswerReader reader;
    for (std::size_t i = 0; i < head.size(); i += chunk) {
      const std::string_view part = std::string_view(head).substr(i, chunk);
      reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    ASSERT_EQ(reader.state(), WebSocketAnswerReader::State::complete);
    EXPECT_EQ(reader.statusCode(), 101);
    EXPECT_EQ(reader.remainder(), hexBytes("81 02 68 69"));
    std::optional<std::string> protocol;
    // nullopt means no problem was found; protocol is set to the offered "chat" the answer names.
    EXPECT_EQ(checkWebSocketAnswer(reader, "dGhlIHNhbXBsZSBub25jZQ==", {"chat", "x"}, protocol),
              std::nullopt);
    EXPECT_EQ(protocol, "chat");
    // The answer names "chat", which this offer lacks, so the check returns a problem.
    EXPECT_TRUE(checkWebSocketAnswer(reader, "dGhlIHNhbXBsZSBub25jZQ==", {"x"}, protocol));
  }

  WebSocketAnswerReader large;
  // Each filler line is 1012 bytes: 10 for the name, 1000 'f's and CRLF.
  const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // 17 is the length of the status line with its CRLF.
  large.feed(std::span(reinterpret_cast<const std::uint8_t*>("HTTP/1.1 101 OK\r\n"), 17));
  // Feeds up to 70 filler lines, about 70 KB, and stops as soon as the state leaves incomplete.
  for (int i = 0; i < 70 && large.state() == WebSocketAnswerReader::State::incomplete; ++i)
    large.feed(std::span(reinterpret_cast<const std::uint8_t*>(filler.data()), filler.size()));
  EXPECT_EQ(large.state(), WebSocketAnswerReader::State::tooLarge);
}

TEST(WebSocketFramingTest, TheUpgradeReplacesTheCallersOwnFields) {
  std::string problem;
  // The caller's Host and its lowercase sec-websocket-key are replaced by values from the URL and
  // the key argument, while X-Token is kept after the upgrade fields.
  auto request = makeWebSocketRequest(
      *URL::fromString("ws://example.test:8080/chat?room=1"),
      HTTPHeaderFields{{"Host", "evil"}, {"sec-websocket-key", "x"}, {"X-Token", "t"}}, "KEY",
      problem);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            "GET /chat?room=1 HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
            "X-Token: t\r\n\r\n");
  // A header value holding CRLF makes the request fail.
  EXPECT_FALSE(makeWebSocketRequest(*URL::fromString("wss://example.test/"),
                                    HTTPHeaderFields{{"X-Bad", "a\r\nb"}}, "KEY", problem));
  // Port 443 on wss is left out of Host, unlike 8080 on ws above.
  auto secure = makeWebSocketRequest(*URL::fromString("wss://example.test:443"), {}, "K", problem);
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->starts_with("GET / HTTP/1.1\r\nHost: example.test\r\n"));
}

}  // namespace
}  // namespace platform::net_detail
