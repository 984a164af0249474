// Subkey paths: splitting and joining, the walks, Insert, removals and
// clearing; a seeded differential against a nested std::map.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry/registry_walk.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// The split's five steps as written, on std::string.
bool SplitByTheSteps(std::string& head, std::string& rest) {
  // Takes the first name of the path in head and leaves what follows in rest. A leading separator
  // yields an empty head, and then the rest is split again: \a\b gives an empty head and a\b, and
  // the second pass gives a and b.
  for (;;) {
    if (head.find('\\') != std::string::npos) {
      while (!head.empty() && head.back() == '\\') head.pop_back();
      const std::size_t at = head.find('\\');
      if (at != std::string::npos) {
        // Only one separator is used up here, so a\\b leaves \b as the rest. The error texts
        // checked further down depend on this.
        rest = head.substr(at + 1);
        head.resize(at);
      } else {
        rest.clear();
      }
    } else {
      rest.clear();
    }
    if (!head.empty()) return true;
    // No name is left at all, as with an empty path or one made of separators. This is the only
    // way to get false.
    if (rest.empty()) return false;
    head = rest;
    rest.clear();
  }
}

TEST(RegistryPaths, SplitFollowsTheStepsOnRandomPaths) {
  const std::vector<std::string> table = {"", "\\", "\\\\\\", "a", "a\\b", "\\a\\b", "a\\b\\", "a\\\\b",
                                          "\\\\a\\\\b\\\\", ".\\..", "a/b\\c"};
  std::mt19937 random(4612);
  std::vector<std::string> paths = table;
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    // Up to seven characters from a set of four, so runs of separators at the start, middle and
    // end come up often.
    for (int n = random() % 8; n > 0; --n) path += "a\\b."[random() % 4];
    paths.push_back(path);
  }
  for (const std::string& path : paths) {
    std::string head = path, rest;
    const bool expected = SplitByTheSteps(head, rest);
    // The rest starts with junk to show that it is overwritten even when the path has a single
    // name.
    stringEx got_head(path.data(), path.size()), got_rest("junk");
    ASSERT_EQ(CFakeRegistry::_SplitPath(got_head, got_rest), expected) << path;
    if (!expected) {
      // Both emptied: no out-value is left as it was given.
      EXPECT_EQ(Text(got_head), "") << path;
      EXPECT_EQ(Text(got_rest), "") << path;
      continue;
    }
    EXPECT_EQ(Text(got_head), head) << path;
    EXPECT_EQ(Text(got_rest), rest) << path;
  }
}

TEST(RegistryPaths, DepthIsCountedUpToOneBeyondTheCap) {
  const auto depth = [](int components, const char* separator) {
    // The path starts with a separator and has one after each name, so the expected number can
    // only come from counting names.
    std::string path = separator;
    for (int i = 0; i < components; ++i) path += std::string("k") + separator;
    return _PathDepth(stringEx(path.c_str()));
  };
  EXPECT_EQ(depth(0, "\\"), 0u);
  EXPECT_EQ(depth(3, "\\\\"), 3u);
  EXPECT_EQ(depth(1024, "\\"), 1024u);
  EXPECT_EQ(depth(1025, "\\"), 1025u);
  // Counting stops at 1025, one more than the limit. That is enough for a caller to see that a
  // path is too deep, without walking all of it.
  EXPECT_EQ(depth(100000, "\\"), 1025u);
  EXPECT_EQ(reg_max_depth, 1024u);
}

TEST(RegistryPaths, JoinSharesTheNameBelowAnEmptyParent) {
  const stringEx name("n");
  const stringEx joined = CFakeRegistry::_JoinPath(stringEx(), name);
  // Equal addresses show that the name's storage is shared and not copied.
  EXPECT_EQ(joined.data(), name.data());
  EXPECT_EQ(Text(CFakeRegistry::_JoinPath("a\\b", "n")), "a\\b\\n");
  // An empty name still gets its separator, so joining is not the reverse of splitting.
  EXPECT_EQ(Text(CFakeRegistry::_JoinPath("a", "")), "a\\");
}

