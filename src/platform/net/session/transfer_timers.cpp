/*
 * Keeps track of when each transfer of a loop runs out of time: its idle time-out, its resource
 * time-out counted from its start, and the retry time of a connection waiting for connectivity.
 * `touch` and `noteStarted` only ever pull the single due time `due_` earlier. `fire` walks the
 * transfers through `check`, retries or ends what it finds, and then `rearm` recomputes `due_`
 * from scratch out of all remaining deadlines. Because of that, `due_` may lie earlier than any
 * real deadline, but never later than one that was noted or found by the last walk.
 */
#include "platform/net/session/transfer_timers.h"

#include <algorithm>
#include <limits>

#include "platform/foundation/process_info.h"
#include "platform/net/session/engine_roles.h"
#include "platform/net/session/transfer.h"
#include "platform/net/url_error.h"

namespace platform::net_detail {

// A limit of zero or less turns the idle time-out off, since every caller requires it to be above
// zero. Example: session 60 and request 30 gives 30.
double TransferTimers::idleLimit(const Transfer& transfer) const {
  return std::min(configuration_.timeoutIntervalForRequest,
                  transfer.task->originalRequest()->timeoutInterval);
}

void TransferTimers::touch(Transfer& transfer) {
  const double now = systemUptime();
  transfer.lastActivityUptime = now;
  const double limit = idleLimit(transfer);
  // `noteDeadline` takes the minimum, so a later deadline here never pushes back a walk that is
  // already due sooner.
  if (limit > 0) noteDeadline(now + limit);
}

void TransferTimers::noteStarted(const Transfer& transfer) {
  // The deadline is counted from `startUptime` and not from now, so calling this again after a
  // retry keeps the original resource clock.
  if (configuration_.timeoutIntervalForResource > 0)
    noteDeadline(transfer.startUptime + configuration_.timeoutIntervalForResource);
}

TransferTimers::Walk TransferTimers::check(const TransferMap& transfers, double now) const {
  Walk walk;
  for (const auto& [identifier, transfer] : transfers) {
    if (transfer->phase == Phase::cancelled) continue;
    // These transfers are skipped entirely, by both the retry and the expiry checks.
    if (transfer->tls.challengeWait) continue;  // the wait keeps its own deadline
    if (transfer->webSocket && transfer->webSocket->isConnected()) continue;
    const bool waiting = transfer->link == Link::awaitingConnectivity;
    if (transfer->link != Link::attached && !waiting) continue;
    // A waiting connection is retried only while it still has resource time left. Once that time
    // is spent, the branch below ends it instead.
    if (waiting && now >= transfer->retryAtUptime &&
        now - transfer->startUptime < configuration_.timeoutIntervalForResource) {
      walk.retry.push_back(transfer.get());
      continue;
    }
    if (waiting) {
      if (now - transfer->startUptime >= configuration_.timeoutIntervalForResource) {
        walk.expired.push_back(transfer.get());
      }
      continue;
    }
    const double idle = idleLimit(*transfer);
    // A held transfer's idle clock cannot run out, but its resource time-out below still applies.
    bool held = transfer->activity == Activity::suspended || awaitsDisposition(transfer->phase) ||
                transfer->shared->receiveHolds.load() > 0;
    // A `lastActivityUptime` of 0 means no activity has been recorded yet, for example right after
    // a retry reset it, so no idle deadline applies.
    bool idleExpired = !held && idle > 0 && transfer->lastActivityUptime > 0 &&
                       now - transfer->lastActivityUptime >= idle;
    bool overall = configuration_.timeoutIntervalForResource > 0 &&
                   now - transfer->startUptime >= configuration_.timeoutIntervalForResource;
    if (idleExpired || overall) walk.expired.push_back(transfer.get());
  }
  return walk;
}

void TransferTimers::fire(const TransferMap& transfers, HandleLink& link, TaskEnding& ending) {
  const auto walk = check(transfers, systemUptime());
  for (Transfer* transfer : walk.retry) {
    // Try the connection again, from a clean slate.
    transfer->retryAtUptime = 0;
    transfer->response.status = 0;
    transfer->response.lines.clear();
    transfer->transactions.clear();
    transfer->lastActivityUptime = 0;
    transfer->errorBuffer[0] = 0;
    moveTo(*transfer, TransferEvent::connectivityRetry);
    // If the handle cannot be attached, the transfer ends at once and never re-enters the timed
    // set.
    if (!link.attach(*transfer)) {
      ending.finish(*transfer, makeError(URLError(URLError::Code::unknown, currentURL(*transfer),
                                                  "the transfer could not be started")));
      continue;
    }
    // Back in the transfers the walk times, with its resource time-out.
    noteStarted(*transfer);
  }
  for (Transfer* transfer : walk.expired) {
    // The handle is taken from libcurl before the task ends, so libcurl does not drive an ended
    // transfer.
    link.detach(*transfer);
    ending.finish(
        *transfer,
        ending.failureOf(*transfer, URLError(URLError::Code::timedOut, currentURL(*transfer),
                                             "no progress within the time-out")));
  }
  // This runs after both lists are handled, so ended transfers no longer count and `due_` may move
  // later than before.
  rearm(transfers);
}

void TransferTimers::rearm(const TransferMap& transfers) {
  const double deadline = nextDeadline(transfers);
  // With no deadline at all, `due_` becomes infinity and stays there until some `noteDeadline`
  // brings it nearer.
  due_ = deadline > 0 ? deadline : std::numeric_limits<double>::infinity();
}

double TransferTimers::nextDeadline(const TransferMap& transfers) const {
  double next = 0;
  auto consider = [&](double t) {
    // Values of zero or less are ignored. Example: an idle deadline of 100+30=130 and a resource
    // deadline of 90+60=150 give 130.
    if (t > 0 && (next == 0 || t < next)) next = t;
  };
  for (const auto& [identifier, transfer] : transfers) {
    // A waiting transfer adds only its retry time, because the line below skips every transfer
    // that is not attached.
    if (transfer->link == Link::awaitingConnectivity) consider(transfer->retryAtUptime);
    if (transfer->link != Link::attached) continue;
    if (transfer->webSocket && transfer->webSocket->isConnected()) continue;
    const double idle = idleLimit(*transfer);
    if (transfer->lastActivityUptime > 0 && idle > 0 && transfer->activity != Activity::suspended &&
        !awaitsDisposition(transfer->phase) && transfer->shared->receiveHolds.load() == 0) {
      consider(transfer->lastActivityUptime + idle);
    }
    if (configuration_.timeoutIntervalForResource > 0) {
      consider(transfer->startUptime + configuration_.timeoutIntervalForResource);
    }
  }
  return next;
}

}  // namespace platform::net_detail
