// Text conversion against the raw libraries, every case in turns with its
// peers (bench::TimeInTurns: the library and each peer in the same
// iterations, so that load on a shared machine falls on all alike). The
// back-end converters: CTextLibIConv against iconv(3) on one descriptor,
// CTextLibIcu against ucnv_toUChars/ucnv_fromUChars (measure, then convert,
// as a caller without a size must). The conversion functions, in C.UTF-8
// through the main thread's converters, against the raw iconv loop and
// mbsrtowcs/wcsrtombs; and the narrow ToMbcs and Utf8ToMbcs under a UTF-8
// default, which copy nothing, against copying a stringEx. Texts of 16
// bytes and 64 KiB in UTF-8: ASCII, Latin-1 (two bytes a character) and CJK
// (three), and each with faults, against iconv skipping them and marking
// a call that writes nothing as the converter does (the set-up checks that
// both sides give the same text).
//
// A side of a short text runs 256 times per turn, so that the clock read
// between turns weighs nothing. Each case shows the library's time and, for
// each peer, its time (<peer>_ns, per call) and the ratio vs_<peer> (below
// 1: the library is faster); the `rule_*` sides time a rule of the
// library's design alone (see RegisterConversions), with its ratios
// vs_rule (the library over the rule) and rule_vs_<peer>. The table at the
// end gives every ratio (the medians with --benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"
#include "thread/fast_lock.h"
#include "thread/tls_slot.h"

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

// --- Sides ------------------------------------------------------------------------------
// A side is one turn's work: the conversion of the sample, `batch` times.
// A maker sets a side up for a sample (descriptors, buffers) outside the
// timing; the side owns what it was given.

using side = std::function<void()>;
using side_maker = std::function<side(const sample&, int batch)>;

template <class Call>
side Batched(int batch, Call call) {
  return [batch, call]() mutable {
    for (int i = 0; i < batch; ++i) call();
  };
}

// A side whose one conversion came out otherwise than the sample (a
// broken set-up) ends the program.
void Check(bool same, const char* what, const sample& s) {
  if (same) return;
  std::fprintf(stderr, "%s: %s otherwise\n", s.name.c_str(), what);
  std::exit(1);
}

// --- The converter through its interface ------------------------------------------------

// `exact`: the sample converts without a fault, so the length must match.
side_maker Decode(TTextConv& conv, bool exact, bool faulty = false) {
  return [&conv, exact, faulty](const sample& plain, int batch) {
    const sample& s = faulty ? Faulty(plain) : plain;
    const stringEx in(s.utf8.data(), s.utf8.size());
    wstringEx once;
    conv.AppendMBtoWC(once, in);
    Check(!exact || once.length() == s.points.size(), "decoded", s);
    return Batched(batch, [&conv, in, out = wstringEx()]() mutable {
      out.clear();
      conv.AppendMBtoWC(out, in);
      benchmark::DoNotOptimize(out.data());
    });
  };
}

side_maker Encode(TTextConv& conv, bool exact, bool faulty = false) {
  return [&conv, exact, faulty](const sample& plain, int batch) {
    const sample& s = faulty ? Faulty(plain) : plain;
    stringEx once;
    conv.WCtoMB(once, Wide(s));
    Check(!exact || once.length() == s.utf8.size(), "encoded", s);
    return Batched(batch, [&conv, in = Wide(s), out = stringEx()]() mutable {
      out.clear();
      conv.WCtoMB(out, in);
      benchmark::DoNotOptimize(out.data());
    });
  };
}

// --- Raw iconv(3): one descriptor, reset, then calls into a stack chunk -----------------
// The converter's chunks (1 KiB decoding, 512 bytes encoding), appended to a
// standard string; "whole" converts in one call into room enough instead.

std::shared_ptr<void> OpenIconv(const char* to, const char* from) {
  return std::shared_ptr<void>(iconv_open(to, from), [](void* descriptor) { iconv_close(descriptor); });
}

