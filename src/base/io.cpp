/*
 * Repeats short reads until the buffer holds `n` bytes; for zero bytes it succeeds without
 * reading.
 */
#include "base/io.h"

namespace base {

Status ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> k = r.Read(buf + got, n - got);
    if (!k.ok()) return k.error();
    if (*k == 0) return got == 0 ? EndOfInput() : UnexpectedEndOfInput();
    got += *k;
  }
  return Ok();
}

}  // namespace base
