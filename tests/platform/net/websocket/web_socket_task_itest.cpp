#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/foundation/string_encoding.h"
#include "platform/net/support/recording_delegate.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "support/scripted_web_socket_server.h"

namespace {

using platform::Bytes;
using platform::URLError;
using platform::URLSession;
using platform::URLSessionWebSocketTask;
using testing_support::ScriptedPeer;
using testing_support::ScriptedWebSocketServer;
using testing_support::serverFrame;
using Message = URLSessionWebSocketTask::Message;

int codeOf(const platform::ErrorPtr& error) {
  if (!error) return 0;
  auto* urlError = dynamic_cast<const URLError*>(error.get());
  return urlError ? static_cast<int>(urlError->code()) : -1;
}

// Records, in delivery order, every web-socket event and every completion, all on the main
// queue.
class SocketLog : public platform::URLSessionDelegate {
 public:
  std::vector<std::string> events;
  bool completed = false;
  platform::ErrorPtr error;

  void didOpenWithProtocol(const SessionPtr&, const WebSocketTaskPtr&,
                           std::optional<std::string> protocol) override {
    events.push_back("open:" + protocol.value_or(""));
  }
  void didCloseWithCode(const SessionPtr&, const WebSocketTaskPtr&,
                        platform::URLSessionWebSocketCloseCode code,
                        std::optional<Bytes> reason) override {
    events.push_back("close:" + std::to_string(static_cast<int>(code)) +
                     (reason ? ":" + std::string(reason->begin(), reason->end()) : ""));
  }
  void didFinishCollectingMetrics(const SessionPtr&, const TaskPtr&,
                                  const platform::URLSessionTaskMetrics&) override {
    events.push_back("metrics");
  }
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, platform::ErrorPtr e) override {
    events.push_back("complete:" + std::to_string(codeOf(e)));
    error = e;
    completed = true;
  }

  std::function<void(platform::ErrorPtr)> sent(std::string name) {
    return [this, name](platform::ErrorPtr e) {
      events.push_back(name + ":" + std::to_string(codeOf(e)));
    };
  }
  std::function<void(std::expected<Message, platform::ErrorPtr>)> received() {
    return [this](std::expected<Message, platform::ErrorPtr> result) {
      if (!result) {
        events.push_back("receive-failed:" + std::to_string(codeOf(result.error())));
      } else if (result->isText()) {
        events.push_back("text:" + result->text());
      } else {
        events.push_back("bytes:" + std::to_string(result->data().size()));
      }
    };
  }
};

class WebSocketTaskTest : public ::testing::Test {
 protected:
  // A suspended task: operations asked for now wait for the socket, in order.
  std::shared_ptr<URLSessionWebSocketTask> make(const std::string& url,
                                                platform::HTTPHeaderFields fields = {}) {
    platform::URLRequest request(*platform::URL::fromString(url));
    for (const auto& [name, value] : fields)
      request.setValueForHTTPHeaderField(value, name);
    return session_->webSocketTask(request);
  }
  std::shared_ptr<URLSessionWebSocketTask> open(const std::string& url,
                                                platform::HTTPHeaderFields fields = {}) {
    auto task = make(url, std::move(fields));
    task->resume();
    return task;
  }
  // A new log and session for the next row of a table.
  void freshSession() {
    log_ = std::make_shared<SocketLog>();
    session_ = URLSession::make(platform::URLSessionConfiguration::ephemeral(), log_,
                                nettest::mainDelegateQueue());
  }
  bool waitForCompletion(double seconds = 10) {
    return platform::runMainUntil([&] { return log_->completed; }, seconds);
  }

  std::shared_ptr<SocketLog> log_ = std::make_shared<SocketLog>();
  std::shared_ptr<URLSession> session_ = URLSession::make(
      platform::URLSessionConfiguration::ephemeral(), log_, nettest::mainDelegateQueue());
};

