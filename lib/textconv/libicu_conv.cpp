// The ICU converter (see libicu_conv.h).
#include "textconv/libicu_conv.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/encoding_settings.h"
#include "thread/environment_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::backend_texts texts{"CTextLibIcu::__AddRef", "failed locate icu api",
                                    "CTextLibIcu::__AddRef - libicu could not be loaded (early fault)",
                                    "CTextLibIcu::__AddRef - unknwon error"};

constexpr const char* constructor = "CTextLibIcu::CTextLibIcu";
constexpr const char* init_failed = "failed init encoding convertion";
constexpr const char* decoding = "CTextLibIcu::AppendMBtoWC";
constexpr const char* encoding = "CTextLibIcu::WCtoMB";

// Texts up to this many bytes decode in one call (see AppendMBtoWC).
constexpr std::size_t short_decoding = 256;
constexpr const char* measure_failed = "failed retrive dest size";
constexpr const char* convert_failed = "failed converting string";

// ICU's codes that stop no conversion: a character it substituted, and
// the overflow that reports a measured size.
constexpr std::int32_t invalid_char = 10, truncated_char = 11, illegal_char = 12, buffer_overflow = 15;

std::atomic<void (*)()> version_read_hook{nullptr};

void ReleaseModule() noexcept;
void RegisterModuleRelease() noexcept { IMPL::RegisterExitRelease<'u', &ReleaseModule>(); }

constinit IMPL::unit_global<IMPL::icu_module> module_storage;

IMPL::icu_module& Module() {
  static IMPL::icu_module& module = module_storage.build(&RegisterModuleRelease);
  return module;
}

void ReleaseModule() noexcept {
  IMPL::icu_module& module = Module();
  module.ReleaseAtExit([&] { module.version = stringEx(); });
}

stringEx WindowsName(std::uint32_t code_page) {
  stringEx name("windows-");
  name.append_uint(code_page);
  return name;
}

// VELK_LIBICU_VER, read as GetEnv reads it, under the environment lock
// (empty when unset), and before the module lock is taken, which then
// covers no read of the environment.
stringEx ReadVersionVariable() {
  if (void (*hook)() = version_read_hook.load(std::memory_order_acquire)) hook();
  stringEx value;
  IMPL::ReadEnvironmentVariable(VELK_LIBICU_VER, value);
  return value;
}

// The variable as read before the module lock was taken, when the version
// has not been settled yet.
stringEx VersionVariableIfUnsettled(const IMPL::icu_module& module) {
  return module.version_settled.load(std::memory_order_acquire) ? stringEx() : ReadVersionVariable();
}

// Under the module lock: the version, settled from the variable (read
// outside the lock) on first need; set but empty counts as unset.
const stringEx& SettledVersion(IMPL::icu_module& module, const stringEx& variable) {
  if (!module.version_settled.load(std::memory_order_relaxed)) {
    module.version_by_default = variable.empty();
    module.version = variable.empty() ? stringEx("38") : IMPL::OwnedCopy(variable);
    module.version_settled.store(true, std::memory_order_release);
  }
  return module.version;
}

// The configured path + ".so", else icuuc.so.<version> or
// libicuuc.so.<version>, else (when `with_process`) the running process.
CDllLoader* OpenLibrary(const IMPL::icu_module& module, bool with_process) {
  if (!module.path.empty()) {
    try {
      return new CDllLoader(module.path, stringEx(), stringEx::view("so"));
    } catch (...) {  // the versioned name next
    }
  }
  if (!with_process) return new CDllLoader(stringEx::view("icuuc"), module.version, stringEx::view("so"));
  try {
    return new CDllLoader(stringEx::view("icuuc"), module.version, stringEx::view("so"));
  } catch (...) {  // the running process last
  }
  return new CDllLoader(stringEx());
}

