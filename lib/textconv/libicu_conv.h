// CTextLibIcu: converts between one named encoding and wide text through
// ICU's converters, loaded at run time in the version VELK_LIBICU_VER
// names (default "38"). One load serves every converter of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "textconv/backend_module.h"
#include "textconv/text_conv.h"

namespace Velk {

namespace IMPL {

// The loaded ICU common library and the five functions used (ICU's
// signatures: lengths and error codes are 32-bit, UTF-16 on the wide side).
struct ICU_API : backend_library {
  using open_fn = void* (*)(const char* name, std::int32_t* error);
  using to_uchars_fn = std::int32_t (*)(void* converter, char16_t* dest, std::int32_t capacity, const char* source,
                                        std::int32_t length, std::int32_t* error);
  using from_uchars_fn = std::int32_t (*)(void* converter, char* dest, std::int32_t capacity,
                                          const char16_t* source, std::int32_t length, std::int32_t* error);
  using close_fn = void (*)(void* converter);
  using error_name_fn = const char* (*)(std::int32_t error);

  open_fn open = nullptr;
  to_uchars_fn to_uchars = nullptr;
  from_uchars_fn from_uchars = nullptr;
  close_fn close = nullptr;
  error_name_fn error_name = nullptr;
};

// The module with ICU's version setting, under the module lock.
struct icu_module final : backend_module<ICU_API, libicuExp> {
  using backend_module::backend_module;
  stringEx version;                         // empty until first settled
  std::atomic<bool> version_settled{false};  // set once, with the version
  bool version_by_default = false;           // "38", neither variable nor setter gave one
};

// The newest ICU common library the dynamic loader can find, what the
// default version falls back to: the largest N of a libicuuc.so.N named in
// the loader's cache (opened by that name) or lying in a standard library
// folder (opened by its path). An empty file when there is none.
struct newest_icu {
  unsigned version = 0;
  stringEx file;
};
newest_icu FindNewestIcu(const char* cache_path = "/etc/ld.so.cache");

// A text length as ICU's 32-bit length, with `spare` more still to fit;
// a longer text throws libicuExp 4 before ICU could cut it.
std::int32_t IcuLength(std::string_view operation, std::size_t length, std::size_t spare);

// Whether an ICU call's code is no failure: 0 or below, a character ICU
// substituted (10, 11, 12) and, for a measuring call, the needed size
// reported as an overflow (15).
bool IcuCallSucceeded(std::int32_t error, bool measuring) noexcept;

// Throws libicuExp 4 (the operation, what failed, the code and ICU's name
// for it) when an ICU call failed.
void CheckIcuCall(std::string_view operation, std::string_view what, std::int32_t error, bool measuring,
                  ICU_API::error_name_fn error_name);

// Tests: a function called where VELK_LIBICU_VER is read, and whether the
// calling thread holds the ICU module lock.
void SetIcuVersionReadHook(void (*hook)()) noexcept;
bool IcuModuleLockHeld() noexcept;

}  // namespace IMPL

// Converts through UTF-16: decoding gives a character above U+FFFF as two
// wide elements (its surrogates); encoding takes either form. Each
// conversion holds the object's lock, so one converter may serve several
// threads.
class CTextLibIcu final : public TTextConv {
 public:
  // Opens the name, else "windows-" and the name's code page. Throws
  // libicuExp 3, or the tconvExp of a name the encoding table lacks.
  explicit CTextLibIcu(const stringEx& name);
  // Opens "windows-" and the number, else the table's name for it.
  explicit CTextLibIcu(unsigned code_page);
  ~CTextLibIcu() noexcept(false) override;

  TTextConv* CreateByCodePage(int code_page) const override;
  TTextConv* CreateByName(const stringEx& name) const override;
  TTextConv* Clone() const override;

  void AppendMBtoWC(wstringEx& out, const stringEx& in) override;
  void WCtoMB(stringEx& out, const wstringEx& in) override;

  stringEx GetEncodingName() const override;
  // The table's code page of the name; throws tconvExp 1 for a name the
  // table lacks (every "windows-" name).
  int GetCodePage() const override;

  // The module's counts for one more converter, loading the library on the
  // first attempt: the configured path + ".so", else icuuc.so.<version> or
  // libicuuc.so.<version>, else the running process; when the version is
  // the default one and none of those has its functions, the newest ICU the
  // loader can find, under that version's names. After a failed load
  // every call fails at once until SetLibPath or SetLibVersion.
  static IMPL::icu_module::user __AddRef();
  static void __Release(IMPL::icu_module::user& user);
  // Whether a library is loaded or can be opened by path or version (not
  // the running process); changes nothing.
  static bool IsAvailable();
  static void SetLibPath(const stringEx& path);
  // The version the next load asks for; empty takes VELK_LIBICU_VER again,
  // else "38".
  static void SetLibVersion(const stringEx& version);

 private:
  // Room for `count` UTF-16 units of a text being encoded, kept for the
  // next long text (a fresh block of that size costs about a tenth of
  // ICU's own work); room beyond the kept size goes in `once`.
  char16_t* EncodingUnits(std::size_t count, std::unique_ptr<char16_t[]>& once);

  void* converter_;
  stringEx name_;
  CFastLock lock_;
  IMPL::icu_module::user user_;
  std::unique_ptr<char16_t[]> units_;  // under lock_
  std::size_t units_room_ = 0;
  // Under lock_: the output a unit or byte of the last long text took, in
  // eighths (rounded up), which the next long one gets room for at once.
  std::size_t decode_eighths_ = 8;
  std::size_t encode_eighths_ = 8;
};

}  // namespace Velk
