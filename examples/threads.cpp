// Threads and locks: worker threads that wait for a start event, update a
// shared table under the write side of a reader-writer lock, and a reader
// that takes the read side.
#include <cstdio>
#include <map>

#include <velk/string/basic_buffer.h>
#include <velk/thread/event.h>
#include <velk/thread/rw_lock.h>
#include <velk/thread/thread.h>

using namespace Velk;

CEvent start;                  // manual reset: one raise releases every waiter
CWriterLock table_lock;        // many readers or one writer
std::map<int, int> table;      // guarded by table_lock

// A thread's body is Run; its result becomes the thread's exit code.
class CCounter : public TThread {
 public:
  CCounter(int first, int count) : first_(first), count_(count) {}
  ~CCounter() noexcept(false) override = default;

  int Run() override {
    WaitEvent(start);
    for (int i = first_; i < first_ + count_; ++i) {
      CRWLockGuard<CWriterLock> write(table_lock, rw_side::write);
      table[i % 10] += i;
    }
    return count_;
  }

 private:
  int first_, count_;
};

int main() {
  // A TThread is made suspended; Resume lets Run begin.
  CCounter low(0, 500), high(500, 500);
  low.Resume();
  high.Resume();
  std::printf("workers started, waiting for the event\n");
  RaiseEvent(start);

  low.WaitFor();
  high.WaitFor();
  std::printf("exit codes: %d and %d\n", low.GetExitCode(), high.GetExitCode());

  // Readers share the lock; a writer would wait until they let go.
  CRWLockGuard<CWriterLock> read(table_lock, rw_side::read);
  long long total = 0;
  for (const auto& [digit, sum] : table) {
    std::printf("numbers ending in %d add up to %d\n", digit, sum);
    total += sum;
  }
  std::printf("total %lld (0 + 1 + ... + 999 = %d)\n", total, 999 * 1000 / 2);

  // A timed wait on an event nobody raises gives up.
  CEvent never;
  std::printf("timed wait on an unraised event: %s\n", TimedWaitEvent(never, 20) ? "raised" : "timed out");
  return 0;
}