// The functions under "_" before each character of the version ("_3_8");
// ICU itself exports them under "_" and the version ("_72"), which is
// tried when the first form misses any. A failure reports the first form.
void LookUp(const CDllLoader& library, IMPL::ICU_API& api, const stringEx& version) {
  const auto fill = [&](const stringEx& suffix) {
    const auto proc = [&](const char* base) {
      stringEx name(base);
      name.append(suffix);
      return library.GetProc(name.c_str());
    };
    api.open = reinterpret_cast<IMPL::ICU_API::open_fn>(proc("ucnv_open"));
    api.to_uchars = reinterpret_cast<IMPL::ICU_API::to_uchars_fn>(proc("ucnv_toUChars"));
    api.from_uchars = reinterpret_cast<IMPL::ICU_API::from_uchars_fn>(proc("ucnv_fromUChars"));
    api.close = reinterpret_cast<IMPL::ICU_API::close_fn>(proc("ucnv_close"));
    api.error_name = reinterpret_cast<IMPL::ICU_API::error_name_fn>(proc("u_errorName"));
  };
  stringEx spaced;
  for (const char c : version) {
    spaced.push_back('_');
    spaced.push_back(c);
  }
  try {
    fill(spaced);
  } catch (const dlllExp& missing) {
    if (missing.code != 3) throw;
    stringEx joined("_");
    joined.append(version);
    try {
      fill(joined);
    } catch (const dlllExp&) {
      throw missing;
    }
  }
}

// "libicuuc.so." and digits alone: the version, else 0.
unsigned IcuSonameVersion(std::string_view name) {
  constexpr std::string_view stem = "libicuuc.so.";
  if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem || name.size() > stem.size() + 6) return 0;
  unsigned version = 0;
  for (const char c : name.substr(stem.size())) {
    if (c < '0' || c > '9') return 0;
    version = version * 10 + static_cast<unsigned>(c - '0');
  }
  return version;
}

// The loader's cache is read as bytes: its string table holds the names it
// knows, each ended by a NUL, whatever the layout around them.
void SearchCache(const char* path, IMPL::newest_icu& newest) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string bytes;
  char block[16384];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n > 0) {
      bytes.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);  // read only: nothing to lose
  constexpr std::string_view stem = "libicuuc.so.";
  for (std::size_t at = bytes.find(stem); at != std::string::npos; at = bytes.find(stem, at + 1)) {
    if (at != 0 && bytes[at - 1] != '\0' && bytes[at - 1] != '/') continue;
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    const unsigned version = IcuSonameVersion(std::string_view(bytes).substr(at, end - at));
    if (version > newest.version) {
      newest.version = version;
      newest.file = stringEx(bytes.data() + at, end - at);
    }
  }
}

void SearchFolder(const char* folder, IMPL::newest_icu& newest) {
  DIR* dir = ::opendir(folder);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const unsigned version = IcuSonameVersion(entry->d_name);
    if (version > newest.version) {
      newest.version = version;
      newest.file = stringEx(folder);
      newest.file.push_back('/');
      newest.file.append(entry->d_name);
    }
  }
  ::closedir(dir);
}

// The newest ICU when the default version has none: opened, with the
// version its functions carry. Null when there is none or it fails.
CDllLoader* OpenNewest(stringEx& version) {
  const IMPL::newest_icu newest = IMPL::FindNewestIcu();
  if (newest.version == 0) return nullptr;
  try {
    CDllLoader* library = new CDllLoader(newest.file);
    version = stringEx();
    version.append_uint(newest.version);
    return library;
  } catch (...) {
    return nullptr;
  }
}

void CloseQuietly(CDllLoader* library) noexcept {
  try {
    delete library;
  } catch (...) {  // a library that would not close again is no reason to fail
  }
}

}  // namespace

IMPL::newest_icu IMPL::FindNewestIcu(const char* cache_path) {
  newest_icu newest;
  SearchCache(cache_path, newest);
  const unsigned cached = newest.version;
  for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
                             "/usr/lib", "/usr/local/lib"}) {
    newest_icu found;
    SearchFolder(folder, found);
    if (found.version > newest.version && found.version > cached) newest = found;
  }
  return newest;
}

