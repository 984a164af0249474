// Whole-tree operations: Replace, Export, Import, Update, IsEqual and the
// cycle check; cycles, depth and races.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry/registry_diff.h"
#include "thread/fast_lock.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// The start value and the third argument are both 0xdead, so a read that stores nothing, or stores
// that argument, cannot pass for one of the small numbers the tests write.
std::uint32_t Dword(const CFakeRegistry& key, const char* name) {
  std::uint32_t value = 0xdead;
  key.ReadValue(name, value, 0xdeadu);
  return value;
}

// --- The edge list ------------------------------------------------------------------

TEST(RegistryTree, ReplaceAndExport) {
  // Without recursion, Replace swaps the values and the quota but leaves the target's subkeys
  // alone. The recursive form further down makes the subkeys match the source as well, so keep
  // goes.
  CFakeRegistry target, source;
  target.WriteValue("old", std::uint32_t{1});
  target.GainSubkey("keep");
  source.WriteValue("new", std::uint32_t{2});
  source.GainSubkey("s\\t").WriteValue("deep", std::uint32_t{3});
  source.SetQuota(100);
  target.Replace(source, false);
  EXPECT_FALSE(target.IsValueExist("old"));
  EXPECT_EQ(Dword(target, "new"), 2u);
  EXPECT_TRUE(target.IsSubkeyExist("keep"));
  EXPECT_EQ(target.GetQuota(), 100);
  // The flags are cleared between the two calls, so the change flags seen below can come from the
  // second Replace alone.
  target.ResetChangeFlag(false, true);
  target.Replace(source, true);
  EXPECT_FALSE(target.IsSubkeyExist("keep"));
  EXPECT_EQ(Dword(target.ObtainSubkey("s\\t"), "deep"), 3u);
  // Replace must copy the subkeys. With a shared body, a later write through the target would show
  // up in the source.
  EXPECT_NE(access::Body(target.ObtainSubkey("s")), access::Body(source.ObtainSubkey("s")));
  EXPECT_TRUE(target.ObtainSubkey("s\\t").HasChanged(false));
  EXPECT_TRUE(target.HasChanged(false));

  // The source gets a working file so that the check on the copy means something: Export takes
  // over values, subkeys and quota but not the working file.
  access::SetWorkingFile(source, "/tmp/export.reg");
  CFakeRegistry copy = source.Export();
  copy.WriteValue("only_in_copy", std::uint32_t{1});
  EXPECT_FALSE(source.IsValueExist("only_in_copy"));
  EXPECT_TRUE(copy.HasChanged(true));
  EXPECT_FALSE(copy.HasWorkingFile());
  EXPECT_EQ(copy.GetQuota(), 100);
  EXPECT_EQ(source.Export(false).GetSubkeyCount(), 0u);
  access::SetWorkingFile(source, "");

  // Two handles on one body: nothing happens, and the key equals itself.
  CFakeRegistry same = source;
  // The flags start out clear, so the check after the four calls would catch even a rewrite that
  // ends with the same contents.
  source.ResetChangeFlag(false, true);
  same.Replace(source, true);
  same.Import(source, true, true);
  same.Update(source, true, UPDATE_PRUNE);
  same.Update(source, true, UPDATE_REFRESH);
  EXPECT_FALSE(source.HasChanged(true));
  EXPECT_TRUE(same.IsEqual(source, true));
  // NaN differs from itself, so a key holding one is unequal even to a second handle on its own
  // body. IsEqual therefore cannot answer true just because the bodies are the same.
  same.WriteValueEx("nan", std::nan(""));
  EXPECT_FALSE(same.IsEqual(source, true));
}

