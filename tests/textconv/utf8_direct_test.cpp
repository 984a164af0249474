// The direct UTF-8 path, the single-byte tables and the one-call iconv path
// against the chunked iconv loop they stand in for (a copy of it below,
// over the C library's iconv), and valid text against mbsrtowcs/wcsrtombs:
// seeded random valid
// and invalid texts of every length up to 64 and a few beyond the loop's
// chunks, every cut of every multi-byte sequence, surrogates, overlong
// forms and values beyond U+10FFFF; and text with faults in other
// encodings, stateful ones among them. Each scenario runs in a child process,
// since the back end's state is process-wide.
#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "child_scenario.h"
#include "chunk_loop.h"
#include "textconv/libiconv_conv.h"
#include "textconv/single_byte.h"
#include "textconv/text_conversion.h"
#include "textconv/utf8_direct.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using chunk_loop::LoopDecode;
using chunk_loop::LoopEncode;

// --- Texts ------------------------------------------------------------------------------

void PutUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A valid character: mostly ASCII runs, then each UTF-8 length alike.
char32_t RandomCharacter(std::mt19937& random, bool with_nul) {
  switch (random() % 5) {
    case 0:
    case 1: return static_cast<char32_t>(with_nul ? random() % 0x80 : 1 + random() % 0x7F);
    case 2: return static_cast<char32_t>(0x80 + random() % (0x800 - 0x80));
    case 3: {
      char32_t c = static_cast<char32_t>(0x800 + random() % (0x10000 - 0x800));
      return c >= 0xD800 && c <= 0xDFFF ? c - 0x800 : c;
    }
    default: return static_cast<char32_t>(0x10000 + random() % (0x110000 - 0x10000));
  }
}

// Valid UTF-8 of exactly `bytes` bytes (ASCII fills the end).
std::string RandomValid(std::mt19937& random, std::size_t bytes, bool with_nul) {
  std::string s;
  while (s.size() < bytes) {
    std::string one;
    PutUtf8(one, RandomCharacter(random, with_nul));
    if (s.size() + one.size() > bytes) one.assign(1, 'a');
    s += one;
  }
  return s;
}

// Sequences no UTF-8 decoder takes: surrogates, overlong forms, beyond
// U+10FFFF, bytes that never occur, stray continuation bytes.
const std::vector<std::string> faults = {
    "\xED\xA0\x80", "\xED\xBF\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
    "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80",
    "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF", "\x80", "\xBF", "\x80\x80\x80"};

// Valid text with faults and cut sequences put in at random places.
std::string RandomInvalid(std::mt19937& random, std::size_t bytes) {
  std::string s = RandomValid(random, bytes, true);
  const std::size_t count = 1 + random() % 3;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = s.empty() ? 0 : random() % (s.size() + 1);
    std::string put;
    if (random() % 2) {
      put = faults[random() % faults.size()];
    } else {
      PutUtf8(put, RandomCharacter(random, false) | 0x80);
      if (put.size() > 1) put.resize(1 + random() % (put.size() - 1));
    }
    s.insert(at, put);
  }
  if (random() % 4 == 0) s.resize(s.size() - random() % (s.size() + 1));  // cut anywhere
  return s;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(byte));
    text += digits;
  }
  return text;
}

std::string Codes(const std::wstring& wide) {
  std::string text;
  char digits[16];
  for (const wchar_t c : wide) {
    std::snprintf(digits, sizeof digits, "%X ", static_cast<unsigned>(c));
    text += digits;
  }
  return text;
}