template <class Out, std::size_t Chunk>
side RawIconvLoop(int batch, const char* to, const char* from, const void* data, std::size_t size) {
  return Batched(batch, [descriptor = OpenIconv(to, from), data, size, out = Out()]() mutable {
    out.clear();
    iconv(descriptor.get(), nullptr, nullptr, nullptr, nullptr);
    char* in = static_cast<char*>(const_cast<void*>(data));
    std::size_t in_left = size;
    while (in_left != 0) {
      typename Out::value_type chunk[Chunk / sizeof(typename Out::value_type)];
      char* to_chunk = reinterpret_cast<char*>(chunk);
      std::size_t room = sizeof chunk;
      if (iconv(descriptor.get(), &in, &in_left, &to_chunk, &room) == static_cast<std::size_t>(-1) &&
          room == sizeof chunk)
        break;
      out.append(chunk, (sizeof chunk - room) / sizeof chunk[0]);
    }
    benchmark::DoNotOptimize(out.data());
  });
}

// With `skip_unit`, calls until the input is used up, as the converter's
// loop: a call that writes nothing writes one '?' (a unit of the output's
// form) and skips a unit of input unless at most one is left. That is
// "iconv -c" into room enough with the marks the library's text has, the
// least work a text with faults (or without a character the encoding has)
// can take. Returns the bytes written, for the set-up's check.
std::size_t IconvWholeOnce(void* descriptor, const void* data, std::size_t size, std::vector<char>& out,
                           std::size_t skip_unit, std::size_t mark_unit) {
  iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
  char* in = static_cast<char*>(const_cast<void*>(data));
  std::size_t in_left = size;
  char* to_buffer = out.data();
  std::size_t out_left = out.size();
  do {
    const std::size_t room = out_left;
    if (iconv(descriptor, &in, &in_left, &to_buffer, &out_left) == static_cast<std::size_t>(-1) &&
        out_left == room && skip_unit != 0) {
      std::fill_n(to_buffer, mark_unit, '\0');
      to_buffer[0] = '?';
      to_buffer += mark_unit;
      out_left -= mark_unit;
      if (in_left <= skip_unit) break;
      in += skip_unit;
      in_left -= skip_unit;
    }
  } while (skip_unit != 0 && in_left != 0);
  return out.size() - out_left;
}

side RawIconvWhole(int batch, const char* to, const char* from, const void* data, std::size_t size,
                   std::size_t out_size, std::size_t skip_unit = 0, std::size_t mark_unit = 1) {
  return Batched(batch, [descriptor = OpenIconv(to, from), data, size, skip_unit, mark_unit,
                         out = std::vector<char>(out_size)]() mutable {
    IconvWholeOnce(descriptor.get(), data, size, out, skip_unit, mark_unit);
    benchmark::DoNotOptimize(out.data());
  });
}

// The peer's text, for a set-up that checks both sides give the same.
std::string IconvWholeText(const char* to, const char* from, const void* data, std::size_t size,
                           std::size_t out_size, std::size_t skip_unit, std::size_t mark_unit) {
  const std::shared_ptr<void> descriptor = OpenIconv(to, from);
  std::vector<char> out(out_size);
  return std::string(out.data(), IconvWholeOnce(descriptor.get(), data, size, out, skip_unit, mark_unit));
}

side RawIconvDecode(const sample& s, int batch) {
  return RawIconvLoop<std::wstring, 1024>(batch, "UCS-4LE//IGNORE", "UTF-8", s.utf8.data(), s.utf8.size());
}

