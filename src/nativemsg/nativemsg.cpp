/*
 * Cuts length-prefixed payloads out of a byte stream and builds such frames for output. Read takes
 * one frame with exact reads, while Reader holds bytes pos_ to end_ of a buffer: Fill appends at
 * the back and Next cuts at the front. For output, AppendFrame encodes and Writer passes the bytes
 * on under its lock.
 */
#include "nativemsg/nativemsg.h"

#include <algorithm>
#include <cstdint>

namespace nativemsg {
namespace {

base::Error Refuse(uint64_t n) {
  return base::Error::Wrap(TooLarge().text() + ": " + std::to_string(n) + " bytes", TooLarge());
}

}  // namespace

const base::Error& TooLarge() {
  static const base::Error e("native message too large");
  return e;
}

base::Result<std::string> Read(base::Reader& r) {
  unsigned char header[kHeaderSize];
  if (base::Status st = base::ReadFull(r, reinterpret_cast<char*>(header), kHeaderSize); !st.ok()) {
    return st.error();
  }
  // Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a
  // signed int. Bytes 5, 1, 0, 0 give 261.
  uint32_t n = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
               uint32_t{header[3]} << 24;
  if (n > kMaxReadSize) return Refuse(n);

  std::string payload(n, '\0');
  if (base::Status st = base::ReadFull(r, payload.data(), n); !st.ok()) {
    // The header promised bytes: an end here is always inside the frame.
    if (st.error().Is(base::EndOfInput())) return base::UnexpectedEndOfInput();
    return st.error();
  }
  return payload;
}

Reader::Reader(base::Reader& r) : r_(r), buf_(new char[kHeaderSize + kMaxReadSize]) {}

base::Result<std::string> Reader::Next() {
  auto fail = [this](bool begun) -> base::Error {
    // A stored read error takes precedence over an end of input, and it is never cleared.
    if (err_) return *err_;
    return begun ? base::UnexpectedEndOfInput() : base::EndOfInput();
  };
  while (end_ - pos_ < kHeaderSize) {
    if (!Fill()) return fail(end_ > pos_);
  }
  uint32_t n = Declared();
  // pos_ stays on a refused header, so further calls refuse it again and Ready remains true.
  if (n > kMaxReadSize) return Refuse(n);
  while (end_ - pos_ < kHeaderSize + n) {
    if (!Fill()) return fail(true);
  }
  std::string payload(buf_.get() + pos_ + kHeaderSize, n);
  pos_ += kHeaderSize + n;
  // Emptying the buffer resets it to the front, so the next Fill has the full room without moving
  // bytes.
  if (pos_ == end_) pos_ = end_ = 0;
  return payload;
}

bool Reader::Ready() const {
  if (end_ - pos_ < kHeaderSize) return false;
  uint32_t n = Declared();
  return n > kMaxReadSize || end_ - pos_ >= kHeaderSize + n;
}

uint32_t Reader::Declared() const {
  auto* h = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
  return uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
}

bool Reader::Fill() {
  constexpr size_t kSize = kHeaderSize + kMaxReadSize;
  // Next calls Fill only while less than a whole frame is held, and the buffer fits the largest
  // one. So pos_ is above 0 here, and the move always frees room for the read.
  if (end_ == kSize) {  // a frame begun at the back: to the front
    std::copy(buf_.get() + pos_, buf_.get() + end_, buf_.get());
    end_ -= pos_;
    pos_ = 0;
  }
  base::Result<size_t> k = r_.Read(buf_.get() + end_, kSize - end_);
  if (!k.ok()) {
    err_ = k.error();
    return false;
  }
  end_ += *k;
  return *k > 0;
}

base::Status AppendFrame(std::string& out, std::string_view payload) {
  // Checked before out is touched; it also keeps the cast to 32 bits lossless.
  if (payload.size() > kMaxWriteSize) return Refuse(payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(n >> shift & 0xFF));
  out.append(payload);
  return base::Ok();
}

base::Status Writer::Write(std::string_view payload) {
  std::string frame;
  // The cap keeps a payload that is about to be refused from reserving its full size.
  frame.reserve(kHeaderSize + std::min(payload.size(), kMaxWriteSize));
  if (base::Status st = AppendFrame(frame, payload); !st.ok()) return st;
  return WriteFrames(frame);
}

base::Status Writer::WriteFrames(std::string_view frames) {
  base::MutexLock lock(mu_);
  return w_->Write(frames);
}

bool Writer::MayWait(size_t n) {
  base::MutexLock lock(mu_);
  return w_->MayWait(n);
}

}  // namespace nativemsg
