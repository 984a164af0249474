// The image reader: revisions 1, 2 and 3 on every channel, RegParse on
// memory, the string-set readers and the three memory forms of Open.
#include <algorithm>
#include <string>

#include "registry/registry_image.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"
#include "string/ranges.h"
#include "textconv/default_encoding.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

// A name or text stored in UTF-8, in the process encoding.
template <class Channel>
void GetText(CISXFReader<Channel>& reader, stringEx& out, stringEx& utf8, wstringEx& wide) {
  // When the process encoding is UTF-8, the stored bytes go straight into `out` and neither
  // scratch string is touched.
  if (IsMbcsUtf8Published()) return reader.GetString(out);
  reader.GetString(utf8);
  Utf8ToMbcs(out, utf8, wide);
}

// Refuses subkeys below the deepest level a stored tree may hold, before
// the reader recurses into them.
void CheckDepth(const char* operation, std::uint32_t depth) {
  // `depth` is the level of the subkeys about to be read, and `reg_max_depth` itself is still
  // accepted. Callers ask only when the subkey count is not zero, so a key at the deepest level
  // may exist as long as it has no subkeys.
  if (depth > reg_max_depth)
    CErrorMessage(operation, "subkeys nested too deep").Detail("depth limit", reg_max_depth).Throw<regExp>(3);
}

[[noreturn]] void ThrowInvalidType(bool revision3, unsigned type) {
  CErrorMessage(revision3 ? "RegParseValues_r3" : "RegParseValues_r1r2", "invalid type : " + std::to_string(type))
      .Throw<regExp>(3);
}

// The payload of a type from 0 to 8; T_NONE leaves the value as it was.
template <class Channel>
void GetPayload(CISXFReader<Channel>& reader, std::uint8_t type, REG_VALUE& value, stringEx& utf8, wstringEx& wide,
                bool revision3) {
  // The value may already be filled when a name repeats. Each typed case then overwrites it, while
  // T_NONE reaches the default branch and keeps the earlier content.
  switch (type) {
    case T_STRING:
    case T_EXP_STR: {
      stringEx text;
      GetText(reader, text, utf8, wide);
      value.SetText(type, text);
      break;
    }
    case T_BLOB: {
      byteEx blob;
      reader.GetBlob(blob);
      value.SetBytes(T_BLOB, blob);
      break;
    }
    case T_DWORD:
      value.SetDword(reader.GetDWord());
      break;
    case T_QWORD:
      value.SetQword(reader.GetQWord());
      break;
    case T_STRING_SET:
      // Revision 3 stores a count followed by the strings, the older revisions one blob of
      // NUL-terminated strings. Both ways end in the form made by `_PackStringSet`, so the value
      // does not show which revision it came from.
      value.SetBytes(T_STRING_SET, revision3 ? IMPL::GetStringSet(reader)
                                             : CFakeRegistry::_SplitStringSetBlob(reader.GetBlob()));
      break;
    case T_FLOAT8:
      value.SetFloat8(reader.GetDouble());
      break;
    case T_BOOL:
      value.SetBool(reader.GetBool());
      break;
    default:
      break;
  }
}

// One value entry: name, type, payload. The name is in the map (as T_NONE
// when new) before the type is checked.
template <class Channel>
void ParseValueEntry(CISXFReader<Channel>& reader, reg_value_map& values, stringEx& utf8, wstringEx& wide,
                     bool revision3) {
  stringEx name;
  GetText(reader, name, utf8, wide);
  const std::uint8_t type = reader.GetSmallEnum();
  // A repeated name finds its existing entry, so the last value stored under it wins. Subkeys go
  // the other way and keep the first.
  REG_VALUE& value = values.try_emplace(std::move(name)).first->second;
  // This must come before GetPayload, whose default branch would accept an unknown type without
  // consuming its payload, and the next name would be read from the wrong place.
  if (type > reg_last_type) ThrowInvalidType(revision3, type);
  GetPayload(reader, type, value, utf8, wide, revision3);
}

}  // namespace

