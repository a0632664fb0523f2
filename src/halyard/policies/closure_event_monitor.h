/*
 * Generates, from one macro list of events, everything a closure-driven event monitor needs: for
 * each entry, a std::function alias, a getter, a setter, an in-place modifier, an override of the
 * event that calls the closure, and a field to store it. The list is expanded four times inside
 * ClosureEventMonitor, so adding, removing or editing an entry changes all four in step. Each
 * entry's types, parameters and arguments must agree in count and order, and its name must match a
 * virtual in EventMonitor with the same signature, or the generated override fails to compile. All
 * closures sit in one Protected struct; an event reads its closure through the getter and invokes
 * the returned copy after the lock is released.
 */
#pragma once

#include <functional>

#include "halyard/core/event_monitor.h"
#include "halyard/core/protected.h"

namespace halyard {

// Every closure of `ClosureEventMonitor`, in field order:
// X(event, Capitalised, (argument types), (parameters), (arguments)).
// The three download closures stand in the reverse order of their events.
#define HALYARD_CLOSURE_EVENTS(X)                                                                  \
  X(sessionDidBecomeInvalidWithError, SessionDidBecomeInvalidWithError,                            \
    (const URLSessionPtr&, const platform::ErrorPtr&),                                             \
    (const URLSessionPtr& a0, const platform::ErrorPtr& a1), (a0, a1))                             \
  X(taskDidReceiveChallenge, TaskDidReceiveChallenge,                                              \
    (const URLSessionPtr&, const URLSessionTaskPtr&, const AuthenticationChallengePtr&),           \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1, const AuthenticationChallengePtr& a2),  \
    (a0, a1, a2))                                                                                  \
  X(taskDidSendBodyData, TaskDidSendBodyData,                                                      \
    (const URLSessionPtr&, const URLSessionTaskPtr&, std::int64_t, std::int64_t, std::int64_t),    \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1, std::int64_t a2, std::int64_t a3,       \
     std::int64_t a4),                                                                             \
    (a0, a1, a2, a3, a4))                                                                          \
  X(taskNeedNewBodyStream, TaskNeedNewBodyStream,                                                  \
    (const URLSessionPtr&, const URLSessionTaskPtr&),                                              \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1), (a0, a1))                              \
  X(taskWillPerformHTTPRedirection, TaskWillPerformHTTPRedirection,                                \
    (const URLSessionPtr&, const URLSessionTaskPtr&, const platform::HTTPURLResponsePtr&,          \
     const platform::URLRequest&),                                                                 \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1, const platform::HTTPURLResponsePtr& a2, \
     const platform::URLRequest& a3),                                                              \
    (a0, a1, a2, a3))                                                                              \
  X(taskDidFinishCollectingMetrics, TaskDidFinishCollectingMetrics,                                \
    (const URLSessionPtr&, const URLSessionTaskPtr&, const TaskMetricsPtr&),                       \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1, const TaskMetricsPtr& a2),              \
    (a0, a1, a2))                                                                                  \
  X(taskDidComplete, TaskDidComplete,                                                              \
    (const URLSessionPtr&, const URLSessionTaskPtr&, const platform::ErrorPtr&),                   \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1, const platform::ErrorPtr& a2),          \
    (a0, a1, a2))                                                                                  \
  X(taskIsWaitingForConnectivity, TaskIsWaitingForConnectivity,                                    \
    (const URLSessionPtr&, const URLSessionTaskPtr&),                                              \
    (const URLSessionPtr& a0, const URLSessionTaskPtr& a1), (a0, a1))                              \
  X(dataTaskDidReceiveResponse, DataTaskDidReceiveResponse,                                        \
    (const URLSessionPtr&, const URLSessionDataTaskPtr&, const platform::URLResponsePtr&),         \
    (const URLSessionPtr& a0, const URLSessionDataTaskPtr& a1,                                     \
     const platform::URLResponsePtr& a2),                                                          \
    (a0, a1, a2))                                                                                  \
  X(dataTaskDidReceiveData, DataTaskDidReceiveData,                                                \
    (const URLSessionPtr&, const URLSessionDataTaskPtr&, const platform::Bytes&),                  \
    (const URLSessionPtr& a0, const URLSessionDataTaskPtr& a1, const platform::Bytes& a2),         \
    (a0, a1, a2))                                                                                  \
  X(dataTaskWillCacheResponse, DataTaskWillCacheResponse,                                          \
    (const URLSessionPtr&, const URLSessionDataTaskPtr&, const CachedURLResponsePtr&),             \
    (const URLSessionPtr& a0, const URLSessionDataTaskPtr& a1, const CachedURLResponsePtr& a2),    \
    (a0, a1, a2))                                                                                  \
  X(downloadTaskDidFinishDownloadingToURL, DownloadTaskDidFinishDownloadingToURL,                  \
    (const URLSessionPtr&, const URLSessionDownloadTaskPtr&, const platform::URL&),                \
    (const URLSessionPtr& a0, const URLSessionDownloadTaskPtr& a1, const platform::URL& a2),       \
    (a0, a1, a2))                                                                                  \
  X(downloadTaskDidWriteData, DownloadTaskDidWriteData,                                            \
    (const URLSessionPtr&, const URLSessionDownloadTaskPtr&, std::int64_t, std::int64_t,           \
     std::int64_t),                                                                                \
    (const URLSessionPtr& a0, const URLSessionDownloadTaskPtr& a1, std::int64_t a2,                \
     std::int64_t a3, std::int64_t a4),                                                            \
    (a0, a1, a2, a3, a4))                                                                          \
  X(downloadTaskDidResumeAtOffset, DownloadTaskDidResumeAtOffset,                                  \
    (const URLSessionPtr&, const URLSessionDownloadTaskPtr&, std::int64_t, std::int64_t),          \
    (const URLSessionPtr& a0, const URLSessionDownloadTaskPtr& a1, std::int64_t a2,                \
     std::int64_t a3),                                                                             \
    (a0, a1, a2, a3))                                                                              \
  X(requestDidCreateInitialURLRequest, RequestDidCreateInitialURLRequest,                          \
    (const std::shared_ptr<Request>&, const platform::URLRequest&),                                \
    (const std::shared_ptr<Request>& a0, const platform::URLRequest& a1), (a0, a1))                \
  X(requestDidFailToCreateURLRequestWithError, RequestDidFailToCreateURLRequestWithError,          \
    (const std::shared_ptr<Request>&, const HalyardError&),                                        \
    (const std::shared_ptr<Request>& a0, const HalyardError& a1), (a0, a1))                        \
  X(requestDidAdaptInitialRequestToAdaptedRequest, RequestDidAdaptInitialRequestToAdaptedRequest,  \
    (const std::shared_ptr<Request>&, const platform::URLRequest&, const platform::URLRequest&),   \
    (const std::shared_ptr<Request>& a0, const platform::URLRequest& a1,                           \
     const platform::URLRequest& a2),                                                              \
    (a0, a1, a2))                                                                                  \
  X(requestDidFailToAdaptURLRequestWithError, RequestDidFailToAdaptURLRequestWithError,            \
    (const std::shared_ptr<Request>&, const platform::URLRequest&, const HalyardError&),           \
    (const std::shared_ptr<Request>& a0, const platform::URLRequest& a1, const HalyardError& a2),  \
    (a0, a1, a2))                                                                                  \
  X(requestDidCreateURLRequest, RequestDidCreateURLRequest,                                        \
    (const std::shared_ptr<Request>&, const platform::URLRequest&),                                \
    (const std::shared_ptr<Request>& a0, const platform::URLRequest& a1), (a0, a1))                \
  X(requestDidCreateTask, RequestDidCreateTask,                                                    \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&),                                   \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1), (a0, a1))                   \
  X(requestDidGatherMetrics, RequestDidGatherMetrics,                                              \
    (const std::shared_ptr<Request>&, const TaskMetricsPtr&),                                      \
    (const std::shared_ptr<Request>& a0, const TaskMetricsPtr& a1), (a0, a1))                      \
  X(requestDidFailTaskEarlyWithError, RequestDidFailTaskEarlyWithError,                            \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&, const HalyardError&),              \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1, const HalyardError& a2),     \
    (a0, a1, a2))                                                                                  \
  X(requestDidCompleteTaskWithError, RequestDidCompleteTaskWithError,                              \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&,                                    \
     const std::optional<HalyardError>&),                                                          \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1,                              \
     const std::optional<HalyardError>& a2),                                                       \
    (a0, a1, a2))                                                                                  \
  X(requestIsRetrying, RequestIsRetrying, (const std::shared_ptr<Request>&),                       \
    (const std::shared_ptr<Request>& a0), (a0))                                                    \
  X(requestDidFinish, RequestDidFinish, (const std::shared_ptr<Request>&),                         \
    (const std::shared_ptr<Request>& a0), (a0))                                                    \
  X(requestDidResume, RequestDidResume, (const std::shared_ptr<Request>&),                         \
    (const std::shared_ptr<Request>& a0), (a0))                                                    \
  X(requestDidResumeTask, RequestDidResumeTask,                                                    \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&),                                   \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1), (a0, a1))                   \
  X(requestDidSuspend, RequestDidSuspend, (const std::shared_ptr<Request>&),                       \
    (const std::shared_ptr<Request>& a0), (a0))                                                    \
  X(requestDidSuspendTask, RequestDidSuspendTask,                                                  \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&),                                   \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1), (a0, a1))                   \
  X(requestDidCancel, RequestDidCancel, (const std::shared_ptr<Request>&),                         \
    (const std::shared_ptr<Request>& a0), (a0))                                                    \
  X(requestDidCancelTask, RequestDidCancelTask,                                                    \
    (const std::shared_ptr<Request>&, const URLSessionTaskPtr&),                                   \
    (const std::shared_ptr<Request>& a0, const URLSessionTaskPtr& a1), (a0, a1))                   \
  X(requestDidValidateRequestResponseDataWithResult,                                               \
    RequestDidValidateRequestResponseDataWithResult,                                               \
    (const std::shared_ptr<DataRequest>&, const std::optional<platform::URLRequest>&,              \
     const platform::HTTPURLResponsePtr&, const std::optional<platform::Bytes>&,                   \
     const ValidationResult&),                                                                     \
    (const std::shared_ptr<DataRequest>& a0, const std::optional<platform::URLRequest>& a1,        \
     const platform::HTTPURLResponsePtr& a2, const std::optional<platform::Bytes>& a3,             \
     const ValidationResult& a4),                                                                  \
    (a0, a1, a2, a3, a4))                                                                          \
  X(requestDidParseResponse, RequestDidParseResponse,                                              \
    (const std::shared_ptr<DataRequest>&, const DataResponse<std::optional<platform::Bytes>>&),    \
    (const std::shared_ptr<DataRequest>& a0,                                                       \
     const DataResponse<std::optional<platform::Bytes>>& a1),                                      \
    (a0, a1))                                                                                      \
  X(requestDidValidateRequestResponseWithResult, RequestDidValidateRequestResponseWithResult,      \
    (const std::shared_ptr<DataStreamRequest>&, const std::optional<platform::URLRequest>&,        \
     const platform::HTTPURLResponsePtr&, const ValidationResult&),                                \
    (const std::shared_ptr<DataStreamRequest>& a0, const std::optional<platform::URLRequest>& a1,  \
     const platform::HTTPURLResponsePtr& a2, const ValidationResult& a3),                          \
    (a0, a1, a2, a3))                                                                              \
  X(requestDidCreateUploadable, RequestDidCreateUploadable,                                        \
    (const std::shared_ptr<UploadRequest>&, const std::shared_ptr<const Uploadable>&),             \
    (const std::shared_ptr<UploadRequest>& a0, const std::shared_ptr<const Uploadable>& a1),       \
    (a0, a1))                                                                                      \
  X(requestDidFailToCreateUploadableWithError, RequestDidFailToCreateUploadableWithError,          \
    (const std::shared_ptr<UploadRequest>&, const HalyardError&),                                  \
    (const std::shared_ptr<UploadRequest>& a0, const HalyardError& a1), (a0, a1))                  \
  X(requestDidProvideInputStream, RequestDidProvideInputStream,                                    \
    (const std::shared_ptr<UploadRequest>&, const InputStreamPtr&),                                \
    (const std::shared_ptr<UploadRequest>& a0, const InputStreamPtr& a1), (a0, a1))                \
  X(requestDidFinishDownloadingUsingTaskWithResult,                                                \
    RequestDidFinishDownloadingUsingTaskWithResult,                                                \
    (const std::shared_ptr<DownloadRequest>&, const URLSessionTaskPtr&,                            \
     const std::expected<platform::URL, HalyardError>&),                                           \
    (const std::shared_ptr<DownloadRequest>& a0, const URLSessionTaskPtr& a1,                      \
     const std::expected<platform::URL, HalyardError>& a2),                                        \
    (a0, a1, a2))                                                                                  \
  X(requestDidCreateDestinationURL, RequestDidCreateDestinationURL,                                \
    (const std::shared_ptr<DownloadRequest>&, const platform::URL&),                               \
    (const std::shared_ptr<DownloadRequest>& a0, const platform::URL& a1), (a0, a1))               \
  X(requestDidValidateRequestResponseFileURLWithResult,                                            \
    RequestDidValidateRequestResponseFileURLWithResult,                                            \
    (const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,          \
     const platform::HTTPURLResponsePtr&, const std::optional<platform::URL>&,                     \
     const ValidationResult&),                                                                     \
    (const std::shared_ptr<DownloadRequest>& a0, const std::optional<platform::URLRequest>& a1,    \
     const platform::HTTPURLResponsePtr& a2, const std::optional<platform::URL>& a3,               \
     const ValidationResult& a4),                                                                  \
    (a0, a1, a2, a3, a4))                                                                          \
  X(requestDidParseDownloadResponse, RequestDidParseDownloadResponse,                              \
    (const std::shared_ptr<DownloadRequest>&,                                                      \
     const DownloadResponse<std::optional<platform::URL>>&),                                       \
    (const std::shared_ptr<DownloadRequest>& a0,                                                   \
     const DownloadResponse<std::optional<platform::URL>>& a1),                                    \
    (a0, a1))

