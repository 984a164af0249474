// The XML form: the document, entities, string sets, the scanner's edge
// cases, failures, faults and seeded round trips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "failure_test_util.h"
#include "text_form_util.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// The fallback 0xdead is a number no test here expects, so a value that was not imported shows up
// as a failed comparison and cannot pass for a real 0.
std::uint32_t Dword(const CFakeRegistry& key, const char* name) {
  std::uint32_t value = 0xdead;
  key.ReadValue(name, value, 0xdeadu);
  return value;
}

// An absent value reads as "<missing>", which keeps it apart from one that is present but empty.
stringEx String(const CFakeRegistry& key, const char* name) {
  stringEx text;
  key.ReadValue(name, text, "<missing>");
  return text;
}

TEST(RegXmlForm, Document) {
  CFakeRegistry root;
  root.WriteValue("n", std::uint32_t{5});
  root.GainSubkey("a").WriteValue("s", stringEx("x & y"));
  const std::string text = XmlText(root, true);
  // The exported key itself comes first, with an empty path, and each subkey follows as a sibling
  // element rather than a nested one. The whole text is compared, so a line break or indentation
  // added to the output would fail here.
  EXPECT_EQ(text,
            "<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key><key path=\"a\"><value "
            "name=\"s\" type=\"STRING\">x &amp; y</value></key></CConfig>");
  // Even a key without values gets its element, so the export of an empty tree is not an empty
  // document.
  EXPECT_EQ(XmlText(CFakeRegistry(), true), "<CConfig><key path=\"\"></key></CConfig>");
  EXPECT_EQ(XmlText(root, false), "<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key></CConfig>");
  CFakeRegistry back;
  ImportXmlText(back, text, true, true);
  EXPECT_TRUE(back.IsEqual(root, true));

  // One write per key opening, per value element and per closing tag.
  StringSink sink;
  ExampleTree().ExportXml(sink, true);
  EXPECT_EQ(sink.calls, 1 + 3 + 3 + 2 + 1);
  // The export leaves flushing to whoever owns the sink.
  EXPECT_EQ(sink.flushes, 0);
}

TEST(RegXmlForm, EntitiesAndSets) {
  CFakeRegistry root;
  // All five characters that need an entity are in the name, and again in the text. The line feed
  // and the tab in the text are written raw.
  root.WriteValue("<&'\">", stringEx("a<b>c&d'e\"f\ng\th"));
  root.WriteValue("set", reg_string_list{stringEx("p<"), stringEx("")});
  root.WriteValue("none", reg_string_list{});
  // A value without a type has no keyword to write, so the export passes it over. That is why "zz"
  // is removed from the original before the two trees are compared.
  REG_VALUE untyped;
  root.WriteRawValue("zz", untyped);
  const std::string text = XmlText(root, true);
  // Values come out ordered by name, not in the order they were written: "none" stands before
  // "set". A set without members has no string element, while an empty member has an empty one, so
  // the two stay distinct when read back.
  EXPECT_EQ(text,
            "<CConfig><key path=\"\"><value name=\"&lt;&amp;&apos;&quot;&gt;\" type=\"STRING\">"
            "a&lt;b&gt;c&amp;d&apos;e&quot;f\ng\th</value><value name=\"none\" type=\"STRING_SET\"></value>"
            "<value name=\"set\" type=\"STRING_SET\"><string>p&lt;</string><string></string></value></key></CConfig>");
  CFakeRegistry back;
  ImportXmlText(back, text, true, true);
  root.RemoveValue("zz");
  EXPECT_TRUE(back.IsEqual(root, true));
}

