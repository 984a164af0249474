// The libiconv converter (see libiconv_conv.h).
#include "textconv/libiconv_conv.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "string/error_message.h"
#include "string/fast_path.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/single_byte.h"
#include "textconv/utf8_direct.h"

namespace Velk {

namespace IMPL {

// Stretches of bytes that no UTF-8 decoder takes which the converter's
// decoder was seen to skip whole, writing nothing for them and leaving the
// character after them as it is: the last few, each found by two calls.
struct utf8_fault_memo {
  static constexpr std::size_t longest = 8;
  struct entry {
    std::uint64_t bytes = 0;
    std::size_t length = 0;  // 0: none
  };
  entry entries[16];

  static std::uint64_t Key(const char* in, std::size_t length) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < length; ++i) key |= std::uint64_t{static_cast<unsigned char>(in[i])} << 8 * i;
    return key;
  }
  entry& Slot(std::uint64_t key, std::size_t length) noexcept {
    return entries[(key + length) * 0x9E3779B97F4A7C15ull >> 60];
  }
  bool Known(const char* in, std::size_t length) noexcept {
    const std::uint64_t key = Key(in, length);
    const entry& e = Slot(key, length);
    return e.length == length && e.bytes == key;
  }
  void Note(const char* in, std::size_t length) noexcept {
    const std::uint64_t key = Key(in, length);
    Slot(key, length) = {key, length};
  }
};

}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::backend_texts texts{"CTextLibIConv::__AddRef", "failed locate iconv api",
                                    "CTextLibIConv::__AddRef - libiconv could not be loaded (early fault)",
                                    "CTextLibIConv::__AddRef - unknwon error"};

constexpr const char* constructor = "CTextLibIConv::CTextLibIConv";
constexpr const char* init_failed = "failed init encoding convertion";

// Wide characters in memory: 4 bytes, least significant first.
constexpr const char* wide_code = "UCS-4LE";

// Decoding stack chunk (256 wide characters) and encoding stack chunk.
constexpr std::size_t decode_chunk = 256;
constexpr std::size_t encode_chunk = 512;

void ReleaseModule() noexcept;
void RegisterModuleRelease() noexcept { IMPL::RegisterExitRelease<'i', &ReleaseModule>(); }

constinit IMPL::unit_global<IMPL::iconv_module> module_storage;

IMPL::iconv_module& Module() {
  static IMPL::iconv_module& module = module_storage.build(&RegisterModuleRelease);
  return module;
}

void ReleaseModule() noexcept {
  Module().ReleaseAtExit([] {});
}

void* NoDescriptor() noexcept { return reinterpret_cast<void*>(std::intptr_t{-1}); }

std::size_t Failed() noexcept { return static_cast<std::size_t>(-1); }

// The libiconv names win; a missing one sends every look-up to the
// standard names (the C library's own iconv).
void LookUp(const CDllLoader& library, IMPL::ICONV_API& api) {
  const auto fill = [&](const char* open, const char* convert, const char* close) {
    api.open = reinterpret_cast<IMPL::ICONV_API::open_fn>(library.GetProc(open));
    api.convert = reinterpret_cast<IMPL::ICONV_API::convert_fn>(library.GetProc(convert));
    api.close = reinterpret_cast<IMPL::ICONV_API::close_fn>(library.GetProc(close));
  };
  try {
    fill("libiconv_open", "libiconv", "libiconv_close");
  } catch (const dlllExp& missing) {
    if (missing.code != 3) throw;
    fill("iconv_open", "iconv", "iconv_close");
  }
  api.system = reinterpret_cast<void*>(api.open) == reinterpret_cast<void*>(&::iconv_open);
}

stringEx CodePageName(std::uint32_t code_page) {
  stringEx name("CP");
  name.append_uint(code_page);
  return name;
}

// The descriptor that decodes `name`, and the one that encodes into it.
void* OpenDecoder(const IMPL::ICONV_API& api, const stringEx& name) {
  return api.open("UCS-4LE//IGNORE", name.c_str());
}
void* OpenEncoder(const IMPL::ICONV_API& api, const stringEx& name) {
  stringEx target = name;
  target.append("//IGNORE");
  return api.open(target.c_str(), wide_code);
}

}  // namespace

// --- The module ----------------------------------------------------------------------