// --- Test seams ------------------------------------------------------------------------

std::int32_t IMPL::IcuLength(std::string_view operation, std::size_t length, std::size_t spare) {
  constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (length > largest - spare)
    CErrorMessage(operation, "text too long for the library").Detail("length", length).Throw<libicuExp>(4);
  return static_cast<std::int32_t>(length);
}

bool IMPL::IcuCallSucceeded(std::int32_t error, bool measuring) noexcept {
  if (error <= 0 || error == invalid_char || error == truncated_char || error == illegal_char) return true;
  return measuring && error == buffer_overflow;
}

void IMPL::CheckIcuCall(std::string_view operation, std::string_view what, std::int32_t error, bool measuring,
                        ICU_API::error_name_fn error_name) {
  if (IcuCallSucceeded(error, measuring)) return;
  CErrorMessage(operation, what)
      .Detail("error code", error)
      .Detail("error desc", error_name(error))
      .Throw<libicuExp>(4);
}

void IMPL::SetIcuVersionReadHook(void (*hook)()) noexcept { version_read_hook.store(hook, std::memory_order_release); }

bool IMPL::IcuModuleLockHeld() noexcept { return Module().HeldByCaller(); }

// --- The module ----------------------------------------------------------------------

IMPL::icu_module::user CTextLibIcu::__AddRef() {
  IMPL::icu_module& module = Module();
  const stringEx variable = VersionVariableIfUnsettled(module);
  // The version whose names the functions carry in the library opened.
  stringEx names;
  return module.AddRef(
      texts,
      [&] {
        names = SettledVersion(module, variable);
        CDllLoader* library = OpenLibrary(module, true);
        if (!module.version_by_default) return library;
        // The default version's library must have its functions, or the
        // newest ICU stands in; a failure reports the default version's.
        try {
          IMPL::ICU_API probe;
          LookUp(*library, probe, names);
          return library;
        } catch (const dlllExp& missing) {
          if (missing.code != 3) {
            CloseQuietly(library);
            throw;
          }
          stringEx newest_names;
          CDllLoader* newest = OpenNewest(newest_names);
          if (!newest) {
            CloseQuietly(library);
            throw;
          }
          try {
            IMPL::ICU_API probe;
            LookUp(*newest, probe, newest_names);
          } catch (...) {
            CloseQuietly(newest);
            CloseQuietly(library);
            throw missing;
          }
          CloseQuietly(library);
          names = newest_names;
          return newest;
        }
      },
      [&](const CDllLoader& library, IMPL::ICU_API& api) { LookUp(library, api, names); });
}

void CTextLibIcu::__Release(IMPL::icu_module::user& user) { IMPL::icu_module::Release(user); }

bool CTextLibIcu::IsAvailable() {
  IMPL::icu_module& module = Module();
  const stringEx variable = VersionVariableIfUnsettled(module);
  return module.Probe([&] {
    SettledVersion(module, variable);
    try {
      return OpenLibrary(module, false);
    } catch (...) {
      stringEx names;
      CDllLoader* newest = module.version_by_default ? OpenNewest(names) : nullptr;
      if (!newest) throw;
      return newest;
    }
  });
}

void CTextLibIcu::SetLibPath(const stringEx& path) { Module().SetPath(path); }

void CTextLibIcu::SetLibVersion(const stringEx& version) {
  IMPL::icu_module& module = Module();
  // An empty version takes the variable again: read now, outside the lock.
  const stringEx variable = version.empty() ? ReadVersionVariable() : stringEx();
  IMPL::icu_module::held hold(module);
  module.version_by_default = version.empty() && variable.empty();
  if (!version.empty())
    module.version = IMPL::OwnedCopy(version);
  else
    module.version = variable.empty() ? stringEx("38") : IMPL::OwnedCopy(variable);
  module.version_settled.store(true, std::memory_order_release);
  module.attempted = false;
}

// --- Construction --------------------------------------------------------------------

