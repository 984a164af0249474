// The conversion functions over real and failing converters; each scenario
// in a child of its own, since the settings and converters are made once
// per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "child_scenario.h"
#include "conv_probe.h"
#include "text_dump.h"
#include "textconv/default_encoding.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using text_dump::Codes;
using text_dump::Hex;
using text_dump::Std;

// Installs failing converters, owned by the thread's record from here on.
void Install(TTextConv* default_conv, TTextConv* utf8_conv) { IMPL::SetThreadConverters(default_conv, utf8_conv); }

TEST(MbcsConversion, NarrowTextIsSharedAndMakesTheDefaultConverter) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // The count of 3 stands for text, first and second, which hold one buffer
                         // between them, so a narrow source is passed on without copying its
                         // characters.
                         const stringEx text("some narrow text");
                         const stringEx first = ToMbcs(text);
                         // Read before GetThreadConv is called, since that call would make a
                         // missing converter itself. What is found here comes from ToMbcs alone.
                         const std::string made = IMPL::exit_registrations.text();
                         TTextConv* conv = GetThreadConv();
                         const stringEx second = ToMbcs(text);
                         stringEx self("same");
                         // Source and target are one object in both calls: assigning must not
                         // empty it before it is read, and appending must double it once, from "x"
                         // to "xx".
                         AssignMbcs(self, self);
                         stringEx appended("x");
                         AppendMbcs(appended, appended);
                         return std::string(first.data() == text.data() ? "shared " : "copied ") +
                                std::to_string(text.use_count()) + " " +
                                (made.find('p') != std::string::npos ? "made " : "not made ") +
                                (GetThreadConv() == conv ? "kept " : "new ") + Std(self) + " " + Std(appended);
                       }),
            "shared 3 made kept same xx");
}

TEST(MbcsConversion, ConvertsThroughTheThreadsConverter) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // Both targets start with content, so the appending forms show that they
                         // keep it: 6F 6C 64 is "old" and 3D is "=".
                         stringEx out("old");
                         AppendMbcs(out, wstringEx(L"\xE9"));
                         wstringEx wide(L"=");
                         AppendWide(wide, stringEx("\xE6\x97\xA5"));
                         // An empty source has to give an empty result, not the single question
                         // mark that stands for a text of which nothing converts.
                         const stringEx empty = ToMbcs(wstringEx());
                         return Hex(ToMbcs(wstringEx(L"a\xE9\x65E5"))) + "| " + Hex(out) + "| " +
                                Codes(ToWide(stringEx("a\xC3\xA9"))) + "| " + Codes(wide) + "| " +
                                std::to_string(empty.length());
                       }),
            "61 C3 A9 E6 97 A5 | 6F 6C 64 C3 A9 | 61 E9 | 3D 65E5 | 0");
}

// What the guide tells of a character the encoding lacks and of a byte
// sequence that is not valid: through the iconv back end both are left out,
// and only a text of which nothing converts gives one '?'; with both back
// ends turned off the C library's multi-byte functions give a '?' for
// each. Either way a round trip shows the loss.
TEST(MbcsConversion, WhatTheEncodingLacksIsLeftOutOrMarked) {
  // The ignore list goes in through the child's environment, so each run starts a new process that
  // reads it afresh. The scenario itself captures nothing.
  const auto run = [](const char* ignored) {
    return RunInChild({{"LC_ALL", "C"}, {"VELK_TEXTCONV_IGNORE_LIST", ignored}}, [] {
      // The literal is in two parts because B is a hex digit and would otherwise be taken into the
      // escape.
      const wstringEx text(L"A\x20AC" L"B");
      return Std(ToMbcs(text)) + " " + Std(ToMbcs(wstringEx(L"\x20AC"))) + " " + Std(ToMbcs(wstringEx(L"\x20AC\x20AC"))) +
             " " + Codes(ToWide(stringEx("A\xFF" "B"))) + "| " + Codes(ToWide(stringEx("\xFF\xFE"))) + "| " +
             (ToWide(ToMbcs(text)) == text ? "kept" : "lost");
    });
  };
  // Two characters that cannot be encoded still give one question mark, since it stands for the
  // whole text, and the same holds for the two bytes FF FE.
  EXPECT_EQ(run(""), "AB ? ? 41 42 | 3F | lost");
  EXPECT_EQ(run("ICONV,ICU"), "A?B ? ?? 41 3F 42 | 3F 3F | lost");
}

