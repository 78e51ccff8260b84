// Native-messaging framing: the browser and this program exchange messages
// over standard input and output, each a 4-byte little-endian length followed
// by that many payload bytes. This module turns a byte stream into payloads
// and payloads into frames; it never looks inside a payload.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"

namespace nativemsg {

// The largest payload accepted from the browser, and the largest one written
// to it. Each limit applies to its own direction only.
inline constexpr size_t kMaxReadSize = 65536;
inline constexpr size_t kMaxWriteSize = 1048576;

// The length header before each payload.
inline constexpr size_t kHeaderSize = 4;

// "native message too large": the cause of every refusal for size, whose text
// reads "native message too large: <N> bytes".
const base::Error& TooLarge();

// Reads one frame and returns its payload (possibly empty). Errors:
// base::EndOfInput() itself when the source ends before the first header byte
// (the browser closed the channel between messages); base::UnexpectedEndOfInput()
// when it ends anywhere inside a frame; TooLarge() (wrapped) when the header
// announces more than kMaxReadSize, in which case nothing more is read and
// nothing is allocated; any other read error unchanged. After an error the
// source's position is of no use for framing.
//
// Keeps no state: one thread at a time reads a given source.
base::Result<std::string> Read(base::Reader& r);

// Reads frames as Read does, with the same payloads, limits and errors, but
// from large reads of the source: one read takes as many frames as the
// source has ready, and each is cut from the buffer. An end of the source
// with a frame begun is UnexpectedEndOfInput() whether its header or its
// payload was cut. One thread at a time.
class Reader {
 public:
  explicit Reader(base::Reader& r);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  base::Result<std::string> Next();
  // Whether Next would return without reading: a whole frame, or a header
  // it refuses, is held.
  bool Ready() const;

 private:
  // The payload size that the header at pos_ declares; 4 bytes are held.
  uint32_t Declared() const;
  // Reads more after the `end_ - pos_` bytes held; false at the end of the
  // source, or with `err_` on a read error.
  bool Fill();

  base::Reader& r_;
  std::unique_ptr<char[]> buf_;  // room for the largest frame
  size_t pos_ = 0, end_ = 0;     // the bytes held, not yet cut
  std::optional<base::Error> err_;
};

// Appends the frame of `payload` (its 4-byte header, then the payload) to
// `out`. A payload over kMaxWriteSize is refused with TooLarge() (wrapped)
// and `out` is left as it was.
base::Status AppendFrame(std::string& out, std::string_view payload);

// Writes frames to a sink, each call's bytes as one contiguous Write, so
// frames from several threads never interleave. Its lock is held across the
// sink's Write, which may wait as long as the reader of the sink does: take no
// other lock that a thread inside Write could need. In the program one thread
// writes.
class Writer {
 public:
  explicit Writer(base::Writer& w) : w_(&w) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Frames `payload` and hands it to the sink in one call. A payload over
  // kMaxWriteSize is refused with TooLarge() (wrapped) and nothing is
  // written; a sink error is returned unchanged. The frame is built before the
  // lock is taken; only the sink's Write runs under it.
  base::Status Write(std::string_view payload) EXCLUDES(mu_);

  // Hands `frames`, built with AppendFrame, to the sink in one call: one
  // system call for any number of messages. A sink error is returned
  // unchanged; the frames may then have been written in part.
  base::Status WriteFrames(std::string_view frames) EXCLUDES(mu_);

  // Whether writing `n` bytes of frames now may wait for the browser
  // (base::Writer::MayWait of the sink).
  bool MayWait(size_t n) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::Writer* const w_ PT_GUARDED_BY(mu_);
};

}  // namespace nativemsg