// Every input in the decoding table: the lengths around the vector widths,
// every cut of a multi-byte sequence after ASCII runs of those lengths, the
// faults alone and among ASCII, and long texts with a fault at the loop's
// chunk edges.
std::vector<std::string> DecodingInputs() {
  std::mt19937 random(20261213);
  std::vector<std::string> inputs;
  for (std::size_t length = 0; length <= 64; ++length)
    for (int k = 0; k < 40; ++k) {
      inputs.push_back(RandomValid(random, length, true));
      inputs.push_back(RandomInvalid(random, length));
    }
  for (const char32_t c : {U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) {
    std::string whole;
    PutUtf8(whole, c);
    for (const std::size_t run : {0, 1, 15, 16, 17, 31, 32, 33})
      for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const std::string ascii(run, 'x');
        inputs.push_back(ascii + whole.substr(0, cut));
        inputs.push_back(ascii + whole.substr(0, cut) + "yz");
        inputs.push_back(ascii + whole.substr(0, cut) + whole);
      }
  }
  for (const std::string& fault : faults)
    for (const std::size_t run : {0, 3, 16, 32}) {
      inputs.push_back(fault);
      inputs.push_back(std::string(run, 'q') + fault + std::string(run, 'r'));
      inputs.push_back(fault + fault);
    }
  // Up to the length the loop's first call takes whole, and just past it.
  for (const std::size_t length : {65, 100, 200, 240, 250, 254, 255, 256, 257, 300})
    for (int k = 0; k < 20; ++k) inputs.push_back(RandomInvalid(random, length));
  for (const std::size_t at : {250, 255, 256, 257, 511, 512, 513, 600}) {
    std::string text(700, 'a');
    text.insert(at, "\xFF");
    inputs.push_back(text);
    inputs.push_back(text.substr(0, at + 1));
    text = std::string(at, 'b') + "\xE4\xB8";
    inputs.push_back(text);
  }
  for (int k = 0; k < 20; ++k) {
    inputs.push_back(RandomValid(random, 5000 + random() % 5000, true));
    inputs.push_back(RandomInvalid(random, 5000 + random() % 5000));
  }
  return inputs;
}

std::wstring RandomWide(std::mt19937& random, std::size_t length, bool valid_only) {
  std::wstring s;
  while (s.size() < length) {
    const unsigned pick = random() % 12;
    if (valid_only || pick < 9) {
      if (random() % 3 == 0)
        for (std::size_t run = random() % 40; run > 0 && s.size() < length; --run)
          s += static_cast<wchar_t>(1 + random() % 0x7F);
      else
        s += static_cast<wchar_t>(RandomCharacter(random, true));
    } else if (pick == 9) {
      s += static_cast<wchar_t>(0xD800 + random() % 0x800);
    } else if (pick == 10) {
      s += static_cast<wchar_t>(0x110000 + random() % 0x1000000);
    } else {
      s += static_cast<wchar_t>(-1 - static_cast<int>(random() % 300));
    }
  }
  s.resize(length);
  return s;
}

std::vector<std::wstring> EncodingInputs() {
  std::mt19937 random(12132026);
  std::vector<std::wstring> inputs;
  for (std::size_t length = 0; length <= 64; ++length)
    for (int k = 0; k < 40; ++k) {
      inputs.push_back(RandomWide(random, length, true));
      inputs.push_back(RandomWide(random, length, false));
    }
  for (const wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), wchar_t(0x7FFFFFFF), wchar_t(-1),
                            wchar_t(-23)})
    for (const std::size_t run : {0, 1, 7, 8, 9, 15, 16, 17, 200, 509, 510, 511, 512, 513}) {
      inputs.push_back(std::wstring(run, L'k') + bad);
      inputs.push_back(std::wstring(run, L'k') + bad + L"z");
      inputs.push_back(std::wstring(run, L'\u4E2D') + bad);
      inputs.push_back(bad + std::wstring(run, L'k'));
    }
  for (int k = 0; k < 20; ++k) {
    inputs.push_back(RandomWide(random, 3000 + random() % 3000, true));
    inputs.push_back(RandomWide(random, 3000 + random() % 3000, false));
  }
  return inputs;
}