TEST_F(WebSocketTaskTest, OpensEchoesAndClosesFromTheServerInOrder) {
  std::string request;
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    request = peer.readRequest();
    // The first frame travels in the same write as the acceptance.
    std::string answer = peer.acceptance("Sec-WebSocket-Protocol: chat\r\n");
    auto first = serverFrame(1, "early");
    answer.append(first.begin(), first.end());
    peer.write(answer);
    auto frame = peer.readFrame();
    if (!frame) return;
    peer.write(serverFrame(frame->opcode, frame->text()));
    peer.write(testing_support::hexBytes("88 05 03 e8 62 79 65"));  // 1000 "bye"
    auto echo = peer.readFrame();
    if (echo && echo->opcode == 8 && echo->closeCode() == 1000) peer.close();
  });
  auto task = make(server.url("/chat?x=1"), {{"Sec-WebSocket-Protocol", "chat, other"}});
  task->receive(log_->received());
  task->send(Message(std::string("hello")), log_->sent("sent"));
  task->receive(log_->received());
  task->receive(log_->received());  // still waiting when the close comes
  task->resume();
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(log_->events, (std::vector<std::string>{"open:chat", "text:early", "sent:0",
                                                    "text:hello", "receive-failed:-1005",
                                                    "close:1000:bye", "metrics", "complete:0"}));
  EXPECT_EQ(task->closeCode(), platform::URLSessionWebSocketCloseCode::normalClosure);
  EXPECT_EQ(task->closeReason(), (Bytes{'b', 'y', 'e'}));
  // The script's records are read once it is over.
  ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 1; }, 10));
  EXPECT_TRUE(request.starts_with(
      "GET /chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  auto response = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 101);
}

TEST_F(WebSocketTaskTest, RefusedUpgradesFailAndKeepTheResponse) {
  struct Case {
    const char* name;
    std::function<std::string(const ScriptedPeer&)> answer;
    int status;  // of the response kept on the task, 0 for none
  };
  const std::vector<Case> cases = {
      {"wrong accept",
       [](const ScriptedPeer&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
       },
       101},
      {"missing Upgrade",
       [](const ScriptedPeer& p) {
         std::string a = p.acceptance();
         a.erase(a.find("Upgrade: websocket\r\n"), 20);
         return a;
       },
       101},
      {"status 200 with a body",
       [](const ScriptedPeer&) {
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
       },
       200},
      {"status 404 with a body",
       [](const ScriptedPeer&) {
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
       },
       404},
      {"unrequested protocol",
       [](const ScriptedPeer& p) { return p.acceptance("Sec-WebSocket-Protocol: other\r\n"); },
       101},
      {"extension",
       [](const ScriptedPeer& p) {
         return p.acceptance("Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       101},
      {"head over 64 KiB",
       [](const ScriptedPeer&) {
         std::string a = "HTTP/1.1 101 Switching Protocols\r\n";
         for (int i = 0; i < 70; ++i)
           a += "X-Filler: " + std::string(1000, 'f') + "\r\n";
         return a + "\r\n";
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(c.answer(peer));
      peer.awaitEnd();
    });
    auto task = make(server.url());
    task->receive(log_->received());
    task->send(Message(std::string("x")), log_->sent("sent"));
    task->resume();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(log_->events, (std::vector<std::string>{"receive-failed:-1011", "sent:-1011",
                                                      "metrics", "complete:-1011"}));
    auto response = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
    EXPECT_EQ(response ? response->statusCode() : 0, c.status);
    // Asked for after the end, an operation fails as the task did.
    task->sendPing(log_->sent("late"));
    ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 5; }, 10));
    EXPECT_EQ(log_->events.back(), "late:-1011");
  }
}

// A text message started and continued in one-byte fragments that never end it.
std::vector<std::uint8_t> oneByteFragments(int count) {
  std::vector<std::uint8_t> bytes = {0x01, 0x01, 'a'};
  for (int i = 1; i < count; ++i)
    bytes.insert(bytes.end(), {0x00, 0x01, 'a'});
  return bytes;
}

TEST_F(WebSocketTaskTest, ProtocolViolationsCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    int closeCode;
    int receiveError;
  };
  using testing_support::hexBytes;
  const std::vector<Case> cases = {
      {"masked frame", hexBytes("81 85 37 fa 21 3d 7f 9f 4d 51 58"), 1002, -1011},
      {"reserved bits", hexBytes("c1 01 41"), 1002, -1011},
      {"control frame over 125 bytes", hexBytes("89 7e 00 7e") /* payload never needed */, 1002,
       -1011},
      {"one-byte close", hexBytes("88 01 03"), 1002, -1011},
      {"close 1004", hexBytes("88 02 03 ec"), 1002, -1011},
      {"invalid UTF-8 in the first of three fragments", hexBytes("01 01 ff"), 1007, -1011},
      {"over the maximum", serverFrame(2, std::string(1048577, 'a')), 1009, -1103},
      // 40,000 bytes cost wslay about 4 MB in one-byte fragments: the keeping counts too.
      {"40,000 one-byte fragments", oneByteFragments(40000), 1009, -1103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    int closeSeen = 0;
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      peer.write(c.frame);
      auto close = peer.readFrame();
      closeSeen = close && close->opcode == 8 ? close->closeCode() : -2;
      peer.close();
    });
    auto task = make(server.url());
    task->receive(log_->received());
    task->resume();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 1; }, 10));
    EXPECT_EQ(closeSeen, c.closeCode);
    EXPECT_EQ(log_->events,
              (std::vector<std::string>{"open:", "receive-failed:" + std::to_string(c.receiveError),
                                        "metrics", "complete:" + std::to_string(c.receiveError)}));
  }
}