TEST(MbcsConversion, AConverterThatAlwaysThrowsGivesThePlainCopy) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         // Only the default converter is replaced, as these functions do not use
                         // the UTF-8 one. The thread's record owns the object, so nothing here
                         // deletes it.
                         Install(new conv_probe::throwing_conv, nullptr);
                         stringEx assigned("old");
                         AssignMbcs(assigned, wstringEx(L"\x41\xE9"));
                         wstringEx widened(L"old");
                         AssignWide(widened, stringEx("z"));
                         // The fallback works like the plain converter: 0x20AC is cut to AC, and
                         // the byte E9 widens with its sign to FFFFFFE9. The assigning forms still
                         // drop "old", so a failure does not turn them into appending ones.
                         return Hex(ToMbcs(wstringEx(L"\x41\xE9\x20AC"))) + "| " +
                                Codes(ToWide(stringEx("\x41\xE9"))) + "| " + Hex(assigned) + "| " + Codes(widened);
                       }),
            "41 E9 AC | 41 FFFFFFE9 | 41 E9 | 7A ");
}

// A converter that appends part of the text and then throws: the appending
// forms keep the old text and the plain copy alone.
TEST(MbcsConversion, AFailureHalfWayLeavesOnlyThePlainCopy) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         // This converter has already written to its output when it throws, so a
                         // fallback that simply appended to that output would leave the partial
                         // text in front of the plain copy.
                         Install(new conv_probe::half_conv, nullptr);
                         // "x" followed by one "c" is the whole expected result. Any further
                         // character would be left over from the failed attempt.
                         stringEx appended("x");
                         AppendMbcs(appended, wstringEx(L"c"));
                         // The assigning form drops both the old "x" and the partial output, which
                         // leaves "c".
                         stringEx assigned("x");
                         AssignMbcs(assigned, wstringEx(L"c"));
                         wstringEx widened(L"x");
                         AppendWide(widened, stringEx("c"));
                         return Std(appended) + " " + Std(assigned) + " " + Std(ToMbcs(wstringEx(L"c"))) + " " +
                                Codes(widened);
                       }),
            "xc c c 78 63 ");
}

TEST(MbcsConversion, AssigningLeavesAnotherHolderOfTheBufferAlone) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         stringEx out("shared text");
                         // The copy shares the buffer of out, so AssignMbcs has to write to
                         // another buffer or the text of other would change too.
                         const stringEx other = out;
                         AssignMbcs(out, wstringEx(L"new"));
                         // The same sharing is set up for the failing path, where the partial
                         // output and the plain copy must both stay out of the buffer that
                         // failing_other holds.
                         stringEx failing("shared");
                         const stringEx failing_other = failing;
                         // The first AssignMbcs has already made this thread's real converter. It
                         // is released so that the failing one takes its place for the second.
                         ReleaseThreadConverters();
                         Install(new conv_probe::half_conv, nullptr);
                         AssignMbcs(failing, wstringEx(L"c"));
                         return Std(out) + " " + Std(other) + " " + Std(failing) + " " + Std(failing_other);
                       }),
            "new shared text c shared");
}

TEST(Utf8Conversion, WideAndUtf8ThroughTheUtf8Converter) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         // No locale is set, yet 0xE9 becomes C3 A9, so these functions do not
                         // depend on the default encoding. 0x1F600 lies above 0xFFFF and takes
                         // four bytes, all from a single wchar_t.
                         stringEx out("=");
                         AppendWideToUtf8(out, wstringEx(L"\x1F600"));
                         // Utf8ToWide with a target assigns, so "old" must be gone, while
                         // AppendWideToUtf8 above keeps its "=".
                         wstringEx wide(L"old");
                         Utf8ToWide(wide, stringEx("\xC3\xA9"));
                         return Codes(Utf8ToWide(stringEx("a\xE6\x97\xA5"))) + "| " +
                                Hex(WideToUtf8(wstringEx(L"\xE9"))) + "| " + Hex(out) + "| " + Codes(wide);
                       }),
            "61 65E5 | C3 A9 | 3D F0 9F 98 80 | E9 ");
}

