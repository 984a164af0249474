// The process's encoding settings and the questions on the default
// encoding, each environment in a child process of its own.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_scenario.h"
#include "textconv/default_encoding.h"
#include "textconv/encoding_settings.h"
#include "textconv/libicu_conv.h"
#include "textconv/text_conv.h"
#include "text_dump.h"
#include "thread/environment_lock.h"
#include "thread/fast_lock.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;

using text_dump::Std;

// With a null name setlocale only asks and changes nothing, so the report shows the locale the
// library left behind.
std::string Locale(int category) {
  const char* name = std::setlocale(category, nullptr);
  return name ? name : "(null)";
}

// The settings and the locale as one report.
std::string Settings() {
  // Has to come before the Locale calls below: a C program starts in the "C" locale, and the
  // report would show that if the library had not yet applied its own.
  const std::string codeset = Std(GetSysCodeset());  // the first use: applies the locale
  return "ctype=" + Locale(LC_CTYPE) + " messages=" + Locale(LC_MESSAGES) + " codeset=" + codeset +
         " code_page=" + std::to_string(GetDefaultCodePage()) + " utf8=" + (IsMbcsUtf8() ? "yes" : "no") +
         " locale_codeset=" + Std(GetLocaleCodeset()) + " locale_code_page=" + std::to_string(GetLocaleCodePage());
}

// Shows the format by its results, where msw is 1, iconv 2, icu 4 and isoc 8. The first value
// gives 4 + 2 + 8 = 14. A blank inside an entry does not separate ("ICU ICONV" gives 0), a name
// must match whole ("ICUX" gives 0), a repeated name counts once ("iconv/ICONV" gives 2), and a
// form feed is not trimmed as tab and newline are.
TEST(EncodingSettings, IgnoreList) {
  EXPECT_EQ(RunInChild({}, [] {
              std::string report;
              for (const char* value : {" icu ; Iconv | isoc ", "ICU,,MSW", "ICU ICONV", "ICUX", "", "iconv/ICONV",
                                        "\tmsw\n", "\fICU", "ISOC,"}) {
                ::setenv("VELK_TEXTCONV_IGNORE_LIST", value, 1);
                // The variable changes within one process and the answer follows, so
                // GetIgnoredBackends reads the environment at each call, unlike IsBackendIgnored
                // in the next test.
                report += std::to_string(GetIgnoredBackends()) + " ";
              }
              ::unsetenv("VELK_TEXTCONV_IGNORE_LIST");
              return report + std::to_string(GetIgnoredBackends());
            }),
            "14 5 0 0 0 2 1 0 8 0");
}

// The digits stand for msw, iconv, icu and isoc in that order, so "icu|isoc" gives 0011. The
// second round runs after the variable has become "msw,iconv" and would give 1100 if it were read
// again.
TEST(EncodingSettings, IgnoreSetIsReadOnce) {
  EXPECT_EQ(RunInChild({{"VELK_TEXTCONV_IGNORE_LIST", "icu|isoc"}}, [] {
              std::string report;
              for (int round = 0; round < 2; ++round) {
                for (std::int64_t bit : {IgnoreMsw, IgnoreIconv, IgnoreIcu, IgnoreIsoc})
                  report += IMPL::IsBackendIgnored(bit) ? "1" : "0";
                ::setenv("VELK_TEXTCONV_IGNORE_LIST", "msw,iconv", 1);
                report += " ";
              }
              return report;
            }),
            "0011 0011 ");
}

// The configured codeset replaces the one in LANG while the language stays: de_DE.ISO-8859-1
// becomes de_DE.UTF-8. Only LC_CTYPE is set, so messages remain C.
TEST(EncodingSettings, ConfiguredEncodingSetsTheLocale) {
  // setlocale fails for a locale the system does not have, so its absence is reported here and not
  // as a wrong setting.
  ASSERT_TRUE(child_scenario::LocaleInstalled("de_DE.UTF-8"));
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "UTF-8"}, {"LANG", "de_DE.ISO-8859-1"}}, Settings),
            "ctype=de_DE.UTF-8 messages=C codeset=UTF-8 code_page=65001 utf8=yes locale_codeset=UTF-8 "
            "locale_code_page=65001");
}

