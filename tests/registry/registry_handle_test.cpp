// Handles: sharing, the default registry, settings, the save of the last
// handle, and the release and assignment races.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"
#include "string/sanitizer_build.h"
#include "thread/fast_lock.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// The fallback 0xdead covers both a missing value and one of another type, so a comparison with a
// small expected number fails cleanly in either case. The type is checked before payload.dword is
// read.
std::uint32_t Dword(const CFakeRegistry& handle, const char* name) {
  const REG_VALUE* value = access::Value(handle, stringEx(name));
  return value && value->type == T_DWORD ? value->payload.dword : 0xdeadu;
}

// A changed body with a working file.
CFakeRegistry ChangedWithFile(const char* path) {
  CFakeRegistry handle;
  handle.WriteValue("v", std::uint32_t{1});
  // The write above already marked the body changed, so with a path set here the release of its
  // last handle saves. An empty path gives a changed body that is released without a save.
  access::SetWorkingFile(handle, path);
  return handle;
}

TEST(RegistryDefault, HandlesRestOnTheEmptyStaticBody) {
  CFakeRegistry first = CFakeRegistry::FromDefault();
  EXPECT_FALSE(access::HasCount(first));
  EXPECT_EQ(first.GetQuota(), 0x40000000);
  EXPECT_EQ(first.GetWorkingFile().length(), 0u);
  EXPECT_FALSE(first.HasWorkingFile());
  EXPECT_FALSE(first.HasChanged(true));
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_FALSE(first.IsShared(true));

  // The first setting made through a default handle moves it onto a counted body of its own. The
  // second handle must then still read 0x40000000, which shows that the static body was not
  // written.
  first.SetQuota(5);
  EXPECT_EQ(first.GetQuota(), 5);
  EXPECT_TRUE(access::HasCount(first));
  const CFakeRegistry second = CFakeRegistry::FromDefault();
  EXPECT_EQ(second.GetQuota(), 0x40000000);
  EXPECT_NE(access::Body(first), access::Body(second));
}

// Copying a default handle ties the two together no more than two calls of FromDefault do: a and
// copy_of_a part at their first writes, so neither sees the other's value. Copies of an ordinary
// handle share their writes instead.
TEST(RegistryDefault, EachHandleGetsABodyAtItsFirstWrite) {
  CFakeRegistry a = CFakeRegistry::FromDefault();
  CFakeRegistry copy_of_a = a;
  CFakeRegistry b = CFakeRegistry::FromDefault();
  a.WriteValue("x", std::uint32_t{1});
  copy_of_a.WriteValue("y", std::uint32_t{2});
  b.WriteValue("z", std::uint32_t{3});
  EXPECT_EQ(access::Value(a, "y"), nullptr);
  EXPECT_EQ(access::Value(copy_of_a, "x"), nullptr);
  EXPECT_EQ(access::Value(b, "x"), nullptr);
  EXPECT_TRUE(CFakeRegistry::FromDefault().IsEmpty());
}

TEST(RegistrySharing, CopiesShareUntilUnshared) {
  CFakeRegistry a;
  CFakeRegistry b = a;
  EXPECT_EQ(access::Count(a), 2);
  EXPECT_TRUE(a.IsShared(false));
  // There is no copy on write between ordinary handles: the write through a shows in b, and only
  // Unshare separates them.
  a.WriteValue("x", std::uint32_t{1});
  EXPECT_EQ(Dword(b, "x"), 1u);
  // Two handles hold the body, so b gets a copy with x = 1 and a is left as the only holder. From
  // here x = 2 in a and y in b stay on their own sides.
  b.Unshare(false);
  EXPECT_FALSE(a.IsShared(false));
  EXPECT_EQ(Dword(b, "x"), 1u);
  a.WriteValue("x", std::uint32_t{2});
  b.WriteValue("y", std::uint32_t{3});
  EXPECT_EQ(Dword(b, "x"), 1u);
  EXPECT_EQ(access::Value(a, "y"), nullptr);
}

