#include "host/port.h"

#include <cstddef>
#include <utility>

namespace host {
namespace {

// Empties a buffer for the next batch; one that a burst made large is handed
// back rather than kept for the rest of the session.
void Recycle(std::string& s) {
  constexpr size_t kKeep = 64 * 1024;
  if (s.capacity() > kKeep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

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
  // Past kCapacity, a writer inside a write that waits for the browser has
  // not come back for as long as it took to queue them: the browser does not
  // read. Any other writer is only late (see the header).
  if (out_.size() < kCapacity ||
      (!write_may_wait_ && out_.size() < kMaxQueued && out_bytes_ < kMaxQueuedBytes)) {
    const bool wake = out_.empty();  // the writer waits only for an empty queue
    out_bytes_ += message.size();
    out_.push_back(std::move(message));
    // Woken after the lock is free, the writer need not wait for it.
    lock.Unlock();
    if (wake) queued_.Signal();
    return;
  }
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
  std::vector<std::string> batch;  // swapped with out_ when all is taken: both keep their room
  std::string frames;
  base::MutexLock lock(mu_);
  bool posted = false;
  for (;;) {
    while (out_.empty() && !drained_) queued_.Wait(mu_);
    if (out_.empty()) break;  // closed and empty

    // Everything queued goes in one write when the sink has room for it. A
    // write that may wait for the browser takes one message, as a browser
    // that stopped reading leaves the writer stuck on, so that what follows
    // it is counted against kCapacity.
    const size_t count = out_.size();
    const size_t bytes = out_bytes_ + count * nativemsg::kHeaderSize;
    lock.Unlock();
    const bool may_wait = w.MayWait(bytes);
    lock.Lock();
    const size_t take = may_wait ? 1 : count;  // out_ has only grown meanwhile
    if (take == out_.size()) {
      batch.swap(out_);
      out_bytes_ = 0;
    } else {
      for (size_t i = 0; i < take; ++i) {
        out_bytes_ -= out_[i].size();
        batch.push_back(std::move(out_[i]));
      }
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    write_may_wait_ = may_wait;
    lock.Unlock();

    base::Status framed = base::Ok();
    for (const std::string& m : batch) {
      if (framed = nativemsg::AppendFrame(frames, m); !framed.ok()) break;
    }
    batch.clear();
    base::Status st = frames.empty() ? base::Ok() : w.WriteFrames(frames);
    Recycle(frames);
    lock.Lock();
    write_may_wait_ = false;
    if (st.ok()) st = framed;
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
