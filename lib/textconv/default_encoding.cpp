// Questions about the default multi-byte encoding (see default_encoding.h).
#include "textconv/default_encoding.h"

#include <langinfo.h>

#include "string/unit_modules.h"
#include "textconv/encoding_settings.h"
#include "textconv/settings_cache.h"
#include "textconv/text_conv.h"
#include "thread/library_lock.h"

namespace Velk {

constinit std::atomic<std::int64_t> IMPL::published_mbcs_utf8{0};
constinit std::atomic<std::int64_t> IMPL::published_default_mbcs_set{0};

namespace {

const IMPL::lock_unit_modules modules;

constexpr std::int32_t yes = 1, no = 2;

// 0 until decided, then yes or no for the life of the process.
constinit std::atomic<std::int32_t> mbcs_utf8{0};
constinit std::atomic<int> locale_code_page{0};

using locale_codeset_cache = IMPL::cached_text<'k'>;

// Exactly "UTF-8" up to ASCII case: "UTF8" and " UTF-8" are other names.
bool IsUtf8Name(const stringEx& name) noexcept {
  return name.length() == 5 && name.compare_no_case(stringEx::view("UTF-8", 5)) == 0;
}

std::int32_t DecideMbcsUtf8() {
  CFastLockGuard guard(GetLibraryLock());
  std::int32_t answer = mbcs_utf8.load(std::memory_order_acquire);
  if (answer == 0) {
    const stringEx& configured = *GetDefaultMbcs();
    answer = IsUtf8Name(configured.empty() ? GetSysCodeset() : configured) ? yes : no;
    mbcs_utf8.store(answer, std::memory_order_release);
  }
  return answer;
}

// The cached answer, decided on first need.
std::int32_t MbcsUtf8Answer() noexcept {
  std::int32_t answer = mbcs_utf8.load(std::memory_order_acquire);
  if (answer == 0) {
    try {
      answer = DecideMbcsUtf8();
    } catch (...) {
      // Without the lock the answer is "no", unless another caller decided
      // first: the failed exchange leaves that answer here.
      answer = 0;
      if (mbcs_utf8.compare_exchange_strong(answer, no, std::memory_order_acq_rel)) answer = no;
    }
  }
  return answer;
}

}  // namespace

bool IsMbcsUtf8() noexcept {
  const std::int32_t answer = MbcsUtf8Answer();
  IMPL::published_mbcs_utf8.store(answer, std::memory_order_release);
  return answer == yes;
}

bool IMPL::MbcsIsUtf8() noexcept { return MbcsUtf8Answer() == yes; }

bool IsDefaultMbcsSet() noexcept {
  const bool set = !GetDefaultMbcs()->empty();
  IMPL::published_default_mbcs_set.store(set ? yes : no, std::memory_order_release);
  return set;
}

stringEx GetLocaleCodeset() noexcept {
  try {
    return locale_codeset_cache::Get([] {
      stringEx codeset = *GetDefaultMbcs();  // applies a configured encoding to the locale first
      try {
        // The C library's name wins over the configured spelling.
        if (const char* name = nl_langinfo(CODESET)) {
          codeset.assign(name);
          codeset.trim_right();
          codeset.trim_left();
        }
        if (codeset.empty()) codeset = GetLocaleEnvCodeset();
      } catch (...) {
        codeset = stringEx::view("ASCII", 5);
      }
      return codeset;
    });
  } catch (...) {
    return stringEx::view("ASCII", 5);
  }
}

int GetLocaleCodePage() noexcept {
  return IMPL::CachedCodePage(
      locale_code_page,
      []() noexcept {
        try {
          return TTextConv::EncToCP(GetLocaleCodeset());
        } catch (...) {
          return 20127;
        }
      },
      20127);
}

}  // namespace Velk