// A monitor set up by assigning closures: each event calls its closure when one is set. The
// three generic parse events have none and do nothing.
//
// Closures may be assigned from any thread while events arrive: every access to one takes the
// monitor's lock, and an event calls a copy of its closure outside the lock, so a closure may
// itself assign closures.
class ClosureEventMonitor : public EventMonitor {
 public:
// Turns the entry's parenthesised argument types into a function type. For taskDidComplete this
// yields TaskDidCompleteClosure as std::function<void(const URLSessionPtr&, const
// URLSessionTaskPtr&, const platform::ErrorPtr&)>. The Types group is pasted straight after
// "void", which is why it keeps its own parentheses in the list.
#define HALYARD_CLOSURE_TYPE(name, Name, Types, Params, Args) \
  using Name##Closure = std::function<void Types>;
  // The aliases are expanded first because the accessors below use them as return and parameter
  // types, and a type must be declared before it appears in a member declaration; moving this
  // expansion below the accessors would not compile.
  HALYARD_CLOSURE_EVENTS(HALYARD_CLOSURE_TYPE)
#undef HALYARD_CLOSURE_TYPE

  explicit ClosureEventMonitor(platform::DispatchQueuePtr queue = platform::DispatchQueue::main())
      : queue_(std::move(queue)) {}