CDllLoader* CTextLibIConv::__LoadLib() {
  const stringEx& path = Module().path;
  if (!path.empty()) {
    try {
      return new CDllLoader(path);
    } catch (...) {  // the standard names next
    }
  }
  try {
    return new CDllLoader(stringEx::view("iconv"), stringEx(), stringEx::view("so"));
  } catch (...) {  // the running process last
  }
  return new CDllLoader(stringEx());
}

IMPL::iconv_module::user CTextLibIConv::__AddRef() {
  return Module().AddRef(texts, &__LoadLib, &LookUp);
}

void CTextLibIConv::__Release(IMPL::iconv_module::user& user) { IMPL::iconv_module::Release(user); }

bool CTextLibIConv::IsAvailable() { return Module().Probe(&__LoadLib); }

void CTextLibIConv::SetLibPath(const stringEx& path) { Module().SetPath(path); }

// The C library's iconv also gets an encoding descriptor without
// "//IGNORE", which stops at a character the encoding lacks (see
// EncodeSkipping); without it the chunks serve.
void CTextLibIConv::OpenPlainEncoder(const IMPL::ICONV_API& api) {
  direct_utf8_ = api.system && IMPL::IsUtf8Name(name_);
  if (api.system) plain_encode_ = api.open(name_.c_str(), "WCHAR_T");
}

// --- Construction --------------------------------------------------------------------

CTextLibIConv::CTextLibIConv(const stringEx& name)
    : decode_(NoDescriptor()), encode_(NoDescriptor()), plain_encode_(NoDescriptor()), user_(__AddRef()) {
  const IMPL::ICONV_API& api = user_.Functions();
  name_ = IMPL::OwnedCopy(name);
  decode_ = OpenDecoder(api, name_);
  if (decode_ == NoDescriptor()) {
    name_ = CodePageName(static_cast<std::uint32_t>(EncToCP(name)));
    decode_ = OpenDecoder(api, name_);
    if (decode_ == NoDescriptor()) {
      CErrorMessage(constructor, init_failed)
          .Detail("encoding name", IMPL::NameWithFallback(name, name_))
          .Throw<libiconvExp>(3);
    }
  }
  encode_ = OpenEncoder(api, name_);
  if (encode_ == NoDescriptor()) {
    api.close(std::exchange(decode_, NoDescriptor()));
    CErrorMessage(constructor, init_failed).Detail("encoding name", name_).Throw<libiconvExp>(3);
  }
  OpenPlainEncoder(api);
}

CTextLibIConv::CTextLibIConv(unsigned code_page)
    : decode_(NoDescriptor()), encode_(NoDescriptor()), plain_encode_(NoDescriptor()), user_(__AddRef()) {
  const IMPL::ICONV_API& api = user_.Functions();
  const auto fail = [&] {
    CErrorMessage(constructor, init_failed)
        .Detail("code page", code_page)
        .Detail("encoding name", name_)
        .Throw<libiconvExp>(3);
  };
  name_ = CodePageName(code_page);
  decode_ = OpenDecoder(api, name_);
  if (decode_ == NoDescriptor()) {
    name_ = IMPL::OwnedCopy(CPToEnc(static_cast<int>(code_page)));
    decode_ = OpenDecoder(api, name_);
    if (decode_ == NoDescriptor()) fail();
  }
  encode_ = OpenEncoder(api, name_);
  if (encode_ == NoDescriptor()) {
    api.close(std::exchange(decode_, NoDescriptor()));
    fail();
  }
  OpenPlainEncoder(api);
}

CTextLibIConv::~CTextLibIConv() noexcept(false) {
  bool close_failed = false;
  if (user_) {
    const IMPL::ICONV_API& api = user_.Functions();
    if (plain_encode_ != NoDescriptor()) close_failed |= api.close(plain_encode_) == -1;
    if (encode_ != NoDescriptor()) close_failed |= api.close(encode_) == -1;
    if (decode_ != NoDescriptor()) close_failed |= api.close(decode_) == -1;
  }
  plain_encode_ = encode_ = decode_ = NoDescriptor();
  __Release(user_);
  if (close_failed && std::uncaught_exceptions() == 0)
    ThrowFixed<libiconvExp>(5, "CTextLibIConv::~CTextLibIConv - failed release lib iconv's convertion descriptor");
}

TTextConv* CTextLibIConv::CreateByCodePage(int code_page) const {
  return new CTextLibIConv(static_cast<unsigned>(code_page));
}

TTextConv* CTextLibIConv::CreateByName(const stringEx& name) const { return new CTextLibIConv(name); }