side RawIconvEncode(const sample& s, int batch) {
  return RawIconvLoop<std::string, 512>(batch, "UTF-8//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4);
}

// Both sides of a case with faults give the same text, or the program
// ends: the peer does the work the converter does.
void CheckSameDecoding(TTextConv& conv, const sample& s) {
  wstringEx ours;
  conv.AppendMBtoWC(ours, stringEx(s.utf8.data(), s.utf8.size()));
  const std::string theirs = IconvWholeText("UCS-4LE//IGNORE", "UTF-8", s.utf8.data(), s.utf8.size(),
                                            s.utf8.size() * 4 + 4, 1, 4);
  Check(theirs.size() == ours.length() * 4 && std::equal(theirs.begin(), theirs.end(),
                                                        reinterpret_cast<const char*>(ours.data())),
        "decoded by the peer", s);
}

void CheckSameEncoding(TTextConv& conv, const sample& s, const char* to) {
  stringEx ours;
  conv.WCtoMB(ours, Wide(s));
  const std::string theirs = IconvWholeText(to, "UCS-4LE", s.points.data(), s.points.size() * 4, s.points.size() + 8,
                                            4, 1);
  Check(theirs == std::string(ours.data() ? ours.data() : "", ours.length()), "encoded by the peer", s);
}

// --- Raw ICU: measure, then convert ---------------------------------------------------

std::shared_ptr<UConverter> OpenIcu() {
  UErrorCode error = U_ZERO_ERROR;
  return std::shared_ptr<UConverter>(ucnv_open("UTF-8", &error), &ucnv_close);
}

side RawIcuDecode(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), &s, units = std::vector<UChar>(s.utf8.size() * 2 + 1)]() mutable {
    UErrorCode error = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(s.utf8.size());
    const int32_t n = ucnv_toUChars(converter.get(), nullptr, 0, s.utf8.data(), length, &error);
    error = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), units.data(), n + 1, s.utf8.data(), length, &error);
    benchmark::DoNotOptimize(units.data());
  });
}

side RawIcuEncode(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), units = std::u16string(s.points.begin(), s.points.end()),  // BMP
                         out = std::vector<char>(s.utf8.size() + 1)]() mutable {
    UErrorCode error = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(units.size());
    const int32_t n = ucnv_fromUChars(converter.get(), nullptr, 0, units.data(), length, &error);
    error = U_ZERO_ERROR;
    ucnv_fromUChars(converter.get(), out.data(), n + 1, units.data(), length, &error);
    benchmark::DoNotOptimize(out.data());
  });
}

// One call into room enough, as a caller that knows the most the text can
// take: the least ICU's calls can do.
side RawIcuDecodeRoom(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), &s, units = std::vector<UChar>(s.utf8.size() + 16)]() mutable {
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), s.utf8.data(),
                  static_cast<int32_t>(s.utf8.size()), &error);
    benchmark::DoNotOptimize(units.data());
  });
}

side RawIcuEncodeRoom(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), units = std::u16string(s.points.begin(), s.points.end()),  // BMP
                         out = std::vector<char>(s.points.size() * 3 + 16)]() mutable {
    UErrorCode error = U_ZERO_ERROR;
    ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()), units.data(),
                    static_cast<int32_t>(units.size()), &error);
    benchmark::DoNotOptimize(out.data());
  });
}

// The ICU converter's rules alone at that speed: each conversion holds the
// object's lock, and ICU takes and gives UTF-16 while wide text has 4
// bytes a character, so the text passes through a buffer of units.
side RuleIcuDecode(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), &s, lock = std::make_shared<CFastLock>(),
                         units = std::vector<UChar>(s.utf8.size() + 16),
                         out = std::vector<wchar_t>(s.utf8.size() + 16)]() mutable {
    CFastLockGuard guard(*lock);
    UErrorCode error = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), s.utf8.data(),
                                    static_cast<int32_t>(s.utf8.size()), &error);
    for (int32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<wchar_t>(units[static_cast<std::size_t>(i)]);
    benchmark::DoNotOptimize(out.data());
  });
}

side RuleIcuEncode(const sample& s, int batch) {
  return Batched(batch, [converter = OpenIcu(), lock = std::make_shared<CFastLock>(),
                         wide = std::wstring(s.points.begin(), s.points.end()),
                         units = std::vector<UChar>(s.points.size()),
                         out = std::vector<char>(s.points.size() * 3 + 16)]() mutable {
    CFastLockGuard guard(*lock);
    for (std::size_t i = 0; i < wide.size(); ++i) units[i] = static_cast<UChar>(wide[i]);  // all in the BMP
    UErrorCode error = U_ZERO_ERROR;
    ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()), units.data(),
                    static_cast<int32_t>(units.size()), &error);
    benchmark::DoNotOptimize(out.data());
  });
}