TEST_F(WebSocketTaskTest, ClosesAndEndings) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> afterOpen;
    std::function<void(URLSessionWebSocketTask&)> client;
    std::vector<std::string> events;
    int sentCloseCode = -3;  // what the client's close frame said; -3: not looked at
    std::size_t reasonSize = 0;
    bool serverAnswers = true;  // the server echoes our close and ends the connection
  };
  // 126 bytes; byte 123 is inside the second "é".
  const std::string longReason = std::string(122, 'r') + "\xc3\xa9\xc3\xa9";
  const std::vector<Case> cases = {
      {"server closes without status",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 00"));
         p.readFrame();
         p.close();
       },
       nullptr,
       {"open:", "close:1005", "metrics", "complete:0"}},
      {"server closes 999",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 02 03 e7"));
         p.readFrame();
         p.close();
       },
       nullptr,
       {"open:", "metrics", "complete:-1011"}},
      {"server closes 3000, echoed",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 02 0b b8"));
         auto echo = p.readFrame();
         if (echo && echo->closeCode() == 3000) p.close();
       },
       nullptr,
       {"open:", "close:3000", "metrics", "complete:0"}},
      // The codes registered after RFC 6455 (service restart, try again later, bad gateway)
      // are as legal as the others, from the server and in its echo of ours.
      {"server closes 1012, echoed",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 06 03 f4 62 79 65 21"));
         auto echo = p.readFrame();
         if (echo && echo->closeCode() == 1012) p.close();
       },
       nullptr,
       {"open:", "close:1012:bye!", "metrics", "complete:0"}},
      {"server closes 1013, echoed",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 02 03 f5"));
         auto echo = p.readFrame();
         if (echo && echo->closeCode() == 1013) p.close();
       },
       nullptr,
       {"open:", "close:1013", "metrics", "complete:0"}},
      {"server closes 1014, echoed",
       [](ScriptedPeer& p) {
         p.write(testing_support::hexBytes("88 02 03 f6"));
         auto echo = p.readFrame();
         if (echo && echo->closeCode() == 1014) p.close();
       },
       nullptr,
       {"open:", "close:1014", "metrics", "complete:0"}},
      // wslay takes the stream 4 KiB at a time: the close is read in two pieces.
      {"server closes 1000 with a reason straddling the stream's first 4 KiB",
       [](ScriptedPeer& p) {
         Bytes bytes = serverFrame(2, std::string(4089, 'b'));
         const Bytes close = serverFrame(8, "\x03\xe8\xc3\xa9\xc3\xa9");
         bytes.insert(bytes.end(), close.begin(), close.end());
         p.write(bytes);
         auto echo = p.readFrame();
         if (echo && echo->closeCode() == 1000) p.close();
       },
       nullptr,
       {"open:", "close:1000:\xc3\xa9\xc3\xa9", "metrics", "complete:0"}},
      {"our close 1014 and the server's echo of it",
       [](ScriptedPeer&) {},
       [](URLSessionWebSocketTask& t) {
         t.cancel(static_cast<platform::URLSessionWebSocketCloseCode>(1014), std::nullopt);
       },
       {"open:", "close:1014", "metrics", "complete:-999"},
       1014},
      {"server ends TCP without a close frame",
       [](ScriptedPeer& p) { p.close(); },
       nullptr,
       {"open:", "metrics", "complete:-1005"}},
      {"our close with a long reason is cut at a character",
       [](ScriptedPeer&) {},
       [&](URLSessionWebSocketTask& t) {
         t.cancel(platform::URLSessionWebSocketCloseCode::normalClosure,
                  Bytes(longReason.begin(), longReason.end()));
       },
       {"open:", "close:1000", "metrics", "complete:-999"},
       1000,
       122},
      {"text and a reason that are not UTF-8: the send is refused, the reason dropped",
       [](ScriptedPeer&) {},
       [this](URLSessionWebSocketTask& t) {
         t.send(Message(std::string("\xc3\x28")), log_->sent("refused"));
         t.cancel(platform::URLSessionWebSocketCloseCode::normalClosure, Bytes{0xc3, 0x28});
       },
       {"open:", "refused:-1015", "close:1000", "metrics", "complete:-999"},
       1000,
       0},
      {"our close 1006 goes without status",
       [](ScriptedPeer&) {},
       [](URLSessionWebSocketTask& t) {
         t.cancel(platform::URLSessionWebSocketCloseCode::abnormalClosure, Bytes{'x'});
       },
       {"open:", "close:1005", "metrics", "complete:-999"},
       -1},
      {"plain cancel says going away; the server never answers",
       [](ScriptedPeer&) {},
       [](URLSessionWebSocketTask& t) { t.cancel(); },
       {"open:", "metrics", "complete:-999"},
       1001,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    int closeCode = -3;
    std::size_t reasonSize = 0;
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      if (c.client) {
        auto close = peer.readFrame();  // the server never answers: the client waits 2 s
        closeCode = close ? close->closeCode() : -2;
        reasonSize = close && close->payload.size() > 2 ? close->payload.size() - 2 : 0;
        if (close && closeCode == 1000) {
          EXPECT_TRUE(platform::StringEncoding(platform::StringEncoding::utf8)
                          .decode(std::span(close->payload).subspan(2)));
        }
        if (close && c.serverAnswers) {
          peer.write(serverFrame(
              8, std::string(
                     close->payload.begin(),
                     close->payload.begin() + std::min<std::size_t>(2, close->payload.size()))));
          peer.close();
          return;
        }
      } else {
        c.afterOpen(peer);
      }
      peer.awaitEnd();
    });
    auto task = open(server.url());
    ASSERT_TRUE(platform::runMainUntil([&] { return !log_->events.empty(); }, 10));
    if (c.client) c.client(*task);
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(log_->events, c.events);
    if (c.sentCloseCode != -3) {
      ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 1; }, 10));
      EXPECT_EQ(closeCode, c.sentCloseCode);
      EXPECT_EQ(reasonSize, c.reasonSize);
    }
  }
}