CTextLibIcu::CTextLibIcu(unsigned code_page) : converter_(nullptr), user_(__AddRef()) {
  const IMPL::ICU_API& api = user_.Functions();
  std::int32_t error = 0;
  name_ = WindowsName(code_page);
  converter_ = api.open(name_.c_str(), &error);
  if (!converter_) {
    name_ = IMPL::OwnedCopy(CPToEnc(static_cast<int>(code_page)));
    error = 0;
    converter_ = api.open(name_.c_str(), &error);
  }
  if (!converter_)
    CErrorMessage(constructor, init_failed)
        .Detail("code page", code_page)
        .Detail("encoding name", name_)
        .Detail("error number", error)
        .Detail("error desc", api.error_name(error))
        .Throw<libicuExp>(3);
}

CTextLibIcu::CTextLibIcu(const stringEx& name) : converter_(nullptr), user_(__AddRef()) {
  const IMPL::ICU_API& api = user_.Functions();
  std::int32_t error = 0;
  name_ = IMPL::OwnedCopy(name);
  converter_ = api.open(name_.c_str(), &error);
  if (converter_) return;
  name_ = WindowsName(static_cast<std::uint32_t>(EncToCP(name)));
  error = 0;
  converter_ = api.open(name_.c_str(), &error);
  if (converter_) return;
  CErrorMessage(constructor, init_failed)
      .Detail("encoding name", IMPL::NameWithFallback(name, name_))
      .Detail("error number", error)
      .Detail("error desc", api.error_name(error))
      .Throw<libicuExp>(3);
}

CTextLibIcu::~CTextLibIcu() noexcept(false) {
  if (converter_ && user_) user_.Functions().close(converter_);
  converter_ = nullptr;
  __Release(user_);
}

TTextConv* CTextLibIcu::CreateByCodePage(int code_page) const {
  return new CTextLibIcu(static_cast<unsigned>(code_page));
}

TTextConv* CTextLibIcu::CreateByName(const stringEx& name) const { return new CTextLibIcu(name); }

TTextConv* CTextLibIcu::Clone() const { return new CTextLibIcu(name_); }

stringEx CTextLibIcu::GetEncodingName() const { return name_; }

int CTextLibIcu::GetCodePage() const { return EncToCP(name_); }

// --- Conversion ----------------------------------------------------------------------
// One call into room the text is expected to fit, else measure, then
// convert the whole string, so the output is sized once. A text that does
// not fit has been measured by that call (ICU counts on past the room and
// reports the length with an overflow), and converts again into room for
// what it said; a call that fails otherwise takes the measured way, which
// gives the same result or the same failure. Lengths are checked against
// ICU's 32-bit range before ICU sees them, and the output grows by what the
// converting call reports having written.

namespace {

constexpr std::size_t icu_largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// The UTF-16 units that lie `spread` units past `to` widen in place from
// the front: element i is written below unit i until the last few, which
// go one at a time after their units are read (count < spread).
void WidenInPlace(wchar_t* to, const char16_t* units, std::size_t count, std::size_t spread) noexcept {
  std::size_t i = 0;
  // Blocks of 8 (which compilers vectorise) while their writes stay below
  // the units still to read.
  for (; i + 8 <= count && 2 * (i + 8) <= spread + i; i += 8) {
    char16_t block[8];
    for (std::size_t k = 0; k < 8; ++k) block[k] = units[i + k];
    for (std::size_t k = 0; k < 8; ++k) to[i + k] = static_cast<wchar_t>(block[k]);
  }
  for (; i < count; ++i) to[i] = static_cast<wchar_t>(units[i]);
}

// The ratio a long text's output took, in eighths of an input element,
// rounded up, for the next one's room.
std::size_t EighthsOf(std::size_t written, std::size_t input) noexcept {
  return std::clamp<std::size_t>((8 * written + input - 1) / input, 1, 32);
}

}  // namespace

