// main of qorma-log2csv: the process locale, the run, and the one report
// of a failure that ends it.
#include <clocale>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "log/fatal_error.h"
#include "log/global_log.h"
#include "log2csv.h"
#include "string/exceptions.h"

namespace Velk {

namespace {

constexpr std::string_view no_memory = "not enough memory";

// The run's one fatal line: whatever ends the process on its way out (an
// exit-time release that runs out of memory) says no second.
void WriteLine(std::string_view escaped) {
  std::cerr << "## [FATAL ERROR]: " << escaped << "\n";
  std::cerr.flush();
  NoteFatalLineWritten();
}

void ReportLine(std::string_view text) {
  // Made before anything is written, so that the line is whole.
  std::string escaped;
  try {
    escaped = EscapedReport(text);
  } catch (const std::bad_alloc&) {
    return WriteLine(no_memory);
  }
  WriteLine(escaped);
}

}  // namespace

int ReportFatalError() {
  try {
    throw;
  } catch (const vkExp& e) {
    LogFatalF("main", "Velk lib error:\n@ %.*s", static_cast<int>(e.message.length()), e.message.c_str());
    ReportLine(std::string_view(e.message.c_str(), e.message.length()));
  } catch (const std::bad_alloc&) {
    // As the fatal-error handler says it; a record would need memory.
    WriteLine(no_memory);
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