template <class Channel>
void RegParseValues_r3(CISXFReader<Channel>& reader, reg_value_map& values, stringEx& utf8, wstringEx& wide) {
  for (std::uint32_t count = reader.GetSize(); count != 0; --count)
    ParseValueEntry(reader, values, utf8, wide, true);
}

template <class Channel>
void RegParseValues_r1r2(CISXFReader<Channel>& reader, reg_value_map& values, stringEx& utf8, wstringEx& wide,
                         bool revision1) {
  // The count comes first, then the spare item in revision 1, then the entries. The spare item has
  // to be consumed even though it is unused, or the first name would be read from its bytes.
  std::uint32_t count = reader.GetSize();
  // The spare item of revision 1 means nothing to the reader.
  if (revision1) reader.GetQWord();
  for (; count != 0; --count) ParseValueEntry(reader, values, utf8, wide, false);
}

template <class Channel>
void RegParseSubkeys_r3(CISXFReader<Channel>& reader, reg_subkey_map& subkeys, stringEx& utf8, wstringEx& wide,
                        std::uint32_t depth) {
  // An image may end right after its values: a missing subkey block counts as no subkeys.
  if (reader.IsEof()) return;
  std::uint32_t count = reader.GetSize();
  if (count != 0) CheckDepth("RegParseSubkeys_r3", depth);
  for (; count != 0; --count) {
    // The name needs a string of its own, because the recursion below reuses both scratch strings.
    stringEx name;
    GetText(reader, name, utf8, wide);
    // The subkey is filled completely before it enters the map, so a failure inside it leaves no
    // half-read subkey there. Subkeys finished earlier stay.
    CFakeRegistry subkey;
    CFakeRegistryBody& body = *IMPL::reg_internals::Body(subkey);
    RegParseValues_r3(reader, body.values, utf8, wide);
    RegParseSubkeys_r3(reader, body.subkeys, utf8, wide, depth + 1);
    // A repeated name keeps the first subkey; this one goes.
    subkeys.try_emplace(std::move(name), subkey);
  }
}

template <class Channel>
void IMPL::RegParseBody_r1r2(Channel& io, std::int64_t budget, bool revision1, reg_value_map& values,
                             reg_subkey_map& subkeys, stringEx& utf8, wstringEx& wide, std::uint32_t depth) {
  CISXFReader<Channel> value_reader(&io, budget);
  RegParseValues_r1r2(value_reader, values, utf8, wide, revision1);

  // The second reader goes on in the same channel with the bound the first one ended with, so
  // values and subkeys draw on one budget.
  CISXFReader<Channel> reader(&io, value_reader.bound);
  std::uint32_t count = reader.GetSize();
  // Here `depth` is the level of this key, not of its subkeys as in RegParseSubkeys_r3, hence the
  // added one. For the outermost image it is 0 and its subkeys are checked as level 1.
  if (count != 0) CheckDepth("RegParse (MEM)", depth + 1);
  for (; count != 0; --count) {
    stringEx name;
    GetText(reader, name, utf8, wide);
    // The subkey's content is a whole image of its own: taken in place
    // from memory, copied from any other channel.
    byteEx image;
    // Either call takes the whole blob off this reader, so bytes the nested parse leaves unread
    // cannot shift the next name.
    if constexpr (std::is_same_v<Channel, CByteIO>)
      reader.GetBlobView(image);
    else
      reader.GetBlob(image);
    CFakeRegistry subkey;
    // An empty blob stands for an empty subkey. Passed on, it would fail the header size test of
    // RegParseNested.
    if (!image.empty()) {
      CFakeRegistryBody& body = *IMPL::reg_internals::Body(subkey);
      CByteIO nested(&image);
      // The nested image is parsed by its own mark, so it may be of another revision than the
      // image around it.
      RegParseNested(nested, static_cast<std::int64_t>(image.length()), body.values, body.subkeys, depth + 1);
    }
    subkeys.try_emplace(std::move(name), subkey);
  }
}