// --- Raw C library in C.UTF-8: into room enough ----------------------------------------

side RawMbsrtowcs(const sample& s, int batch) {
  return Batched(batch, [&s, out = std::vector<wchar_t>(s.utf8.size() + 1)]() mutable {
    const char* in = s.utf8.c_str();
    std::mbstate_t conversion{};
    benchmark::DoNotOptimize(std::mbsrtowcs(out.data(), &in, out.size(), &conversion));
    benchmark::DoNotOptimize(out.data());
  });
}

side RawWcsrtombs(const sample& s, int batch) {
  return Batched(batch, [wide = std::wstring(s.points.begin(), s.points.end()),
                         out = std::vector<char>(s.utf8.size() + 1)]() mutable {
    const wchar_t* in = wide.c_str();
    std::mbstate_t conversion{};
    benchmark::DoNotOptimize(std::wcsrtombs(out.data(), &in, out.size(), &conversion));
    benchmark::DoNotOptimize(out.data());
  });
}

// --- Rules alone ------------------------------------------------------------------------
// The returning conversion functions follow two rules of the library's
// design: every conversion goes through the calling thread's converter,
// an object reached through a thread slot (a record's field, a virtual
// call), and the result is a new string with a block of its own. Alone,
// at the C library's speed: a converter object in a slot's record whose
// virtual call converts with mbsrtowcs/wcsrtombs into a new block, which
// the caller frees.

class RuleConverter {
 public:
  virtual ~RuleConverter() = default;
  virtual wchar_t* Decode(const char* in, std::size_t size) const;
  virtual char* Encode(const wchar_t* in, std::size_t size) const;
};

wchar_t* RuleConverter::Decode(const char* in, std::size_t size) const {
  auto* block = static_cast<wchar_t*>(std::malloc((size + 1) * sizeof(wchar_t)));
  std::mbstate_t conversion{};
  std::mbsrtowcs(block, &in, size + 1, &conversion);
  return block;
}

char* RuleConverter::Encode(const wchar_t* in, std::size_t size) const {
  auto* block = static_cast<char*>(std::malloc(size + 1));
  std::mbstate_t conversion{};
  std::wcsrtombs(block, &in, size + 1, &conversion);
  return block;
}

struct rule_record {
  RuleConverter* converter = nullptr;
};

const RuleConverter* RuleThreadConverter() {
  static CGlobalTlsSlot slot;
  auto* record = static_cast<rule_record*>(slot.GetValue());
  if (!record) [[unlikely]] {
    record = new rule_record{new RuleConverter};
    slot.SetValue(record);
  }
  return record->converter;
}

side RuleDecode(const sample& s, int batch) {
  return Batched(batch, [&s] {
    wchar_t* block = RuleThreadConverter()->Decode(s.utf8.c_str(), s.utf8.size());
    benchmark::DoNotOptimize(block);
    std::free(block);
  });
}