TEST(Utf8Conversion, AUtf8ConverterThatThrowsWidensEachByte) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         // The default converter is a working plain one, so a failure can come
                         // only from the UTF-8 side.
                         Install(new TTextConv, new conv_probe::throwing_conv);
                         wstringEx appended(L"=");
                         AppendUtf8ToWide(appended, stringEx("\xC3\xA9"));
                         // The fallback does not produce UTF-8 in this direction: 0xE9 and 0x20AC
                         // are cut to the bytes E9 and AC.
                         return Codes(Utf8ToWide(stringEx("\xC3\xA9"))) + "| " + Codes(appended) + "| " +
                                Hex(WideToUtf8(wstringEx(L"\xE9\x20AC")));
                       }),
            "FFFFFFC3 FFFFFFA9 | 3D FFFFFFC3 FFFFFFA9 | E9 AC ");
}

TEST(Utf8Conversion, UnderAUtf8DefaultTheBytesPassUntouched) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // FF and FE never occur in valid UTF-8, so decoding and encoding this
                         // text again would change it. Getting the same bytes back shows that no
                         // conversion took place.
                         const stringEx invalid("\xFF\xFE not UTF-8");
                         const stringEx returned = Utf8ToMbcs(invalid);
                         // The scratch holds wide text only when a conversion goes through it.
                         // Here it must still say "kept" after both calls that receive it.
                         wstringEx scratch(L"kept");
                         stringEx out("old");
                         Utf8ToMbcs(out, invalid, scratch);
                         // Appending gives 3 + 12 = 15 bytes: "old", then the two invalid bytes
                         // and the ten characters after them.
                         stringEx appended("old");
                         AppendMbcsToUtf8(appended, invalid, scratch);
                         // Read after all three conversions, so the value reflects whatever they
                         // left behind.
                         const std::string published = std::to_string(IMPL::published_mbcs_utf8.load());
                         return std::string(returned.data() == invalid.data() ? "shared " : "copied ") +
                                Std(scratch.to_narrow()) + " " + Hex(out) + "| " +
                                std::to_string(appended.length()) + " published " + published;
                       }),
            "shared kept FF FE 20 6E 6F 74 20 55 54 46 2D 38 | 15 published 0");
}

TEST(Utf8Conversion, UnderAKoi8RDefaultTheScratchHoldsTheWideText) {
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.KOI8-R"));
  EXPECT_EQ(RunInChild({{"LANG", "en_US.KOI8-R"}},
                       [] {
                         const stringEx utf8("\xD0\x9C\xD0\xB8\xD1\x80");  // "Мир"
                         // The scratch is overwritten, not appended to: its "old" disappears even
                         // though the call that uses it is an appending form.
                         wstringEx scratch(L"old");
                         stringEx koi("=");
                         AppendUtf8ToMbcs(koi, utf8, scratch);
                         // Taken before the next call, which decodes into the same scratch and
                         // would hide what AppendUtf8ToMbcs had left there.
                         const std::string decoded = Codes(scratch);
                         stringEx back;
                         MbcsToUtf8(back, stringEx("\xED\xC9\xD2"), scratch);
                         stringEx self("\xED\xC9\xD2");
                         // The inner call returns a finished string before self is assigned, so
                         // self can be both the source of the round trip and its target.
                         Utf8ToMbcs(self, MbcsToUtf8(self));
                         return Hex(koi) + "| " + decoded + "| " + Hex(back) + "| " + Hex(Utf8ToMbcs(utf8)) + "| " +
                                Hex(self);
                       }),
            "3D ED C9 D2 | 41C 438 440 | D0 9C D0 B8 D1 80 | ED C9 D2 | ED C9 D2 ");
}

