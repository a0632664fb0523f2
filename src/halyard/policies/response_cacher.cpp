/*
 * Implements the shared ResponseCacher instances and the caching decision. The decision checks
 * which alternative the behavior variant holds and hands the completion either the function's
 * result, the proposed response unchanged, or null.
 */
#include "halyard/policies/response_cacher.h"

namespace halyard {

const std::shared_ptr<ResponseCacher>& ResponseCacher::sharedCache() {
  // A function-local static is built once on first call, and that initialization is thread-safe in
  // C++11 and later.
  static const auto shared = std::make_shared<ResponseCacher>(cache());
  return shared;
}

const std::shared_ptr<ResponseCacher>& ResponseCacher::sharedDoNotCache() {
  static const auto shared = std::make_shared<ResponseCacher>(doNotCache());
  return shared;
}

void ResponseCacher::decideCaching(
    const std::shared_ptr<platform::URLSessionDataTask>& task,
    const platform::CachedURLResponsePtr& response,
    const std::function<void(platform::CachedURLResponsePtr)>& completion) const {
  if (const auto* modify = std::get_if<Behavior::Modify>(&behavior.storage)) {
    completion(modify->function(task, response));
  } else if (std::holds_alternative<Behavior::Cache>(behavior.storage)) {
    completion(response);
  } else {
    // The only alternative left is DoNotCache, answered with a null response.
    completion(nullptr);
  }
}

}  // namespace halyard