TEST(RegistryTree, ImportAndUpdate) {
  CFakeRegistry mine, theirs;
  mine.WriteValue("v", std::uint32_t{1});
  theirs.WriteValue("v", stringEx("text"));
  theirs.WriteValue("w", std::uint32_t{2});
  // Without overwriting, v stays a number although the other side has text under that name, while
  // the absent w is added. The second Import overwrites and changes the type along with the data.
  mine.Import(theirs, false, false);
  EXPECT_EQ(mine.GetValueType("v"), T_DWORD);
  EXPECT_EQ(Dword(mine, "w"), 2u);
  mine.Import(theirs, false, true);
  EXPECT_EQ(mine.GetValueType("v"), T_STRING);

  // A subkey with nothing in it still comes across and marks the receiving key as changed.
  // Importing a wholly empty key, as below, sets no flag.
  CFakeRegistry with_empty;
  with_empty.GainSubkey("s");
  CFakeRegistry importer;
  importer.Import(with_empty, true, false);
  EXPECT_TRUE(importer.IsSubkeyExist("s"));
  EXPECT_TRUE(importer.HasChanged(false));
  CFakeRegistry untouched;
  untouched.Import(CFakeRegistry(), true, true);
  EXPECT_FALSE(untouched.HasChanged(true));

  // Pruning removes what the other key lacks or holds with an incompatible type, and copies
  // nothing over. Here v survives because both sides hold text, though of two different text
  // types.
  CFakeRegistry prune, against;
  against.WriteValue("v", stringEx("x"), true);
  prune.WriteValue("v", stringEx("y"));
  prune.WriteValue("gone", std::uint32_t{1});
  prune.GainSubkey("lost");
  prune.GainSubkey("kept").WriteValue("d", std::uint32_t{1});
  against.GainSubkey("kept").WriteValue("d", stringEx("s"));
  prune.ResetChangeFlag(false, true);
  prune.Update(against, true, UPDATE_PRUNE);
  EXPECT_TRUE(prune.IsValueExist("v"));  // text types count as one
  EXPECT_FALSE(prune.IsValueExist("gone"));
  EXPECT_FALSE(prune.IsSubkeyExist("lost"));
  EXPECT_FALSE(prune.ObtainSubkey("kept").IsValueExist("d"));  // another type
  EXPECT_TRUE(prune.HasChanged(false));
  // Pruning against an empty key is a no-op: v stays and no flag is set, although v has no
  // counterpart there. ModelPrune keeps the same rule.
  CFakeRegistry unchanged;
  unchanged.WriteValue("v", std::uint32_t{1});
  unchanged.ResetChangeFlag(false, true);
  unchanged.Update(CFakeRegistry(), true, UPDATE_PRUNE);
  EXPECT_TRUE(unchanged.IsValueExist("v"));
  EXPECT_FALSE(unchanged.HasChanged(false));

  // Refreshing is limited to names the key already has: v takes the newer data and type, and extra
  // is not added.
  CFakeRegistry refresh, newer;
  refresh.WriteValue("v", std::uint32_t{1});
  newer.WriteValue("v", stringEx("s"));
  newer.WriteValue("extra", std::uint32_t{2});
  refresh.Update(newer, true, UPDATE_REFRESH);
  EXPECT_EQ(refresh.GetValueType("v"), T_STRING);
  EXPECT_FALSE(refresh.IsValueExist("extra"));
}

TEST(RegistryTree, IsEqual) {
  CFakeRegistry a, b;
  for (CFakeRegistry* key : {&a, &b}) {
    key->WriteValueEx("zero", 0.0);
    key->WriteValueEx("flag", true);
    key->WriteValue("set", reg_string_list{"x"});
    REG_VALUE odd;
    odd.type = 77;
    odd.payload.qword = key == &a ? 1 : 2;  // unknown codes: the type alone
    key->WriteRawValue("odd", odd);
  }
  // Zero and minus zero have different bits but compare equal as numbers, so doubles must be
  // compared by value and not by their bytes.
  a.WriteValueEx("zero", -0.0);
  EXPECT_TRUE(a.IsEqual(b, true));
  a.GainSubkey("only_a");
  EXPECT_FALSE(a.IsEqual(b, true));
  EXPECT_TRUE(a.IsEqual(b, false));
  CFakeRegistry nans_a, nans_b;
  nans_a.WriteValueEx("n", std::nan(""));
  nans_b.WriteValueEx("n", std::nan(""));
  EXPECT_FALSE(nans_a.IsEqual(nans_b, true));
  // Two handles without a body equal each other, but neither equals a key that has one. In the
  // form with a path, a missing subkey counts as having no body, so it matches none and differs
  // from b.
  const CFakeRegistry none = access::Bodyless();
  EXPECT_TRUE(none.IsEqual(access::Bodyless(), true));
  EXPECT_FALSE(none.IsEqual(a, true));
  EXPECT_TRUE(a.IsEqual("missing", none, true));
  EXPECT_FALSE(a.IsEqual("missing", b, true));
  EXPECT_FALSE(a.IsEqual("only_a", none, true));
  // A subkey that exists but is empty equals a fresh key, not a handle without a body.
  EXPECT_TRUE(a.IsEqual("only_a", CFakeRegistry(), true));
  EXPECT_TRUE(a.IsEqual("", a, true));
}