TTextConv* CTextLibIConv::Clone() const { return new CTextLibIConv(name_); }

stringEx CTextLibIConv::GetEncodingName() const { return name_; }

int CTextLibIConv::GetCodePage() const { return EncToCP(name_); }

// --- Conversion ----------------------------------------------------------------------
// Each call starts from the descriptor's initial state and takes what the
// library writes into a stack chunk, appending after every call: also after
// a call that failed having written something. A call that fails without
// writing anything costs one '?' and one input unit, skipped unless it is
// the last. errno is never read: every failure is treated alike.
//
// Where those rules place a '?' depends on where the chunks end, but text
// without a fault converts to the same bytes whatever the chunks: over the
// C library's iconv such text goes through one call into room sized from
// the input; text with faults goes through calls that give what the chunks
// give (DecodeInCalls, EncodeSkipping), and through the chunks, from the
// start, where that cannot be told.

namespace {

// The chunk loop's encoding over the C library's iconv, in calls that stop
// at each character the encoding lacks, which is skipped as the loop's
// descriptor skips it. The descriptor here converts from the library's
// internal form in one step ("WCHAR_T", UCS-4 in the byte order of the
// machine), which stops at a fault without converting ahead; values beyond
// 31 bits, which the loop's "UCS-4LE" refuses, are taken for faults here
// before the library sees them. The loop draws a '?' only for a call that
// writes nothing: one that starts where only faults are left, or whose
// internal block (thousands of characters) holds nothing else. Text that
// ends in a fault, or holds a run of them as long as this, gives up (a call
// for each would cost more than the chunks): false, out as it was; so does
// room short after all.
constexpr std::size_t longest_skipped_run = 32;

bool EncodeSkipping(const IMPL::ICONV_API& api, void* descriptor, stringEx& out, const wchar_t* in,
                    std::size_t length) {
  const std::size_t old = out.length();
  // Four bytes a character and a few for shift sequences cover the
  // encodings iconv knows but the rarest.
  const std::size_t room_bytes = length * 4 + 16;
  out.reserve_text_owned(old + room_bytes);
  const wchar_t* next = in;
  const wchar_t* const end = next + length;
  const auto beyond_ucs4 = [](wchar_t c) { return c < 0; };
  const wchar_t* beyond = std::find_if(next, end, beyond_ucs4);
  const wchar_t* run_end = nullptr;
  std::size_t run = 0;
  char* to = out.data() + old;
  std::size_t room = room_bytes;
  api.convert(descriptor, nullptr, nullptr, nullptr, nullptr);
  for (;;) {
    if (next > beyond) beyond = std::find_if(next, end, beyond_ucs4);
    char* from = reinterpret_cast<char*>(const_cast<wchar_t*>(next));
    std::size_t left = static_cast<std::size_t>(beyond - next) * sizeof(wchar_t);
    if (left != 0 && api.convert(descriptor, &from, &left, &to, &room) == Failed() && errno != EILSEQ) break;
    next = reinterpret_cast<const wchar_t*>(from);
    if (next == end) {
      out.set_length_terminated(old + (room_bytes - room));
      return true;
    }
    run = next == run_end ? run + 1 : 1;
    if (end - next == 1 || run == longest_skipped_run) break;
    run_end = ++next;
  }
  out.set_length_terminated(old);
  return false;
}

// EncodeSkipping over a single-byte encoding's table: its characters by
// table, each other one through the descriptor, which must refuse it alone
// (a fault, skipped as EncodeSkipping skips it: the same bytes; the table
// remembers it, and a fault seen before costs no call) or the text goes to
// EncodeSkipping.
// Text no longer than the encoding chunk is one call of the chunk loop,
// whose "//IGNORE" descriptor skips every fault of it: the text's
// characters without its faults, or one '?' where it has nothing else.
// In longer text a fault at the end, or a run of them, gives up as in
// EncodeSkipping, to the chunks. Out as it was unless done.
enum class table_encoding { done, to_calls, to_chunks };

table_encoding EncodeByTable(const IMPL::ICONV_API& api, void* descriptor, IMPL::single_byte_table& table,
                             stringEx& out, const wchar_t* in, std::size_t length) {
  const std::size_t old = out.length();
  IMPL::ReserveText(out, old + length);
  auto* const to_text = reinterpret_cast<unsigned char*>(out.data() + old);
  std::size_t written = 0;
  const auto give_up = [&](table_encoding to) {
    out.set_length_terminated(old);
    return to;
  };
  bool reset = false;
  // Whether the descriptor refuses `c` (not negative) alone.
  const auto refused = [&](const wchar_t& c) {
    if (table.Refused(c)) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_refused_memo);
      return true;
    }
    if (!reset) api.convert(descriptor, nullptr, nullptr, nullptr, nullptr);
    reset = true;
    char* from = reinterpret_cast<char*>(const_cast<wchar_t*>(&c));
    std::size_t left = sizeof(wchar_t);
    char bytes[16];
    char* to = bytes;
    std::size_t room = sizeof bytes;
    const bool refuses = api.convert(descriptor, &from, &left, &to, &room) == Failed() && errno == EILSEQ &&
                         room == sizeof bytes && left == sizeof(wchar_t);
    if (refuses) {
      table.NoteRefused(c);
    } else {  // what it wrote or holds goes
      api.convert(descriptor, nullptr, nullptr, nullptr, nullptr);
    }
    return refuses;
  };
  const bool one_call = length <= encode_chunk;
  std::size_t i = 0, run = 0, run_end = 0;
  // A fault at the end sends longer text to the chunks whatever comes
  // before it (here or in EncodeSkipping): told first, rather than after a
  // call for each character the table lacks.
  const wchar_t last = in[length - 1];
  unsigned char last_byte;
  if (!one_call && last >= 0 && descriptor != NoDescriptor() && table.Encode(&last_byte, &last, 1) == 0 &&
      refused(last))
    return give_up(table_encoding::to_chunks);
  for (;;) {
    const std::size_t taken = table.Encode(to_text + written, in + i, length - i);
    i += taken;
    written += taken;
    if (i == length) {
      if (written == 0) to_text[written++] = '?';  // only faults (in one call)
      out.set_length_terminated(old + written);
      return table_encoding::done;
    }
    if (in[i] >= 0) {  // values beyond UCS-4 are faults without a call
      if (descriptor == NoDescriptor()) return give_up(table_encoding::to_chunks);
      if (!refused(in[i])) return give_up(table_encoding::to_calls);
    } else if (one_call) {
      return give_up(table_encoding::to_chunks);  // skipped or not by the loop's call, as told there
    }
    if (!one_call) {
      run = i == run_end ? run + 1 : 1;
      if (length - i == 1 || run == longest_skipped_run) return give_up(table_encoding::to_chunks);
    }
    run_end = ++i;
  }
}

