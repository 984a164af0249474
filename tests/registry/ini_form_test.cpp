// The INI form: lines, escapes, sections, the import's line table, the
// sources it reads, failures, faults and seeded round trips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "failure_test_util.h"
#include "io/buffered_data.h"
#include "io/byte_io.h"
#include "io/sysfile.h"
#include "registry/reg_text_value.h"
#include "text_form_util.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

std::string IniText(const CFakeRegistry& key, bool recursive, const char* line_end = "\r\n") {
  StringSink sink;
  key.ExportIni(sink, recursive, stringEx(line_end));
  return sink.text;
}

byteEx Bytes(const std::string& text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::uint64_t ImportIniText(CFakeRegistry& key, const std::string& text, bool recursive, bool overwrite,
                            const char* line_end = "\r\n") {
  byteEx buffer = Bytes(text);
  CByteIO store(&buffer);
  key.ImportIni(store, recursive, overwrite, stringEx(line_end));
  return store.position;
}

// Gives `per_read` bytes a Read, or none at all while claiming more.
class ByteSource : public TDataSource {
 public:
  ByteSource(std::string text, std::size_t per_read) : text_(std::move(text)), per_read_(per_read) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return at_ >= text_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    std::size_t k = std::min({len, per_read_, text_.size() - at_});
    std::memcpy(dst, text_.data() + at_, k);
    at_ += k;
    return k;
  }
  std::size_t Consumed() const { return at_; }

 private:
  std::string text_;
  std::size_t per_read_;
  std::size_t at_ = 0;
};

class ThrowingSource : public TDataSource {
 public:
  bool IsOpen() const override { return true; }
  bool IsEof() override { return false; }
  std::size_t Read(void*, std::size_t) override { throw fileExp(3, stringEx("ThrowingSource - broken")); }
};

std::uint32_t Dword(const CFakeRegistry& key, const char* name) {
  std::uint32_t value = 0xdead;
  key.ReadValue(name, value, 0xdeadu);
  return value;
}

std::string String(const CFakeRegistry& key, const char* name) {
  stringEx text;
  key.ReadValue(name, text, "<missing>");
  return Text(text);
}

bool Bool(const CFakeRegistry& key, const char* name) {
  bool flag = false;
  key.ReadValueEx(name, flag, false);
  return flag;
}

TEST(RegIniForm, Example) {
  CFakeRegistry root;
  root.WriteValue("n", std::uint32_t{5});
  root.WriteValue("s", stringEx("a:b"));
  CFakeRegistry k = root.GainSubkey("k");
  k.WriteValueEx("#c", true);
  k.GainSubkey("m");
  const std::string text = IniText(root, true);
  EXPECT_EQ(text, "n:DWORD=5\r\ns:STRING=a:b\r\n\r\n[k]\r\n~#c:BOOL=yes\r\n\r\n[k\\m]\r\n");
  CFakeRegistry back;
  EXPECT_EQ(ImportIniText(back, text, true, true), text.size());
  EXPECT_TRUE(back.IsEqual(root, true));
  EXPECT_EQ(IniText(root, false), "n:DWORD=5\r\ns:STRING=a:b\r\n");
  EXPECT_EQ(IniText(root, true, ""), "");
  CFakeRegistry nothing;
  ImportIniText(nothing, text, true, true, "");
  EXPECT_EQ(nothing.GetValueCount() + nothing.GetSubkeyCount(), 0u);
}

