// Logging: a log with a level threshold and a stack of loggers, a daily log
// file of which the newest three are kept, and the asynchronous logging
// thread. The crash handler is shown in crash_handler.cpp.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <velk/io/dir.h>
#include <velk/log/log.h>
#include <velk/log/period_file.h>
#include <velk/string/basic_buffer.h>
#include <velk/time/time_base.h>

using namespace Velk;

const std::thread::id main_thread = std::this_thread::get_id();

// A logger of our own: one line per record, without the time.
class CPrintLogger : public ILogger {
 public:
  void Write(const CTime&, int level, const stringEx& source, const stringEx& text) override {
    const bool on_main = std::this_thread::get_id() == main_thread;
    std::printf("  %-8s (%s) %s%s\n", GetLogLevelName(level).c_str(), source.c_str(), text.c_str(),
                on_main ? "" : "  [on the logging thread]");
  }
  void Flush() override {}
};

int main() {
  // Records below the threshold are neither formatted nor written.
  const LogHandle log(new CLog(LogLevelInfo));
  log->PushLogger(LoggerHandle(new CPrintLogger));
  log->Debug("app", "below the threshold: not written");
  log->Info("app", "started with %d workers", 4);
  log->Warning("app.disk", "%s is %d%% full", "/var", 91);
  log->SetLevel(LogLevelError);
  log->Warning("app.disk", "below the new threshold: not written");
  log->Error(stringEx::view("app"), stringEx::view("a text record needs no format"));
  log->SetLevel(LogLevelInfo);

  // A daily file "app-<date>.log" in a directory that already holds three
  // older days; after the switch to today's file only the newest three stay.
  const CDir dir = CDir::GenTempSubDirInSysTempDir();
  for (const char* day : {"app-2001-01-01.log", "app-2001-01-02.log", "app-2001-01-03.log"})
    dir.WriteSubFile(stringEx(day), stringEx("old\n"), false, false);
  const CPeriodSysFile daily(dir.GetPath(), PeriodDay, stringEx("app-"), stringEx(".log"), 3);
  log->PushLogger(LoggerHandle(new CPeriodFileLogger<CPeriodSysFile>(daily)));
  log->Notice("app", "to the screen and to today's file");
  log->PopLogger();  // the file logger: its file is closed as the last handle goes
  const stringEx today = PeriodFileName(GetSysTime(), PeriodDay, stringEx("app-"), stringEx(".log"));
  std::vector<stringEx> files;
  dir.GetAllFiles(files, stringEx("app-*.log"), false, false, false);
  std::sort(files.begin(), files.end(), [](const stringEx& a, const stringEx& b) { return a.compare(b) < 0; });
  for (stringEx path : files) {
    stringEx content;
    CDir::ReadFile(path, content);
    CDir::GetPathFilename(path);
    if (path.compare(today) == 0) {
      // "[<date and time> UTC<zone>][Notice]  (app) to the screen ...": the time left out.
      std::printf("kept app-<today>.log: %s", content.c_str() + content.find("]") + 1);
    } else {
      std::printf("kept %s\n", path.c_str());
    }
  }
  CDir::RemoveDir(dir.GetPath(), true, true);

  // Asynchronous: writers only queue records; one logging thread hands them
  // to the loggers in order. Flush waits until every queued record is out.
  log->SetAsync(true, 1024);
  for (int i = 1; i <= 3; ++i) log->Info("app.async", "record %d", i);
  log->Flush();
  log->SetAsync(false, 0);
  log->Info("app", "synchronous again");
  return 0;
}