TEST(RegXmlForm, ScannerEdges) {
  CFakeRegistry key;
  // Neither a CConfig element nor the last closing tag is needed. An unknown type, as with "e" and
  // "f", costs just that value, since "g" after them is read. A comment among the values ends the
  // key's values, so "h" is lost, yet a comment between keys does no harm. The key nested in "k"
  // does not become a subkey of the import's own key.
  ImportXmlText(key,
                "<?xml version=\"1.0\"?><!-- c --><key path=\"\"><value name=\"a\" type=\"DWORD\">0x10</value>"
                "<value name=\"b\" type=\"BOOL\">True</value><value name=\"c\" type=\"BOOL\">t</value>"
                "<value name=\"d\" type=\"BOOL\"> yes</value><value name=\"e\" type=\"dword\">1</value>"
                "<value name=\"f\" type=\"DWORD \">1</value><value name=\"g\" type=\"BLOB\"> 0A FF </value>"
                "<!-- ends the values --><value name=\"h\" type=\"DWORD\">1</value></key>"
                "<!-- between --><key path=\"k\"><value name=\"i\" type=\"DWORD\">2</value>"
                "<key path=\"unseen\"><value name=\"j\" type=\"DWORD\">3</value></key>",
                true, true);
  EXPECT_EQ(Dword(key, "a"), 16u);
  bool flag = false;
  key.ReadValueEx("b", flag);
  EXPECT_TRUE(flag);
  key.ReadValueEx("c", flag);
  EXPECT_TRUE(flag);
  // Here a leading blank makes the boolean false, unlike in StoresByKeyword, where " yes" is
  // stored as true.
  key.ReadValueEx("d", flag);
  EXPECT_FALSE(flag);
  EXPECT_FALSE(key.IsValueExist("e"));
  EXPECT_FALSE(key.IsValueExist("f"));
  byteEx blob;
  key.ReadValue("g", blob);
  EXPECT_EQ(blob.length(), 2u);
  EXPECT_FALSE(key.IsValueExist("h"));
  EXPECT_EQ(Dword(key.ObtainSubkey("k"), "i"), 2u);
  EXPECT_FALSE(key.IsSubkeyExist("unseen"));

  // Cut text keeps what came before, without an error.
  for (const char* cut : {"<CConfig><key path=\"\"><value name=\"a\" type=\"DWORD\">1</value><value name=\"b\" ty",
                          "<CConfig><key path=\"\"><value name=\"a\" type=\"DWORD\">1</value><value name=\"b\" "
                          "type=\"STRING_SET\"><string>x</str"}) {
    CFakeRegistry part;
    ImportXmlText(part, cut, true, true);
    EXPECT_EQ(Dword(part, "a"), 1u);
    // A value is stored once it is complete: in the second text the name, the type and part of the
    // set were already read, and still nothing of "b" is kept.
    EXPECT_FALSE(part.IsValueExist("b"));
  }
}

TEST(RegXmlForm, Flags) {
  const CFakeRegistry tree = ExampleTree();
  const std::string text = XmlText(tree, true);
  CFakeRegistry flat;
  // With the first flag false, just the values of the key with the empty path are taken, and no
  // subkey is made for the others.
  ImportXmlText(flat, text, false, true);
  EXPECT_EQ(Dword(flat, "n"), 5u);
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);

  CFakeRegistry host;
  CFakeRegistry below = host.GainSubkey("x");
  // Paths in the text are relative to the key that imports them, so "a" lands at x\a and "a\b" at
  // x\a\b under the host.
  ImportXmlText(below, text, true, true);
  EXPECT_EQ(Text(String(host.ObtainSubkey("x\\a"), "s")), "x");
  EXPECT_TRUE(host.IsSubkeyExist("x\\a\\b"));

  CFakeRegistry kept;
  kept.WriteValue("s", reg_string_list{stringEx("old")});
  // With the last flag false, a value that already exists wins as a whole: the set keeps its one
  // old member and is not merged with the new one. Names not yet present, such as "t", are still
  // added.
  ImportXmlText(kept,
                "<key path=\"\"><value name=\"s\" type=\"STRING_SET\"><string>new</string></value>"
                "<value name=\"t\" type=\"DWORD\">4</value></key>",
                true, false);
  reg_string_list set;
  kept.ReadValue("s", set);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(Text(set[0]), "old");
  EXPECT_EQ(Dword(kept, "t"), 4u);
}

