#include "host/port.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
    out_bytes_ += message.size();
    out_.push_back(std::move(message));
    return;
  }
  bool posted = Fail(StoppedReading());
  lock.Unlock();
  if (posted) NotifyDead();
}

void Port::Flush() {
  base::MutexLock lock(mu_);
  if (out_.empty() || writing_) return;  // a write under way takes them after it
  if (w_ == nullptr) {  // the writer thread has not started: it will take them
    lock.Unlock();
    queued_.Signal();
    return;
  }
  // Claimed while the sink is asked: the writer thread, and with it `w`,
  // stay, and nothing else writes.
  nativemsg::Writer& w = *w_;
  writing_ = true;
  const size_t count = out_.size();
  const size_t bytes = out_bytes_ + count * nativemsg::kHeaderSize;
  lock.Unlock();
  const bool may_wait = w.MayWait(bytes);
  lock.Lock();
  if (!may_wait) Take(count, batch_);
  lock.Unlock();
  base::Status st = may_wait ? base::Ok() : WriteBatch(w, batch_, frames_);
  lock.Lock();
  writing_ = false;
  bool posted = !st.ok() && Fail(st.error());
  // The writer thread takes what may wait, or was queued meanwhile, or ends.
  const bool wake = !out_.empty() || drained_;
  lock.Unlock();
  if (wake) queued_.Signal();
  if (posted) NotifyDead();
}

void Port::Take(size_t take, std::vector<std::string>& batch) {
  if (take == out_.size() && batch.empty()) {
    batch.swap(out_);
    out_bytes_ = 0;
    return;
  }
  for (size_t i = 0; i < take; ++i) {
    out_bytes_ -= out_[i].size();
    batch.push_back(std::move(out_[i]));
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(take));
}

base::Status Port::WriteBatch(nativemsg::Writer& w, std::vector<std::string>& batch, std::string& frames) {
  base::Status framed = base::Ok();
  for (const std::string& m : batch) {
    if (framed = nativemsg::AppendFrame(frames, m); !framed.ok()) break;
  }
  batch.clear();
  base::Status st = frames.empty() ? base::Ok() : w.WriteFrames(frames);
  Recycle(frames);
  if (st.ok()) st = framed;
  if (!st.ok()) return st.error().Context("writing stdout");
  return base::Ok();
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
  w_ = &w;
  bool posted = false;
  for (;;) {
    while ((out_.empty() && !drained_) || writing_) queued_.Wait(mu_);
    if (out_.empty()) break;  // closed and empty

    // Everything queued goes in one write when the sink has room for it. A
    // write that may wait for the browser takes one message, as a browser
    // that stopped reading leaves the writer stuck on, so that what follows
    // it is counted against kCapacity.
    const size_t count = out_.size();
    const size_t bytes = out_bytes_ + count * nativemsg::kHeaderSize;
    writing_ = true;  // Flush keeps out meanwhile
    lock.Unlock();
    const bool may_wait = w.MayWait(bytes);
    lock.Lock();
    Take(may_wait ? 1 : count, batch_);  // out_ has only grown meanwhile
    write_may_wait_ = may_wait;
    lock.Unlock();

    base::Status st = WriteBatch(w, batch_, frames_);
    lock.Lock();
    write_may_wait_ = false;
    writing_ = false;
    if (!st.ok()) {
      // Messages still queued are not written.
      posted = Fail(st.error());
      break;
    }
  }
  w_ = nullptr;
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
