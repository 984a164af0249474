// Helpers shared by the regex engine tests. Both instances are tested from
// one table of narrow cases: a narrow text becomes a wide one byte by byte
// (each byte its own code point, U+0000..U+00FF), which for ASCII is the
// same text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "regex/rx_driver.h"
#include "regex/rx_engine.h"

namespace rxtest {

// The two instances, for typed tests.
using Widths = testing::Types<char, wchar_t>;

template <class Ch>
std::basic_string<Ch> Widen(std::string_view s) {
  std::basic_string<Ch> out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<Ch>(static_cast<unsigned char>(c)));
  return out;
}

template <>
inline std::string Widen<char>(std::string_view s) {
  return std::string(s);
}

// A compiled record released at scope end.
template <class Ch>
struct CompiledAs {
  Velk::RxRecord rec{};
  int rc;
  CompiledAs(std::basic_string_view<Ch> pattern, int cflags)
      : rc(Velk::RxCompile(&rec, pattern.data(), pattern.size(), cflags)) {}
  // A narrow pattern, widened.
  CompiledAs(std::string_view pattern, int cflags)
    requires(!std::is_same_v<Ch, char>)
      : CompiledAs(std::basic_string_view<Ch>(Widen<Ch>(pattern)), cflags) {}
  CompiledAs(const Ch* pattern, int cflags) : CompiledAs(std::basic_string_view<Ch>(pattern), cflags) {}
  CompiledAs(const std::basic_string<Ch>& pattern, int cflags)
      : CompiledAs(std::basic_string_view<Ch>(pattern), cflags) {}
  CompiledAs(const char* pattern, int cflags)
    requires(!std::is_same_v<Ch, char>)
      : CompiledAs(std::string_view(pattern), cflags) {}
  CompiledAs(const std::string& pattern, int cflags)
    requires(!std::is_same_v<Ch, char>)
      : CompiledAs(std::string_view(pattern), cflags) {}
  ~CompiledAs() {
    if (rc == Velk::RX_OK) Velk::RxFree(&rec);
  }
  CompiledAs(const CompiledAs&) = delete;
  CompiledAs& operator=(const CompiledAs&) = delete;
  Velk::IMPL::RxInnards<Ch>* innards() const { return static_cast<Velk::IMPL::RxInnards<Ch>*>(rec.innards); }

  int Run(std::basic_string_view<Ch> text, size_t nmatch, Velk::RxMatch* m, int eflags = 0,
          Velk::RxDetails* details = nullptr) {
    return Velk::RxExecute(&rec, text.data(), text.size(), details, nmatch, m, eflags);
  }
  // A narrow text, widened.
  int Run(std::string_view text, size_t nmatch, Velk::RxMatch* m, int eflags = 0, Velk::RxDetails* details = nullptr)
    requires(!std::is_same_v<Ch, char>)
  {
    return Run(std::basic_string_view<Ch>(Widen<Ch>(text)), nmatch, m, eflags, details);
  }
};

using Compiled = CompiledAs<char>;

// A wide text for a failure message: printable ASCII as it stands, every
// other value in hexadecimal.
inline std::string Shown(std::wstring_view s) {
  std::string out;
  char buf[16];
  for (wchar_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// The wide instance gives, for the same ASCII pattern and text, the code
// and every match entry that the 8-bit one gave.
inline testing::AssertionResult WideAgrees(CompiledAs<wchar_t>& wide, std::string_view text, int eflags, int rc,
                                           const std::vector<Velk::RxMatch>& m) {
  std::vector<Velk::RxMatch> w(m.size(), Velk::RxMatch{-7, -7});
  const int wrc = wide.Run(text, w.size(), w.data(), eflags);
  if (wrc != rc) return testing::AssertionFailure() << "wide code " << wrc << ", 8-bit code " << rc;
  for (size_t i = 0; rc == Velk::RX_OK && i < m.size(); i++)
    if (w[i].start != m[i].start || w[i].end != m[i].end)
      return testing::AssertionFailure() << "entry " << i << ": wide " << w[i].start << "-" << w[i].end
                                         << ", 8-bit " << m[i].start << "-" << m[i].end;
  return testing::AssertionSuccess();
}

template <class Ch = char>
int CompileCode(std::string_view pattern, int cflags) {
  CompiledAs<Ch> c(Widen<Ch>(pattern), cflags);
  return c.rc;
}

}  // namespace rxtest
