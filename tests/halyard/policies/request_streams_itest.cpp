/*
 * Integration tests for the async streams a request exposes (URL requests, tasks, cURL text,
 * progress and HTTP responses) and for DataStreamTask streaming of raw chunks, strings and decoded
 * values. A fixture runs a local server with a fixed /hello, a /script route fed by a ChunkScript
 * whose pieces leave only when the test opens them, and an /endless route held behind a gate.
 * Small coroutine helpers consume iterators, and each test awaits them with platform::waitFor and
 * a limit of 10. Tests cover streams made after the request ended, two iterators on one stream,
 * leaving a loop early, newest-only buffering, completion queue identity, thread races and
 * auto-cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/data_stream_request.h"
#include "halyard/core/session.h"
#include "halyard/policies/data_stream_task.h"
#include "halyard/policies/request_streams.h"
#include "halyard/support/chunk_script.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/concurrency/wait_for.h"

namespace {

using halyard::DataRequest;
using halyard::DataStreamRequest;
using halyard::DataStreamTask;
using halyard::HalyardError;
using halyard::Request;
using halyard::Session;
using halyard::StreamOf;
using halyardtest::Gate;
using halyardtest::TestServer;
using halyardtest::waitUntil;
using platform::Bytes;

// Alias for the buffering policy type itself; each use picks a policy such as unbounded() or
// bufferingNewest(1).
template <class E>
using Unbounded = typename platform::AsyncStream<E>::BufferingPolicy;

// Copies the bytes one for one, with no encoding check.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every element of one iteration, described, until the stream ends.
template <class E, class Describe>
platform::Task<std::vector<std::string>> collect(typename StreamOf<E>::Iterator it,
                                                 Describe describe) {
  // next() answers an empty optional once the stream ends, which ends the loop. E must be given
  // explicitly at each call, because it cannot be deduced through the nested Iterator type.
  std::vector<std::string> seen;
  while (auto element = co_await it.next())
    seen.push_back(describe(*element));
  co_return seen;
}

// Reads `count` elements, then leaves the loop (and drops the iterator).
template <class E>
platform::Task<int> readThenLeave(typename StreamOf<E>::Iterator it, int count) {
  // Answers fewer than count if the stream ends first. The iterator is dropped when the coroutine
  // finishes.
  int read = 0;
  while (read < count) {
    auto element = co_await it.next();
    if (!element) break;
    ++read;
  }
  co_return read;
}

// Ends every iteration in turn; answers how many elements they gave together.
template <class E>
platform::Task<int> drainAll(std::vector<typename StreamOf<E>::Iterator> iterators) {
  // Drains the iterations strictly in order, so one that never ends keeps the later ones from
  // being read.
  int total = 0;
  for (auto& it : iterators) {
    while (co_await it.next())
      ++total;
  }
  co_return total;
}

using Script = halyardtest::ChunkScript;

class RequestStreamsITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("hello", "text/plain");
    });
    // The route reads current when a request arrives, so scriptedData and scriptedStream must set
    // it before the request reaches the server.
    s.Get("/script", [this](const httplib::Request&, httplib::Response& response) {
      halyardtest::serveChunkScript(response, current);
    });
    // One piece, then after the gate pieces until the client goes away.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this, sentFirst = false](std::size_t, httplib::DataSink& sink) mutable {
            if (!sentFirst) {
              sentFirst = true;
              return sink.write("first", 5);
            }
            endlessGate.wait();
            const std::string piece(1024, 'x');
            for (int i = 0; i < 100000; ++i) {
              if (!sink.write(piece.data(), piece.size())) {
                clientLeft = true;
                return false;
              }
            }
            sink.done();
            return true;
          });
    });
    base = server.start();
  }
  void TearDown() override {
    // Releases the script pieces and the gate that route handlers may be blocked on, then stops
    // the server.
    if (current) current->openAll();
    endlessGate.open();
    server.stop();
  }

  std::shared_ptr<DataRequest> scriptedData(std::vector<std::string> pieces) {
    // Replaces any earlier script, so only one scripted request per test can be served at a time.
    current = std::make_shared<Script>(std::move(pieces));
    return session->makeDataRequestFromParameters(base + "/script");
  }
  std::shared_ptr<DataStreamRequest> streamRequest(const std::string& path) {
    return session->makeStreamRequest(
        std::make_shared<const Session::ParameterlessRequestConvertible>(
            base + path, halyard::HTTPMethod::GET, std::nullopt, nullptr));
  }
  std::shared_ptr<DataStreamRequest> scriptedStream(std::vector<std::string> pieces) {
    current = std::make_shared<Script>(std::move(pieces));
    return streamRequest("/script");
  }
  // Runs `request` to its end through a data handler; answers the body.
  std::string finish(const std::shared_ptr<DataRequest>& request) {
    std::string body;
    // Atomic because the completion may run on another thread while waitUntil polls.
    std::atomic<bool> done = false;
    request->responseAsData(platform::DispatchQueue::main(),
                            halyard::ResponseSerializer::defaultDataPreprocessor(),
                            halyard::ResponseSerializer::standardEmptyResponseCodes(),
                            halyard::ResponseSerializer::standardEmptyRequestMethods(),
                            [&](const halyard::DataResponse<Bytes>& r) {
                              body = r.result ? text(*r.result) : "failed";
                              done = true;
                            });
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    return body;
  }

  TestServer server;
  std::string base;
  std::shared_ptr<Script> current;
  Gate endlessGate;
  // Written on a server thread and read by the test thread.
  std::atomic<bool> clientLeft = false;
  std::shared_ptr<Session> session = Session::initWithConfiguration();
};

TEST_F(RequestStreamsITest, AStreamMadeAfterTheEndGivesWhatItsSlotHasThenEnds) {
  struct Row {
    const char* name;
    std::function<platform::Task<std::vector<std::string>>(const std::shared_ptr<DataRequest>&)>
        iterate;
    std::vector<std::string> expected;
  };
  // The progress streams are expected to give nothing at all, so every element is described the
  // same way.
  const auto progress = [](const halyard::ProgressPtr&) { return std::string("progress"); };
  // Each row makes its stream only after the request has finished. The URL request, task and cURL
  // streams each give one element (the request's own), and both progress streams give none before
  // ending.
  const Row rows[] = {
      {"URL requests",
       [](const std::shared_ptr<DataRequest>& r) {
         auto s = r->urlRequestStream(Unbounded<platform::URLRequest>::unbounded());
         return collect<platform::URLRequest>(
             s.makeAsyncIterator(), [](const platform::URLRequest& u) { return u.url->path(); });
       },
       {"/hello"}},
      {"tasks",
       [](const std::shared_ptr<DataRequest>& r) {
         auto s = r->urlSessionTaskStream(Unbounded<halyard::URLSessionTaskPtr>::unbounded());
         return collect<halyard::URLSessionTaskPtr>(
             s.makeAsyncIterator(),
             [](const halyard::URLSessionTaskPtr& t) { return std::string(t ? "task" : "none"); });
       },
       {"task"}},
      {"cURL text",
       [](const std::shared_ptr<DataRequest>& r) {
         auto s = r->cURLDescriptionStream(Unbounded<std::string>::unbounded());
         return collect<std::string>(s.makeAsyncIterator(), [](const std::string& t) {
           return std::string(t.starts_with("$ curl") ? "curl" : "other") +
                  (t.find("/hello") != std::string::npos ? " /hello" : "");
         });
       },
       {"curl /hello"}},
      {"download progress",
       [progress](const std::shared_ptr<DataRequest>& r) {
         auto s = r->downloadProgressStream(Unbounded<halyard::ProgressPtr>::unbounded());
         return collect<halyard::ProgressPtr>(s.makeAsyncIterator(), progress);
       },
       {}},
      {"upload progress",
       [progress](const std::shared_ptr<DataRequest>& r) {
         auto s = r->uploadProgressStream(Unbounded<halyard::ProgressPtr>::unbounded());
         return collect<halyard::ProgressPtr>(s.makeAsyncIterator(), progress);
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = session->makeDataRequestFromParameters(base + "/hello");
    ASSERT_EQ(finish(request), "hello");
    // Also waits until the request itself reports finished, so the stream below is certainly made
    // after the end.
    ASSERT_TRUE(waitUntil([&] { return request->isFinished(); }));
    EXPECT_EQ(platform::waitFor(row.iterate(request), 10), row.expected);
  }
}

TEST_F(RequestStreamsITest, OnlyTheLaterOfTwoIterationsReceivesAndBothEnd) {
  // Both iterations start before any piece is released; openAll then lets "ab" and "cd" through.
  auto request = scriptedData({"ab", "cd"});
  auto stream = request->downloadProgressStream(Unbounded<halyard::ProgressPtr>::unbounded());
  auto first = stream.makeAsyncIterator();
  auto second = stream.makeAsyncIterator();
  const auto describe = [](const halyard::ProgressPtr& p) {
    return std::to_string(p->completedUnitCount());
  };
  auto firstSeen = collect<halyard::ProgressPtr>(first, describe);
  auto secondSeen = collect<halyard::ProgressPtr>(second, describe);
  current->openAll();
  EXPECT_EQ(finish(request), "abcd");
  // Only the later iterator receives progress, but the first still ends with an empty list instead
  // of hanging.
  EXPECT_TRUE(platform::waitFor(firstSeen, 10).empty());
  EXPECT_FALSE(platform::waitFor(secondSeen, 10).empty());
}

TEST_F(RequestStreamsITest, AnIteratorLeftEarlyEndsWhileTheRequestGoesOn) {
  auto request = scriptedData({"ab", "cd"});
  auto stream = request->downloadProgressStream(Unbounded<halyard::ProgressPtr>::unbounded());
  // Takes one progress report and drops its iterator while piece 1 is still held back.
  auto reading = readThenLeave<halyard::ProgressPtr>(stream.makeAsyncIterator(), 1);
  request->resume();
  current->open(0);
  EXPECT_EQ(platform::waitFor(reading, 10), 1);
  // Dropping a progress iterator does not cancel the data request: it is still running until piece
  // 1 opens.
  EXPECT_FALSE(request->isFinished());
  current->open(1);
  EXPECT_EQ(finish(request), "abcd");
}

TEST_F(RequestStreamsITest, NewestOnlyBufferingStillGivesASlowConsumerTheLastProgress) {
  auto request = scriptedData({"aa", "bb", "cc"});
  // Keeps only the newest undelivered report.
  auto stream =
      request->downloadProgressStream(Unbounded<halyard::ProgressPtr>::bufferingNewest(1));
  auto it = stream.makeAsyncIterator();
  request->resume();
  // One piece at a time, each seen by the request before the next leaves the server.
  for (std::size_t i = 0; i < 3; ++i) {
    current->open(i);
    ASSERT_TRUE(waitUntil([&] {
      // Counts reach 2, 4 and 6 after pieces 0, 1 and 2, so three reports are produced before
      // anyone reads.
      return request->downloadProgress()->completedUnitCount() >= static_cast<int64_t>(2 * i + 2);
    }));
  }
  EXPECT_EQ(finish(request), "aabbcc");
  // The consumer only now starts: of three reports, the last one waits for it.
  auto seen = platform::waitFor(
      collect<halyard::ProgressPtr>(
          it,
          [](const halyard::ProgressPtr& p) { return std::to_string(p->completedUnitCount()); }),
      10);
  // Of those three, only the newest, 6, was kept for the late consumer.
  EXPECT_EQ(seen, std::vector<std::string>{"6"});
}

TEST_F(RequestStreamsITest, CompletionQueuesCarryTheRequestIdAndAreNeverShared) {
  platform::UUID id;
  // Two queues made from one id share a label ending in the id but are distinct serial queues.
  // Both target the same concurrent concurrencySingleEventQueue.
  auto one = halyard::makeStreamCompletionQueue(id);
  auto two = halyard::makeStreamCompletionQueue(id);
  const std::string suffix = "-" + id.uuidString();
  EXPECT_TRUE(one->label().ends_with(".concurrencyStreamCompletionQueue" + suffix));
  EXPECT_EQ(one->label(), two->label());
  EXPECT_NE(one, two);
  EXPECT_EQ(one->attributes(), platform::DispatchQueue::Attributes::serial);
  ASSERT_EQ(one->target(), halyard::concurrencySingleEventQueue());
  EXPECT_EQ(one->target(), two->target());
  EXPECT_EQ(one->target()->attributes(), platform::DispatchQueue::Attributes::concurrent);
  EXPECT_TRUE(one->target()->label().ends_with(".concurrencySingleEventQueue"));
}

// httpResponseStream yields the response head once (status 200) while the body still reaches its
// own consumer.
TEST_F(RequestStreamsITest, ResponseStreamsYieldTheHeadAndLetTheBodyIn) {
  const auto status = [](const platform::HTTPURLResponsePtr& r) {
    return std::to_string(r->statusCode());
  };
  {
    SCOPED_TRACE("data request");
    auto request = session->makeDataRequestFromParameters(base + "/hello");
    auto stream = request->httpResponseStream(Unbounded<platform::HTTPURLResponsePtr>::unbounded());
    auto seen = collect<platform::HTTPURLResponsePtr>(stream.makeAsyncIterator(), status);
    EXPECT_EQ(finish(request), "hello");
    EXPECT_EQ(platform::waitFor(seen, 10), std::vector<std::string>{"200"});
  }
  {
    SCOPED_TRACE("stream request");
    auto request = streamRequest("/hello");
    auto stream = request->httpResponseStream(Unbounded<platform::HTTPURLResponsePtr>::unbounded());
    auto seen = collect<platform::HTTPURLResponsePtr>(stream.makeAsyncIterator(), status);
    auto chunks = collect<DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>>(
        DataStreamTask(request).streamingData().makeAsyncIterator(),
        [](const DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>& s) {
          return s.value() ? text(*s.value()) : std::string("complete");
        });
    // The data stream gives the single chunk "hello" and then one completion element.
    EXPECT_EQ(platform::waitFor(seen, 10), std::vector<std::string>{"200"});
    EXPECT_EQ(platform::waitFor(chunks, 10), (std::vector<std::string>{"hello", "complete"}));
  }
}

// Streams made from another thread while the request finishes: however the two interleave,
// every iteration ends.
TEST_F(RequestStreamsITest, StreamsMadeAsTheRequestFinishesAlwaysEnd) {
  using Iterator = StreamOf<platform::URLRequest>::Iterator;
  // Repeats the race many times, since any single round may not interleave badly.
  for (int round = 0; round < 1000; ++round) {
    auto request = session->makeDataRequestFromParameters(base + "/hello");
    std::atomic<bool> done = false;
    // Starts the request on the global queue; done flips when it completes.
    request->responseUnserialized(
        platform::DispatchQueue::global(),
        [&](const halyard::DataResponse<std::optional<Bytes>>&) { done = true; });
    std::vector<Iterator> iterators;
    bool madeAfterTheEnd = false;
    // Keeps making iterators until one is made after isFinished() was seen true, or until 64
    // exist. The loop body runs at least once, so back() below always has an element. If 64 are
    // reached first, madeAfterTheEnd stays false and the last check is skipped.
    std::thread maker([&] {
      // Up to the finish and one past it, at most a bounded number.
      while (iterators.size() < 64 && !madeAfterTheEnd) {
        madeAfterTheEnd = request->isFinished();
        iterators.push_back(request->urlRequestStream().makeAsyncIterator());
      }
    });
    // Joined before the test thread touches iterators, so the vector is never used from two
    // threads at once.
    maker.join();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    auto last = iterators.back();
    iterators.pop_back();
    // Every earlier iteration must end within the limit, however the creation and the finish
    // interleaved.
    ASSERT_NO_THROW(platform::waitFor(drainAll<platform::URLRequest>(std::move(iterators)), 10))
        << "round " << round;
    int fromLast = -1;
    // The last one is drained on its own so that its element count can be checked.
    ASSERT_NO_THROW(fromLast = platform::waitFor(drainAll<platform::URLRequest>({last}), 10))
        << "round " << round;
    // One made after the end still gets the request's last URL request.
    if (madeAfterTheEnd) {
      EXPECT_EQ(fromLast, 1) << "round " << round;
    }
  }
}

// ---- Data stream tasks ----------------------------------------------------------------------

using RawStream = DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>;

// Reads every element, opening the next piece of `script` after each chunk, so pieces arrive as
// chunks of their own; then notes whether `next` gave anything after the end.
template <class S, class Describe>
platform::Task<std::vector<std::string>> pacedRead(typename StreamOf<S>::Iterator it,
                                                   std::shared_ptr<Script> script,
                                                   Describe describe) {
  // Opens piece 0 first, then one more piece after each element whose result() is set. That way,
  // each piece is released only after the previous one was read and arrives as its own chunk. One
  // more next() after the end records whether the ended stream stays ended.
  std::vector<std::string> seen;
  std::size_t opened = 0;
  script->open(opened++);
  while (auto element = co_await it.next()) {
    seen.push_back(describe(*element));
    if (element->result()) script->open(opened++);
  }
  auto after = co_await it.next();
  seen.push_back(after ? "more" : "end");
  co_return seen;
}

TEST_F(RequestStreamsITest, StreamingDataGivesEveryChunkThenCompleteThenNothing) {
  auto request = scriptedStream({"one", "two", "three"});
  // Three chunks, then one completion element, then nothing further from next().
  auto task = DataStreamTask(request);
  auto seen = platform::waitFor(
      pacedRead<RawStream>(task.streamingData().makeAsyncIterator(), current,
                           [](const RawStream& s) {
                             if (auto value = s.value()) return text(*value);
                             // A completion element carries either an error or none.
                             return std::string(s.completion()->error ? "failed" : "complete");
                           }),
      10);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three", "complete", "end"}));
}

// Only an unfinished request with autoCancel is cancelled when its loop is left; without
// autoCancel it stays resumed. A request read to its end finishes normally, even with autoCancel.
TEST_F(RequestStreamsITest, LeavingTheLoopCancelsOnlyARunningRequestAndOnlyWhenAsked) {
  struct Row {
    const char* name;
    bool autoCancel;
    bool readToTheEnd;
    Request::State expected;
  };
  const Row rows[] = {
      {"running, auto-cancel", true, false, Request::State::cancelled},
      {"running, kept", false, false, Request::State::resumed},
      {"finished, auto-cancel", true, true, Request::State::finished},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so a cancelled row proves its own connection was closed.
    clientLeft = false;
    auto request = row.readToTheEnd ? streamRequest("/hello") : streamRequest("/endless");
    auto reading = readThenLeave<RawStream>(
        DataStreamTask(request).streamingData(row.autoCancel).makeAsyncIterator(),
        row.readToTheEnd ? 2 : 1);
    EXPECT_EQ(platform::waitFor(reading, 10), row.readToTheEnd ? 2 : 1);
    EXPECT_TRUE(waitUntil([&] { return request->state() == row.expected; }));
    if (row.expected == Request::State::cancelled) {
      // Opening the gate makes the server write again; the write fails because the cancelled
      // client has gone, which sets clientLeft.
      endlessGate.open();
      EXPECT_TRUE(waitUntil([&] { return clientLeft.load(); }));
    }
    // Cancels the kept request so that it does not run on into the next row.
    if (row.expected == Request::State::resumed) request->cancel();
  }
}

TEST_F(RequestStreamsITest, StringsAndDecodedValues) {
  struct Point {
    int x = 0;
    static Point decode(platform::Decoder& decoder) {
      // Reads the key "x" from the decoder's container; a piece without it, such as "oops",
      // becomes an error element.
      return {decoder.container()->decode<int>("x")};
    }
  };
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::function<platform::Task<std::vector<std::string>>(DataStreamTask, std::shared_ptr<Script>)>
        read;
    std::vector<std::string> expected;
  };
  // Strings: the stray 0xFF byte becomes the replacement character U+FFFD (EF BF BD), while the
  // valid piece passes unchanged. Decodables: each piece is decoded on its own, and a failed piece
  // yields an error element without ending the stream, so "3" still follows.
  const Row rows[] = {
      {"strings",
       {"caf\xC3\xA9", "\xFF!"},
       [](DataStreamTask t, std::shared_ptr<Script> script) {
         using S = DataStreamRequest::Stream<std::string, DataStreamRequest::Never>;
         return pacedRead<S>(t.streamingStrings().makeAsyncIterator(), script, [](const S& s) {
           return s.value() ? *s.value() : std::string("complete");
         });
       },
       {"caf\xC3\xA9", "\xEF\xBF\xBD!", "complete", "end"}},
      {"decodables",
       {R"({"x":1})", "oops", R"({"x":3})"},
       [](DataStreamTask t, std::shared_ptr<Script> script) {
         using S = DataStreamRequest::Stream<Point, HalyardError>;
         return pacedRead<S>(t.streamingDecodables<Point>().makeAsyncIterator(), script,
                             [](const S& s) {
                               if (s.value()) return std::to_string(s.value()->x);
                               if (s.error()) return std::string("error");
                               return std::string("complete");
                             });
       },
       {"1", "error", "3", "complete", "end"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = scriptedStream(row.pieces);
    // Passes the row's script so that pacedRead can release its pieces one at a time.
    auto reading = row.read(DataStreamTask(request), current);
    EXPECT_EQ(platform::waitFor(reading, 10), row.expected);
  }
}

}  // namespace
