// The image writer: the block writers on every channel, RegCompile on
// memory, and the two memory forms of Save.
#include <string>

#include "registry/registry_image.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"
#include "textconv/default_encoding.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

// A name or text in UTF-8: itself when the process encoding is UTF-8, else
// its conversion in the scratch (a failed conversion leaves a copy there).
template <class Channel>
void PutText(CISXFWriter<Channel>& writer, const stringEx& text, stringEx& utf8, wstringEx& wide) {
  if (text.empty() || IsMbcsUtf8Published()) return writer.PutString(text);
  MbcsToUtf8(utf8, text, wide);
  writer.PutString(utf8);
}

[[noreturn]] void ThrowInvalidType(const char* operation, std::int32_t type) {
  CErrorMessage(operation, "invalid type : " + std::to_string(type)).Throw<regExp>(3);
}

// One value entry: name, type, payload; `operation` names a type code
// above 8 in the failure. `members` is the caller's scratch list.
template <class Channel>
void PutValueEntry(CISXFWriter<Channel>& writer, const stringEx& name, const REG_VALUE& value, stringEx& utf8,
                   wstringEx& wide, reg_string_list& members, const char* operation) {
  PutText(writer, name, utf8, wide);
  const std::int32_t type = value.type;
  writer.PutSmallEnum(static_cast<std::uint8_t>(type));
  switch (type) {
    case T_NONE:
      break;
    case T_STRING:
    case T_EXP_STR:
      PutText(writer, value.Text(), utf8, wide);
      break;
    case T_BLOB:
      writer.PutBlob(value.Bytes());
      break;
    case T_DWORD:
      writer.PutDWord(value.payload.dword);
      break;
    case T_QWORD:
      writer.PutQWord(value.payload.qword);
      break;
    case T_STRING_SET:
      CFakeRegistry::_UnpackStringSet(value.Bytes(), members);
      writer.PutDWord(static_cast<std::uint32_t>(members.size()));
      for (const stringEx& member : members) PutText(writer, member, utf8, wide);
      members.clear();
      break;
    case T_FLOAT8:
      writer.PutDouble(value.payload.float8);
      break;
    case T_BOOL:
      writer.PutBool(value.payload.boolean);
      break;
    default:
      // The type item carried the low byte; the message gives the code.
      ThrowInvalidType(operation, type);
  }
}

[[noreturn]] void ThrowSubkeyFailure(int code, const char* what, const stringEx& name) {
  CErrorMessage message("RegCompileSubkeys_r3", what);
  message.Detail("subkey name", name);
  if (code == 3) message.Detail("depth limit", reg_max_depth);
  message.Throw<regExp>(code);
}

}  // namespace

template <class Channel>
void RegCompileValues_r3(CISXFWriter<Channel>& writer, const reg_value_map& values, stringEx& utf8,
                         wstringEx& wide) {
  writer.PutSize(static_cast<std::uint32_t>(values.size()));
  reg_string_list members;
  for (const auto& [name, value] : values)
    PutValueEntry(writer, name, value, utf8, wide, members, "RegCompileValues_r3");
}

template <class Channel>
void RegCompileSubkeys_r3(CISXFWriter<Channel>& writer, const reg_subkey_map& subkeys, stringEx& utf8,
                          wstringEx& wide) {
  IMPL::reg_compile_path path;
  RegCompileSubkeys_r3(writer, subkeys, utf8, wide, path);
}

template <class Channel>
void RegCompileSubkeys_r3(CISXFWriter<Channel>& writer, const reg_subkey_map& subkeys, stringEx& utf8,
                          wstringEx& wide, IMPL::reg_compile_path& path) {
  writer.PutSize(static_cast<std::uint32_t>(subkeys.size()));
  for (const auto& [name, handle] : subkeys) {
    PutText(writer, name, utf8, wide);
    CFastLockGuard handle_lock(IMPL::reg_internals::Lock(handle), IMPL::RegistrySpins());
    CFakeRegistryBody* const body = IMPL::reg_internals::Body(handle);
    if (!body) ThrowSubkeyFailure(1, "invalid object", name);
    // A body met again below itself would be written without end; a tree
    // deeper than any reader takes would not read back.
    for (const CFakeRegistryBody* above : path)
      if (above == body) ThrowSubkeyFailure(22, "circular reference detected", name);
    if (path.size() >= reg_max_depth) ThrowSubkeyFailure(3, "subkeys nested too deep", name);
    CFastLockGuard body_lock(body->lock, IMPL::RegistrySpins());
    path.push_back(body);
    RegCompileValues_r3(writer, body->values, utf8, wide);
    RegCompileSubkeys_r3(writer, body->subkeys, utf8, wide, path);
    path.pop_back();
    body->changed = false;
    body->working_file = stringEx();
  }
}