// Every form of the UTF-8 conversions, under an encoding that is not
// UTF-8: the returning, assigning and appending forms, with and without a
// scratch, give the same text; an appending form keeps what out held.
TEST(Utf8Conversion, EveryFormGivesTheSameText) {
  // The expected bytes depend on this locale: in KOI8-R the three letters are ED C9 D2, against
  // six bytes in UTF-8, so an unconverted text cannot pass for a converted one.
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.KOI8-R"));
  EXPECT_EQ(RunInChild({{"LANG", "en_US.KOI8-R"}},
                       [] {
                         const stringEx utf8("\xD0\x9C\xD0\xB8\xD1\x80");  // "Мир"
                         const stringEx koi("\xED\xC9\xD2");
                         const wstringEx wide(L"\x41C\x438\x440");
                         using form = std::function<stringEx()>;
                         // Runs a form that should replace its target. If it appended instead, 6F
                         // 6C 64 for "old" would stand in front of the result.
                         const auto assigned = [](auto convert) {
                           stringEx out("old");
                           convert(out);
                           return out;
                         };
                         // Runs a form that should keep its target, so the result has to begin
                         // with 3D for "=".
                         const auto appended = [](auto convert) {
                           stringEx out("=");
                           convert(out);
                           return out;
                         };
                         // The lambdas hold utf8, koi and wide by reference, which works because
                         // the table is used up before the scenario returns.
                         const std::pair<const char*, form> forms[] = {
                             {"WideToUtf8", [&] { return WideToUtf8(wide); }},
                             {"WideToUtf8 out", [&] { return assigned([&](stringEx& o) { WideToUtf8(o, wide); }); }},
                             {"AppendWideToUtf8",
                              [&] { return appended([&](stringEx& o) { AppendWideToUtf8(o, wide); }); }},
                             {"Utf8ToMbcs", [&] { return Utf8ToMbcs(utf8); }},
                             {"Utf8ToMbcs out", [&] { return assigned([&](stringEx& o) { Utf8ToMbcs(o, utf8); }); }},
                             {"Utf8ToMbcs scratch", [&] {
                                // Each scratch form gets an empty scratch of its own, so no form
                                // can succeed on wide text that an earlier one left.
                                wstringEx scratch;
                                return assigned([&](stringEx& o) { Utf8ToMbcs(o, utf8, scratch); });
                              }},
                             {"AppendUtf8ToMbcs",
                              [&] { return appended([&](stringEx& o) { AppendUtf8ToMbcs(o, utf8); }); }},
                             {"AppendUtf8ToMbcs scratch", [&] {
                                wstringEx scratch;
                                return appended([&](stringEx& o) { AppendUtf8ToMbcs(o, utf8, scratch); });
                              }},
                             {"AppendUtf8ToMbcs self", [&] {
                                // Source and target are the same string, so the source must be
                                // read before the target changes: the six UTF-8 bytes stay and the
                                // three KOI8-R bytes follow.
                                stringEx self(utf8);
                                AppendUtf8ToMbcs(self, self);
                                return self;
                              }},
                             {"MbcsToUtf8", [&] { return MbcsToUtf8(koi); }},
                             {"MbcsToUtf8 out", [&] { return assigned([&](stringEx& o) { MbcsToUtf8(o, koi); }); }},
                             {"MbcsToUtf8 scratch", [&] {
                                wstringEx scratch;
                                return assigned([&](stringEx& o) { MbcsToUtf8(o, koi, scratch); });
                              }},
                             {"AppendMbcsToUtf8",
                              [&] { return appended([&](stringEx& o) { AppendMbcsToUtf8(o, koi); }); }},
                             {"AppendMbcsToUtf8 scratch", [&] {
                                wstringEx scratch;
                                return appended([&](stringEx& o) { AppendMbcsToUtf8(o, koi, scratch); });
                              }},
                             {"AppendMbcsToUtf8 self", [&] {
                                // The same aliasing in the other direction, with three bytes kept
                                // and six added.
                                stringEx self(koi);
                                AppendMbcsToUtf8(self, self);
                                return self;
                              }},
                         };
                         std::string report;
                         // One named line for each form, in table order, so a failed comparison
                         // shows which form went wrong.
                         for (const auto& [name, run] : forms) report += std::string(name) + ": " + Hex(run()) + "\n";
                         return report;
                       }),
            "WideToUtf8: D0 9C D0 B8 D1 80 \n"
            "WideToUtf8 out: D0 9C D0 B8 D1 80 \n"
            "AppendWideToUtf8: 3D D0 9C D0 B8 D1 80 \n"
            "Utf8ToMbcs: ED C9 D2 \n"
            "Utf8ToMbcs out: ED C9 D2 \n"
            "Utf8ToMbcs scratch: ED C9 D2 \n"
            "AppendUtf8ToMbcs: 3D ED C9 D2 \n"
            "AppendUtf8ToMbcs scratch: 3D ED C9 D2 \n"
            "AppendUtf8ToMbcs self: D0 9C D0 B8 D1 80 ED C9 D2 \n"
            "MbcsToUtf8: D0 9C D0 B8 D1 80 \n"
            "MbcsToUtf8 out: D0 9C D0 B8 D1 80 \n"
            "MbcsToUtf8 scratch: D0 9C D0 B8 D1 80 \n"
            "AppendMbcsToUtf8: 3D D0 9C D0 B8 D1 80 \n"
            "AppendMbcsToUtf8 scratch: 3D D0 9C D0 B8 D1 80 \n"
            "AppendMbcsToUtf8 self: ED C9 D2 D0 9C D0 B8 D1 80 \n");
}

