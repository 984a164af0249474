// The ICU converter over the installed ICU 72, loaded by its version; the
// back end's state is process-wide, so every load scenario runs in a child
// process. The length and error checks are tested as the functions they are.
#include <gtest/gtest.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "child_scenario.h"
#include "fault_walk.h"
#include "text_dump.h"
#include "textconv/libicu_conv.h"
#include "textconv/text_conversion.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using text_dump::Codes;
using text_dump::Decoded;
using text_dump::Encoded;
using text_dump::Failure;
using text_dump::Hex;
using text_dump::Std;

// What ICU itself says when it cannot open the name: " = <code>" and its
// name, as the converter's message lines show them.
std::string IcuRefusal(const char* name) {
  UErrorCode error = U_ZERO_ERROR;
  if (UConverter* converter = ucnv_open(name, &error)) {
    ucnv_close(converter);
    return "opened";
  }
  return "\n  error number  = " + std::to_string(error) + "\n  error desc    = " + u_errorName(error);
}

TEST(LibIcu, Version72LoadsAndConverts) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         CTextLibIcu conv{stringEx("UTF-8")};
                         wstringEx wide(L"=");
                         conv.AppendMBtoWC(wide, stringEx("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"));
                         stringEx back("=");
                         conv.WCtoMB(back, wide);
                         stringEx empty_out("kept");
                         conv.WCtoMB(empty_out, wstringEx());
                         return Codes(wide) + "| " + Hex(back) + "| " + Std(empty_out) + " " +
                                std::to_string(conv.GetCodePage());
                       }),
            // U+1F600 decodes to its two surrogates, which encode back to it.
            "3D 61 E9 65E5 D83D DE00 | 3D 3D 61 C3 A9 E6 97 A5 F0 9F 98 80 | kept 65001");
}

// Wide text holds code points: one beyond U+FFFF goes to ICU as its
// surrogate pair, one beyond Unicode as '?'.
TEST(LibIcu, WideElementsAboveTheBmpEncodeWhole) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         CTextLibIcu conv{stringEx("UTF-8")};
                         const wchar_t beyond[] = {static_cast<wchar_t>(0x110000), -23, L'z'};
                         return Encoded(conv, wstringEx(L"\x1F600")) + "| " + Encoded(conv, wstringEx(beyond, 3));
                       }),
            "F0 9F 98 80 | 3F 3F 7A ");
}

TEST(LibIcu, NamesCodePagesAndTheirFallbacks) {
  const std::string ebcdic = IcuRefusal("windows-37");
  const std::string taiwan = IcuRefusal("CNS-Taiwan");
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         CTextLibIcu western(1252u);
                         CTextLibIcu cyrillic{stringEx("ANSI-Cyrillic")};
                         std::unique_ptr<TTextConv> clone(cyrillic.Clone());
                         std::unique_ptr<TTextConv> by_page(western.CreateByCodePage(1251));
                         std::unique_ptr<TTextConv> by_name(western.CreateByName(stringEx("koi8-r")));
                         return Std(by_page->GetEncodingName()) + " " + Decoded(*by_page, stringEx("\xC0")) +
                                Std(by_name->GetEncodingName()) + " " + Encoded(*by_name, wstringEx(L"\x430")) +
                                "| " + Std(western.GetEncodingName()) + " " +
                                Failure<tconvExp>([&] { western.GetCodePage(); }).substr(0, 3) + "| " +
                                Std(clone->GetEncodingName()) + " " + Decoded(*clone, stringEx("\xC0")) + "| " +
                                Failure<libicuExp>([] { CTextLibIcu conv{stringEx("EBCDIC")}; }) + "| " +
                                Failure<libicuExp>([] { CTextLibIcu conv(20000u); }) + "| " +
                                Failure<tconvExp>([] { CTextLibIcu conv{stringEx("no-such-encoding")}; })
                                    .substr(0, 24);
                       }),
            "windows-1251 410 koi8-r C1 | windows-1252 1: | windows-1251 410 | "
            "3: CTextLibIcu::CTextLibIcu - failed init encoding convertion\n  encoding name = EBCDIC (windows-37)" +
                ebcdic +
                "| 3: CTextLibIcu::CTextLibIcu - failed init encoding convertion\n  code page     = 20000\n  "
                "encoding name = CNS-Taiwan" +
                taiwan + "| 1: TTextConv::EncToCP - ");
}