// Whatever code a server closes with, our echo repeats its reason: wslay echoes the codes it
// knows itself, the later-registered ones (1012 to 1014) go out through our own close.
TEST_F(WebSocketTaskTest, AServersCloseIsEchoedWithItsReason) {
  for (const int code : {1000, 1001, 1011, 3000, 4999, 1012, 1013, 1014}) {
    SCOPED_TRACE(code);
    freshSession();
    std::string echoed = "(none)";
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      peer.write(serverFrame(8, std::string{char(code >> 8), char(code & 0xff)} + "bye!"));
      if (auto echo = peer.readFrame(); echo && echo->opcode == 8) {
        echoed = std::to_string(echo->closeCode()) + ":" + echo->text().substr(2);
      }
      peer.close();
    });
    open(server.url());
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 1; }, 10));
    EXPECT_EQ(echoed, std::to_string(code) + ":bye!");
    EXPECT_EQ(log_->events,
              (std::vector<std::string>{"open:", "close:" + std::to_string(code) + ":bye!",
                                        "metrics", "complete:0"}));
  }
}

// The process's resident set now, in bytes.
std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A peer that sends pings and never reads the pongs: the client stops reading once the pongs
// it owes pass its bound, so the peer's writes stall while both sides' socket buffers hold
// a few megabytes, instead of the client keeping every pong (about 340 bytes a ping).
TEST_F(WebSocketTaskTest, APingFloodIsPushedBackOnceThePongsOwedPassTheBound) {
  constexpr int kPings = 400000;  // 51 MB of pings
  std::atomic<int> written = 0;
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    peer.write(peer.acceptance());
    const auto ping = serverFrame(9, std::string(125, 'p'));
    for (int i = 0; i < kPings; ++i) {
      std::size_t sent = 0;
      while (sent < ping.size()) {
        const ssize_t n =
            ::send(peer.fd(), ping.data() + sent, ping.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        // Stalled for seconds: the client has stopped reading.
        pollfd wait{peer.fd(), POLLOUT, 0};
        if (::poll(&wait, 1, 5000) <= 0) {
          peer.close();
          return;
        }
      }
      written = i + 1;
    }
    peer.close();
  });
  const std::int64_t before = residentBytes();
  auto task = open(server.url());
  ASSERT_TRUE(waitForCompletion(120));
  const std::int64_t grown = residentBytes() - before;
  EXPECT_LT(written.load(), kPings);
  EXPECT_LT(grown, 64 << 20) << grown << " bytes after " << written.load() << " pings";
}