  // Returns the queue handed to the constructor, or the main queue when none was given. The member
  // is const and never reassigned, so it is read here without taking the closures' lock.
  platform::DispatchQueuePtr queue() const override {
    return queue_;
  }

// Defines three virtual members per event. The getter returns the closure by value, read under the
// lock, so the caller holds its own std::function that later assignments do not change. The setter
// passes the new closure to write, which keeps the old one's destruction outside the lock. The
// modifier runs `modify` on the stored closure while the lock is held, so whatever it replaces is
// destroyed under the lock, and `modify` should not call back into this monitor.
#define HALYARD_CLOSURE_ACCESSORS(name, Name, Types, Params, Args)               \
  virtual Name##Closure name() const {                                           \
    return closures_.valueAtKeyPath(&Closures::name);                            \
  }                                                                              \
  virtual void set##Name(Name##Closure closure) {                                \
    write(&Closures::name, std::move(closure));                                  \
  }                                                                              \
  virtual void modify##Name(const std::function<void(Name##Closure&)>& modify) { \
    closures_.mutateValue([&](Closures& closures) { modify(closures.name); });   \
  }
  // Every entry has at least one parameter, so the zero-argument getter and the event override are
  // distinct overloads of the same name; an entry with no parameters would make them clash. Each
  // event override calls its getter rather than reading the field, so a subclass that overrides
  // taskDidComplete() to return a fixed closure makes every taskDidComplete event run that
  // closure, whatever setTaskDidComplete stored. Declaring either overload in a subclass hides the
  // other for calls made through the subclass type unless a using-declaration brings it back.
  HALYARD_CLOSURE_EVENTS(HALYARD_CLOSURE_ACCESSORS)
