// A registry opened from its file, changed, saved (by Save, or by the last
// release of its changed tree), compared with the tree before, the diff
// explained and applied, the tree exported and imported as text, and let
// go, over and over: no descriptor or temporary file stays, the heap stays
// where it was. A save syncs the file and its folder to the device: a few
// hundred rounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "leak_check.h"
#include "text_form_util.h"

// A namespace of its own: the suite's files are compiled together.
namespace registry_leak {

using namespace registry_test;

TEST(RegistryLeak, OpenedChangedSavedComparedAndReleased) {
  const leak_check::scope scope;
  const stringEx path((scope / "reg/tree.reg").c_str());
  leak_check::Run(scope, 20, leak_check::Rounds(300), [&](int round) {
    byteEx old_image;
    CFakeRegistry key;
    key.Open(path, 0);
    key.Save(old_image);
    CFakeRegistry sub = key.GainSubkey("a/b");
    sub.WriteValue("round", static_cast<std::uint32_t>(round));
    sub.WriteValue("text", stringEx(("round " + std::to_string(round)).c_str()));
    sub.WriteValue("list", reg_string_list{stringEx("x"), stringEx("y")});
    key.GainSubkey(stringEx(("c" + std::to_string(round % 5)).c_str())).WriteValueEx("f", 1.5);
    if (round % 5 == 0) key.RemoveSubkey("a", true);

    CFakeRegistry old_tree;
    old_tree.Open(old_image);
    byteEx diff;
    CFakeRegistry::MakeDiff(diff, old_tree, key, stringEx("leak"), false, true);
    stringEx explained;
    CFakeRegistry::ExplainDiff(explained, diff);
    EXPECT_FALSE(explained.empty());
    old_tree.ApplyDiff(diff, false, true);
    EXPECT_TRUE(old_tree.IsEqual(key, true));

    CFakeRegistry from_text;
    ImportXmlText(from_text, XmlText(key, true), true, true);
    EXPECT_TRUE(from_text.IsEqual(key, true));
    // Every other round the last release of the changed tree saves it.
    if (round % 2) key.Save(path, 0);
  });
}

}  // namespace registry_leak