TEST(RegistrySharing, UnshareKeepsAnOwnBodyAndCopiesSharedSubkeys) {
  CFakeRegistry root;
  CFakeRegistry held;  // also held outside the tree
  held.WriteValue("h", std::uint32_t{7});
  CFakeRegistry mid;
  CFakeRegistry deep;
  // The local handles mid, deep and held stay alive beside the tree's entries, so each subkey body
  // has two holders. That is why root counts as shared in the deep check although its own body has
  // one holder.
  access::Hang(mid, "deep", deep);
  access::Hang(mid, "held", held);
  access::Hang(root, "mid", mid);
  const CFakeRegistryBody* const root_body = access::Body(root);
  const CFakeRegistryBody* const mid_body = access::Body(mid);
  EXPECT_TRUE(root.IsShared(true));

  CFakeRegistry other_root = root;
  root.Unshare(true);  // keeps its body though other_root holds it
  EXPECT_EQ(access::Body(root), root_body);
  CFakeRegistry& mid_entry = access::Subkey(root, "mid");
  EXPECT_NE(access::Body(mid_entry), mid_body);  // mid was held by `mid`
  EXPECT_EQ(Dword(access::Subkey(mid_entry, "held"), "h"), 7u);
  EXPECT_NE(access::Body(access::Subkey(mid_entry, "held")), access::Body(held));
  // With true, Unshare leaves the top body shared with other_root and replaces only the subkeys
  // held elsewhere. The shallow check therefore still says shared, while everything from mid down
  // now has a single holder.
  EXPECT_TRUE(root.IsShared(false));
  EXPECT_FALSE(access::Subkey(root, "mid").IsShared(true));

  // The only handle of its body: keeps it, only subkeys held by others go.
  CFakeRegistry alone;
  const CFakeRegistryBody* alone_body = access::Body(alone);
  alone.Unshare(false);
  EXPECT_EQ(access::Body(alone), alone_body);
}

TEST(RegistrySharing, UnshareCopiesEveryLevelAndSetting) {
  CFakeRegistry root;
  root.SetQuota(99);
  CFakeRegistry child;
  child.WriteValue("c", std::uint32_t{5});
  // The child is cleaned after its write so that the copy can be checked for a clear flag: copying
  // a level must carry its flag over and not count as a write.
  child.ResetChangeFlag(false, false);
  CFakeRegistry grandchild;
  grandchild.WriteValueEx("g", true);
  access::Hang(child, "g", grandchild);
  access::Hang(root, "c", child);
  access::SetWorkingFile(root, "/tmp/copy.reg");
  CFakeRegistry copy = root;
  copy.Unshare(false);
  ASSERT_NE(access::Body(copy), access::Body(root));
  EXPECT_EQ(copy.GetQuota(), 99);
  EXPECT_EQ(Text(copy.GetWorkingFile()), "/tmp/copy.reg");
  const CFakeRegistry& copied_child = access::Subkey(copy, "c");
  EXPECT_EQ(Dword(copied_child, "c"), 5u);
  EXPECT_FALSE(access::Body(copied_child)->changed);
  EXPECT_NE(access::Body(access::Subkey(copied_child, "g")), access::Body(grandchild));
  EXPECT_EQ(access::Value(access::Subkey(copied_child, "g"), "g")->type, T_BOOL);
  // The grandchild is still marked changed, and the last handle of a tree with a change at any
  // depth saves to its working file. Emptying both paths keeps the two trees from writing
  // /tmp/copy.reg when the test ends.
  access::SetWorkingFile(root, "");
  access::SetWorkingFile(copy, "");
}

