// Test helper: a logger that writes each record to standard error.
//
// Every test executable links the library, whose first unit installs the
// fatal-error handlers before main. So in every test:
//  - a failed operator new ends the process with status 255 instead of
//    throwing std::bad_alloc (except under AddressSanitizer, whose allocator
//    never calls the new handler; malloc-based growth of the string classes
//    still throws std::bad_alloc);
//  - a crash, an uncaught exception or std::terminate ends the executable
//    at once with status 255 and one line on standard error, "## [FATAL
//    ERROR]: " and what ended it: no global log is installed.
// To see the report of such an end, call InstallStderrLog() first (in the
// test, or at the top of main while chasing a crash): the records then go
// to standard error. The death tests of the fatal-error handler use it too.
#pragma once

#include <unistd.h>

#include <string>

#include "log/global_log.h"

namespace test_log {

class CStderrLogger : public Velk::ILogger {
 public:
  // With announce_flush, every Flush writes "[flush]\n".
  explicit CStderrLogger(bool announce_flush = false) : announce_flush_(announce_flush) {}

  // One line "[<level>] (<source>) " and the text, then a line feed, in one
  // write: a process that ends right after loses nothing.
  void Write(const Velk::CTime&, int level, const Velk::stringEx& source, const Velk::stringEx& text) override {
    std::string line = "[";
    line.append(std::to_string(level)).append("] (");
    line.append(source.data() ? source.data() : "", source.length()).append(") ");
    line.append(text.data() ? text.data() : "", text.length()).append("\n");
    Put(line);
  }
  void Flush() override {
    if (announce_flush_) Put("[flush]\n");
  }

 private:
  static void Put(const std::string& line) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  bool announce_flush_;
};

// Installs a global log (threshold Debug) whose one logger is a CStderrLogger.
inline void InstallStderrLog(bool announce_flush = false) {
  const Velk::LogHandle log(new Velk::CLog());
  log->PushLogger(Velk::LoggerHandle(new CStderrLogger(announce_flush)));
  Velk::SetGlobalLog(log);
}

}  // namespace test_log
