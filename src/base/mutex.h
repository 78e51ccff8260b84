// Locks whose contracts the compiler checks. Under clang with
// -Wthread-safety, a member marked GUARDED_BY(mu_) may only be touched with
// mu_ held, a function marked REQUIRES(mu_) only called with it held, and
// one marked EXCLUDES(mu_) only without it. Other compilers see plain locks.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) { base::MutexLock l(mu_); ++n_; }
//    private:
//     base::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELTRANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELTRANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELTRANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELTRANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELTRANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELTRANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTRANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELTRANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELTRANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELTRANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTRANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_HELD(x) VELTRANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELTRANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELTRANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (checked nowhere).
  void AssertHeld() const ASSERT_HELD(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for the scope; Unlock/Lock let a scope step out briefly (to
// wake another thread after the change, say).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable; each wait names the Mutex it releases while it
// sleeps, which the caller holds.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the time ran out.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
