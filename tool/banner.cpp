// The banner and usage text of qorma-log2csv, on standard output.
#include <iostream>
#include <string_view>

#include "log2csv.h"

namespace Velk {

// Unpacks a 32-bit version, from the top bit down: 5 bits of major, 5 of minor, 11 of patch, 11 of
// build. 0x0880182D gives 1, 2, 3 and 45, so the text is "1.2.3-045".
stringEx Log2CsvVersionText(std::uint32_t version) {
  const unsigned major = version >> 27;
  // The shift binds tighter than the mask: the major bits, still above the minor after the shift,
  // are then cut off.
  const unsigned minor = version >> 22 & 0x1F;
  const unsigned patch = version >> 11 & 0x7FF;
  const unsigned build = version & 0x7FF;
  stringEx text;
  // One zero at most goes before the build, not padding to a width: 7 gives "07", 999 gives
  // "0999", 1000 stays "1000".
  text.format("%u.%u.%u-%s%u", major, minor, patch, build <= 999 ? "0" : "", build);
  return text;
}

void PrintUsage() {
  static constexpr std::string_view rule =
      "==============================================================================\n";
  // 78 signs and the newline: a rule edited to another length stops the build.
  static_assert(rule.size() == 79);
  const stringEx version = Log2CsvVersionText(Log2CsvVersion);
  std::cout << "\n"
            << rule << "  Log to CSV for QORMA Ver " << std::string_view(version.c_str(), version.length())
            << "  -  by the Velk developers\n"
            << "  Built on the Velk system library (strings, regex, files, rows)\n"
            << rule;
  FlushStandardOutput();
  std::cout << "  Extract Period Statistics to csv file\n"
               "\n"
               "USAGE: qorma-log2csv <log file pattern> [OPTIONS]\n"
               "\n"
            << rule
            << "OPTIONs:\n"
               " -o: the csv output file path, DEFAULT: 'output.csv' (pwd).\n"
               " -s  include sub-directories.\n"
               " -p: p2p download statistics output format, can be:\n"
               "     g10: GB (decimal measurement);\n"
               "     g2 : GB (binary measurement);\n"
               "     t10: TB (decimal measurement);\n"
               "     t2 : TB (binary measurement).\n"
               "     default: don't output p2p download statistics.\n"
               " -f: the number of decimal places retained for floating point numbers in p2p\n"
               "     download statistics output (default: 2).\n"
               "\n";
}

}  // namespace Velk
