// The four text forms in a process whose encoding is Latin-1: names, paths,
// strings and set members travel in UTF-8 and come back in Latin-1; blobs
// and numbers are not converted. Each case runs in a fresh child process,
// as the encoding is decided once per process.
#include <gtest/gtest.h>

#include <string>

#include "io/byte_io.h"
#include "text_form_util.h"
#include "textconv/child_scenario.h"
#include "textconv/default_encoding.h"

namespace {

using namespace registry_test;
using child_scenario::RunInChild;

constexpr const char* latin1_locale = "de_DE.ISO-8859-1";

// 'caf'+E9 STRING E9 't' E9, and the key 'k'+E9 holding a blob E9, an
// expandable string, the set {E9, 'a'} and a DWORD.
CFakeRegistry Latin1Tree() {
  CFakeRegistry root;
  root.WriteValue("caf\xE9", stringEx("\xE9t\xE9"));
  CFakeRegistry k = root.GainSubkey("k\xE9");
  const unsigned char blob[] = {0xE9};
  k.WriteValue("b", byteEx(blob, 1));
  k.WriteValue("e", stringEx("$\xE9"), true);
  k.WriteValue("s", reg_string_list{stringEx("\xE9"), stringEx("a")});
  k.WriteValue("n\xE9", std::uint32_t{7});
  return root;
}

std::string IniText(const CFakeRegistry& key) {
  StringSink sink;
  key.ExportIni(sink, true, stringEx("\n"));
  return sink.text;
}

void ImportIniText(CFakeRegistry& key, const std::string& text) {
  byteEx bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CByteIO store(&bytes);
  key.ImportIni(store, true, true, stringEx("\n"));
}

// The text, then whether it read back into the same tree, then whether the
// tree read back holds the Latin-1 name.
template <class Export, class Import>
std::string RoundTrip(Export&& write, Import&& read) {
  if (IsMbcsUtf8()) return "[the process encoding is UTF-8]";
  const CFakeRegistry tree = Latin1Tree();
  const std::string text = write(tree);
  CFakeRegistry back;
  read(back, text);
  reg_string_list set;
  back.ReadValue("k\xE9", "s", set, reg_string_list());
  return text + "|" + (back.IsEqual(tree, true) ? "equal" : "differs") + "|" +
         (back.IsValueExist("caf\xE9") ? "latin1 name" : "no latin1 name") + "|" +
         (set.size() == 2 && set[0] == stringEx("\xE9") ? "latin1 member" : "no latin1 member");
}

TEST(RegTextLatin1, Csv) {
  ASSERT_TRUE(child_scenario::LocaleInstalled(latin1_locale));
  EXPECT_EQ(RunInChild({{"LANG", latin1_locale}},
                       [] {
                         return RoundTrip([](const CFakeRegistry& tree) { return CsvText(tree, true); },
                                          [](CFakeRegistry& key, const std::string& text) {
                                            ImportCsvText(key, text, true, true);
                                          });
                       }),
            ",caf\xC3\xA9,STRING,\xC3\xA9t\xC3\xA9\n"
            "k\xC3\xA9,,KEY,\n"
            "k\xC3\xA9,b,BLOB,E9\n"
            "k\xC3\xA9,e,STRING_EXP,$\xC3\xA9\n"
            "k\xC3\xA9,n\xC3\xA9,DWORD,7\n"
            "k\xC3\xA9,s,STRING_SET,\xC3\xA9;a"
            "|equal|latin1 name|latin1 member");
}

TEST(RegTextLatin1, Json) {
  ASSERT_TRUE(child_scenario::LocaleInstalled(latin1_locale));
  EXPECT_EQ(RunInChild({{"LANG", latin1_locale}},
                       [] {
                         return RoundTrip([](const CFakeRegistry& tree) { return JsonText(tree, true); },
                                          [](CFakeRegistry& key, const std::string& text) {
                                            ImportJsonText(key, text, true, true);
                                          });
                       }),
            "[\n[\"\",\"caf\xC3\xA9\",\"STRING\",\"\xC3\xA9t\xC3\xA9\"],\n"
            "[\"k\xC3\xA9\",\"\",\"KEY\",\"\"],\n"
            "[\"k\xC3\xA9\",\"b\",\"BLOB\",\"E9\"],\n"
            "[\"k\xC3\xA9\",\"e\",\"STRING_EXP\",\"$\xC3\xA9\"],\n"
            "[\"k\xC3\xA9\",\"n\xC3\xA9\",\"DWORD\",\"7\"],\n"
            "[\"k\xC3\xA9\",\"s\",\"STRING_SET\",\"[\\\"\xC3\xA9\\\",\\\"a\\\"]\"]\n]"
            "|equal|latin1 name|latin1 member");
}

TEST(RegTextLatin1, Xml) {
  ASSERT_TRUE(child_scenario::LocaleInstalled(latin1_locale));
  EXPECT_EQ(RunInChild({{"LANG", latin1_locale}},
                       [] {
                         return RoundTrip([](const CFakeRegistry& tree) { return XmlText(tree, true); },
                                          [](CFakeRegistry& key, const std::string& text) {
                                            ImportXmlText(key, text, true, true);
                                          });
                       }),
            "<CConfig><key path=\"\"><value name=\"caf\xC3\xA9\" type=\"STRING\">\xC3\xA9t\xC3\xA9</value></key>"
            "<key path=\"k\xC3\xA9\"><value name=\"b\" type=\"BLOB\">E9</value>"
            "<value name=\"e\" type=\"STRING_EXP\">$\xC3\xA9</value>"
            "<value name=\"n\xC3\xA9\" type=\"DWORD\">7</value>"
            "<value name=\"s\" type=\"STRING_SET\"><string>\xC3\xA9</string><string>a</string></value></key>"
            "</CConfig>"
            "|equal|latin1 name|latin1 member");
}

TEST(RegTextLatin1, Ini) {
  ASSERT_TRUE(child_scenario::LocaleInstalled(latin1_locale));
  EXPECT_EQ(RunInChild({{"LANG", latin1_locale}},
                       [] { return RoundTrip(IniText, ImportIniText); }),
            "caf\xC3\xA9:STRING=\xC3\xA9t\xC3\xA9\n"
            "\n[k\xC3\xA9]\n"
            "b:BLOB=E9\n"
            "e:STRING_EXP=$\xC3\xA9\n"
            "n\xC3\xA9:DWORD=7\n"
            "s:STRING_SET=\xC3\xA9|a\n"
            "|equal|latin1 name|latin1 member");
}

// A UTF-8 text the Latin-1 encoding cannot hold all of: what it can hold
// comes back in Latin-1.
TEST(RegTextLatin1, ImportOfOtherUtf8) {
  ASSERT_TRUE(child_scenario::LocaleInstalled(latin1_locale));
  EXPECT_EQ(RunInChild({{"LANG", latin1_locale}},
                       [] {
                         CFakeRegistry key;
                         ImportCsvText(key, "\xC3\xBC,\xC3\xA4,STRING,\xC3\xB6", true, true);
                         stringEx text;
                         key.GainSubkey("\xFC").ReadValue("\xE4", text);
                         return std::string(text.data(), text.length());
                       }),
            "\xF6");
}

}  // namespace