TEST(RegXmlForm, Faults) {
  // An empty name is a name; a missing one passes the element over; the
  // elements after either are read as themselves.
  CFakeRegistry key;
  ImportXmlText(key,
                "<key path=\"\"><value name=\"\" type=\"DWORD\">1</value><value type=\"DWORD\">2</value>"
                "<value name=\"x\" type=\"\">3</value><value name=\"b\" type=\"DWORD\">4</value></key>",
                true, true);
  EXPECT_EQ(Dword(key, ""), 1u);
  EXPECT_FALSE(key.IsValueExist("x"));
  EXPECT_EQ(Dword(key, "b"), 4u);
  // Just the empty name and "b" are stored. The element without a name adds nothing, and an empty
  // type is no keyword, so "x" is dropped as well.
  EXPECT_EQ(key.GetValueCount(), 2u);
  CFakeRegistry empty_named;
  empty_named.WriteValue("", std::uint32_t{7});
  empty_named.WriteValue("z", std::uint32_t{8});
  CFakeRegistry back;
  ImportXmlText(back, XmlText(empty_named, true), true, true);
  EXPECT_TRUE(back.IsEqual(empty_named, true));

  // A late path="" makes the import's own key current again.
  CFakeRegistry late;
  ImportXmlText(late,
                "<key path=\"a\"><value name=\"v\" type=\"DWORD\">1</value></key>"
                "<key path=\"\"><value name=\"w\" type=\"DWORD\">2</value></key>",
                true, true);
  EXPECT_EQ(Dword(late, "w"), 2u);
  EXPECT_FALSE(late.ObtainSubkey("a").IsValueExist("w"));

  // Every byte reaches a sink that takes one at a time; one that takes
  // none fails the export.
  StringSink trickle(1);
  ExampleTree().ExportXml(trickle, true);
  EXPECT_EQ(trickle.text, XmlText(ExampleTree(), true));
  StringSink stuck(0);
  const auto failure = Thrown<regExp>([&] { ExampleTree().ExportXml(stuck, true); });
  EXPECT_EQ(failure.code, 18);
  // The opening tag <CConfig> is 9 bytes long, which is the expected size reported when the first
  // write takes nothing. The outer message comes first, and the cause follows after the @.
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ExportXml - failed export to xml data\n@ CFakeRegistry::ExportXml - short write to the "
            "data sink\n  expected size = 9\n  written       = 0");

  CFakeRegistry odd;
  CFakeRegistry inner;
  inner.WriteValue("v", std::uint32_t{1});
  // The subkey is hung under one name that contains a backslash. The export writes the name
  // unchanged, so its path reads like that of a key "b" below "a", but no element for "a" comes
  // before it.
  access::Hang(odd, "a\\b", inner);
  EXPECT_EQ(XmlText(odd, true),
            "<CConfig><key path=\"\"></key><key path=\"a\\b\"><value name=\"v\" type=\"DWORD\">1</value></key>"
            "</CConfig>");

  CFakeRegistry looped;
  CFakeRegistry a = looped.GainSubkey("a");
  // The key becomes its own subkey. Without the check for a circle, an export that walks subkeys
  // would never reach an end.
  access::Hang(a, "loop", a);
  const auto circle = Thrown<regExp>([&] { XmlText(looped, true); });
  EXPECT_EQ(circle.code, 22);
  EXPECT_EQ(circle.message, "CFakeRegistry::ExportXml - circular reference detected\n  subkey = loop");
  // This takes the self-reference out again before the keys go out of scope.
  access::Body(a)->subkeys.erase(stringEx("loop"));
}

