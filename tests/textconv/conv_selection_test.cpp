// The prototypes and the factory. Both prototypes and every setting are
// chosen once per process, so each scenario runs in a child of its own.
#include <gtest/gtest.h>

#include <string>

#include "child_scenario.h"
#include "conv_probe.h"
#include "text_dump.h"
#include "textconv/conv_selection.h"
#include "textconv/encoding_settings.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using conv_probe::Describe;
using text_dump::Decoded;

// The default and the UTF-8 converter a request gets.
std::string Prototypes() {
  const CTextConvHandle default_conv = CreateDefaultConv();
  const CTextConvHandle utf8_conv = CreateUtf8Conv();
  return Describe(*default_conv) + " | " + Describe(*utf8_conv);
}

TEST(ConvSelection, PrototypesFollowTheBackEndsAllowed) {
  struct row {
    std::initializer_list<child_scenario::env_var> env;
    const char* expected;
  };
  const row rows[] = {
      {{{"LANG", "C.UTF-8"}, {"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}}, "sysdef UTF-8 | sysdef UTF-8"},
      // Without a back end UTF-8 is decoded only when it is the default.
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}}, "sysdef ANSI_X3.4-1968 | plain ASCII"},
      {{{"LANG", "C.UTF-8"}, {"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU,ISOC"}}, "plain ASCII | plain ASCII"},
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICU"}}, "iconv ANSI_X3.4-1968 | iconv UTF-8"},
      // libiconv refuses the codeset: the fallback, and ICU is not tried.
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICU"}, {"VELK_DEFAULT_MBCS", "MacArabic"}, {"VELK_LIBICU_VER", "72"}},
       "sysdef MacArabic | iconv UTF-8"},
      {{{"LANG", "C.UTF-8"}, {"VELK_TEXTCONV_IGNORE_LIST", "ICONV"}, {"VELK_LIBICU_VER", "72"}},
       "icu UTF-8 | icu UTF-8"},
      {{{"LANG", "C.UTF-8"}}, "iconv UTF-8 | iconv UTF-8"},
      {{}, "iconv ANSI_X3.4-1968 | iconv UTF-8"},
  };
  for (const row& r : rows) EXPECT_EQ(RunInChild(r.env, &Prototypes), r.expected);
}

TEST(ConvSelection, WithoutUtf8TheUtf8ConverterWidensBytes) {
  EXPECT_EQ(RunInChild({{"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}},
                       [] {
                         const CTextConvHandle utf8_conv = CreateUtf8Conv();
                         return Decoded(*utf8_conv, stringEx("\xC3\xA9")) +
                                std::to_string(utf8_conv->GetCodePage());
                       }),
            "FFFFFFC3 FFFFFFA9 437");
}

TEST(ConvSelection, EveryRequestIsANewObject) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         const CTextConvHandle first = CreateDefaultConv(), second = CreateDefaultConv();
                         const CTextConvHandle third = CreateUtf8Conv(), fourth = CreateUtf8Conv();
                         return std::string(first.get() != second.get() && third.get() != fourth.get() ? "new"
                                                                                                      : "same") +
                                " " + std::to_string(first.use_count()) + " " + Describe(*second) + " | " +
                                Describe(*fourth);
                       }),
            "new 1 iconv UTF-8 | iconv UTF-8");
}

// Each row: the environment, then the code page and name asked for.
TEST(ConvFactory, TheFirstTestThatAppliesDecides) {
  struct row {
    std::initializer_list<child_scenario::env_var> env;
    int code_page;
    const char* name;
    const char* expected;
  };
  const row rows[] = {
      {{}, 0, "", "plain ASCII"},
      {{{"LANG", "C.UTF-8"}, {"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}}, 65001, "", "sysdef UTF-8"},
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}}, 0, "utf-8", "plain ASCII"},  // the UTF-8 prototype
      {{}, 65001, "", "iconv UTF-8"},
      {{}, 0, "utf-8", "iconv UTF-8"},
      {{}, 0, "ansi_x3.4-1968", "iconv ANSI_X3.4-1968"},  // the codeset in another case
      // The default code page (20127) wins before the name is looked at.
      {{}, 20127, "KOI8-R", "iconv ANSI_X3.4-1968"},
      {{}, 1251, "", "iconv CP1251"},
      {{}, 0, "koi8-r", "iconv koi8-r"},
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICONV,ICU"}}, 1251, "CP1251", "plain ASCII"},
      {{{"VELK_LIBICU_VER", "72"}}, 0, "MacRoman", "icu MacRoman"},
      // libiconv refuses the name but takes the code page: ICU is not tried.
      {{{"VELK_LIBICU_VER", "72"}}, 1251, "MacRoman", "iconv CP1251"},
      {{{"VELK_TEXTCONV_IGNORE_LIST", "ICONV"}, {"VELK_LIBICU_VER", "72"}}, 1251, "", "icu windows-1251"},
      {{}, 0, "no-such-encoding", "plain ASCII"},
  };
  for (const row& r : rows)
    EXPECT_EQ(RunInChild(r.env, [&r] { return Describe(*CreateTextConv(r.code_page, stringEx(r.name))); }),
              r.expected)
        << r.code_page << " " << r.name;
}

TEST(ConvFactory, DefaultAndUtf8RequestsAreClonesOfThePrototypes) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}, {"VELK_DEFAULT_MBCS", "KOI8-R"}},
                       [] {
                         const CTextConvHandle by_name = CreateTextConv(0, stringEx("koi8-r"));
                         const CTextConvHandle prototype_clone = CreateDefaultConv();
                         return std::string(by_name.get() != prototype_clone.get() ? "distinct " : "same ") +
                                Describe(*by_name) + " " + std::to_string(by_name.use_count());
                       }),
            "distinct iconv KOI8-R 1");
}

}  // namespace
