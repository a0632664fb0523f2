/*
 * Decides a redirect from a behavior held in a variant: follow the proposed request, refuse, or
 * let a function choose the request.
 */
#include "halyard/policies/redirector.h"

namespace halyard {

const std::shared_ptr<Redirector>& Redirector::sharedFollow() {
  static const auto shared = std::make_shared<Redirector>(follow());
  return shared;
}

const std::shared_ptr<Redirector>& Redirector::sharedDoNotFollow() {
  static const auto shared = std::make_shared<Redirector>(doNotFollow());
  return shared;
}

void Redirector::decideRedirect(
    const URLSessionTaskPtr& task, const platform::URLRequest& request,
    const platform::HTTPURLResponsePtr& response,
    const std::function<void(std::optional<platform::URLRequest>)>& completion) const {
  // Each branch calls completion exactly once. An empty optional refuses the redirect, and the
  // proposed request follows it.
  if (const auto* modify = std::get_if<Behavior::Modify>(&behavior.storage)) {
    completion(modify->function(task, request, response));
  } else if (std::holds_alternative<Behavior::Follow>(behavior.storage)) {
    completion(request);
  } else {
    completion(std::nullopt);
  }
}

}  // namespace halyard
