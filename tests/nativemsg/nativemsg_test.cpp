/*
 * Checks the framing of native messages in both directions: a four-byte length, least significant
 * byte first, then that many payload bytes. The free Read and the buffering Reader must give the
 * same payloads and errors however the source splits its bytes, so small base::Reader classes here
 * control the splits or inject an error. Writer and AppendFrame run against sinks that record,
 * slow down or fail the calls, and several tests read the written bytes back with Read. A clean
 * end, a cut frame and an oversized one are told apart by error identity. The tests put the limits
 * at 65,536 bytes for reading and 1,048,576 for writing.
 */
#include "nativemsg/nativemsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nativemsg {
namespace {

using namespace std::string_literals;

std::string Header(uint32_t n) {
  std::string h;
  // Shifting gives the same byte order on any host: 258 (0x0102) becomes 02 01 00 00. The shift
  // binds tighter than the mask, so no parentheses are needed.
  for (int shift = 0; shift < 32; shift += 8) h.push_back(static_cast<char>(n >> shift & 0xFF));
  return h;
}

// Hands out at most one byte per call, so every read goes through the
// short-read path.
class TrickleReader : public base::Reader {
 public:
  explicit TrickleReader(std::string data) : inner_(std::move(data)) {}
  // A request for zero bytes stays zero, so the cap never offers more room than the caller's
  // buffer has.
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n == 0 ? 0 : 1); }

 private:
  base::StringReader inner_;
};

// Serves `data`, then fails with `err` instead of ending.
class FailingReader : public base::Reader {
 public:
  FailingReader(std::string data, base::Error err) : inner_(std::move(data)), err_(std::move(err)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Result<size_t> k = inner_.Read(buf, n);
    // Zero bytes mean the end only if some were asked for; without the check on n, an empty
    // request would fail while data remains. Once the data is used up, each further non-empty read
    // fails again.
    if (k.ok() && *k == 0 && n > 0) return err_;
    return k;
  }

 private:
  base::StringReader inner_;
  base::Error err_;
};

TEST(Read, Frames) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> payload;  // nullopt: an error is expected
    const base::Error* sentinel;          // the error it must be
    std::string text;
  };
  const std::string big(kMaxReadSize, 'x');
  // Literals with zero bytes carry the s suffix, since a plain C string would stop at the first
  // one. No bytes at all is a clean end; anything from a partial header to a partial payload is an
  // unexpected one. The header 01 00 01 00 is 1 + 65,536 = 65,537, one too many. The largest
  // header has no payload behind it, so the refusal must come from the header alone, before any
  // wait for the payload.
  const Case cases[] = {
      {"empty input", "", std::nullopt, &base::EndOfInput(), "EOF"},
      {"two header bytes", "\x05\x00"s, std::nullopt, &base::UnexpectedEndOfInput(), "unexpected EOF"},
      {"three header bytes", "\x05\x00\x00"s, std::nullopt, &base::UnexpectedEndOfInput(), "unexpected EOF"},
      {"payload cut short", Header(10) + "abcd", std::nullopt, &base::UnexpectedEndOfInput(), "unexpected EOF"},
      {"no payload byte", Header(10), std::nullopt, &base::UnexpectedEndOfInput(), "unexpected EOF"},
      {"empty payload", Header(0), "", nullptr, ""},
      {"small payload", Header(5) + "hello", "hello", nullptr, ""},
      {"largest accepted", "\x00\x00\x01\x00"s + big, big, nullptr, ""},
      {"one over the limit", "\x01\x00\x01\x00"s + big + "x", std::nullopt, &TooLarge(),
       "native message too large: 65537 bytes"},
      {"largest header", "\xff\xff\xff\xff"s, std::nullopt, &TooLarge(),
       "native message too large: 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    for (int how = 0; how < 4; ++how) {
      // The four rounds cover both choices: 0 is plain, 1 trickled, 2 buffered, 3 trickled and
      // buffered.
      const bool trickle = how % 2 == 1, buffered = how >= 2;
      SCOPED_TRACE(std::string(c.name) + (trickle ? ", one byte per read" : "") +
                   (buffered ? ", buffered" : ""));
      // Reading uses a source up, so each round gets fresh ones.
      base::StringReader whole(c.input);
      TrickleReader bytewise(c.input);
      // The cast gives both branches a common type; the two classes are otherwise unrelated and
      // the conditional would not compile.
      base::Reader& source = trickle ? static_cast<base::Reader&>(bytewise) : whole;
      base::Result<std::string> got = buffered ? Reader(source).Next() : Read(source);
      // This asks whether a payload is expected, not whether it has bytes: the empty payload is a
      // success and takes this branch.
      if (c.payload) {
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, *c.payload);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Is(*c.sentinel));
        EXPECT_EQ(got.error().text(), c.text);
      }
    }
  }
}

