// A synthetic log text like the service's, split into lines, for the regex
// benchmarks: statistics blocks (a header line and twelve "name = value"
// lines) between other log lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string_view>;

// Builds random log text from a seed in one string, then cuts it into lines, so a benchmark can
// scan the whole text or go line by line. The lines are views into the text stored beside them and
// own nothing, so they hold only while that buffer lives unchanged. A copied Corpus would have
// lines that still point into the original's text.
struct Corpus {
  std::string text;
  Lines lines;
};

Corpus MakeCorpus(size_t bytes, uint64_t seed) {
  static const char* const levels[] = {"Debug", "Info", "Warning", "Error", "Notice", "Fatal"};
  static const char* const sources[] = {"cfgmgr.stat", "util.sysfile", "net.peer", "util.dir.backup", "p2p.sched"};
  static const char* const words[] = {"the",   "peer",  "refreshed", "statistics", "loading", "blocks", "cache",
                                      "retry", "timer", "the",       "download",   "upload",  "failed", "waiting"};
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Corpus c;
  c.text.reserve(bytes + 256);
  char buf[256];
  while (c.text.size() < bytes) {
    int us = static_cast<int>(pick(1000000));
    bool stat = pick(4) == 0;
    const char* level = stat ? "Info" : levels[pick(6)];
    const char* source = stat ? "cfgmgr.stat" : sources[pick(5)];
    // The starred width pads the level and its bracket to ten columns: "Info" gets 10 - 4 - 1 = 5
    // spaces, "Warning" gets 2.
    std::snprintf(buf, sizeof buf, "[2026-12-%02d %02d:%02d:%02d.%06d UTC+0000][%s]%*s(%s) ", 1 + static_cast<int>(pick(28)),
                  static_cast<int>(pick(24)), static_cast<int>(pick(60)), static_cast<int>(pick(60)), us, level,
                  static_cast<int>(10 - std::strlen(level) - 1), "", source);
    c.text += buf;
    if (stat) {
      c.text += "statistics refreshed\n";
      for (int i = 0; i < 12; i++) {
        std::snprintf(buf, sizeof buf, "  counter.%d = %llu MB\n", i, static_cast<unsigned long long>(rng() % 100000));
        c.text += buf;
      }
    } else {
      size_t n = 3 + pick(8);
      for (size_t i = 0; i < n; i++) {
        c.text += words[pick(std::size(words))];
        c.text += ' ';
      }
      c.text += "done\n";
    }
  }
  // Cut only once the text is complete: an append that reallocates would leave earlier views
  // dangling.
  std::string_view all(c.text);
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string_view::npos) nl = all.size();
    c.lines.push_back(all.substr(at, nl - at));
    // Steps over the newline; each record ends in one, so no empty line follows the last.
    at = nl + 1;
  }
  return c;
}

}  // namespace