TEST(RegistryTree, FailuresAndChecks) {
  CFakeRegistry key;
  const CFakeRegistry none = access::Bodyless();
  // Replace, Import and Update change their object and are called on a non-const handle, so a
  // second handle without a body is needed beside the const one.
  CFakeRegistry mutable_none = access::Bodyless();
  // Code 1 means the object itself has no body, code 2 that the argument has none. The message
  // names the operation that was called.
  const std::vector<std::tuple<std::function<void()>, int, std::string>> rows = {
      {[&] { mutable_none.Replace(key, true); }, 1, "CFakeRegistry::Replace - invalid object"},
      {[&] { key.Replace(none, true); }, 2, "CFakeRegistry::Replace - invalid argument"},
      {[&] { none.Export(); }, 1, "CFakeRegistry::Export - invalid object"},
      {[&] { none.Export(false); }, 1, "CFakeRegistry::Export - invalid object"},
      {[&] { mutable_none.Import(key, true, true); }, 1, "CFakeRegistry::Import - invalid object"},
      {[&] { key.Import(none, true, true); }, 2, "CFakeRegistry::Import - invalid argument"},
      {[&] { mutable_none.Update(key, true, UPDATE_REFRESH); }, 1, "CFakeRegistry::Update - invalid object"},
      // The body test comes first in the pruning form too.
      {[&] { mutable_none.Update(key, true, UPDATE_PRUNE); }, 1, "CFakeRegistry::Update - invalid object"},
      {[&] { none.CheckCircularReferernce(); }, 1, "CFakeRegistry::CheckCircularReferernce - invalid object"},
  };
  // The rows capture key by reference, so it already holds this value when the calls run in the
  // loop below.
  key.WriteValue("v", std::uint32_t{1});
  for (const auto& [call, code, message] : rows) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, code) << message;
    EXPECT_EQ(failure.message, message);
  }
  // The key holds a value, so there is something to prune when the argument without a body is met.
  CFakeRegistry pruned;
  pruned.WriteValue("v", std::uint32_t{1});
  EXPECT_EQ(Thrown<regExp>([&] { pruned.Update(none, true, UPDATE_PRUNE); }).code, 2);
  // Two handles without a body are "on the same body": nothing happens.
  mutable_none.Import(none, true, true);
  mutable_none.Update(none, true, UPDATE_PRUNE);

  // A failure below the top level keeps what was done above.
  CFakeRegistry other;
  // The middle one of three subkeys has no body. The walk finishes a, fails on b and does not get
  // to c, which lets the checks below tell how far each operation went.
  other.WriteValue("top", std::uint32_t{1});
  other.GainSubkey("a").WriteValue("x", std::uint32_t{2});
  access::Hang(other, "b", access::Bodyless());
  other.GainSubkey("c");
  CFakeRegistry importer;
  EXPECT_EQ(Thrown<regExp>([&] { importer.Import(other, true, true); }).message,
            "CFakeRegistry::Import - invalid argument");
  EXPECT_EQ(Dword(importer, "top"), 1u);
  EXPECT_EQ(Dword(importer.ObtainSubkey("a"), "x"), 2u);
  // The entry for b is there because the receiving subkey is made before the source subkey turns
  // out to have no body.
  EXPECT_TRUE(importer.IsSubkeyExist("b"));
  EXPECT_FALSE(importer.IsSubkeyExist("c"));
  CFakeRegistry replaced;
  EXPECT_EQ(Thrown<regExp>([&] { replaced.Replace(other, true); }).code, 2);
  EXPECT_TRUE(replaced.IsSubkeyExist("a\\"));
  EXPECT_TRUE(replaced.ObtainSubkey("b").IsEmpty());
  // Export reports the subkey without a body as an invalid object, whereas Import and Replace
  // report it as an invalid argument.
  EXPECT_EQ(Thrown<regExp>([&] { other.Export(); }).message, "CFakeRegistry::Export - invalid object");
}

