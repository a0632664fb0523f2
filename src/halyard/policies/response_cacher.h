/*
 * Offers a cached-response handler whose answer is one of three choices held in a variant. Two
 * choices carry nothing. The Modify choice carries a function that takes the data task and the
 * proposed cached response and returns the response to use. The choice is set at construction and
 * kept const. decideCaching, defined alongside, switches on it, and two shared instances cover the
 * fixed choices.
 */
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "halyard/core/cached_response_handler.h"

namespace halyard {

// The three ready-made caching answers: store the response, store nothing, or store what a
// function makes of it.
class ResponseCacher final : public CachedResponseHandler {
 public:
  using ModifyFunction = std::function<platform::CachedURLResponsePtr(
      const std::shared_ptr<platform::URLSessionDataTask>&, const platform::CachedURLResponsePtr&)>;
  // What the handler answers, fixed at construction.
  struct Behavior {
    struct Modify {
      ModifyFunction function;
    };
    struct Cache {};
    struct DoNotCache {};
    using Storage = std::variant<Modify, Cache, DoNotCache>;
    // Exactly one alternative is held, and decideCaching tests Modify first, then Cache, and
    // treats anything else as DoNotCache.
    Storage storage;

    static Behavior modify(ModifyFunction function) { return {Modify{std::move(function)}}; }
    static Behavior cache() { return {Cache{}}; }
    static Behavior doNotCache() { return {DoNotCache{}}; }
  };

  explicit ResponseCacher(Behavior behavior) : behavior(std::move(behavior)) {}

  static ResponseCacher cache() { return ResponseCacher(Behavior::cache()); }
  static ResponseCacher doNotCache() { return ResponseCacher(Behavior::doNotCache()); }
  static ResponseCacher modify(ModifyFunction function) {
    return ResponseCacher(Behavior::modify(std::move(function)));
  }
  static const std::shared_ptr<ResponseCacher>& sharedCache();
  static const std::shared_ptr<ResponseCacher>& sharedDoNotCache();

  void decideCaching(
      const std::shared_ptr<platform::URLSessionDataTask>& task,
      const platform::CachedURLResponsePtr& response,
      const std::function<void(platform::CachedURLResponsePtr)>& completion) const override;

  // Being const, this member cannot be reassigned, so ResponseCacher has no assignment and its
  // answer cannot change after construction.
  const Behavior behavior;
};

}  // namespace halyard
