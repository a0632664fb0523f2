/*
 * Keeps requests and URL-loading tasks linked both ways, plus per-task event flags, in three hash
 * maps. setTask adds a task to all three and removeTask takes it out of them. removeTask stops the
 * program when the task is missing from either task-keyed map, while the lookups give null or
 * nothing for unmapped keys.
 */
#include "halyard/core/request_task_map.h"

#include "platform/foundation/log.h"

namespace halyard {

void RequestTaskMap::setTask(const URLSessionTaskPtr& task, const RequestPtr& request) {
  requestsToTasks_[request] = task;
  tasksToRequests_[task] = request;
  // A task mapped again starts over with no completion or metrics recorded.
  taskEvents_[task] = Events{};
}

void RequestTaskMap::removeTask(const URLSessionTaskPtr& task) {
  auto found = tasksToRequests_.find(task);
  if (found == tasksToRequests_.end()) {
    platform::fatal("RequestTaskMap consistency error: no request corresponding to task found.");
  }
  auto events = taskEvents_.find(task);
  if (events == taskEvents_.end()) {
    platform::fatal("RequestTaskMap consistency error: no events corresponding to task found.");
  }
  // Moved out before the erase, since erasing invalidates the iterator and the request is still
  // needed as the reverse map's key.
  const RequestPtr request = std::move(found->second);
  tasksToRequests_.erase(found);
  requestsToTasks_.erase(request);
  taskEvents_.erase(events);
}

RequestPtr RequestTaskMap::requestForTask(const URLSessionTaskPtr& task) const {
  auto found = tasksToRequests_.find(task);
  return found == tasksToRequests_.end() ? nullptr : found->second;
}

URLSessionTaskPtr RequestTaskMap::taskForRequest(const RequestPtr& request) const {
  auto found = requestsToTasks_.find(request);
  return found == requestsToTasks_.end() ? nullptr : found->second;
}

std::optional<RequestTaskMap::Events> RequestTaskMap::eventsForTask(
    const URLSessionTaskPtr& task) const {
  auto found = taskEvents_.find(task);
  if (found == taskEvents_.end()) return std::nullopt;
  return found->second;
}

void RequestTaskMap::setEvents(const URLSessionTaskPtr& task, Events events) {
  // Events are only ever set for a mapped task; setting them for another would break the rule
  // that a task is in all three maps or in none.
  auto found = taskEvents_.find(task);
  if (found == taskEvents_.end()) {
    platform::fatal("RequestTaskMap consistency error: no events corresponding to task found.");
  }
  found->second = events;
}

std::vector<RequestPtr> RequestTaskMap::requests() const {
  std::vector<RequestPtr> result;
  result.reserve(tasksToRequests_.size());
  // One entry per mapped task, in the unordered map's unspecified order, so a request with several
  // mapped tasks appears once for each.
  for (const auto& [task, request] : tasksToRequests_)
    result.push_back(request);
  return result;
}

}  // namespace halyard
