// Helpers of the text-form tests: exports to and imports from memory,
// sinks that fail, and seeded random trees.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "io/mem_source.h"
#include "registry/registry_walk.h"
#include "registry_test_access.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "string/exceptions.h"

namespace registry_test {

// The text is copied out of the writer's buffer before Close, by length, so that zero bytes in it
// are kept.
inline std::string CsvText(const CFakeRegistry& key, bool recursive, char delimiter = ',', char quote = '"') {
  byteEx buffer;
  CCsvWriter writer;
  writer.Open(buffer, delimiter, quote, stringEx("\n"));
  key.ExportCsv(writer, recursive);
  std::string text(reinterpret_cast<const char*>(writer.GetBuffer().data()), writer.GetBuffer().length());
  writer.Close();
  return text;
}

// The delimiter and quote must be those the text was exported with; the defaults match those of
// CsvText.
inline void ImportCsvText(CFakeRegistry& key, const std::string& text, bool recursive, bool overwrite,
                          char delimiter = ',', char quote = '"') {
  const byteEx bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CCsvParser reader;
  reader.row_quota = 1 << 20;
  reader.Open(DataSourceHandle(new CMemSource(bytes)), delimiter, quote, stringEx("\n"), 512);
  key.ImportCsv(reader, recursive, overwrite);
}

// Unlike in CsvText, the text is what Close hands over in `out`, so it is read only after closing.
inline std::string JsonText(const CFakeRegistry& key, bool recursive) {
  byteEx buffer;
  CJsonWriter writer;
  writer.Open(buffer, true, stringEx("\n"));
  key.ExportJson(writer, recursive);
  byteEx out;
  writer.Close(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

inline void ImportJsonText(CFakeRegistry& key, const std::string& text, bool recursive, bool overwrite) {
  const byteEx bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CJsonParser reader;
  reader.row_quota = 1 << 20;
  reader.Open(DataSourceHandle(new CMemSource(bytes)), 512);
  key.ImportJson(reader, recursive, overwrite);
}

// A sink that fails every write while `failing` is set, and otherwise
// drops what it is given.
class FailingSink : public TDataSink {
 public:
  bool IsOpen() const override { return true; }
  // `failing` is looked at on each call, so a test can let some writes pass and refuse later ones.
  std::size_t Write(const void*, std::size_t len) override {
    if (failing) throw fileExp(7, stringEx("FailingSink - refused"));
    return len;
  }
  void Flush() override {}
  bool failing = true;
};

// A sink collecting what it takes, at most `per_call` bytes a call.
class StringSink : public TDataSink {
 public:
  // The default is the largest std::size_t, which means no limit.
  explicit StringSink(std::size_t per_call = static_cast<std::size_t>(-1)) : per_call(per_call) {}
  bool IsOpen() const override { return true; }
  // Returns how much was taken, which may be less than offered. With per_call 4, a caller with 10
  // bytes has to call three times, for 4, 4 and 2 bytes; one that ignores the result loses the
  // rest.
  std::size_t Write(const void* src, std::size_t len) override {
    ++calls;
    const std::size_t k = len < per_call ? len : per_call;
    text.append(static_cast<const char*>(src), k);
    return k;
  }
  void Flush() override { ++flushes; }
  std::string text;
  std::size_t per_call;
  int calls = 0;
  int flushes = 0;
};

inline std::string XmlText(const CFakeRegistry& key, bool recursive) {
  StringSink sink;
  key.ExportXml(sink, recursive);
  return sink.text;
}

inline void ImportXmlText(CFakeRegistry& key, const std::string& text, bool recursive, bool overwrite) {
  key.ImportXml(stringEx(text.data(), text.size()), recursive, overwrite);
}

// The tree of the examples: 'n' DWORD 5, 'a' with 's' STRING 'x' and the
// empty subkey 'b'.
inline CFakeRegistry ExampleTree() {
  CFakeRegistry root;
  root.WriteValue("n", std::uint32_t{5});
  // The handle refers to the subkey inside the tree, so what is written through it is part of the
  // returned root.
  CFakeRegistry a = root.GainSubkey("a");
  a.WriteValue("s", stringEx("x"));
  a.GainSubkey("b");
  return root;
}

// Seeded random trees of every type but T_NONE; doubles are ones that
// "%.16g" gives back exactly, and no string set is the single empty string
// unless `one_empty_set` allows it.
class random_tree {
 public:
  // A seed repeats its tree within one build, but not surely across standard libraries, as the
  // results of std::uniform_real_distribution are left to the implementation.
  explicit random_tree(std::uint32_t seed) : rng_(seed) {}

  // `depth` is the number of subkey levels below the root; 0 gives values only. A second call goes
  // on with the same generator and so makes another tree.
  CFakeRegistry Make(int depth, bool one_empty_set) {
    CFakeRegistry root;
    Fill(root, depth, one_empty_set);
    return root;
  }

  // Characters the texts of values never hold (replaced by 'q').
  std::string banned;

 private:
  // Gives 0 to `max` bytes. They are drawn singly, so bytes above 0x7F come in any order and the
  // text need not be valid UTF-8.
  stringEx Text(std::size_t max) {
    static const char alphabet[] = "ab;`,\"\\\r\n\t |:=[]#~<>&'xyz\xc3\xa9\xe2\x82\xac";
    std::string text;
    const std::size_t n = rng_() % (max + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = alphabet[rng_() % (sizeof alphabet - 1)];
      // Replacing a banned character instead of drawing again keeps the length and the number of
      // draws, so the rest of the tree stays the same for a seed. Names are not filtered.
      text.push_back(banned.find(c) == std::string::npos ? c : 'q');
    }
    return stringEx(text.data(), text.size());
  }
  stringEx Name() {
    // Names without separators, as key paths cannot tell them apart.
    std::string text;
    const std::size_t n = 1 + rng_() % 6;
    // 14 is the number of characters in the literal and must change with it; index 14 would be the
    // terminator.
    for (std::size_t i = 0; i < n; ++i) text.push_back("abcdefgh _.;\"`"[rng_() % 14]);
    return stringEx(text.data(), text.size());
  }
  void Fill(CFakeRegistry& key, int depth, bool one_empty_set) {
    // Up to five writes; a name drawn twice replaces the earlier value, so the key may hold fewer.
    const int values = static_cast<int>(rng_() % 6);
    for (int i = 0; i < values; ++i) {
      const stringEx name = Name();
      switch (rng_() % 8) {
        case 0: key.WriteValue(name, Text(12), false); break;
        case 1: key.WriteValue(name, Text(12), true); break;
        case 2: {
          const stringEx hex = Text(0);
          std::string bytes;
          const std::size_t n = rng_() % 9;
          // Zero bytes can occur, so the blob is built with its length.
          for (std::size_t j = 0; j < n; ++j) bytes.push_back(static_cast<char>(rng_()));
          key.WriteValue(name, byteEx(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
          break;
        }
        case 3: key.WriteValue(name, static_cast<std::uint32_t>(rng_())); break;
        case 4: key.WriteValue(name, (std::uint64_t{rng_()} << 32) | rng_()); break;
        case 5: {
          std::uniform_real_distribution<double> dist(-1e6, 1e6);
          char text[40];
          // A double can need 17 digits. Printing 16 and reading them back gives one that a later
          // "%.16g" names exactly.
          std::snprintf(text, sizeof text, "%.16g", dist(rng_));
          key.WriteValueEx(name, std::strtod(text, nullptr));
          break;
        }
        case 6: key.WriteValueEx(name, rng_() % 2 == 0); break;
        default: {
          reg_string_list set;
          const std::size_t n = rng_() % 4;
          for (std::size_t j = 0; j < n; ++j) set.push_back(Text(6));
          // Only {""} becomes {"q"}; an empty set and {"", ""} stay as drawn.
          if (!one_empty_set && set.size() == 1 && set[0].length() == 0) set[0] = stringEx("q");
          key.WriteValue(name, set);
        }
      }
    }
    // Ends the recursion: each level passes depth - 1, so Make(3, ...) reaches at most three
    // levels below the root.
    if (depth == 0) return;
    const int subkeys = static_cast<int>(rng_() % 4);
    for (int i = 0; i < subkeys; ++i) {
      // A name drawn twice leads to the same subkey, which is then filled further.
      CFakeRegistry sub = key.GainSubkey(Name());
      Fill(sub, depth - 1, one_empty_set);
    }
  }

  std::mt19937 rng_;
};

}  // namespace registry_test
