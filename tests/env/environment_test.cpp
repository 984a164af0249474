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
#include "textconv/child_scenario.h"
#include "thread/fast_lock.h"

namespace {

using namespace Velk;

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

TEST_F(Environment, UnsetAndEmptyBothReadEmpty) {
  const stringEx unset = GetEnv("VELK_T_A");
  EXPECT_TRUE(unset.empty());
  EXPECT_EQ(unset.data(), stringEx::global_empty().data());
  EXPECT_TRUE(GetEnv("VELK_T_EMPTY").empty());
  EXPECT_TRUE(GetEnv("").empty());
}

TEST_F(Environment, PutEnvAssignments) {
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
    EXPECT_EQ(PutEnv(row.assignment), row.result);
    const char* value = std::getenv("VELK_T_A");
    if (row.value)
      EXPECT_STREQ(value, row.value);
    else
      EXPECT_EQ(value, nullptr);
  }
}

TEST_F(Environment, SetEnvOverwriteFlag) {
  EXPECT_TRUE(SetEnv("VELK_T_A", "1", false));
  EXPECT_EQ(GetEnv("VELK_T_A"), stringEx("1"));
  EXPECT_TRUE(SetEnv("VELK_T_A", "2", false));
  EXPECT_EQ(GetEnv("VELK_T_A"), stringEx("1"));
  EXPECT_TRUE(SetEnv("VELK_T_A", "2", true));
  EXPECT_EQ(GetEnv("VELK_T_A"), stringEx("2"));
  EXPECT_FALSE(SetEnv("", "2", true));
}

// A name or value that views a longer text is cut where the view ends.
TEST_F(Environment, ViewsAreTerminatedBeforeTheCall) {
  const stringEx text("VELK_T_A=123");
  const stringEx name = stringEx::view(text.data(), 8), value = stringEx::view(text.data() + 9, 2);
  EXPECT_TRUE(SetEnv(name, value, true));
  EXPECT_STREQ(std::getenv("VELK_T_A"), "12");
  EXPECT_EQ(GetEnv(name), stringEx("12"));
  EXPECT_TRUE(PutEnv(stringEx::view(text.data(), 10)));
  EXPECT_EQ(GetEnv(name), stringEx("1"));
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