TEST(EncodingSettings, ConfiguredEncodingWithoutLocaleVariablesTakesEnUs) {
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.KOI8-R"));
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "KOI8-R"}}, Settings),
            "ctype=en_US.KOI8-R messages=C codeset=KOI8-R code_page=20866 utf8=no locale_codeset=KOI8-R "
            "locale_code_page=20866");
}

// With no variables the C library's own locale C remains, whose codeset ANSI_X3.4-1968 is found in
// the encoding table as 20127. With LANG alone the locale is taken as LANG gives it, and the
// codeset follows from it.
TEST(EncodingSettings, WithoutConfigurationTheLocaleComesFromTheEnvironment) {
  EXPECT_EQ(RunInChild({}, [] { return Settings() + " set=" + (IsDefaultMbcsSet() ? "yes" : "no"); }),
            "ctype=C messages=C codeset=ANSI_X3.4-1968 code_page=20127 utf8=no locale_codeset=ANSI_X3.4-1968 "
            "locale_code_page=20127 set=no");
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.UTF-8"));
  EXPECT_EQ(RunInChild({{"LANG", "en_US.UTF-8"}}, Settings),
            "ctype=en_US.UTF-8 messages=C codeset=UTF-8 code_page=65001 utf8=yes locale_codeset=UTF-8 "
            "locale_code_page=65001");
}

// A configured name that the table does not have leaves the code page at 20127, even where the C
// library accepts the locale built from it; hence utf8=no beside locale_codeset=UTF-8.
TEST(EncodingSettings, ConfiguredNamesAreTakenAsTheyStand) {
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.UTF-8"));
  // Not a table name, and not "UTF-8", though the C library takes it.
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "UTF8"}, {"LANG", "en_US.UTF-8"}}, Settings),
            "ctype=en_US.UTF8 messages=C codeset=UTF8 code_page=20127 utf8=no locale_codeset=UTF-8 "
            "locale_code_page=65001");
  // Blanks stay in the codeset, though the C library reads past them.
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", " UTF-8 "}}, Settings),
            "ctype=en_US. UTF-8  messages=C codeset= UTF-8  code_page=20127 utf8=no locale_codeset=UTF-8 "
            "locale_code_page=65001");
  // Lower case counts as UTF-8; the C library spells the codeset its way.
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "utf-8"}, {"LANG", "C"}},
                [] {
                  // Equal data pointers show that both copies share one text. A use count of at
                  // least 3 shows another holder besides these two, so the codeset is kept and not
                  // built for each call.
                  const stringEx first = GetLocaleCodeset(), second = GetLocaleCodeset();
                  return Settings() + (first.data() == second.data() && first.use_count() >= 3 ? " shared" : "");
                }),
            "ctype=C.utf-8 messages=C codeset=utf-8 code_page=65001 utf8=yes locale_codeset=UTF-8 "
            "locale_code_page=65001 shared");
}

// The first report makes the library settle its answers; the second, after new variables are set,
// must be the same text. On a difference both reports are returned, so the failure shows which
// answer moved.
TEST(EncodingSettings, LaterChangesOfTheEnvironmentChangeNothing) {
  EXPECT_EQ(RunInChild({{"LANG", "C"}},
                [] {
                  const std::string before = Settings() + " language=" + Std(GetLocaleLanguage());
                  ::setenv("VELK_DEFAULT_MBCS", "UTF-8", 1);
                  ::setenv("LANG", "de_DE.UTF-8", 1);
                  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
                  const std::string after = Settings() + " language=" + Std(GetLocaleLanguage());
                  return after == before ? "same: " + after : before + " / " + after;
                }),
            "same: ctype=C messages=C codeset=ANSI_X3.4-1968 code_page=20127 utf8=no "
            "locale_codeset=ANSI_X3.4-1968 locale_code_page=20127 language=C");
}

