// Fuzz target: the 8-bit regex engine on any pattern and text. The first
// byte picks the syntax and options, the pattern runs to the first NUL and
// the text is the rest. Compiling either fails with a result code or gives
// a record that matches in bounds: every reported span lies inside the
// text, in order, and the whole match holds its groups' spans. The input's
// size picks the processor form it is compiled and matched in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_cpu_form.h"
#include "regex/rx_common.h"
#include "regex/rx_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velk;
  if (size == 0) return 0;
  ForceCpuFormOfInput(size);
  static constexpr int kSyntax[4] = {RX_BASIC, RX_EXTENDED, RX_ADVANCED, RX_LITERAL};
  const int mode = data[0];
  int cflags = kSyntax[mode & 3];
  if (mode & 0x04) cflags |= RX_ICASE;
  if (mode & 0x08) cflags |= RX_NEWLINE;
  if (mode & 0x10) cflags |= RX_NOSUB;
  if (mode & 0x20) cflags |= RX_EXPANDED;
  const int eflags = (mode & 0x40 ? RX_NOT_BOL : 0) | (mode & 0x80 ? RX_NOT_EOL : 0);
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const std::size_t rest_size = size - 1;
  const void* nul = std::memchr(rest, 0, rest_size);
  const std::size_t pattern_size = nul != nullptr ? static_cast<const char*>(nul) - rest : rest_size;
  const std::size_t text_size = nul != nullptr ? rest_size - pattern_size - 1 : 0;
  // Exactly sized copies, so the sanitizer sees any read beyond either.
  char* pattern = static_cast<char*>(std::malloc(pattern_size + 1));
  char* text = static_cast<char*>(std::malloc(text_size + 1));
  std::memcpy(pattern, rest, pattern_size);
  if (text_size != 0) std::memcpy(text, rest + pattern_size + 1, text_size);

  // A tenth of the work budget: patterns past it are refused the same way,
  // ten times sooner (a whole budget takes about a second under the
  // sanitizers, the time-out of one input).
  IMPL::rx_compile_work_limit = IMPL::RX_MAX_COMPILE_WORK / 10;
  // A hundredth of a search's room beyond its linear part, for the same
  // reason: a back-reference search that runs to the bound (some seconds
  // by default, half a minute under the sanitizers) stops with its own
  // code well within the time-out of one input.
  RxSetSearchSteps(RX_SEARCH_STEPS_PER_UNIT / 100);
  RxRecord record{};
  if (RxCompile(&record, pattern, pattern_size, cflags) == RX_OK) {
    RxMatch m[10];
    const int rc = RxExecute(&record, text, text_size, nullptr, 10, m, eflags);
    if (rc == RX_OK && !(cflags & RX_NOSUB)) {
      const auto n = static_cast<int64_t>(text_size);
      if (m[0].start < 0 || m[0].start > m[0].end || m[0].end > n) std::abort();
      for (int i = 1; i < 10; i++) {
        if (m[i].start == -1 && m[i].end == -1) continue;
        if (m[i].start < m[0].start || m[i].start > m[i].end || m[i].end > m[0].end) std::abort();
      }
    } else if (rc != RX_OK && rc != RX_ERR_NOMATCH && rc != RX_ERR_MEMORY && rc != RX_ERR_STOPPED) {
      std::abort();
    }
    RxFree(&record);
  }
  std::free(pattern);
  std::free(text);
  return 0;
}
