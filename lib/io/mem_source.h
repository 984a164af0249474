// CMemSource: a read-only seekable source over its own shared copy of a
// byte buffer, so that later changes to the caller's buffer do not reach it.
#pragma once

#include "io/generic_data.h"

namespace Velk {

// A seekable source that reads a block of memory.
class CMemSource : public CGenericSeekableSource<CByteIO> {
 public:
  // Reads from position 0 of a shared copy of `buffer`.
  explicit CMemSource(const byteEx& buffer) : CGenericSeekableSource<CByteIO>(CByteIO(&buffer_)), buffer_(buffer) {}
  // The store points at this object's own buffer: no copies.
  CMemSource(const CMemSource&) = delete;
  CMemSource& operator=(const CMemSource&) = delete;

  int GetKind() const override { return 6; }
  // Makes `buffer` share this source's bytes (releasing what it held).
  bool GetMemBuffer(byteEx& buffer) const override {
    buffer = buffer_;
    return true;
  }

 private:
  byteEx buffer_;
};

}  // namespace Velk