TEST(RegistryPaths, EveryFormOfAPathReachesTheKey) {
  CFakeRegistry root;
  const CFakeRegistry b = root.GainSubkey("a\\b");
  for (const char* path : {"a\\b", "a\\b\\", "a\\b\\\\\\", "a\\\\b", "\\a\\b", "\\\\\\a\\b"}) {
    EXPECT_TRUE(root.IsSubkeyExist(path)) << path;
    // Bodies are compared because each call returns a handle of its own, and two handles mean the
    // same key when they are on the same body.
    EXPECT_EQ(access::Body(root.ObtainSubkey(path)), access::Body(b)) << path;
  }
  // A path without a name stands for the key it is asked of, both for the existence check and for
  // ObtainSubkey.
  for (const char* path : {"", "\\", "\\\\\\"}) {
    EXPECT_TRUE(root.IsSubkeyExist(path)) << path;
    EXPECT_EQ(access::Body(root.ObtainSubkey(path)), access::Body(root)) << path;
  }
  EXPECT_FALSE(root.IsSubkeyExist("a\\c"));
  EXPECT_FALSE(root.IsSubkeyExist("A"));  // no folding
  CFakeRegistry out = CFakeRegistry::FromDefault();
  EXPECT_TRUE(root._LookupSubkey(out, "a\\\\b\\"));
  EXPECT_EQ(access::Body(out), access::Body(b));
  CFakeRegistry untouched;
  // A failed lookup must leave the caller's handle on the body it had.
  const CFakeRegistryBody* before = access::Body(untouched);
  EXPECT_FALSE(root._LookupSubkey(untouched, "a\\x"));
  EXPECT_EQ(access::Body(untouched), before);
  // "." and ".." are names like any other.
  root.GainSubkey(".\\..");
  EXPECT_TRUE(root.IsSubkeyExist(".\\.."));
  EXPECT_FALSE(root.IsSubkeyExist(".."));
}

TEST(RegistryPaths, MissingComponentsAndMissingBodies) {
  CFakeRegistry root;
  root.GainSubkey("a\\b");
  // The walk gets past a and fails at x. What the message calls the full path is the part still to
  // be walked, x\y, and not the path that was passed.
  const auto missing = Thrown<regExp>([&] { root.ObtainSubkey("a\\x\\y"); });
  EXPECT_EQ(missing.code, 20);
  EXPECT_EQ(missing.message, "CFakeRegistry::ObtainSubkey - can not find specified subkey\n  next subkey = x\n  full path   = x\\y");
  const auto first = Thrown<regExp>([&] { root.ObtainSubkey("\\x\\\\y\\"); });
  EXPECT_EQ(first.message, "CFakeRegistry::ObtainSubkey - can not find specified subkey\n  next subkey = x\n  full path   = \\x\\\\y\\");
  // Splitting off a uses up one of the three separators, so the remaining path is shown with the
  // other two in front.
  const auto deeper = Thrown<regExp>([&] { root.ObtainSubkey("a\\\\\\x"); });
  EXPECT_EQ(deeper.message, "CFakeRegistry::ObtainSubkey - can not find specified subkey\n  next subkey = x\n  full path   = \\\\x");

  CFakeRegistry none = access::Bodyless();
  // On a handle with a body the empty path exists. Without one, even that is false, and the
  // lookups answer false where the calls below throw.
  EXPECT_FALSE(none.IsSubkeyExist(""));
  CFakeRegistry out;
  EXPECT_FALSE(none._LookupSubkey(out, "a"));
  const std::vector<std::pair<std::string, std::function<void()>>> failing = {
      {"ObtainSubkey", [&] { none.ObtainSubkey("a"); }},
      {"GainSubkey", [&] { none.GainSubkey("a"); }},
      {"Insert", [&] { none.Insert("a", root); }},
      {"RemoveSubkey", [&] { none.RemoveSubkey("a", true); }},
      {"Clear", [&] { none.Clear(); }},
      {"ClearSubkeys", [&] { none.ClearSubkeys(); }},
  };
  for (const auto& [name, call] : failing) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, "CFakeRegistry::" + name + " - invalid object");
    // Read after the throw, to see that the failing call has not left the handle's lock taken.
    EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(none)), -1) << name;
  }
  // A subkey handle without a body ends a walk the same way.
  access::Hang(root, "hollow", access::Bodyless());
  // The walk reaches hollow but has nowhere to look for x. So ObtainSubkey reports an invalid
  // object with code 1 and not a missing subkey with code 20.
  EXPECT_FALSE(root.IsSubkeyExist("hollow\\x"));
  EXPECT_EQ(Thrown<regExp>([&] { root.ObtainSubkey("hollow\\x"); }).message,
            "CFakeRegistry::ObtainSubkey - invalid object");
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(root)), -1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(root)->lock), -1);
}