TEST(RegIniForm, Escapes) {
  CFakeRegistry root;
  root.WriteValue("#x", std::uint32_t{1});
  root.WriteValue(";x", std::uint32_t{2});
  root.WriteValue("[x", std::uint32_t{3});
  root.WriteValue(":", std::uint32_t{4});
  root.WriteValue("~", std::uint32_t{5});
  root.WriteValue("", std::uint32_t{6});
  root.WriteValue("v", stringEx("l1\r\nl2=|~"));
  root.WriteValue("set", reg_string_list{stringEx("a"), stringEx("b|c")});
  root.WriteValue("tail", reg_string_list{stringEx("a"), stringEx("")});
  root.WriteValue("empty", reg_string_list{});
  root.WriteValue("one", reg_string_list{stringEx()});
  const std::string text = IniText(root, true, "\n");
  EXPECT_EQ(text,
            ":DWORD=6\n~#x:DWORD=1\n~::DWORD=4\n~;x:DWORD=2\n~[x:DWORD=3\nempty:STRING_SET\none:STRING_SET=\n"
            "set:STRING_SET=a|b~|c\ntail:STRING_SET=a|\nv:STRING=l1~r~nl2=|~~\n~~:DWORD=5\n");
  CFakeRegistry back;
  ImportIniText(back, text, true, true, "\n");
  EXPECT_TRUE(back.IsEqual(root, true));
}

// A first name that starts with a byte-order mark gets one more in front,
// which the import takes off again; later names keep theirs as written.
TEST(RegIniForm, NamesStartingWithTheMarkRoundTrip) {
  CFakeRegistry root;
  root.WriteValue("\xEF\xBB\xBF#x", std::uint32_t{1});
  root.WriteValue("\xEF\xBB\xBFy", std::uint32_t{2});
  root.GainSubkey("\xEF\xBB\xBF").WriteValue("\xEF\xBB\xBF", std::uint32_t{3});
  const std::string text = IniText(root, true, "\n");
  EXPECT_EQ(text,
            "\xEF\xBB\xBF\xEF\xBB\xBF#x:DWORD=1\n\xEF\xBB\xBFy:DWORD=2\n\n[\xEF\xBB\xBF]\n\xEF\xBB\xBF:DWORD=3\n");
  CFakeRegistry back;
  ImportIniText(back, text, true, true, "\n");
  EXPECT_TRUE(back.IsEqual(root, true));
  EXPECT_EQ(IniText(back, true, "\n"), text);
}

TEST(RegIniForm, LineTable) {
  CFakeRegistry key;
  ImportIniText(key,
                "\xEF\xBB\xBF" "a:DWORD=1\n#a:b\n#n:k8:DWORD=8\n;n:k9:DWORD=9\n~#a:STRING=b\n;c\nplain\n[k] \nk1:DWORD=2\n[k:x]\nkx:DWORD=3\n"
                "[]\nr:DWORD=4\n\xEF\xBB\xBF" "b:DWORD=5\nx1:\nx2:=v\nx3:DWORD\nx4:STRING_SET\nx5:Dword=5\nx6:DWORD=6\n"
                "y1:BOOL=yes\ny2:BOOL=true\ny3:BOOL=Y\nn1:BOOL=no\nn2:BOOL=1\nn3:BOOL=\nn4:BOOL= yes\n"
                "d:DWORD=4294967296\nb1:BLOB= ABCD \nb2:BLOB=AB CD\nlast:DWORD=7",
                true, true, "\n");
  EXPECT_EQ(Dword(key, "a"), 1u);
  EXPECT_EQ(String(key, "#a"), "b");  // from the marked line, not the comment
  EXPECT_FALSE(key.IsValueExist("#a:b"));
  // A comment ends at its line's end, whatever its text looks like.
  EXPECT_FALSE(key.IsValueExist("k8"));
  EXPECT_FALSE(key.IsValueExist("k9"));
  EXPECT_EQ(Dword(key, "k1"), 2u);  // '[k] ' changed nothing
  EXPECT_FALSE(key.IsSubkeyExist("k"));
  EXPECT_EQ(Dword(key.ObtainSubkey("k:x"), "kx"), 3u);
  EXPECT_EQ(Dword(key, "r"), 4u);
  EXPECT_EQ(Dword(key, "\xEF\xBB\xBF" "b"), 5u);
  EXPECT_EQ(key.GetValueType("x1"), T_STRING);
  EXPECT_EQ(String(key, "x1"), "");
  EXPECT_EQ(String(key, "x2"), "v");
  EXPECT_EQ(Dword(key, "x3"), 0u);
  reg_string_list set{stringEx("q")};
  key.ReadValue("x4", set);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(key.IsValueExist("x5"));
  EXPECT_EQ(Dword(key, "x6"), 6u);
  for (const char* name : {"y1", "y2", "y3"}) EXPECT_TRUE(Bool(key, name)) << name;
  for (const char* name : {"n1", "n2", "n3", "n4"}) EXPECT_FALSE(Bool(key, name)) << name;
  EXPECT_EQ(Dword(key, "d"), 0u);
  byteEx blob;
  key.ReadValue("b1", blob);
  EXPECT_EQ(blob.length(), 2u);
  EXPECT_EQ(blob.data()[0], 0xAB);
  key.ReadValue("b2", blob);
  EXPECT_EQ(blob.length(), 2u);
  EXPECT_EQ(Dword(key, "last"), 7u);

  CFakeRegistry marked;
  ImportIniText(marked, "~#a:STRING=b\nx:", true, true, "\n");
  EXPECT_EQ(String(marked, "#a"), "b");
  EXPECT_EQ(marked.GetValueType("x"), T_STRING);
}

