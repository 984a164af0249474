// Environment variables: GetEnv, PutEnv and SetEnv, names given as views,
// and the environment lock that serialises them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "env/environment.h"
#include "env/env_test_util.h"
#include "textconv/child_scenario.h"
#include "thread/fast_lock.h"

namespace {

using namespace Velk;
using env_test::Of;

class Environment : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VELK_T_A");
    setenv("VELK_T_EMPTY", "", 1);
  }
  void TearDown() override {
    unsetenv("VELK_T_A");
    unsetenv("VELK_T_EMPTY");
  }
};

// The rules that hold for both forms, run over each (ASCII names and values
// read the same in any default encoding).
template <class Text>
class EnvironmentForms : public Environment {};
using TextForms = testing::Types<stringEx, wstringEx>;
TYPED_TEST_SUITE(EnvironmentForms, TextForms);

TYPED_TEST(EnvironmentForms, UnsetAndEmptyBothReadEmpty) {
  using Text = TypeParam;
  const Text unset = GetEnv(Of<Text>("VELK_T_A"));
  EXPECT_TRUE(unset.empty());
  EXPECT_EQ(unset.data(), Text::global_empty().data());
  EXPECT_TRUE(GetEnv(Of<Text>("VELK_T_EMPTY")).empty());
  EXPECT_TRUE(GetEnv(Of<Text>("")).empty());
  setenv("VELK_T_A", "set", 1);
  EXPECT_EQ(GetEnv(Of<Text>("VELK_T_A")), Of<Text>("set"));
}

TYPED_TEST(EnvironmentForms, PutEnvAssignments) {
  using Text = TypeParam;
  struct {
    const char* assignment;
    bool result;
    const char* value;  // of VELK_T_A afterwards; nullptr: not set
  } const rows[] = {
      {"VELK_T_A=1", true, "1"},      {"VELK_T_A", false, "1"},  {"=1", false, "1"},
      {"VELK_T_A=b=c", true, "b=c"},  {"", false, "b=c"},        {"VELK_T_A=", true, nullptr},
      {"VELK_T_A=", true, nullptr},   {"=", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.assignment);
    EXPECT_EQ(PutEnv(Of<Text>(row.assignment)), row.result);
    const char* value = std::getenv("VELK_T_A");
    if (row.value)
      EXPECT_STREQ(value, row.value);
    else
      EXPECT_EQ(value, nullptr);
  }
}

TYPED_TEST(EnvironmentForms, SetEnvOverwriteFlag) {
  using Text = TypeParam;
  const Text name = Of<Text>("VELK_T_A");
  EXPECT_TRUE(SetEnv(name, Of<Text>("1"), false));
  EXPECT_EQ(GetEnv(name), Of<Text>("1"));
  EXPECT_TRUE(SetEnv(name, Of<Text>("2"), false));
  EXPECT_EQ(GetEnv(name), Of<Text>("1"));
  EXPECT_TRUE(SetEnv(name, Of<Text>("2"), true));
  EXPECT_EQ(GetEnv(name), Of<Text>("2"));
  EXPECT_FALSE(SetEnv(Of<Text>(""), Of<Text>("2"), true));
  EXPECT_FALSE(SetEnv(Of<Text>("VELK=T"), Of<Text>("2"), true));
  EXPECT_EQ(std::getenv("VELK"), nullptr);
}

// A name or value that views a longer text is cut where the view ends.
TYPED_TEST(EnvironmentForms, ViewsAreTerminatedBeforeTheCall) {
  using Text = TypeParam;
  const Text text = Of<Text>("VELK_T_A=123");
  const Text name = Text::view(text.data(), 8), value = Text::view(text.data() + 9, 2);
  EXPECT_TRUE(SetEnv(name, value, true));
  EXPECT_STREQ(std::getenv("VELK_T_A"), "12");
  EXPECT_EQ(GetEnv(name), Of<Text>("12"));
  EXPECT_TRUE(PutEnv(Text::view(text.data(), 10)));
  EXPECT_EQ(GetEnv(name), Of<Text>("1"));
}

// Wide names and values go through the thread's converter: here C.UTF-8's,
// in a child, since the converters are made once per process.
TEST_F(Environment, WideFormsConvertNamesAndValues) {
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}, {"VELK_T_A", "\xC3\xA9\xE6\x97\xA5"}},
                                       [] {
                                         std::string report;
                                         const wstringEx value = GetEnv(wstringEx(L"VELK_T_A"));
                                         report += value == wstringEx(L"\xE9\x65E5") ? "read " : "misread ";
                                         const wstringEx unset = GetEnv(wstringEx(L"VELK_T_UNSET"));
                                         report += unset.data() == wstringEx::global_empty().data() ? "empty " : "? ";
                                         report += PutEnv(wstringEx(L"VELK_T_A=\x20AC")) ? "put " : "not put ";
                                         report += std::getenv("VELK_T_A");
                                         const bool kept = SetEnv(wstringEx(L"VELK_T_A"), wstringEx(L"\xFC"), false);
                                         report += kept ? " kept " : " ";
                                         report += std::getenv("VELK_T_A");
                                         SetEnv(wstringEx(L"VELK_T_A"), wstringEx(L"\xFC"), true);
                                         report += std::string(" ") + std::getenv("VELK_T_A");
                                         PutEnv(wstringEx(L"VELK_T_A="));
                                         return report + (std::getenv("VELK_T_A") ? " set" : " removed");
                                       }),
            "read empty put \xE2\x82\xAC kept \xE2\x82\xAC \xC3\xBC removed");
}

// The holder may read again (the lock is recursive); another thread waits
// until the lock is released.
TEST_F(Environment, LockSerialisesReaders) {
  setenv("VELK_T_A", "v", 1);
  std::atomic<bool> done{false};
  stringEx seen;
  CFastLock& lock = IMPL::EnvironmentLock();
  std::thread reader;
  {
    CFastLockGuard guard(lock);
    EXPECT_EQ(GetEnv("VELK_T_A"), stringEx("v"));
    reader = std::thread([&] {
      seen = GetEnv("VELK_T_A");
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
  }
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, stringEx("v"));
}

// A writer of another thread waits for the holder too: SetEnv, which a
// spawn copying the environment must not meet halfway, as PutEnv. (The
// wide forms lock in the narrow ones.)
TEST_F(Environment, LockSerialisesWriters) {
  const struct {
    const char* name;
    std::function<void()> write;
  } writers[] = {
      {"PutEnv", [] { PutEnv(stringEx("VELK_T_A=new")); }},
      {"SetEnv", [] { SetEnv(stringEx("VELK_T_A"), stringEx("new"), true); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    setenv("VELK_T_A", "old", 1);
    std::atomic<bool> done{false};
    std::thread thread;
    {
      CFastLockGuard guard(IMPL::EnvironmentLock());
      thread = std::thread([&] {
        writer.write();
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(done);
      EXPECT_EQ(std::string(std::getenv("VELK_T_A")), "old");
    }
    thread.join();
    EXPECT_EQ(std::string(std::getenv("VELK_T_A")), "new");
  }
}

}  // namespace
