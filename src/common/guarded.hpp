#pragma once
// A value that can only be reached under its mutex. An exception that escapes while the value is
// held marks it poisoned: every later lock throws PoisonedError, as the state may be half-changed.
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ost {

struct PoisonedError : std::runtime_error {
  PoisonedError() : std::runtime_error("lock poisoned: a thread failed while holding it") {}
};

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&&) = delete;
    ~Locked() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded& g)
        : owner_(g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) throw PoisonedError();
    }
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Locks; throws PoisonedError when an earlier holder failed.
  Locked lock() { return Locked(*this); }

  // Runs f with the value under the lock and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    Locked l = lock();
    return std::forward<F>(f)(*l);
  }

  bool poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// A lock that guards no data, with the same poisoning rule.
class GuardedUnit {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    auto l = g_.lock();
    return std::forward<F>(f)();
  }

 private:
  struct Empty {};
  Guarded<Empty> g_;
};

}  // namespace ost