void CTextLibIcu::AppendMBtoWC(wstringEx& out, const stringEx& in) {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  const IMPL::ICU_API& api = user_.Functions();
  const std::int32_t length = IMPL::IcuLength(decoding, in.length(), 0);
  std::int32_t error = 0;
  const std::size_t old = out.length();
  std::int32_t needed = -1;
  if (in.length() <= short_decoding) {
    // A short text goes into a stack buffer with room for two units a byte.
    char16_t small[2 * short_decoding + 16];
    const std::int32_t room = 2 * length + 16;
    const std::int32_t written = api.to_uchars(converter_, small, room, in.data(), length, &error);
    if (IMPL::IcuCallSucceeded(error, false) && written >= 0 && written <= room) {
      const auto count = static_cast<std::size_t>(written);
      out.reserve_text_owned(old + count);
      wchar_t* const to = out.data() + old;
      for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<wchar_t>(small[i]);
      out.set_length_terminated(old + count);
      return;
    }
    error = 0;
  } else if (const std::size_t room = in.length() / 8 * decode_eighths_ + decode_eighths_ + 16; room <= icu_largest) {
    // A long one into out's room, as below, with the units a byte the
    // converter's last long text gave.
    out.reserve_text_owned(old + room);
    wchar_t* const to = out.data() + old;
    char16_t* const units = reinterpret_cast<char16_t*>(to) + room;
    const auto capacity = static_cast<std::int32_t>(room);
    const std::int32_t written = api.to_uchars(converter_, units, capacity, in.data(), length, &error);
    if (IMPL::IcuCallSucceeded(error, false) && written >= 0 && written < capacity) {
      const auto count = static_cast<std::size_t>(written);
      WidenInPlace(to, units, count, room);
      out.set_length_terminated(old + count);
      decode_eighths_ = EighthsOf(count, in.length());
      return;
    }
    out.set_length_terminated(old);  // the units may lie over the terminator
    if (error == buffer_overflow && written >= capacity) needed = written;
    error = 0;
  }
  if (needed < 0) {
    needed = api.to_uchars(converter_, nullptr, 0, in.data(), length, &error);
    IMPL::CheckIcuCall(decoding, measure_failed, error, true, api.error_name);
  }
  const std::int32_t capacity = IMPL::IcuLength(decoding, static_cast<std::size_t>(needed), 1) + 1;
  out.reserve_text_owned(old + static_cast<std::size_t>(needed) + 1);
  // The UTF-16 units land in the back half of out's new room and widen in
  // place.
  wchar_t* const to = out.data() + old;
  char16_t* const units = reinterpret_cast<char16_t*>(to) + static_cast<std::size_t>(needed) + 1;
  error = 0;
  const std::int32_t written = api.to_uchars(converter_, units, capacity, in.data(), length, &error);
  try {
    IMPL::CheckIcuCall(decoding, convert_failed, error, false, api.error_name);
  } catch (...) {
    out.set_length_terminated(old);  // the units may lie over the terminator
    throw;
  }
  const std::size_t count = static_cast<std::size_t>(std::clamp(written, std::int32_t{0}, capacity - 1));
  WidenInPlace(to, units, count, static_cast<std::size_t>(needed) + 1);
  out.set_length_terminated(old + count);
  if (in.length() > short_decoding) decode_eighths_ = EighthsOf(count, in.length());
}

char16_t* CTextLibIcu::EncodingUnits(std::size_t count, std::unique_ptr<char16_t[]>& once) {
  constexpr std::size_t kept_units = std::size_t{1} << 18;  // 512 KiB
  if (count > kept_units) {
    once.reset(new char16_t[count]);
    return once.get();
  }
  if (count > units_room_) {
    units_.reset();
    units_room_ = 0;
    units_.reset(new char16_t[count]);
    units_room_ = count;
  }
  return units_.get();
}