// Lines of a megabyte: the rest of a comment after its ':', a value line
// with a keyword not in the table and one that an existing value keeps out
// are passed over whole, and the lines after them read; a value text that
// long is stored whole.
TEST(RegIniForm, LongLines) {
  const std::string megabyte(std::size_t{1} << 20, 'x');
  CFakeRegistry key;
  key.WriteValue("kept", std::uint32_t{1});
  const std::string text = "#c:" + megabyte + "\na:DWORD=2\nu:Dword=" + megabyte + "\nb:DWORD=3\nkept:STRING=" +
                           megabyte + "\nc:DWORD=4\nlong:STRING=" + megabyte + "\nd:DWORD=5\n";
  EXPECT_EQ(ImportIniText(key, text, true, false, "\n"), text.size());
  EXPECT_EQ(Dword(key, "kept"), 1u);
  EXPECT_FALSE(key.IsValueExist("u"));
  EXPECT_EQ(String(key, "long"), megabyte);
  std::string after;
  for (const char* name : {"a", "b", "c", "d"}) after += std::to_string(Dword(key, name));
  EXPECT_EQ(after, "2345");
  EXPECT_EQ(key.GetValueCount(), 6u);
}

TEST(RegIniForm, Flags) {
  CFakeRegistry key;
  key.WriteValue("v", std::uint32_t{1});
  ImportIniText(key, "v:STRING=x\nw:DWORD=2\n[]\nu:DWORD=3\n[k]\nz:DWORD=4\n", false, false, "\n");
  EXPECT_EQ(Dword(key, "v"), 1u);
  EXPECT_EQ(Dword(key, "w"), 2u);
  EXPECT_EQ(Dword(key, "u"), 3u);
  EXPECT_FALSE(key.IsSubkeyExist("k"));
  EXPECT_FALSE(key.IsValueExist("z"));
  ImportIniText(key, "[a\\b]\n", true, true, "\n");
  EXPECT_TRUE(key.IsSubkeyExist("a\\b"));
}

TEST(RegIniForm, Sources) {
  const CFakeRegistry tree = ExampleTree();
  const std::string text = IniText(tree, true);
  // A real file through the buffered source.
  char dir_template[] = "/tmp/velk_ini_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/tree.ini";
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  {
    CSysFile file;
    file.Open(stringEx(path.c_str()), 0);
    CBufferedSeekableSource<CSysFile> source(file, 7);
    CFakeRegistry back;
    back.ImportIni(source, true, true, stringEx("\r\n"));
    EXPECT_TRUE(back.IsEqual(tree, true));
  }
  std::remove(path.c_str());
  ::rmdir(dir_template);

  ByteSource trickle(text, 1);
  CFakeRegistry back;
  back.ImportIni(trickle, true, true, stringEx("\r\n"));
  EXPECT_TRUE(back.IsEqual(tree, true));

  // A source that gives nothing while it claims more: the end.
  ByteSource stuck(text, 0);
  CFakeRegistry none;
  none.ImportIni(stuck, true, true, stringEx("\r\n"));
  EXPECT_EQ(none.GetValueCount() + none.GetSubkeyCount(), 0u);

  // The memory form leaves the position after the last byte read.
  CFakeRegistry part;
  EXPECT_EQ(ImportIniText(part, "a:DWORD=1\n[k]\nb:DWORD=2\n", false, true, "\n"), 14u);
}

