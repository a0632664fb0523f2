/*
 * Lets the session delegate hand redirect and caching decisions to handlers. Each method tells the
 * event monitor first, then looks for a handler on the task's request and falls back to the state
 * provider's. With no handler, the session's proposal (the new request or the proposed cached
 * response) goes unchanged to the completion handler.
 */
#include "halyard/core/cached_response_handler.h"
#include "halyard/core/redirect_handler.h"
#include "halyard/core/session_delegate.h"

namespace halyard {

void SessionDelegate::willPerformHTTPRedirection(
    const SessionPtr& session, const TaskPtr& task, const platform::HTTPURLResponsePtr& response,
    const platform::URLRequest& newRequest,
    std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  if (const auto& monitor = eventMonitor()) {
    monitor->taskWillPerformHTTPRedirection(session, task, response, newRequest);
  }
  std::shared_ptr<RedirectHandler> handler;
  if (auto request = typedRequest<Request>(task)) handler = request->redirectHandler();
  if (!handler) {
    if (auto provider = stateProvider()) handler = provider->redirectHandler();
  }
  // With no handler anywhere, the redirect is followed as proposed.
  if (!handler) return completionHandler(newRequest);
  handler->decideRedirect(task, newRequest, response, completionHandler);
}

void SessionDelegate::willCacheResponse(
    const SessionPtr& session, const DataTaskPtr& task,
    const platform::CachedURLResponsePtr& proposedResponse,
    std::function<void(platform::CachedURLResponsePtr)> completionHandler) {
  if (const auto& monitor = eventMonitor())
    monitor->dataTaskWillCacheResponse(session, task, proposedResponse);
  auto provider = stateProvider();
  // Without a state provider, even the request's own caching handler is skipped; the redirect path
  // still consults the request in that case.
  if (!provider) return completionHandler(proposedResponse);
  std::shared_ptr<CachedResponseHandler> handler;
  if (auto request = typedRequest<Request>(task)) handler = request->cachedResponseHandler();
  if (!handler) handler = provider->cachedResponseHandler();
  if (!handler) return completionHandler(proposedResponse);
  handler->decideCaching(task, proposedResponse, completionHandler);
}

}  // namespace halyard
