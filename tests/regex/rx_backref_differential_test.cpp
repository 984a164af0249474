// Back-references against the C library's regexec, in the basic syntax:
// fixed cases where a later back-reference fails until the repeated group
// before it takes another split of the text, starred back-references, then
// random patterns of groups, repetitions and (repeated) back-references
// over texts of few letters. Both must agree on match or no match and on
// the whole match's span. regexec is wrong on some of these patterns, and
// takes exponential time or overflows its stack on others, so the test's
// own matcher (every way of matching, tried one by one) decides where the
// two differ or regexec gives no answer. The seed is fixed; VELK_RX_REF_ROUNDS and
// VELK_RX_REF_SEED run more by hand.
#include <gtest/gtest.h>
#include <regex.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rx_test_util.h"

using namespace Velk;

namespace {

std::string Shown(bool ok, int64_t s, int64_t e) {
  return ok ? std::to_string(s) + "-" + std::to_string(e) : std::string("no match");
}

// The engine's whole match, "no match", or its refusal or error code.
std::string EngineSays(const std::string& pattern, const std::string& text) {
  rxtest::Compiled rx(pattern, RX_BASIC);
  if (rx.rc != RX_OK) return "refused, code " + std::to_string(rx.rc);
  std::vector<RxMatch> m(rx.rec.subexp_count + 1, RxMatch{-7, -7});
  const int rc = rx.Run(text, m.size(), m.data());
  if (rc != RX_OK && rc != RX_ERR_NOMATCH) return "code " + std::to_string(rc);
  return Shown(rc == RX_OK, m[0].start, m[0].end);
}

// regexec's whole match, or "refused" when regcomp refuses the pattern.
std::string RegexecSays(const std::string& pattern, const std::string& text) {
  regex_t posix;
  if (regcomp(&posix, pattern.c_str(), 0) != 0) return "refused";
  regmatch_t pm[1];
  const int rc = regexec(&posix, text.c_str(), 1, pm, 0);
  regfree(&posix);
  return Shown(rc == 0, pm[0].rm_so, pm[0].rm_eo);
}

using Cases = std::vector<std::pair<std::string, std::string>>;  // pattern, text

// RegexecSays over many cases in a child process, so that a case on which
// regexec takes exponential time or overflows its stack (it does both on
// some of these patterns) can neither hold up nor end the test: such a
// case is left empty and a new child takes the cases after it.
std::vector<std::string> RegexecAll(const Cases& cases, int deadline_ms) {
  std::vector<std::string> answers(cases.size());
  size_t next = 0;
  while (next < cases.size()) {
    int fd[2];
    if (pipe(fd) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return answers;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      for (size_t i = next; i < cases.size(); i++) {
        const std::string line = RegexecSays(cases[i].first, cases[i].second) + "\n";
        if (write(fd[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
      }
      _exit(0);
    }
    close(fd[1]);
    if (pid < 0) {
      close(fd[0]);
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return answers;
    }
    std::string got;
    bool gave_up = false;
    while (next < cases.size()) {
      pollfd p{fd[0], POLLIN, 0};
      const int ready = poll(&p, 1, deadline_ms);
      if (ready < 0 && errno == EINTR) continue;
      char chunk[4096];
      const ssize_t n = ready > 0 ? read(fd[0], chunk, sizeof chunk) : -1;
      if (n < 0 && ready > 0 && errno == EINTR) continue;
      if (n <= 0) {  // overran, or ended before its last answer
        gave_up = true;
        break;
      }
      got.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1))
        answers[next++] = got.substr(0, nl);
    }
    close(fd[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (gave_up) next++;
  }
  return answers;
}

// Match or no match and the whole span of both engines; empty when equal.
std::string Disagreement(const std::string& pattern, const std::string& text) {
  const std::string want = RegexecSays(pattern, text);
  if (want == "refused") return {};
  const std::string got = EngineSays(pattern, text);
  return want == got ? std::string() : "regexec " + want + ", engine " + got;
}

// The test's own matcher for the generated patterns: letters, groups,
// back-references, '*' and "\{0,2\}" in the basic syntax. It tries every
// way the pattern can match a span. A pass of a repeated group starts with
// the groups inside it unset; the last pass is the one that captures; a
// back-reference to a group without a capture matches nothing.
class RefMatcher {
 public:
  explicit RefMatcher(const std::string& pattern) {
    size_t i = 0;
    seq_ = Parse(pattern, i);
    ok_ = ok_ && i == pattern.size();
  }
  bool ok() const { return ok_; }

  // The leftmost-longest match.
  std::string Find(const std::string& text) {
    text_ = &text;
    for (size_t b = 0; b <= text.size(); b++)
      for (size_t e = text.size() + 1; e-- > b;) {
        caps_.assign(static_cast<size_t>(groups_) + 1, {-1, -1});
        if (Seq(seq_, 0, b, [&](size_t p) { return p == e; }))
          return Shown(true, static_cast<int64_t>(b), static_cast<int64_t>(e));
      }
    return Shown(false, 0, 0);
  }

 private:
  struct Piece {
    char kind;  // 'c' letter, 'g' group, 'b' back-reference
    char c;
    int group;
    int last;  // a group: the last group inside it
    int min, max;  // max -1: unbounded
    std::vector<Piece> body;
  };
  using Next = std::function<bool(size_t)>;

  std::vector<Piece> Parse(const std::string& p, size_t& i) {
    std::vector<Piece> seq;
    while (i < p.size() && p.compare(i, 2, "\\)") != 0) {
      Piece x{'c', 0, 0, 0, 1, 1, {}};
      if (p.compare(i, 2, "\\(") == 0) {
        i += 2;
        x.kind = 'g';
        x.group = ++groups_;
        x.body = Parse(p, i);
        x.last = groups_;
        if (p.compare(i, 2, "\\)") != 0) ok_ = false;
        i += 2;
      } else if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9') {
        x.kind = 'b';
        x.group = p[i + 1] - '0';
        i += 2;
      } else if (p[i] == '\\' || p[i] == '*') {
        ok_ = false;
        return seq;
      } else {
        x.c = p[i++];
      }
      if (i < p.size() && p[i] == '*') {
        x.min = 0;
        x.max = -1;
        i++;
      } else if (p.compare(i, 7, "\\{0,2\\}") == 0) {
        x.min = 0;
        x.max = 2;
        i += 7;
      }
      seq.push_back(std::move(x));
    }
    return seq;
  }

  bool Seq(const std::vector<Piece>& seq, size_t k, size_t pos, const Next& next) {
    if (k == seq.size()) return next(pos);
    return Rep(seq[k], pos, 0, [&](size_t p) { return Seq(seq, k + 1, p, next); });
  }

  // Passes of a piece from the count made so far. An empty pass ends the
  // repetition: further passes could start where it did, and as many empty
  // ones as the least count needs are as good as one.
  bool Rep(const Piece& x, size_t pos, int count, const Next& next) {
    if (count >= x.min && next(pos)) return true;
    if (x.max != -1 && count >= x.max) return false;
    return One(x, pos, [&](size_t p) { return p == pos ? next(p) : Rep(x, p, count + 1, next); });
  }

  bool One(const Piece& x, size_t pos, const Next& next) {
    const std::string& t = *text_;
    if (x.kind == 'c') return pos < t.size() && t[pos] == x.c && next(pos + 1);
    if (x.kind == 'b') {
      if (static_cast<size_t>(x.group) >= caps_.size() || caps_[x.group].first < 0) return false;
      const auto [s, e] = caps_[x.group];
      const size_t len = static_cast<size_t>(e - s);
      return pos + len <= t.size() && t.compare(pos, len, t, static_cast<size_t>(s), len) == 0 && next(pos + len);
    }
    const auto saved = caps_;
    for (int g = x.group; g <= x.last; g++) caps_[g] = {-1, -1};
    const bool ok = Seq(x.body, 0, pos, [&](size_t p) {
      const auto own = caps_[x.group];
      caps_[x.group] = {static_cast<int>(pos), static_cast<int>(p)};
      if (next(p)) return true;
      caps_[x.group] = own;
      return false;
    });
    if (!ok) caps_ = saved;
    return ok;
  }

  std::vector<Piece> seq_;
  int groups_ = 0;
  bool ok_ = true;
  const std::string* text_ = nullptr;
  std::vector<std::pair<int, int>> caps_;
};

TEST(RxBackrefDifferential, RepeatedGroupsTryOtherSplits) {
  const char* const cases[][2] = {
      {"\\(a*\\)*\\(x\\)\\(\\1\\)\\(x\\)", "axax"},
      {"\\(a*\\)*\\(x\\)\\(\\1\\)", "axa"},
      {"\\(a*\\)*\\(x\\)\\(\\1\\)", "aaxaa"},
      {"\\(a*\\)\\(b\\)*\\1", "aabaa"},
      {"\\(ab*\\)*\\1c", "ababc"},
      {"\\(a*\\)*b\\1", "aaba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreement(c[0], c[1]), "") << c[0] << " on \"" << c[1] << "\"";
}

// A starred back-reference taken no times matches the empty string only,
// even when its group is empty and its copies could not fill the text.
TEST(RxBackrefDifferential, StarredBackrefsSkippedMatchNothing) {
  const char* const cases[][2] = {
      {"\\(a*\\)\\1*b*\\1a", "abbabaax"},
      {"\\(a*a*\\)\\1*\\1", "abaaabx"},
      {"\\(a*\\)\\1*x", "aax"},
      {"\\(b*\\)a\\1*\\1b", "abab"},
      {"\\(a\\)\\1\\{0,2\\}b", "aaab"},
      {"\\(a*\\)\\1\\{0,1\\}a", "ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreement(c[0], c[1]), "") << c[0] << " on \"" << c[1] << "\"";
  // The groups too, where the match is fixed.
  rxtest::Compiled rx("\\(a*\\)\\1*b*\\1a", RX_BASIC);
  ASSERT_EQ(rx.rc, RX_OK);
  RxMatch m[2];
  ASSERT_EQ(rx.Run("abbabaax", 2, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 1);
  EXPECT_EQ(m[1].start, 0);
  EXPECT_EQ(m[1].end, 0);
}

// A group repeated a bounded number of times, twice at least, whose
// back-reference cannot match the empty string: the copies before the last
// cannot fill an empty span, nor one they do not cover exactly.
TEST(RxBackrefDifferential, BoundedGroupsTakeTheirLeastPasses) {
  const char* const cases[][2] = {
      {"^\\(a\\)\\(\\1\\)\\{2,3\\}$", "aa"},     {"^\\(a\\)\\(\\1\\)\\{2,3\\}$", "aaa"},
      {"^\\(a\\)\\(\\1\\)\\{2,3\\}$", "aaaa"},   {"^\\(a\\)\\(\\1\\)\\{2,3\\}$", "aaaaa"},
      {"^\\(a*\\)x\\(\\1\\)\\{2,3\\}$", "aaxaa"}, {"^\\(a*\\)x\\(\\1\\)\\{2,3\\}$", "aaxaaaa"},
      {"^\\(a*\\)x\\(\\1\\)\\{2,3\\}$", "x"},     {"^\\(a\\)\\(b\\1\\)\\{3,4\\}$", "ababa"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreement(c[0], c[1]), "") << c[0] << " on \"" << c[1] << "\"";
}

class RefMaker {
 public:
  explicit RefMaker(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pattern() {
    groups_ = 0;
    std::string p = Sequence(1);
    if (groups_ > 0) p += Backref(1 + Pick(groups_));
    if (Pick(2) == 0) p += std::string(1, "abx"[Pick(3)]);
    return p;
  }

  std::string Text() {
    std::string t;
    const size_t len = Pick(9);
    for (size_t i = 0; i < len; i++) t += "aabx"[Pick(4)];
    return t;
  }

 private:
  static std::string Backref(size_t group) {
    std::string ref = "\\";
    ref += std::to_string(group);
    return ref;
  }

  std::string Sequence(int depth) {
    std::string s;
    const size_t n = 1 + Pick(3);
    for (size_t i = 0; i < n; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    std::string atom;
    const size_t kind = Pick(6);
    if (kind < 3) {
      atom = std::string(1, "abx"[Pick(3)]);
    } else if (kind < 4 && groups_ > 0) {
      // Inside a group it stays unrepeated: the C library takes exponential
      // time on repeated back-references within repeated groups.
      atom = Backref(1 + Pick(groups_));
      if (depth == 0) return atom;
    } else if (depth > 0 && groups_ < 9) {
      groups_++;
      atom = "\\(";
      atom += Sequence(depth - 1);
      atom += "\\)";
    } else {
      atom.assign(1, 'a');
    }
    // Bounds only on letters and back-references: the C library misses
    // matches where a bounded group may match the empty string.
    const bool group = atom[0] == '\\' && atom[1] == '(';
    if (Pick(3) == 0) atom += !group && Pick(4) == 0 ? "\\{0,2\\}" : "*";
    return atom;
  }

  std::mt19937_64 rng_;
  size_t groups_ = 0;
};

// The engine must agree with the test's matcher, and so must regexec
// unless it gives no answer or is one of the cases it gets wrong, which
// are counted and shown (where regexec and the engine agree, the matcher is
// checked too).
TEST(RxBackrefDifferential, AgreesWithTheCLibrary) {
  auto number = [](const char* name, uint64_t fallback) {
    const char* env = std::getenv(name);
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : fallback;
  };
  RefMaker maker(number("VELK_RX_REF_SEED", 4141));
  const uint64_t rounds = number("VELK_RX_REF_ROUNDS", 1500);
  Cases cases;
  for (uint64_t round = 0; round < rounds; round++) {
    const std::string pattern = maker.Pattern();
    for (int t = 0; t < 4; t++) cases.emplace_back(pattern, maker.Text());
  }
  const std::vector<std::string> wants = RegexecAll(cases, 3000);
  int failures = 0;
  uint64_t compared = 0, theirs = 0, silent = 0;
  for (size_t i = 0; i < cases.size() && failures < 10; i++) {
    const auto& [pattern, text] = cases[i];
    const std::string& want = wants[i];
    if (want == "refused") continue;
    compared++;
    const std::string got = EngineSays(pattern, text);
    RefMatcher ref(pattern);
    const std::string right = ref.ok() ? ref.Find(text) : std::string("unknown");
    if (got == want && want == right) continue;
    if (got == right) {
      if (want.empty()) {
        silent++;
      } else if (++theirs <= 5) {
        std::printf("regexec is wrong: %s on \"%s\": regexec %s, engine and the test's matcher %s\n",
                    pattern.c_str(), text.c_str(), want.c_str(), got.c_str());
      }
      continue;
    }
    failures++;
    ADD_FAILURE() << pattern << " on \"" << text << "\": regexec " << (want.empty() ? "gave no answer" : want)
                  << ", engine " << got << ", the test's matcher " << right;
  }
  std::printf("%llu cases: regexec wrong on %llu, no answer on %llu\n", static_cast<unsigned long long>(compared),
              static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(silent));
}

}  // namespace