TEST(RegistrySettings, QuotaChangedFlagAndEmptiness) {
  CFakeRegistry handle;
  // A negative quota selects the default 0x40000000, while 0 is kept as a real limit of 0. Setting
  // a quota neither marks the body changed nor makes it count as filled.
  handle.SetQuota(-1);
  EXPECT_EQ(handle.GetQuota(), 0x40000000);
  handle.SetQuota(0);
  EXPECT_EQ(handle.GetQuota(), 0);
  EXPECT_FALSE(handle.HasChanged(false));
  EXPECT_TRUE(handle.IsEmpty());

  // The first argument is the flag's new value, not a request to clear it; the second extends the
  // call to the subkeys. The shallow clear that follows gives the child's checks a clean start.
  handle.ResetChangeFlag(true, true);
  EXPECT_TRUE(handle.HasChanged(true));
  handle.ResetChangeFlag(false, false);

  CFakeRegistry child;
  access::Hang(handle, "c", child);
  EXPECT_FALSE(handle.IsEmpty());
  // The child handle shares its body with the entry in the tree, so this write reaches the tree.
  // It marks only the child's body, hence the shallow query stays false and the deep one turns
  // true.
  child.WriteValue("x", std::uint32_t{1});
  EXPECT_FALSE(handle.HasChanged(false));
  EXPECT_TRUE(handle.HasChanged(true));
  handle.ResetChangeFlag(false, true);
  EXPECT_FALSE(child.HasChanged(false));
}

TEST(RegistrySettings, MarkingThroughADefaultHandleLeavesTheStaticBodyClean) {
  CFakeRegistry marked = CFakeRegistry::FromDefault();
  marked.ResetChangeFlag(true, true);
  EXPECT_TRUE(access::HasCount(marked));
  EXPECT_TRUE(marked.HasChanged(false));
  EXPECT_FALSE(CFakeRegistry::FromDefault().HasChanged(true));
  // Clearing needs no body of its own.
  CFakeRegistry cleared = CFakeRegistry::FromDefault();
  cleared.ResetChangeFlag(false, true);
  EXPECT_FALSE(access::HasCount(cleared));
}

TEST(RegistryBodyless, EveryOperationFailsOrAnswersNo) {
  CFakeRegistry none = access::Bodyless();
  // Each name serves as the label and as part of the expected message, so overloads repeat it:
  // "GetQuota" must give "CFakeRegistry::GetQuota - invalid object".
  const std::vector<std::pair<const char*, std::function<void()>>> failing = {
      {"GetQuota", [&] { none.GetQuota(); }},
      {"SetQuota", [&] { none.SetQuota(5); }},
      {"GetWorkingFile", [&] { none.GetWorkingFile(); }},
      {"HasChanged", [&] { none.HasChanged(true); }},
      {"ResetChangeFlag", [&] { none.ResetChangeFlag(false, true); }},
      {"Unshare", [&] { none.Unshare(false); }},
      {"WriteValue", [&] { none.WriteValue("n", std::uint32_t{1}); }},
      {"WriteValue", [&] { none.WriteValue("n", stringEx("t")); }},
      {"WriteValue", [&] { none.WriteValue("n", reg_string_list{"a"}); }},
      {"WriteValueEx", [&] { none.WriteValueEx("n", 1.5); }},
      {"WriteValueEx", [&] { none.WriteValueEx("n", true); }},
      {"WriteRawValue", [&] { none.WriteRawValue("n", REG_VALUE()); }},
      {"RemoveValue", [&] { none.RemoveValue("n"); }},
      {"ClearValues", [&] { none.ClearValues(); }},
      {"Save", [&] { none.Save("/tmp/x", 0); }},
  };
  for (const auto& [name, call] : failing) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, 1) << name;
    EXPECT_EQ(failure.message, std::string("CFakeRegistry::") + name + " - invalid object");
    // Checked after each failure on the same handle, so a call that threw without giving the lock
    // back is named here.
    EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(none)), -1) << name;
  }
  // These queries answer instead of throwing. IsEmpty is false without a body, so a false answer
  // alone does not prove that there is content.
  EXPECT_FALSE(none.HasWorkingFile());
  EXPECT_FALSE(none.IsEmpty());
  EXPECT_FALSE(none.IsShared(true));
  // Copy, assignment and destruction share and save nothing.
  CFakeRegistry copy = none;
  EXPECT_EQ(access::Body(copy), nullptr);
  CFakeRegistry target;
  target = none;
  EXPECT_EQ(access::Body(target), nullptr);
}

// --- The save of the last handle ---------------------------------------------