// --- Cycles --------------------------------------------------------------------------

TEST(RegistryTree, CyclesAreFoundAndEveryWalkEnds) {
  CFakeRegistry root;
  root.WriteValue("v", std::uint32_t{1});
  CFakeRegistry b = root.GainSubkey("a\\b");
  root.CheckCircularReferernce();
  // The shortest circle: the key is its own direct subkey. The message names the entry that closes
  // the circle, here self.
  root.Insert("self", root);
  const auto self = Thrown<regExp>([&] { root.CheckCircularReferernce(); });
  EXPECT_EQ(self.code, 22);
  EXPECT_EQ(self.message, "CFakeRegistry::CheckCircularReferernce - circular reference detected\n  subkey = self");
  root.RemoveSubkey("self", true);
  // Two levels down, below the key checked: b hangs a's body under itself.
  CFakeRegistry a = root.ObtainSubkey("a");
  // The chain is now root, a, b, up, where up is a's body again. Root itself is not on the circle,
  // so comparing each body with the starting key alone would miss it.
  b.Insert("up", a);
  EXPECT_EQ(Thrown<regExp>([&] { root.CheckCircularReferernce(); }).message,
            "CFakeRegistry::CheckCircularReferernce - circular reference detected\n  subkey = up");

  // Read-only walks pass over the circle; the others fail with code 22.
  reg_value_path_list values;
  root.GetAllValues(values, true, "");
  reg_string_list subkeys;
  root.GetAllSubkeys(subkeys, true, "");
  // The entry closing the circle is listed; the walk does not go round.
  EXPECT_EQ(subkeys, (reg_string_list{"a", "a\\b", "a\\b\\up"}));
  // The lists are not checked after these two calls; what counts is that the calls return at all.
  root.FindValues(values, "", -1, true, false, false, "");
  root.FindSubkeysWildCard(subkeys, "*", true, false, "");
  EXPECT_TRUE(root.HasChanged(true));
  root.ResetChangeFlag(false, true);
  EXPECT_FALSE(root.HasChanged(true));
  EXPECT_TRUE(root.IsShared(true));
  EXPECT_TRUE(root.IsEqual(root, true));
  const std::vector<std::pair<std::string, std::function<void()>>> failing = {
      {"Export", [&] { root.Export(); }},
      {"Replace", [&] { CFakeRegistry().Replace(root, true); }},
      {"Import", [&] { CFakeRegistry().Import(root, true, false); }},
      {"Update", [&] {
         // This key has no subkey a, yet the failure must name up, so Update has to look through
         // the whole source tree and not just the names both sides share. The value gives it
         // something to refresh.
         CFakeRegistry other;
         other.WriteValue("v", std::uint32_t{1});
         other.Update(root, true, UPDATE_REFRESH);
       }},
      // Last: it gives the shared key a at the top a copy of its own before
      // it meets the circle, which then no longer runs through root.
      {"Unshare", [&] { root.Unshare(false); }},
  };
  for (const auto& [operation, call] : failing) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, 22) << operation;
    EXPECT_EQ(failure.message, "CFakeRegistry::" + operation + " - circular reference detected\n  subkey = up");
  }
  // A cyclic tree would never be freed: take the circle apart.
  b.RemoveSubkey("up", true);
  root.CheckCircularReferernce();
}

