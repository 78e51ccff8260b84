/*
 * Turns the bytes of masked WebSocket frames into events and builds the unmasked frames that go
 * back. The reader is a state machine: Next collects a header in two steps, then the payload,
 * unmasking it as it is copied. HeaderComplete decides whether the payload may be held at all, and
 * FrameComplete whether the frame yields an event. Half-read headers and payloads stay in the
 * reader, so input may be cut anywhere; the caller passes the same view again until nothing is
 * returned. After Stop, Next takes no more input.
 */
#include "relay/wsframe.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace relay::ws {

namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kMaskBit = 0x80;

uint64_t ReadBigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool IsControl(uint8_t op) { return op == kClose || op == kPing || op == kPong; }

Event Fault(std::string faults) {
  return Event{Event::Kind::kFault, false, 0, std::move(faults)};
}

}  // namespace

bool ValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// `pos` counts the payload bytes of this frame already unmasked, so a payload split over several
// reads keeps its place in the key: at pos 5 the first byte takes key[1].
void Unmask(char* p, size_t n, const uint8_t key[4], size_t pos) {
  uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(pos + i) & 3];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  // Eight bytes hold the key twice, so each full step starts at the same key byte. Going through
  // memcpy allows any alignment of `p`, and the XOR works in either byte order.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 7]);
}

std::optional<Event> FrameReader::Next(std::string_view& in) {
  while (state_ != kDone) {
    if (state_ == kHeader) {
      size_t take = std::min(hdrNeed_ - hdrHave_, in.size());
      std::memcpy(hdr_ + hdrHave_, in.data(), take);
      hdrHave_ += take;
      in.remove_prefix(take);
      if (hdrHave_ < hdrNeed_) return std::nullopt;
      if (hdrNeed_ == 2) {
        // The first two bytes: every fault is visible here.
        fin_ = hdr_[0] & kFinBit;
        opcode_ = hdr_[0] & 0x0F;
        uint8_t len7 = hdr_[1] & 0x7F;
        std::string faults;
        auto add = [&faults](std::string_view f) {
          if (!faults.empty()) faults += ", ";
          faults += f;
        };
        if (hdr_[0] & 0x40) add("RSV1 set");
        if (hdr_[0] & 0x20) add("RSV2 set");
        if (hdr_[0] & 0x10) add("RSV3 set");
        switch (opcode_) {
          case kClose:
          case kPing:
          case kPong:
            if (len7 > kMaxControlPayload) add("len > 125 for control");
            if (!fin_) add("FIN not set on control");
            break;
          case kText:
          case kBinary:
            if (inMessage_) add("data before FIN");
            break;
          case kContinuation:
            if (!inMessage_) add("continuation after FIN");
            break;
          default:
            add("bad opcode " + std::to_string(opcode_));
        }
        if (!(hdr_[1] & kMaskBit)) add("bad MASK");
        if (!faults.empty()) return End(Fault(std::move(faults)));
        // The length and mask still to come: 6 header bytes in all for a short payload, 8 when
        // len7 is 126, 14 when it is 127. hdrHave_ stays at 2, so the next turn appends to them.
        hdrNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        continue;
      }
      if (auto ev = HeaderComplete()) return ev;
      continue;
    }
    // kPayload
    std::string& dest = IsControl(opcode_) ? ctl_ : msg_;
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
    size_t old = dest.size();
    dest.append(in.data(), take);
    Unmask(dest.data() + old, take, mask_, maskPos_);
    maskPos_ += take;
    remaining_ -= take;
    in.remove_prefix(take);
    if (remaining_ > 0) return std::nullopt;
    if (auto ev = FrameComplete()) return ev;
  }
  return std::nullopt;
}

