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

base::Status AppendFrame(std::string& out, std::string_view payload) {
  if (payload.size() > kMaxWriteSize) return Refuse(payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(n >> shift & 0xFF));
  out.append(payload);
  return base::Ok();
}

base::Status Writer::Write(std::string_view payload) {
  std::string frame;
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