// Version 38, named: no installed ICU has it, and nothing stands in.
TEST(LibIcu, Version38FailsThenFailsEarlyUntilASetter) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "38"}},
                       [] {
                         std::string report = CTextLibIcu::IsAvailable() ? "available| " : "unavailable| ";
                         const std::string first = Failure<libicuExp>([] { CTextLibIcu conv{stringEx("UTF-8")}; });
                         report += first.substr(0, first.find("  sys error desc")) + "| ";
                         report += Failure<libicuExp>([] { CTextLibIcu conv(1252u); }) + "| ";
                         // A path makes the next construction try again (and fail the same way).
                         CTextLibIcu::SetLibPath(stringEx("/nonexistent/libicuuc"));
                         const std::string again = Failure<libicuExp>([] { CTextLibIcu conv(1252u); });
                         report += again.substr(0, again.find('\n')) + "| ";
                         CTextLibIcu::SetLibVersion(stringEx("72"));
                         report += CTextLibIcu::IsAvailable() ? "available " : "unavailable ";
                         CTextLibIcu conv{stringEx("UTF-8")};
                         return report + Encoded(conv, wstringEx(L"\xE9"));
                       }),
            "unavailable| 3: CTextLibIcu::__AddRef - failed locate icu api\n@ CDllLoader::GetProc - error get the "
            "address of specific proc\n  proc name      = ucnv_open_3_8\n| "
            "3: CTextLibIcu::__AddRef - libicu could not be loaded (early fault)| "
            "3: CTextLibIcu::__AddRef - failed locate icu api| available C3 A9 ");
}

// The version is read (under the environment lock) before the module lock
// is taken, which then covers no read of the environment.
bool version_read = false;
bool version_read_under_module_lock = false;

void NoteVersionRead() {
  version_read = true;
  version_read_under_module_lock |= IMPL::IcuModuleLockHeld();
}

TEST(LibIcu, VersionVariableIsReadOutsideTheModuleLock) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         IMPL::SetIcuVersionReadHook(&NoteVersionRead);
                         CTextLibIcu conv{stringEx("UTF-8")};
                         CTextLibIcu::SetLibVersion(stringEx());
                         CTextLibIcu::IsAvailable();
                         return std::string(version_read ? "read" : "not read") +
                                (version_read_under_module_lock ? " under the lock" : " outside the lock");
                       }),
            "read outside the lock");
}

TEST(LibIcu, LengthsBeyondIcusRangeAreRefused) {
  constexpr std::size_t largest = std::numeric_limits<std::int32_t>::max();
  struct row {
    std::size_t length, spare;
    const char* expected;
  };
  const row rows[] = {
      {0, 0, "0"},
      {largest, 0, "2147483647"},
      {largest - 1, 1, "2147483646"},
      {largest, 1, "4: op - text too long for the library\n  length = 2147483647"},
      {largest + 1, 0, "4: op - text too long for the library\n  length = 2147483648"},
      {(std::size_t{1} << 32) + 5, 0, "4: op - text too long for the library\n  length = 4294967301"},
      {SIZE_MAX, 1, "4: op - text too long for the library\n  length = 18446744073709551615"},
  };
  for (const row& r : rows) {
    std::string result;
    try {
      result = std::to_string(IMPL::IcuLength("op", r.length, r.spare));
    } catch (const libicuExp& e) {
      result = std::to_string(e.code) + ": " + Std(e.message);
    }
    EXPECT_EQ(result, r.expected) << r.length << " + " << r.spare;
  }
}

const char* FakeErrorName(std::int32_t code) { return code == 15 ? "U_BUFFER_OVERFLOW_ERROR" : "U_SOME_ERROR"; }

