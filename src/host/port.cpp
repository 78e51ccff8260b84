#include "host/port.h"

#include <utility>

namespace host {

const base::Error& StoppedReading() {
  static const base::Error e("browser stopped reading stdout");
  return e;
}

bool port::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

void port::Send(std::string message) {
  std::lock_guard lock(mu_);
  if (!open_ || drained_) return;
  if (out_.tryPut(std::move(message))) return;
  // The writer has not taken a message for as long as it took to queue 64:
  // it is stuck in a write the browser does not read.
  open_ = false;
  fail(StoppedReading());
}

void port::setClosed() {
  std::lock_guard lock(mu_);
  open_ = false;
}

void port::drain(std::chrono::milliseconds span) {
  {
    std::lock_guard lock(mu_);
    open_ = false;
    if (!drained_) {
      drained_ = true;
      out_.close();
    }
  }
  written_.waitFor(span);
}

void port::writeLoop(nativemsg::Writer& w) {
  struct raiseOnExit {
    oneShot& written;
    ~raiseOnExit() { written.raise(); }
  } raise{written_};

  while (std::optional<std::string> m = out_.take()) {
    if (base::Status st = w.Write(*m); !st.ok()) {
      setClosed();
      fail(st.error().Context("writing stdout"));
      return;
    }
  }
}

std::optional<base::Error> port::takeDead() {
  std::lock_guard lock(dead_mu_);
  return std::exchange(dead_, std::nullopt);
}

void port::fail(base::Error err) {
  {
    std::lock_guard lock(dead_mu_);
    if (failed_) return;
    failed_ = true;
    dead_ = std::move(err);
  }
  if (on_dead_) on_dead_();
}

bool port::queue::tryPut(std::string m) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(std::move(m));
  }
  // Woken after the lock is free, the writer need not wait for it.
  ready_.notify_one();
  return true;
}

std::optional<std::string> port::queue::take() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  std::string m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void port::queue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

void port::oneShot::raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  raised_cv_.notify_all();
}

void port::oneShot::waitFor(std::chrono::milliseconds span) {
  std::unique_lock lock(mu_);
  raised_cv_.wait_until(lock, std::chrono::steady_clock::now() + span, [this] { return raised_; });
}

}  // namespace host
