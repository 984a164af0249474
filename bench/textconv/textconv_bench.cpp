// Text conversion against the raw libraries. The back-end converters:
// CTextLibIConv against iconv(3) on one descriptor, CTextLibIcu against
// ucnv_toUChars/ucnv_fromUChars (measure, then convert, as the converter
// must). The conversion functions, in C.UTF-8 through the main thread's
// converters, against the raw iconv loop and mbsrtowcs/wcsrtombs; and the
// narrow ToMbcs and Utf8ToMbcs under a UTF-8 default, which copy nothing,
// against copying a stringEx (with the allocations of their loops). Texts
// of 16 bytes and 64 KiB in UTF-8: ASCII, Latin-1 (two bytes a character)
// and CJK (three), and each with faults, against iconv skipping them.
// paired_icu_* run the ICU converter and ICU's calls in turns (counter
// ratio). Prints each ratio at the end (below 1: the library is faster).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"

namespace {

using namespace Velk;

struct sample {
  std::string name;  // "ascii_16"
  std::string utf8;
  std::u32string points;
};

// The pattern's characters repeated while they fit in `bytes` of UTF-8.
sample MakeSample(const char* script, const std::u32string& pattern, std::size_t bytes) {
  sample s{std::string(script) + "_" + (bytes < 1024 ? std::to_string(bytes) : std::to_string(bytes / 1024) + "K"),
           {}, {}};
  for (std::size_t i = 0;; ++i) {
    const char32_t c = pattern[i % pattern.size()];
    const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (s.utf8.size() + length > bytes) break;
    if (length == 1) {
      s.utf8 += static_cast<char>(c);
    } else if (length == 2) {
      s.utf8 += static_cast<char>(0xC0 | (c >> 6));
      s.utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s.utf8 += static_cast<char>(0xE0 | (c >> 12));
      s.utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s.utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    s.points += c;
  }
  return s;
}

const std::vector<sample>& Samples() {
  static const std::vector<sample> samples = [] {
    std::vector<sample> all;
    const std::pair<const char*, std::u32string> scripts[] = {
        {"ascii", U"The quick brown fox jumps over the lazy dog. "},
        {"latin1", U"\u00E0\u00E9\u00EE\u00F5\u00FC\u00E7\u00F1\u00C0\u00C9\u00CE\u00D5\u00DC\u00C7\u00D1\u00DF"},
        {"cjk", U"\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3092\u5909\u63DB\u3059\u308B\u901F\u5EA6"}};
    for (const auto& [script, pattern] : scripts)
      for (const std::size_t bytes : {std::size_t{16}, std::size_t{64 * 1024}})
        all.push_back(MakeSample(script, pattern, bytes));
    return all;
  }();
  return samples;
}

std::vector<std::pair<std::string, std::string>>& Pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

using runner = std::function<void(benchmark::State&, const sample&)>;

// Once per name: peers serve several of ours.
void RegisterEach(const std::string& name, const runner& run) {
  static std::set<std::string> registered;
  if (!registered.insert(name).second) return;
  for (const sample& s : Samples())
    benchmark::RegisterBenchmark((name + "/" + s.name).c_str(), [&s, run](benchmark::State& state) {
      run(state, s);
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.utf8.size()));
    });
}

// Ours for every sample, then each peer with its ratio to ours.
void Register(const std::string& ours, const runner& ours_run,
              std::initializer_list<std::pair<const char*, runner>> peers) {
  RegisterEach(ours, ours_run);
  for (const auto& [theirs, run] : peers) {
    RegisterEach(theirs, run);
    for (const sample& s : Samples()) Pairs().emplace_back(ours + "/" + s.name, std::string(theirs) + "/" + s.name);
  }
}

// The sample with a fault every 1,024 units, or one in the middle of a short
// text: byte 0xFF in the UTF-8, U+4E2D (outside Latin-1) in the characters.
const sample& Faulty(const sample& s) {
  static std::map<std::string, sample> faulty;
  const auto found = faulty.find(s.name);
  if (found != faulty.end()) return found->second;
  sample f{s.name, {}, {}};
  for (std::size_t i = 0; i < s.utf8.size(); ++i) {
    if ((s.utf8.size() < 1024 ? i == s.utf8.size() / 2 : i % 1024 == 512)) f.utf8 += '\xFF';
    f.utf8 += s.utf8[i];
  }
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    if ((s.points.size() < 1024 ? i == s.points.size() / 2 : i % 1024 == 512)) f.points += U'\u4E2D';
    f.points += s.points[i];
  }
  return faulty.emplace(s.name, std::move(f)).first->second;
}

