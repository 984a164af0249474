// Threads that leave nothing behind: each of many short threads searches
// through its cached patterns, narrow and wide, and converts through its
// converters; whatever started it (a TThread waited for, one that deletes
// itself, std::thread), the heap, descriptors, threads and mappings after
// the last one are where they were after the first few.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "leak_check.h"
#include "regex/rx_string_layer.h"
#include "textconv/text_conversion.h"
#include "thread/thread.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"

// A namespace of its own: the suite's files are compiled together.
namespace thread_leak {

using namespace Velk;
using namespace thread_test;

// What every thread does: a search of each width, each through the
// thread's own cached pattern, and a round trip through each of its
// converters. Under a sanitizer a thread doing it takes tens of
// milliseconds: 50 rounds there.
void CachedWork() {
  range_vector out;
  stringEx pattern("([a-z]+) ([0-9]+)");
  EXPECT_TRUE(stringEx("at ab 12").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  wstringEx wide_pattern(L"([a-z]+) ([0-9]+)");
  EXPECT_TRUE(
      wstringEx(L"at ab 12").regex_search(out, wide_pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  const stringEx text("caf\xC3\xA9 12");
  EXPECT_EQ(ToMbcs(ToWide(text)), text);
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
}

int CachedWorkBody(TThread&, Script&) {
  CachedWork();
  return 0;
}

// The same, then on until its owner waits for it: the object that deletes
// itself may be waited for only by a waiter inside WaitFor as it ends.
int CachedWorkAwaitingAWaiter(TThread& self, Script&) {
  CachedWork();
  while (IMPL::thread_inspector::Waiters(self) == 0) std::this_thread::yield();
  return 0;
}

TEST(ThreadLeak, TThreadsWithCachedSearchesAndConverters) {
  const leak_check::scope scope;
  Script script;
  script.body = &CachedWorkBody;
  leak_check::Run(
      scope, 20, leak_check::Rounds(2000, 50),
      [&](int) {
        const std::int64_t before = leak_check::ThreadCount();
        {
          ScriptedThread thread(script);
          thread.Resume();
          EXPECT_TRUE(thread.WaitFor());
        }
        EXPECT_TRUE(leak_check::AwaitThreads(before));
      },
      leak_check::ThreadStarts());
}

// The object deletes itself on its thread as it ends: the caches go all
// the same (before the waiter hears of the end), and the thread after it.
TEST(ThreadLeak, AutoDestroyTThreadsWithCachedSearches) {
  const leak_check::scope scope;
  Script script;
  script.body = &CachedWorkAwaitingAWaiter;
  leak_check::Run(
      scope, 20, leak_check::Rounds(2000, 50),
      [&](int) {
        const std::int64_t before = leak_check::ThreadCount();
        auto* thread = new ScriptedThread(script, true);
        thread->Resume();
        EXPECT_TRUE(thread->WaitFor());
        EXPECT_TRUE(leak_check::AwaitThreads(before));
      },
      leak_check::ThreadStarts());
}

// A thread the library did not start lets go of what it made as it ends.
TEST(ThreadLeak, StdThreadsWithCachedSearchesAndConverters) {
  const leak_check::scope scope;
  leak_check::Run(
      scope, 20, leak_check::Rounds(2000, 50),
      [](int) {
        const std::int64_t before = leak_check::ThreadCount();
        std::thread(CachedWork).join();
        EXPECT_TRUE(leak_check::AwaitThreads(before));
      },
      leak_check::ThreadStarts());
}

}  // namespace thread_leak
