// qorma-log2csv against an independent reference (log2csv_reference.py,
// the rules written again in Python) on seeded random corpora that mix
// every kind of line the rules tell apart with damaged and binary ones.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;

class corpus_maker {
 public:
  explicit corpus_maker(std::uint64_t seed) : rng_(seed) {}

  // `long_lines`: one line in that many is 200-700 KiB long.
  std::string Log(int most_records = 40, int long_lines = 0) {
    std::string log;
    const bool crlf = Chance(4);
    const int records = Between(0, most_records);
    for (int i = 0; i < records; ++i) {
      if (Chance(3)) {
        Line(log, Header(true), crlf);
        const int lines = Between(8, 16);
        for (int k = 0; k < lines; ++k) {
          if (long_lines && Chance(long_lines))
            Line(log, "    uptime = " + Digits(Between(200, 700) * 1024), crlf);
          else
            Line(log, Chance(12) ? Header(false) : BlockLine(), crlf);
        }
      } else {
        Line(log, Chance(2) ? Header(false) : BlockLine(), crlf);
      }
    }
    // Sometimes no final line feed.
    if (!log.empty() && Chance(4)) log.resize(log.size() - (crlf ? 2 : 1));
    return log;
  }

 private:
  bool Chance(int one_in) { return rng_() % static_cast<unsigned>(one_in) == 0; }
  int Between(int low, int high) { return low + static_cast<int>(rng_() % static_cast<unsigned>(high - low + 1)); }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[rng_() % N];
  }
  std::string Digits(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + rng_() % 10);
    return text;
  }
  std::string Bytes(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      char c = static_cast<char>(rng_() % 256);
      text += c == '\n' ? 'n' : c;
    }
    return text;
  }

  void Line(std::string& log, const std::string& text, bool crlf) {
    static const std::string ends[] = {"", "", "", " ", "\t", "\r", std::string(1, '\0'), " \r"};
    log += text;
    log += Pick(ends);
    log += crlf ? "\r\n" : "\n";
  }

  std::string Stamp() {
    // Each draw in its own statement: the operands of one + may be
    // evaluated in either order, and the corpus must not depend on the
    // compiler.
    static const int digits[] = {4, 2, 2, 2, 2, 2, 6};
    static const char* const after[] = {"-", "-", " ", ":", ":", ".", " UTC"};
    std::string stamp = "[";
    for (int i = 0; i < 7; ++i) {
      stamp += Digits(digits[i]);
      stamp += after[i];
    }
    stamp += Chance(2) ? "+" : "-";
    stamp += Digits(4);
    stamp += "]";
    if (Chance(10)) {  // damaged: a digit too few or too many, a letter, no microseconds
      const std::size_t at = 1 + rng_() % (stamp.size() - 2);
      switch (rng_() % 4) {
        case 0: stamp.erase(at, 1); break;
        case 1: stamp.insert(at, "7"); break;
        case 2: stamp[at] = 'x'; break;
        default: stamp.erase(20, 7); break;
      }
    }
    return stamp;
  }

  std::string Header(bool stats) {
    static const char* const levels[] = {"Info", "Notice", "Warning", "Error", "Debug", "Fatal", "Err", "Critical", "Inf\xE9", "ab"};
    static const char* const sources[] = {"(cfgmgr.stat)", "(net.peer)", "(cfgmgr.stat", "cfgmgr.stat)", "()", "(a) (b)"};
    static const char* const indents[] = {"", "", "", " ", "\t", "\f", "  ", "\v"};
    std::string level = Chance(3) ? Pick(levels) : "Info";
    std::string line = Pick(indents);
    line += Stamp();
    line += "[" + level + "]";
    line.append(Chance(8) ? static_cast<std::size_t>(Between(0, 1)) : 10 - std::min<std::size_t>(level.size() + 1, 9), ' ');
    line += stats && !Chance(6) ? "(cfgmgr.stat)" : Pick(sources);
    // Texts near the marker: followed by bytes that trimming keeps (a form
    // feed, a word after blanks), cut short, or twice on the line.
    static const std::string near[] = {" statistics refreshed now",
                                       " something",
                                       " statistics refreshed\f",
                                       " statistics refreshed \t\r x",
                                       " statistics refreshe",
                                       " statistics refreshed  (cfgmgr.stat) statistics refreshed",
                                       " statistics refreshed  (cfgmgr.stat) statistics refreshed!",
                                       std::string(" statistics refreshed\0 \v", 24)};
    line += stats && !Chance(5) ? " statistics refreshed" : Chance(3) ? near[rng_() % 2] : Pick(near);
    return line;
  }

  std::string BlockLine() {
    static const char* const names[] = {"uptime", "p2p download", "a = b", "peers", "motd", "", "x"};
    static const char* const separators[] = {" = ", " = ", " = ", " =  ", " =", "= ", " == ", " = \t"};
    switch (rng_() % 12) {
      case 0: return "";
      case 1: return std::string(static_cast<std::size_t>(Between(1, 3)), Chance(2) ? ' ' : '\t');
      case 2: return Bytes(Between(1, 60));
      case 3: {
        if (Chance(2)) return "[" + Bytes(Between(0, 40));
        std::string line = Stamp();
        return line + Bytes(Between(0, 20));
      }
      default: break;
    }
    std::string value;
    switch (rng_() % 9) {
      case 0: value = Digits(Between(1, 25)); break;
      case 1: value = "-" + Digits(Between(1, 22)); break;
      case 2: value = "+" + Digits(Between(1, 5)) + " bytes"; break;
      case 3: value = "say \"hi\", \"bye\""; break;
      case 4: value = "1 day, 2 hours = 26 hours"; break;
      case 5:
        value = Digits(3) + "\r";
        value += Digits(2);
        break;
      case 6: value = Bytes(Between(0, 30)); break;
      case 7: value = std::string("12\0 34", 6); break;
      default: value = Digits(Between(1, 12)) + " MB"; break;
    }
    std::string line = Chance(2) ? "    " : "";
    line += Pick(names);
    line += Pick(separators);
    return line + value;
  }

  std::mt19937_64 rng_;
};

