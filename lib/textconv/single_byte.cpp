// The single-byte tables (see single_byte.h).
#include "textconv/single_byte.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "string/fast_path.h"
#include "string/unit_modules.h"
#include "textconv/libiconv_conv.h"
#include "textconv/utf8_direct.h"

namespace Velk::IMPL {

namespace {

const lock_unit_modules modules;

constexpr std::size_t failed = static_cast<std::size_t>(-1);

void* NoDescriptor() noexcept { return reinterpret_cast<void*>(std::intptr_t{-1}); }

void Reset(const ICONV_API& api, void* descriptor) { api.convert(descriptor, nullptr, nullptr, nullptr, nullptr); }

enum class alone { character, refused, other };

// One byte alone from the decoder's initial state.
alone DecodeAlone(const ICONV_API& api, void* decode, unsigned char byte, std::int32_t& c) {
  Reset(api, decode);
  char in = static_cast<char>(byte);
  char* from = &in;
  std::size_t left = 1;
  char out[16];
  char* to = out;
  std::size_t room = sizeof out;
  const std::size_t result = api.convert(decode, &from, &left, &to, &room);
  const std::size_t written = sizeof out - room;
  if (result != failed && left == 0 && written == sizeof c) {
    std::memcpy(&c, out, sizeof c);
    return c >= 0 ? alone::character : alone::other;
  }
  return result == failed && left == 0 && written == 0 ? alone::refused : alone::other;
}

// Characters (4 bytes each, in the machine's order as both encoders take
// them) through an encoder from its initial state, and the shift back to
// it: what it wrote, or nothing when it failed or left input.
std::vector<char> Encoded(const ICONV_API& api, void* encode, const std::vector<std::uint32_t>& chars) {
  Reset(api, encode);
  std::vector<char> out(chars.size() * 4 + 16);
  char* from = reinterpret_cast<char*>(const_cast<std::uint32_t*>(chars.data()));
  std::size_t left = chars.size() * sizeof(std::uint32_t);
  char* to = out.data();
  std::size_t room = out.size();
  if (api.convert(encode, &from, &left, &to, &room) == failed || left != 0) return {};
  api.convert(encode, nullptr, nullptr, &to, &room);
  out.resize(out.size() - room);
  return out;
}

}  // namespace

single_byte_table::single_byte_table() : pages_(1) {
  pages_[0].fill(no_byte);
  std::fill(std::begin(refused_), std::end(refused_), -1);
}

void single_byte_table::SetByte(std::uint32_t c, unsigned char byte) {
  if (c >= 0x10000) return;
  std::uint8_t& index = page_of_[c >> 8];
  if (index == 0) {
    if (pages_.size() > 255) return;  // the character stays with the library
    index = static_cast<std::uint8_t>(pages_.size());
    pages_.emplace_back().fill(no_byte);
  }
  pages_[index][c & 0xFF] = byte;
}

std::unique_ptr<single_byte_table> single_byte_table::Probe(const ICONV_API& api, void* decode, void* encode,
                                                            void* plain_encode) {
  std::unique_ptr<single_byte_table> table(new single_byte_table);
  // The upper half first: a multi-byte encoding shows itself there at once.
  std::string bytes;  // those with a character, in byte order
  for (unsigned k = 0; k < 256; ++k) {
    const auto byte = static_cast<unsigned char>(k ^ 0x80);
    std::int32_t c = -1;
    const alone found = DecodeAlone(api, decode, byte, c);
    if (found == alone::other) return nullptr;
    table->chars_[byte] = found == alone::character ? c : -1;
  }
  for (unsigned byte = 0; byte < 256; ++byte)
    if (table->chars_[byte] >= 0) bytes.push_back(static_cast<char>(byte));
  // The bytes in a row, both ways round, read as they were alone.
  for (const bool reversed : {false, true}) {
    std::string row = bytes;
    if (reversed) std::reverse(row.begin(), row.end());
    Reset(api, decode);
    std::vector<std::int32_t> out(row.size() + 4);
    char* from = row.data();
    std::size_t left = row.size();
    char* to = reinterpret_cast<char*>(out.data());
    std::size_t room = out.size() * sizeof out[0];
    if (!row.empty() && (api.convert(decode, &from, &left, &to, &room) == failed || left != 0)) return nullptr;
    if (out.size() - room / sizeof out[0] != row.size()) return nullptr;
    for (std::size_t i = 0; i < row.size(); ++i)
      if (out[i] != table->chars_[static_cast<unsigned char>(row[i])]) return nullptr;
  }
  Reset(api, decode);
  // Each character alone through both encoders, then those taken in a row.
  std::vector<std::uint32_t> chars;
  std::vector<unsigned char> their_bytes;
  for (const char byte : bytes) {
    const auto c = static_cast<std::uint32_t>(table->chars_[static_cast<unsigned char>(byte)]);
    if (std::find(chars.begin(), chars.end(), c) != chars.end()) continue;
    const std::vector<char> one = Encoded(api, encode, {c});
    if (one.size() != 1) continue;
    if (plain_encode != NoDescriptor() && Encoded(api, plain_encode, {c}) != one) continue;
    chars.push_back(c);
    their_bytes.push_back(static_cast<unsigned char>(one[0]));
  }
  for (void* encoder : {encode, plain_encode}) {
    if (encoder == NoDescriptor()) continue;
    const std::vector<char> row = Encoded(api, encoder, chars);
    if (row.size() != chars.size() || !std::equal(row.begin(), row.end(), their_bytes.begin(), [](char a, unsigned char b) {
          return static_cast<unsigned char>(a) == b;
        }))
      return nullptr;
    Reset(api, encoder);
  }
  for (std::size_t i = 0; i < chars.size(); ++i) table->SetByte(chars[i], their_bytes[i]);
  table->ascii_same_ = true;
  for (std::uint32_t c = 0; c < 0x80; ++c)
    table->ascii_same_ = table->ascii_same_ && table->chars_[c] == static_cast<std::int32_t>(c) &&
                         table->pages_[table->page_of_[0]][c] == c;
  return table;
}

// Bytes or characters go in vector blocks while they are ASCII (where the
// encoding keeps ASCII as it is), the rest through the tables a stretch at
// a time; a missing entry is seen at the end of its stretch, which is then
// looked through again for it.
constexpr std::size_t stretch = 64;

std::size_t single_byte_table::Decode(wchar_t* to, const unsigned char* in, std::size_t length) const noexcept {
  std::size_t i = 0;
  while (i != length) {
    if (ascii_same_ && in[i] < 0x80) {
      const std::size_t blocks = WidenAsciiBlocks(in + i, length - i, to + i);
      if (blocks != 0) MarkFastPath(FAST_PATH::single_byte_ascii);
      i += blocks;
    }
    const std::size_t begin = i;
    std::int32_t none = 0;
    for (const std::size_t stop = std::min(length, i + stretch); i != stop; ++i) {
      const std::int32_t c = chars_[in[i]];
      to[i] = static_cast<wchar_t>(c);
      none |= c;
    }
    if (none < 0) {
      for (i = begin; chars_[in[i]] >= 0;) ++i;
      break;
    }
  }
  return i;
}

std::size_t single_byte_table::Encode(unsigned char* to, const wchar_t* in, std::size_t length) const noexcept {
  const page* const pages = pages_.data();
  const auto byte_of = [&](wchar_t c) {
    const auto point = static_cast<std::uint32_t>(c);
    return point < 0x10000 ? pages[page_of_[point >> 8]][point & 0xFF] : no_byte;
  };
  if (length == 0 || byte_of(in[0]) == no_byte) return 0;
  std::size_t i = 0;
  while (i != length) {
    if (ascii_same_ && static_cast<std::uint32_t>(in[i]) < 0x80) {
      const std::size_t blocks = NarrowAsciiBlocks(in + i, length - i, to + i);
      if (blocks != 0) MarkFastPath(FAST_PATH::single_byte_ascii);
      i += blocks;
    }
    const std::size_t begin = i;
    std::uint32_t none = 0;
    for (const std::size_t stop = std::min(length, i + stretch); i != stop; ++i) {
      const std::uint16_t byte = byte_of(in[i]);
      to[i] = static_cast<unsigned char>(byte);
      none |= byte;
    }
    if ((none & no_byte) != 0) {
      for (i = begin; byte_of(in[i]) != no_byte;) ++i;
      break;
    }
  }
  return i;
}

}  // namespace Velk::IMPL
