// The converter's chunked loop made with iconv(3) directly, the oracle of
// the iconv converter's shortcuts: 256 wide characters or 512 bytes a
// call, '?' for a call that fails without output (encoding: in the initial
// shift state), one unit skipped unless it is the last.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace chunk_loop {

inline std::wstring LoopDecode(iconv_t cd, const std::string& in) {
  std::wstring out;
  if (in.empty()) return out;
  wchar_t chunk[256];
  char* next = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char* to = reinterpret_cast<char*>(chunk);
  std::size_t room = sizeof chunk;
  iconv(cd, nullptr, nullptr, &to, &room);
  for (;;) {
    to = reinterpret_cast<char*>(chunk);
    room = sizeof chunk;
    const std::size_t r = iconv(cd, &next, &left, &to, &room);
    const std::size_t produced = 256 - room / sizeof(wchar_t);
    if (r != static_cast<std::size_t>(-1) || produced > 0) {
      out.append(chunk, produced);
      if (left == 0) return out;
      continue;
    }
    out.push_back(L'?');
    if (left <= 1) return out;
    ++next;
    --left;
  }
}

inline std::string LoopEncode(iconv_t cd, const std::wstring& in) {
  std::string out;
  if (in.empty()) return out;
  char chunk[512];
  char* next = reinterpret_cast<char*>(const_cast<wchar_t*>(in.data()));
  std::size_t left = in.size() * sizeof(wchar_t);
  char* to = chunk;
  std::size_t room = sizeof chunk;
  iconv(cd, nullptr, nullptr, &to, &room);
  for (;;) {
    to = chunk;
    room = sizeof chunk;
    const std::size_t r = iconv(cd, &next, &left, &to, &room);
    const std::size_t produced = sizeof chunk - room;
    if (r != static_cast<std::size_t>(-1) || produced > 0) {
      out.append(chunk, produced);
      if (left == 0) break;
      continue;
    }
    to = chunk;
    room = sizeof chunk;
    iconv(cd, nullptr, nullptr, &to, &room);
    out.append(chunk, sizeof chunk - room);
    out.push_back('?');
    if (left <= sizeof(wchar_t)) break;
    next += sizeof(wchar_t);
    left -= sizeof(wchar_t);
  }
  to = chunk;
  room = sizeof chunk;
  iconv(cd, nullptr, nullptr, &to, &room);
  out.append(chunk, sizeof chunk - room);
  return out;
}

}  // namespace chunk_loop