TEST(RegXmlForm, Failures) {
  FailingSink sink;
  auto failure = Thrown<regExp>([&] { ExampleTree().ExportXml(sink, true); });
  EXPECT_EQ(failure.code, 18);
  // The sink's own error is kept as the second part of the message, behind the export's.
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportXml - failed export to xml data\n@ FailingSink - refused");
  CFakeRegistry bodyless = access::Bodyless();
  failure = Thrown<regExp>([&] { bodyless.ImportXml(stringEx(""), true, true); });
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message, "CFakeRegistry::ImportXml - invalid object");
  failure = Thrown<regExp>([&] { bodyless.ExportXml(sink, true); });
  // The object is checked before anything is written: the same sink refuses every write above, yet
  // its refusal does not appear in this message.
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportXml - invalid object");

  std::string path;
  // The loop includes reg_max_depth itself, so the path has one part more than that number; a
  // limit of 2 would give k\k\k.
  for (std::uint32_t i = 0; i <= reg_max_depth; ++i) path += (i ? "\\k" : "k");
  CFakeRegistry deep;
  failure = Thrown<regExp>([&] { ImportXmlText(deep, "<key path=\"" + path + "\"></key>", true, true); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ImportXml - failed import from xml data\n@ CFakeRegistry::ImportXml - too deep key path");
  // The refused path leaves nothing behind, not even its first parts.
  EXPECT_EQ(deep.GetSubkeyCount(), 0u);
}

TEST(RegXmlForm, SeededRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    // A tree depends on its seed, so the number printed with a failure is enough to build the same
    // tree again.
    random_tree maker(seed);
    const CFakeRegistry tree = maker.Make(3, true);
    CFakeRegistry back;
    const std::string text = XmlText(tree, true);
    ImportXmlText(back, text, true, true);
    EXPECT_TRUE(back.IsEqual(tree, true)) << "seed " << seed;
    // Comparing the second export with the first also catches a difference that IsEqual does not
    // look at.
    EXPECT_EQ(XmlText(back, true), text);
  }
}

}  // namespace

// Outside readers: xmllint accepts the exports of seeded trees, and
// Python's xml.etree, reading them, gives back the same keys, values and
// texts (written again with the five entities, they must equal our text).
TEST(RegXmlForm, OutsideReaders) {
  // The shell answers 0 only when both programs are found; anything else skips the test instead of
  // failing it.
  if (std::system("command -v xmllint >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint or python3 missing (scripts/setup.sh installs them)";
  char dir_template[] = "/tmp/velk_xml_XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable array, and the
  // string is copied from it afterwards.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/rewrite.py";
  {
    FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The script rebuilds the document from what ElementTree parsed and exits with 0 only if the
    // bytes equal the file. It replaces & first, since otherwise the & of a fresh &lt; would be
    // escaped again. ElementTree gives None for an element without text, hence the "or ''".
    std::fputs(
        "import sys, xml.etree.ElementTree as ET\n"
        "def esc(s):\n"
        "    return (s.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')\n"
        "             .replace(\"'\", '&apos;').replace('\"', '&quot;'))\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "root = ET.fromstring(raw)\n"
        "out = ['<CConfig>']\n"
        "for key in root:\n"
        "    out.append('<key path=\"%s\">' % esc(key.get('path')))\n"
        "    for value in key:\n"
        "        out.append('<value name=\"%s\" type=\"%s\">' % (esc(value.get('name')), value.get('type')))\n"
        "        if value.get('type') == 'STRING_SET':\n"
        "            for s in value:\n"
        "                out.append('<string>%s</string>' % esc(s.text or ''))\n"
        "        else:\n"
        "            out.append(esc(value.text or ''))\n"
        "        out.append('</value>')\n"
        "    out.append('</key>')\n"
        "out.append('</CConfig>')\n"
        "sys.exit(0 if ''.join(out).encode('utf-8') == raw else 1)\n",
        file);
    // Closing the file writes out what is still buffered, which has to happen before python3 opens
    // the script.
    std::fclose(file);
  }
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    random_tree maker(seed);
    // Valid UTF-8 without CR (XML turns CR LF into LF).
    maker.banned = "\r\xc3\xa9\xe2\x82\xac";
    const CFakeRegistry tree = maker.Make(3, true);
    const std::string text = XmlText(tree, true);
    const std::string path = dir + "/tree.xml";
    // Binary mode keeps the bytes as exported, because the script compares them one for one.
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    // Zero means the tool both ran and accepted the file. xmllint checks that the document is well
    // formed; the script below checks that its content survives.
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << "seed " << seed;
    EXPECT_EQ(std::system(("python3 '" + script + "' '" + path + "'").c_str()), 0) << "seed " << seed;
    std::remove(path.c_str());
  }
  // rmdir removes only an empty directory, so the script has to go first, as each tree file
  // already did in the loop.
  std::remove(script.c_str());
  ::rmdir(dir.c_str());
}
