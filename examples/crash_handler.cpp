// The crash handler: a crash signal, an uncaught exception or a failed
// allocation becomes Fatal records on the global log and an immediate end
// with status 255. The program runs itself as a child that dies that way.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <velk/log/global_log.h>
#include <velk/log/log.h>
#include <velk/string/basic_buffer.h>
#include <velk/process/process.h>

using namespace Velk;

// Writes each record's first line and the cause after it ("@ ..."), leaving
// out thread ids and addresses, which change from run to run.
class CCauseLogger : public ILogger {
 public:
  void Write(const CTime&, int level, const stringEx& source, const stringEx& text) override {
    range_vector lines;
    text.split(lines, stringEx::view("\n"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const stringEx line = stringEx::view(text, lines[i].first, lines[i].second);
      if (i > 0 && (!line.starts_with(stringEx::view("@ ")) || line.starts_with(stringEx::view("@ tid")))) continue;
      const std::size_t tid = line.find(" (tid=");
      std::printf("%s (%s) %.*s\n", GetLogLevelName(level).c_str(), source.c_str(),
                  static_cast<int>(tid == npos ? line.length() : tid), line.data());
    }
  }
  // The handler ends the process without exit-time clean-up: flush now.
  void Flush() override { std::fflush(stdout); }
};

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
    const LogHandle log(new CLog(LogLevelInfo));
    log->PushLogger(LoggerHandle(new CCauseLogger));
    SetGlobalLog(log);
    LogInfoF("child", "about to throw");
    throw std::runtime_error("nobody catches this");
  }

  // Run this program again with "crash", collecting what it writes.
  stringEx command("\"");
  command.append(CProcess::GetCurrentProcess().GetBinFilePath());
  command.append("\" crash");
  stringEx output;
  const int status = CProcess::RunSysCmd(command, output, false, stringEx(), -1, {});
  std::printf("the child ended with status %d and logged:\n%s", status, output.c_str());
  return 0;
}
