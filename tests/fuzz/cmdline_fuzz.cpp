// Fuzz target: the command-line tokenizer and classification on any bytes.
// The first byte chooses expansion; the rest is the command line. Every
// split must stay within the text (without expansion no argument byte is
// made up), and every query must stay within the list. The input's size
// picks the processor form of the string searches it makes. The texts split
// off, rebuilt by ToCmdLine, must split back into the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_cpu_form.h"
#include "rows/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velk;
  if (size == 0) return 0;
  ForceCpuFormOfInput(size);
  const bool expand = data[0] & 1;
  const stringEx text(reinterpret_cast<const char*>(data + 1), size - 1);

  CCmdLineParser parser;
  parser.ParseCmdLine(text, expand);
  std::size_t total = 0;
  for (const CMDLINE_ARG& arg : parser.GetArgs()) {
    if (arg.raw.empty()) std::abort();
    // An option's text is a prefix, its name and maybe a separator and value.
    const std::size_t parts = arg.name.length() + arg.value.length();
    if (parts && parts + 1 > arg.raw.length()) std::abort();
    total += arg.raw.length();
  }
  if (!expand && total > text.length()) std::abort();
  const std::int32_t count = parser.GetArgCount();
  if (parser.GetOptionCount() > count) std::abort();
  for (std::int32_t i = -1; i <= count; ++i) {
    if (parser.IsOption(i) && parser.IsParam(i)) std::abort();
    parser.GetParam(i);
    parser.GetOptionName(i);
  }
  stringEx line;
  parser.ToCmdLine(line);
  CCmdLineParser again;
  again.ParseCmdLine(line, false);

  // The texts split off, rebuilt as one line, split back into themselves.
  std::vector<stringEx> texts;
  for (const CMDLINE_ARG& arg : parser.GetArgs()) texts.push_back(arg.raw);
  CCmdLineParser plain(stringEx(), stringEx(), 0);
  plain.Parse(texts);
  stringEx rebuilt;
  plain.ToCmdLine(rebuilt);
  CCmdLineParser back(stringEx(), stringEx(), 0);
  back.ParseCmdLine(rebuilt, false);
  if (back.GetArgs().size() != texts.size()) std::abort();
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!(back.GetArgs()[i].raw == texts[i])) std::abort();
  return 0;
}