// A server that sends empty messages as fast as the socket takes them: an empty message adds no
// bytes to what is kept, so the client stops reading at a count of kept messages instead, and
// a receive loop still gets its messages while the flood goes on.
TEST_F(WebSocketTaskTest, AFloodOfEmptyMessagesIsPushedBackAndAReceiveLoopKeepsUp) {
  constexpr std::size_t kFloodBytes = 16 << 20;  // 8 million messages, more than TCP buffers
  constexpr std::size_t kLoopMessages = 20000;
  for (const bool receiveLoop : {false, true}) {
    SCOPED_TRACE(receiveLoop ? "a receive loop" : "no receive");
    freshSession();
    std::atomic<bool> stalled = false, ended = false, stop = false;
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      Bytes flood(64 * 1024, 0x00);
      for (std::size_t i = 0; i < flood.size(); i += 2)
        flood[i] = 0x81;
      std::size_t sent = 0;
      while ((!stop || sent % 2 != 0) && sent < kFloodBytes) {
        const std::size_t at = sent % flood.size();
        const ssize_t n =
            ::send(peer.fd(), flood.data() + at, flood.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        // Stalled for seconds without a receive: the client has stopped reading. A receive
        // loop ends the flood itself.
        pollfd wait{peer.fd(), POLLOUT, 0};
        if (::poll(&wait, 1, 5000) <= 0 && !receiveLoop) {
          stalled = true;
          break;
        }
      }
      ended = true;
      if (auto close = peer.readFrame(); close && close->opcode == 8) {
        peer.write(serverFrame(8, "\x03\xe8"));
      }
      peer.close();
    });
    const std::int64_t before = residentBytes();
    auto task = open(server.url());
    auto received = std::make_shared<std::size_t>(0);
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [task, received, weak = std::weak_ptr(loop)] {
      task->receive([received, weak](std::expected<Message, platform::ErrorPtr> result) {
        auto next = weak.lock();
        if (!result || !next) return;
        ++*received;
        (*next)();
      });
    };
    if (receiveLoop) (*loop)();
    EXPECT_TRUE(platform::runMainUntil(
        [&] { return ended.load() || (receiveLoop && *received >= kLoopMessages); }, 120));
    const std::int64_t grown = residentBytes() - before;
    EXPECT_LT(grown, 64 << 20) << grown << " bytes";
    EXPECT_FALSE(log_->completed);
    if (receiveLoop) {
      EXPECT_GE(*received, kLoopMessages) << "the flood ended first";
    } else {
      EXPECT_TRUE(stalled) << "the whole flood was read";
    }
    stop = true;
    task->cancel();
    ASSERT_TRUE(waitForCompletion(120));
    EXPECT_EQ(codeOf(log_->error), static_cast<int>(URLError::Code::cancelled));
  }
}

TEST_F(WebSocketTaskTest, PingsAreAnsweredOnceEachAndFailOnceAtTheEnd) {
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    peer.write(peer.acceptance());
    std::vector<std::uint8_t> newest;
    for (int i = 0; i < 3; ++i) {
      auto ping = peer.readFrame();
      if (ping) newest = ping->payload;
    }
    // One pong for the newest ping answers all three.
    peer.write(serverFrame(10, std::string(newest.begin(), newest.end())));
    auto fourth = peer.readFrame();  // left unanswered
    peer.close();
  });
  auto task = open(server.url());
  for (int i = 1; i <= 3; ++i)
    task->sendPing(log_->sent("pong" + std::to_string(i)));
  ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 4; }, 10));
  task->sendPing(log_->sent("pong4"));
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(log_->events, (std::vector<std::string>{"open:", "pong1:0", "pong2:0", "pong3:0",
                                                    "pong4:-1005", "metrics", "complete:-1005"}));
}

}  // namespace