TEST(RegistryTree, CycleCheckWalksStoredEntries) {
  CFakeRegistry root;
  // A name holding the separator is no path: the check walks the entry.
  access::Hang(root, "x\\y", CFakeRegistry());
  // A real x without a subkey y sits beside the entry named x\y. A check that looked the stored
  // name up as a path would go to x and find no y there.
  access::Hang(root, "x", CFakeRegistry());
  root.CheckCircularReferernce();
  // A circle through an empty name.
  access::Hang(root, "", root);
  EXPECT_EQ(Thrown<regExp>([&] { root.CheckCircularReferernce(); }).message,
            "CFakeRegistry::CheckCircularReferernce - circular reference detected\n  subkey = ");
  // The entry is erased straight from the body. Left in place, root would hold a reference to
  // itself and its body would not be freed.
  access::Body(root)->subkeys.erase(stringEx(""));
  // One body under two names, no circle.
  CFakeRegistry shared;
  // The same body is reached twice, but not from within itself. The check must therefore ask
  // whether a body lies on the current path, not whether it was seen before.
  root.Insert("p", shared);
  root.Insert("q", shared);
  root.CheckCircularReferernce();
}

// --- Depth ----------------------------------------------------------------------------

TEST(RegistryTree, AHundredThousandKeyChain) {
  // A walk that calls itself once per level could run out of stack on a chain this long. That goes
  // for each operation below and also for freeing the trees when the test ends.
  CFakeRegistry root;
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "k\\";
  root.GainSubkey(stringEx(path.c_str())).WriteValue("deep", std::uint32_t{1});
  const CFakeRegistry copy = root.Export();
  EXPECT_TRUE(copy.IsEqual(root, true));
  reg_value_path_list values;
  copy.GetAllValues(values, true, "");
  ASSERT_EQ(values.size(), 1u);
  // The path has 200,000 characters: one for the name and one for the separator at each of the
  // 100,000 levels.
  EXPECT_EQ(values[0].first.length(), path.length());
  EXPECT_TRUE(copy.HasChanged(true));
  CFakeRegistry merged;
  // Importing into an empty key gives a full copy, and pruning that copy against its own source
  // finds nothing to remove, so the result still equals the first copy.
  merged.Import(root, true, true);
  merged.Update(root, true, UPDATE_PRUNE);
  EXPECT_TRUE(merged.IsEqual(copy, true));
}

// --- Snapshots (fault 6) ----------------------------------------------------------------

TEST(RegistryTree, CopyingATreeIntoAKeyInsideIt) {
  CFakeRegistry a;
  a.WriteValue("v", std::uint32_t{1});
  CFakeRegistry b = a.GainSubkey("b");
  b.WriteValue("w", std::uint32_t{2});
  // The state before the call is kept as the expected result, because Replace changes a tree that
  // contains its own target.
  const CFakeRegistry before = a.Export();
  b.Replace(a, true);
  // b became what a was: its value, and a subkey b holding w.
  EXPECT_EQ(Dword(b, "v"), 1u);
  EXPECT_TRUE(b.ObtainSubkey("b").IsEqual(before.ObtainSubkey("b"), true));
  // If the copy read from a while writing into b, it would meet its own output and nest b inside b
  // again.
  EXPECT_FALSE(b.IsSubkeyExist("b\\b"));

  // Import merges, so x keeps its own y and gains a copy of c's tree as it was before the call,
  // namely x\y. A third x would mean the walk had followed what it had just added.
  CFakeRegistry c;
  c.GainSubkey("x\\y");
  CFakeRegistry x = c.ObtainSubkey("x");
  x.Import(c, true, true);
  EXPECT_TRUE(x.IsSubkeyExist("x\\y"));
  EXPECT_TRUE(x.IsSubkeyExist("y"));
  EXPECT_FALSE(x.IsSubkeyExist("x\\x\\x"));
}

// --- Differential against nested std::maps ---------------------------------------------

struct model {
  // The payload is the number itself for T_DWORD and the length of the text for the text types;
  // Build and ModelOf both keep to this.
  std::map<std::string, std::pair<int, std::uint32_t>> values;  // type, payload
  std::map<std::string, model> subkeys;
  bool operator==(const model&) const = default;
};