// What differs between the converter and the loop over the same iconv
// names, at most a few cases.
std::string Differences(const char* name, const std::vector<std::string>& decoding,
                        const std::vector<std::wstring>& encoding) {
  std::string report;
  int shown = 0;
  CTextLibIConv conv{stringEx(name)};
  const std::string target = std::string(name) + "//IGNORE";
  const iconv_t decoder = iconv_open("UCS-4LE//IGNORE", name);
  const iconv_t encoder = iconv_open(target.c_str(), "UCS-4LE");
  for (const std::string& in : decoding) {
    wstringEx ours(L"<");
    conv.AppendMBtoWC(ours, stringEx(in.data(), in.size()));
    const std::wstring expected = L"<" + LoopDecode(decoder, in);
    if (std::wstring(ours.data(), ours.length()) != expected && shown++ < 3)
      report += std::string(name) + " decodes " + Hex(in) + " to " + Codes(std::wstring(ours.data(), ours.length())) +
                "not " + Codes(expected) + "\n";
  }
  for (const std::wstring& in : encoding) {
    stringEx ours(">");
    conv.WCtoMB(ours, wstringEx(in.data(), in.size()));
    const std::string expected = ">" + LoopEncode(encoder, in);
    if (std::string(ours.data(), ours.length()) != expected && shown++ < 6)
      report += std::string(name) + " encodes " + Codes(in) + "to " + Hex(std::string(ours.data(), ours.length())) +
                " not " + Hex(expected) + "\n";
  }
  iconv_close(decoder);
  iconv_close(encoder);
  return report;
}

TEST(Utf8Direct, TheConverterGivesWhatTheChunkedLoopGives) {
  EXPECT_EQ(RunInChild({}, [] { return Differences("UTF-8", DecodingInputs(), EncodingInputs()); }), "");
}

// Other encodings take the one-call path; faults send them through the loop.
TEST(Utf8Direct, OtherEncodingsInOneCallGiveWhatTheChunkedLoopGives) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::mt19937 random(7);
                         std::vector<std::string> bytes;
                         for (std::size_t length = 0; length <= 64; ++length)
                           for (int k = 0; k < 20; ++k) {
                             std::string s(length, '\0');
                             for (char& c : s) c = static_cast<char>(random() % 3 ? random() % 0x80 : random());
                             bytes.push_back(s);
                           }
                         for (const std::size_t size : {300, 1100, 5000}) bytes.push_back(std::string(size, 'A'));
                         const std::vector<std::wstring> wide = EncodingInputs();
                         std::string report;
                         for (const char* name : {"ISO-8859-15", "KOI8-R", "SHIFT_JIS", "UTF-16LE", "ISO-2022-JP"})
                           report += Differences(name, bytes, wide);
                         return report;
                       }),
            "");
}

// --- Faulty text in other encodings --------------------------------------------------

// Characters to draw from, in several scripts: each encoding keeps those it
// represents.
const std::vector<char32_t> candidates = {
    U'a',      U'Z',      U'0',      U' ',      U'+',      U'-',      U'~',      U'\\',     U'\u00E9',
    U'\u00DF', U'\u00A0', U'\u20AC', U'\u0416', U'\u044F', U'\u05D0', U'\u05B8', U'\u05BC', U'\u0301',
    U'\u00CA', U'\u3042', U'\u30A2', U'\u4E2D', U'\u65E5', U'\uFF76', U'\u00C5', U'\U0001F600', U'\U00020000'};

// Each representable character's bytes alone, in its initial shift state at
// both ends (stateful encodings shift in and out around each one); the
// characters in `kept`, the others and values no encoding takes in `lacking`.
std::vector<std::string> Pieces(const char* name, std::wstring* kept = nullptr, std::wstring* lacking = nullptr) {
  std::vector<std::string> pieces;
  if (lacking) *lacking = {wchar_t(0xD800), wchar_t(0x110000), wchar_t(-1)};
  const iconv_t encoder = iconv_open(name, "UCS-4LE");
  for (const char32_t c : candidates) {
    char buffer[64];
    char* in = reinterpret_cast<char*>(const_cast<char32_t*>(&c));
    std::size_t in_left = sizeof c;
    char* out = buffer;
    std::size_t room = sizeof buffer;
    iconv(encoder, nullptr, nullptr, nullptr, nullptr);
    if (iconv(encoder, &in, &in_left, &out, &room) == static_cast<std::size_t>(-1)) {
      if (lacking) *lacking += static_cast<wchar_t>(c);
      continue;
    }
    iconv(encoder, nullptr, nullptr, &out, &room);
    pieces.emplace_back(buffer, out);
    if (kept) *kept += static_cast<wchar_t>(c);
  }
  iconv_close(encoder);
  return pieces;
}