namespace {

TEST_F(WebSocketTaskTest, FragmentsPingsMasksAndKeys) {
  std::vector<std::string> script;  // what the server saw, in order
  std::set<std::array<std::uint8_t, 4>> masks;
  std::set<std::string> keys;
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    keys.insert(peer.field("Sec-WebSocket-Key"));
    peer.write(peer.acceptance());
    if (keys.size() == 2) return peer.close();  // the second connection only shows its key
    // "€" split over the first two of three fragments, a ping after the first.
    peer.write(testing_support::hexBytes("01 02 41 e2"));
    peer.write(testing_support::hexBytes("89 02 50 31"));
    auto pong = peer.readFrame();  // before the message is complete
    script.push_back(pong ? std::to_string(pong->opcode) + ":" + pong->text() : "none");
    peer.write(testing_support::hexBytes("00 02 82 ac"));
    peer.write(testing_support::hexBytes("80 01 5a"));
    for (int i = 0; i < 64; ++i) {
      auto frame = peer.readFrame();
      if (!frame) break;
      masks.insert(frame->mask);
    }
    script.push_back("frames:" + std::to_string(masks.size()));
    peer.write(testing_support::hexBytes("88 02 03 e8"));
    peer.readFrame();
  });
  auto task = make(server.url());
  task->receive(log_->received());
  task->resume();
  ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 2; }, 10));
  for (int i = 0; i < 64; ++i)
    task->send(Message(std::string("same")), [](platform::ErrorPtr) {});
  ASSERT_TRUE(waitForCompletion());
  log_->completed = false;
  open(server.url());
  ASSERT_TRUE(waitForCompletion());
  ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 2; }, 10));
  EXPECT_EQ(script, (std::vector<std::string>{"10:P1", "frames:64"}));
  EXPECT_EQ(log_->events[1], "text:A\xe2\x82\xacZ");
  EXPECT_EQ(keys.size(), 2u);
}

TEST_F(WebSocketTaskTest, KeepsMessagesUpToTheBoundWhileNoReceiveWaits) {
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    peer.write(peer.acceptance());
    for (int i = 0; i < 20; ++i)
      peer.write(serverFrame(1, std::to_string(i) + std::string(400, '.')));
    peer.write(testing_support::hexBytes("88 02 03 e8"));
    peer.readFrame();
    peer.close();
  });
  platform::URLRequest request(*platform::URL::fromString(server.url()));
  auto task = session_->webSocketTask(request);
  task->setMaximumMessageSize(1000);  // two and a half messages are kept at a time
  task->resume();
  ASSERT_TRUE(platform::runMainUntil([&] { return !log_->events.empty(); }, 10));
  for (int i = 0; i < 20; ++i)
    task->receive(log_->received());
  ASSERT_TRUE(waitForCompletion());
  ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 24; }, 10));
  // Messages kept when the close came are still handed out, after it, in order.
  std::vector<std::string> texts, others;
  for (const auto& event : log_->events)
    (event.starts_with("text:") ? texts : others).push_back(event);
  ASSERT_EQ(texts.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(texts[i], "text:" + std::to_string(i) + std::string(400, '.'));
  EXPECT_EQ(others, (std::vector<std::string>{"open:", "close:1000", "metrics", "complete:0"}));
}

// The loop reads a socket until it is drained, then leaves it to the poll: every way the server
// may cut its bytes still reaches the receives, one waiting before the bytes come and one asked
// once the message was kept.
TEST_F(WebSocketTaskTest, MessagesArriveWholeHoweverTheServerCutsThem) {
  const Bytes first = serverFrame(1, "first");
  const Bytes second = serverFrame(1, std::string(300, 's'));  // a two-byte length
  const auto part = [](const Bytes& frame, std::size_t from, std::size_t to) {
    return Bytes(frame.begin() + std::ptrdiff_t(from),
                 frame.begin() + std::ptrdiff_t(std::min(to, frame.size())));
  };
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> writes;  // a pause after each
  };
  std::vector<Case> cases = {
      {"each frame whole", {first, second}},
      {"both frames in one write", {join(first, second)}},
      {"each header apart from its payload",
       {part(first, 0, 2), part(first, 2, 99), part(second, 0, 4), part(second, 4, 999)}},
      {"cut inside the length and inside the payload",
       {join(first, part(second, 0, 3)), part(second, 3, 100), part(second, 100, 999)}},
      {"the first a byte a write", {}},
  };
  for (std::size_t i = 0; i < first.size(); ++i)
    cases.back().writes.push_back(part(first, i, i + 1));
  cases.back().writes.push_back(second);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    std::atomic<bool> allWritten = false;
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      for (const auto& bytes : c.writes) {
        peer.write(bytes);
        // Long enough for the client's loop to have read what came and gone back to its poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      allWritten = true;
      auto close = peer.readFrame();
      if (close && close->opcode == 8) peer.write(testing_support::hexBytes("88 02 03 e8"));
      peer.awaitEnd();
    });
    auto task = make(server.url());
    task->receive(log_->received());
    task->resume();
    ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 2; }, 10));
    ASSERT_TRUE(platform::runMainUntil([&] { return allWritten.load(); }, 10));
    task->receive(log_->received());
    ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() == 3; }, 10));
    task->cancel(platform::URLSessionWebSocketCloseCode::normalClosure, std::nullopt);
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(std::vector<std::string>(log_->events.begin(), log_->events.begin() + 3),
              (std::vector<std::string>{"open:", "text:first", "text:" + std::string(300, 's')}));
  }
}

