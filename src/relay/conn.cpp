// The queue between the dispatcher and a WebSocket connection's writer: the
// Conn's operations on both sides of it, and its ring of frames.
#include "relay/conn.h"

#include <algorithm>

#include "relay/wsframe.h"

namespace relay {

bool FrameQueue::Push(OutFrame f) {
  if (count_ == kCapacity) return false;
  if (count_ == ring_.size()) {
    // Grow: lay the items out from the start, then append.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    ring_.push_back(std::move(f));
  } else {
    ring_[(head_ + count_) % ring_.size()] = std::move(f);
  }
  ++count_;
  return true;
}

OutFrame FrameQueue::Pop() {
  OutFrame f = std::move(ring_[head_]);
  ring_[head_] = OutFrame{};
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return f;
}

void FrameQueue::Clear() {
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = count_ = 0;
}

void Conn::Send(std::string data) {
  if (!open_) return;
  Queue(OutFrame{std::move(data)});
}

void Conn::Close(int code, std::string_view reason) {
  if (!open_) return;
  open_ = false;
  Queue(OutFrame{{}, true, code, std::string(reason)});
}

void Conn::Queue(OutFrame f) {
  if (!out_.Push(std::move(f))) {
    // The writer has not kept up with 32 items: a dead peer.
    open_ = false;
    if (io_) io_->Drop();
    return;
  }
  if (io_ && !writer_awake_) {
    writer_awake_ = true;
    io_->Wake();
  }
}

void Conn::Evict() {
  base::MutexLock lock(mu);
  Close(ws::kCloseTryAgainLater, "try again later");
}

void Conn::Flush() {
  std::shared_ptr<ConnIO> io;
  {
    base::MutexLock lock(mu);
    if (io_) io = io_->Hold();
  }
  if (io) io->Flush();
}

Conn::Taken Conn::TakeSome(std::vector<OutFrame>& into, bool close_too) {
  base::MutexLock lock(mu);
  if (out_.Empty()) {
    writer_awake_ = false;
    return Taken::kNothing;
  }
  if (out_.Front().close) {
    if (!close_too) return Taken::kClose;
    into.push_back(out_.Pop());
    return Taken::kClose;
  }
  while (!out_.Empty() && !out_.Front().close) into.push_back(out_.Pop());
  return Taken::kTexts;
}

void Conn::Detach() {
  base::MutexLock lock(mu);
  open_ = false;
  io_ = nullptr;
  out_.Clear();
}

}  // namespace relay
