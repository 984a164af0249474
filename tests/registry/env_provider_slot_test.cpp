// Real providers installed in the process slot: expansion in paths, the
// variable functions, the lifetime of a provider and its release on
// failures, with the operations the provider's unit installs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "io/env_path.h"
#include "registry/env_provider.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

std::string InPath(const char* text) {
  stringEx value(text);
  ExpandEnvInPath(value);
  return Text(value);
}

bool SlotLockFree() { return IMPL::lock_inspector::Count(*IMPL::EnvProviderSlotLock()) == -1; }

class EnvProviderInSlot : public testing::Test {
 protected:
  void TearDown() override { SetEnvProvider(CEnvProviderHandle()); }

  const scoped_env x_{"X", "env"}, y_{"Y", "why"}, empty_{"EMPTY_ENV", ""}, nope_{"NOPE", nullptr},
      home_{"HOME", "/home/u"};
};

TEST_F(EnvProviderInSlot, TheProvidersUnitInstallsItsOperations) {
  const IMPL::env_provider_ops* installed = IMPL::SetEnvProviderOps(nullptr);
  EXPECT_NE(installed, nullptr);
  // A provider made while none are installed installs them again.
  CEnvProviderHandle provider(new CEnvProvider("${", "}"));
  EXPECT_EQ(IMPL::SetEnvProviderOps(installed), installed);
  EXPECT_TRUE(IMPL::InstallEnvProviderOps(installed));
}

TEST_F(EnvProviderInSlot, ExpansionExamples) {
  CFakeRegistry source;
  source.WriteValue("X", stringEx("reg"));
  source.WriteValue("BLANK", stringEx(""));
  const struct {
    const char* open;
    const char* close;
    const char* text;
    const char* expected;
  } rows[] = {
      {"${", "}", "${X}", "reg"},
      {"${", "}", "$X", "env"},
      {"${", "}", "${Y}", "why"},
      {"${", "}", "[${BLANK}]", "[]"},
      {"${", "}", "[${EMPTY_ENV}]", "[${EMPTY_ENV}]"},
      {"${", "}", "$$X and a$", "$X and a"},
      {"%", "%", "%X%/dir", "reg/dir"},
      {"%", "%", "100%%", "100%"},
      {"%", "%", "50%", "50"},
      {"%", "%", "%NOPE%", "%NOPE%"},
  };
  for (const auto& row : rows) {
    SetEnvProvider(CEnvProviderHandle(new CEnvProvider(source, row.open, row.close)));
    EXPECT_EQ(InPath(row.text), row.expected) << row.open << " " << row.text;
  }
  // Without a provider again: the plain expansion.
  SetEnvProvider(CEnvProviderHandle());
  EXPECT_EQ(InPath("${X}%X%"), "env%X%");
}

// A value that is not text fails the expansion and the read; the slot lock,
// the registry's locks and the call's share are all given back.
TEST_F(EnvProviderInSlot, TypeMismatchLeavesNothingHeld) {
  CEnvProviderHandle provider(new CEnvProvider("${", "}"));
  provider->Registry().WriteValue("N", std::uint32_t{5});
  SetEnvProvider(provider);
  ASSERT_EQ(provider.use_count(), 2);
  const std::string expected =
      "CFakeRegistry::ReadValue - value type mismatch\n  value name   = N\n  expect type  = T_STRING or "
      "T_EXP_STR\n  value's type = 4 (dword)";
  const auto expanding = Thrown<regExp>([] { InPath("a/${N}/b"); });
  EXPECT_EQ(expanding.message, expected);
  EXPECT_EQ(expanding.code, 12);
  EXPECT_TRUE(SlotLockFree());
  EXPECT_EQ(provider.use_count(), 2);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(provider->Registry())), -1);

  EXPECT_EQ(Thrown<regExp>([] { GetEnvProviderVar("N"); }).message, expected);
  EXPECT_TRUE(SlotLockFree());
  EXPECT_EQ(provider.use_count(), 2);

  // A failure does not mark the provider changed; later calls work.
  EXPECT_FALSE(IsEnvProviderChanged());
  EXPECT_EQ(InPath("${X}"), "env");
}