void CTextLibIcu::WCtoMB(stringEx& out, const wstringEx& in) {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  const IMPL::ICU_API& api = user_.Functions();
  // One code point per wide element: a supplementary one goes to ICU as
  // its surrogate pair, a value beyond Unicode as '?'. Elements up to
  // U+FFFF, lone surrogates among them, pass as they are, so two decoded
  // surrogate elements encode back to their character.
  // Elements in the BMP (the usual text) narrow in one pass that assumes
  // so; the first pass's high bits tell whether a second, general one is
  // due.
  const std::size_t count = in.length();
  const wchar_t* const elements = in.data();
  // Short texts convert from the stack.
  char16_t small[256];
  std::unique_ptr<char16_t[]> large;
  char16_t* units = count <= std::size(small) ? small : EncodingUnits(count, large);
  std::uint32_t high_bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {  // blocks of 8, which compilers vectorise
    std::uint32_t block = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const auto value = static_cast<std::uint32_t>(elements[i + k]);
      block |= value >> 16;
      units[i + k] = static_cast<char16_t>(value);
    }
    high_bits |= block;
  }
  for (; i < count; ++i) {
    const auto value = static_cast<std::uint32_t>(elements[i]);
    high_bits |= value >> 16;
    units[i] = static_cast<char16_t>(value);
  }
  std::size_t unit_count = count;
  if (high_bits != 0) {
    for (const wchar_t c : in) {
      const auto value = static_cast<std::uint32_t>(c);
      unit_count += value > 0xFFFF && value <= 0x10FFFF ? 1 : 0;
    }
    units = EncodingUnits(unit_count, large);
    char16_t* unit = units;
    for (const wchar_t c : in) {
      const auto value = static_cast<std::uint32_t>(c);
      if (value <= 0xFFFF) {
        *unit++ = static_cast<char16_t>(value);
      } else if (value <= 0x10FFFF) {
        *unit++ = static_cast<char16_t>(0xD7C0 + (value >> 10));
        *unit++ = static_cast<char16_t>(0xDC00 | (value & 0x3FF));
      } else {
        *unit++ = u'?';
      }
    }
  }
  const std::int32_t length = IMPL::IcuLength(encoding, unit_count, 0);
  const std::size_t old = out.length();
  std::int32_t error = 0;
  std::int32_t needed = -1;
  // A short text goes straight into room for its longest form in the usual
  // encodings, a long one into room for the bytes a unit the converter's
  // last long text took.
  const bool long_text = unit_count > std::size(small);
  if (const std::size_t room = long_text ? unit_count / 8 * encode_eighths_ + encode_eighths_ + 16 : 4 * unit_count + 16;
      room <= icu_largest) {
    const auto capacity = static_cast<std::int32_t>(room);
    out.reserve_text_owned(old + room + 1);
    const std::int32_t written = api.from_uchars(converter_, out.data() + old, capacity, units, length, &error);
    if (IMPL::IcuCallSucceeded(error, false) && written >= 0 && written <= capacity) {
      out.set_length_terminated(old + static_cast<std::size_t>(written));
      if (long_text) encode_eighths_ = EighthsOf(static_cast<std::size_t>(written), unit_count);
      return;
    }
    out.set_length_terminated(old);
    if (error == buffer_overflow && written > capacity) needed = written;
    error = 0;
  }
  if (needed < 0) {
    needed = api.from_uchars(converter_, nullptr, 0, units, length, &error);
    IMPL::CheckIcuCall(encoding, measure_failed, error, true, api.error_name);
  }
  const std::int32_t capacity = IMPL::IcuLength(encoding, static_cast<std::size_t>(needed), 1) + 1;
  out.reserve_text_owned(old + static_cast<std::size_t>(needed) + 1);
  error = 0;
  const std::int32_t written = api.from_uchars(converter_, out.data() + old, capacity, units, length, &error);
  try {
    IMPL::CheckIcuCall(encoding, convert_failed, error, false, api.error_name);
  } catch (...) {
    out.set_length_terminated(old);  // ICU may have written behind the text
    throw;
  }
  out.set_length_terminated(old + static_cast<std::size_t>(std::clamp(written, std::int32_t{0}, capacity)));
  if (long_text) encode_eighths_ = EighthsOf(static_cast<std::size_t>(needed), unit_count);
}

}  // namespace Velk
