// The user signals and the release of a thread's caches.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process_context.h"
#include "regex/rx_thread_cache.h"
#include "thread/thread_caches.h"

namespace {

using namespace Velk;

// Runs body in a child and returns its wait status.
template <class Body>
int InChild(Body body) {
  // Signal dispositions belong to the whole process, so the body changes them in a child: the
  // other tests keep theirs, and a signal that kills ends only the child.
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(IgnoreUserSignals, TheChosenSignalIsIgnoredTheOtherIsNot) {
  const int ignored = InChild([] {
    IgnoreUserSignals(true, false);
    raise(SIGUSR1);
  });
  ASSERT_TRUE(WIFEXITED(ignored));
  // Status 0 means that raise() returned and the child got as far as the _exit(0) in InChild.
  EXPECT_EQ(WEXITSTATUS(ignored), 0);

  // The default action of SIGUSR2 ends the process, so a death by it proves that the signal not
  // chosen was left alone.
  const int killed = InChild([] {
    IgnoreUserSignals(true, false);
    raise(SIGUSR2);
  });
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGUSR2);

  const int both = InChild([] {
    IgnoreUserSignals(true, true);
    raise(SIGUSR1);
    raise(SIGUSR2);
  });
  ASSERT_TRUE(WIFEXITED(both));
  EXPECT_EQ(WEXITSTATUS(both), 0);
}

TEST(ReleaseThreadCaches, TheNextSearchCompilesAgain) {
  range_vector out;
  const stringEx text("ab 12");
  const wstringEx wide_text(L"ab 12");
  stringEx pattern("[0-9]+");
  wstringEx wide_pattern(L"[0-9]+");
  auto search = [&] {
    EXPECT_TRUE(text.regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
    EXPECT_TRUE(wide_text.regex_search(out, wide_pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  };
  // The first search fills the caches, so that the count read next already includes these
  // compiles.
  search();
  const std::uint64_t before = IMPL::RxCacheCompiles();
  search();
  EXPECT_EQ(IMPL::RxCacheCompiles(), before);  // both held
  ASSERT_NE(IMPL::RxCachedEntry<char>(), nullptr);

  ReleaseThreadCaches();
  // A release may remove the entry or leave it emptied; both count as released.
  const auto* narrow = IMPL::RxCachedEntry<char>();
  const auto* wide = IMPL::RxCachedEntry<wchar_t>();
  EXPECT_TRUE(narrow == nullptr || narrow->pattern.empty());
  EXPECT_TRUE(wide == nullptr || wide->pattern.empty());
  search();
  // Narrow and wide patterns are cached apart, so each compiles once more, which makes two.
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 2);
  ReleaseThreadCaches();
  ReleaseThreadCaches();  // nothing held: nothing to do
}

}  // namespace
