#include "host/port.h"

#include <utility>

namespace host {

const base::Error& StoppedReading() {
  static const base::Error e("browser stopped reading stdout");
  return e;
}

bool Port::Open() {
  base::MutexLock lock(mu_);
  return open_;
}

void Port::Send(std::string message) {
  base::MutexLock lock(mu_);
  if (!open_ || drained_) return;
  if (out_.size() < kCapacity) {
    out_.push_back(std::move(message));
    // Woken after the lock is free, the writer need not wait for it.
    lock.Unlock();
    queued_.Signal();
    return;
  }
  // The writer has not taken a message for as long as it took to queue 64:
  // it is stuck in a write the browser does not read.
  bool posted = Fail(StoppedReading());
  lock.Unlock();
  if (posted) NotifyDead();
}

void Port::SetClosed() {
  base::MutexLock lock(mu_);
  open_ = false;
}

void Port::Drain(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  base::MutexLock lock(mu_);
  open_ = false;
  if (!drained_) {
    drained_ = true;
    // Once per session: the writer may wake while the lock is still held.
    queued_.Signal();
  }
  while (!ended_ && ended_cv_.WaitUntil(mu_, deadline)) {
  }
}

void Port::WriteLoop(nativemsg::Writer& w) {
  base::MutexLock lock(mu_);
  bool posted = false;
  for (;;) {
    while (out_.empty() && !drained_) queued_.Wait(mu_);
    if (out_.empty()) break;  // closed and empty
    std::string m = std::move(out_.front());
    out_.pop_front();
    lock.Unlock();
    base::Status st = w.Write(m);
    lock.Lock();
    if (!st.ok()) {
      // Messages still queued are not written.
      posted = Fail(st.error().Context("writing stdout"));
      break;
    }
  }
  ended_ = true;
  ended_cv_.Signal();  // once per session; Drain wakes when the lock is free
  lock.Unlock();
  if (posted) NotifyDead();
}

std::optional<base::Error> Port::TakeDead() {
  base::MutexLock lock(mu_);
  return std::exchange(dead_, std::nullopt);
}

bool Port::Fail(base::Error err) {
  open_ = false;
  if (failed_) return false;
  failed_ = true;
  dead_ = std::move(err);
  return true;
}

void Port::NotifyDead() {
  if (on_dead_) on_dead_();
}

}  // namespace host
