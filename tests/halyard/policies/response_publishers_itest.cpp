/*
 * Integration tests for the publishers on data, stream and download requests, run against a local
 * server with gated routes. The session does not start requests on its own, and a monitor counts
 * resumes, so a test can check that only subscriber demand starts a request, and starts it once.
 * Subscribers write each value and each completion as a short string into a shared Record, and
 * each test compares that sequence. Gates hold /slow and the chunked /pieces routes until a test
 * opens them; TearDown opens them all so no server thread is left blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/data_stream_request.h"
#include "halyard/core/download_request.h"
#include "halyard/core/session.h"
#include "halyard/policies/response_publishers.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "support/recorder.h"

namespace {

using halyard::DataRequest;
using halyard::DataStreamRequest;
using halyard::HalyardError;
using halyard::Request;
using halyard::ResponseSerializer;
using halyard::Session;
using halyardtest::Gate;
using halyardtest::TestServer;
using halyardtest::waitUntil;
using platform::Bytes;
using platform::Completion;
using platform::Demand;
using platform::Never;

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Everything a subscriber was sent, described, in order; thread-safe.
using Record = testsupport::Recorder<std::string>;

// Atomic because resume notifications arrive on session threads while the test thread reads and
// resets the count.
struct ResumeCounter : halyard::EventMonitor {
  std::atomic<int> resumes = 0;
  void requestDidResume(const std::shared_ptr<Request>&) override { ++resumes; }
};

// Maps a result to one token: the body text, "cancelled" for an explicit cancel, or "error " plus
// the rejected status. For example, a 404 gives "error 404", and a failure with no status code,
// such as a dropped stream, gives "error other".
std::string describe(const std::expected<Bytes, HalyardError>& result) {
  if (result) return text(*result);
  if (result.error().isExplicitlyCancelled()) return "cancelled";
  auto code = result.error().rejectedStatusCode();
  return "error " + (code ? std::to_string(*code) : std::string("other"));
}

// Maps a completion to "finished", or to "failure" plus the status when the failure type is
// HalyardError. Any other failure type prints only "failure".
template <class Failure>
std::string describe(const Completion<Failure>& completion) {
  if (completion.isFinished()) return "finished";
  if constexpr (std::is_same_v<Failure, HalyardError>) {
    auto code = completion.error().rejectedStatusCode();
    return "failure " + (code ? std::to_string(*code) : std::string("other"));
  } else {
    return "failure";
  }
}

class ResponsePublishersITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("gone", "text/plain");
    });
    // Sets `slowEntered` once the server holds the request, then blocks on `slowGate`. Tests use
    // this to act while the request is known to be in flight.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      slowEntered = true;
      slowGate.wait();
      r.set_content("late", "text/plain");
    });
    // Two pieces, then either the end or a dropped connection.
    s.Get(R"(/pieces/(ok|broken))", [this](const httplib::Request& q, httplib::Response& r) {
      // Capture group 1 of the path pattern picks the variant.
      const bool broken = q.matches[1] == "broken";
      r.set_chunked_content_provider(
          "application/octet-stream",
          [this, broken, next = 0](std::size_t, httplib::DataSink& sink) mutable {
            // After two pieces, /ok ends the chunked body normally. /broken returns false, which
            // makes httplib abandon the connection, so the client sees a failure after "a" and
            // "b".
            if (next == 2) {
              if (broken) return false;
              sink.done();
              return true;
            }
            // Each piece waits on its own gate, so the subscriber can release them one at a time.
            pieceGates[next]->wait();
            const std::string piece = next++ == 0 ? "a" : "b";
            return sink.write(piece.data(), piece.size());
          });
    });
    base = server.start();
  }
  void TearDown() override {
    // Opens every gate before stopping, so handler threads blocked on them can return and the
    // server can stop.
    slowGate.open();
    for (auto& g : pieceGates)
      g->open();
    server.stop();
  }

  std::shared_ptr<DataRequest> dataRequest(const std::string& path) {
    return session->makeDataRequestFromParameters(base + path);
  }
  halyard::DataResponsePublisher<Bytes> publishData(const std::shared_ptr<DataRequest>& r) {
    // Standard serializer settings, with delivery on the global queue, so sink callbacks run off
    // the test thread.
    return r->publishData(platform::DispatchQueue::global(),
                          ResponseSerializer::defaultDataPreprocessor(),
                          ResponseSerializer::standardEmptyResponseCodes(),
                          ResponseSerializer::standardEmptyRequestMethods());
  }

  TestServer server;
  std::string base;
  Gate slowGate;
  std::atomic<bool> slowEntered = false;
  std::vector<std::shared_ptr<Gate>> pieceGates{std::make_shared<Gate>(), std::make_shared<Gate>()};
  // Shared with the session's event monitors below; tests reset it before each row.
  std::shared_ptr<ResumeCounter> resumes = std::make_shared<ResumeCounter>();
  // Requests start only when something resumes them: here, the publishers.
  std::shared_ptr<Session> session = Session::initWithConfiguration(
      Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {resumes});
};

// Each row gets a new request and a subscriber whose value callback returns Demand::none, then
// acts on the subscription directly. However demand is made, and from however many threads, the
// request must resume once and deliver one value and "finished". Cancelling before any demand
// leaves the request cancelled, with nothing recorded and no resume.
TEST_F(ResponsePublishersITest, DemandStartsTheRequestOnceAndCancelEndsIt) {
  using Output = halyard::DataResponse<Bytes>;
  struct Row {
    const char* name;
    // What the test does with the subscription it was handed.
    std::function<void(const platform::SubscriptionPtr&)> act;
    std::vector<std::string> expected;
    Request::State state;
    int resumes;
  };
  const Row rows[] = {
      {"no demand", [](const platform::SubscriptionPtr&) {}, {}, Request::State::initialized, 0},
      {"demand once",
       [](const platform::SubscriptionPtr& s) { s->request(Demand::max(1)); },
       {"hello", "finished"},
       Request::State::finished,
       1},
      {"demand twice",
       [](const platform::SubscriptionPtr& s) {
         s->request(Demand::max(1));
         s->request(Demand::unlimited());
       },
       {"hello", "finished"},
       Request::State::finished,
       1},
      {"demand from two threads",
       [](const platform::SubscriptionPtr& s) {
         std::thread a([s] { s->request(Demand::max(1)); });
         std::thread b([s] { s->request(Demand::max(1)); });
         a.join();
         b.join();
       },
       {"hello", "finished"},
       Request::State::finished,
       1},
      {"cancel before demand",
       [](const platform::SubscriptionPtr& s) {
         s->cancel();
         s->request(Demand::unlimited());
       },
       {},
       Request::State::cancelled,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter belongs to the fixture, so leftovers from the previous row must be cleared.
    resumes->resumes = 0;
    auto request = dataRequest("/hello");
    auto record = std::make_shared<Record>();
    platform::SubscriptionPtr subscription;
    auto subscriber = std::make_shared<platform::AnySubscriber<Output, Never>>(
        [&](platform::SubscriptionPtr s) { subscription = std::move(s); },
        [record](Output response) {
          record->add(describe(response.result));
          return Demand::none();
        },
        [record](Completion<Never> c) { record->add(describe(c)); });
    publishData(request).receive(subscriber);
    // `receive` must hand over the subscription synchronously, before any demand is made.
    ASSERT_TRUE(subscription);
    row.act(subscription);
    if (row.state == Request::State::initialized) {
      // Nothing registered, nothing started.
      EXPECT_TRUE(request->mutableState().readValue(
          [](const Request::MutableState& s) { return s.responseSerializers.empty(); }));
    } else {
      // Rows that make demand or cancel must reach their final state; the initialized row has no
      // state change to wait for.
      ASSERT_TRUE(waitUntil([&] { return request->state() == row.state; }));
    }
    if (!row.expected.empty()) {
      ASSERT_TRUE(waitUntil([&] { return record->size() >= row.expected.size(); }));
    }
    // Whatever else could come has had its chance: the request has ended or never started.
    session->rootQueue()->sync([] {});
    EXPECT_EQ(record->entries(), row.expected);
    EXPECT_EQ(request->state(), row.state);
    // The wait lets a resume still in flight be counted; it returns at once for a row expecting 0.
    // The check that follows requires the exact count, so a second resume also fails.
    EXPECT_TRUE(waitUntil([&] { return resumes->resumes.load() >= row.resumes; }));
    EXPECT_EQ(resumes->resumes.load(), row.resumes);
  }
}

// `result()` turns a failure into a value and always finishes. `value()` passes only successful
// bodies, so a 404 ends with "failure 404" and no value.
TEST_F(ResponsePublishersITest, ResultAndValueOperators) {
  struct Row {
    const char* name;
    const char* path;
    bool value;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"result of a success", "/hello", false, {"hello", "finished"}},
      {"result of a failure", "/missing", false, {"error 404", "finished"}},
      {"value of a success", "/hello", true, {"hello", "finished"}},
      {"value of a failure", "/missing", true, {"failure 404"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = dataRequest(row.path);
    // Validation is what turns the 404 from /missing into an error; the rows expect it to reach
    // the sinks as one.
    request->validateStatusAndContentType();
    auto record = std::make_shared<Record>();
    auto publisher = publishData(request);
    // Set by the completion callback; each row waits for it before reading the record.
    std::atomic<bool> done = false;
    platform::Cancellable cancellable;
    if (row.value) {
      cancellable = publisher.value().sink(
          [record, &done](Completion<HalyardError> c) {
            record->add(describe(c));
            done = true;
          },
          [record](Bytes body) { record->add(text(body)); });
    } else {
      cancellable = publisher.result().sink(
          [record, &done](Completion<Never> c) {
            record->add(describe(c));
            done = true;
          },
          [record](std::expected<Bytes, HalyardError> r) { record->add(describe(r)); });
    }
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(record->entries(), row.expected);
  }
}

// Both sink callbacks read a heap string that is deleted right after the cancel. The test passes
// only if neither callback runs, leaving `calls` at 0, even though /slow later answers.
TEST_F(ResponsePublishersITest, NothingReachesASinkAfterItsCancel) {
  auto request = dataRequest("/slow");
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto* owner = new std::string("owner");
  auto cancellable = publishData(request).sink(
      [calls, owner](Completion<Never>) { *calls += static_cast<int>(owner->size()); },
      [calls, owner](halyard::DataResponse<Bytes>) { *calls += static_cast<int>(owner->size()); });
  // Waits until the server holds the request, so the cancel lands while the request is in flight.
  ASSERT_TRUE(waitUntil([&] { return slowEntered.load(); }));
  // The owner goes right after cancelling: the cancelled request's response must not reach it.
  cancellable = platform::Cancellable();
  delete owner;
  ASSERT_TRUE(waitUntil([&] { return request->isCancelled(); }));
  // The response handler, registered on the request, has run by the time the request is done.
  ASSERT_TRUE(waitUntil([&] {
    return request->mutableState().readValue([](const Request::MutableState& s) {
      return s.responseSerializerProcessingFinished && !s.isFinishing;
    });
  }));
  EXPECT_EQ(calls->load(), 0);
}

// A stream gives one result per chunk, then "finished". A dropped connection adds an "error other"
// value before the finish, since `result()` turns the failure into a value.
TEST_F(ResponsePublishersITest, StreamResultsOnePerPieceThenTheEnd) {
  struct Row {
    const char* name;
    const char* path;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"a stream that ends", "/pieces/ok", {"a", "b", "finished"}},
      {"a stream that fails", "/pieces/broken", {"a", "b", "error other", "finished"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New gates for each row, because the previous row left its gates open.
    for (auto& g : pieceGates)
      g = std::make_shared<Gate>();
    auto request =
        session->makeStreamRequest(std::make_shared<const Session::ParameterlessRequestConvertible>(
            base + row.path, halyard::HTTPMethod::GET, std::nullopt, nullptr));
    auto record = std::make_shared<Record>();
    std::atomic<bool> done = false;
    // The sink holds its own copy of the gate pointers.
    auto gates = pieceGates;
    auto cancellable = request->publishData(platform::DispatchQueue::global())
                           .result()
                           .sink(
                               [record, &done](Completion<Never> c) {
                                 record->add(describe(c));
                                 done = true;
                               },
                               [record, gates](std::expected<Bytes, HalyardError> r) {
                                 record->add(describe(r));
                                 // One piece at a time, so each is a chunk of its own.
                                 if (record->size() < gates.size()) {
                                   // Opens the next gate once the current piece is recorded. After
                                   // "a", the size is 1 and gates[1] releases "b". After "b", the
                                   // size 2 equals `gates.size()`, so nothing more is opened.
                                   gates[record->size()]->open();
                                 }
                               });
    // Releases the first piece; the sink releases the rest.
    gates[0]->open();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(record->entries(), row.expected);
  }
}

// Cancelling a download in flight still delivers one response, marked cancelled and without resume
// data, and then "finished".
TEST_F(ResponsePublishersITest, DownloadPublishersCancelWithoutResumeData) {
  auto request = session->makeDownloadRequestFromParameters(base + "/slow");
  auto record = std::make_shared<Record>();
  std::atomic<bool> done = false;
  platform::SubscriptionPtr subscription;
  using Output = halyard::DownloadResponse<Bytes>;
  auto subscriber = std::make_shared<platform::AnySubscriber<Output, Never>>(
      [&](platform::SubscriptionPtr s) {
        subscription = s;
        // Unlimited demand inside the subscription callback starts the request at once.
        s->request(Demand::unlimited());
      },
      [record](Output response) {
        record->add(describe(response.result) +
                    (response.resumeData ? " with resume data" : " without resume data"));
        return Demand::none();
      },
      [record, &done](Completion<Never> c) {
        record->add(describe(c));
        done = true;
      });
  request
      ->publishData(platform::DispatchQueue::global(),
                    ResponseSerializer::defaultDataPreprocessor(),
                    ResponseSerializer::standardEmptyResponseCodes(),
                    ResponseSerializer::standardEmptyRequestMethods())
      .receive(subscriber);
  ASSERT_TRUE(waitUntil([&] { return slowEntered.load(); }));
  // After the start, the handler still holds the subscriber and delivers the cancelled response.
  subscription->cancel();
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_EQ(record->entries(),
            (std::vector<std::string>{"cancelled without resume data", "finished"}));
}

}  // namespace