#define VELK_REG_COMPILE_FOR(Channel)                                                                              \
  template void RegCompileValues_r3<Channel>(CISXFWriter<Channel>&, const reg_value_map&, stringEx&, wstringEx&);  \
  template void RegCompileSubkeys_r3<Channel>(CISXFWriter<Channel>&, const reg_subkey_map&, stringEx&,             \
                                              wstringEx&);                                                         \
  template void RegCompileSubkeys_r3<Channel>(CISXFWriter<Channel>&, const reg_subkey_map&, stringEx&, wstringEx&, \
                                              IMPL::reg_compile_path&);
VELK_REG_COMPILE_FOR(CByteIO)
VELK_REG_COMPILE_FOR(TDataSink)
VELK_REG_COMPILE_FOR(CBufferedSeekableSink<CSysFile>)
#undef VELK_REG_COMPILE_FOR

namespace {

// A whole image on any output: the mark (not charged), then both blocks
// under the budget. Input/output failures become the compile's regExp.
template <class Channel>
void CompileImage(Channel& out, const reg_value_map& values, const reg_subkey_map& subkeys, std::int64_t budget) {
  try {
    if constexpr (std::is_same_v<Channel, CByteIO>) {
      out.WriteWord(reg_image_mark_r3);
    } else {
      const unsigned char mark[2] = {reg_image_mark_r3 & 0xff, reg_image_mark_r3 >> 8};
      IMPL::isxf_channel<Channel>::Write(out, mark, sizeof mark);
    }
    CISXFWriter<Channel> writer(&out, budget);
    stringEx utf8;
    wstringEx wide;
    RegCompileValues_r3(writer, values, utf8, wide);
    RegCompileSubkeys_r3(writer, subkeys, utf8, wide);
  } catch (const ioExp& failure) {
    // The message has no line feed before the cause: callers match it
    // byte for byte.
    stringEx message("RegCompile - io failed when trying compile fake registry@ ");
    message.append(failure.message);
    throw regExp(6, message);
  }
}

}  // namespace

void IMPL::RegPutText(CISXFWriter<CByteIO>& writer, const stringEx& text, stringEx& utf8, wstringEx& wide) {
  PutText(writer, text, utf8, wide);
}

void IMPL::RegPutValue(CISXFWriter<CByteIO>& writer, const stringEx& name, const REG_VALUE& value, stringEx& utf8,
                       wstringEx& wide, const char* operation) {
  reg_string_list members;
  PutValueEntry(writer, name, value, utf8, wide, members, operation);
}

void RegCompile(CByteIO& io, const reg_value_map& values, const reg_subkey_map& subkeys, std::int64_t budget) {
  CompileImage(io, values, subkeys, budget);
}

void RegCompile(CBufferedSeekableSink<CSysFile>& sink, const reg_value_map& values, const reg_subkey_map& subkeys,
                std::int64_t budget) {
  CompileImage(sink, values, subkeys, budget);
}

void RegCompile(TDataSink& sink, const reg_value_map& values, const reg_subkey_map& subkeys, std::int64_t budget) {
  CompileImage(sink, values, subkeys, budget);
}

void CFakeRegistry::Save(byteEx& target) {
  IMPL::reg_scope scope(*this);
  target.clear();
  if (!scope.HasBody()) scope.Fail("Save");
  CFakeRegistryBody& body = scope.LockBody();
  CByteIO io(&target);
  RegCompile(io, body.values, body.subkeys, body.quota);
  body.changed = false;
  body.working_file = stringEx();
}

void CFakeRegistry::Save(CByteIO& io) {
  IMPL::reg_scope scope(*this, "Save");
  CFakeRegistryBody& body = scope.Body();
  RegCompile(io, body.values, body.subkeys, body.quota);
  body.changed = false;
  body.working_file = stringEx();
}

}  // namespace Velk
