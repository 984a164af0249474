// The process's encoding settings (see encoding_settings.h).
#include "textconv/encoding_settings.h"

#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <initializer_list>

#include "string/unit_modules.h"
#include "textconv/settings_cache.h"
#include "textconv/text_conv.h"
#include "thread/environment_lock.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

using default_mbcs_cache = IMPL::cached_text<'m'>;
using language_cache = IMPL::cached_text<'g'>;
using sys_codeset_cache = IMPL::cached_text<'y'>;

constinit std::atomic<int> default_code_page{0};
// -1 until read; any other value is the read set.
constinit std::atomic<std::int64_t> ignore_set{-1};
// The configured encoding is applied to the locale once per process, also
// when its cached name is made again after the exit-time release.
constinit bool locale_applied = false;  // under the library lock

stringEx Literal(const char* text) noexcept { return stringEx::view(text); }

// A variable's value, read under the environment lock (a PutEnv on
// another thread may be moving the array); empty when unset, and when the
// lock or the copy fails.
stringEx EnvValue(const char* name) noexcept {
  stringEx value;
  try {
    IMPL::ReadEnvironmentVariable(name, value);
  } catch (...) {
    return stringEx();
  }
  return value;
}

// The part of the view before the first `c`, all of it when there is none.
stringEx Before(const stringEx& text, char c) noexcept { return stringEx::view(text, 0, text.find(c)); }

stringEx Trimmed(const stringEx& text) noexcept { return text.trim_left_view().trim_right_view(); }

// An owned copy of a view into a text that does not stay.
stringEx Owned(const stringEx& text) { return stringEx(text.data(), text.length()); }

// setlocale reads the environment (the locale variables for "", LOCPATH
// for any name), so it runs under the environment lock.
void ApplyConfiguredLocale(const stringEx& configured) noexcept {
  if (locale_applied) return;
  locale_applied = true;
  try {
    if (configured.empty()) {
      CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
      std::setlocale(LC_CTYPE, "");
      return;
    }
    stringEx name = GetLocaleLanguage();
    name.append(".", 1);
    name.append(configured);
    CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
    std::setlocale(LC_MESSAGES, "C");
    std::setlocale(LC_CTYPE, name.c_str());
  } catch (...) {  // no name (or no lock), no change
  }
}

}  // namespace

std::int64_t GetIgnoredBackends() noexcept {
  static constexpr struct {
    const char* item;
    std::int64_t bit;
  } known[] = {{"ICONV", IgnoreIconv}, {"ICU", IgnoreIcu}, {"MSW", IgnoreMsw}, {"ISOC", IgnoreIsoc}};
  const stringEx list = EnvValue(VELK_TEXTCONV_IGNORE_LIST);
  std::int64_t bits = 0;
  for (std::size_t start = 0; start < list.length();) {
    const std::size_t end = std::min(list.find_first_of(",;/|", start), list.length());
    const stringEx item = Trimmed(stringEx::view(list, start, end - start));
    for (const auto& row : known)
      if (item.compare_no_case(Literal(row.item)) == 0) {
        bits |= row.bit;
        break;
      }
    start = end + 1;
  }
  return bits;
}

bool IMPL::IsBackendIgnored(std::int64_t bit) noexcept {
  std::int64_t set = ignore_set.load(std::memory_order_acquire);
  if (set == -1) {
    try {
      CFastLockGuard guard(GetLibraryLock());
      set = ignore_set.load(std::memory_order_acquire);
      if (set == -1) {
        set = GetIgnoredBackends();
        ignore_set.store(set, std::memory_order_release);
      }
    } catch (...) {
      if (set == -1) return false;
    }
  }
  return (set & bit) != 0;
}

const stringEx* GetDefaultMbcs() noexcept {
  try {
    return &default_mbcs_cache::Get([] {
      const stringEx configured = EnvValue(VELK_DEFAULT_MBCS);
      ApplyConfiguredLocale(configured);
      return configured;
    });
  } catch (...) {
    return &stringEx::global_empty();
  }
}

stringEx GetLocaleLanguage() noexcept {
  try {
    return language_cache::Get([]() -> stringEx {
      try {
        for (const char* variable : {"LANG", "LC_CTYPE", "LC_ALL"}) {
          const stringEx value = EnvValue(variable);
          const stringEx language = Trimmed(Before(Before(value, '@'), '.'));
          if (!language.empty()) return Owned(language);
        }
      } catch (...) {
      }
      return Literal("en_US");
    });
  } catch (...) {
    return Literal("en_US");
  }
}

stringEx GetLocaleEnvCodeset() noexcept {
  try {
    for (const char* variable : {"LC_CTYPE", "LANG", "LC_ALL"}) {
      const stringEx value = EnvValue(variable);
      const stringEx locale = Before(value, '@');
      const std::size_t dot = locale.rfind('.');
      const stringEx codeset = Trimmed(dot == npos ? locale : stringEx::view(locale, dot + 1));
      if (!codeset.empty()) return Owned(codeset);
    }
  } catch (...) {
  }
  return Literal("ASCII");
}

stringEx GetSysCodeset() noexcept {
  try {
    return sys_codeset_cache::Get([]() -> stringEx {
      try {
        const stringEx& configured = *GetDefaultMbcs();  // sets the locale on its first call
        if (!configured.empty()) return configured;
        stringEx codeset(nl_langinfo(CODESET));
        codeset.trim_left();
        codeset.trim_right();
        return codeset.empty() ? GetLocaleEnvCodeset() : codeset;
      } catch (...) {
        return Literal("ASCII");
      }
    });
  } catch (...) {
    return Literal("ASCII");
  }
}

int GetDefaultCodePage() noexcept {
  return IMPL::CachedCodePage(
      default_code_page,
      []() noexcept {
        try {
          const stringEx& configured = *GetDefaultMbcs();
          return TTextConv::EncToCP(configured.empty() ? GetSysCodeset() : configured);
        } catch (...) {
          return 20127;  // US-ASCII for a name the table lacks
        }
      },
      20127);
}

}  // namespace Velk