TEST(RegIniForm, LineEnds) {
  // A lone CR stays, CR CR LF ends the line.
  CFakeRegistry key;
  ImportIniText(key, "a:STRING=x\ry\r\nb:STRING=z\r\r\nc:DWORD=3\r\n", true, true);
  EXPECT_EQ(String(key, "a"), "x\ry");
  EXPECT_EQ(String(key, "b"), "z\r");
  EXPECT_EQ(Dword(key, "c"), 3u);
  // A line end of two bytes whose first byte appears in values.
  CFakeRegistry root;
  root.WriteValue("v", stringEx("a<b<<c<"));
  root.WriteValue("w", stringEx("<"));
  root.GainSubkey("<k").WriteValue("x", std::uint32_t{1});
  const std::string text = IniText(root, true, "<>");
  CFakeRegistry back;
  ImportIniText(back, text, true, true, "<>");
  EXPECT_TRUE(back.IsEqual(root, true)) << text;

  stringEx token;
  byteEx bytes = Bytes("ab~:c:d\r\n");
  CByteIO store(&bytes);
  bool mark = true;
  EXPECT_EQ(CFakeRegistry::_ReadIniToken(token, store, ':', stringEx("\r\n"), &mark), 1);
  EXPECT_EQ(Text(token), "ab:c");
  EXPECT_FALSE(mark);
  EXPECT_EQ(CFakeRegistry::_ReadIniToken(token, store, stringEx("\r\n")), 2);
  EXPECT_EQ(Text(token), "ab:cd");
  EXPECT_EQ(store.position, bytes.length());
  EXPECT_EQ(CFakeRegistry::_ReadIniToken(token, store, ':', stringEx("\r\n"), &mark), 0);
}

// Data that ends inside a line: the line form gives 0 whatever it read,
// the field form 2 when it read something and 0 when not; so a last line
// without its line end is applied like any other (its section, its keyword
// without a value text).
TEST(RegIniForm, DataEndingInsideALine) {
  struct row {
    const char* text;
    char delimiter;  // 0: the line form
    const char* expected;
  };
  const row rows[] = {
      {"abc", 0, "0 abc"}, {"", 0, "0 "}, {"abc", ':', "2 abc"}, {"", ':', "0 "}, {"a~", ':', "2 a"},
  };
  for (const row& r : rows)
    for (const bool from_source : {false, true}) {
      stringEx token("old");
      int result;
      if (from_source) {
        ByteSource source(r.text, 1);
        result = r.delimiter ? CFakeRegistry::_ReadIniToken(token, source, r.delimiter, stringEx("\n"), nullptr)
                             : CFakeRegistry::_ReadIniToken(token, source, stringEx("\n"));
      } else {
        byteEx bytes = Bytes(r.text);
        CByteIO store(&bytes);
        result = r.delimiter ? CFakeRegistry::_ReadIniToken(token, store, r.delimiter, stringEx("\n"), nullptr)
                             : CFakeRegistry::_ReadIniToken(token, store, stringEx("\n"));
      }
      // The line form appends to what the output held.
      const std::string read = Text(token).substr(r.delimiter ? 0 : 3);
      EXPECT_EQ(std::to_string(result) + " " + read, r.expected)
          << '"' << r.text << "\" " << (r.delimiter ? "field" : "line") << (from_source ? " from a source" : "");
    }

  CFakeRegistry key;
  ImportIniText(key, "a:DWORD=1\n[k]", true, true, "\n");
  EXPECT_TRUE(key.IsSubkeyExist("k"));
  CFakeRegistry typed;
  ImportIniText(typed, "x:DWORD", true, true, "\n");
  EXPECT_EQ(typed.GetValueType("x"), T_DWORD);
  EXPECT_EQ(Dword(typed, "x"), 0u);
}