bool Compatible(int a, int b) { return a == b || (REG_VALUE::IsText(a) && REG_VALUE::IsText(b)); }

bool Empty(const model& m) { return m.values.empty() && m.subkeys.empty(); }

// Indexing mine.subkeys creates the entry before the call goes down, so an empty subkey is carried
// over even though the nested call returns at once.
void ModelImport(model& mine, const model& other, bool recursive, bool overwrite) {
  if (Empty(other)) return;
  for (const auto& [name, value] : other.values)
    if (overwrite)
      mine.values[name] = value;
    else
      mine.values.try_emplace(name, value);
  if (recursive)
    for (const auto& [name, sub] : other.subkeys) ModelImport(mine.subkeys[name], sub, true, overwrite);
}

// An empty counterpart stops the pruning at any level, not just at the top: if a holds v on this
// side and the other side's a is empty, v stays.
void ModelPrune(model& mine, const model& other, bool recursive, bool top) {
  if (recursive ? Empty(mine) : mine.values.empty()) return;
  if (Empty(other)) return;
  (void)top;
  std::erase_if(mine.values, [&](const auto& entry) {
    const auto match = other.values.find(entry.first);
    return match == other.values.end() || !Compatible(match->second.first, entry.second.first);
  });
  if (!recursive) return;
  // Subkeys without a counterpart go first, so the lookup with at() in the loop below cannot
  // throw.
  std::erase_if(mine.subkeys, [&](const auto& entry) { return !other.subkeys.count(entry.first); });
  for (auto& [name, sub] : mine.subkeys) ModelPrune(sub, other.subkeys.at(name), true, false);
}

// Names found on both sides take the other's value whatever its type. Nothing is added or removed,
// so the set of names stays the same throughout the tree.
void ModelRefresh(model& mine, const model& other, bool recursive) {
  if (Empty(mine) || Empty(other)) return;
  for (auto& [name, value] : mine.values)
    if (other.values.count(name)) value = other.values.at(name);
  if (!recursive) return;
  for (auto& [name, sub] : mine.subkeys)
    if (other.subkeys.count(name)) ModelRefresh(sub, other.subkeys.at(name), true);
}

// The stored maps are read directly, so the result does not depend on the read methods of the
// registry. The key and its subkeys must have bodies, and no lock is taken, so no other thread may
// be changing the tree.
model ModelOf(const CFakeRegistry& key) {
  model m;
  for (const auto& [name, value] : access::Body(key)->values)
    m.values[Text(name)] = {value.type, REG_VALUE::IsText(value.type) ? static_cast<std::uint32_t>(value.Text().length())
                                                                       : value.payload.dword};
  for (const auto& [name, sub] : access::Body(key)->subkeys) m.subkeys[Text(name)] = ModelOf(sub);
  return m;
}

model RandomModel(std::mt19937& random, int depth) {
  model m;
  // With just three names, two random trees often share some, which the merging and pruning cases
  // need. A name drawn twice overwrites its first entry, so a key has at most two values and two
  // subkeys.
  const char* const names[] = {"a", "b", "c"};
  for (int i = random() % 3; i > 0; --i) {
    const int type = random() % 3 == 0 ? T_DWORD : (random() % 2 ? T_STRING : T_EXP_STR);
    m.values[names[random() % 3]] = {type, static_cast<std::uint32_t>(random() % 3)};
  }
  if (depth > 0)
    for (int i = random() % 3; i > 0; --i) m.subkeys[names[random() % 3]] = RandomModel(random, depth - 1);
  return m;
}

// A text payload of 2 is written as xx, and ModelOf reads it back as length 2. The last argument
// of WriteValue picks T_EXP_STR over T_STRING.
void Build(CFakeRegistry& key, const model& m) {
  for (const auto& [name, value] : m.values) {
    if (value.first == T_DWORD)
      key.WriteValue(name.c_str(), value.second);
    else
      key.WriteValue(name.c_str(), stringEx(std::string(value.second, 'x').c_str()), value.first == T_EXP_STR);
  }
  for (const auto& [name, sub] : m.subkeys) {
    CFakeRegistry child = key.GainSubkey(name.c_str());
    Build(child, sub);
  }
}