TEST(RegistryPaths, GainCreatesAndMarksOnce) {
  CFakeRegistry root;
  const CFakeRegistry q = root.GainSubkey("p\\q");
  EXPECT_TRUE(root.HasChanged(false));
  const CFakeRegistry p = root.ObtainSubkey("p");
  // Creating p\q marks the two keys that received a new subkey, root and p. The new key q has
  // itself seen no change.
  EXPECT_TRUE(p.HasChanged(false));
  EXPECT_FALSE(q.HasChanged(false));
  // The flags are reset first, so the check after the next GainSubkey shows that reaching an
  // existing key marks nothing.
  root.ResetChangeFlag(false, true);
  EXPECT_EQ(access::Body(root.GainSubkey("p\\q")), access::Body(q));
  EXPECT_FALSE(root.HasChanged(true));
  // q's body is shared: writes through either side meet.
  CFakeRegistry q_again = root.ObtainSubkey("p\\q");
  q_again.WriteValue("v", std::uint32_t{1});
  EXPECT_NE(access::Value(q, "v"), nullptr);

  // A handle on the default registry stays there as long as nothing is created. The empty path
  // changes nothing, while x needs a body of its own, or it would turn up in every other default
  // handle.
  CFakeRegistry resting = CFakeRegistry::FromDefault();
  resting.GainSubkey("");
  EXPECT_FALSE(access::HasCount(resting));
  resting.GainSubkey("x");
  EXPECT_TRUE(access::HasCount(resting));
  EXPECT_TRUE(CFakeRegistry::FromDefault().IsEmpty());
  // A borrowed name is stored as an owned copy.
  std::string name = "viewed";
  CFakeRegistry owner;
  owner.GainSubkey(stringEx::view(name.data(), name.size()));
  // The new text has the same length, so it overwrites the bytes the view pointed at. A stored
  // view would now read XXXXXX.
  name.assign("XXXXXX");
  EXPECT_TRUE(owner.IsSubkeyExist("viewed"));
}

TEST(RegistryPaths, InsertSharesBodiesWithoutCopying) {
  CFakeRegistry root;
  CFakeRegistry h;
  root.Insert("k", h);
  // Written after the Insert and still found through the tree, and the reverse below: the tree and
  // h are on one body.
  h.WriteValue("from_h", std::uint32_t{1});
  CFakeRegistry k = root.ObtainSubkey("k");
  EXPECT_NE(access::Value(k, "from_h"), nullptr);
  k.WriteValue("from_tree", std::uint32_t{2});
  EXPECT_NE(access::Value(h, "from_tree"), nullptr);
  EXPECT_TRUE(root.HasChanged(false));

  root.Insert("deep\\er", h);
  EXPECT_EQ(access::Body(root.ObtainSubkey("deep\\er")), access::Body(h));

  // A handle on the default registry: a new empty subkey of its own.
  root.Insert("fresh", CFakeRegistry::FromDefault());
  const CFakeRegistry fresh = root.ObtainSubkey("fresh");
  EXPECT_TRUE(access::HasCount(fresh));
  EXPECT_TRUE(fresh.IsEmpty());
  EXPECT_TRUE(CFakeRegistry::FromDefault().IsEmpty());

  // The empty path: this handle shares the other's body.
  CFakeRegistry target;
  target.Insert("", h);
  EXPECT_EQ(access::Body(target), access::Body(h));
}

// Fault 4: another body under an existing name marks the parent changed,
// so the last handle saves the new attachment.
TEST(RegistryPaths, ReattachingUnderAnExistingNameIsAChange) {
  // Declared outside the block so that it is still there when root goes at the closing brace,
  // which is when the save happens.
  save_recorder saves;
  {
    CFakeRegistry root;
    CFakeRegistry first, second;
    root.Insert("k", first);
    access::SetWorkingFile(root, "/tmp/reattach.reg");
    // Clears the mark left by the first Insert, which would otherwise hide what the next one does.
    root.ResetChangeFlag(false, true);
    root.Insert("k", first);  // the same body: no change
    EXPECT_FALSE(root.HasChanged(false));
    root.Insert("k", second);
    EXPECT_TRUE(root.HasChanged(false));
    root.ResetChangeFlag(false, true);
    root.Insert("k", CFakeRegistry::FromDefault());  // a fresh body
    EXPECT_TRUE(root.HasChanged(false));
  }
  ASSERT_EQ(saves.Count(), 1u);
  EXPECT_EQ(saves.Calls()[0].path, "/tmp/reattach.reg");
}