TEST(RegIniForm, Failures) {
  FailingSink sink;
  auto failure = Thrown<regExp>([&] { ExampleTree().ExportIni(sink, true, stringEx("\n")); });
  EXPECT_EQ(failure.code, 18);
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportIni - failed export to ini\n@ FailingSink - refused");
  ThrowingSource source;
  CFakeRegistry key;
  failure = Thrown<regExp>([&] { key.ImportIni(source, true, true, stringEx("\n")); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message, "CFakeRegistry::ImportIni - failed import from ini\n@ ThrowingSource - broken");

  StringSink trickle(1);
  ExampleTree().ExportIni(trickle, true, stringEx("\n"));
  EXPECT_EQ(trickle.text, IniText(ExampleTree(), true, "\n"));
  StringSink stuck(0);
  failure = Thrown<regExp>([&] { ExampleTree().ExportIni(stuck, true, stringEx("\n")); });
  EXPECT_EQ(failure.code, 18);
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ExportIni - failed export to ini\n@ CFakeRegistry::ExportIni - short write to the data "
            "sink\n  expected size = 10\n  written       = 0");

  CFakeRegistry bodyless = access::Bodyless();
  failure = Thrown<regExp>([&] { bodyless.ExportIni(sink, true, stringEx("\n")); });
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportIni - invalid object");
  failure = Thrown<regExp>([&] { bodyless.ImportIni(source, true, true, stringEx("\n")); });
  EXPECT_EQ(failure.message, "CFakeRegistry::ImportIni - invalid object");
  EXPECT_EQ(failure.code, 1);

  std::string path;
  for (std::uint32_t i = 0; i <= reg_max_depth; ++i) path += (i ? "\\k" : "k");
  CFakeRegistry deep;
  failure = Thrown<regExp>([&] { ImportIniText(deep, "v:DWORD=1\n[" + path + "]\n", true, true, "\n"); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ImportIni - failed import from ini\n@ CFakeRegistry::ImportIni - too deep key path");
  EXPECT_EQ(deep.GetSubkeyCount(), 0u);
  EXPECT_EQ(Dword(deep, "v"), 1u);

  CFakeRegistry looped;
  CFakeRegistry a = looped.GainSubkey("a");
  access::Hang(a, "loop", a);
  failure = Thrown<regExp>([&] { IniText(looped, true); });
  EXPECT_EQ(failure.code, 22);
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportIni - circular reference detected\n  subkey = loop");
  access::Body(a)->subkeys.erase(stringEx("loop"));
}

// A token longer than the import's limit (a gigabyte, lowered here to 8
// bytes) fails the import: a run of plain bytes in memory that crosses the
// limit, a byte after an escape that does, a name, and the byte-by-byte
// reading of a source. The byte that crossed it is the last one read, and
// the value is not stored; a token of exactly the limit is.
TEST(RegIniForm, ATokenPastTheLimitFailsTheImport) {
  struct limit_guard {
    std::size_t old = IMPL::SetIniTokenLimit(8);
    ~limit_guard() { IMPL::SetIniTokenLimit(old); }
  } guard;
  struct row {
    std::string text;
    bool from_source;
    const char* expected;
  };
  const row rows[] = {
      {"v:STRING=12345678\nw:DWORD=1\n", false, "v=12345678 w=1, read 28"},
      {"v:STRING=1234~n567\nw:DWORD=1\n", false, "v=1234\n567 w=1, read 29"},
      {"v:STRING=123456789\nw:DWORD=1\n", false, "too long token, v=<missing> w=57005, read 18"},
      {"v:STRING=12345678~9\nw:DWORD=1\n", false, "too long token, v=<missing> w=57005, read 19"},
      {"123456789:STRING=x\nw:DWORD=1\n", false, "too long token, v=<missing> w=57005, read 9"},
      {"v:STRING=123456789\nw:DWORD=1\n", true, "too long token, v=<missing> w=57005, read 18"},
  };
  for (const row& r : rows) {
    CFakeRegistry key;
    std::string outcome;
    std::uint64_t read = 0;
    try {
      if (r.from_source) {
        ByteSource source(r.text, 1);
        try {
          key.ImportIni(source, true, true, stringEx("\n"));
        } catch (...) {
          read = source.Consumed();
          throw;
        }
        read = source.Consumed();
      } else {
        byteEx buffer = Bytes(r.text);
        CByteIO store(&buffer);
        try {
          key.ImportIni(store, true, true, stringEx("\n"));
        } catch (...) {
          read = store.position;
          throw;
        }
        read = store.position;
      }
    } catch (const regExp& failure) {
      const std::string head = "CFakeRegistry::ImportIni - failed import from ini\n@ CFakeRegistry::ImportIni - ";
      outcome = failure.code == 19 && Text(failure.message).rfind(head, 0) == 0
                    ? Text(failure.message).substr(head.size()) + ", "
                    : std::to_string(failure.code) + ": " + Text(failure.message) + ", ";
    }
    outcome += "v=" + String(key, "v") + " w=" + std::to_string(Dword(key, "w")) + ", read " + std::to_string(read);
    EXPECT_EQ(outcome, r.expected) << r.text << (r.from_source ? " from a source" : " in memory");
  }
}

TEST(RegIniForm, SeededRoundTrips) {
  for (const char* line_end : {"\n", "\r\n", "<>"}) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
      random_tree maker(seed);
      // Only CR and LF are escaped: no value may hold a line end of its
      // own ('<' alone is fine).
      if (std::string_view(line_end) == "<>") maker.banned = ">";
      const CFakeRegistry tree = maker.Make(3, true);
      CFakeRegistry back;
      const std::string text = IniText(tree, true, line_end);
      ImportIniText(back, text, true, true, line_end);
      EXPECT_TRUE(back.IsEqual(tree, true)) << "seed " << seed << " line end " << line_end;
      EXPECT_EQ(IniText(back, true, line_end), text);
    }
  }
}

