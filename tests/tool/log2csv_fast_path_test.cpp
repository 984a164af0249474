// qorma-log2csv's fast routes, in each processor form of its scan: the
// tool, told by its test variable, names the routes it took, which must be
// those of the form, and its CSV and total must be the same in every form.
// The log holds the shapes each route serves: blocks taken whole (their
// marker headers told by masks of their first 64 bytes, with the digits,
// letters and sign at the ends of their ranges; columns cut at the places
// the block before had them; a p2p column of sixteen digits), a block
// whose lines go one by one, a header inside a block, and a header on the
// last line with no block open. An edit that turns a route off changes no
// byte of the output, and fails here.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "string/cpu_form.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using Velk::IMPL::CPU_FORM;

const std::string RouteMarker = "[2099-09-09 09:09:09.090909 UTC-0900][AzZa]    (cfgmgr.stat) statistics refreshed\n";
const std::string RouteBlock = RouteMarker +
                               "uptime = 9 days\n"
                               "a1 = x\n"
                               "sessions = \"quoted\"\n"
                               "a3 = x\n"
                               "peers = 1,2\n"
                               "a5 = x\n"
                               "p2p download = 1234567890123456 bytes\n"
                               "a7 = x\n"
                               "cdn download = 42 MB\n"
                               "a9 = x\n"
                               "errors = 0\n";
const std::string RouteRow = "2099-09-09,09:09,9 days,\"\"\"quoted\"\"\",\"1,2\",1234567890123456,42,0";

std::string RouteLineByLineBlock() {
  std::string block = RouteMarker + "uptime = [1]\n";
  for (int k = 2; k <= 11; ++k) block += "k = v" + std::to_string(k) + "\n";
  return block;
}

const std::string RouteLog = "service started\nfiller line\n" + RouteBlock + RouteBlock + RouteLineByLineBlock() +
                             RouteMarker +
                             "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\n"
                             "[2099-09-09 09:09:09.090909 UTC-0900][Error] (net.peer) lost connection\n"
                             "[2099-09-09 09:09:09.090909 UTC-0900][Info] (a) the end";
const std::string RouteCsv = RouteRow + "\r\n" + RouteRow + "\r\n2099-09-09,09:09,[1],v3,v5,v7,v9,v11";

// The tool's routes the form must take, and no other of the tool's.
std::set<std::string> ExpectedToolRoutes(CPU_FORM form) {
  std::set<std::string> routes = {"tool_plain_header", "tool_line_undecided", "tool_stamp_columns"};
  // Without masks a marker header is told by its shape.
  if (form == CPU_FORM::portable) {
    routes.insert("tool_marker_shape");
    return routes;
  }
  routes.insert({"tool_stamp_sse2", "tool_level_sse2", "tool_blanks_sse2", "tool_source_sse2", "tool_feed_sse2",
                 "tool_feed_back_sse2", "tool_plain_marker", "tool_whole_block", "tool_padded_row",
                 "tool_total_words"});
  const std::string name = Velk::IMPL::CpuFormName(form);
  for (const char* step : {"tool_marker_", "tool_head_masks_", "tool_line_ends_"}) routes.insert(step + name);
  routes.insert(form == CPU_FORM::sse2 ? "tool_columns_sse2" : "tool_columns_avx2");
  if (form >= CPU_FORM::avx2) routes.insert("tool_column_keys");
  return routes;
}

std::set<std::string> TakenToolRoutes(const std::string& names) {
  std::set<std::string> routes;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tool_", 0) == 0) routes.insert(line);
  return routes;
}

std::string JoinedRoutes(const std::set<std::string>& routes) {
  std::string text;
  for (const std::string& route : routes) text += route + " ";
  return text;
}

TEST(Log2CsvFastRoutes, EachFormTakesItsOwn) {
  temp_dir dir;
  WriteText(dir / "a.log", RouteLog);
  const CPU_FORM native = Velk::IMPL::NativeCpuForm();
  for (const CPU_FORM form : {CPU_FORM::avx512, CPU_FORM::avx2, CPU_FORM::sse2, CPU_FORM::portable}) {
    const std::string name = Velk::IMPL::CpuFormName(form);
    if (form > native) {
      std::printf("the %s form is left out: the processor does not run it\n", name.c_str());
      continue;
    }
    SCOPED_TRACE("form " + name);
    run_options options;
    options.cwd = dir.path();
    ForceScanForm(options, name);
    options.env.emplace_back("VELK_LOG2CSV_TEST_PATHS", dir / "routes.txt");
    const run_result run = RunTool({"a.log", "-p=g10"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "2469135.78");
    EXPECT_EQ(ReadText(dir / "output.csv"), RouteCsv);
    EXPECT_EQ(JoinedRoutes(TakenToolRoutes(ReadText(dir / "routes.txt"))), JoinedRoutes(ExpectedToolRoutes(form)));
  }
}

}  // namespace