side RuleEncode(const sample& s, int batch) {
  return Batched(batch, [wide = std::wstring(s.points.begin(), s.points.end()), bytes = s.utf8.size()] {
    char* block = RuleThreadConverter()->Encode(wide.c_str(), bytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  });
}

// --- Cases ------------------------------------------------------------------------------

struct peer {
  std::string name;
  side_maker make;
};

// The ratios of the run, kept for the table at the end: case, peer, ratio.
std::vector<std::pair<std::string, std::string>>& Table() {
  static std::vector<std::pair<std::string, std::string>> rows;
  return rows;
}

// Short texts run many times a turn; long ones once.
int BatchOf(const sample& s) { return s.utf8.size() < 1024 ? 256 : 1; }

// Ours and up to two peers in turns; counters per call, the library's
// allocations per call when `mallocs` is set.
void RunCase(benchmark::State& state, const sample& s, const side_maker& ours_make,
             const std::vector<peer>& peers, bool mallocs) {
  const int batch = BatchOf(s);
  std::uint64_t own_mallocs = 0;
  const side ours_side = ours_make(s, batch);
  const side ours = [&] {
    const std::uint64_t before = malloc_calls;
    ours_side();
    own_mallocs += malloc_calls - before;
  };
  std::vector<side> theirs;
  for (const peer& p : peers) theirs.push_back(p.make(s, batch));
  std::vector<double> seconds;
  if (theirs.size() == 1) {
    const auto [a, b] = bench::TimeInTurns(state, ours, theirs[0]);
    seconds = {a, b};
  } else if (theirs.size() == 2) {
    const auto [a, b, c] = bench::TimeInTurns(state, ours, theirs[0], theirs[1]);
    seconds = {a, b, c};
  } else {
    const auto [a, b, c, d] = bench::TimeInTurns(state, ours, theirs[0], theirs[1], theirs[2]);
    seconds = {a, b, c, d};
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["velk_ms"] = seconds[0] * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = seconds[0] * 1e9 / calls;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    state.counters[peers[i].name + "_ns"] = seconds[i + 1] * 1e9 / calls;
    const bool rule = peers[i].name.starts_with("rule_");
    state.counters[rule ? "vs_rule" : "vs_" + peers[i].name] = seconds[0] / seconds[i + 1];
  }
  // A rule alone against each peer, when the case has one.
  for (std::size_t r = 0; r < peers.size(); ++r) {
    if (!peers[r].name.starts_with("rule_")) continue;
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (!peers[i].name.starts_with("rule_"))
        state.counters["rule_vs_" + peers[i].name] = seconds[r + 1] / seconds[i + 1];
  }
  if (mallocs) state.counters["mallocs"] = static_cast<double>(own_mallocs) / calls;
  state.SetBytesProcessed(static_cast<std::int64_t>(calls * static_cast<double>(s.utf8.size())));
}

// One case per sample: `ours` against its peers in turns.
void Register(const std::string& ours, side_maker ours_make, std::vector<peer> peers, bool mallocs = false,
              bool long_only = false) {
  for (const sample& s : Samples()) {
    if (long_only && s.utf8.size() < 1024) continue;
    const std::string name = ours + "/" + s.name;
    for (const peer& p : peers)
      Table().emplace_back(name, p.name.starts_with("rule_") ? "vs_rule" : "vs_" + p.name);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&s, ours_make, peers, mallocs](benchmark::State& state) {
                                   RunCase(state, s, ours_make, peers, mallocs);
                                 })
        ->UseManualTime();
  }
}