// The memory form takes runs of plain bytes at once; a source gives them
// one by one. On random text made of the bytes that mean something (line
// end pieces, the marker, delimiters, brackets, comment starts) and
// keywords, both forms build the same tree and read as many bytes.
TEST(RegIniForm, MemoryAndSourceReadAlike) {
  std::mt19937 random(4242);
  const char* const pieces[] = {"a", "bc", ":", "=", "|", "~", "~~", "[", "]", "#", ";", "\\", "\r", "\n",
                                "<", ">", "x", "STRING", "DWORD", "STRING_SET", "BLOB", "BOOL", "FLOAT"};
  for (int round = 0; round < 2000; ++round) {
    const char* line_end = round % 4 == 0 ? "\n" : round % 4 == 1 ? "\r\n" : round % 4 == 2 ? "<>" : "<<>";
    std::string text;
    for (std::size_t i = 0, n = random() % 60; i < n; ++i) {
      text += pieces[random() % std::size(pieces)];
      if (random() % 6 == 0) text += line_end;
    }
    const bool recursive = random() % 4 != 0, overwrite = random() % 2 != 0;
    CFakeRegistry from_memory, from_source;
    from_memory.WriteValue("a", std::uint32_t{7});
    from_source.WriteValue("a", std::uint32_t{7});
    const std::uint64_t read = ImportIniText(from_memory, text, recursive, overwrite, line_end);
    ByteSource source(text, 1);
    from_source.ImportIni(source, recursive, overwrite, stringEx(line_end));
    ASSERT_TRUE(from_memory.IsEqual(from_source, true)) << "round " << round << ": " << text;
    ASSERT_EQ(read, source.Consumed()) << "round " << round << ": " << text;
  }
}

}  // namespace
