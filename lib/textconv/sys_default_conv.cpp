// The system default converter (see sys_default_conv.h).
#include "textconv/sys_default_conv.h"

#include <climits>
#include <cwchar>

#include "string/unit_modules.h"
#include "textconv/encoding_settings.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Appends elements one by one into a text's own room: the first growth
// takes what the caller expects, later ones grow by the string's own rule
// (half as much again). The length is committed when the appender ends,
// also when a growth fails.
template <class T>
class element_appender {
 public:
  element_appender(basic_buffer<T>& out, std::size_t expected) : out_(out), length_(out.length()) {
    out_.reserve_text(length_ + expected);
    Refresh();
  }
  element_appender(const element_appender&) = delete;
  element_appender& operator=(const element_appender&) = delete;
  ~element_appender() { out_.set_length_terminated(length_); }

  void Push(T c) {
    if (length_ == room_) Grow();
    data_[length_++] = c;
  }
  void Push(const T* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Push(p[i]);
  }

 private:
  void Refresh() noexcept {
    data_ = out_.data();
    room_ = out_.capacity() - 1;  // the last element is the terminator's
  }
  void Grow() {
    out_.set_length_terminated(length_);
    out_.reserve_text(length_ + 1);
    Refresh();
  }

  basic_buffer<T>& out_;
  std::size_t length_;
  T* data_ = nullptr;
  std::size_t room_ = 0;
};

constexpr std::size_t conversion_failed = static_cast<std::size_t>(-1);
constexpr std::size_t sequence_incomplete = static_cast<std::size_t>(-2);

}  // namespace

IMPL::CIsoSysDefConv::CIsoSysDefConv() noexcept { GetDefaultMbcs(); }

TTextConv* IMPL::CIsoSysDefConv::CreateByCodePage(int) const { return new CIsoSysDefConv; }

TTextConv* IMPL::CIsoSysDefConv::CreateByName(const stringEx&) const { return new CIsoSysDefConv; }

TTextConv* IMPL::CIsoSysDefConv::Clone() const { return new CIsoSysDefConv; }

void IMPL::CIsoSysDefConv::AppendMBtoWC(wstringEx& out, const stringEx& in) {
  if (in.empty()) return;
  element_appender<wchar_t> sink(out, in.length() / 2 + 1);
  std::mbstate_t state{};
  const char* next = in.data();
  std::size_t left = in.length();
  while (left != 0) {
    wchar_t c;
    const std::size_t used = std::mbrtowc(&c, next, left, &state);
    if (used == 0) {  // a NUL ends the text
      sink.Push(L'\0');
      break;
    }
    if (used == conversion_failed || used == sequence_incomplete) {
      // The state may hold the bytes of the broken sequence; they must not
      // complete a character with the bytes that follow.
      sink.Push(L'?');
      state = std::mbstate_t{};
      ++next;
      --left;
      continue;
    }
    sink.Push(c);
    next += used;
    left -= used;
  }
}

void IMPL::CIsoSysDefConv::WCtoMB(stringEx& out, const wstringEx& in) {
  if (in.empty()) return;
  element_appender<char> sink(out, in.length() / 2 + 1);
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (const wchar_t c : in) {
    const std::size_t length = std::wcrtomb(bytes, c, &state);
    if (length == conversion_failed) {
      sink.Push('?');
      state = std::mbstate_t{};
    } else {
      sink.Push(bytes, length);
    }
  }
  // End in the initial shift state, as a NUL would, without the NUL.
  const std::size_t length = std::wcrtomb(bytes, L'\0', &state);
  if (length != conversion_failed && length > 1) sink.Push(bytes, length - 1);
}

stringEx IMPL::CIsoSysDefConv::GetEncodingName() const { return GetSysCodeset(); }

int IMPL::CIsoSysDefConv::GetCodePage() const { return GetDefaultCodePage(); }

}  // namespace Velk