TEST(RegistryLastHandle, SavesOnceWithTheWorkingFileWhenTheTreeChanged) {
  save_recorder saves;
  auto last = std::make_unique<CFakeRegistry>(ChangedWithFile("/tmp/top.reg"));
  // Kept for comparing addresses only: the body is gone after last.reset(), so the pointer must
  // not be followed then.
  const CFakeRegistryBody* body = access::Body(*last);
  {
    const CFakeRegistry second = *last;
  }
  EXPECT_EQ(saves.Count(), 0u);  // not the last one
  last.reset();
  const std::vector<save_call> calls = saves.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/tmp/top.reg");
  EXPECT_EQ(calls[0].offset, 0);
  EXPECT_EQ(calls[0].body, body);

  struct row {
    const char* what;
    std::function<void(CFakeRegistry& top, CFakeRegistry& deep)> change;
    std::size_t saves;
  };
  const std::vector<row> rows = {
      {"nothing changed", [](CFakeRegistry&, CFakeRegistry&) {}, 0},
      {"the top changed", [](CFakeRegistry& top, CFakeRegistry&) { top.WriteValue("t", std::uint32_t{1}); }, 1},
      {"two levels down", [](CFakeRegistry&, CFakeRegistry& deep) { deep.WriteValue("d", std::uint32_t{1}); }, 1},
      {"changed, then flags cleared",
       [](CFakeRegistry& top, CFakeRegistry& deep) {
         deep.WriteValue("d", std::uint32_t{1});
         top.ResetChangeFlag(false, true);
       },
       0},
      {"changed, no working file",
       [](CFakeRegistry& top, CFakeRegistry&) {
         top.WriteValue("t", std::uint32_t{1});
         access::SetWorkingFile(top, "");
       },
       0},
  };
  for (const row& r : rows) {
    saves.Clear();
    {
      // Locals die in reverse order, deep, then mid, then top. The first two are still held by the
      // tree and have no working file, so the release of top is the one that can save, and it must
      // find a change two levels down.
      CFakeRegistry top;
      CFakeRegistry mid;
      CFakeRegistry deep;
      access::Hang(mid, "deep", deep);
      access::Hang(top, "mid", mid);
      access::SetWorkingFile(top, "/tmp/tree.reg");
      r.change(top, deep);
    }
    EXPECT_EQ(saves.Count(), r.saves) << r.what;
  }
}

// Assignment is not a saving point: the changed body with a working file loses its last handle
// here, yet no save is recorded. Only destroying the last handle saves.
TEST(RegistryLastHandle, AssigningOverTheLastHandleDropsTheChangedBodyUnsaved) {
  save_recorder saves;
  CFakeRegistry target = ChangedWithFile("/tmp/assigned.reg");
  target = CFakeRegistry();
  target = CFakeRegistry::FromDefault();
  EXPECT_EQ(saves.Count(), 0u);
}

TEST(RegistryLastHandle, AFailingSavePropagatesOrIsDroppedWhileUnwinding) {
  save_recorder saves;
  saves.fail_path = "/tmp/fails.reg";
  // The handle dies at the normal end of the lambda, so its destructor must be able to let the
  // save's exception out. The recorder counts the failed attempt too.
  const auto failure = Thrown<regExp>([] { const CFakeRegistry last = ChangedWithFile("/tmp/fails.reg"); });
  EXPECT_EQ(failure.code, 6);
  EXPECT_EQ(saves.Count(), 1u);

  // While another exception unwinds, the save's failure is dropped.
  const auto other = Thrown<regExp>([] {
    const CFakeRegistry last = ChangedWithFile("/tmp/fails.reg");
    // A second exception leaving a destructor during unwinding would end the process, so code 99
    // must arrive alone. The count of 2 shows that the save was still attempted.
    throw regExp(99, stringEx("the first"));
  });
  EXPECT_EQ(other.code, 99);
  EXPECT_EQ(saves.Count(), 2u);
}