// The chunk loop's decoding in calls into room for more characters than
// the input has bytes: one call stands for the run of chunk calls that
// ends where it ends, and the '?' rules apply to it as to the run's last
// call.
// That holds over the C library's iconv, whose decoding passes through its
// internal form in two steps: a chunk call fills its room only while more
// characters follow, so the run's last call writes something whenever the
// whole call does, and it stops where the whole call stops. The one case
// left, a call that writes whole chunks and reports a failure (bytes it
// skipped after a chunk's end might have made a call of their own that
// wrote nothing), gives up: false, out as it was; so does room that ran
// short after all (an encoding with more characters than bytes).
// Where the run's first call is known to have written `first` characters
// already (out holds them, after `old`), it counts as writing them too.
constexpr std::size_t spare_room = 16;

bool DecodeInCalls(const IMPL::ICONV_API& api, void* descriptor, wstringEx& out, const char* in, std::size_t size,
                   std::size_t old, std::size_t first = 0) {
  char* next = const_cast<char*>(in);
  std::size_t left = size;
  api.convert(descriptor, nullptr, nullptr, nullptr, nullptr);
  for (;; first = 0) {
    const std::size_t length = out.length();
    const std::size_t room_chars = left + spare_room;
    out.reserve_text_owned(length + room_chars);
    char* to = reinterpret_cast<char*>(out.data() + length);
    std::size_t room = room_chars * sizeof(wchar_t);
    const std::size_t result = api.convert(descriptor, &next, &left, &to, &room);
    const std::size_t produced = room_chars - room / sizeof(wchar_t);
    if (result != Failed() || produced + first > 0) {
      if (result == Failed() && ((produced + first) % decode_chunk == 0 || room < spare_room * sizeof(wchar_t))) {
        out.set_length_terminated(old);
        return false;
      }
      out.set_length_terminated(length + produced);
      if (left == 0) return true;
      continue;
    }
    out.set_length_terminated(length);
    out.push_back(L'?');
    if (left <= 1) return true;
    ++next;
    --left;
  }
}