// ICU's own two calls (measure, then convert), each unit widened.
std::wstring IcuMeasuredDecode(const char* name, const std::string& bytes) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &error);
  const auto length = static_cast<int32_t>(bytes.size());
  error = U_ZERO_ERROR;
  const int32_t needed = ucnv_toUChars(converter, nullptr, 0, bytes.data(), length, &error);
  std::u16string units(static_cast<std::size_t>(needed) + 1, u'\0');
  error = U_ZERO_ERROR;
  ucnv_toUChars(converter, units.data(), needed + 1, bytes.data(), length, &error);
  ucnv_close(converter);
  return std::wstring(units.begin(), units.begin() + needed);
}

// Short texts decode in one call into the stack, longer ones in one call
// into room for what the last long text gave a byte, measured first only
// where they do not fit: seeded random bytes of every length around the
// edge, valid text and faults alike, give what ICU's two calls give.
TEST(LibIcu, DecodingGivesWhatIcusMeasuredCallsGive) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         std::string report;
                         std::mt19937 random(20261213);
                         for (const char* name : {"UTF-8", "windows-1252", "Shift_JIS", "ISO-2022-JP", "UTF-16LE",
                                                  "GB18030", "UTF-7"}) {
                           CTextLibIcu conv{stringEx(name)};
                           for (std::size_t length = 0; length <= 300; length += 1 + length / 32)
                             for (int k = 0; k < 8; ++k) {
                               std::string bytes(length, '\0');
                               for (char& c : bytes)
                                 c = static_cast<char>(random() % 4 ? 0x20 + random() % 0x5F : random() % 256);
                               wstringEx ours(L"<");
                               conv.AppendMBtoWC(ours, stringEx(bytes.data(), bytes.size()));
                               if (std::wstring(ours.data(), ours.length()) != L"<" + IcuMeasuredDecode(name, bytes))
                                 report += std::string(name) + " decodes " + Hex(stringEx(bytes.data(), bytes.size())) +
                                           "otherwise\n";
                             }
                         }
                         return report;
                       }),
            "");
}

// Long texts whose units a byte grow and shrink in turn through one
// converter (ASCII, Latin-1, CJK and faults in UTF-8; UTF-16 and GB18030
// text), so that some fit the room the last one set and some do not, each
// give what ICU's two calls give.
TEST(LibIcu, DecodingLongTextsInTurnGivesWhatIcusMeasuredCallsGive) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         std::string report;
                         std::mt19937 random(20261215);
                         const auto text = [&](int kind, std::size_t length) {
                           std::string bytes;
                           while (bytes.size() < length) {
                             const auto pick = random();
                             if (kind == 0) {
                               bytes += static_cast<char>(0x20 + pick % 0x5F);
                             } else if (kind == 1) {
                               bytes += "\xC3";
                               bytes += static_cast<char>(0x80 + pick % 0x40);
                             } else if (kind == 2) {
                               bytes += "\xE4";
                               bytes += static_cast<char>(0x80 + pick % 0x40);
                               bytes += static_cast<char>(0x80 + (pick >> 8) % 0x40);
                             } else {
                               bytes += static_cast<char>(pick % 4 ? 0x20 + pick % 0x5F : pick % 256);
                             }
                           }
                           return bytes;
                         };
                         for (const char* name : {"UTF-8", "UTF-16LE", "GB18030"}) {
                           CTextLibIcu conv{stringEx(name)};
                           for (const std::size_t length : {300u, 5000u, 257u, 70000u, 1000u, 300000u, 4000u})
                             for (const int kind : {2, 0, 1, 3, 0, 2}) {
                               const std::string bytes = text(kind, length);
                               wstringEx ours(L"<");
                               conv.AppendMBtoWC(ours, stringEx(bytes.data(), bytes.size()));
                               if (std::wstring(ours.data(), ours.length()) != L"<" + IcuMeasuredDecode(name, bytes))
                                 report += std::string(name) + " decodes " + std::to_string(length) + " bytes of kind " +
                                           std::to_string(kind) + " otherwise\n";
                             }
                         }
                         return report;
                       }),
            "");
}

