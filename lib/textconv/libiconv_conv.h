// CTextLibIConv: converts between one named encoding and wide text through
// an iconv interface loaded at run time: GNU libiconv when it is installed
// (iconv.so, libiconv.so, or a configured path), else the C library's own
// iconv found in the running process. One load serves every converter of
// the process.
#pragma once

#include <cstddef>
#include <memory>

#include "textconv/backend_module.h"
#include "textconv/text_conv.h"

namespace Velk {

namespace IMPL {

// The loaded iconv library and its three functions (the standard iconv
// signatures; a descriptor is pointer-sized, (void*)-1 when none).
struct ICONV_API : backend_library {
  using open_fn = void* (*)(const char* to_code, const char* from_code);
  using convert_fn = std::size_t (*)(void* descriptor, char** in, std::size_t* in_left, char** out,
                                     std::size_t* out_left);
  using close_fn = int (*)(void* descriptor);

  open_fn open = nullptr;
  convert_fn convert = nullptr;
  close_fn close = nullptr;
  // The C library's own iconv: its results on valid text are known, so a
  // converter may take shortcuts that give the same bytes.
  bool system = false;
};

using iconv_module = backend_module<ICONV_API, libiconvExp>;

class single_byte_table;  // textconv/single_byte.h
struct utf8_fault_memo;   // textconv/libiconv_conv.cpp

}  // namespace IMPL

// Both descriptors are opened with "//IGNORE" (over the C library's iconv a
// third encodes without it, to find faults); a call that fails without
// output gives one '?' (what "//IGNORE" skips within a call leaves no
// mark: glibc drops characters an encoding lacks), and conversions do not
// fail on bad input. Each
// conversion holds the object's lock, so one converter may serve several
// threads.
class CTextLibIConv final : public TTextConv {
 public:
  // Opens the name, else "CP" and the name's code page. Throws libiconvExp
  // 3, or the tconvExp of a name the encoding table lacks.
  explicit CTextLibIConv(const stringEx& name);
  // Opens "CP" and the number, else the table's name for it.
  explicit CTextLibIConv(unsigned code_page);
  // Closes both descriptors and gives the module its counts back; a failed
  // close throws libiconvExp 5 when no other exception is propagating.
  ~CTextLibIConv() noexcept(false) override;

  TTextConv* CreateByCodePage(int code_page) const override;
  TTextConv* CreateByName(const stringEx& name) const override;
  // Opens this converter's encoding name again.
  TTextConv* Clone() const override;

  // Over the C library's iconv, text is converted in calls into room
  // enough, one for each stretch the chunked loop's '?' rules end (valid
  // UTF-8 without the library at all); the results are the loop's, which
  // other libraries go through.
  void AppendMBtoWC(wstringEx& out, const stringEx& in) override;
  // The same over the C library's iconv, in calls that skip what the
  // encoding lacks. Ends the output in the encoding's initial shift state.
  void WCtoMB(stringEx& out, const wstringEx& in) override;

  stringEx GetEncodingName() const override;
  // The table's code page of the name ("CP" names give their number);
  // throws tconvExp 1 for a name the table lacks.
  int GetCodePage() const override;

  // The module's counts for one more converter, loading the library on the
  // first attempt. After a failed load every call fails at once, without
  // touching the loader, until SetLibPath.
  static IMPL::iconv_module::user __AddRef();
  static void __Release(IMPL::iconv_module::user& user);
  // The configured path, else iconv.so or libiconv.so, else the running
  // process; throws what the last attempt threw.
  static CDllLoader* __LoadLib();
  // Whether a library is loaded or can be opened; changes nothing.
  static bool IsAvailable();
  // The path the next load tries first; also lets the next construction
  // try loading again. A loaded library stays in use.
  static void SetLibPath(const stringEx& path);

 private:
  void OpenPlainEncoder(const IMPL::ICONV_API& api);
  // The conversions through the library, under the object's lock.
  // `old`: out's length before the call; `utf8_taken`: the bytes of
  // well-formed UTF-8 the direct path took from the start, whose
  // characters out holds after `old`.
  [[gnu::noinline]] void _DecodeByLibrary(wstringEx& out, const stringEx& in, std::size_t old,
                                          std::size_t utf8_taken);
  [[gnu::noinline]] void _EncodeByLibrary(stringEx& out, const wstringEx& in);
  // Under the lock, over the C library's iconv: the encoding's single-byte
  // tables, read from the descriptors on the first conversion; null for
  // other encodings.
  IMPL::single_byte_table* _SingleByte(const IMPL::ICONV_API& api) noexcept;

  void* decode_;
  void* encode_;
  void* plain_encode_;  // the C library's iconv only: stops at a fault
  stringEx name_;
  CFastLock lock_;
  IMPL::iconv_module::user user_;
  bool direct_utf8_ = false;  // UTF-8 through the C library's iconv
  bool probed_ = false;       // under lock_, with single_byte_
  std::unique_ptr<IMPL::single_byte_table> single_byte_;
  std::unique_ptr<IMPL::utf8_fault_memo> utf8_faults_;  // under lock_, made on first need
};

}  // namespace Velk