// Nothing asks for the settings before the threads start, so the first use happens among them.
// Each thread begins with the locale's codeset, and all eight must end with the same strings, by
// address and not just by text.
TEST(EncodingSettings, RacingFirstCallersGetOneAnswer) {
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "utf-8"}, {"LANG", "C"}},
                       [] {
                         struct seen {
                           stringEx codeset, locale_codeset;
                           bool utf8 = false;
                           int code_page = 0;
                         };
                         // Sized before the threads start, because each thread keeps a reference
                         // to its element and a vector that grew would move them.
                         std::vector<seen> results(8);
                         std::vector<std::thread> threads;
                         for (seen& result : results)
                           threads.emplace_back([&result] {
                             result.locale_codeset = GetLocaleCodeset();
                             result.utf8 = IsMbcsUtf8();
                             result.codeset = GetSysCodeset();
                             result.code_page = GetDefaultCodePage();
                           });
                         // The results are plain fields without a lock, so they may be read only
                         // after all threads have ended.
                         for (std::thread& thread : threads) thread.join();
                         std::string report;
                         for (const seen& result : results)
                           report += result.codeset.data() == results[0].codeset.data() &&
                                             result.locale_codeset.data() == results[0].locale_codeset.data() &&
                                             result.utf8 && result.code_page == 65001
                                         ? "="
                                         : "x";
                         return report + " " + Std(results[0].codeset) + " " + Std(results[0].locale_codeset);
                       }),
            "======== utf-8 UTF-8");
}

// The order is LANG, LC_CTYPE, LC_ALL, and the language is what stands before the first "." or
// "@", without blanks. A value with no language, such as ".UTF-8" or blanks alone, passes the
// question on, so the third case reaches it_IT in LC_ALL. With none left it is en_US. Each case
// has its own child because the language is kept once asked for.
TEST(EncodingSettings, LocaleLanguage) {
  const struct {
    const char* lang;
    const char* lc_ctype;
    const char* lc_all;
    const char* language;
  } cases[] = {
      {"de_DE.UTF-8@euro", "fr_FR.UTF-8", nullptr, "de_DE"},
      {nullptr, " fr_FR.UTF-8", "it_IT", "fr_FR"},
      {".UTF-8", "  ", "it_IT@euro", "it_IT"},
      {"de@x.y", nullptr, nullptr, "de"},
      {nullptr, nullptr, nullptr, "en_US"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunInChild({{"LANG", c.lang}, {"LC_CTYPE", c.lc_ctype}, {"LC_ALL", c.lc_all}},
                  [] { return Std(GetLocaleLanguage()); }),
              c.language);
}

// Here LC_CTYPE comes first, then LANG, then LC_ALL. The codeset is what follows the last dot, up
// to an "@": "sr_RS.a.b@latin" gives "b". A value without a dot is taken whole, so "en_US" is
// returned as it stands, blank values are passed over, and without any value the answer is ASCII.
TEST(EncodingSettings, LocaleEnvCodeset) {
  EXPECT_EQ(RunInChild({}, [] {
              const struct {
                const char* lc_ctype;
                const char* lang;
                const char* lc_all;
              } cases[] = {
                  {"en_US.UTF-8@euro", "de_DE.KOI8-R", nullptr},
                  {"en_US", "de_DE.KOI8-R", nullptr},
                  {nullptr, nullptr, nullptr},
                  {nullptr, "de_DE.ISO-8859-1", "x.y"},
                  {" ", "  ", "sr_RS.a.b@latin"},
              };
              std::string report;
              for (const auto& c : cases) {
                // One child serves all cases, since GetLocaleEnvCodeset looks at the variables
                // anew at each call.
                child_scenario::SetEnv({{"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}, {"LC_ALL", c.lc_all}});
                report += Std(GetLocaleEnvCodeset()) + "|";
              }
              return report;
            }),
            "UTF-8|en_US|ASCII|ISO-8859-1|b|");
}

// The published values are 0 before the first question, then 1 for yes and 2 for no. In the first
// child "00" becomes "12": UTF-8, but no default configured.
TEST(DefaultEncoding, PublishedAnswers) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                [] {
                  std::string report = std::to_string(IMPL::published_mbcs_utf8.load()) +
                                       std::to_string(IMPL::published_default_mbcs_set.load());
                  // Asked into locals first, because the operands of + have no fixed order and the
                  // published values must be read after the questions.
                  const bool utf8 = IsMbcsUtf8();
                  const bool set = IsDefaultMbcsSet();
                  return report + " " + (utf8 ? "yes" : "no") + (set ? " set " : " unset ") +
                         std::to_string(IMPL::published_mbcs_utf8.load()) +
                         std::to_string(IMPL::published_default_mbcs_set.load()) +
                         (IsMbcsUtf8Published() ? " yes" : " no");
                }),
            "00 yes unset 12 yes");
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "ISO-8859-1"}},
                [] {
                  // Asked without IsMbcsUtf8 before it: this call has to find the answer and
                  // publish it itself, as the 2 in the report shows.
                  const bool utf8 = IsMbcsUtf8Published();
                  const bool set = IsDefaultMbcsSet();
                  return std::string(utf8 ? "yes " : "no ") + std::to_string(IMPL::published_mbcs_utf8.load()) +
                         (set ? " set " : " unset ") + std::to_string(IMPL::published_default_mbcs_set.load());
                }),
            "no 2 set 1");
}