// ICU's two calls on UTF-16 text.
std::string IcuMeasuredEncode(const char* name, const std::u16string& units) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &error);
  const auto length = static_cast<int32_t>(units.size());
  error = U_ZERO_ERROR;
  const int32_t needed = ucnv_fromUChars(converter, nullptr, 0, units.data(), length, &error);
  std::string bytes(static_cast<std::size_t>(needed) + 1, '\0');
  error = U_ZERO_ERROR;
  ucnv_fromUChars(converter, bytes.data(), needed + 1, units.data(), length, &error);
  ucnv_close(converter);
  bytes.resize(static_cast<std::size_t>(needed));
  return bytes;
}

// Long texts narrow to UTF-16 in room the converter keeps and convert in
// one call into room for what the last long text took a unit: texts
// growing and shrinking in turn, past the kept size, BMP-only and with
// supplementary characters, through one converter, each give what ICU's
// two calls give.
TEST(LibIcu, EncodingLongTextsInTurnGivesWhatIcusMeasuredCallsGive) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         std::string report;
                         std::mt19937 random(20261214);
                         for (const char* name : {"UTF-8", "GB18030"}) {
                           CTextLibIcu conv{stringEx(name)};
                           for (const std::size_t length : {300u, 5000u, 257u, 300000u, 4000u, 70000u, 1000u}) {
                             for (const bool supplementary : {false, true}) {
                               std::wstring text(length, L'\0');
                               std::u16string units;
                               for (wchar_t& c : text) {
                                 const auto pick = random() % 16;
                                 c = static_cast<wchar_t>(supplementary && pick == 0 ? 0x10000 + random() % 0x1000
                                                          : pick < 8                 ? 0x20 + random() % 0x5F
                                                                                     : 0x4E00 + random() % 0x100);
                                 const auto value = static_cast<std::uint32_t>(c);
                                 if (value > 0xFFFF) {
                                   units += static_cast<char16_t>(0xD7C0 + (value >> 10));
                                   units += static_cast<char16_t>(0xDC00 | (value & 0x3FF));
                                 } else {
                                   units += static_cast<char16_t>(value);
                                 }
                               }
                               stringEx ours("<");
                               conv.WCtoMB(ours, wstringEx(text.data(), text.size()));
                               if (std::string(ours.data(), ours.length()) != "<" + IcuMeasuredEncode(name, units))
                                 report += std::string(name) + " encodes " + std::to_string(length) +
                                           (supplementary ? " with" : " without") + " supplementary otherwise\n";
                             }
                           }
                         }
                         return report;
                       }),
            "");
}

TEST(LibIcu, ErrorCodesThatStopAConversion) {
  struct row {
    std::int32_t code;
    bool measuring;
    const char* expected;
  };
  const row rows[] = {
      {0, false, "ok"},
      {-128, false, "ok"},  // a warning
      {10, false, "ok"},
      {11, false, "ok"},
      {12, false, "ok"},
      {15, true, "ok"},
      {15, false, "4: op - failed converting string\n  error code = 15\n  error desc = U_BUFFER_OVERFLOW_ERROR"},
      {1, true, "4: op - failed converting string\n  error code = 1\n  error desc = U_SOME_ERROR"},
      {13, false, "4: op - failed converting string\n  error code = 13\n  error desc = U_SOME_ERROR"},
  };
  for (const row& r : rows)
    EXPECT_EQ(Failure<libicuExp>([&] { IMPL::CheckIcuCall("op", "failed converting string", r.code, r.measuring,
                                                           &FakeErrorName); }),
              r.expected == std::string("ok") ? "no failure" : r.expected)
        << r.code << (r.measuring ? " measuring" : "");
}

}  // namespace

namespace {

// Without VELK_LIBICU_VER the default version 38 is tried first, as ever;
// no installed ICU has it, so the newest one the loader finds stands in,
// under its own version's names: for the converter and for the thread's
// UTF-8 converter when iconv is ignored (decoding a character beyond
// U+FFFF to its surrogates shows ICU at work).
TEST(LibIcu, WithoutTheVariableTheNewestInstalledIcuStandsIn) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string report = CTextLibIcu::IsAvailable() ? "available | " : "unavailable | ";
                         CTextLibIcu conv{stringEx("UTF-8")};
                         return report + Encoded(conv, wstringEx(L"\xE9")) + "| " +
                                Decoded(conv, stringEx("\xC3\xA9"));
                       }),
            "available | C3 A9 | E9 ");
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}, {"VELK_TEXTCONV_IGNORE_LIST", "ICONV"}},
                       [] { return Codes(Utf8ToWide(stringEx("a\xF0\x9F\x98\x80"))); }),
            "61 D83D DE00 ");
}