void RegisterBackEnds() {
  static CTextLibIConv iconv_conv{stringEx("UTF-8")};
  static CTextLibIcu icu_conv{stringEx("UTF-8")};
  Register("IConv_AppendMBtoWC", Decode(iconv_conv, true),
           {{"raw_iconv_decode", &RawIconvDecode},
            {"raw_iconv_decode_whole", [](const sample& s, int batch) {
               return RawIconvWhole(batch, "UCS-4LE//IGNORE", "UTF-8", s.utf8.data(), s.utf8.size(),
                                    s.utf8.size() * 4 + 4);
             }}});
  Register("IConv_WCtoMB", Encode(iconv_conv, true),
           {{"raw_iconv_encode", &RawIconvEncode},
            {"raw_iconv_encode_whole", [](const sample& s, int batch) {
               return RawIconvWhole(batch, "UTF-8//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4,
                                    s.utf8.size() + 8);
             }}});
  // A single-byte encoding, where the converter makes one call over text
  // without a fault: the samples' bytes read as KOI8-R (every byte is a
  // character there); ISO-8859-1 for the way back (CJK has faults there,
  // and goes through the chunks).
  static CTextLibIConv koi8_conv{stringEx("KOI8-R")};
  static CTextLibIConv latin1_conv{stringEx("ISO-8859-1")};
  Register("IConv_KOI8R_AppendMBtoWC", Decode(koi8_conv, false),
           {{"raw_iconv_koi8r_decode_whole", [](const sample& s, int batch) {
              return RawIconvWhole(batch, "UCS-4LE//IGNORE", "KOI8-R", s.utf8.data(), s.utf8.size(),
                                   s.utf8.size() * 4 + 4);
            }}});
  // CJK has no character in Latin-1: the converter's text is one '?' per
  // call that writes nothing, and so is the peer's (iconv -c alone writes
  // nothing at all).
  Register("IConv_Latin1_WCtoMB", Encode(latin1_conv, false),
           {{"raw_iconv_latin1_encode_whole", [](const sample& s, int batch) {
              CheckSameEncoding(latin1_conv, s, "ISO-8859-1//IGNORE");
              return RawIconvWhole(batch, "ISO-8859-1//IGNORE", "UCS-4LE", s.points.data(), s.points.size() * 4,
                                   s.points.size() + 8, 4);
            }}});
  // Text with faults: a byte UTF-8 lacks, and a character Latin-1 lacks,
  // every 1,024 units (once in the short texts).
  Register("IConv_AppendMBtoWC_faulty", Decode(iconv_conv, false, true),
           {{"raw_iconv_decode_faulty", [](const sample& s, int batch) {
              const sample& f = Faulty(s);
              CheckSameDecoding(iconv_conv, f);
              return RawIconvWhole(batch, "UCS-4LE//IGNORE", "UTF-8", f.utf8.data(), f.utf8.size(),
                                   f.utf8.size() * 4 + 4, 1, 4);
            }}});
  Register("IConv_Latin1_WCtoMB_faulty", Encode(latin1_conv, false, true),
           {{"raw_iconv_latin1_encode_faulty", [](const sample& s, int batch) {
              const sample& f = Faulty(s);
              CheckSameEncoding(latin1_conv, f, "ISO-8859-1//IGNORE");
              return RawIconvWhole(batch, "ISO-8859-1//IGNORE", "UCS-4LE", f.points.data(), f.points.size() * 4,
                                   f.points.size() + 8, 4);
            }}});
  Register("Icu_AppendMBtoWC", Decode(icu_conv, true),
           {{"raw_ucnv_toUChars", &RawIcuDecode},
            {"raw_ucnv_toUChars_room", &RawIcuDecodeRoom},
            {"rule_lock_utf16", &RuleIcuDecode}});
  Register("Icu_WCtoMB", Encode(icu_conv, true),
           {{"raw_ucnv_fromUChars", &RawIcuEncode},
            {"raw_ucnv_fromUChars_room", &RawIcuEncodeRoom},
            {"rule_lock_utf16", &RuleIcuEncode}});
}

// --- The conversion functions -----------------------------------------------------------

template <class Convert>
side_maker FromNarrow(Convert convert) {
  return [convert](const sample& s, int batch) {
    return Batched(batch, [convert, in = stringEx(s.utf8.data(), s.utf8.size())] {
      wstringEx out = convert(in);
      benchmark::DoNotOptimize(out.data());
    });
  };
}

template <class Convert>
side_maker FromWide(Convert convert) {
  return [convert](const sample& s, int batch) {
    return Batched(batch, [convert, in = Wide(s)] {
      stringEx out = convert(in);
      benchmark::DoNotOptimize(out.data());
    });
  };
}