// Valid text of `count` characters (ASCII runs among the others) with
// faults put in after the characters `at` names: a stray byte, two of
// them, the first bytes of a multi-byte piece, or an escape cut short; a
// text may end in the cut first bytes of a piece.
std::string FaultyText(std::mt19937& random, const std::vector<std::string>& pieces, std::size_t count,
                       const std::vector<std::size_t>& at, bool cut_end) {
  static const std::vector<std::string> strays = {"\xFF", "\x80", "\xFE\xFF", "\x1B", "\x1B$", "\x1B(", "+", "\x0E", "\xA1"};
  std::string text;
  for (std::size_t i = 0; i <= count; ++i) {
    for (const std::size_t fault : at)
      if (fault == i) {
        const std::string& piece = pieces[random() % pieces.size()];
        if (random() % 2 && piece.size() > 1)
          text += piece.substr(0, 1 + random() % (piece.size() - 1));
        else
          text += strays[random() % strays.size()];
      }
    if (i == count) break;
    text += random() % 3 ? pieces[random() % 7] : pieces[random() % pieces.size()];
  }
  if (cut_end) {
    const std::string& piece = pieces.back();
    text += piece.substr(0, piece.size() > 1 ? piece.size() - 1 : 0);
  }
  return text;
}

// Faults in the middle, at the end, after every count of characters near
// the loop's chunk edges and the C library's internal blocks, and cut
// sequences at the end; stateful encodings (UTF-7, ISO-2022-JP, UTF-16 with
// its byte order mark) and one that holds a character back to join it with
// a following mark (CP1255).
TEST(Utf8Direct, FaultyTextInOtherEncodingsGivesWhatTheChunkedLoopGives) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string report;
                         for (const char* name : {"SHIFT_JIS", "EUC-JP", "ISO-2022-JP", "UTF-7", "UTF-16",
                                                  "UTF-16LE", "CP1255", "BIG5-HKSCS", "GB18030", "KOI8-R"}) {
                           std::mt19937 random(20261214);
                           const std::vector<std::string> pieces = Pieces(name);
                           std::vector<std::string> inputs;
                           for (std::size_t count = 0; count <= 40; ++count)
                             for (int k = 0; k < 6; ++k) {
                               std::vector<std::size_t> at;
                               for (int f = random() % 4; f > 0; --f) at.push_back(random() % (count + 1));
                               inputs.push_back(FaultyText(random, pieces, count, at, random() % 4 == 0));
                             }
                           for (const std::size_t edge : {255, 256, 257, 511, 512, 513, 8159, 8160, 8161}) {
                             inputs.push_back(FaultyText(random, pieces, edge, {edge}, false));
                             inputs.push_back(FaultyText(random, pieces, edge, {edge}, true));
                             inputs.push_back(FaultyText(random, pieces, edge + 300, {edge}, false));
                             inputs.push_back(FaultyText(random, pieces, edge + 300, {3, edge, edge + 300}, true));
                           }
                           for (int k = 0; k < 4; ++k) {
                             const std::size_t count = 9000 + random() % 9000;
                             inputs.push_back(FaultyText(random, pieces, count,
                                                         {random() % count, random() % count, count}, k % 2 == 1));
                           }
                           report += Differences(name, inputs, {});
                         }
                         return report;
                       }),
            "");
}

// Wide text of `count` characters the encoding has, with runs of `run`
// characters it lacks after the characters `at` names.
std::wstring LackingText(std::mt19937& random, const std::wstring& kept, const std::wstring& lacking,
                         std::size_t count, std::size_t run, const std::vector<std::size_t>& at) {
  std::wstring text;
  for (std::size_t i = 0; i <= count; ++i) {
    for (const std::size_t fault : at)
      if (fault == i)
        for (std::size_t k = 0; k < run; ++k) text += lacking[random() % lacking.size()];
    if (i < count) text += random() % 3 ? kept[random() % 7] : kept[random() % kept.size()];
  }
  return text;
}