TEST_F(EnvProviderInSlot, VariableFunctions) {
  CFakeRegistry source;
  source.WriteValue("X", stringEx("reg"));
  source.WriteValue("E", stringEx("$HOME/e"), true);
  CEnvProviderHandle provider(new CEnvProvider(source, "${", "}"));
  SetEnvProvider(provider);

  EXPECT_FALSE(IsEnvProviderChanged());
  EXPECT_EQ(Text(GetEnvProviderVar("X")), "reg");
  EXPECT_EQ(Text(GetEnvProviderVar("E")), "/home/u/e");  // expandable: expanded
  EXPECT_EQ(Text(GetEnvProviderVar("Y")), "");           // the environment is not the provider's
  EXPECT_TRUE(IsEnvProviderVarExist("X"));
  EXPECT_FALSE(IsEnvProviderVarExist("Y"));

  // An existing variable is not written.
  EXPECT_FALSE(AddEnvProviderVar("X", "new"));
  EXPECT_EQ(Text(GetEnvProviderVar("X")), "reg");
  EXPECT_FALSE(IsEnvProviderChanged());

  EXPECT_TRUE(AddEnvProviderVar("NEW", "${X}"));
  EXPECT_TRUE(IsEnvProviderChanged());
  EXPECT_EQ(provider->Registry().GetValueType("NEW"), T_STRING);
  EXPECT_EQ(Text(GetEnvProviderVar("NEW")), "${X}");  // read as written
  EXPECT_EQ(InPath("${NEW}"), "reg");                 // expanded on its next pass

  SetEnvProviderVar("E", "plain");
  EXPECT_EQ(provider->Registry().GetValueType("E"), T_STRING);
  EXPECT_EQ(InPath("${E}"), "plain");
  RemoveEnvProviderVar("X");
  EXPECT_FALSE(IsEnvProviderVarExist("X"));
  EXPECT_EQ(InPath("${X}"), "env");
  EXPECT_TRUE(IsEnvProviderChanged());
  EXPECT_STREQ(std::getenv("X"), "env");
  EXPECT_EQ(std::getenv("NEW"), nullptr);
  EXPECT_TRUE(SlotLockFree());

  // A removal alone marks a fresh provider changed, seen through the slot.
  SetEnvProvider(CEnvProviderHandle(new CEnvProvider("${", "}")));
  EXPECT_FALSE(IsEnvProviderChanged());
  RemoveEnvProviderVar("MISSING");
  EXPECT_TRUE(IsEnvProviderChanged());
}

// The provider goes with its last share; its registry's body shows when.
TEST_F(EnvProviderInSlot, TheProviderDiesWithItsLastHandle) {
  CEnvProviderHandle provider(new CEnvProvider("${", "}"));
  const CFakeRegistry watch = provider->Registry();
  ASSERT_EQ(access::Count(watch), 2);

  SetEnvProvider(provider);
  SetEnvProvider(provider);  // already installed: nothing changes
  SetEnvProvider(GetEnvProvider());
  EXPECT_EQ(provider.use_count(), 2);

  CEnvProviderHandle out = GetEnvProvider();
  EXPECT_EQ(out.get(), provider.get());
  provider.reset();
  SetEnvProvider(CEnvProviderHandle());
  EXPECT_FALSE(GetEnvProvider());
  EXPECT_EQ(access::Count(watch), 2);  // `out` still holds it
  out.reset();
  EXPECT_EQ(access::Count(watch), 1);

  // Replaced while the slot holds the only share: gone at once.
  SetEnvProvider(CEnvProviderHandle(new CEnvProvider(watch, "${", "}")));
  const CFakeRegistry second = GetEnvProvider()->Registry();
  ASSERT_EQ(access::Count(second), 2);
  SetEnvProvider(CEnvProviderHandle(new CEnvProvider("%", "%")));
  EXPECT_EQ(access::Count(second), 1);
}

// Expanding threads against a thread that keeps replacing the provider:
// each expansion works on the provider it started with.
TEST_F(EnvProviderInSlot, ReplacementsRaceExpansions) {
  CFakeRegistry a, b;
  a.WriteValue("V", stringEx("a"));
  b.WriteValue("V", stringEx("b"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread replacer([&] {
    for (int i = 0; i < 3000; ++i) SetEnvProvider(CEnvProviderHandle(new CEnvProvider(i % 2 ? a : b, "${", "}")));
    stop = true;
  });
  std::vector<std::thread> expanders;
  for (int t = 0; t < 3; ++t)
    expanders.emplace_back([&] {
      while (!stop.load()) {
        const std::string result = InPath("${V}");
        wrong += result != "a" && result != "b" && result != "${V}";
      }
    });
  replacer.join();
  for (std::thread& expander : expanders) expander.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