// A receive that only the peer's next bytes can answer reaches the I/O thread without waking
// it, and a send's completion may wait for the answer to a receive: neither may be stranded or
// reordered. Each client asks its next operation from the handler of the one before, as an echo
// client does.
TEST_F(WebSocketTaskTest, QuietReceivesAndHeldSendCompletionsAreNeitherStrandedNorReordered) {
  struct Case {
    const char* name;
    int upFront;  // messages the server writes with its acceptance, before any receive
    bool echo;    // the server echoes what it reads; else it reads and stays silent
    int rounds;   // client rounds: send then receive (echo), or receive alone (upFront), or
                  // with neither, sends each asked once the last is done, a receive waiting
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      // A receive asked while messages wait in the task must wake the thread: the socket
      // stays silent, so nothing else would.
      {"receives meet messages kept earlier", 40, false, 40, {}},
      // The completion of a send made while a receive waits is held for the answer at most
      // one turn, so it comes although the answer never does.
      {"a send whose answer never comes", 0, false, 1, {"sent:0"}},
      // Held completions go before the answers they waited for, every round.
      {"echoes one at a time", 0, true, 30, {}},
      // Held for an answer that never comes, sends one after another would go at one per
      // bound (thousands of milliseconds here).
      {"sends one after another while the peer is silent", 0, false, 8000, {}},
  };
  for (int i = 0; i < 40; ++i)
    cases[0].expected.push_back("text:kept" + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    cases[2].expected.push_back("sent:0");
    cases[2].expected.push_back("text:echo" + std::to_string(i));
  }
  cases[3].expected.assign(8000, "sent:0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    std::atomic<bool> allWritten = false;
    ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
      peer.readRequest();
      std::string answer = peer.acceptance();
      for (int i = 0; i < c.upFront; ++i) {
        auto frame = serverFrame(1, "kept" + std::to_string(i));
        answer.append(frame.begin(), frame.end());
      }
      peer.write(answer);
      allWritten = true;
      while (auto frame = peer.readFrame()) {
        if (frame->opcode == 8) {
          peer.write(testing_support::hexBytes("88 02 03 e8"));
          break;
        }
        if (c.echo) peer.write(serverFrame(frame->opcode, frame->text()));
      }
      peer.awaitEnd();
    });
    auto task = open(server.url());
    ASSERT_TRUE(platform::runMainUntil([&] { return !log_->events.empty(); }, 10));
    ASSERT_TRUE(platform::runMainUntil([&] { return allWritten.load(); }, 10));
    log_->events.clear();
    int round = 0;
    std::function<void()> next = [&] {
      if (round == c.rounds) return;
      if (c.upFront == 0) {
        task->send(Message("echo" + std::to_string(round)), log_->sent("sent"));
      }
      ++round;
      task->receive([&, record = log_->received()](auto result) {
        record(std::move(result));
        next();
      });
    };
    std::function<void(platform::ErrorPtr)> sendOn = [&](platform::ErrorPtr error) {
      log_->events.push_back("sent:" + std::to_string(codeOf(error)));
      if (++round < c.rounds && !error) task->send(Message(std::string("one more")), sendOn);
    };
    if (c.upFront == 0 && !c.echo) {
      // The receive goes first, so that the send's completion finds it waiting.
      task->receive(log_->received());
      task->send(Message(std::string("unanswered")), sendOn);
    } else {
      next();
    }
    ASSERT_TRUE(
        platform::runMainUntil([&] { return log_->events.size() >= c.expected.size(); }, 10));
    EXPECT_TRUE(log_->events == c.expected) << testing::PrintToString(std::vector<std::string>(
        log_->events.begin(),
        log_->events.begin() + std::min<std::size_t>(log_->events.size(), 64)));
    task->cancel(platform::URLSessionWebSocketCloseCode::normalClosure, std::nullopt);
    ASSERT_TRUE(waitForCompletion());
  }
}

