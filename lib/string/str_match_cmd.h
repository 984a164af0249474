// IStrMatchCmd: the command that the substitution walks (basic_buffer's
// substitute members) ask about every token they find. T is the string
// class walked: stringEx, wstringEx or byteEx.
#pragma once

#include <cstdint>

namespace Velk {

// The command interface of the substitution engine.
template <class T>
class IStrMatchCmd {
 public:
  virtual ~IStrMatchCmd() = default;

  // `token` is a read-only view into the walked text, valid during the call
  // only: everything after the marker, or exactly what lies between the
  // delimiters. `out` is the walk's one output string; it is never emptied
  // by the walk, so a command answering 1 or 2 leaves exactly the
  // replacement in it. Results: 0 keep, 1 replace marker (delimiters) and
  // token, 2 replace the token alone, anything else ends the walk.
  virtual int Match(const T& token, T& out) = 0;

  // After a 1 or 2 of a marker walk: how many elements after the marker the
  // last Match consumed, at most the token's length.
  virtual std::int64_t GetMatchLen() { return 0; }
};

}  // namespace Velk