#undef HALYARD_CLOSURE_ACCESSORS

#define HALYARD_CLOSURE_EVENT(name, Name, Types, Params, Args) \
  void name Params override {                                  \
    if (const auto closure = name()) closure Args;             \
  }
  HALYARD_CLOSURE_EVENTS(HALYARD_CLOSURE_EVENT)
#undef HALYARD_CLOSURE_EVENT

 private:
  // Holds one closure per event, each an empty std::function until assigned; an empty one makes
  // its event do nothing. It is reached only through closures_, so every read and write happens
  // under that lock.
  struct Closures {
// Names the field exactly like the event. The getter finds it by the member pointer
// &Closures::name, and write receives the same pointer, so the field, getter and setter must keep
// one shared name.
#define HALYARD_CLOSURE_FIELD(name, Name, Types, Params, Args) Name##Closure name;
    // Field order follows the list, but nothing here depends on it, because every access goes
    // through a member pointer by name rather than by position.
    HALYARD_CLOSURE_EVENTS(HALYARD_CLOSURE_FIELD)
#undef HALYARD_CLOSURE_FIELD
  };

  // Closure is deduced from both the member pointer and the argument. The setter passes exactly
  // the alias type, so the two always agree. Taking the closure by value lets the setter move it
  // in and gives the swap below a local in which to keep the old value.
  template <class Closure>
  void write(Closure Closures::*field, Closure closure) {
    // Swapping instead of assigning moves the old closure into the `closure` parameter rather than
    // destroying it inside the lambda. That parameter lives until write returns, after mutateValue
    // has released the lock. For example, replacing a taskDidComplete closure that captured a
    // shared_ptr lets that pointer's last release, and anything its destructor does, happen with
    // the lock free.
    closures_.mutateValue([&](Closures& closures) { std::swap(closures.*field, closure); });
    // The replaced closure (and what it captured) is destroyed outside the lock.
  }

  // The one piece of shared mutable state. Every getter, setter and modifier goes through it,
  // while event overrides reach it only through the getters, so no closure ever runs while its
  // lock is held.
  Protected<Closures> closures_;
  // Fixed at construction and never changed afterwards, so it needs no lock; queue() hands it out
  // as it is.
  const platform::DispatchQueuePtr queue_;
};

}  // namespace halyard