// A subkey's failing save while its parent's body is freed reaches the
// caller once everything is freed (the sanitizer sees no leak).
TEST(RegistryLastHandle, ASubkeysFailingSaveDuringItsParentsRelease) {
  save_recorder saves;
  saves.fail_path = "/tmp/subkey.reg";
  const auto failure = Thrown<regExp>([] {
    CFakeRegistry parent;
    for (const char* name : {"a", "b", "c"}) {
      // Only b's save fails; a and c have no working file.
      CFakeRegistry subkey = ChangedWithFile(std::string(name) == "b" ? "/tmp/subkey.reg" : "");
      CFakeRegistry below;
      below.WriteValue("x", std::uint32_t{1});
      access::Hang(subkey, "below", below);
      // The parent now holds the body as well, so the end of this loop turn is not the last
      // release. The subkeys' saves come only when the parent's tree is freed.
      access::Hang(parent, name, subkey);
    }
  });
  EXPECT_EQ(failure.code, 6);
  ASSERT_EQ(saves.Count(), 1u);
  EXPECT_EQ(saves.Calls()[0].path, "/tmp/subkey.reg");

  // A failure of the parent's own save comes first; the subkey's is dropped.
  saves.Clear();
  saves.fail_path = "/tmp/subkey.reg";
  const auto nested = Thrown<regExp>([] {
    CFakeRegistry parent = ChangedWithFile("/tmp/subkey.reg");
    CFakeRegistry subkey = ChangedWithFile("/tmp/subkey.reg");
    access::Hang(parent, "s", subkey);
  });
  EXPECT_EQ(nested.code, 6);
}

TEST(RegistryLastHandle, AChainOfAHundredThousandKeysIsFreedWithoutRecursion) {
  CFakeRegistry top;
  CFakeRegistry level = top;
  for (int i = 0; i < 100000; ++i) {
    CFakeRegistry next;
    access::Hang(level, "k", next);
    // The key left behind stays alive through its parent's entry, so the loop builds one chain
    // with top as its only outside holder at the start.
    level = next;
  }
  // Without this the deepest key would have two holders, and the deep IsShared check at the end
  // would be true. The deep flag calls in between also walk the whole chain, where one stack frame
  // per level could exhaust the stack.
  level = CFakeRegistry();
  top.ResetChangeFlag(true, true);
  EXPECT_TRUE(top.HasChanged(true));
  top.ResetChangeFlag(false, true);
  EXPECT_FALSE(top.HasChanged(true));
  EXPECT_FALSE(top.IsShared(true));
}

// --- Races -------------------------------------------------------------------------

// Runs `body(round)` on two threads at once, round after round.
void TwoThreads(int rounds, const std::function<void(int thread, int round)>& body) {
  // The ready and done counters run on over all rounds and are not reset: round 0 waits for 2,
  // round 1 for 4, round r for 2 * (r + 1). Starting go at -1 holds both threads until round 0 is
  // released.
  std::atomic<int> ready{0};
  std::atomic<int> go{-1};
  std::atomic<int> done{0};
  const auto run = [&](int thread) {
    for (int round = 0; round < rounds; ++round) {
      ready.fetch_add(1);
      while (go.load() != round) std::this_thread::yield();  // fair on few cores
      body(thread, round);
      done.fetch_add(1);
    }
  };
  std::thread a(run, 0), b(run, 1);
  for (int round = 0; round < rounds; ++round) {
    while (ready.load() != 2 * (round + 1)) std::this_thread::yield();
    // Released only when both threads have arrived, and not advanced until both are done. The
    // threads wait for go to equal their round, so a skipped value would leave one waiting
    // forever.
    go.store(round);
    while (done.load() != 2 * (round + 1)) std::this_thread::yield();
  }
  a.join();
  b.join();
}

class RegistryRace : public spinning_and_not {};

TEST_P(RegistryRace, TwoLastHandlesReleasedAtOnceSaveOnce) {
  save_recorder saves;
  // Fewer under a sanitizer, whose every step costs several times more.
#ifdef VELK_SANITIZED
  constexpr int rounds = 3000;
#else
  constexpr int rounds = 10000;
#endif
  // Round r owns slots 2r and 2r + 1, two handles of one body; in round 3 thread 1 resets slot 7.
  // All are made beforehand, so the threads race on nothing but the release.
  std::vector<std::unique_ptr<CFakeRegistry>> pairs(2 * rounds);
  for (int round = 0; round < rounds; ++round) {
    pairs[2 * round] = std::make_unique<CFakeRegistry>(ChangedWithFile("/tmp/race.reg"));
    pairs[2 * round + 1] = std::make_unique<CFakeRegistry>(*pairs[2 * round]);
  }
  TwoThreads(rounds, [&](int thread, int round) { pairs[2 * round + thread].reset(); });
  // Fewer saves would mean that both handles of some pair took the other for the last one, more
  // that both took themselves for it.
  EXPECT_EQ(saves.Count(), static_cast<std::size_t>(rounds));
}