// Hands out the data in reads of the sizes given, in turn.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string data, std::vector<size_t> sizes) : inner_(std::move(data)), sizes_(std::move(sizes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The sizes repeat from the start when used up. The list must not be empty, because of the
    // modulo, and must hold no 0, which the caller would take for the end of the data.
    size_t k = sizes_[next_++ % sizes_.size()];
    return inner_.Read(buf, std::min(n, k));
  }
  size_t reads() const { return next_; }

 private:
  base::StringReader inner_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

TEST(Reader, TheSameFramesUnderAnyChunking) {
  // Small frames many to a read, and frames of the largest size that
  // straddle the end of the buffer.
  std::vector<std::string> payloads;
  std::string stream;
  for (size_t i = 0; i < 300; ++i) {
    // Frames 7, 57, 107 and so on have the largest size and their successors 3 bytes less; the
    // rest vary below 700, from 0 at i = 0 to 40 at i = 20 (740 % 700).
    size_t n = i % 50 == 7 ? kMaxReadSize : i % 50 == 8 ? kMaxReadSize - 3 : i * 37 % 700;
    payloads.push_back(std::string(n, static_cast<char>('a' + i % 26)));
    stream += Header(static_cast<uint32_t>(n)) + payloads.back();
  }
  // SIZE_MAX leaves the read size to the Reader. The largest frame takes 65,540 bytes with its
  // header, so 65,539 and 65,541 end one byte before and one after such a size.
  const std::vector<std::vector<size_t>> chunkings = {
      {SIZE_MAX}, {1}, {3, 1, 4, 1, 5, 9, 2, 6}, {4096}, {65539, 2, 65541}};
  for (const std::vector<size_t>& sizes : chunkings) {
    SCOPED_TRACE("first read of " + std::to_string(sizes[0]));
    ChunkReader source(stream, sizes);
    Reader r(source);
    for (const std::string& want : payloads) {
      // Ready says whether Next reads.
      bool ready = r.Ready();
      size_t reads = source.reads();
      base::Result<std::string> got = r.Next();
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_EQ(*got, want);
      // The check goes both ways: after a true Ready, Next must not touch the source, and after a
      // false one it must read at least once.
      ASSERT_EQ(source.reads() == reads, ready);
    }
    base::Result<std::string> end = r.Next();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(base::EndOfInput()));
  }
  // An end inside the last frame, and a read error, as Read reports them.
  ChunkReader cut(stream.substr(0, stream.size() - 1), {1000});
  Reader r(cut);
  for (size_t i = 0; i + 1 < payloads.size(); ++i) ASSERT_TRUE(r.Next().ok());
  // The last payload has 299 * 37 % 700 = 563 bytes, so the missing byte belongs to the payload
  // and the header is whole.
  EXPECT_TRUE(r.Next().error().Is(base::UnexpectedEndOfInput()));
  FailingReader failing(Header(2) + "ab" + Header(5) + "a", base::Error("read: broken"));
  Reader f(failing);
  // The first frame is complete and must come out although the source fails later. The second has
  // one of its five bytes, and the source's own error must win over an unexpected end.
  EXPECT_EQ(f.Next().value(), "ab");
  EXPECT_EQ(f.Next().error().text(), "read: broken");
}

TEST(Read, ConsecutiveFramesThenCleanEnd) {
  // Each Read call starts where the last one stopped, so this works only if Read takes no byte
  // beyond its own frame.
  base::StringReader r(Header(0) + Header(3) + "abc" + Header(1) + "z");
  for (const char* want : {"", "abc", "z"}) {
    base::Result<std::string> got = Read(r);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  base::Result<std::string> end = Read(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(base::EndOfInput()));
}

TEST(Reader, ARefusedHeaderIsReady) {
  base::StringReader in(Header(2) + "ok" + Header(kMaxReadSize + 1) + "next");
  Reader r(in);
  EXPECT_FALSE(r.Ready());
  EXPECT_EQ(r.Next().value(), "ok");
  // The first Next has already buffered the second header. That is enough to refuse the frame
  // without another read, so Ready is true although the announced payload is not there.
  EXPECT_TRUE(r.Ready());
  EXPECT_TRUE(r.Next().error().Is(TooLarge()));
}

TEST(Read, RefusalLeavesThePayloadUnread) {
  base::StringReader r(Header(kMaxReadSize + 1) + "next");
  ASSERT_FALSE(Read(r).ok());
  char buf[4];
  // Read has taken exactly the four header bytes, so the source continues with the first byte
  // after them.
  ASSERT_TRUE(base::ReadFull(r, buf, sizeof buf).ok());
  EXPECT_EQ(std::string(buf, sizeof buf), "next");
}

TEST(Read, OtherReadErrorsPassUnchanged) {
  const base::Error boom("boom");
  // The source fails before the header, after two of its four bytes, and after two of four payload
  // bytes. A plain end at these places would give EndOfInput or UnexpectedEndOfInput.
  for (std::string input : {""s, "\x02\x00"s, Header(4) + "ab"}) {
    SCOPED_TRACE(input.size());
    FailingReader r(input, boom);
    base::Result<std::string> got = Read(r);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(boom));
    EXPECT_EQ(got.error().text(), "boom");
  }
}