void RegisterConversions() {
  const std::vector<peer> decoders = {{"raw_iconv_decode", &RawIconvDecode},
                                      {"raw_mbsrtowcs", &RawMbsrtowcs},
                                      {"rule_slot_new_block", &RuleDecode}};
  const std::vector<peer> encoders = {{"raw_iconv_encode", &RawIconvEncode},
                                      {"raw_wcsrtombs", &RawWcsrtombs},
                                      {"rule_slot_new_block", &RuleEncode}};
  using narrow_form = wstringEx (*)(const stringEx&);
  using wide_form = stringEx (*)(const wstringEx&);
  Register("ToWide", FromNarrow(narrow_form{&ToWide}), decoders, true);
  Register("Utf8ToWide", FromNarrow(narrow_form{&Utf8ToWide}), decoders, true);
  Register("ToMbcs", FromWide(wide_form{&ToMbcs}), encoders, true);
  Register("WideToUtf8", FromWide(wide_form{&WideToUtf8}), encoders, true);
}

// Narrow text that a conversion passes on as it is: a shared copy, no lock,
// no allocation once the thread has its converter; against copying the
// string.
template <class Pass>
void PassedOn(benchmark::State& state, std::size_t size, Pass pass) {
  constexpr int batch = 256;
  const stringEx text(std::string(size, 'a').c_str());
  pass(text);  // the thread's converters are made here
  std::uint64_t own_mallocs = 0;
  const auto [ours, copy] = bench::TimeInTurns(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        for (int i = 0; i < batch; ++i) {
          stringEx passed = pass(text);
          benchmark::DoNotOptimize(passed.data());
        }
        own_mallocs += malloc_calls - before;
      },
      [&] {
        for (int i = 0; i < batch; ++i) {
          stringEx copied = text;
          benchmark::DoNotOptimize(copied.data());
        }
      });
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["velk_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = ours * 1e9 / calls;
  state.counters["copy_stringEx_ns"] = copy * 1e9 / calls;
  state.counters["vs_copy_stringEx"] = ours / copy;
  state.counters["mallocs"] = static_cast<double>(own_mallocs) / calls;
}

void BM_ToMbcs_narrow64(benchmark::State& state) {
  PassedOn(state, 64, [](const stringEx& text) { return ToMbcs(text); });
}
BENCHMARK(BM_ToMbcs_narrow64)->UseManualTime();

void BM_Utf8ToMbcs_utf8_default64K(benchmark::State& state) {
  PassedOn(state, 64 * 1024, [](const stringEx& text) { return Utf8ToMbcs(text); });
}
BENCHMARK(BM_Utf8ToMbcs_utf8_default64K)->UseManualTime();

// The ratio counters of every case, the medians where there are
// repetitions.
class TableReporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        for (const auto& [name, counter] : run.counters) ratios_[run.run_name.function_name][name] = counter.value;
    RatioReporter::ReportRuns(runs);
  }

  void PrintTable(const std::vector<std::pair<std::string, std::string>>& rows) const {
    std::printf("\nIn turns (library / peer, below 1: the library is faster):\n");
    for (const auto& [name, ratio] : rows) {
      const auto run = ratios_.find(name);
      if (run == ratios_.end()) continue;
      const auto value = run->second.find(ratio);
      if (value == run->second.end()) continue;
      std::printf("  %-40s %-36s %.3f\n", name.c_str(), ratio.c_str(), value->second);
      // The rule alone against the case's peers.
      if (ratio == "vs_rule")
        for (const auto& [counter, rule_ratio] : run->second)
          if (counter.starts_with("rule_vs_"))
            std::printf("  %-40s %-36s %.3f\n", name.c_str(), counter.c_str(), rule_ratio);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  // The conversion functions in C.UTF-8 with every back end allowed.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "VELK_DEFAULT_MBCS", "VELK_TEXTCONV_IGNORE_LIST"}) unsetenv(name);
  setenv("LANG", "C.UTF-8", 1);
  GetThreadConv();  // also sets the C library's locale, for its peers
  CTextLibIcu::SetLibVersion(stringEx("72"));  // the installed ICU
  RegisterBackEnds();
  RegisterConversions();
  Table().emplace_back("BM_ToMbcs_narrow64", "vs_copy_stringEx");
  Table().emplace_back("BM_Utf8ToMbcs_utf8_default64K", "vs_copy_stringEx");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable(Table());
  benchmark::Shutdown();
  return 0;
}
