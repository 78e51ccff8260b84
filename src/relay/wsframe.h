// The WebSocket frame layer of the relay (RFC 6455, server side), without any
// I/O: FrameReader turns the bytes a client sent, in any chunking, into
// whole messages and control events; the Encode functions build the frames
// the server writes (unmasked, never fragmented).
//
// What the reader enforces, and how a connection answers each outcome:
//   - a message (text or binary, fragments joined, control frames allowed
//     between fragments) of at most `limit` bytes: kMessage. The limit is
//     checked on each frame header, before its payload is read: a frame that
//     would take the message past it ends the read with kTooBig (answer:
//     close 1009, no reason).
//   - a frame that breaks the protocol ends the read with kFault; `data`
//     lists the faults joined by ", " ("RSV1 set", "RSV2 set", "RSV3 set",
//     "continuation after FIN", "data before FIN", "bad opcode N",
//     "len > 125 for control", "FIN not set on control", "bad MASK",
//     "bad close code N", "invalid utf8 payload in close frame") (answer:
//     close 1002 with that text as reason, the payload cut to 125 bytes).
//   - ping: kPing with its payload (answer: pong with the same payload);
//     pong: kPong (ignored).
//   - close: kClose with the peer's code, or 1005 when its payload held
//     fewer than two bytes; `data` is its reason (answer: a close frame with
//     the same code and no reason, or an empty one for 1005).
// After kClose, kFault or kTooBig the reader is done and consumes nothing.
//
// Memory: the reader reserves room for a data frame's payload at its header;
// may_hold, when set, is asked first (see there), so that an owner can keep
// the sum over many readers bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay::ws {

inline constexpr size_t kReadLimit = 65536;
inline constexpr size_t kMaxControlPayload = 125;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the relay itself uses or reports.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseTryAgainLater = 1013;

struct Event {
  enum class Kind { kMessage, kPing, kPong, kClose, kFault, kTooBig };
  Kind kind;
  bool binary = false;  // kMessage: a binary (not text) message
  int code = 0;         // kClose: the peer's close code, or 1005
  std::string data;     // message payload, ping/pong payload, close reason, fault list
};

// Close codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool ValidReceivedCloseCode(int code);

class FrameReader {
 public:
  explicit FrameReader(size_t limit = kReadLimit) : limit_(limit) {}

  // Consumes bytes from the front of `in` until one event is complete and
  // returns it; returns nothing once `in` is used up without one (call again
  // with the next bytes) or when the reader is done.
  std::optional<Event> Next(std::string_view& in);

  bool done() const { return state_ == kDone; }

  // Bytes reserved for the message being joined; 0 between messages.
  size_t held() const { return inMessage_ ? msg_.capacity() : 0; }

  // Ends the read here, as if it were done, and frees what the reader holds.
  void Stop();

  // Asked at each data frame's header that passes the limit, before room for
  // its payload is reserved, with what the message being joined would then
  // hold in all. False ends the read as a message over the limit does
  // (kTooBig). Unset: the limit alone decides.
  std::function<bool(size_t bytes)> may_hold;

 private:
  enum State { kHeader, kPayload, kDone };

  std::optional<Event> HeaderComplete();
  std::optional<Event> FrameComplete();
  Event End(Event ev) {
    state_ = kDone;
    return ev;
  }

  size_t limit_;
  State state_ = kHeader;

  // The frame being read.
  uint8_t hdr_[14];
  size_t hdrHave_ = 0;
  size_t hdrNeed_ = 2;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint8_t mask_[4] = {};
  uint64_t remaining_ = 0;  // payload bytes still to read
  size_t maskPos_ = 0;

  // The message being joined, and a control frame's payload.
  bool inMessage_ = false;  // a fragmented message is open (no FIN seen yet)
  bool msgBinary_ = false;
  std::string msg_;
  std::string ctl_;
};

// The longest header of a frame the server writes.
constexpr size_t kMaxHeaderSize = 10;

// Writes the header of an unmasked final frame into `out` (at most
// kMaxHeaderSize bytes) and returns its length.
size_t EncodeHeader(uint8_t out[kMaxHeaderSize], Opcode op, size_t payloadLen);

// A whole control frame (ping, pong or close) with `payload` (<= 125 bytes).
std::string EncodeControl(Opcode op, std::string_view payload);

// The payload of a close frame: empty for 1005, otherwise the code in two
// bytes (most significant first) and the reason, cut to 125 bytes in all.
std::string ClosePayload(int code, std::string_view reason);

// XORs `n` bytes at `p` with the mask key, starting at key position `pos`.
void Unmask(char* p, size_t n, const uint8_t key[4], size_t pos);

}  // namespace relay::ws