wstringEx Wide(const sample& s) {
  return wstringEx(reinterpret_cast<const wchar_t*>(s.points.data()), s.points.size());
}

// --- The converter through its interface ------------------------------------------------

// `exact`: the sample converts without a fault, so the length must match.
void Decode(benchmark::State& state, TTextConv& conv, const sample& s, bool exact = true) {
  const stringEx in(s.utf8.data(), s.utf8.size());
  wstringEx out;
  for (auto _ : state) {
    out.clear();
    conv.AppendMBtoWC(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  if (exact && out.length() != s.points.size()) state.SkipWithError("decoded otherwise");
}

void Encode(benchmark::State& state, TTextConv& conv, const sample& s, bool exact = true) {
  const wstringEx in = Wide(s);
  stringEx out;
  for (auto _ : state) {
    out.clear();
    conv.WCtoMB(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  if (exact && out.length() != s.utf8.size()) state.SkipWithError("encoded otherwise");
}

// --- Raw iconv(3): one descriptor, reset, then calls into a stack chunk -----------------
// The converter's chunks (1 KiB decoding, 512 bytes encoding), appended to a
// standard string; "whole" converts in one call into room enough instead.

template <class Out, std::size_t Chunk>
void RawIconvLoop(benchmark::State& state, const char* to, const char* from, const void* data, std::size_t size) {
  const iconv_t descriptor = iconv_open(to, from);
  Out out;
  for (auto _ : state) {
    out.clear();
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    char* in = static_cast<char*>(const_cast<void*>(data));
    std::size_t in_left = size;
    while (in_left != 0) {
      typename Out::value_type chunk[Chunk / sizeof(typename Out::value_type)];
      char* to_chunk = reinterpret_cast<char*>(chunk);
      std::size_t room = sizeof chunk;
      if (iconv(descriptor, &in, &in_left, &to_chunk, &room) == static_cast<std::size_t>(-1) && room == sizeof chunk)
        break;
      out.append(chunk, (sizeof chunk - room) / sizeof chunk[0]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(descriptor);
}

// With `skip_unit`, calls until the input is used up, a unit skipped where a
// call takes nothing: "iconv -c" into room enough, the least work a text
// with faults can take.
void RawIconvWhole(benchmark::State& state, const char* to, const char* from, const void* data, std::size_t size,
                   std::size_t out_size, std::size_t skip_unit = 0) {
  const iconv_t descriptor = iconv_open(to, from);
  std::vector<char> out(out_size);
  for (auto _ : state) {
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    char* in = static_cast<char*>(const_cast<void*>(data));
    std::size_t in_left = size;
    char* to_buffer = out.data();
    std::size_t out_left = out.size();
    do {
      const std::size_t before = in_left;
      if (iconv(descriptor, &in, &in_left, &to_buffer, &out_left) == static_cast<std::size_t>(-1) &&
          in_left == before && skip_unit != 0) {
        in += skip_unit;
        in_left -= skip_unit;
      }
    } while (skip_unit != 0 && in_left != 0);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(descriptor);
}

// --- Raw ICU: measure, then convert ---------------------------------------------------

void RawIcuDecode(benchmark::State& state, const sample& s) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("UTF-8", &error);
  std::vector<UChar> units(s.utf8.size() * 2 + 1);
  for (auto _ : state) {
    error = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter, nullptr, 0, s.utf8.data(), static_cast<int32_t>(s.utf8.size()), &error);
    error = U_ZERO_ERROR;
    ucnv_toUChars(converter, units.data(), n + 1, s.utf8.data(), static_cast<int32_t>(s.utf8.size()), &error);
    benchmark::DoNotOptimize(units.data());
  }
  ucnv_close(converter);
}

void RawIcuEncode(benchmark::State& state, const sample& s) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("UTF-8", &error);
  const std::u16string units(s.points.begin(), s.points.end());  // all in the BMP
  std::vector<char> out(s.utf8.size() + 1);
  for (auto _ : state) {
    error = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(converter, nullptr, 0, units.data(), static_cast<int32_t>(units.size()), &error);
    error = U_ZERO_ERROR;
    ucnv_fromUChars(converter, out.data(), n + 1, units.data(), static_cast<int32_t>(units.size()), &error);
    benchmark::DoNotOptimize(out.data());
  }
  ucnv_close(converter);
}

// The converter and ICU's own calls in turns in the same iterations, on
// the long samples: their single runs swing with where the heap puts the
// buffers, which falls on both alike here. The counter ratio is ours / ICU.
void PairedIcu(benchmark::State& state, TTextConv& conv, const sample& s, bool decode) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("UTF-8", &error);
  const stringEx narrow(s.utf8.data(), s.utf8.size());
  const wstringEx wide = Wide(s);
  const std::u16string units(s.points.begin(), s.points.end());  // all in the BMP
  wstringEx wide_out;
  stringEx narrow_out;
  std::vector<UChar> peer_units(s.utf8.size() * 2 + 1);
  std::vector<char> peer_bytes(s.utf8.size() + 1);
  const int32_t length = static_cast<int32_t>(decode ? s.utf8.size() : units.size());
  bench::TimePair(
      state,
      [&] {
        if (decode) {
          wide_out.clear();
          conv.AppendMBtoWC(wide_out, narrow);
          benchmark::DoNotOptimize(wide_out.data());
        } else {
          narrow_out.clear();
          conv.WCtoMB(narrow_out, wide);
          benchmark::DoNotOptimize(narrow_out.data());
        }
      },
      [&] {
        error = U_ZERO_ERROR;
        if (decode) {
          const int32_t n = ucnv_toUChars(converter, nullptr, 0, s.utf8.data(), length, &error);
          error = U_ZERO_ERROR;
          ucnv_toUChars(converter, peer_units.data(), n + 1, s.utf8.data(), length, &error);
          benchmark::DoNotOptimize(peer_units.data());
        } else {
          const int32_t n = ucnv_fromUChars(converter, nullptr, 0, units.data(), length, &error);
          error = U_ZERO_ERROR;
          ucnv_fromUChars(converter, peer_bytes.data(), n + 1, units.data(), length, &error);
          benchmark::DoNotOptimize(peer_bytes.data());
        }
      });
  ucnv_close(converter);
}

void RawIconvDecode(benchmark::State& state, const sample& s) {
  RawIconvLoop<std::wstring, 1024>(state, "UCS-4LE//IGNORE", "UTF-8", s.utf8.data(), s.utf8.size());
}

void RawIconvEncode(benchmark::State& state, const sample& s) {
  RawIconvLoop<std::string, 512>(state, "UTF-8//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4);
}

// --- Raw C library in C.UTF-8: into room enough ----------------------------------------

void RawMbsrtowcs(benchmark::State& state, const sample& s) {
  std::vector<wchar_t> out(s.utf8.size() + 1);
  for (auto _ : state) {
    const char* in = s.utf8.c_str();
    std::mbstate_t conversion{};
    benchmark::DoNotOptimize(std::mbsrtowcs(out.data(), &in, out.size(), &conversion));
    benchmark::DoNotOptimize(out.data());
  }
}

void RawWcsrtombs(benchmark::State& state, const sample& s) {
  const std::wstring wide(s.points.begin(), s.points.end());
  std::vector<char> out(s.utf8.size() + 1);
  for (auto _ : state) {
    const wchar_t* in = wide.c_str();
    std::mbstate_t conversion{};
    benchmark::DoNotOptimize(std::wcsrtombs(out.data(), &in, out.size(), &conversion));
    benchmark::DoNotOptimize(out.data());
  }
}

void RegisterBackEnds() {
  static CTextLibIConv iconv_conv{stringEx("UTF-8")};
  static CTextLibIcu icu_conv{stringEx("UTF-8")};
  Register("IConv_AppendMBtoWC", [](benchmark::State& state, const sample& s) { Decode(state, iconv_conv, s); },
           {{"raw_iconv_decode", &RawIconvDecode},
            {"raw_iconv_decode_whole", [](benchmark::State& state, const sample& s) {
               RawIconvWhole(state, "UCS-4LE//IGNORE", "UTF-8", s.utf8.data(), s.utf8.size(), s.utf8.size() * 4 + 4);
             }}});
  Register("IConv_WCtoMB", [](benchmark::State& state, const sample& s) { Encode(state, iconv_conv, s); },
           {{"raw_iconv_encode", &RawIconvEncode},
            {"raw_iconv_encode_whole", [](benchmark::State& state, const sample& s) {
               RawIconvWhole(state, "UTF-8//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4,
                             s.utf8.size() + 8);
             }}});
  // A single-byte encoding, where the converter makes one call over text
  // without a fault: the samples' bytes read as KOI8-R (every byte is a
  // character there); ISO-8859-1 for the way back (CJK has faults there,
  // and goes through the chunks).
  static CTextLibIConv koi8_conv{stringEx("KOI8-R")};
  static CTextLibIConv latin1_conv{stringEx("ISO-8859-1")};
  Register("IConv_KOI8R_AppendMBtoWC",
           [](benchmark::State& state, const sample& s) { Decode(state, koi8_conv, s, false); },
           {{"raw_iconv_koi8r_decode_whole", [](benchmark::State& state, const sample& s) {
               RawIconvWhole(state, "UCS-4LE//IGNORE", "KOI8-R", s.utf8.data(), s.utf8.size(), s.utf8.size() * 4 + 4);
             }}});
  Register("IConv_Latin1_WCtoMB",
           [](benchmark::State& state, const sample& s) { Encode(state, latin1_conv, s, false); },
           {{"raw_iconv_latin1_encode_whole", [](benchmark::State& state, const sample& s) {
               RawIconvWhole(state, "ISO-8859-1//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4,
                             s.points.size() + 8);
             }}});
  // Text with faults: a byte UTF-8 lacks, and a character Latin-1 lacks,
  // every 1,024 units (once in the short texts).
  Register("IConv_AppendMBtoWC_faulty",
           [](benchmark::State& state, const sample& s) { Decode(state, iconv_conv, Faulty(s), false); },
           {{"raw_iconv_decode_faulty", [](benchmark::State& state, const sample& s) {
               const sample& f = Faulty(s);
               RawIconvWhole(state, "UCS-4LE//IGNORE", "UTF-8", f.utf8.data(), f.utf8.size(), f.utf8.size() * 4 + 4, 1);
             }}});
  Register("IConv_Latin1_WCtoMB_faulty",
           [](benchmark::State& state, const sample& s) { Encode(state, latin1_conv, Faulty(s), false); },
           {{"raw_iconv_latin1_encode_faulty", [](benchmark::State& state, const sample& s) {
               const sample& f = Faulty(s);
               RawIconvWhole(state, "ISO-8859-1//IGNORE", "UCS-4LE", f.points.data(), f.points.size() * 4,
                             f.points.size() + 8, 4);
             }}});
  Register("Icu_AppendMBtoWC", [](benchmark::State& state, const sample& s) { Decode(state, icu_conv, s); },
           {{"raw_ucnv_toUChars", &RawIcuDecode}});
  Register("Icu_WCtoMB", [](benchmark::State& state, const sample& s) { Encode(state, icu_conv, s); },
           {{"raw_ucnv_fromUChars", &RawIcuEncode}});
  for (const sample& s : Samples()) {
    if (s.utf8.size() < 1024) continue;
    for (const bool decode : {true, false})
      benchmark::RegisterBenchmark((std::string(decode ? "paired_icu_decode/" : "paired_icu_encode/") + s.name).c_str(),
                                   [&s, decode](benchmark::State& state) { PairedIcu(state, icu_conv, s, decode); })
          ->UseManualTime();
  }
}

// --- The conversion functions -----------------------------------------------------------

// A count of the loop shown per iteration.
void PerIteration(benchmark::State& state, const char* name, std::uint64_t total) {
  state.counters[name] =
      state.iterations() == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(state.iterations());
}

// A returning form from narrow text, and one from wide text, with the
// allocations of an iteration.
template <class Convert>
void FromNarrow(benchmark::State& state, const sample& s, Convert convert) {
  const stringEx in(s.utf8.data(), s.utf8.size());
  const std::uint64_t before = malloc_calls;
  for (auto _ : state) {
    wstringEx out = convert(in);
    benchmark::DoNotOptimize(out.data());
  }
  PerIteration(state, "mallocs", malloc_calls - before);
}

template <class Convert>
void FromWide(benchmark::State& state, const sample& s, Convert convert) {
  const wstringEx in = Wide(s);
  const std::uint64_t before = malloc_calls;
  for (auto _ : state) {
    stringEx out = convert(in);
    benchmark::DoNotOptimize(out.data());
  }
  PerIteration(state, "mallocs", malloc_calls - before);
}

void RegisterConversions() {
  const std::initializer_list<std::pair<const char*, runner>> decoders = {{"raw_iconv_decode", &RawIconvDecode},
                                                                          {"raw_mbsrtowcs", &RawMbsrtowcs}};
  const std::initializer_list<std::pair<const char*, runner>> encoders = {{"raw_iconv_encode", &RawIconvEncode},
                                                                          {"raw_wcsrtombs", &RawWcsrtombs}};
  using narrow_form = wstringEx (*)(const stringEx&);
  using wide_form = stringEx (*)(const wstringEx&);
  Register(
      "ToWide", [](benchmark::State& state, const sample& s) { FromNarrow(state, s, narrow_form{&ToWide}); },
      decoders);
  Register(
      "Utf8ToWide", [](benchmark::State& state, const sample& s) { FromNarrow(state, s, narrow_form{&Utf8ToWide}); },
      decoders);
  Register(
      "ToMbcs", [](benchmark::State& state, const sample& s) { FromWide(state, s, wide_form{&ToMbcs}); }, encoders);
  Register(
      "WideToUtf8", [](benchmark::State& state, const sample& s) { FromWide(state, s, wide_form{&WideToUtf8}); },
      encoders);
}

// Narrow text that a conversion passes on as it is: a shared copy, no lock,
// no allocation once the thread has its converter.
template <class Pass>
void PassedOn(benchmark::State& state, std::size_t size, Pass pass) {
  const stringEx text(std::string(size, 'a').c_str());
  pass(text);  // the thread's converters are made here
  const std::uint64_t before = malloc_calls;
  for (auto _ : state) {
    stringEx copy = pass(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["mallocs"] = static_cast<double>(malloc_calls - before);
}

void BM_ToMbcs_narrow64(benchmark::State& state) {
  PassedOn(state, 64, [](const stringEx& text) { return ToMbcs(text); });
}
BENCHMARK(BM_ToMbcs_narrow64);

void BM_Utf8ToMbcs_utf8_default64K(benchmark::State& state) {
  PassedOn(state, 64 * 1024, [](const stringEx& text) { return Utf8ToMbcs(text); });
}
BENCHMARK(BM_Utf8ToMbcs_utf8_default64K);

void BM_copy_stringEx64(benchmark::State& state) {
  PassedOn(state, 64, [](const stringEx& text) { return text; });
}
BENCHMARK(BM_copy_stringEx64);

}  // namespace

int main(int argc, char** argv) {
  // The conversion functions in C.UTF-8 with every back end allowed.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "VELK_DEFAULT_MBCS", "VELK_TEXTCONV_IGNORE_LIST"}) unsetenv(name);
  setenv("LANG", "C.UTF-8", 1);
  GetThreadConv();  // also sets the C library's locale, for its peers
  CTextLibIcu::SetLibVersion(stringEx("72"));  // the installed ICU
  RegisterBackEnds();
  RegisterConversions();
  Pairs().emplace_back("BM_ToMbcs_narrow64", "BM_copy_stringEx64");
  Pairs().emplace_back("BM_Utf8ToMbcs_utf8_default64K", "BM_copy_stringEx64");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : Pairs()) reporter.PrintRatio(ours.c_str(), theirs.c_str());
  benchmark::Shutdown();
  return 0;
}
