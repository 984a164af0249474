// qorma-log2csv against an independent reference (log2csv_reference.py,
// the rules written again in Python) on seeded random corpora that mix
// every kind of line the rules tell apart with damaged and binary ones,
// the tool's scan in each of its processor forms.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "string/sanitizer_build.h"
#include "tool/log_corpus_maker.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;

// Plans forced on the tool: "<threads>:<portion bytes>".
const char* const small_plans[] = {"2:1", "3:7", "4:64", "2:333", "5:4096", "3:100000", "1:50", "8:2"};

// Under a sanitizer a sample of the seeds: the first nine of the random
// corpora, which still take every unit, precision and decimal point, and
// the first of the large files. The whole run is the default build's.
#ifdef VELK_SANITIZED
constexpr std::uint64_t RandomSeeds = 9, LargeSeeds = 1;
#else
constexpr std::uint64_t RandomSeeds = 24, LargeSeeds = 3;
#endif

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
  for (std::uint64_t seed = 1; seed <= RandomSeeds; ++seed) {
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

    const run_result expected = RunProgram(VELK_PYTHON, reference, {});
    ASSERT_EQ(expected.status, 0) << expected.err;
    // As the run plans its scan, then on several threads with the logs cut
    // into small portions, down to a byte; each in every processor form.
    const std::string plan = small_plans[seed % std::size(small_plans)];
    for (const std::string& forced : {std::string(), plan}) {
      for (const std::string form : ScanForms) {
        SCOPED_TRACE("plan " + forced + ", form " + form);
        run_options run_with = options;
        if (!forced.empty()) run_with.env.emplace_back(ScanTestVariable, forced);
        ForceScanForm(run_with, form);
        const run_result run = RunTool(args, run_with);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected.out) << unit << " " << precision;
        const std::string csv = ReadText(dir / "tool.csv");
        EXPECT_EQ(csv, ReadText(dir / "reference.csv"));
        EXPECT_GT(csv.size(), 0u);
      }
    }
  }
}

// Files of several megabytes, read in portions: lines and blocks cut by the
// end of a portion, block lines longer than a portion, and the file ends
// in every state; into a named file and into a pipe.
TEST(Log2CsvReference, LargeFilesGiveTheReferencesBytes) {
  for (std::uint64_t seed = 1; seed <= LargeSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    corpus_maker maker(seed * 0xD1B54A32D192ED03u);
    temp_dir dir;
    std::vector<std::string> reference = {VELK_LOG2CSV_REFERENCE, dir / "reference.csv", "--unit=g10"};
    for (const char* name : {"a.log", "b.log", "c.log"}) {
      reference.push_back(dir / name);
      WriteText(reference.back(), maker.Log(12000, 3000));
    }
    const run_result expected = RunProgram(VELK_PYTHON, reference, {});
    ASSERT_EQ(expected.status, 0) << expected.err;
    // Also cut into portions of about a read, and of less, for 3 threads;
    // each in every processor form.
    for (const char* forced : {"", "3:262144", "3:40000"}) {
      for (const std::string form : ScanForms) {
        SCOPED_TRACE(std::string("plan ") + forced + ", form " + form);
        run_options options;
        options.cwd = dir.path();
        if (*forced) options.env.emplace_back(ScanTestVariable, forced);
        ForceScanForm(options, form);
        const run_result run = RunTool({"*.log", "-o=tool.csv", "-p=g10"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected.out);
        const std::string csv = ReadText(dir / "tool.csv");
        EXPECT_EQ(csv, ReadText(dir / "reference.csv"));
        EXPECT_GT(csv.size(), 50000u);  // many rows (seed 1: 96,795 bytes)
        if (form != ScanForms[0]) continue;
        // The same rows into a pipe, each a line, the total on a line after them.
        const run_result piped = RunTool({"*.log", "-o=/dev/stdout", "-p=g10"}, options);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, csv + "\r\n" + expected.out + "\r\n");
      }
    }
  }
}

}  // namespace