// Whether the decoder skips `length` bytes whole before a character,
// writing nothing for them: a call from the initial state with ASCII after
// them, and one with a two-byte character.
bool SkipsWhole(const IMPL::ICONV_API& api, void* descriptor, const char* in, std::size_t length) {
  struct after {
    const char* bytes;
    std::size_t size;
    wchar_t character;
  };
  for (const after& a : {after{"a", 1, L'a'}, after{"\xC3\xA9", 2, L'\u00E9'}}) {
    char probe[IMPL::utf8_fault_memo::longest + 2];
    std::memcpy(probe, in, length);
    std::memcpy(probe + length, a.bytes, a.size);
    api.convert(descriptor, nullptr, nullptr, nullptr, nullptr);
    char* from = probe;
    std::size_t left = length + a.size;
    wchar_t got[4];
    char* to = reinterpret_cast<char*>(got);
    std::size_t room = sizeof got;
    api.convert(descriptor, &from, &left, &to, &room);
    if (left != 0 || room != sizeof got - sizeof(wchar_t) || got[0] != a.character) return false;
  }
  return true;
}

// UTF-8 text no longer than a chunk, from `taken` bytes on (the
// well-formed start out already holds): the loop's one call, which writes
// the characters and skips each fault, when every fault is a stretch the
// decoder is known to skip whole (once seen, see SkipsWhole) and a
// well-formed character follows it. False, out as it came, for anything
// else (a fault at the end, a stretch not so skipped or too long).
bool DecodeDroppingFaults(const IMPL::ICONV_API& api, void* descriptor, IMPL::utf8_fault_memo& memo,
                          wstringEx& out, const char* in, std::size_t length, std::size_t taken) {
  const std::size_t came = out.length();
  std::size_t p = taken;
  while (p != length) {
    std::size_t q = p + 1;
    while (q != length && IMPL::Utf8SequenceLength(in + q, length - q) == 0) ++q;
    if (q == length || q - p > IMPL::utf8_fault_memo::longest) {
      out.set_length_terminated(came);
      return false;
    }
    if (memo.Known(in + p, q - p)) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_fault_memo);
    } else {
      if (!SkipsWhole(api, descriptor, in + p, q - p)) {
        out.set_length_terminated(came);
        return false;
      }
      memo.Note(in + p, q - p);
    }
    p = q + IMPL::AppendUtf8PrefixAsWide(out, in + q, length - q);
  }
  return true;
}

}  // namespace

// The direct path stays apart from the library's, whose frame (a chunk on
// the stack, the lock) it does not need; what it takes before a fault is
// handed on.
void CTextLibIConv::AppendMBtoWC(wstringEx& out, const stringEx& in) {
  const std::size_t old = out.length();
  std::size_t taken = 0;
  if (direct_utf8_) {
    taken = IMPL::AppendUtf8PrefixAsWide(out, in.data(), in.length());
    if (taken == in.length()) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_direct_utf8);
      return;
    }
  }
  _DecodeByLibrary(out, in, old, taken);
}

void CTextLibIConv::WCtoMB(stringEx& out, const wstringEx& in) {
  if (direct_utf8_ && IMPL::AppendWideAsUtf8(out, in.data(), in.length())) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_direct_utf8);
    return;
  }
  _EncodeByLibrary(out, in);
}

// A single-byte encoding's text whose every byte has its character goes
// by table; a probe that fails (memory) leaves the calls to serve.
IMPL::single_byte_table* CTextLibIConv::_SingleByte(const IMPL::ICONV_API& api) noexcept {
  if (!probed_) {
    probed_ = true;
    if (!direct_utf8_) {
      try {
        single_byte_ = IMPL::single_byte_table::Probe(api, decode_, encode_, plain_encode_);
      } catch (...) {  // every conversion resets its descriptor first
      }
    }
  }
  return single_byte_.get();
}

