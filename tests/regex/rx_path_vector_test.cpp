// The 8-bit automaton's path checked sixteen steps at a time (rx_dfa.h):
// each step's bytes are compared with the least and the greatest it takes,
// so a bracket with a hole ("[ac]", "[a-ce-g]") is told only by the test of
// the hole at its own step. A path of 16 to 64 steps (and one longer than a
// path goes) has such a bracket at one step, or at every step, and the
// text a byte inside the hole at that step: the engine with its vector
// step, the engine taking the path step by step (the portable form) and
// the C library's regexec must agree.
#include <gtest/gtest.h>
#include <regex.h>

#include <iterator>
#include <string>
#include <vector>

#include "cpu_forms.h"
#include "regex/rx_dfa.h"
#include "string/sanitizer_build.h"
#include "rx_test_util.h"

using namespace Velk;

namespace {

struct Hole {
  const char* bracket;
  char inside;  // a byte of the hole
  char taken;   // a byte the bracket takes
};

const Hole holes[] = {{"[ac]", 'b', 'c'}, {"[a-ce-g]", 'd', 'a'}, {"[0-46-9]", '5', '9'}, {"[^m]", 'm', 'n'}};

// The outcome of one run: the code and the whole match's span.
struct Outcome {
  int rc;
  RxMatch span;
  bool operator==(const Outcome& o) const {
    return rc == o.rc && (rc != RX_OK || (span.start == o.span.start && span.end == o.span.end));
  }
};

std::string Shown(const Outcome& o) {
  return o.rc == RX_OK ? std::to_string(o.span.start) + "-" + std::to_string(o.span.end)
                       : "code " + std::to_string(o.rc);
}

Outcome Libc(const std::string& pattern, const std::string& text) {
  regex_t posix;
  EXPECT_EQ(regcomp(&posix, pattern.c_str(), REG_EXTENDED), 0) << pattern;
  regmatch_t pm[1];
  pm[0].rm_so = 0;
  pm[0].rm_eo = static_cast<regoff_t>(text.size());
  const int rc = regexec(&posix, text.c_str(), 1, pm, REG_STARTEND);
  regfree(&posix);
  return rc == 0 ? Outcome{RX_OK, {pm[0].rm_so, pm[0].rm_eo}} : Outcome{RX_ERR_NOMATCH, {-1, -1}};
}

// Whether one of the record's kept automata checks a path in vector steps
// with at least one step by its hole.
bool TookVectorSteps(const rxtest::Compiled& rx) {
  const IMPL::RxInnards<char>* g = rx.innards();
  for (size_t slot = 0; slot < g->ncached; slot++) {
    const IMPL::RxDfa<char>* d = g->cached[slot].load();
    if (d != nullptr && d->path_state == 1 && d->path_blocks > 0 && d->path_gappy > 0) return true;
  }
  return false;
}

// Each text run on a record compiled in one form: the span alone, then
// every group (a run that dissects), then the existence alone.
std::vector<Outcome> RunAll(const std::string& pattern, const std::vector<std::string>& texts, bool* vector_steps) {
  rxtest::Compiled rx(pattern, RX_EXTENDED);
  EXPECT_EQ(rx.rc, RX_OK) << pattern;
  std::vector<Outcome> out;
  if (rx.rc != RX_OK) return out;
  std::vector<RxMatch> groups(rx.rec.subexp_count + 1);
  for (const std::string& text : texts) {
    Outcome span{0, {-7, -7}};
    span.rc = rx.Run(text, 1, &span.span, RX_COUNTED);
    out.push_back(span);
    Outcome all{0, {-7, -7}};
    all.rc = rx.Run(text, groups.size(), groups.data(), RX_COUNTED);
    all.span = groups[0];
    out.push_back(all);
    out.push_back(Outcome{rx.Run(text, 0, nullptr, RX_COUNTED), {-1, -1}});
  }
  if (vector_steps != nullptr) *vector_steps = TookVectorSteps(rx);
  return out;
}

// Paths of one to four whole blocks, of a last block overlapping the one
// before by 1, 8 or 15 steps, and one cut at 64 steps (under a sanitizer,
// where each run costs several times more, fewer of them).
#ifdef VELK_SANITIZED
const int path_steps[] = {16, 17, 31, 33, 48, 64, 70};
#else
const int path_steps[] = {16, 17, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 70};
#endif

TEST(RxPathVectorStep, HolesAtEveryStepAgreeWithTheStepByStepPathAndTheCLibrary) {
  int patterns = 0, vector_runs = 0, failures = 0;
  for (const int steps : path_steps) {
    for (const bool every : {false, true}) {
      for (int at = 0; at < steps && failures < 10; at++) {
        const Hole& hole = holes[static_cast<size_t>(at + steps) % std::size(holes)];
        // The other steps take a digit or one byte of their own; with
        // `every`, each takes the bracket.
        std::string pattern = at % 2 ? "^" : "";
        std::string follows;  // a text that follows the path
        for (int i = 0; i < steps; i++) {
          if (every || i == at) {
            pattern += hole.bracket;
            follows += hole.taken;
          } else if (i % 3 == 0) {
            pattern += "[0-9]";
            follows += static_cast<char>('0' + i % 10);
          } else {
            const char c = "xyz:-"[i % 5];
            pattern += c;
            follows += c;
          }
        }
        pattern += "(x|y)*";
        std::string off = follows;
        off[at] = hole.inside;
        // Off the path at its start; off it, then on it after junk; off it
        // after junk, then on it at once; on it, with a byte after.
        const std::vector<std::string> texts = {off, off + "-" + follows, "::" + off + follows, follows + "x"};
        bool vector_steps = false;
        const std::vector<Outcome> vector_form = RunAll(pattern, texts, &vector_steps);
        std::vector<Outcome> step_form;
        {
          const scoped_cpu_form portable(IMPL::CPU_FORM::portable);
          step_form = RunAll(pattern, texts, nullptr);
        }
        patterns++;
        vector_runs += vector_steps ? 1 : 0;
        ASSERT_EQ(vector_form.size(), 3 * texts.size());
        ASSERT_EQ(step_form.size(), 3 * texts.size());
        for (size_t t = 0; t < texts.size(); t++) {
          const Outcome libc = Libc(pattern, texts[t]);
          for (size_t r = 0; r < 3; r++) {
            const Outcome& v = vector_form[3 * t + r];
            const Outcome& s = step_form[3 * t + r];
            // The existence run has no span to compare.
            const Outcome want = r == 2 ? Outcome{libc.rc, {-1, -1}} : libc;
            if (v == want && s == want) continue;
            ADD_FAILURE() << "/" << pattern << "/ on \"" << texts[t] << "\" (run " << r << "): vector steps "
                          << Shown(v) << ", step by step " << Shown(s) << ", libc " << Shown(want);
            failures++;
          }
        }
      }
    }
  }
  // The vector step must have been taken (where the processor has SSE2,
  // the x86-64 baseline), or nothing above tested it.
  if (IMPL::CpuForm() != IMPL::CPU_FORM::portable) {
    EXPECT_GT(vector_runs, patterns * 9 / 10) << patterns;
  }
}

}  // namespace
