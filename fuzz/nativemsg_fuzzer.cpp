// Native-message framing: Read over any byte stream, delivered in pieces of
// any size, yields the frames a plain reading of the stream finds, ends with
// the right error, and reads nothing past a refused header. Each payload
// written back through Writer gives the bytes it was read from. Reader, from
// large reads, yields the same frames and the same ending, and reads only
// when it says it is not Ready.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "check.h"
#include "nativemsg/nativemsg.h"

namespace {

// Hands out the stream in pieces whose sizes the fuzzer chooses; optionally
// fails with an error of its own once the stream is used up.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string_view data, FuzzedDataProvider& sizes, bool failAtEnd)
      : data_(data), sizes_(sizes), failAtEnd_(failAtEnd) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size() && failAtEnd_) return Broken();
    size_t k = std::min({n, data_.size() - pos_, sizes_.ConsumeIntegralInRange<size_t>(1, 70000)});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  size_t pos() const { return pos_; }

  static const base::Error& Broken() {
    static const base::Error e("pipe broken");
    return e;
  }

 private:
  std::string_view data_;
  FuzzedDataProvider& sizes_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the ending, the second how many bytes at the end
  // choose the piece sizes; the rest is the stream.
  bool failAtEnd = data[0] & 1;
  size_t sizeBytes = std::min<size_t>(data[1], size - 2);
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2 - sizeBytes);
  FuzzedDataProvider sizes(data + size - sizeBytes, sizeBytes);

  PieceReader r(stream, sizes, failAtEnd);
  std::vector<std::string> payloads;
  std::optional<base::Error> ending;
  base::StringWriter echo;
  nativemsg::Writer w(echo);
  size_t at = 0;  // where the next frame starts, by the plain reading
  for (int frames = 0;; ++frames) {
    CHECK(frames <= 1 + static_cast<int>(stream.size() / 4));
    base::Result<std::string> got = nativemsg::Read(r);
    size_t left = stream.size() - at;
    if (got.ok()) {
      CHECK(left >= 4);
      uint32_t n;
      std::memcpy(&n, stream.data() + at, 4);  // little-endian host
      CHECK(n <= nativemsg::kMaxReadSize && left - 4 >= n);
      CHECK(*got == stream.substr(at + 4, n));
      CHECK(w.Write(*got).ok());
      payloads.push_back(*got);
      at += 4 + n;
      CHECK(r.pos() == at);  // nothing read ahead
      continue;
    }
    const base::Error& err = got.error();
    ending = err;
    if (left == 0) {
      CHECK(failAtEnd ? err.Is(PieceReader::Broken()) : err.Is(base::EndOfInput()));
      if (!failAtEnd) CHECK(err.text() == "EOF");
    } else if (left < 4) {
      CHECK(failAtEnd ? err.Is(PieceReader::Broken()) : err.Is(base::UnexpectedEndOfInput()));
    } else {
      uint32_t n;
      std::memcpy(&n, stream.data() + at, 4);
      if (n > nativemsg::kMaxReadSize) {
        CHECK(err.Is(nativemsg::TooLarge()));
        CHECK(err.text() == "native message too large: " + std::to_string(n) + " bytes");
        CHECK(r.pos() == at + 4);  // the payload stays unread
      } else {
        CHECK(left - 4 < n);
        CHECK(failAtEnd ? err.Is(PieceReader::Broken()) : err.Is(base::UnexpectedEndOfInput()));
        if (!failAtEnd) CHECK(err.text() == "unexpected EOF");
      }
    }
    break;
  }
  CHECK(echo.data() == stream.substr(0, at));

  FuzzedDataProvider again(data + size - sizeBytes, sizeBytes);
  PieceReader source(stream, again, failAtEnd);
  nativemsg::Reader buffered(source);
  for (const std::string& want : payloads) {
    bool ready = buffered.Ready();
    size_t pos = source.pos();
    base::Result<std::string> got = buffered.Next();
    CHECK(got.ok() && *got == want);
    CHECK((source.pos() == pos) == ready);  // Ready: Next reads nothing
  }
  bool ready = buffered.Ready();
  size_t pos = source.pos();
  base::Result<std::string> end = buffered.Next();
  if (ready) CHECK(source.pos() == pos);
  CHECK(!end.ok() && end.error().text() == ending->text());
  return 0;
}