TEST_P(RegistryRace, CrosswiseAssignmentsFinish) {
  // Fewer under a sanitizer, as above: there, on two busy cores, the
  // rounds' hand-offs took from under a second to over a minute.
#ifdef VELK_SANITIZED
  constexpr int rounds = 3000;
#else
  constexpr int rounds = 10000;
#endif
  CFakeRegistry a, b;
  a.WriteValue("a", std::uint32_t{1});
  b.WriteValue("b", std::uint32_t{2});
  TwoThreads(rounds, [&](int thread, int round) {
    // Each thread reads the handle that the other is writing. An assignment that kept one handle's
    // lock while waiting for the other's could deadlock here, which would show as a hang and not
    // as a failed check.
    if (thread == 0)
      a = b;
    else
      b = a;
    // Once both handles share a body, further crosswise assignments would change nothing. A fresh
    // body every second round keeps bodies being replaced and freed, possibly while the other
    // thread is still copying from a.
    if (round % 2 == 0 && thread == 0) a = CFakeRegistry();
  });
  // Which body each handle ends with depends on timing, so only the presence of one is checked.
  EXPECT_NE(access::Body(a), nullptr);
  EXPECT_NE(access::Body(b), nullptr);
}

// Runs each race test twice, with false and true; the test bodies do not read the parameter
// themselves.
INSTANTIATE_TEST_SUITE_P(SpinningAndNot, RegistryRace, ::testing::Bool());

}  // namespace

namespace {

// Each case runs in a child process of its own, free to change directory.
void InChild(const std::function<bool()>& body) {
  // The child reports only through its exit code, 0 for true and 1 for false, so a body must
  // return its checks as one bool; an EXPECT failure inside it would not reach the parent.
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(RegistryWorkingFile, StoredAsAFullPath) {
  InChild([] {
    if (::chdir("/tmp") != 0) return false;
    CFakeRegistry key = CFakeRegistry::FromDefault();
    key.SetWorkingFile("tree.reg");
    return access::HasCount(key) && key.HasWorkingFile() && Text(key.GetWorkingFile()) == "/tmp/tree.reg" &&
           !key.HasChanged(false) && CFakeRegistry::FromDefault().GetWorkingFile().empty();
  });
  InChild([] {
    if (::chdir("/tmp") != 0) return false;
    CFakeRegistry key;
    // The path is resolved as text against the current directory: "a/.." cancels out and "."
    // drops, giving /tmp/b/c.reg, though nothing here creates a or b.
    key.SetWorkingFile("./a/../b/./c.reg");
    const bool relative = Text(key.GetWorkingFile()) == "/tmp/b/c.reg";
    key.SetWorkingFile("/var//x/../y.reg");
    return relative && Text(key.GetWorkingFile()) == "/var/y.reg";
  });
}

TEST(RegistryWorkingFile, AnEmptyPathLeavesNone) {
  CFakeRegistry key;
  key.SetWorkingFile("/tmp/before.reg");
  // The failed call does not keep the earlier path: /tmp/before.reg is gone afterwards, so a
  // caller that catches this has a registry without a working file.
  const auto failure = Thrown<dirExp>([&] { key.SetWorkingFile(""); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, "CDir::ConvToFullPath - nothing to convert");
  EXPECT_FALSE(key.HasWorkingFile());
  CFakeRegistry none = access::Bodyless();
  EXPECT_EQ(Thrown<regExp>([&] { none.SetWorkingFile("x"); }).message,
            "CFakeRegistry::SetWorkingFile - invalid object");
}

}  // namespace
