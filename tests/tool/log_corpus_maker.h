// Seeded random log texts for the tool's differential tests: every kind of
// line the block rules tell apart (marker headers, other headers, damaged
// stamps, near misses of the marker, value lines of every separator), with
// damaged and binary lines, CRLF files, files without a final line feed
// and, on request, block lines of hundreds of kilobytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace tool_test {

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

}  // namespace tool_test