template <class Channel>
byteEx IMPL::GetStringSet(CISXFReader<Channel>& reader) {
  const std::uint32_t count = reader.GetDWord();
  if (count == 0) return byteEx();
  reg_string_list members;
  // Every member takes at least one byte: a damaged count cannot reserve
  // more than the data could hold.
  std::uint64_t room = count;
  // A negative bound means no limit, and then only the cap below applies. A count of 4000000000
  // reserves 100 places with 100 bytes left, and 65536 without a bound. This limits the
  // reservation only; a longer list still grows as members arrive.
  if (reader.bound >= 0) room = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(reader.bound));
  members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, 1u << 16)));
  for (std::uint32_t i = 0; i < count; ++i) {
    if constexpr (std::is_same_v<Channel, CByteIO>) {
      members.push_back(Utf8ToMbcs(reader.GetStringView()));
    } else {
      stringEx member = reader.GetString();
      members.push_back(IsMbcsUtf8Published() ? member : Utf8ToMbcs(member));
    }
  }
  byteEx payload;
  CFakeRegistry::_PackStringSet(members, payload);
  return payload;
}

// The templates are defined in this source, so other sources can link only to the channels
// instantiated here. A new channel type needs its own line below.
#define VELK_REG_PARSE_FOR(Channel)                                                                               \
  template void RegParseValues_r3<Channel>(CISXFReader<Channel>&, reg_value_map&, stringEx&, wstringEx&);         \
  template void RegParseSubkeys_r3<Channel>(CISXFReader<Channel>&, reg_subkey_map&, stringEx&, wstringEx&,        \
                                            std::uint32_t);                                                       \
  template void RegParseValues_r1r2<Channel>(CISXFReader<Channel>&, reg_value_map&, stringEx&, wstringEx&, bool);  \
  template void IMPL::RegParseBody_r1r2<Channel>(Channel&, std::int64_t, bool, reg_value_map&, reg_subkey_map&,   \
                                                 stringEx&, wstringEx&, std::uint32_t);                           \
  template byteEx IMPL::GetStringSet<Channel>(CISXFReader<Channel>&);
VELK_REG_PARSE_FOR(CByteIO)
VELK_REG_PARSE_FOR(TDataSource)
VELK_REG_PARSE_FOR(CBufferedSeekableSource<CSysFile>)
#undef VELK_REG_PARSE_FOR

void IMPL::RegParseNested(CByteIO& io, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys,
                          std::uint32_t depth) {
  unsigned char mark_bytes[2];
  // The size is tested first, so nothing is read from `io` when the mark cannot fit.
  if (size < 2 || io.Read(mark_bytes, 2) != 2) ThrowFixed<regExp>(3, "RegParse (MEM) - invalid header size");
  // The mark is stored low byte first: bytes 0x34 0x12 would give 0x1234.
  const std::uint16_t mark = static_cast<std::uint16_t>(mark_bytes[0] | mark_bytes[1] << 8);
  if (mark != reg_image_mark_r3 && mark != reg_image_mark_r2 && mark != reg_image_mark_r1)
    ThrowFixed<regExp>(3, "RegParse (MEM) - invalid header mark");
  // Nothing is rolled back on failure: entries parsed so far remain in the caller's maps.
  try {
    stringEx utf8;
    wstringEx wide;
    if (mark == reg_image_mark_r3) {
      CISXFReader<CByteIO> reader(&io, size - 2);
      RegParseValues_r3(reader, values, utf8, wide);
      // This reader expects the level of the subkeys, while RegParseBody_r1r2 below expects the
      // level of the key and adds the one itself.
      RegParseSubkeys_r3(reader, subkeys, utf8, wide, depth + 1);
    } else {
      RegParseBody_r1r2(io, size - 2, mark == reg_image_mark_r1, values, subkeys, utf8, wide, depth);
    }
  } catch (const ioExp& failure) {
    CErrorMessage("RegParse (MEM)", "io failed when trying parsing fake registry").Cause(failure).Throw<regExp>(5);
  }
}

