// Test helpers of the log tests: a logger that keeps what it gets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/global_log.h"
#include "log/log.h"

namespace log_test {

struct record {
  std::int64_t time;
  int level;
  std::string source;
  std::string text;
};

inline std::string Text(const Velk::stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

// What a recording logger saw; outlives the logger, which the log owns.
struct journal {
  std::vector<record> records;
  int flushes = 0;
  bool destroyed = false;
  int flushes_when_destroyed = -1;
};

class CRecordingLogger : public Velk::ILogger {
 public:
  explicit CRecordingLogger(std::shared_ptr<journal> seen) : seen_(std::move(seen)) {}
  ~CRecordingLogger() override {
    seen_->destroyed = true;
    seen_->flushes_when_destroyed = seen_->flushes;
  }

  void Write(const Velk::CTime& time, int level, const Velk::stringEx& source, const Velk::stringEx& text) override {
    seen_->records.push_back({std::int64_t(time), level, Text(source), Text(text)});
    if (on_write) on_write();
    if (throws) throw 1;
  }
  void Flush() override {
    ++seen_->flushes;
    if (throws) throw 1;
  }

  // Runs after each record is noted; then the logger throws when asked.
  std::function<void()> on_write;
  bool throws = false;

 private:
  std::shared_ptr<journal> seen_;
};

// A recording logger with its journal.
struct recorder {
  std::shared_ptr<journal> seen = std::make_shared<journal>();
  CRecordingLogger* logger = new CRecordingLogger(seen);
  Velk::LoggerHandle handle{logger};
};

// The global log's records, for a scope's time: a new global
// log with a recorder, taken away at the end.
class recorded_log {
 public:
  recorded_log() {
    const Velk::LogHandle log(new Velk::CLog());
    log->PushLogger(recorder_.handle);
    Velk::SetGlobalLog(log);
  }
  recorded_log(const recorded_log&) = delete;
  recorded_log& operator=(const recorded_log&) = delete;
  ~recorded_log() { Velk::SetGlobalLog(Velk::LogHandle()); }
  const std::vector<record>& records() const { return recorder_.seen->records; }

 private:
  recorder recorder_;
};

}  // namespace log_test