TEST(RegistryPaths, RemovalsAndClearing) {
  CFakeRegistry root;
  // Removing what is not there is no error and leaves the tree unchanged.
  root.RemoveSubkey("missing\\path", false);
  EXPECT_FALSE(root.HasChanged(true));
  CFakeRegistry k = root.GainSubkey("k");
  k.WriteValue("v", std::uint32_t{1});
  // The message repeats the path as it was passed, separators included, although the walk ignores
  // them.
  const auto refused = Thrown<regExp>([&] { root.RemoveSubkey("\\k\\", false); });
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.message,
            "CFakeRegistry::RemoveSubkey - failed remove subkey, trying to removing a not empty subkey with out "
            "recursive\n  subkey name = \\k\\");
  EXPECT_TRUE(root.IsSubkeyExist("k"));
  root.GainSubkey("k\\deep\\er");
  EXPECT_EQ(Thrown<regExp>([&] { root.RemoveSubkey("k", false); }).code, 9);
  EXPECT_TRUE(root.IsSubkeyExist("k\\deep\\er"));
  root.ResetChangeFlag(false, true);
  // Only the key that loses the subkey is marked: k here, while root, one level up, stays
  // unmarked.
  root.RemoveSubkey("k\\deep", true);
  EXPECT_FALSE(root.IsSubkeyExist("k\\deep"));
  EXPECT_TRUE(k.HasChanged(false));
  EXPECT_FALSE(root.HasChanged(false));
  root.RemoveSubkey("\\k\\\\", true);
  EXPECT_FALSE(root.IsSubkeyExist("k"));
  EXPECT_TRUE(root.HasChanged(false));
  EXPECT_NE(access::Value(k, "v"), nullptr);  // k's handle keeps its body

  // The form with a result keeps the removed subtree.
  root.GainSubkey("r\\s");
  root.ObtainSubkey("r").WriteValue("x", std::uint32_t{3});
  // This form takes no recursive argument and removes a subkey that still has content. The
  // returned handle is what keeps the removed tree.
  const CFakeRegistry removed = root.RemoveSubkey("r");
  EXPECT_FALSE(root.IsSubkeyExist("r"));
  EXPECT_TRUE(removed.IsSubkeyExist("s"));
  EXPECT_NE(access::Value(removed, "x"), nullptr);
  // With nothing to remove, the result is a handle on the default registry, so it is empty and can
  // be used without a check.
  const CFakeRegistry nothing = root.RemoveSubkey("no\\such");
  EXPECT_FALSE(access::HasCount(nothing));
  EXPECT_TRUE(nothing.IsEmpty());

  // The key itself: cleared when its body is its own, else a new body.
  CFakeRegistry alone;
  alone.WriteValue("v", std::uint32_t{1});
  alone.GainSubkey("s");
  alone.ResetChangeFlag(false, true);
  // The body is remembered to show that it is emptied in place, as alone is the only handle on it.
  const CFakeRegistryBody* body = access::Body(alone);
  alone.RemoveSubkey("", true);
  EXPECT_EQ(access::Body(alone), body);
  EXPECT_TRUE(alone.IsEmpty());
  EXPECT_TRUE(alone.HasChanged(false));
  CFakeRegistry shared;
  shared.WriteValue("v", std::uint32_t{1});
  const CFakeRegistry other = shared;
  // Here another handle is on the same body. Emptying that in place would take the values from
  // other too, so shared moves to a new body.
  shared.RemoveSubkey("\\\\", true);
  EXPECT_TRUE(shared.IsEmpty());
  EXPECT_NE(access::Body(shared), access::Body(other));
  EXPECT_NE(access::Value(other, "v"), nullptr);

  CFakeRegistry clear;
  // Clearing a key that is already empty is not a change and must not mark it.
  clear.Clear();
  clear.ClearSubkeys();
  EXPECT_FALSE(clear.HasChanged(false));
  clear.WriteValue("v", std::uint32_t{1});
  clear.GainSubkey("s");
  clear.ResetChangeFlag(false, false);
  clear.ClearSubkeys();
  EXPECT_TRUE(clear.HasChanged(false));
  EXPECT_EQ(clear.GetSubkeyCount(), 0u);
  EXPECT_EQ(clear.GetValueCount(), 1u);
  clear.ResetChangeFlag(false, false);
  clear.Clear();
  EXPECT_TRUE(clear.HasChanged(false) && clear.IsEmpty());
}

