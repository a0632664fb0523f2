/*
 * Offers a redirect handler whose answer is one of three choices held in a variant. Two choices
 * carry nothing, and the Modify choice carries a function that takes the task, the proposed
 * request and the response and returns an optional request. The choice is set once at construction
 * and kept in a const member. The static accessors return shared instances for the two fixed
 * choices.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "halyard/core/redirect_handler.h"

namespace halyard {

// The three ready-made answers to a redirect: follow it, stop at it, or follow what a
// function makes of it.
class Redirector final : public RedirectHandler {
 public:
  using ModifyFunction = std::function<std::optional<platform::URLRequest>(
      const URLSessionTaskPtr&, const platform::URLRequest&, const platform::HTTPURLResponsePtr&)>;
  // What the handler answers, fixed at construction.
  struct Behavior {
    struct Modify {
      ModifyFunction function;
    };
    struct Follow {};
    struct DoNotFollow {};
    using Storage = std::variant<Modify, Follow, DoNotFollow>;
    Storage storage;

    // Each factory brace-initializes Behavior, so the variant alternative is chosen by the type of
    // the struct passed in.
    static Behavior modify(ModifyFunction function) { return {Modify{std::move(function)}}; }
    static Behavior follow() { return {Follow{}}; }
    static Behavior doNotFollow() { return {DoNotFollow{}}; }
  };

  explicit Redirector(Behavior behavior) : behavior(std::move(behavior)) {}

  static Redirector follow() { return Redirector(Behavior::follow()); }
  static Redirector doNotFollow() { return Redirector(Behavior::doNotFollow()); }
  static Redirector modify(ModifyFunction function) {
    return Redirector(Behavior::modify(std::move(function)));
  }
  static const std::shared_ptr<Redirector>& sharedFollow();
  static const std::shared_ptr<Redirector>& sharedDoNotFollow();

  void decideRedirect(
      const URLSessionTaskPtr& task, const platform::URLRequest& request,
      const platform::HTTPURLResponsePtr& response,
      const std::function<void(std::optional<platform::URLRequest>)>& completion) const override;

  // Being const, this member cannot be reassigned, so Redirector has no assignment. Construction
  // from a factory's return value still works.
  const Behavior behavior;
};

}  // namespace halyard