TEST(Utf8Conversion, AThrowingEncoderGivesTheInputBytes) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         // The way from the default encoding to UTF-8 has two steps. The plain
                         // converter decodes "xy" without trouble, and the failure comes in the
                         // second step, when the wide text is encoded.
                         Install(new TTextConv, new conv_probe::half_conv);
                         wstringEx scratch;
                         stringEx assigned("old");
                         // The result is the input itself, without "old" and without the partial
                         // output of the failed encoder.
                         MbcsToUtf8(assigned, stringEx("xy"), scratch);
                         stringEx appended("old");
                         AppendMbcsToUtf8(appended, stringEx("xy"), scratch);
                         // With one string as source and target, the input must still be available
                         // after the failure, or there would be nothing to fall back on.
                         stringEx self("xy");
                         MbcsToUtf8(self, self);
                         // The scratch began empty, so 78 79 shows that the decoding step had
                         // finished before the encoder threw.
                         return Std(assigned) + " " + Std(appended) + " " + Std(MbcsToUtf8(stringEx("xy"))) + " " +
                                Std(self) + " " + Codes(scratch);
                       }),
            "xy oldxy xy xy 78 79 ");
}

// --- Exit --------------------------------------------------------------------------

// Registered before the first conversion, so it runs after the library's
// exit-time releases.
void LateConversions() {
  // Taken before the conversions below, so it records only the releases that came before this
  // handler.
  const std::string released = IMPL::exit_releases.text();
  std::string which;
  // Goes through the tags in a fixed order and puts a dash for one that is not found, so the order
  // of the releases does not matter: "tp-i" means that q alone is missing.
  for (const char tag : std::string("tpqi")) which += released.find(tag) != std::string::npos ? tag : '-';
  // The scenario has already returned its text when exit handlers run, so this part of the result
  // has to go through Report.
  child_scenario::Report(" | released " + which + " | late: " + Hex(ToMbcs(wstringEx(L"\xE9"))) +
                         Codes(Utf8ToWide(stringEx("\xC3\xA9"))) + Hex(MbcsToUtf8(stringEx("\xC3\xA9"))));
}

TEST(ConversionExit, ExitTimeConversionsAfterTheReleasesStillConvert) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         // Exit handlers run in reverse order of registration. Registering this
                         // one before any conversion puts it behind those that the conversions
                         // register, and the child must exit normally for them to run at all.
                         std::atexit(&LateConversions);
                         // The default converter first; the UTF-8 one is the same object.
                         const std::string encoded = Hex(ToMbcs(wstringEx(L"\xE9")));
                         // The first result was stored in its own statement because the operands
                         // of + may be evaluated in either order, which would leave open which
                         // converter is made first.
                         return encoded + Codes(Utf8ToWide(stringEx("\xC3\xA9")));
                       },
                       /*exit_normally=*/true),
            "C3 A9 E9  | released tp-i | late: C3 A9 E9 C3 A9 ");
}

}  // namespace
