// A few lines against the installed library: a string, a regex, a registry
// value and a log line. Prints "consumer: ok" when all of them did what
// they should.
#include <cstdint>
#include <iostream>

#include <velk/log/file_logger.h>
#include <velk/log/global_log.h>
#include <velk/log/log.h>
#include <velk/regex/rx_string_layer.h>
#include <velk/registry/registry.h>
#include <velk/string/basic_buffer.h>

int main() {
  using namespace Velk;

  stringEx text;
  text.format("%s-%d", "velk", 1);
  const bool string_ok = text.length() == 6 && text.ends_with(stringEx::view("-1"));

  stringEx pattern = stringEx::view("^[a-z]+-[0-9]$");
  const RxHandle compiled = stringEx::regex_compile(pattern, false, true, RX_EXTENDED, false);
  const bool regex_ok = compiled && text.regex_match(compiled, 0, false);

  CFakeRegistry registry;
  registry.WriteValue(stringEx::view("answer"), std::uint32_t{42});
  std::uint32_t answer = 0;
  registry.ReadValue(stringEx::view("answer"), answer);
  const bool registry_ok = answer == 42;

  const LogHandle log(new CLog(LogLevelInfo));
  log->PushLogger(LoggerHandle(new CStreamLogger(std::cout)));
  SetGlobalLog(log);
  LogInfoF("consumer", "%s matched, answer %u", text.c_str(), static_cast<unsigned>(answer));

  const bool ok = string_ok && regex_ok && registry_ok;
  std::cout << "consumer: " << (ok ? "ok" : "failed") << std::endl;
  return ok ? 0 : 1;
}