TEST(RegistryPaths, LongPathsCostTimeLinearInTheirLength) {
  CFakeRegistry root;
  // A step that copied or rescanned the remaining path for every separator would take about the
  // square of this length in work.
  const std::string separators(1000000, '\\');
  EXPECT_TRUE(root.IsSubkeyExist(stringEx(separators.c_str())));
  const CFakeRegistry a = root.GainSubkey(stringEx((separators + "a" + separators).c_str()));
  EXPECT_EQ(access::Body(a), access::Body(root.ObtainSubkey("a")));
  std::string deep;
  // 100,000 levels, far above reg_max_depth: that limit holds when an image is read, and these
  // path calls go deeper.
  for (int i = 0; i < 100000; ++i) deep += "k\\";
  const CFakeRegistry bottom = root.GainSubkey(stringEx(deep.c_str()));
  EXPECT_TRUE(root.IsSubkeyExist(stringEx(deep.c_str())));
  EXPECT_EQ(access::Body(root.ObtainSubkey(stringEx(deep.c_str()))), access::Body(bottom));
  // Works without the recursive flag because the deepest key is empty. Its parents stay, and root
  // still holds a chain of 99,999 keys that goes with it at the end.
  root.RemoveSubkey(stringEx(deep.c_str()), false);
  EXPECT_FALSE(root.IsSubkeyExist(stringEx(deep.c_str())));
}

// --- Differential against a nested std::map -----------------------------------------------

struct model_key {
  std::map<std::string, std::uint32_t> values;
  std::map<std::string, std::unique_ptr<model_key>> subkeys;
};

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  // The added separator ends the last name, so it needs no step after the loop. Empty parts are
  // dropped: \a\\b gives a and b.
  for (char c : path + "\\") {
    if (c != '\\') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

// A path without names gives the root itself, and null means that some name on the way is missing.
model_key* Find(model_key& root, const std::string& path) {
  model_key* key = &root;
  for (const std::string& part : Components(path)) {
    const auto entry = key->subkeys.find(part);
    if (entry == key->subkeys.end()) return nullptr;
    key = entry->second.get();
  }
  return key;
}

// Creates the missing keys on the way, like GainSubkey. The reference stays good while other keys
// are added, since each key is allocated on its own.
model_key& Gain(model_key& root, const std::string& path) {
  model_key* key = &root;
  for (const std::string& part : Components(path)) {
    auto& slot = key->subkeys[part];
    if (!slot) slot = std::make_unique<model_key>();
    key = slot.get();
  }
  return *key;
}

// A key's own values come before those of its subkeys. The prefix ends in a separator, so value v
// of a\b is listed as a\b\|v, and GetAllValues must give its key paths in that form.
void ListValues(const model_key& key, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& entry : key.values) out.push_back(prefix + "|" + entry.first);
  for (const auto& entry : key.subkeys) ListValues(*entry.second, prefix + entry.first + "\\", out);
}

// A key comes before its own subkeys, and the listed path has no separator at its end.
void ListSubkeys(const model_key& key, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& entry : key.subkeys) {
    out.push_back(prefix + entry.first);
    ListSubkeys(*entry.second, prefix + entry.first + "\\", out);
  }
}