TEST_F(WebSocketTaskTest, SuspendHoldsTheSocketUntilResume) {
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    peer.write(peer.acceptance());
    auto frame = peer.readFrame();
    if (!frame) return;
    peer.write(serverFrame(1, "echo " + frame->text()));
    peer.write(testing_support::hexBytes("88 02 03 e8"));
    peer.readFrame();
    peer.close();
  });
  auto task = open(server.url());
  ASSERT_TRUE(platform::runMainUntil([&] { return !log_->events.empty(); }, 10));
  task->suspend();
  task->send(Message(std::string("held")), log_->sent("sent"));
  task->receive(log_->received());
  // Nothing is written while suspended, so nothing can come back.
  EXPECT_FALSE(platform::runMainUntil([&] { return log_->events.size() > 1; }, 0.3));
  task->resume();
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(log_->events, (std::vector<std::string>{"open:", "sent:0", "text:echo held",
                                                    "close:1000", "metrics", "complete:0"}));
}

// A receive asked for while a message is already kept gets that message, even when the same turn
// reads the server's close: the close fails only the receives nothing kept can answer.
TEST_F(WebSocketTaskTest, AKeptMessageAnswersAReceiveThatMeetsTheClose) {
  std::atomic<bool> closeNow = false;
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    std::string answer = peer.acceptance();
    auto first = serverFrame(1, "kept");
    answer.append(first.begin(), first.end());
    peer.write(answer);
    while (!closeNow)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    peer.write(testing_support::hexBytes("88 02 03 e8"));
    peer.readFrame();
    peer.close();
  });
  auto task = open(server.url());
  ASSERT_TRUE(platform::runMainUntil([&] { return !log_->events.empty(); }, 10));
  // The message arrives with the acceptance and is kept; the close waits behind the suspension
  // until the resume and the receive below reach the I/O thread together.
  platform::runMainUntil([] { return false; }, 0.2);
  task->suspend();
  closeNow = true;
  platform::runMainUntil([] { return false; }, 0.2);
  task->resume();
  task->receive(log_->received());
  ASSERT_TRUE(waitForCompletion());
  // The close may be read before the receive arrives (then the message follows the close) or in
  // the receive's own turn (then it goes first); either way the receive gets the message. On a
  // busy machine the close can even beat the suspension and end the task before the receive is
  // asked for, so the answer is awaited on its own, not taken as done with the completion.
  ASSERT_TRUE(platform::runMainUntil([&] { return log_->events.size() >= 5; }, 10));
  auto events = log_->events;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"close:1000", "complete:0", "metrics",
                                              "open:", "text:kept"}));
}

TEST_F(WebSocketTaskTest, TheRequestTimeOutBoundsTheUpgrade) {
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    peer.awaitEnd();  // never answers
  });
  platform::URLRequest request(*platform::URL::fromString(server.url()));
  request.timeoutInterval = 0.5;
  auto task = session_->webSocketTask(request);
  task->receive(log_->received());
  task->resume();
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(log_->events,
            (std::vector<std::string>{"receive-failed:-1001", "metrics", "complete:-1001"}));
}

}  // namespace

namespace {

TEST_F(WebSocketTaskTest, TheUpgradeCarriesTheRequestsFieldsThenTheConfigurations) {
  std::string token, extra, protocol;
  ScriptedWebSocketServer server([&](ScriptedPeer& peer) {
    peer.readRequest();
    token = peer.field("X-Token");
    extra = peer.field("X-Extra");
    protocol = peer.field("Sec-WebSocket-Protocol");
    peer.write(peer.acceptance());
    peer.write(testing_support::hexBytes("88 02 03 e8"));
    peer.readFrame();
    peer.close();
  });
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.httpAdditionalHeaders =
      platform::HTTPHeaderFields{{"X-Token", "configuration"}, {"X-Extra", "1"}};
  session_ = URLSession::make(configuration, log_, nettest::mainDelegateQueue());
  open(server.url(), {{"X-Token", "request"}, {"sec-websocket-protocol", "chat"}});
  ASSERT_TRUE(waitForCompletion());
  ASSERT_TRUE(platform::runMainUntil([&] { return server.connections() == 1; }, 10));
  EXPECT_EQ(token, "request");
  EXPECT_EQ(extra, "1");
  EXPECT_EQ(protocol, "chat");
  EXPECT_EQ(log_->events.front(), "open:");  // the server chose no subprotocol
}

}  // namespace
