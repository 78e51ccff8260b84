// Byte sources and sinks: the small interfaces the program reads and writes
// through (standard streams, files and pipes in the program; memory in tests).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read; 0 means the
  // source has ended (for n > 0). Other failures are errors.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`, or returns an error (a short write is an error).
  virtual Status Write(std::string_view bytes) = 0;
  // False when a Write of `n` bytes now is sure to complete without waiting
  // for whoever reads the sink (a pipe with room for them); true when it may
  // wait, or the sink cannot tell.
  virtual bool MayWait(size_t /*n*/) { return true; }
};

// Reads exactly `n` bytes. Ends before the first byte: EndOfInput(); after
// some bytes: UnexpectedEndOfInput(); other read errors unchanged.
Status ReadFull(Reader& r, char* buf, size_t n);

// A Writer into a string, for tests and for collecting output.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view bytes) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    data_.append(bytes);
    return Ok();
  }
  std::string data() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return data_;
  }

 private:
  mutable Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

// A Writer that passes each write first to `first`, then to `second` when
// there is one. A failure of the first does not stop the second; Write always
// succeeds, for a log that goes on when one of its sinks fails.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(Writer& first, Writer* second = nullptr) : first_(first), second_(second) {}
  Status Write(std::string_view bytes) override {
    (void)first_.Write(bytes);
    if (second_ != nullptr) (void)second_->Write(bytes);
    return Ok();
  }

 private:
  Writer& first_;
  Writer* second_;
};

// A Reader over a fixed string, for tests.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace base