// The counted calls of `name` made while `plan` was armed on this thread,
// and whether the planned call was reached: "reached, 1 dlclose".
template <class Body>
std::string WithPlan(const char* plan, const char* name, Body&& body) {
  const fault_walk::seam_calls& seam = *fault_walk::Seam();
  if (seam.plan(plan, 1) != 0) return "[plan not understood]";
  body();
  const long calls = seam.disarm();
  int named = 0;
  for (long n = 1; n <= calls; ++n) named += std::string_view(seam.name(n) ? seam.name(n) : "") == name;
  return std::string(seam.reached() ? "reached, " : "not reached, ") + std::to_string(named) + " " + name;
}

// The newest ICU that stands in cannot be opened (the fourth load: the
// default version's two names, the running process, then the newest): the
// default version's failure is reported, and what was opened for it is
// closed again; the same when the newest opens without ICU's functions.
// A failing close of the default version's library, once the newest
// stands in, fails nothing.
TEST(LibIcu, AFailedLoadOfTheNewestIcuReportsTheDefaultVersionsFailure) {
  if (!fault_walk::Preloaded()) return;
  // The newest that opens but lacks ICU's functions (a short dlopen gives
  // the C library in its place) fails the same, and both libraries close.
  const struct {
    const char* plan;
    const char* closes;
  } newest_failures[] = {{"dlopen@4:EIO", "1 dlclose"}, {"dlopen@4:short", "2 dlclose"}};
  for (const auto& f : newest_failures) {
    const char* const plan = f.plan;
    EXPECT_EQ(RunInChild({},
                         [plan] {
                           std::string failure;
                           const std::string calls = WithPlan(plan, "dlclose", [&] {
                             failure = Failure<libicuExp>([] { CTextLibIcu conv{stringEx("UTF-8")}; });
                           });
                           return failure.substr(0, failure.find("  sys error desc")) + "| " + calls;
                         }),
              std::string("3: CTextLibIcu::__AddRef - failed locate icu api\n@ CDllLoader::GetProc - error get the "
                          "address of specific proc\n  proc name      = ucnv_open_3_8\n| reached, ") +
                  f.closes)
        << plan;
  }
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string converted;
                         const std::string calls = WithPlan("dlclose@1:EIO", "dlclose", [&] {
                           CTextLibIcu conv{stringEx("UTF-8")};
                           converted = Encoded(conv, wstringEx(L"\xE9"));
                         });
                         return converted + "| " + calls;
                       }),
            "C3 A9 | reached, 1 dlclose");
}

// The loader's cache is searched for the largest libicuuc.so.N it names,
// then the library folders for a larger one.
TEST(LibIcu, TheNewestIcuComesFromTheLoaderCacheThenTheFolders) {
  char path[] = "/tmp/velk_ld_cache_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char raw[] =
      "glibc-ld.so.cache1.1\0libicuuc.so.65\0/usr/lib/libicuuc.so.65\0libicuuc.so.7x\0"
      "libicuuc.so.901\0xlibicuuc.so.999\0libicuuc.so.80.1\0";
  const std::string cache(raw, sizeof raw - 1);
  ASSERT_EQ(write(fd, cache.data(), cache.size()), static_cast<ssize_t>(cache.size()));
  close(fd);
  const IMPL::newest_icu cached = IMPL::FindNewestIcu(path);
  unlink(path);
  EXPECT_EQ(cached.version, 901u);
  EXPECT_EQ(Std(cached.file), "libicuuc.so.901");
  // Without a cache, the folders: the installed ICU 72 by its path.
  const IMPL::newest_icu found = IMPL::FindNewestIcu("/nonexistent/ld.so.cache");
  EXPECT_EQ(found.version, 72u);
  EXPECT_TRUE(Std(found.file).ends_with("/libicuuc.so.72")) << Std(found.file);
}

}  // namespace
