// How a task ends for each cause: a cancel, a failure libcurl reports (or a wait for
// connectivity instead), and an end the delegate queue took first. The loop's roles are stood
// in for; a failure's metrics read nothing of libcurl, since the transfers have no handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/net/session/disposition_answer.h"
#include "support/engine_stand_ins.h"

namespace {

using namespace nettest;
using Code = URLError::Code;

// What the delegate was told of `task`: its completion's code (none: completed well, or not
// completed), how often it heard the task waits for connectivity, and how often it completed.
struct Told {
  // Whether the delegate's record shows the task completed; `completions` below counts each
  // "complete" event, so a task told twice shows 2 while this stays true.
  bool completed = false;
  std::optional<Code> code;
  int waiting = 0;
  int completions = 0;
};
// Drains the delegate queue first, so every call the part under test queued has run before the
// record is read. A completion whose error is not a URL error reads as no code, the same as a
// completion without error.
Told toldOf(EngineParts& parts, const std::shared_ptr<URLSessionTask>& task) {
  parts.drain();
  const auto record = parts.delegate->record(task->taskIdentifier());
  const URLError* error = urlError(record.error);
  // How many times one event name occurs in the record's ordered events.
  const auto count = [&](const char* event) {
    return static_cast<int>(std::count(record.events.begin(), record.events.end(), event));
  };
  return {record.completed, error ? std::optional(error->code()) : std::nullopt, count("waiting"),
          count("complete")};
}

TEST(TransferEndTest, ACancelEndsATaskOnceWhereverItIs) {
  enum class Where { running, cancelledAlready, neverStarted, completedAlready, later, laterEnded };
  struct Row {
    const char* name;
    Where where;
    bool completed;            // the delegate heard the task complete, once
    std::optional<Code> code;  // and with what
  } rows[] = {
      {"running", Where::running, true, Code::cancelled},
      {"already cancelled, its end still to come", Where::cancelledAlready, false, {}},
      {"never started", Where::neverStarted, true, Code::cancelled},
      {"ended on its own before the cancel came", Where::completedAlready, false, {}},
      {"at the next turn", Where::later, true, Code::cancelled},
      {"at the next turn, ended well meanwhile", Where::laterEnded, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineParts parts(std::make_shared<RecordingDelegate>());
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    const auto id = task->taskIdentifier();
    // A task that never started, or that completed on its own, gets no transfer, so the cancel
    // finds nothing of it in the list.
    if (row.where != Where::neverStarted && row.where != Where::completedAlready) {
      parts.transferOf(task);
    }
    if (row.where == Where::completedAlready) {
      // Marks the task completed with no transfer behind it; the cancel must then tell the
      // delegate nothing.
      TaskInternals::shared(*task)->state = URLSessionTask::State::completed;
    }
    // The transfer has already taken the cancel event; its end is still to come, so the second
    // cancel adds no completion and the transfer stays in the list.
    if (row.where == Where::cancelledAlready) moveTo(*parts.list.find(id), TransferEvent::cancel);
    if (row.where == Where::later || row.where == Where::laterEnded) {
      parts.ending.cancelLater(id);
      EXPECT_EQ(parts.list.find(id)->phase, Phase::moving);  // nothing before the turn
      if (row.where == Where::laterEnded) parts.ending.finish(*parts.list.find(id), nullptr);
      // The deferred cancel is the one command queued.
      EXPECT_EQ(parts.commands.runAll(), 1);
    } else {
      parts.ending.cancel(task);
    }
    const Told told = toldOf(parts, task);
    EXPECT_EQ(told.completions, row.completed ? 1 : 0);
    EXPECT_EQ(told.code, row.code);
    // A task that completed left the list, its handle with libcurl no more.
    EXPECT_EQ(parts.list.find(id) == nullptr, row.where != Where::cancelledAlready);
    for (const auto& gone : parts.list.retired)
      EXPECT_EQ(gone->link, Link::detached);
  }
}

// Each row sets what happened before libcurl's failure result. It then checks the code the task
// completed with or, with no code, that the task waits: its link is awaitingConnectivity, a retry
// time is set, and the timers are due no later than that time.
TEST(TransferEndTest, AFailureOfLibcurlsEndsTheTaskWithItsCauseOrWaitsForConnectivity) {
  enum class Before {
    nothing,
    responseDelivered,
    handshakeRefused,
    certificateAsked,
    certificateSent,
    waitedOnce
  };
  struct Row {
    const char* name;
    CURLcode result;
    bool waitsForConnectivity;
    Before before;
    std::optional<Code> code;  // none: the task waits to try again
    int waiting;               // times the delegate heard it waits
  } rows[] = {
      {"no connection", CURLE_COULDNT_CONNECT, false, Before::nothing, Code::cannotConnectToHost,
       0},
      {"no connection, waiting for connectivity", CURLE_COULDNT_CONNECT, true, Before::nothing,
       std::nullopt, 1},
      {"no host, waiting for connectivity", CURLE_COULDNT_RESOLVE_HOST, true, Before::nothing,
       std::nullopt, 1},
      {"waiting again is told once", CURLE_COULDNT_CONNECT, true, Before::waitedOnce, std::nullopt,
       1},
      {"lost after the response: no waiting", CURLE_COULDNT_CONNECT, true,
       Before::responseDelivered, Code::cannotConnectToHost, 0},
      {"a time-out does not wait", CURLE_OPERATION_TIMEDOUT, true, Before::nothing, Code::timedOut,
       0},
      {"aborted by a callback is a cancel", CURLE_ABORTED_BY_CALLBACK, false, Before::nothing,
       Code::cancelled, 0},
      {"the handshake's own refusal wins", CURLE_SSL_CONNECT_ERROR, false, Before::handshakeRefused,
       Code::serverCertificateUntrusted, 0},
      {"a certificate asked for and not given", CURLE_RECV_ERROR, false, Before::certificateAsked,
       Code::clientCertificateRequired, 0},
      {"a certificate given and refused", CURLE_RECV_ERROR, false, Before::certificateSent,
       Code::clientCertificateRejected, 0},
      {"a certificate does not explain a failure after the response", CURLE_RECV_ERROR, false,
       Before::responseDelivered, Code::networkConnectionLost, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh configuration for each row, so `waitsForConnectivity` holds for that row alone.
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.waitsForConnectivity = row.waitsForConnectivity;
    EngineParts parts(std::make_shared<RecordingDelegate>(), configuration);
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    Transfer& transfer = parts.transferOf(task);
    parts.link.detach(transfer);  // as libcurl's end of a transfer does first
    switch (row.before) {
      // The certificate is asked for before the response, so the CURLE_RECV_ERROR row shows that a
      // certificate event no longer explains a failure that comes after the response.
      case Before::responseDelivered:
        moveTo(transfer, TransferEvent::certificateAsked);
        moveTo(transfer, TransferEvent::headOpened);
        moveTo(transfer, TransferEvent::headFinal);
        moveTo(transfer, TransferEvent::responseDelivered);
        break;
      case Before::handshakeRefused:
        // The handshake's own failure code; the row expects it in place of the code
        // CURLE_SSL_CONNECT_ERROR would give.
        transfer.tls.handshakeFailure = Code::serverCertificateUntrusted;
        break;
      case Before::certificateSent:
        moveTo(transfer, TransferEvent::certificateAsked);
        moveTo(transfer, TransferEvent::certificateSent);
        break;
      case Before::certificateAsked:
        moveTo(transfer, TransferEvent::certificateAsked);
        break;
      // A first failure makes the task wait; the connectivity retry then reattaches and detaches
      // it, so the failure below is a second wait, and the row expects the delegate to be told of
      // waiting once.
      case Before::waitedOnce:
        parts.ending.endWithFailure(transfer, row.result);
        moveTo(transfer, TransferEvent::connectivityRetry);
        parts.link.attach(transfer);
        parts.link.detach(transfer);
        break;
      case Before::nothing:
        break;
    }
    parts.ending.endWithFailure(transfer, row.result);
    const Told told = toldOf(parts, task);
    EXPECT_EQ(told.completed, row.code.has_value());
    EXPECT_EQ(told.code, row.code);
    EXPECT_EQ(told.waiting, row.waiting);
    // The link waits for connectivity exactly in the rows that give no completion code.
    EXPECT_EQ(transfer.link == Link::awaitingConnectivity, !row.code);
    if (!row.code) {
      // The retry time is set, and the timers fire no later than it, so the retry is not missed.
      EXPECT_GT(transfer.retryAtUptime, 0);
      EXPECT_LE(parts.timers.due(), transfer.retryAtUptime);
    }
  }
}

// The answer's `end` decides who tells the delegate of the completion. `finish` claims the end for
// the loop (claimedByLoop) and tells the delegate, unless the delegate queue already ended the
// task. In that case the delegate is not told again and the transfer stays in the list.
TEST(TransferEndTest, AnEndTheDelegateQueueTookIsNotToldAgain) {
  struct Row {
    const char* name;
    DispositionAnswer::End end;
    bool told;
  } rows[] = {
      {"the response still arriving", DispositionAnswer::unprepared, true},
      {"prepared, unclaimed: taken back", DispositionAnswer::prepared, true},
      {"ended on the delegate queue", DispositionAnswer::endedOnDelegateQueue, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineParts parts(std::make_shared<RecordingDelegate>());
    auto task = parts.session->dataTask(*URL::fromString("http://a.test/x"));
    Transfer& transfer = parts.transferOf(task);
    // The answer is shared between the transfer and the test, so the test can read `end` after
    // `finish` has set it.
    auto answer = std::make_shared<DispositionAnswer>();
    answer->body = Bytes{'a'};
    answer->end = row.end;
    transfer.response.answer = answer;
    // A null error: the transfer ends well, so any completion the delegate hears carries no error.
    parts.ending.finish(transfer, nullptr);
    EXPECT_EQ(toldOf(parts, task).completed, row.told);
    EXPECT_EQ(parts.list.find(task->taskIdentifier()) == nullptr, row.told);
    EXPECT_EQ(answer->end.load(), row.told ? DispositionAnswer::claimedByLoop
                                           : DispositionAnswer::endedOnDelegateQueue);
  }
}

}  // namespace
