// TTextConv: the one interface through which the library turns bytes in some
// encoding into wide text and back. The base class is itself a converter,
// the plain one that stands in wherever no better converter can be had; the
// look-ups between encoding names and code pages live here too, as
// operations that need no converter object.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"
#include "string/shared_handle.h"

namespace Velk {

// One row of the encoding table.
struct ENC_INFO {
  int code_page = 0;            // the code page, numbered as Windows numbers them
  stringEx description;         // a text naming the encoding for people
  bool right_to_left = false;   // the script runs right to left
};

struct CHARSET_GROUP;  // textconv/charset_group.h

// The converter interface: text between an encoding and wide text.
class TTextConv {
 public:
  // An enumeration's place: empty to start, and emptied again at the end.
  using ENUM_COOKIE = CSharedObject<std::size_t>;

  TTextConv() noexcept = default;
  TTextConv(const TTextConv&) = delete;
  TTextConv& operator=(const TTextConv&) = delete;
  // The back ends release library handles here and report a failed release.
  virtual ~TTextConv() noexcept(false);

  // New converters that the caller owns. A converter bound to one fixed
  // encoding (the plain one) ignores the encoding asked for.
  virtual TTextConv* CreateByCodePage(int code_page) const;
  virtual TTextConv* CreateByName(const stringEx& name) const;
  // Several threads may clone one prototype at once.
  virtual TTextConv* Clone() const;

  // Both append to `out` and never clear it. The plain converter widens
  // each byte with its sign (0xE9 becomes -23) and narrows each wide
  // character to its low 8 bits, so every byte string survives the round
  // trip.
  virtual void AppendMBtoWC(wstringEx& out, const stringEx& in);
  virtual void WCtoMB(stringEx& out, const wstringEx& in);

  // "ASCII" and 437 for the plain converter.
  virtual stringEx GetEncodingName() const;
  virtual int GetCodePage() const;

  // --- The encoding table ---------------------------------------------------
  // Names compare without regard to the case of ASCII letters; "CP" and a
  // decimal number stands for that code page.

  // The code page of a name; a "CP" name gives its number (whatever it
  // is) without the table. A name the table lacks throws tconvExp code 1.
  static int EncToCP(const stringEx& name);
  // The first name of the code page in the table's order, else "CP" and
  // the code page as an unsigned number.
  static stringEx CPToEnc(int code_page);
  // The row of a name; a "CP" name is first rewritten in place to the
  // table's name for it. A name the table lacks throws tconvExp code 2.
  static const ENC_INFO& GetEncInfo(stringEx& name);
  // One row per call in name order, then false with an empty name and a
  // default row; the cookie is then empty and a further call starts over.
  static bool GetNextEncoding(ENUM_COOKIE& cookie, stringEx& name, ENC_INFO& info);

  // --- Charset groups -------------------------------------------------------
  // Whether some group admits the ordered pair; the first such group's name
  // goes to `group_name` when it is not null (nothing is written on false).
  static bool FindCharsetGroup(const stringEx& first, const stringEx& second, stringEx* group_name);
  // The same for two code pages; any failure answers false.
  static bool FindCharsetGroup(int first, int second, stringEx* group_name) noexcept;
  // One group per call in list order, then false with an empty group.
  static bool GetNextCharsetGroup(ENUM_COOKIE& cookie, CHARSET_GROUP& group);
};

namespace IMPL {
// The last count on a converter deletes it; a back end that fails to close
// throws from its destructor, which a count's release drops (the memory is
// freed all the same).
struct text_conv_traits {
  using value_type = TTextConv*;
  static constexpr TTextConv* Null() noexcept { return nullptr; }
  static void Release(TTextConv* conv) noexcept {
    try {
      delete conv;
    } catch (...) {
    }
  }
};
}  // namespace IMPL

// A converter shared by counted handles: what the factory and the
// prototypes hand out, and what each thread keeps.
class CTextConvHandle : public CSharedHandle<IMPL::text_conv_traits> {
  using Base = CSharedHandle<IMPL::text_conv_traits>;

 public:
  using Base::Base;
  // The converter (the handle must hold one).
  TTextConv* operator->() const noexcept { return get(); }
  TTextConv& operator*() const noexcept { return *get(); }
};

}  // namespace Velk
