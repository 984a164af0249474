// Expansion in paths and the provider slot: the plain expansion from the
// real process environment, the answers while no provider is installed,
// threads racing on the slot's creation, and the slot's lock discipline
// seen through a stand-in provider.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "io/env_path.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"

namespace {

using namespace Velk;

std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

std::string Expanded(const char* text) {
  stringEx s(text);
  ExpandEnvInPath(s);
  return Str(s);
}

// Bytes standing in for a file object, which these functions only pass on.
class file_stand_in {
 public:
  file_stand_in() { std::memset(bytes_, 0xA5, sizeof bytes_); }
  CSysFile& get() noexcept { return *reinterpret_cast<CSysFile*>(bytes_); }
  bool untouched() const noexcept {
    for (const unsigned char b : bytes_)
      if (b != 0xA5) return false;
    return true;
  }

 private:
  alignas(16) unsigned char bytes_[64];
};

class EnvPath : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", "/home/u", 1);
    setenv("A", "${B}", 1);
    setenv("B", "x", 1);
  }
};

TEST_F(EnvPath, PlainExpansion) {
  const struct {
    const char* text;
    const char* expected;
  } rows[] = {
      {"$HOME/log", "/home/u/log"},
      {"${HOME}/log", "/home/u/log"},
      {"$$HOME", "$HOME"},
      {"a$", "a"},
      {"a$$", "a$"},
      {"${HOME", "${HOME"},
      {"${A}", "x"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(Expanded(row.text), row.expected) << row.text;
}

TEST_F(EnvPath, UnsetOrEmptyVariablesStay) {
  for (const bool unset : {true, false}) {
    if (unset)
      unsetenv("HOME");
    else
      setenv("HOME", "", 1);
    EXPECT_EQ(Expanded("$HOME/log"), "$HOME/log");
    EXPECT_EQ(Expanded("${HOME}/log"), "${HOME}/log");
  }
}

TEST_F(EnvPath, BorrowedTextBecomesOwned) {
  static const char literal[] = "${HOME}/log";
  stringEx text = stringEx::view(literal);
  ExpandEnvInPath(text);
  EXPECT_EQ(Str(text), "/home/u/log");
  EXPECT_FALSE(text.is_view());
  EXPECT_EQ(text.use_count(), 1);
  EXPECT_STREQ(literal, "${HOME}/log");

  // Nothing to expand: still an owned copy, not the literal.
  static const char plain[] = "plain";
  stringEx same = stringEx::view(plain);
  ExpandEnvInPath(same);
  EXPECT_EQ(Str(same), "plain");
  EXPECT_FALSE(same.is_view());
  EXPECT_NE(same.data(), plain);

  stringEx empty = stringEx::view(plain, 0);
  ExpandEnvInPath(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.is_view());
}

TEST_F(EnvPath, AnswersWithoutProvider) {
  ASSERT_FALSE(GetEnvProvider());
  SetEnvProvider(CEnvProviderHandle());
  EXPECT_FALSE(GetEnvProvider());
  EXPECT_FALSE(IsEnvProviderChanged());

  // The process environment is not the provider's.
  EXPECT_TRUE(GetEnvProviderVar("HOME").empty());
  EXPECT_FALSE(IsEnvProviderVarExist("HOME"));
  SetEnvProviderVar("HOME", "/elsewhere");
  EXPECT_FALSE(AddEnvProviderVar("NEW", "1"));
  RemoveEnvProviderVar("HOME");
  EXPECT_TRUE(GetEnvProviderVar("HOME").empty());
  EXPECT_FALSE(IsEnvProviderChanged());
  EXPECT_STREQ(std::getenv("HOME"), "/home/u");
  EXPECT_EQ(std::getenv("NEW"), nullptr);

  EXPECT_EQ(Str(GetTempDir()), "./tmp/");
  EXPECT_TRUE(GenTempFileNameInTempDir("").empty());
  EXPECT_TRUE(GenTempSubDirInTempDir("sub").empty());

  // The file object is not touched at all.
  file_stand_in file;
  EXPECT_FALSE(CreateTempFileInTempDir(file.get(), "", 0, 0));
  EXPECT_TRUE(file.untouched());
}

int Occurrences(const char* text, char tag) {
  int n = 0;
  for (; *text; ++text) n += *text == tag;
  return n;
}

// Each round starts without a record (the clean-up takes it out), so the
// threads race on making it.
TEST_F(EnvPath, RacingFirstCallsMakeOneRecord) {
  constexpr int threads = 8;
  for (int round = 0; round < 20; ++round) {
    IMPL::ReleaseEnvProviderSlot();
    ASSERT_EQ(IMPL::EnvProviderSlotLock(), nullptr);
    const int made = IMPL::EnvProviderSlotsMade();
    // A spinning start, so that the threads run into the slot together.
    std::atomic<int> ready{0};
    std::vector<std::string> results(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        results[t] = Expanded("$HOME/log");
      });
    for (std::thread& thread : pool) thread.join();
    EXPECT_EQ(IMPL::EnvProviderSlotsMade(), made + 1);
    EXPECT_NE(IMPL::EnvProviderSlotLock(), nullptr);
    for (const std::string& result : results) EXPECT_EQ(result, "/home/u/log");
  }
  EXPECT_EQ(Occurrences(IMPL::exit_registrations.text(), 'P'), 1);
}

// --- A stand-in provider ------------------------------------------------------

// The slot only passes the provider's address around, so a test object
// stands in for it, reached through operations of the test's own.
struct fake_provider {
  int* destroyed;
  std::string tag;
  bool changed = false;
  std::function<void()> on_expand;
};

fake_provider& Fake(CEnvProvider& provider) { return reinterpret_cast<fake_provider&>(provider); }

CEnvProviderHandle MakeFake(int* destroyed, const char* tag) {
  return CEnvProviderHandle(reinterpret_cast<CEnvProvider*>(new fake_provider{destroyed, tag, false, {}}));
}

enum class slot_state { free, held_here, other };

slot_state SlotState() {
  const CFastLock& lock = *IMPL::EnvProviderSlotLock();
  if (IMPL::lock_inspector::Count(lock) == -1) return slot_state::free;
  return pthread_equal(IMPL::lock_inspector::Owner(lock), pthread_self()) ? slot_state::held_here : slot_state::other;
}

// Records, for each operation, the state of the slot lock it ran under.
class fake_ops final : public IMPL::env_provider_ops {
 public:
  mutable std::vector<std::pair<std::string, slot_state>> calls;

  void Destroy(CEnvProvider* provider) const noexcept override {
    ++*Fake(*provider).destroyed;
    delete &Fake(*provider);
  }
  void Expand(CEnvProvider& provider, stringEx& text) const override {
    Note("Expand");
    if (Fake(provider).on_expand) Fake(provider).on_expand();
    text = stringEx((Fake(provider).tag + ":" + Str(text)).c_str());
  }
  bool IsChanged(const CEnvProvider& provider) const override {
    Note("IsChanged");
    return reinterpret_cast<const fake_provider&>(provider).changed;
  }
  stringEx GetVar(CEnvProvider& provider, const stringEx& name) const override {
    Note("GetVar");
    return stringEx((Fake(provider).tag + "/" + Str(name)).c_str());
  }
  void SetVar(CEnvProvider& provider, const stringEx&, const stringEx&) const override {
    Note("SetVar");
    Fake(provider).changed = true;
  }
  bool AddVar(CEnvProvider&, const stringEx&, const stringEx&) const override { return Note("AddVar"), true; }
  void RemoveVar(CEnvProvider&, const stringEx&) const override { Note("RemoveVar"); }
  bool IsVarExist(CEnvProvider&, const stringEx&) const override { return Note("IsVarExist"), true; }
  stringEx GetTempDir(CEnvProvider&) const override { return Note("GetTempDir"), stringEx("/t/"); }
  bool CreateTempFile(CEnvProvider&, CSysFile&, const stringEx&, int, int) const override {
    return Note("CreateTempFile"), true;
  }
  stringEx GenTempFileName(CEnvProvider&, const stringEx&) const override {
    return Note("GenTempFileName"), stringEx("/t/f");
  }
  stringEx GenTempSubDir(CEnvProvider&, const stringEx&) const override {
    return Note("GenTempSubDir"), stringEx("/t/d");
  }

 private:
  void Note(const char* what) const { calls.emplace_back(what, SlotState()); }
};

class EnvProviderSlot : public EnvPath {
 protected:
  void SetUp() override {
    EnvPath::SetUp();
    GetEnvProvider();  // the slot exists from here on
    previous_ = IMPL::SetEnvProviderOps(&ops_);
  }
  void TearDown() override {
    SetEnvProvider(CEnvProviderHandle());
    IMPL::SetEnvProviderOps(previous_);
  }

  fake_ops ops_;
  const IMPL::env_provider_ops* previous_ = nullptr;
  // The providers destroyed: the one a test leaves installed goes in
  // TearDown, after the test's own locals.
  int destroyed = 0;
};

TEST_F(EnvProviderSlot, InstallReplaceRemove) {
  CEnvProviderHandle first = MakeFake(&destroyed, "first");
  SetEnvProvider(first);
  EXPECT_EQ(GetEnvProvider().get(), first.get());
  EXPECT_EQ(first.use_count(), 2);

  SetEnvProvider(first);  // already installed: nothing changes
  SetEnvProvider(GetEnvProvider());
  EXPECT_EQ(first.use_count(), 2);

  // Removed while a handle is out: destroyed with that last handle.
  SetEnvProvider(CEnvProviderHandle());
  EXPECT_FALSE(GetEnvProvider());
  EXPECT_EQ(destroyed, 0);
  first.reset();
  EXPECT_EQ(destroyed, 1);

  // Replaced while the slot holds the only share: destroyed at once.
  SetEnvProvider(MakeFake(&destroyed, "second"));
  SetEnvProvider(MakeFake(&destroyed, "third"));
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(Str(GetEnvProviderVar("X")), "third/X");
}

// The expansion works on its own share, without the slot lock: the provider
// may be replaced meanwhile and lives until the expansion is over.
TEST_F(EnvProviderSlot, ExpansionRunsOnItsShareWithoutTheLock) {
  {
    CEnvProviderHandle first = MakeFake(&destroyed, "first");
    Fake(*first).on_expand = [&] {
      SetEnvProvider(MakeFake(&destroyed, "second"));
      EXPECT_EQ(destroyed, 0);
    };
    SetEnvProvider(first);
  }
  stringEx text = stringEx::view("$HOME");
  ExpandEnvInPath(text);
  EXPECT_EQ(Str(text), "first:$HOME");
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Expanded("a"), "second:a");
  ASSERT_EQ(ops_.calls.size(), 2u);
  EXPECT_EQ(ops_.calls[0].second, slot_state::free);
}