// Characters the encoding lacks, alone and in runs up to past the C
// library's internal blocks, at the start, the end, in the middle and where
// the loop's chunks fill.
TEST(Utf8Direct, EncodingTextWithLackingCharactersGivesWhatTheChunkedLoopGives) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string report;
                         for (const char* name : {"ISO-8859-1", "SHIFT_JIS", "ISO-2022-JP", "UTF-7", "CP1255",
                                                  "EUC-JISX0213", "UCS-4BE"}) {
                           std::mt19937 random(14122026);
                           std::wstring kept, lacking;
                           Pieces(name, &kept, &lacking);
                           std::vector<std::wstring> inputs;
                           for (std::size_t count = 0; count <= 40; ++count)
                             for (int k = 0; k < 6; ++k) {
                               std::vector<std::size_t> at;
                               for (int f = random() % 4; f > 0; --f) at.push_back(random() % (count + 1));
                               inputs.push_back(LackingText(random, kept, lacking, count, 1 + random() % 3, at));
                             }
                           for (const std::size_t run : {1, 2, 31, 32, 33})
                             for (const std::size_t count : {0, 511, 512, 513, 1030, 9000}) {
                               inputs.push_back(LackingText(random, kept, lacking, count, run, {count / 2}));
                               inputs.push_back(LackingText(random, kept, lacking, count + 1, run, {0}));
                               inputs.push_back(
                                   LackingText(random, kept, lacking, count, run, {random() % (count + 1), count}));
                             }
                           // Runs as long as the library's internal blocks, where the
                           // loop's calls write nothing.
                           for (const std::size_t run : {8159, 8161, 17000})
                             for (const std::size_t count : {0, 512, 1030}) {
                               inputs.push_back(LackingText(random, kept, lacking, count, run, {count / 2}));
                               inputs.push_back(LackingText(random, kept, lacking, count + 1, run, {0}));
                             }
                           for (const std::size_t edge : {170, 255, 256, 257, 341, 511, 512, 513})
                             inputs.push_back(LackingText(random, kept, lacking, 1030, 2, {edge, edge + 700}));
                           report += Differences(name, {}, inputs);
                         }
                         return report;
                       }),
            "");
}

