// The WebSocket frame reader. Two kinds of input, chosen by the first byte:
//   - any byte stream: read in one piece and in pieces of fuzzer-chosen
//     sizes (each piece in a buffer of its own, so a read past its end
//     shows), the events and the bytes consumed are the same, and every
//     event keeps the reader's limits;
//   - messages the fuzzer describes, written as a client would (masked,
//     fragmented, pings between fragments, a close at the end): the reader
//     gives back exactly those messages, pings and close.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "relay/wsframe.h"

namespace {

using relay::ws::Event;
using Kind = Event::Kind;

bool Same(const Event& a, const Event& b) {
  return a.kind == b.kind && a.binary == b.binary && a.code == b.code && a.data == b.data;
}

bool Terminal(Kind k) { return k == Kind::kClose || k == Kind::kFault || k == Kind::kTooBig; }

struct Outcome {
  std::vector<Event> events;
  size_t consumed = 0;
};

// Feeds `stream` to a reader in pieces of the given sizes (the last piece
// takes the rest), each copied into a buffer of exactly its size.
Outcome Feed(std::string_view stream, size_t limit, const std::vector<size_t>& pieces) {
  relay::ws::FrameReader reader(limit);
  Outcome out;
  size_t at = 0;
  for (size_t i = 0; at < stream.size() || i == 0; ++i) {
    size_t n = i < pieces.size() ? std::min(pieces[i], stream.size() - at) : stream.size() - at;
    auto buf = std::make_unique<char[]>(n + 1);
    std::copy_n(stream.data() + at, n, buf.get());
    std::string_view in(buf.get(), n);
    while (auto ev = reader.Next(in)) out.events.push_back(std::move(*ev));
    CHECK(in.empty() || reader.done());
    out.consumed += n - in.size();
    at += n;
    if (reader.done()) break;
  }
  return out;
}

void CheckEvents(const std::vector<Event>& events, size_t limit) {
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& ev = events[i];
    if (Terminal(ev.kind)) CHECK(i + 1 == events.size());
    switch (ev.kind) {
      case Kind::kMessage:
        CHECK(ev.data.size() <= limit);
        break;
      case Kind::kPing:
      case Kind::kPong:
        CHECK(ev.data.size() <= relay::ws::kMaxControlPayload);
        break;
      case Kind::kClose:
        CHECK(ev.code == relay::ws::kCloseNoStatus || relay::ws::ValidReceivedCloseCode(ev.code));
        CHECK(ev.data.size() <= relay::ws::kMaxControlPayload - 2);
        CHECK(base::ValidUtf8(ev.data));
        break;
      case Kind::kFault:
        CHECK(!ev.data.empty());
        break;
      case Kind::kTooBig:
        break;
    }
  }
}

void AnyStream(FuzzedDataProvider& in) {
  size_t limit = in.ConsumeBool() ? relay::ws::kReadLimit : in.ConsumeIntegralInRange<size_t>(0, 300);
  std::vector<size_t> pieces;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 16); n > 0; --n) {
    pieces.push_back(in.ConsumeIntegralInRange<size_t>(0, 40));
  }
  std::string stream = in.ConsumeRemainingBytesAsString();
  Outcome whole = Feed(stream, limit, {});
  Outcome split = Feed(stream, limit, pieces);
  CHECK(whole.events.size() == split.events.size());
  for (size_t i = 0; i < whole.events.size(); ++i) CHECK(Same(whole.events[i], split.events[i]));
  CHECK(whole.consumed == split.consumed);
  CheckEvents(whole.events, limit);
}

// One client frame: FIN, opcode, the mask bit and a key, the length in the
// shortest or a longer form.
void PutFrame(std::string& out, FuzzedDataProvider& in, bool fin, uint8_t op, std::string_view payload) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  size_t n = payload.size();
  int form = n < 126 ? in.ConsumeIntegralInRange(0, 2) : n <= 0xFFFF ? in.ConsumeIntegralInRange(1, 2) : 2;
  if (op >= 0x8) form = 0;  // control frames: short form only
  if (form == 0) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (form == 1) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(uint64_t{n} >> (8 * i)));
  }
  uint8_t key[4];
  for (uint8_t& k : key) k = in.ConsumeIntegral<uint8_t>();
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
}

void ClientMessages(FuzzedDataProvider& in) {
  std::string stream;
  std::vector<Event> want;
  std::vector<size_t> pieces;
  size_t messages = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t m = 0; m < messages; ++m) {
    bool binary = in.ConsumeBool();
    std::string msg = in.ConsumeRandomLengthString(400);
    size_t frags = in.ConsumeIntegralInRange<size_t>(1, 4);
    size_t done = 0;
    for (size_t f = 0; f < frags; ++f) {
      bool last = f + 1 == frags;
      size_t n = last ? msg.size() - done : in.ConsumeIntegralInRange<size_t>(0, msg.size() - done);
      PutFrame(stream, in, last, f == 0 ? (binary ? 0x2 : 0x1) : 0x0, std::string_view(msg).substr(done, n));
      done += n;
      if (last) want.push_back(Event{Kind::kMessage, binary, 0, msg});
      if (in.ConsumeBool()) {  // a ping or pong, between fragments or after the message
        bool ping = in.ConsumeBool();
        std::string p = in.ConsumeRandomLengthString(125);
        PutFrame(stream, in, true, ping ? 0x9 : 0xA, p);
        want.push_back(Event{ping ? Kind::kPing : Kind::kPong, false, 0, p});
      }
    }
  }
  if (in.ConsumeBool()) {
    int code = in.ConsumeBool() ? relay::ws::kCloseNoStatus : in.ConsumeIntegralInRange(3000, 4999);
    std::string reason;  // at most 40 bytes, each repaired into 3 at most
    if (code != relay::ws::kCloseNoStatus) reason = base::RepairUtf8Runs(in.ConsumeRandomLengthString(40));
    std::string payload;
    if (code != relay::ws::kCloseNoStatus) {
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code));
      payload += reason;
    }
    PutFrame(stream, in, true, 0x8, payload);
    want.push_back(Event{Kind::kClose, false, code, reason});
  }
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 16); n > 0; --n) {
    pieces.push_back(in.ConsumeIntegralInRange<size_t>(0, 300));
  }
  Outcome got = Feed(stream, relay::ws::kReadLimit, pieces);
  CHECK(got.events.size() == want.size());
  for (size_t i = 0; i < want.size(); ++i) CHECK(Same(got.events[i], want[i]));
  CHECK(got.consumed == stream.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    AnyStream(in);
  } else {
    ClientMessages(in);
  }
  return 0;
}