TEST_F(EnvProviderSlot, LockHeldByVariableFunctionsOnly) {
  SetEnvProvider(MakeFake(&destroyed, "p"));
  file_stand_in file;
  EXPECT_FALSE(IsEnvProviderChanged());
  SetEnvProviderVar("X", "1");
  EXPECT_TRUE(IsEnvProviderChanged());
  EXPECT_EQ(Str(GetEnvProviderVar("X")), "p/X");
  EXPECT_TRUE(AddEnvProviderVar("X", "1"));
  RemoveEnvProviderVar("X");
  EXPECT_TRUE(IsEnvProviderVarExist("X"));
  EXPECT_EQ(Str(GetTempDir()), "/t/");
  EXPECT_TRUE(CreateTempFileInTempDir(file.get(), "", 0, 0));
  EXPECT_EQ(Str(GenTempFileNameInTempDir("")), "/t/f");
  EXPECT_EQ(Str(GenTempSubDirInTempDir("")), "/t/d");

  const std::vector<std::pair<std::string, slot_state>> expected = {
      {"IsChanged", slot_state::held_here},     {"SetVar", slot_state::held_here},
      {"IsChanged", slot_state::held_here},     {"GetVar", slot_state::held_here},
      {"AddVar", slot_state::held_here},        {"RemoveVar", slot_state::held_here},
      {"IsVarExist", slot_state::held_here},    {"GetTempDir", slot_state::free},
      {"CreateTempFile", slot_state::free},     {"GenTempFileName", slot_state::free},
      {"GenTempSubDir", slot_state::free},
  };
  EXPECT_EQ(ops_.calls, expected);
}

}  // namespace