// Single-byte encodings convert by table where every byte or character of
// the text has its entry: bytes with and without a character (alone and
// where the loop's chunks end: what the table took before a fault stays
// only in whole chunks), characters the encoding has, lacks or writes
// otherwise than its bytes read (alone, in runs up to past the give-up,
// at the end), in EBCDIC (ASCII elsewhere), in encodings with gaps and
// with bytes that read alike; and encodings the tables refuse (multi-byte,
// stateful, composing) convert as before.
TEST(Utf8Direct, SingleByteTablesGiveWhatTheChunkedLoopGives) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string report;
                         const char* tabled[] = {"KOI8-R", "ISO-8859-1", "CP1252", "ISO-8859-3", "ISO-8859-8",
                                                 "IBM037", "ARMSCII-8", "VISCII", "CP437", "MACINTOSH"};
                         const char* refused[] = {"UTF-8", "SHIFT_JIS", "UTF-16", "ISO-2022-JP", "UTF-7", "CP1255",
                                                  "CP1258", "TSCII", "EUC-KR", "UCS-4BE"};
                         for (const bool table : {true, false})
                           for (const char* name : table ? std::vector<const char*>(std::begin(tabled), std::end(tabled))
                                                         : std::vector<const char*>(std::begin(refused), std::end(refused))) {
                             // Whether the probe takes the encoding.
                             const IMPL::ICONV_API api{{}, &::iconv_open, reinterpret_cast<IMPL::ICONV_API::convert_fn>(&::iconv),
                                                       &::iconv_close, true};
                             const std::string target = std::string(name) + "//IGNORE";
                             void* decode = ::iconv_open("UCS-4LE//IGNORE", name);
                             void* encode = ::iconv_open(target.c_str(), "UCS-4LE");
                             void* plain = ::iconv_open(name, "WCHAR_T");
                             if (bool(IMPL::single_byte_table::Probe(api, decode, encode, plain)) != table)
                               report += std::string(name) + (table ? " has no table\n" : " has a table\n");
                             for (void* descriptor : {decode, encode, plain}) ::iconv_close(descriptor);
                             std::mt19937 random(13122026);
                             std::vector<std::string> bytes;
                             for (std::size_t length = 0; length <= 40; ++length)
                               for (int k = 0; k < 10; ++k) {
                                 std::string text(length, '\0');
                                 for (char& c : text) c = static_cast<char>(random() % 2 ? random() % 0x80 : random());
                                 bytes.push_back(text);
                               }
                             for (const std::size_t at : {0, 200, 255, 256, 257, 511, 512, 513, 700}) {
                               std::string text(900, '\0');
                               for (char& c : text) c = static_cast<char>(0xC0 + random() % 0x40);
                               for (const char fault : {'\x81', '\xA5', '\xFF', '\xDB'}) {
                                 text[at] = fault;
                                 bytes.push_back(text);
                                 bytes.push_back(text.substr(0, at + 1));
                               }
                             }
                             std::wstring kept, lacking;
                             Pieces(name, &kept, &lacking);
                             for (wchar_t c = 0x20; c < 0x500; c += 1 + random() % 3) kept += c;  // had or not
                             std::vector<std::wstring> wide;
                             for (std::size_t count = 0; count <= 40; ++count)
                               for (int k = 0; k < 6; ++k) {
                                 std::vector<std::size_t> at;
                                 for (int f = random() % 3; f > 0; --f) at.push_back(random() % (count + 1));
                                 wide.push_back(LackingText(random, kept, lacking, count, 1 + random() % 2, at));
                               }
                             for (const std::size_t run : {1, 31, 32, 33})
                               for (const std::size_t count : {0, 511, 512, 1030}) {
                                 wide.push_back(LackingText(random, kept, lacking, count, run, {count / 2}));
                                 wide.push_back(LackingText(random, kept, lacking, count, run, {count}));
                               }
                             // Around the one call of the loop's chunk: lacking characters
                             // alone, at the end and in runs past the give-up, in texts
                             // just under and over 512 characters; converted twice, the
                             // second time with the refused characters remembered.
                             for (const std::size_t run : {1, 2, 3, 31, 33, 40, 100, 511, 512, 513})
                               for (const std::size_t count : {0, 1, 100, 470, 479, 480, 481, 509, 510}) {
                                 wide.push_back(LackingText(random, kept, lacking, count, run, {count}));
                                 wide.push_back(LackingText(random, kept, lacking, count, run, {0, count}));
                                 wide.push_back(wide.back());
                               }
                             report += Differences(name, bytes, wide);
                           }
                         return report;
                       }),
            "");
}