TEST(RegistryTree, RandomTreesAgreeWithNestedMaps) {
  // The fixed seed makes each run go through the same trees and operations, so the round number
  // printed by a failed check is enough to find the case again.
  std::mt19937 random(4815);
  for (int round = 0; round < 600; ++round) {
    model mine = RandomModel(random, 3), other = RandomModel(random, 3);
    CFakeRegistry a, b;
    Build(a, mine);
    Build(b, other);
    // In the switch below, flag is used by Import alone, as its overwrite argument.
    const bool recursive = random() % 2, flag = random() % 2;
    switch (random() % 6) {
      case 0:
        a.Replace(b, recursive);
        mine.values = other.values;
        if (recursive) mine.subkeys = other.subkeys;
        break;
      case 1:
        a = b.Export(recursive);
        mine = other;
        if (!recursive) mine.subkeys.clear();
        break;
      case 2:
        a.Import(b, recursive, flag);
        ModelImport(mine, other, recursive, flag);
        break;
      case 3:
        a.Update(b, recursive, UPDATE_PRUNE);
        ModelPrune(mine, other, recursive, true);
        break;
      case 4:
        a.Update(b, recursive, UPDATE_REFRESH);
        ModelRefresh(mine, other, recursive);
        break;
      default: {
        const bool equal = recursive ? mine == other : mine.values == other.values;
        // Equality is asked in both directions, which would expose a comparison that misses names
        // present on the other side alone.
        ASSERT_EQ(a.IsEqual(b, recursive), equal) << round;
        ASSERT_EQ(b.IsEqual(a, recursive), equal) << round;
      }
    }
    ASSERT_EQ(ModelOf(a), mine) << round;
    // The source operand must come out of each operation unchanged, not just the target be right.
    ASSERT_EQ(ModelOf(b), other) << round;
  }
}

// --- Races -------------------------------------------------------------------------------

TEST(RegistryTree, CrossingOperationsFinish) {
  // Each thread has the other's target as its source. If both locked their own key first and then
  // waited for the other, neither would finish, and the test would hang in join.
  CFakeRegistry a, b;
  a.GainSubkey("x\\y").WriteValue("v", std::uint32_t{1});
  b.GainSubkey("x\\z").WriteValue("w", std::uint32_t{2});
  std::atomic<bool> go{false};
  const auto run = [&](CFakeRegistry& self, const CFakeRegistry& other) {
    // Both threads wait for the flag, so neither can run through its rounds before the other has
    // started.
    while (!go.load()) {
    }
    for (int i = 0; i < 10000; ++i) {
      switch (i % 3) {
        case 0:
          self.Import(other, true, false);
          break;
        case 1:
          self.IsEqual(other, true);
          break;
        default:
          // This Replace is not recursive, so it leaves the subkeys alone. The final check relies
          // on that: the first round imports the other tree's subkey, and nothing in the loop
          // removes it again.
          self.Replace(other, false);
      }
    }
  };
  std::thread first(run, std::ref(a), std::cref(b));
  std::thread second(run, std::ref(b), std::cref(a));
  go.store(true);
  first.join();
  second.join();
  EXPECT_TRUE(a.IsSubkeyExist("x\\y") && a.IsSubkeyExist("x\\z"));
}