bool HasLocale(const char* name) {
  locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
  if (!locale) return false;
  ::freelocale(locale);
  return true;
}

TEST(Log2CsvReference, RandomCorporaGiveTheReferencesBytes) {
  const bool german = HasLocale("de_DE.UTF-8");
  const char* const names[] = {"a.log", "B.log", "a-b.log", "a.logx.log", "\xC3\xA9.log", ".h.log", "z.log"};
  const char* const units[] = {"", "g10", "g2", "t10", "t2", "G10"};
  const char* const precisions[] = {"", "-3", "0", "1", "5", "17", "40", "70", "2147483647"};
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    corpus_maker maker(seed * 0x9E3779B97F4A7C15u);
    temp_dir dir;
    std::vector<std::string> files;
    for (const char* name : names)
      if ((seed + files.size() + static_cast<std::uint64_t>(name[0])) % 3 != 0) {
        files.push_back(dir / name);
        WriteText(files.back(), maker.Log());
      }
    const std::string unit = units[seed % 6];
    const std::string precision = precisions[seed % 9];
    run_options options;
    options.cwd = dir.path();
    const bool comma = german && seed % 4 == 0;
    if (comma) options.env = {{"LC_ALL", "de_DE.UTF-8"}};

    std::vector<std::string> args = {"*.log", "-o=tool.csv"};
    std::vector<std::string> reference = {VELK_LOG2CSV_REFERENCE, dir / "reference.csv"};
    if (!unit.empty()) {
      args.push_back("-p=" + unit);
      reference.push_back("--unit=" + unit);
    }
    if (!precision.empty()) {
      args.push_back("-f=" + precision);
      reference.push_back("--precision=" + precision);
    }
    if (comma) reference.push_back("--decimal-point=,");
    reference.insert(reference.end(), files.begin(), files.end());

    const run_result run = RunTool(args, options);
    const run_result expected = RunProgram(VELK_PYTHON, reference, {});
    ASSERT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected.out) << unit << " " << precision;
    const std::string csv = ReadText(dir / "tool.csv");
    EXPECT_EQ(csv, ReadText(dir / "reference.csv"));
    EXPECT_GT(csv.size(), 0u);
  }
}

// Files of several megabytes, read in portions: lines and blocks cut by the
// end of a portion, block lines longer than a portion, and the file ends
// in every state.
TEST(Log2CsvReference, LargeFilesGiveTheReferencesBytes) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    corpus_maker maker(seed * 0xD1B54A32D192ED03u);
    temp_dir dir;
    std::vector<std::string> reference = {VELK_LOG2CSV_REFERENCE, dir / "reference.csv", "--unit=g10"};
    for (const char* name : {"a.log", "b.log", "c.log"}) {
      reference.push_back(dir / name);
      WriteText(reference.back(), maker.Log(12000, 3000));
    }
    run_options options;
    options.cwd = dir.path();
    const run_result run = RunTool({"*.log", "-o=tool.csv", "-p=g10"}, options);
    const run_result expected = RunProgram(VELK_PYTHON, reference, {});
    ASSERT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected.out);
    const std::string csv = ReadText(dir / "tool.csv");
    EXPECT_EQ(csv, ReadText(dir / "reference.csv"));
    EXPECT_GT(csv.size(), 50000u);  // many rows (seed 1: 96,795 bytes)
  }
}

}  // namespace
