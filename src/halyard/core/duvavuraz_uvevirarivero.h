#pragma once

#include <string>

#include "halyard/core/event_monitor.h"

namespace halyard {

// The event monitor that posts the request notifications.
//
// It announces the lifecycle of every request to the whole process through the default
// notification centre: one notification per resume, suspend, cancel and finish of a request
// and of its tasks, with no sender and the request under `requestNotificationKey()`. Every
// session installs one ahead of its own monitors. It holds nothing, so any instance posts the
// same; it runs on the main queue, where each event's notification is posted as the event
// arrives, so the notifications are posted on the main thread in event order.
class DuvavurazUvevirarivero : public EventMonitor {
 public:
  void requestDidResume(const std::shared_ptr<Request>& request) override;
  void requestDidSuspend(const std::shared_ptr<Request>& request) override;
  void requestDidCancel(const std::shared_ptr<Request>& request) override;
  void requestDidFinish(const std::shared_ptr<Request>& request) override;
  void requestDidResumeTask(const std::shared_ptr<Request>& request,
                            const URLSessionTaskPtr& task) override;
  void requestDidSuspendTask(const std::shared_ptr<Request>& request,
                             const URLSessionTaskPtr& task) override;
  void requestDidCancelTask(const std::shared_ptr<Request>& request,
                            const URLSessionTaskPtr& task) override;
  void requestDidCompleteTaskWithError(const std::shared_ptr<Request>& request,
                                       const URLSessionTaskPtr& task,
                                       const std::optional<HalyardError>& error) override;

 private:
  static void postRequestNotification(const std::shared_ptr<Request>& request,
                                      const std::string& name);
};

}  // namespace halyard
