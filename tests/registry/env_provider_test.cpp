// The registry-backed environment provider: its expansion against the real
// process environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "registry/env_provider.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;


// Expand rewrites its argument in place, so the text goes in through a local value and the result
// is read back from it. An exception from Expand passes straight through, which the type mismatch
// case relies on.
std::string Expanded(CEnvProvider& provider, const char* text) {
  stringEx value(text);
  provider.Expand(value);
  return Text(value);
}

TEST(EnvProvider, BracedReferencesPreferTheRegistry) {
  const scoped_env x("X", "env"), y("Y", "why"), empty("EMPTY_ENV", "");
  CFakeRegistry source;
  source.WriteValue("X", stringEx("reg"));
  source.WriteValue("BLANK", stringEx(""));
  CEnvProvider provider(source, "${", "}");
  // The provider holds a copy: later writes to the source do not reach it.
  source.WriteValue("X", stringEx("changed"));
  // Only the form with this provider's delimiters looks in the registry, so `${X}` gives "reg"
  // while the bare `$X` gives "env". `${Y}` has no registry value and falls back to the
  // environment.
  EXPECT_EQ(Expanded(provider, "${X}"), "reg");
  EXPECT_EQ(Expanded(provider, "$X"), "env");
  EXPECT_EQ(Expanded(provider, "${Y}"), "why");
  // An empty registry value counts as found and replaces the reference with nothing. An empty
  // environment variable counts as not found, so its reference stays as written.
  EXPECT_EQ(Expanded(provider, "[${BLANK}]"), "[]");
  EXPECT_EQ(Expanded(provider, "[${EMPTY_ENV}]"), "[${EMPTY_ENV}]");
  EXPECT_EQ(Expanded(provider, "$$X and a$"), "$X and a");
  provider.Registry().WriteValue("N", std::uint32_t{5});
  const auto mismatch = Thrown<regExp>([&] { Expanded(provider, "${N}"); });
  EXPECT_EQ(mismatch.code, 12);
  EXPECT_EQ(mismatch.message,
            "CFakeRegistry::ReadValue - value type mismatch\n  value name   = N\n  expect type  = T_STRING or "
            "T_EXP_STR\n  value's type = 4 (dword)");
  // A count of -1 means that nobody holds the lock: the throw above gave it back.
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(provider.Registry())), -1);
}

TEST(EnvProvider, OneCharacterForBothDelimiters) {
  const scoped_env x("X", "env"), nope("NOPE", nullptr);
  CEnvProvider provider("%", "%");
  provider.SetVar("X", "reg");
  EXPECT_TRUE(provider.IsChanged());
  EXPECT_EQ(Expanded(provider, "%X%/dir"), "reg/dir");
  // A doubled "%" becomes one, a lone "%" with no partner is dropped, and a name found nowhere
  // keeps both its delimiters.
  EXPECT_EQ(Expanded(provider, "100%%"), "100%");
  EXPECT_EQ(Expanded(provider, "50%"), "50");
  EXPECT_EQ(Expanded(provider, "%NOPE%"), "%NOPE%");
  provider.RemoveVar("X");
  EXPECT_EQ(Expanded(provider, "%X%"), "env");
  // Borrowed text becomes an owned copy; the literal stays.
  static const char literal[] = "%X%";
  stringEx view = stringEx::view(literal);
  provider.Expand(view);
  EXPECT_EQ(Text(view), "env");
  EXPECT_STREQ(literal, "%X%");
}

TEST(EnvProvider, EmptyDelimitersAndHostileTexts) {
  const scoped_env x("X", nullptr);
  // With empty delimiters there is no provider reference to match, and X is unset, so the
  // environment's form finds nothing either and the text comes back unchanged.
  CEnvProvider none("", "");
  EXPECT_EQ(Text(none.Escape()), "");
  EXPECT_EQ(Text(none.DoubledEscape()), "");
  EXPECT_EQ(Expanded(none, "${X}%X%"), "${X}%X%");
  CEnvProvider angles("<<", ">>");
  EXPECT_EQ(Expanded(angles, "a<<b"), "a<b");  // a doubled escape, made single
  EXPECT_EQ(Expanded(angles, "a<<<X"), "a<<X");
  // A megabyte of escapes stays linear.
  CEnvProvider percent("%", "%");
  // The 1 << 20 characters make 1 << 19 pairs, each giving one "%". The result is not collapsed
  // again, or fewer would be left.
  stringEx many(std::string(1 << 20, '%').c_str());
  percent.Expand(many);
  EXPECT_EQ(many.length(), std::size_t{1} << 19);
}

// Fault 7: self-referring values stop at the call's cap; a value that grows
// by one character per pass still makes its 64 passes.
TEST(EnvProvider, SelfReferringValuesStopAtTheCap) {
  CEnvProvider provider("${", "}");
  // Each full pass doubles the 4 characters of `${X}`, so 18 passes would reach 4 * 2^18 = 1 <<
  // 20. The two bounds place the stop within the last doubling.
  provider.SetVar("X", "${X}${X}");
  stringEx doubled("${X}");
  provider.Expand(doubled);
  EXPECT_LE(doubled.length(), std::size_t{1} << 20);
  EXPECT_GT(doubled.length(), std::size_t{1} << 19);
  provider.SetVar("S", "x${S}");
  stringEx grown("${S}");
  provider.Expand(grown);
  // Every pass puts one more "x" before the reference; after 64 the reference itself is left in
  // the text.
  EXPECT_EQ(Text(grown), std::string(64, 'x') + "${S}");
}

// Fault 8: a value removed while other threads expand it never turns into
// a missing-value failure.
TEST(EnvProvider, RemovalsRaceExpansions) {
  CEnvProvider provider("${", "}");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread remover([&] {
    for (int i = 0; i < 20000; ++i) {
      provider.SetVar("V", "value");
      provider.RemoveVar("V");
    }
    stop = true;
  });
  std::thread expanders[3];
  for (std::thread& expander : expanders)
    expander = std::thread([&] {
      // Only exceptions count as failures, since both "value" and the untouched `${V}` are valid
      // results here. They are caught inside the loop because one leaving a thread's function
      // would end the process.
      while (!stop.load()) {
        try {
          stringEx text("${V}");
          provider.Expand(text);
        } catch (...) {
          ++failures;
        }
      }
    });
  remover.join();
  for (std::thread& expander : expanders) expander.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(EnvProvider, ACircularSourceIsRefused) {
  CFakeRegistry source;
  source.Insert("loop", source);
  EXPECT_EQ(Thrown<regExp>([&] { CEnvProvider provider(source, "${", "}"); }).code, 22);
  // The loop is cut by hand before `source` goes out of scope, so that the key does not go on
  // holding itself.
  source.RemoveSubkey("loop", true);
}

}  // namespace
