// Which responses are put to the delegate, what becomes of the start of the body held while it
// decides (kept, handed on, handed on with the end behind it, or failing the task), where each
// answer leads, and when an allowed response ends on the delegate queue. The loop's roles are stood
// in for: letting the transfer move on is counted, not done (the pause itself is libcurl's).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/engine_stand_ins.h"

namespace {

using namespace nettest;
using Disposition = URLSessionDelegate::ResponseDisposition;

// A transfer of `task` (a download's, with `download`) whose final 200 head has come and gone
// to the part.
Transfer& responded(EngineParts& parts, const std::shared_ptr<URLSessionTask>& task,
                    bool download = false) {
  Transfer& transfer = parts.transferOf(task);
  if (download) moveTo(transfer, TransferEvent::downloadStarted);
  moveTo(transfer, TransferEvent::headOpened);
  moveTo(transfer, TransferEvent::headFinal);
  URLSessionTaskTransactionMetrics metrics;
  metrics.response = std::make_shared<const HTTPURLResponse>(
      HTTPURLResponse::fromHeaderLines(*currentURL(transfer), 200, "HTTP/1.1", {}, true));
  transfer.transactions.push_back(std::move(metrics));
  parts.disposition.deliverResponse(transfer);
  return transfer;
}

std::shared_ptr<RecordingDelegate> holdingDelegate() {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->answer = RecordingDelegate::Answer::hold;
  return delegate;
}

TEST(ResponseDispositionTest, OnlyADataTasksResponseIsPutToTheDelegate) {
  struct Row {
    const char* name;
    bool delegate;
    bool download;
    Phase phase;
  } rows[] = {
      {"a data task with a delegate waits for it", true, false, Phase::awaitingDisposition},
      {"a data task without one lets its body flow", false, false, Phase::moving},
      {"a download's body goes into its file", true, true, Phase::moving},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineParts parts(row.delegate ? holdingDelegate() : nullptr);
    const URL url = *URL::fromString("http://a.test/x");
    std::shared_ptr<URLSessionTask> task = parts.session->dataTask(url);
    if (row.download) task = parts.session->downloadTask(url);
    Transfer& transfer = responded(parts, task, row.download);
    EXPECT_EQ(transfer.phase, row.phase);
    EXPECT_NE(TaskInternals::shared(*task)->response, nullptr);
    parts.drain();
    EXPECT_EQ(parts.delegate && parts.delegate->isHolding(task->taskIdentifier()),
              row.phase == Phase::awaitingDisposition);
  }
}

TEST(ResponseDispositionTest, AHeldBodyIsHandedOnOnlyOnceTheTaskMayReceive) {
  enum class Before { nothing, answer, answerThenSuspend, answerThenHold, cancel };
  struct Row {
    const char* name;
    Before before;
    bool transferEnded;                  // libcurl ended the transfer before the answer
    std::optional<CURLcode> failure;     // libcurl failed behind the held body
    std::int64_t bound;                  // the configuration's body bound (0: the default)
    std::int64_t undelivered;            // bytes the delegate has yet to take
    bool handedOn;                       // the held body reached the delegate
    bool ended;                          // the hand-on ended the transfer
    std::optional<URLError::Code> code;  // how the task completed (none: not yet, or well)
    bool completed;
  } rows[] = {
      {"awaiting the answer: held", Before::nothing, false, {}, 0, 0, false, false, {}, false},
      {"allowed: handed on", Before::answer, false, {}, 0, 0, true, false, {}, false},
      {"suspended: held", Before::answerThenSuspend, false, {}, 0, 0, false, false, {}, false},
      {"held by its receiver: held",
       Before::answerThenHold,
       false,
       {},
       0,
       0,
       false,
       false,
       {},
       false},
      {"cancelled: not handed on", Before::cancel, false, {}, 0, 0, false, false, {}, false},
      {"libcurl had ended: handed on, and the task completes",
       Before::answer,
       true,
       {},
       0,
       0,
       true,
       true,
       {},
       true},
      {"libcurl had failed: handed on, then the failure",
       Before::answer,
       false,
       CURLE_RECV_ERROR,
       0,
       0,
       true,
       true,
       {},
       false},
      {"past the body's bound: the task fails",
       Before::answer,
       false,
       {},
       2,
       0,
       false,
       true,
       URLError::Code::dataLengthExceedsMaximum,
       true},
      {"the delegate is behind: held, the transfer held too",
       Before::answer,
       false,
       {},
       0,
       5 << 20,
       false,
       false,
       {},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto configuration = URLSessionConfiguration::ephemeral();
    if (row.bound) configuration.maximumBodyBytes = row.bound;
    EngineParts parts(holdingDelegate(), configuration);
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    Transfer& transfer = responded(parts, task);
    ASSERT_EQ(transfer.phase, Phase::awaitingDisposition);
    transfer.response.heldBody = Bytes{'a', 'b', 'c'};
    transfer.response.failureAfterHeldBody = row.failure;
    transfer.shared->undeliveredBytes = row.undelivered;
    if (row.transferEnded) moveTo(transfer, TransferEvent::transferEnded);
    if (row.before == Before::cancel) moveTo(transfer, TransferEvent::cancel);
    if (row.before != Before::nothing && row.before != Before::cancel) {
      parts.disposition.answerDisposition(task->taskIdentifier(), Disposition::allow);
    }
    if (row.before == Before::answerThenSuspend) moveTo(transfer, TransferEvent::suspend);
    if (row.before == Before::answerThenHold) transfer.shared->receiveHolds = 1;

    const auto handOn = parts.disposition.handOnHeldBody(transfer);
    EXPECT_EQ(handOn.ended, row.ended);
    EXPECT_EQ(handOn.failure, row.failure);
    EXPECT_EQ(transfer.response.heldBody.empty(), row.handedOn || row.code.has_value());
    EXPECT_EQ(transfer.shared->deliveryHold.load(), row.undelivered > 0);
    parts.drain();
    const auto record = parts.delegate->record(task->taskIdentifier());
    EXPECT_EQ(record.body_text(), row.handedOn ? "abc" : "");
    EXPECT_EQ(record.completed, row.completed);
    const URLError* error = urlError(record.error);
    EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, row.code);
  }
}

TEST(ResponseDispositionTest, AnAnswerEndsTheTaskOrLetsTheTransferMoveOn) {
  struct Row {
    const char* name;
    Disposition answer;
    bool transferEnded;  // libcurl ended the transfer, with nothing held, before the answer
    bool answeredTwice;
    int pauses;  // the transfer was let move on
    bool completed;
    bool cancelled;
  } rows[] = {
      {"allowed while libcurl runs it: moves on", Disposition::allow, false, false, 1, false,
       false},
      {"allowed once libcurl ended it: completes", Disposition::allow, true, false, 0, true, false},
      {"cancelled: completes as cancelled", Disposition::cancel, false, false, 0, true, true},
      {"a second answer changes nothing", Disposition::allow, false, true, 1, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineParts parts(holdingDelegate());
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    Transfer& transfer = responded(parts, task);
    if (row.transferEnded) moveTo(transfer, TransferEvent::transferEnded);
    parts.disposition.answerDisposition(task->taskIdentifier(), row.answer);
    if (row.answeredTwice) {
      parts.disposition.answerDisposition(task->taskIdentifier(), Disposition::cancel);
    }
    EXPECT_EQ(parts.link.pauses, row.pauses);
    EXPECT_EQ(transfer.phase, row.completed ? Phase::ended : Phase::moving);
    EXPECT_EQ(parts.list.find(task->taskIdentifier()) == nullptr, row.completed);
    parts.drain();
    const auto record = parts.delegate->record(task->taskIdentifier());
    EXPECT_EQ(record.completed, row.completed);
    const URLError* error = urlError(record.error);
    EXPECT_EQ(error && error->code() == URLError::Code::cancelled, row.cancelled);
  }
}

TEST(ResponseDispositionTest, AResponseWholeBeforeItsAllowEndsOnTheDelegateQueue) {
  enum class Meanwhile { nothing, suspended, stillArriving };
  struct Row {
    const char* name;
    Meanwhile meanwhile;
    bool endedOnQueue;  // the task completed on the delegate queue, with its body
    int quiet;          // commands that woke nobody: letting go of the transfer
    int pauses;         // the answer went to the I/O thread, which let the transfer move on
  } rows[] = {
      {"whole before the answer: ends on the delegate queue", Meanwhile::nothing, true, 1, 0},
      {"suspended meanwhile: the I/O thread sees to it", Meanwhile::suspended, false, 0, 1},
      {"still arriving: the I/O thread sees to it", Meanwhile::stillArriving, false, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineParts parts(std::make_shared<RecordingDelegate>());  // allows during its call
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    parts.queue->setSuspended(true);  // the delegate is asked once the row is set
    Transfer& transfer = responded(parts, task);
    transfer.response.heldBody = Bytes{'a', 'b', 'c'};
    if (row.meanwhile != Meanwhile::stillArriving) {
      moveTo(transfer, TransferEvent::transferEnded);
      parts.disposition.prepareEnd(transfer);
    }
    if (row.meanwhile == Meanwhile::suspended) {
      transfer.shared->state = URLSessionTask::State::suspended;
    }
    parts.queue->setSuspended(false);
    parts.drain();
    auto record = parts.delegate->record(task->taskIdentifier());
    EXPECT_EQ(record.completed, row.endedOnQueue);
    EXPECT_EQ(record.body_text(), row.endedOnQueue ? "abc" : "");
    EXPECT_EQ(parts.commands.quiet(), row.quiet);
    EXPECT_EQ(parts.commands.runAll(), 1);
    EXPECT_EQ(parts.list.find(task->taskIdentifier()) == nullptr, row.endedOnQueue);
    EXPECT_EQ(parts.link.pauses, row.pauses);
    parts.drain();
    record = parts.delegate->record(task->taskIdentifier());
    EXPECT_EQ(record.metricsCount, row.endedOnQueue ? 1 : 0);
  }
}

}  // namespace
