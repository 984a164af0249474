// Storage of basic_buffer: layout, sharing, growth, the growth allocator.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "string/basic_buffer.h"

using namespace Velk;

namespace {

// Mirrors the four words of a basic_buffer in memory order. Reordering or adding a field in the
// class breaks the tests that read through it.
struct Words {
  const void* data;
  const void* count;
  std::size_t length;
  std::size_t capacity;
};

template <class T>
Words words_of(const basic_buffer<T>& b) {
  Words w;
  static_assert(sizeof w == sizeof b);
  // Copying the bytes reaches the private count pointer without access to the class, and the
  // result stays usable after a temporary argument is gone.
  std::memcpy(&w, &b, sizeof w);
  return w;
}

TEST(BufferLayout, FourWordsInOrder) {
  static_assert(sizeof(stringEx) == 32 && sizeof(wstringEx) == 32 && sizeof(byteEx) == 32);
  stringEx s("hello");
  const Words w = words_of(s);
  EXPECT_EQ(w.data, s.data());
  EXPECT_NE(w.count, nullptr);
  EXPECT_EQ(w.length, 5u);
  EXPECT_EQ(w.capacity, 6u);

  const Words empty = words_of(stringEx());
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, nullptr);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.capacity, 0u);

  // A view has no count. The null count and the capacity of max_size() together mark memory that
  // the object does not own.
  const Words view = words_of(stringEx::view("abc"));
  EXPECT_EQ(view.count, nullptr);
  EXPECT_EQ(view.capacity, stringEx::max_size());
}

