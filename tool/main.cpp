// main of qorma-log2csv: the process locale, the run, and the one report
// of a failure that ends it.
#include <clocale>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "log/global_log.h"
#include "log2csv.h"
#include "string/exceptions.h"

namespace Velk {

namespace {

void ReportLine(std::string_view text) {
  // Made before anything is written: where memory runs out meanwhile, the
  // fatal-error handler's line is the whole line.
  const std::string escaped = EscapedReport(text);
  std::cerr << "## [FATAL ERROR]: " << escaped << "\n";
  std::cerr.flush();
}

}  // namespace

int ReportFatalError() {
  try {
    throw;
  } catch (const vkExp& e) {
    LogFatalF("main", "Velk lib error:\n@ %.*s", static_cast<int>(e.message.length()), e.message.c_str());
    ReportLine(std::string_view(e.message.c_str(), e.message.length()));
  } catch (const std::exception& e) {
    LogFatalF("main", "vc runtime error:\n@ %s", e.what());
    ReportLine(e.what());
  } catch (...) {
    ReportLine("unknown system error");
  }
  return 255;
}

}  // namespace Velk

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  try {
    const int status = Velk::RunLogToCsv(argc, argv);
    Velk::WriteFastPathsForTests();
    return status;
  } catch (...) {
    return Velk::ReportFatalError();
  }
}