TEST(RegistryPaths, RandomOperationsAgreeWithANestedMap) {
  std::mt19937 random(4613);
  // The small set makes paths meet often. It holds an empty name and both b and B, so dropped
  // components and the difference in case are exercised too.
  const char* const names[] = {"a", "b", "ab", ".", "..", "", "B"};
  const auto path = [&] {
    std::string text;
    for (int n = random() % 4; n > 0; --n) {
      // With no separator drawn, two names run together, so a and b become the one name ab.
      text += std::string(random() % 3, '\\');
      text += names[random() % 7];
    }
    if (random() % 3 == 0) text += "\\";
    return text;
  };
  CFakeRegistry root;
  model_key model;
  for (int step = 0; step < 4000; ++step) {
    const std::string p = path();
    const stringEx where(p.c_str());
    switch (random() % 8) {
      case 0:
        root.GainSubkey(where);
        Gain(model, p);
        break;
      case 1:
        ASSERT_EQ(root.IsSubkeyExist(where), Find(model, p) != nullptr) << p;
        break;
      case 2:
        if (Find(model, p))
          EXPECT_EQ(root.ObtainSubkey(where).GetValueCount(), Find(model, p)->values.size()) << p;
        else
          EXPECT_EQ(Thrown<regExp>([&] { root.ObtainSubkey(where); }).code, 20) << p;
        break;
      case 3: {
        const bool recursive = random() % 2;
        model_key* key = Find(model, p);
        // The same rule holds for a path without names: the root is refused as well when it has
        // content.
        const bool refused = key && !recursive && (!key->values.empty() || !key->subkeys.empty());
        if (refused) {
          EXPECT_EQ(Thrown<regExp>([&] { root.RemoveSubkey(where, false); }).code, 9) << p;
          break;
        }
        // The two forms may be swapped freely here, because the one case where they differ,
        // content without the recursive flag, was dealt with above.
        if (random() % 2)
          root.RemoveSubkey(where, recursive);
        else
          root.RemoveSubkey(where);
        if (!key) break;
        const std::vector<std::string> parts = Components(p);
        // The path means the root, which cannot be erased from a parent and is emptied instead.
        if (parts.empty()) {
          model = model_key();
        } else {
          std::string parent;
          for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "\\";
          // The parent is sure to be found, as the key below it was.
          Find(model, parent)->subkeys.erase(parts.back());
        }
        break;
      }
      case 4:
        // One step in 160 on average, so the tree has time to grow between two clearings.
        if (random() % 20 == 0) {
          root.Clear();
          model = model_key();
        }
        break;
      default: {
        const std::string value = names[random() % 7];
        root.GainSubkey(where).WriteValue(value.c_str(), std::uint32_t{1});
        Gain(model, p).values[value] = 1;
      }
    }
    // The full listings are compared at every fiftieth step, 80 times in all. These checks are
    // ASSERTs, since after one difference the later steps would only repeat it.
    if (step % 50 != 0) continue;
    reg_value_path_list values;
    root.GetAllValues(values, true, "");
    std::vector<std::string> got, expected;
    for (const auto& [key_path, name] : values) got.push_back(Text(key_path) + "|" + Text(name));
    ListValues(model, "", expected);
    ASSERT_EQ(got, expected) << step;
    reg_string_list subkeys;
    root.GetAllSubkeys(subkeys, true, "");
    got.clear();
    expected.clear();
    for (const stringEx& s : subkeys) got.push_back(Text(s));
    ListSubkeys(model, "", expected);
    ASSERT_EQ(got, expected) << step;
  }
}

// Fault 5: crossing Inserts on two threads finish.
TEST(RegistryPaths, CrossingInsertsFinish) {
  CFakeRegistry a, b;
  std::atomic<bool> go{false};
  const auto run = [&](CFakeRegistry& self, CFakeRegistry& other, const char* name) {
    // Holds both threads until each has been started, so that their loops overlap.
    while (!go.load()) {
    }
    for (int i = 0; i < 10000; ++i) self.Insert(name, other);
  };
  // The handles are passed by std::ref because std::thread copies its arguments, and the calls
  // have to work on a and b themselves.
  std::thread first(run, std::ref(a), std::ref(b), "x");
  std::thread second(run, std::ref(b), std::ref(a), "y");
  go.store(true);
  // If the two Inserts waited for each other, the test would hang here and not report a failure.
  first.join();
  second.join();
  EXPECT_EQ(access::Body(a.ObtainSubkey("x")), access::Body(b));
  EXPECT_EQ(access::Body(b.ObtainSubkey("y")), access::Body(a));
  // Each now hangs inside the other's tree; take the cycle apart.
  a.RemoveSubkey("x", true);
  b.RemoveSubkey("y", true);
}

}  // namespace