// Records every Write call separately.
class CallSink : public base::Writer {
 public:
  base::Status Write(std::string_view bytes) override {
    // Copies the bytes, since the view need not stay valid after the call.
    calls.emplace_back(bytes);
    return base::Ok();
  }
  std::vector<std::string> calls;
};

TEST(Write, OneCallPerFrame) {
  // 258 is 0x0102: its two low bytes differ, so a header in the wrong byte order would show.
  const std::string p258(258, 'p');
  CallSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.Write(p258).ok());
  ASSERT_TRUE(w.Write("").ok());
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0], "\x02\x01\x00\x00"s + p258);
  EXPECT_EQ(sink.calls[1], "\x00\x00\x00\x00"s);
}

TEST(Write, SizeLimit) {
  CallSink sink;
  Writer w(sink);
  const std::string largest(kMaxWriteSize, 'a');
  ASSERT_TRUE(w.Write(largest).ok());
  ASSERT_EQ(sink.calls.size(), 1u);
  // 1,048,576 is 0x100000, hence the third byte 0x10.
  EXPECT_EQ(sink.calls[0], "\x00\x00\x10\x00"s + largest);

  base::Status refused = w.Write(std::string(kMaxWriteSize + 1, 'a'));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(TooLarge()));
  EXPECT_EQ(refused.error().text(), "native message too large: 1048577 bytes");
  // The size has to be checked before anything is sent: a header without its payload would make
  // the reader take later frames for payload.
  EXPECT_EQ(sink.calls.size(), 1u) << "a refused frame reached the sink";
}

// Frames built one after another go out in one call and read back as the
// messages they were; a refused payload leaves what was built untouched.
TEST(Write, FramesBuiltTogetherGoOutInOneCall) {
  std::string frames;
  for (const char* p : {"{\"n\":1}", "", "{\"n\":3}"}) ASSERT_TRUE(AppendFrame(frames, p).ok());
  const std::string built = frames;
  base::Status refused = AppendFrame(frames, std::string(kMaxWriteSize + 1, 'a'));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(TooLarge()));
  EXPECT_EQ(frames, built);

  CallSink sink;
  Writer w(sink);
  // WriteFrames gets bytes that already carry their headers and must pass them on as they are; a
  // second header in front would break the reading below.
  ASSERT_TRUE(w.WriteFrames(frames).ok());
  ASSERT_EQ(sink.calls.size(), 1u);
  base::StringReader r(sink.calls[0]);
  for (const char* want : {"{\"n\":1}", "", "{\"n\":3}"}) {
    base::Result<std::string> got = Read(r);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(Read(r).error().Is(base::EndOfInput()));
}

TEST(Write, SinkErrorPassesUnchanged) {
  struct BrokenSink : base::Writer {
    base::Error err{"write: broken pipe"};
    base::Status Write(std::string_view) override { return err; }
  } sink;
  Writer w(sink);
  base::Status st = w.Write("x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(sink.err));
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

// A sink that takes its bytes one at a time, letting other threads in between,
// as a pipe may: without the Writer's lock, concurrent frames would mix.
class SlowSink : public base::Writer {
 public:
  base::Status Write(std::string_view bytes) override {
    for (char c : bytes) {
      {
        // Held for one byte only: it protects data_ from a data race but leaves gaps in which
        // another Write could slip in. Keeping frames whole is left to the Writer under test.
        std::lock_guard lock(mu_);
        data_.push_back(c);
      }
      std::this_thread::yield();
    }
    return base::Ok();
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

TEST(Write, ConcurrentFramesStayWhole) {
  constexpr int kFrames = 50;
  SlowSink sink;
  Writer w(sink);
  auto writeAll = [&w](char fill) {
    // Lengths run 1, 8, 15 up to 344, so a frame's length tells its place in its thread's order. A
    // failed ASSERT leaves only this lambda, not the test.
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(w.Write(std::string(1 + i * 7, fill)).ok());
  };
  std::thread a(writeAll, 'a');
  std::thread b(writeAll, 'b');
  a.join();
  b.join();

  base::StringReader r(sink.data());
  // The two threads may alternate in any way, but each one's frames must keep their order. So each
  // letter has its own counter: the third 'a' frame (k = 2) must be 15 bytes long.
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    base::Result<std::string> frame = Read(r);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    ASSERT_FALSE(frame->empty());
    const char fill = (*frame)[0];
    ASSERT_TRUE(fill == 'a' || fill == 'b');
    int& k = seen[fill - 'a'];
    EXPECT_EQ(*frame, std::string(1 + k * 7, fill)) << "frame " << i << " is mixed or out of order";
    ++k;
  }
  base::Result<std::string> end = Read(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(base::EndOfInput()));
}

}  // namespace
}  // namespace nativemsg
