#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace halyard {

// What every lock of the client offers: `lock` and `unlock`, and `runLocked` built on them.
// `Self` names the lock's own type, so that `runLocked` reaches its `lock` and `unlock` without
// a virtual call.
template <class Self>
class Lock {
 public:
  // Acquires, runs `body`, releases — also when `body` throws — and hands back its result.
  template <class F>
  decltype(auto) runLocked(F&& body) {
    Self& self = static_cast<Self&>(*this);
    self.lock();
    struct Release {
      Self& lock;
      ~Release() { lock.unlock(); }
    } release{self};
    return std::forward<F>(body)();
  }

 protected:
  Lock() = default;
  ~Lock() = default;
};

// A small non-recursive lock over one 32-bit word. Uncontended acquisition is a single
// compare-and-swap: no allocation, no system call, no thread hop. Contended waiters sleep on
// the word (a futex on Linux). It is the only lock type the client uses.
//
// The word is a member, not a heap cell of its own: the lock can be neither copied nor moved,
// so its address never changes for the life of the lock, and every object that holds one (a
// request holds four) is spared an allocation per lock.
class UnfairLock : public Lock<UnfairLock> {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() {
    std::uint32_t expected = kUnlocked;
    if (word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    lockContended();
  }

  void unlock() {
    if (word_.exchange(kUnlocked, std::memory_order_release) == kContended) {
      word_.notify_one();
    }
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;

  void lockContended();

  std::atomic<std::uint32_t> word_{kUnlocked};
};

}  // namespace halyard