// The values are the largest 64-bit number divided by the element size, less one. For 4-byte wide
// elements that is 0x3FFFFFFFFFFFFFFF - 1.
TEST(BufferLayout, MaxSizeIsTheNonOwnedMark) {
  EXPECT_EQ(stringEx::max_size(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(byteEx::max_size(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(wstringEx::max_size(), 0x3FFFFFFFFFFFFFFEull);
}

// Pushes one element at a time and records the capacity whenever it changes, until `steps` changes
// have been seen.
template <class T>
std::vector<std::size_t> growth_sequence(std::size_t steps) {
  basic_buffer<T> b;
  std::vector<std::size_t> seen;
  for (int i = 0; seen.size() < steps; ++i) {
    const std::size_t before = b.capacity();
    b.push_back(T('x'));
    if (b.capacity() != before) seen.push_back(b.capacity());
  }
  return seen;
}

TEST(BufferGrowth, OneElementAtATime) {
  // Each capacity is the larger of two numbers: the old one times one and a half, rounded down,
  // and the needed size rounded up to one less than a multiple of 32. From 31 the first gives 46
  // and the second 63; from 95 they give 142 and 127. The wide sequence rounds with 8 in place of
  // 32.
  EXPECT_EQ(growth_sequence<char>(8), (std::vector<std::size_t>{31, 63, 95, 142, 213, 319, 478, 717}));
  EXPECT_EQ(growth_sequence<wchar_t>(8), (std::vector<std::size_t>{7, 15, 23, 34, 51, 76, 114, 171}));
  EXPECT_EQ(growth_sequence<unsigned char>(4), (std::vector<std::size_t>{31, 63, 95, 142}));
}

TEST(BufferSharing, CopySharesAndWriteUnshares) {
  stringEx a("shared text");
  stringEx b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2);

  // b is one of two holders, so the push copies the text to a new block first and a keeps the old
  // one.
  b.push_back('!');
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_STREQ(a.c_str(), "shared text");
  EXPECT_STREQ(b.c_str(), "shared text!");
}

TEST(BufferSharing, LastOfThreeHoldersFreesOnce) {
  // Created with new so that the first holder can be destroyed in the middle of the test, while
  // the other two live on.
  auto* a = new stringEx("abc");
  stringEx b = *a, c = b;
  EXPECT_EQ(c.use_count(), 3);
  delete a;
  b = stringEx();
  EXPECT_EQ(c.use_count(), 1);
  EXPECT_STREQ(c.c_str(), "abc");  // the sanitizer build checks the single free
}

// Holders of one block on several threads copy, unshare and release it at
// the same time; the sanitizer build checks for double frees and leaks.
TEST(BufferSharing, HoldersOnManyThreads) {
  const stringEx original("shared between threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The original is captured by reference, so all threads take their copies from one object and
    // change one count.
    threads.emplace_back([&original, t] {
      for (int i = 0; i < 2000; ++i) {
        stringEx mine = original;
        stringEx other = mine;
        // Half of the rounds write while `other` still holds the block, which forces a copy; the
        // rest just take and release holds.
        if ((i + t) % 2) mine.push_back('!');
        other = stringEx();
        if (mine.length() != original.length() + (i + t) % 2) std::abort();
      }
    });
  }
  // The count is final only after the join, when the copies made by the threads are gone.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(original.use_count(), 1);
  EXPECT_STREQ(original.c_str(), "shared between threads");
}

// Copies taken in the middle of a run of push_back, most of them while the
// block still has room: each keeps the elements it was taken with and its
// terminator, and the run goes on in a block of its own.
template <class T>
void CheckCopiesTakenDuringAPushBackRun() {
  basic_buffer<T> run;
  std::basic_string<T> expected;
  std::vector<basic_buffer<T>> copies;
  for (int i = 0; i < 300; ++i) {
    const T c = T('a' + i % 26);
    run.push_back(c);
    expected.push_back(c);
    // Taken at i = 0, 7, 14 and so on, so copy k holds 7 * k + 1 elements. The copy shares the
    // block, and the next push has to move `run` to another one.
    if (i % 7 == 0) copies.push_back(run);
  }
  // Writing to a copy must not show up in `run` either. The checks below expect the extra '!' in
  // this last copy alone.
  copies.back().push_back(T('!'));
  EXPECT_EQ(std::basic_string<T>(run.c_str()), expected);
  for (std::size_t k = 0; k < copies.size(); ++k) {
    SCOPED_TRACE(k);
    const std::size_t taken_with = 7 * k + 1 + (k + 1 == copies.size());
    auto kept = expected.substr(0, 7 * k + 1);
    if (k + 1 == copies.size()) kept.push_back(T('!'));
    EXPECT_EQ(copies[k].length(), taken_with);
    EXPECT_EQ(std::basic_string<T>(copies[k].c_str()), kept);
    // Each push after a copy took `run` off the shared block, so every copy is left as the sole
    // owner of its own.
    EXPECT_EQ(copies[k].use_count(), 1);
  }
}

TEST(BufferSharing, CopiesTakenDuringAPushBackRunKeepTheirElements) {
  CheckCopiesTakenDuringAPushBackRun<char>();
  CheckCopiesTakenDuringAPushBackRun<wchar_t>();
}

TEST(BufferSharing, SoleOwnerWritesInPlace) {
  stringEx s("abc");
  s.reserve(40);
  const char* block = s.data();
  // 3 + 20 elements and the terminator stay below the 40 reserved, so no push may move the block.
  for (int i = 0; i < 20; ++i) s.push_back('x');
  EXPECT_EQ(s.data(), block);
}

TEST(BufferSharing, ViewsCopyAsViews) {
  const char* literal = "literal";
  stringEx v = stringEx::view(literal);
  stringEx copy = v;
  EXPECT_EQ(copy.data(), literal);
  EXPECT_EQ(copy.use_count(), 0);
  EXPECT_EQ(copy.capacity(), stringEx::max_size());
  // Now the text is copied, with 7 + 1 elements of room. The view it was copied from stays a view.
  copy.make_owned();
  EXPECT_NE(copy.data(), literal);
  EXPECT_EQ(copy.use_count(), 1);
  EXPECT_EQ(copy.capacity(), 8u);
  EXPECT_TRUE(v.is_view());
}

TEST(BufferSharing, MakeOwnedEdges) {
  stringEx empty_view = stringEx::view("", 0);
  // Nothing needs copying, so the object becomes the plain empty one, without a block and without
  // the capacity of a view.
  empty_view.make_owned();
  EXPECT_EQ(words_of(empty_view).data, nullptr);
  EXPECT_EQ(empty_view.capacity(), 0u);

  stringEx owned("abc");
  const char* block = owned.data();
  owned.make_owned();
  EXPECT_EQ(owned.data(), block);
}

TEST(BufferSharing, ShareBufferOfSameBlockChangesNothing) {
  stringEx a("abc");
  stringEx b = a;
  // Taking the block it already holds must neither raise the count to 3 nor drop it to 1.
  EXPECT_TRUE(a.share_buffer(b));
  EXPECT_EQ(a.use_count(), 2);
}

TEST(BufferEquality, LengthDataAndContent) {
  // Has a block but no elements. Equality goes by length and content, so it equals the empty
  // object whose data() is null.
  stringEx owned_empty(std::size_t{0}, 'x');
  EXPECT_NE(owned_empty.data(), nullptr);
  EXPECT_TRUE(stringEx() == owned_empty);
  EXPECT_TRUE(stringEx("abc") == stringEx::view("abc"));
  EXPECT_FALSE(stringEx("abc") == stringEx("abd"));
  EXPECT_FALSE(stringEx("abc") == stringEx("ab"));
  EXPECT_TRUE(wstringEx(L"\u00e4x") == wstringEx(L"\u00e4x"));
  EXPECT_FALSE(wstringEx(L"a") == wstringEx(L"b"));
}

// --- smart_realloc -------------------------------------------------------------

using IMPL::ChooseReallocStep;
using IMPL::ReallocStep;

// One call of ChooseReallocStep: the usable bytes of the block, the bytes wanted, the bytes in use
// and the allocator flag, with the step expected.
struct ReallocCase {
  std::size_t usable, new_size, used;
  int tcmalloc;
  ReallocStep step;
};

TEST(SmartRealloc, DecisionAtEveryBoundary) {
  // More than four times any block below, so growth by a small factor never decides these rows.
  constexpr std::size_t big = std::size_t{1} << 40;
  // The rows come in pairs around a limit. Under the C allocator's rule, growth to at most four
  // times the size uses realloc, as do blocks up to 768 or above 524288 bytes. Between those,
  // realloc needs a quarter of the block in use up to 131072 bytes, and half above that: of 769
  // bytes, 193 in use are enough and 192 are not.
  const ReallocCase cases[] = {
      {100, 100, 0, -1, ReallocStep::keep},
      {100, 101, 0, -1, ReallocStep::realloc},
      // slack of at most 256 bytes: realloc, whatever the allocator
      {1000, big, 744, 1, ReallocStep::realloc},
      {1000, big, 743, 1, ReallocStep::move},
      // tcmalloc: realloc while the block is mostly in use
      {9000, big, 8000, 1, ReallocStep::realloc},
      {9000, big, 7999, 1, ReallocStep::move},
      // the C allocator
      {768, big, 0, -1, ReallocStep::realloc},
      {769, 4 * 769, 0, -1, ReallocStep::realloc},
      {769, 4 * 769 + 1, 0, -1, ReallocStep::move},
      {769, big, 193, -1, ReallocStep::realloc},
      {769, big, 192, -1, ReallocStep::move},
      {131072, 4 * 131072 + 1, 32768, -1, ReallocStep::realloc},
      {131072, 4 * 131072 + 1, 32767, -1, ReallocStep::move},
      {131073, 4 * 131073, 0, -1, ReallocStep::realloc},
      {131073, 4 * 131073 + 1, 65537, -1, ReallocStep::realloc},
      {131073, 4 * 131073 + 1, 65536, -1, ReallocStep::move},
      {524288, 4 * 524288 + 1, 262144, -1, ReallocStep::realloc},
      {524288, 4 * 524288 + 1, 262143, -1, ReallocStep::move},
      {524289, big, 0, -1, ReallocStep::realloc},
      // a flag other than 1 follows the C allocator's rule
      {769, big, 0, 0, ReallocStep::move},
  };
  for (const ReallocCase& c : cases) {
    EXPECT_EQ(ChooseReallocStep(false, c.usable, c.new_size, c.used, c.tcmalloc), c.step)
        << "usable " << c.usable << " new " << c.new_size << " used " << c.used << " tcmalloc " << c.tcmalloc;
  }
  // The first argument set to true gives a plain allocation, although the usable size is 0.
  EXPECT_EQ(ChooseReallocStep(true, 0, 10, 0, -1), ReallocStep::allocate);
}

TEST(SmartRealloc, TcmallocFlagFromLdPreload) {
  EXPECT_EQ(IMPL::TcmallocFlagFor(nullptr), -1);
  EXPECT_EQ(IMPL::TcmallocFlagFor("libtcmallo"), -1);  // 10 characters
  EXPECT_EQ(IMPL::TcmallocFlagFor("libtcmalloc"), 1);
  EXPECT_EQ(IMPL::TcmallocFlagFor("/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4"), 1);
  EXPECT_EQ(IMPL::TcmallocFlagFor("/usr/lib/libjemalloc.so.2"), -1);
}

TEST(SmartRealloc, FlagDecidedAtStartUpAndKept) {
  // Read before the environment changes. The variable is then set to suggest the opposite answer,
  // so deciding again would give a different flag.
  const int flag = IMPL::tcmalloc_flag.load();
  EXPECT_NE(flag, 0);
  ::setenv("LD_PRELOAD", flag == 1 ? "/lib/libnothing.so.1" : "/lib/libtcmalloc.so.4", 1);
  EXPECT_EQ(IMPL::TcmallocFlag(), flag);
  ::unsetenv("LD_PRELOAD");
}

// Runs in a child process started with LD_PRELOAD set (see below).
TEST(SmartRealloc, ChildSeesPreloadedTcmalloc) {
  const char* expected = std::getenv("VELK_EXPECT_TCMALLOC_FLAG");
  // In a normal run of the whole suite the variable is not set and there is nothing to compare
  // with.
  if (!expected) GTEST_SKIP() << "runs only as the child of LdPreloadDecidesInAChild";
  EXPECT_EQ(IMPL::tcmalloc_flag.load(), std::atoi(expected));
}

int run_child_with_preload(const char* preload, const char* expected_flag) {
  // The flag is decided at program start, so another LD_PRELOAD needs a new process: the child
  // sets the variables and starts this same executable with a filter for one test.
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("LD_PRELOAD", preload, 1);
    ::setenv("VELK_EXPECT_TCMALLOC_FLAG", expected_flag, 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);  // the loader complains about the missing library
    ::execl("/proc/self/exe", "child", "--gtest_filter=SmartRealloc.ChildSeesPreloadedTcmalloc", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 0 means the child's test passed and 127 that the program could not be started. A child ended
  // by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SmartRealloc, LdPreloadDecidesInAChild) {
  // None of these libraries exists. The loader complains and goes on, so the name in the variable
  // alone decides the flag.
  EXPECT_EQ(run_child_with_preload("/nonexistent/libtcmalloc_minimal.so.4", "1"), 0);
  EXPECT_EQ(run_child_with_preload("/nonexistent/libjemalloc.so.2", "-1"), 0);
  EXPECT_EQ(run_child_with_preload("libtcm.so", "-1"), 0);
}

TEST(SmartRealloc, AllocateKeepAndMove) {
  void* fresh = smart_realloc(nullptr, 100, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(malloc_usable_size(fresh), 100u);
  // Asking for exactly the usable size, which can be more than the 100 requested, keeps the block
  // and returns the same pointer.
  EXPECT_EQ(smart_realloc(fresh, malloc_usable_size(fresh), 0), fresh);
  std::free(fresh);

  // A mostly empty block that must grow a lot moves: only the used bytes are
  // copied and the new block carries an eighth of headroom.
  auto* block = static_cast<char*>(std::malloc(2000));
  for (int i = 0; i < 100; ++i) block[i] = static_cast<char>(i);
  // The move is certain only under the C allocator's rule with a block of about 2000 bytes: 100
  // used bytes are less than a quarter of it, and 100000 is more than four times its size.
  if (IMPL::TcmallocFlag() == -1 && malloc_usable_size(block) < 2100) {
    auto* moved = static_cast<char*>(smart_realloc(block, 100000, 100));
    ASSERT_NE(moved, nullptr);
    // 100000 + 12500 = 112500 bytes at least.
    EXPECT_GE(malloc_usable_size(moved), 100000u + 100000u / 8);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[i], static_cast<char>(i));
    block = moved;
  }
  // Exhausted memory gives null and leaves the block valid.
  EXPECT_EQ(smart_realloc(block, std::size_t{1} << 46, 100), nullptr);
  // Holds for the first block and the moved one alike, since byte 99 is among the 100 bytes in
  // use.
  EXPECT_EQ(block[99], 99);
  std::free(block);
}

TEST(SmartRealloc, ReserveBeyondMemoryThrowsAndKeepsTheObject) {
  stringEx s("keep me");
  const char* block = s.data();
  const std::size_t capacity = s.capacity();
  // 2^46 bytes cannot be had. The new block must be obtained before any field changes, or the
  // object would lose its text when this throws.
  EXPECT_THROW(s.reserve(std::size_t{1} << 46), std::bad_alloc);
  EXPECT_EQ(s.data(), block);
  EXPECT_EQ(s.capacity(), capacity);
  EXPECT_STREQ(s.c_str(), "keep me");
  // A text length at the top of the range must fail too, and not wrap round to a small request
  // when room for the terminator is added.
  EXPECT_THROW(s.reserve_text(npos), std::bad_alloc);
  EXPECT_THROW(wstringEx(L"x").reserve(wstringEx::max_size() + 1), std::bad_alloc);
}

}  // namespace