std::optional<Event> FrameReader::HeaderComplete() {
  uint8_t len7 = hdr_[1] & 0x7F;
  uint64_t len = len7;
  if (len7 == 126) len = ReadBigEndian(hdr_ + 2, 2);
  if (len7 == 127) len = ReadBigEndian(hdr_ + 2, 8);
  std::memcpy(mask_, hdr_ + hdrNeed_ - 4, 4);
  hdrHave_ = 0;
  hdrNeed_ = 2;
  maskPos_ = 0;
  remaining_ = len;
  if (IsControl(opcode_)) {
    // Control frames may come between the fragments of a message, so they have their own buffer
    // and msg_ stays as it is.
    ctl_.clear();
  } else {
    if (opcode_ != kContinuation) {
      inMessage_ = true;
      msgBinary_ = opcode_ == kBinary;
      msg_.clear();
    }
    // Checked before the payload is read; a length with its top bit set
    // (which the protocol forbids) counts as too long as well.
    if (len > limit_ || msg_.size() + len > limit_ || (may_hold && !may_hold(msg_.size() + len))) {
      // Testing `len` alone first turns away a length near 2^64 before the sum could wrap.
      return End(Event{Event::Kind::kTooBig, false, 0, {}});
    }
    msg_.reserve(msg_.size() + len);
  }
  if (remaining_ == 0) return FrameComplete();
  state_ = kPayload;
  return std::nullopt;
}

void FrameReader::Stop() {
  state_ = kDone;
  inMessage_ = false;
  // Swapping with an empty string frees the memory; clear() would keep the capacity.
  std::string().swap(msg_);
  std::string().swap(ctl_);
}

std::optional<Event> FrameReader::FrameComplete() {
  state_ = kHeader;
  switch (opcode_) {
    case kPing:
      return Event{Event::Kind::kPing, false, 0, std::move(ctl_)};
    case kPong:
      return Event{Event::Kind::kPong, false, 0, std::move(ctl_)};
    case kClose: {
      if (ctl_.size() < 2) return End(Event{Event::Kind::kClose, false, kCloseNoStatus, {}});
      int code = static_cast<int>(ReadBigEndian(reinterpret_cast<const uint8_t*>(ctl_.data()), 2));
      if (!ValidReceivedCloseCode(code)) return End(Fault("bad close code " + std::to_string(code)));
      std::string reason = ctl_.substr(2);
      if (!base::ValidUtf8(reason)) return End(Fault("invalid utf8 payload in close frame"));
      return End(Event{Event::Kind::kClose, false, code, std::move(reason)});
    }
    default:
      // A fragment without FIN yields no event: msg_ keeps it, and Next goes on to the following
      // header.
      if (!fin_) return std::nullopt;
      inMessage_ = false;
      Event ev{Event::Kind::kMessage, msgBinary_, 0, std::move(msg_)};
      // A moved-from string has unspecified contents, and the size of msg_ counts towards the
      // limit.
      msg_.clear();
      return ev;
  }
}

// A payload of 200 bytes gives 126, 0, 200 after the first byte. FIN is set in each header, so a
// message goes out as one frame.
size_t EncodeHeader(uint8_t out[kMaxHeaderSize], Opcode op, size_t payloadLen) {
  out[0] = kFinBit | op;
  if (payloadLen < 126) {
    out[1] = static_cast<uint8_t>(payloadLen);
    return 2;
  }
  if (payloadLen <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadLen >> 8);
    out[3] = static_cast<uint8_t>(payloadLen);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(uint64_t{payloadLen} >> (56 - 8 * i));
  return 10;
}

std::string EncodeControl(Opcode op, std::string_view payload) {
  payload = payload.substr(0, kMaxControlPayload);
  uint8_t hdr[10];
  size_t n = EncodeHeader(hdr, op, payload.size());
  std::string frame(reinterpret_cast<const char*>(hdr), n);
  frame.append(payload);
  return frame;
}

std::string ClosePayload(int code, std::string_view reason) {
  // Code 1005 must not go on the wire, so a close without a status is answered with an empty
  // payload.
  if (code == kCloseNoStatus) return {};
  std::string p;
  p.reserve(2 + reason.size());
  p.push_back(static_cast<char>(code >> 8 & 0xFF));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  if (p.size() > kMaxControlPayload) p.resize(kMaxControlPayload);
  return p;
}

}  // namespace relay::ws