void IMPL::RegGetText(CISXFReader<CByteIO>& reader, stringEx& out, stringEx& utf8, wstringEx& wide) {
  GetText(reader, out, utf8, wide);
}

// The type is not checked here. The caller must refuse codes above `reg_last_type`, which would
// otherwise leave the value unchanged without an error. String sets are read in the revision 3
// layout.
void IMPL::RegGetPayload(CISXFReader<CByteIO>& reader, std::uint8_t type, REG_VALUE& value, stringEx& utf8,
                         wstringEx& wide) {
  GetPayload(reader, type, value, utf8, wide, true);
}

void RegParse(CByteIO& io, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys) {
  IMPL::RegParseNested(io, size, values, subkeys, 0);
}

byteEx CFakeRegistry::_GetStringSet(CISXFReader<CByteIO>& reader) { return IMPL::GetStringSet(reader); }

byteEx CFakeRegistry::_SplitStringSetBlob(const byteEx& blob) {
  if (blob.empty()) return byteEx();
  range_vector pieces;
  static const unsigned char nul = 0;
  blob.split(pieces, byteEx::view(&nul, 1));
  // A NUL after the last string makes the split end in an empty piece, which is no member. Bytes
  // 61 00 62 00 give the offset and length pairs (0,1), (2,1) and (4,0), and the last is dropped.
  // Without the final NUL both pieces stay.
  if (pieces.back().second == 0) pieces.pop_back();
  reg_string_list members;
  members.reserve(pieces.size());
  for (const range_pair& piece : pieces)
    members.push_back(Utf8ToMbcs(stringEx(byteEx::view(blob, piece.first, piece.second))));
  byteEx payload;
  _PackStringSet(members, payload);
  return payload;
}

// --- Opening from memory ------------------------------------------------------------

namespace {

// Every Open starts from a new empty body; the old one stays with the
// handles that share it.
void OpenFrom(CFakeRegistry& handle, CByteIO& io, std::int64_t size) {
  // Only the handle's lock is held during the parse. The body's lock is not needed, since the new
  // body can be reached only through this handle.
  IMPL::reg_scope scope(handle);
  handle._PrepareWrite();
  // No data at all gives an empty registry, not an error. A size of 1 still goes on and fails as
  // an invalid header.
  if (size == 0) return;
  CFakeRegistryBody& body = *IMPL::reg_internals::Body(handle);
  // The parse writes straight into the new body, so after a failure the handle keeps whatever was
  // read up to then, not its former content.
  RegParse(io, size, body.values, body.subkeys);
}

}  // namespace

void CFakeRegistry::Open(const byteEx& image) {
  // The view saves a copy of the image. It must outlive `io`, which works through a pointer to it.
  byteEx view = byteEx::view(image.data(), image.length());
  CByteIO io(&view);
  OpenFrom(*this, io, static_cast<std::int64_t>(view.length()));
}

void CFakeRegistry::Open(CByteIO& io) {
  const std::uint64_t length = io.buffer->length();
  // Reading starts at the current position: length 10 at position 4 leaves 6 bytes. A position at
  // or past the end gives 0 instead of an unsigned wrap, and the handle is left empty.
  OpenFrom(*this, io, io.position < length ? static_cast<std::int64_t>(length - io.position) : 0);
}

void CFakeRegistry::Open(const void* data, std::uint64_t size) {
  // The caller's memory is read in place and must stay valid and unchanged until the call returns.
  byteEx view = byteEx::view(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
  CByteIO io(&view);
  OpenFrom(*this, io, static_cast<std::int64_t>(size));
}

}  // namespace Velk