void CTextLibIConv::_DecodeByLibrary(wstringEx& out, const stringEx& in, std::size_t old, std::size_t utf8_taken) {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  const IMPL::ICONV_API& api = user_.Functions();
  if (utf8_taken != 0) {
    // Text no longer than a chunk is the loop's one first call, which
    // reads the well-formed UTF-8 as the direct path did and the rest as a
    // call from there would.
    if (in.length() <= decode_chunk) {
      if (!utf8_faults_) utf8_faults_ = std::make_unique<IMPL::utf8_fault_memo>();
      if (DecodeDroppingFaults(api, decode_, *utf8_faults_, out, in.data(), in.length(), utf8_taken)) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_utf8_faults);
        return;
      }
      if (DecodeInCalls(api, decode_, out, in.data() + utf8_taken, in.length() - utf8_taken, old,
                        out.length() - old)) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_utf8_calls);
        return;
      }
    }
    out.set_length_terminated(old);
  }
  if (api.system) {
    // What the table takes from the start, in whole chunks followed by a
    // byte it took, stays: the chunked loop's call that fills the last of
    // those chunks stops before that byte, and the rest converts as it
    // would there. (A fault right after a chunk's end would be skipped by
    // the call that filled it.)
    std::size_t taken = 0;
    if (const IMPL::single_byte_table* table = _SingleByte(api)) {
      IMPL::ReserveText(out, old + in.length());
      taken = table->Decode(out.data() + old, reinterpret_cast<const unsigned char*>(in.data()), in.length());
      if (taken != in.length()) taken = taken == 0 ? 0 : (taken - 1) / decode_chunk * decode_chunk;
      out.set_length_terminated(old + taken);
      if (taken == in.length()) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_table_decode);
        return;
      }
    }
    if (DecodeInCalls(api, decode_, out, in.data() + taken, in.length() - taken, old)) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_decode_in_calls);
      return;
    }
  }
  wchar_t chunk[decode_chunk];
  char* next = const_cast<char*>(in.data());
  std::size_t left = in.length();
  char* to = reinterpret_cast<char*>(chunk);
  std::size_t room = sizeof chunk;
  api.convert(decode_, nullptr, nullptr, &to, &room);
  for (;;) {
    to = reinterpret_cast<char*>(chunk);
    room = sizeof chunk;
    const std::size_t result = api.convert(decode_, &next, &left, &to, &room);
    const std::size_t produced = decode_chunk - room / sizeof(wchar_t);
    if (result != Failed() || produced > 0) {
      out.append(chunk, produced);
      if (left == 0) return;
      continue;
    }
    out.push_back(L'?');
    if (left <= 1) return;
    ++next;
    --left;
  }
}

void CTextLibIConv::_EncodeByLibrary(stringEx& out, const wstringEx& in) {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  const IMPL::ICONV_API& api = user_.Functions();
  // A stateless single-byte encoding has no shift sequence to end with.
  table_encoding by_table = table_encoding::to_calls;
  if (IMPL::single_byte_table* table = api.system ? _SingleByte(api) : nullptr) {
    by_table = EncodeByTable(api, plain_encode_, *table, out, in.data(), in.length());
    if (by_table == table_encoding::done) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_table_encode);
      return;
    }
  }
  char chunk[encode_chunk];
  char* to = chunk;
  std::size_t room = sizeof chunk;
  void* used = plain_encode_;
  const bool skipped = used != NoDescriptor() && by_table != table_encoding::to_chunks &&
                       EncodeSkipping(api, used, out, in.data(), in.length());
  if (skipped) IMPL::MarkFastPath(IMPL::FAST_PATH::iconv_encode_skipping);
  if (!skipped) {
    used = encode_;
    char* next = reinterpret_cast<char*>(const_cast<wchar_t*>(in.data()));
    std::size_t left = in.length() * sizeof(wchar_t);
    api.convert(encode_, nullptr, nullptr, &to, &room);
    for (;;) {
      to = chunk;
      room = sizeof chunk;
      const std::size_t result = api.convert(encode_, &next, &left, &to, &room);
      const std::size_t produced = sizeof chunk - room;
      if (result != Failed() || produced > 0) {
        out.append(chunk, produced);
        if (left == 0) break;
        continue;
      }
      // The '?' goes out in the initial shift state, or a stateful
      // encoding reads it as part of a shifted stretch (and loses what
      // it still holds).
      to = chunk;
      room = sizeof chunk;
      api.convert(encode_, nullptr, nullptr, &to, &room);
      out.append(chunk, sizeof chunk - room);
      out.push_back('?');
      if (left <= sizeof(wchar_t)) break;
      next += sizeof(wchar_t);
      left -= sizeof(wchar_t);
    }
  }
  // A stateful encoding (UTF-7, ISO-2022-*, HZ) must end in its initial
  // shift state, or the text's end is cut or read in the wrong state.
  to = chunk;
  room = sizeof chunk;
  api.convert(used, nullptr, nullptr, &to, &room);
  out.append(chunk, sizeof chunk - room);
}

}  // namespace Velk