// The conversion functions in a UTF-8 process, against the loop and the C
// library, which agree with it on valid text.
TEST(Utf8Direct, ConversionFunctionsAgreeWithTheLoopAndTheCLibrary) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                       [] {
                         std::string report;
                         int shown = 0;
                         const iconv_t decoder = iconv_open("UCS-4LE//IGNORE", "UTF-8");
                         const iconv_t encoder = iconv_open("UTF-8//IGNORE", "UCS-4LE");
                         for (const std::string& in : DecodingInputs()) {
                           const wstringEx wide = Utf8ToWide(stringEx(in.data(), in.size()));
                           const wstringEx also = ToWide(stringEx(in.data(), in.size()));
                           const std::wstring got(wide.data(), wide.length());
                           if ((got != LoopDecode(decoder, in) || std::wstring(also.data(), also.length()) != got) &&
                               shown++ < 3)
                             report += "decodes " + Hex(in) + " to " + Codes(got) + "\n";
                           // mbsrtowcs stops at a NUL; on valid text without one it is the oracle.
                           if (in.find('\0') != std::string::npos) continue;
                           std::vector<wchar_t> c_library(in.size() + 1);
                           const char* from = in.c_str();
                           std::mbstate_t state{};
                           const std::size_t n = std::mbsrtowcs(c_library.data(), &from, c_library.size(), &state);
                           if (n != static_cast<std::size_t>(-1) &&
                               std::wstring(c_library.data(), n) != got && shown++ < 6)
                             report += "mbsrtowcs differs on " + Hex(in) + "\n";
                         }
                         for (const std::wstring& in : EncodingInputs()) {
                           const stringEx bytes = WideToUtf8(wstringEx(in.data(), in.size()));
                           const stringEx also = ToMbcs(wstringEx(in.data(), in.size()));
                           const std::string got(bytes.data(), bytes.length());
                           if ((got != LoopEncode(encoder, in) || std::string(also.data(), also.length()) != got) &&
                               shown++ < 9)
                             report += "encodes " + Codes(in) + "to " + Hex(got) + "\n";
                           // wcsrtombs also writes the old 5- and 6-byte forms; on code
                           // points without a NUL it is the oracle.
                           bool points = in.find(L'\0') == std::wstring::npos;
                           for (const wchar_t c : in)
                             points &= static_cast<std::uint32_t>(c) <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
                           if (!points) continue;
                           std::vector<char> c_library(in.size() * 4 + 1);
                           const wchar_t* from = in.c_str();
                           std::mbstate_t state{};
                           const std::size_t n = std::wcsrtombs(c_library.data(), &from, c_library.size(), &state);
                           if (n != static_cast<std::size_t>(-1) && std::string(c_library.data(), n) != got &&
                               shown++ < 12)
                             report += "wcsrtombs differs on " + Codes(in) + "\n";
                         }
                         iconv_close(decoder);
                         iconv_close(encoder);
                         return report;
                       }),
            "");
}

// The direct path alone: it takes well-formed text only, appends after
// what out holds, and leaves out as it was when it declines.
TEST(Utf8Direct, TakesWellFormedTextOnlyAndLeavesOutAsItWasOtherwise) {
  wstringEx wide(L"ab");
  EXPECT_TRUE(IMPL::AppendUtf8AsWide(wide, "\xC3\xA9\xF0\x9F\x98\x80", 6));
  EXPECT_EQ(std::wstring(wide.data(), wide.length()), L"ab\u00E9\U0001F600");
  for (const std::string& fault : faults) {
    wstringEx kept(L"ab");
    EXPECT_FALSE(IMPL::AppendUtf8AsWide(kept, fault.data(), fault.size())) << Hex(fault);
    EXPECT_EQ(std::wstring(kept.data(), kept.length()), L"ab");
    EXPECT_EQ(kept.data()[2], L'\0');
  }
  stringEx bytes("x");
  const wchar_t valid[] = {L'\u00E9', L'\U0010FFFF', L'\0', L'q'};
  EXPECT_TRUE(IMPL::AppendWideAsUtf8(bytes, valid, 4));
  EXPECT_EQ(Hex(std::string(bytes.data(), bytes.length())), "78C3A9F48FBFBF0071");
  for (const wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), wchar_t(-1)}) {
    stringEx kept("x");
    const std::wstring text = std::wstring(20, L'a') + bad;
    EXPECT_FALSE(IMPL::AppendWideAsUtf8(kept, text.data(), text.size()));
    EXPECT_EQ(std::string(kept.data(), kept.length()), "x");
  }
  EXPECT_TRUE(IMPL::IsUtf8Name(stringEx("utf-8")));
  EXPECT_TRUE(IMPL::IsUtf8Name(stringEx("Utf8")));
  EXPECT_FALSE(IMPL::IsUtf8Name(stringEx("UTF-8 ")));
  EXPECT_FALSE(IMPL::IsUtf8Name(stringEx("CP65001")));
}

}  // namespace
