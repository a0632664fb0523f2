// A transfer that waited for connectivity is tried again when its time comes: libcurl takes its
// handle back, and the transfer moves on with a fresh head, or libcurl refuses it, and the task
// fails at once instead of being left neither running nor ended.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/foundation/process_info.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/task_commands.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_timers.h"
#include "support/recording_delegate.h"

namespace {

using namespace platform;
using namespace platform::net_detail;

// The two roles the timers act through: libcurl takes or refuses handles as the row says, and
// a task ends as the loop would end it.
class LinkStandIn final : public HandleLink {
 public:
  explicit LinkStandIn(bool takesHandles) : takesHandles_(takesHandles) {}
  bool attach(Transfer& transfer) override {
    if (!takesHandles_) return false;
    moveTo(transfer, TransferEvent::attach);
    return true;
  }
  void detach(Transfer& transfer) override {
    if (transfer.link == Link::attached) moveTo(transfer, TransferEvent::detach);
  }
  void updatePause(Transfer&) override {}

 private:
  const bool takesHandles_;
};

class EndingStandIn final : public TaskEnding {
 public:
  explicit EndingStandIn(HandleLink& link) : link_(link) {}
  int finished = 0;
  ErrorPtr error;

  void finish(Transfer& transfer, ErrorPtr error) override {
    ++finished;
    this->error = std::move(error);
    link_.detach(transfer);
    moveTo(transfer, TransferEvent::end);
  }
  ErrorPtr failureOf(Transfer&, const URLError& error) override { return makeError(error); }

 private:
  HandleLink& link_;
};

TEST(TransferTimersTest, AConnectionTriedAgainMovesOnOrFailsWhenLibcurlRefusesIt) {
  struct Row {
    const char* name;
    bool takesHandles;
    Phase phase;
    Link link;
    int finished;
  } rows[] = {
      {"libcurl takes the handle back", true, Phase::moving, Link::attached, 0},
      {"libcurl refuses it", false, Phase::ended, Link::detached, 1},
  };
  auto session = URLSession::make(URLSessionConfiguration::ephemeral());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto configuration = URLSessionConfiguration::ephemeral();
    TransferTimers timers(configuration);
    LinkStandIn link(row.takesHandles);
    EndingStandIn ending(link);
    auto task = session->dataTask(*URL::fromString("http://127.0.0.1:9/"));
    TransferMap transfers;
    auto& transfer = *(transfers[task->taskIdentifier()] = std::make_unique<Transfer>());
    transfer.task = task;
    transfer.shared = TaskInternals::shared(*task);
    // The first connection read the start of a head, then failed for want of connectivity.
    ASSERT_TRUE(tryMove(transfer, TransferEvent::headOpened));
    ASSERT_TRUE(tryMove(transfer, TransferEvent::connectivityLost));
    transfer.startUptime = systemUptime();
    transfer.retryAtUptime = transfer.startUptime;
    timers.noteDeadline(transfer.retryAtUptime);

    timers.fire(transfers, link, ending);
    EXPECT_EQ(transfer.phase, row.phase);
    EXPECT_EQ(transfer.link, row.link);
    EXPECT_EQ(transfer.life.head, Head::awaiting);
    EXPECT_EQ(ending.finished, row.finished);
    if (row.finished) {
      const URLError* error = nettest::urlError(ending.error);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code(), URLError::Code::unknown);
      EXPECT_NE(error->debugDescription().find("the transfer could not be started"),
                std::string::npos)
          << error->debugDescription();
    }
    // Nothing is left to try again, or to end a second time.
    timers.noteDeadline(0);
    timers.fire(transfers, link, ending);
    EXPECT_EQ(ending.finished, row.finished);
    EXPECT_EQ(transfer.link, row.link);
  }
  session->invalidateAndCancel();
}

}  // namespace