// Every read of the environment waits for the environment lock, as GetEnv
// does (a PutEnv on another thread may be moving the C library's array):
// the settings' variables, setlocale's look at the locale variables on the
// first use, and ICU's version.
TEST(EncodingSettings, ReadsWaitForTheEnvironmentLock) {
  // Each read runs on a second thread while this one holds the lock; it must still be unfinished
  // after the pause and give its value once the lock is free. All share one child, so "first use"
  // must stay the first entry that asks for the system codeset.
  EXPECT_EQ(RunInChild({{"VELK_TEXTCONV_IGNORE_LIST", "icu"}, {"LC_CTYPE", "C.UTF-8"}, {"VELK_LIBICU_VER", "72"}},
                       [] {
                         const struct {
                           const char* name;
                           std::function<std::string()> read;
                         } reads[] = {
                             {"ignore list", [] { return std::to_string(GetIgnoredBackends()); }},
                             {"first use",
                              [] {
                                const std::string codeset = Std(GetSysCodeset());
                                return codeset + " " + Locale(LC_CTYPE);
                              }},
                             {"locale codeset", [] { return Std(GetLocaleEnvCodeset()); }},
                             {"icu version",
                              [] {
                                // The "72" in the report is fixed text; what is tested is whether
                                // an ICU library is available after the version has been set this
                                // way.
                                CTextLibIcu::SetLibVersion(stringEx());
                                return std::string(CTextLibIcu::IsAvailable() ? "72 found" : "72 missing");
                              }},
                         };
                         std::string report;
                         for (const auto& r : reads) {
                           std::atomic<bool> done{false};
                           std::string value;
                           // Declared outside the locked block so that it can be joined after the
                           // guard has gone. Joining inside would wait for ever for a reader that
                           // itself waits for the lock.
                           std::thread reader;
                           {
                             CFastLockGuard guard(IMPL::EnvironmentLock());
                             reader = std::thread([&] {
                               value = r.read();
                               done = true;
                             });
                             // Gives a reader that does not take the lock the time to finish and
                             // set done.
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             report += std::string(r.name) + (done ? " read while the lock was held: " : " waited: ");
                           }
                           reader.join();
                           // value is written by the reader without a lock of its own, so it is
                           // read only after the join.
                           report += value + "; ";
                         }
                         return report;
                       }),
            "ignore list waited: 4; first use waited: UTF-8 C.UTF-8; locale codeset waited: UTF-8; "
            "icu version waited: 72 found; ");
}

}  // namespace
