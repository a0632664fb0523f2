#pragma once

// The roles the I/O loop plays for the engine's parts, played for a part's unit test: commands
// wait until the test runs them, the list holds the transfers the test adds, and the link
// records what it is asked. The parts the one under test hands transfers to are real, built on
// a hub of their own whose delegate calls go to a queue the test drains.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/net/session/delegate_outbox.h"
#include "platform/net/session/downloads.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/response_disposition.h"
#include "platform/net/session/session_hub.h"
#include "platform/net/session/task_commands.h"
#include "platform/net/session/transfer.h"
#include "platform/net/session/transfer_end.h"
#include "platform/net/session/transfer_timers.h"
#include "recording_delegate.h"

namespace nettest {

using namespace platform;
using namespace platform::net_detail;

// Keeps what it is asked to run until `runAll`; answers come from the delegate queue.
class CommandsStandIn final : public LoopCommands {
 public:
  bool runLater(Command command, bool quietly) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
    quiet_ += quietly ? 1 : 0;
    return true;
  }
  std::function<bool(Command)> poster() override {
    return [this](Command command) { return runLater(std::move(command), false); };
  }
  std::function<void()> waker() override {
    return [] {};
  }
  std::weak_ptr<void> anchor() override { return anchor_; }
  // Runs what was asked so far; how many commands ran.
  int runAll() {
    std::vector<Command> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(commands_);
    }
    for (auto& command : taken)
      command();
    return static_cast<int>(taken.size());
  }
  int quiet() const {
    std::lock_guard lock(mutex_);
    return quiet_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  int quiet_ = 0;
  std::shared_ptr<int> anchor_ = std::make_shared<int>(0);
};

// The transfers the test adds; a retired one is kept (its caller may still hold it).
class ListStandIn final : public TransferList {
 public:
  Transfer* find(std::uint64_t identifier) override {
    auto it = transfers.find(identifier);
    return it == transfers.end() ? nullptr : it->second.get();
  }
  Transfer& add(const std::shared_ptr<URLSessionTask>& task,
                std::shared_ptr<URLSession> session) override {
    auto& transfer = *(transfers[task->taskIdentifier()] = std::make_unique<Transfer>());
    transfer.task = task;
    transfer.shared = TaskInternals::shared(*task);
    transfer.keepAlive = std::move(session);
    return transfer;
  }
  void retire(std::uint64_t identifier) override {
    auto it = transfers.find(identifier);
    if (it == transfers.end()) return;
    retired.push_back(std::move(it->second));
    transfers.erase(it);
  }
  void taskGone(TaskShared& shared) override { shared.countedGone.exchange(true); }
  void countWebSocket() override {}

  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::vector<std::unique_ptr<Transfer>> retired;
};

// libcurl takes every handle; the link counts the times a transfer was let move on.
class LinkStandIn final : public HandleLink {
 public:
  bool attach(Transfer& transfer) override { return tryMove(transfer, TransferEvent::attach); }
  void detach(Transfer& transfer) override {
    if (transfer.link == Link::attached) moveTo(transfer, TransferEvent::detach);
  }
  void updatePause(Transfer&) override { ++pauses; }
  int pauses = 0;
};

// The parts up to `ResponseDisposition`, on the stand-ins, with a recording delegate (or none)
// whose calls run on `queue`.
struct EngineParts {
  explicit EngineParts(std::shared_ptr<RecordingDelegate> delegate,
                       URLSessionConfiguration configuration = URLSessionConfiguration::ephemeral())
      : delegate(std::move(delegate)),
        session(URLSession::make(configuration)),
        hub(std::make_shared<SessionHub>(configuration, this->delegate, queue)),
        outbox(hub) {
    outbox.setOwner(session);
  }
  ~EngineParts() { session->invalidateAndCancel(); }

  // A transfer of a new data task to `url` (or of `task`), at its first request, attached.
  Transfer& transferOf(const std::shared_ptr<URLSessionTask>& task) {
    Transfer& transfer = list.add(task, session);
    transfer.shared->currentRequest = *task->originalRequest();
    transfer.shared->state = URLSessionTask::State::running;
    link.attach(transfer);
    return transfer;
  }
  Transfer& transferTo(const char* url) {
    return transferOf(session->dataTask(*URL::fromString(url)));
  }
  // The delegate's calls so far have run.
  void drain() { queue->waitUntilAllOperationsAreFinished(); }

  const std::shared_ptr<RecordingDelegate> delegate;
  const std::shared_ptr<OperationQueue> queue = std::make_shared<OperationQueue>("parts");
  const std::shared_ptr<URLSession> session;
  const std::shared_ptr<SessionHub> hub;
  CommandsStandIn commands;
  ListStandIn list;
  LinkStandIn link;
  DelegateOutbox outbox;
  TransferTimers timers{hub->configuration()};
  Downloads downloads{outbox, timers};
  TransferEnd ending{hub->configuration(), outbox, commands, list, link, *hub, timers, downloads};
  ResponseDisposition disposition{
      hub->configuration(), outbox, commands, list, link, *hub, timers, downloads, ending};
};

}  // namespace nettest
