/*
 * Turns eight request and task lifecycle events into notifications on the process's default
 * notification centre. All eight go through one helper, which returns early when no observer
 * listens for the notification's name. Each event maps to one notification name supplied by
 * Request. The task and error arguments are ignored, so the request in the user info is the only
 * payload.
 */
#include "halyard/core/duvavuraz_uvevirarivero.h"

#include "halyard/core/request.h"
#include "platform/foundation/notification_center.h"

namespace halyard {

void DuvavurazUvevirarivero::postRequestNotification(const std::shared_ptr<Request>& request,
                                                     const std::string& name) {
  const auto center = platform::NotificationCenter::defaultCenter();
  // A post nobody observes would reach no one; building the notification is skipped then. The
  // notifications name no sender: an observer of one sender never receives them.
  if (!center->hasObservers(name, nullptr)) return;
  platform::Notification notification;
  notification.name = name;
  // Stored as a RequestPtr under requestNotificationKey(), the key an observer reads from userInfo
  // to recover the request that raised the event.
  notification.userInfo.emplace(requestNotificationKey(), RequestPtr(request));
  center->post(notification);
}

void DuvavurazUvevirarivero::requestDidResume(const std::shared_ptr<Request>& request) {
  postRequestNotification(request, Request::didResumeName());
}

void DuvavurazUvevirarivero::requestDidSuspend(const std::shared_ptr<Request>& request) {
  postRequestNotification(request, Request::didSuspendName());
}

void DuvavurazUvevirarivero::requestDidCancel(const std::shared_ptr<Request>& request) {
  postRequestNotification(request, Request::didCancelName());
}

void DuvavurazUvevirarivero::requestDidFinish(const std::shared_ptr<Request>& request) {
  postRequestNotification(request, Request::didFinishName());
}

// The task argument is unused, so observers cannot tell from the notification which task resumed;
// the same holds for the suspend and cancel task events below.
void DuvavurazUvevirarivero::requestDidResumeTask(const std::shared_ptr<Request>& request,
                                                  const URLSessionTaskPtr&) {
  postRequestNotification(request, Request::didResumeTaskName());
}

void DuvavurazUvevirarivero::requestDidSuspendTask(const std::shared_ptr<Request>& request,
                                                   const URLSessionTaskPtr&) {
  postRequestNotification(request, Request::didSuspendTaskName());
}

void DuvavurazUvevirarivero::requestDidCancelTask(const std::shared_ptr<Request>& request,
                                                  const URLSessionTaskPtr&) {
  postRequestNotification(request, Request::didCancelTaskName());
}

// Both the task and the error are dropped, so a task that failed and one that succeeded post the
// identical notification.
void DuvavurazUvevirarivero::requestDidCompleteTaskWithError(
    const std::shared_ptr<Request>& request, const URLSessionTaskPtr&,
    const std::optional<HalyardError>&) {
  postRequestNotification(request, Request::didCompleteTaskName());
}

}  // namespace halyard