// A key compared with its own subkey (or diffed against it) while a walk
// down the tree holds the key's body and waits for the subkey's: the pair
// must not hold the subkey's body while it waits for the key's. The test
// plays the walk on the two body locks, holding first the one that a pair
// taken in a fixed order would take last; a pair that waits holding the
// other hangs it.
TEST(RegistryTree, APairOfAKeyAndItsSubkeyYieldsToAWalkDown) {
  CFakeRegistry root;
  root.GainSubkey("a\\b").WriteValue("v", std::uint32_t{1});
  const CFakeRegistry key = root.GainSubkey("a"), subkey = root.GainSubkey("a\\b");
  // Index 0 is the key's lock and index 1 the subkey's; key_held picks below which of the two the
  // test takes first.
  CFastLock* locks[] = {&IMPL::reg_internals::Body(key)->lock, &IMPL::reg_internals::Body(subkey)->lock};
  const std::function<void(const CFakeRegistry&, const CFakeRegistry&)> pairs[] = {
      [](const CFakeRegistry& a, const CFakeRegistry& b) { a.IsEqual(b, false); },
      [](const CFakeRegistry& a, const CFakeRegistry& b) {
        byteEx out;
        CFakeRegistry::MakeDiff(out, a, b, stringEx(), false, false);
      }};
  for (const auto& pair : pairs) {
    // Both argument orders are run with either lock held. An operation that takes its locks in a
    // fixed order and waits while holding one would hang in one of these combinations, whether
    // that order follows the arguments or the bodies.
    for (const bool subkey_first : {false, true}) {
      for (const bool key_held : {false, true}) {
        CFastLock& held = *locks[key_held ? 0 : 1];
        CFastLock& other = *locks[key_held ? 1 : 0];
        // The lock is taken before the thread starts, so the operation cannot finish before the
        // test has made its attempt on the other lock.
        held.Lock();
        std::thread operation([&] { subkey_first ? pair(subkey, key) : pair(key, subkey); });
        // The pair waits for the lock held here.
        while (IMPL::lock_inspector::Count(held) < 1) std::this_thread::yield();
        other.Lock();  // hangs while the pair holds it
        other.Unlock();
        // Releasing this lock lets the waiting operation go on; joining before that would block
        // for good.
        held.Unlock();
        operation.join();
      }
    }
  }
}

TEST(RegistryTree, MixedStressOnOneTree) {
  CFakeRegistry root;
  for (const char* path : {"a\\b", "a\\c", "d\\e", "f"}) root.GainSubkey(path).WriteValue("v", std::uint32_t{1});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t. It gives each
    // thread its own seed, 100 to 103, and so its own sequence of operations.
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      const char* const keys[] = {"a", "a\\b", "a\\c", "d", "d\\e", "f", "g\\h"};
      for (int i = 0; i < 3000 && !stop.load(); ++i) {
        const char* key = keys[random() % 7];
        // Both names come from the same list, so an operation may get one key twice or a key
        // together with its own subkey. The path g\h is not in the starting tree and appears when
        // a thread first gains it.
        const char* other = keys[random() % 7];
        switch (random() % 10) {
          case 0:
            root.GainSubkey(key).WriteValue("v", static_cast<std::uint32_t>(i));
            break;
          case 1: {
            reg_value_path_list list;
            root.GetAllValues(list, true, "");
            break;
          }
          case 2: {
            reg_string_list list;
            root.FindSubkeysWildCard(list, "*", true, false, "");
            break;
          }
          case 3:
            // Trees that copy into each other would grow without bound:
            // recursive copies replace, merges take values only.
            if (i % 2)
              root.GainSubkey(key).Replace(root.GainSubkey(other), true);
            else
              root.GainSubkey(key).Import(root.GainSubkey(other), false, true);
            break;
          case 4:
            root.GainSubkey(key).IsEqual(root.GainSubkey(other), true);
            break;
          case 5:
            root.GainSubkey(key).Update(root.GainSubkey(other), true, i % 2 ? UPDATE_PRUNE : UPDATE_REFRESH);
            break;
          case 6:
            // A fresh key only, so that no circle forms.
            root.GainSubkey(key).Insert("fresh", CFakeRegistry());
            break;
          case 7:
            root.RemoveSubkey(std::string(key).append("\\fresh").c_str(), true);
            break;
          case 8:
            root.GainSubkey(key).Export();
            break;
          default:
            root.HasChanged(true);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The final contents depend on how the threads interleaved, so no fixed result can be expected.
  // With all threads joined the tree is at rest, and a full copy has to equal it.
  const CFakeRegistry copy = root.Export();
  EXPECT_TRUE(copy.IsEqual(root, true));
}

}  // namespace
