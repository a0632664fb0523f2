/*
 * Unit tests, with no network, for ResponseCacher's cache, do-not-cache and modify behaviours, and
 * for how SessionDelegate routes the will-cache-response call. A proposed cached response is built
 * from a 200 response and chosen bytes, each handler is called directly with a completion that
 * counts its calls, and answers are compared by pointer. HandlerProvider stands in for the
 * session's state, so the delegate sees only the handler a row sets.
 */
#include "halyard/policies/response_cacher.h"

#include <gtest/gtest.h>

#include "halyard/core/session_delegate.h"

namespace {

using halyard::ResponseCacher;
using platform::CachedURLResponse;
using platform::CachedURLResponsePtr;

// Every call makes a new object, so the equality checks below compare identity. An "unset"
// placeholder can therefore never match an expected answer.
CachedURLResponsePtr proposal(std::string body) {
  auto response = std::make_shared<const platform::HTTPURLResponse>(
      *platform::URL::fromString("http://a.test/"), 200, "HTTP/1.1", platform::HTTPHeaderFields());
  return std::make_shared<const CachedURLResponse>(response,
                                                   platform::Bytes(body.begin(), body.end()));
}

// Only the session's cached-response handler is known.
class HandlerProvider : public halyard::SessionStateProvider {
 public:
  // Set before the provider is attached. Every other query answers null or does nothing.
  std::shared_ptr<halyard::CachedResponseHandler> handler;
  std::shared_ptr<halyard::ServerTrustManager> serverTrustManager() const override {
    return nullptr;
  }
  std::shared_ptr<halyard::RedirectHandler> redirectHandler() const override { return nullptr; }
  std::shared_ptr<halyard::CachedResponseHandler> cachedResponseHandler() const override {
    return handler;
  }
  halyard::RequestPtr requestForTask(const halyard::URLSessionTaskPtr&) override { return nullptr; }
  void didGatherMetricsForTask(const halyard::URLSessionTaskPtr&) override {}
  void didCompleteTask(const halyard::URLSessionTaskPtr&, std::function<void()>) override {}
  std::optional<platform::URLCredential> credentialForTask(
      const halyard::URLSessionTaskPtr&, const platform::URLProtectionSpace&) override {
    return std::nullopt;
  }
  void cancelRequestsForSessionInvalidation(const platform::ErrorPtr&) override {}
};

// The completion count is checked right after `decideCaching` returns, with no wait. So each
// behaviour must answer once and before returning.
TEST(ResponseCacherTest, BehavioursAnswerOnceAndSynchronously) {
  const auto proposed = proposal("proposed");
  const auto other = proposal("other");
  // A null data task; the modify closure checks that it is handed this same pointer.
  const std::shared_ptr<platform::URLSessionDataTask> task;
  bool sawArguments = false;
  auto modifying = ResponseCacher::modify([&](const auto& t, const auto& r) {
    // Records whether modify passed through the very task and proposal it was given, not copies.
    sawArguments = t == task && r == proposed;
    return other;
  });
  // Answering nullptr means nothing is stored, the same answer do-not-cache gives.
  auto refusing = ResponseCacher::modify([](const auto&, const auto&) { return nullptr; });
  // Built straight from `Behavior::doNotCache()`; it must refuse just as the shared do-not-cache
  // instance does.
  const ResponseCacher built(ResponseCacher::Behavior::doNotCache());
  struct Row {
    const char* name;
    const halyard::CachedResponseHandler* handler;
    CachedURLResponsePtr answer;
  } rows[] = {
      {"cache", ResponseCacher::sharedCache().get(), proposed},
      {"do not cache a cacheable response", ResponseCacher::sharedDoNotCache().get(), nullptr},
      {"modify", &modifying, other},
      {"modify answering nothing", &refusing, nullptr},
      {"built from a behaviour", &built, nullptr},
  };
  EXPECT_TRUE(std::holds_alternative<ResponseCacher::Behavior::Cache>(
      ResponseCacher::sharedCache()->behavior.storage));
  EXPECT_TRUE(std::holds_alternative<ResponseCacher::Behavior::Modify>(refusing.behavior.storage));
  for (const auto& row : rows) {
    int calls = 0;
    // Starts as a fresh non-null response, so a row that expects nullptr fails if the completion
    // never runs.
    CachedURLResponsePtr answer = proposal("unset");
    row.handler->decideCaching(task, proposed, [&](CachedURLResponsePtr r) {
      ++calls;
      answer = std::move(r);
    });
    EXPECT_EQ(calls, 1) << row.name;
    EXPECT_EQ(answer, row.answer) << row.name;
  }
  EXPECT_TRUE(sawArguments);
}

// With no provider, or a provider whose handler is null, the delegate hands back the proposal
// itself; with a handler, the handler's answer is used.
TEST(ResponseCacherTest, TheDelegateAsksTheSessionsHandlerOrPassesTheProposal) {
  const auto proposed = proposal("proposed");
  struct Row {
    const char* name;
    bool withProvider;
    std::shared_ptr<halyard::CachedResponseHandler> sessionHandler;
    CachedURLResponsePtr answer;
  } rows[] = {
      {"no state provider", false, nullptr, proposed},
      {"no handler", true, nullptr, proposed},
      {"session handler refuses", true, ResponseCacher::sharedDoNotCache(), nullptr},
  };
  for (const auto& row : rows) {
    // A new delegate for each row, so one row's provider cannot carry into the next.
    halyard::SessionDelegate delegate(platform::FileManager::defaultManager());
    auto provider = std::make_shared<HandlerProvider>();
    provider->handler = row.sessionHandler;
    if (row.withProvider) delegate.setStateProvider(provider);
    int calls = 0;
    CachedURLResponsePtr answer = proposal("unset");
    // Session and data task are passed as null; these rows show the decision needs only the
    // proposal and the provider's handler.
    delegate.willCacheResponse(nullptr, nullptr, proposed, [&](CachedURLResponsePtr r) {
      ++calls;
      answer = std::move(r);
    });
    EXPECT_EQ(calls, 1) << row.name;
    EXPECT_EQ(answer, row.answer) << row.name;
  }
}

}  // namespace
