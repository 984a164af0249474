// Outside readers of the CSV and JSON forms: libcsv and RapidJSON read our
// exports of seeded random trees into the rows that the tree itself, read
// through the registry's public operations, calls for (a string set's
// column read again as its own row).
#include <gtest/gtest.h>

#include <csv.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "text_form_util.h"

namespace {

using namespace registry_test;

struct row {
  std::vector<std::string> fields;   // four
  std::vector<std::string> members;  // of a string set
  bool operator==(const row&) const = default;
};
using table = std::vector<row>;

std::string Str(const stringEx& s) { return Text(s); }

// The rows the tree calls for, depth first in name order.
void Expected(const CFakeRegistry& key, const std::string& path, table& rows) {
  static const char* const keywords[] = {"",      "STRING", "STRING_EXP", "BLOB", "DWORD",
                                         "QWORD", "STRING_SET", "FLOAT", "BOOL"};
  if (!path.empty()) rows.push_back({{path, "", "KEY", ""}, {}});
  for (std::uint32_t i = 0; i < key.GetValueCount(); ++i) {
    stringEx name;
    key.EnumValue(i, name);
    const std::int32_t type = key.GetValueType(name);
    if (type < 1 || type > 8) continue;
    row r{{path, Str(name), keywords[type], ""}, {}};
    switch (type) {
      case T_STRING:
      case T_EXP_STR: {
        stringEx text;
        key.ReadValue(name, text);
        r.fields[3] = Str(text);
        break;
      }
      case T_BLOB: {
        byteEx bytes;
        key.ReadValue(name, bytes);
        char hex[3];
        for (std::size_t j = 0; j < bytes.length(); ++j) {
          std::snprintf(hex, sizeof hex, "%02X", bytes.data()[j]);
          r.fields[3] += hex;
        }
        break;
      }
      case T_DWORD: {
        std::uint32_t value = 0;
        key.ReadValue(name, value);
        r.fields[3] = std::to_string(value);
        break;
      }
      case T_QWORD: {
        std::uint64_t value = 0;
        key.ReadValue(name, value);
        r.fields[3] = std::to_string(value);
        break;
      }
      case T_FLOAT8: {
        double value = 0;
        key.ReadValueEx(name, value);
        char text[32];
        std::snprintf(text, sizeof text, "%.16g", value);
        r.fields[3] = text;
        break;
      }
      case T_BOOL: {
        bool value = false;
        key.ReadValueEx(name, value);
        r.fields[3] = value ? "yes" : "no";
        break;
      }
      default: {
        reg_string_list set;
        key.ReadValue(name, set);
        for (const stringEx& member : set) r.members.push_back(Str(member));
      }
    }
    rows.push_back(std::move(r));
  }
  for (std::uint32_t i = 0; i < key.GetSubkeyCount(); ++i) {
    stringEx name;
    key.EnumSubkey(i, name);
    Expected(key.ObtainSubkey(name), path.empty() ? Str(name) : path + "\\" + Str(name), rows);
  }
}

std::vector<std::vector<std::string>> Libcsv(const std::string& bytes, unsigned char delimiter,
                                             unsigned char quote) {
  struct collect {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
  } out;
  csv_parser parser;
  EXPECT_EQ(csv_init(&parser, 0), 0);
  csv_set_delim(&parser, delimiter);
  csv_set_quote(&parser, quote);
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  const auto field = [](void* data, std::size_t n, void* state) {
    static_cast<collect*>(state)->row.emplace_back(data ? static_cast<const char*>(data) : "", n);
  };
  const auto end_row = [](int, void* state) {
    auto* c = static_cast<collect*>(state);
    c->rows.push_back(std::move(c->row));
    c->row.clear();
  };
  EXPECT_EQ(csv_parse(&parser, bytes.data(), bytes.size(), field, end_row, &out), bytes.size());
  csv_fini(&parser, field, end_row, &out);
  csv_free(&parser);
  return out.rows;
}

// Arrays of strings at a given depth (1: the top array's strings, 2: each
// inner array of an outer one).
struct json_rows : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, json_rows> {
  explicit json_rows(int row_depth) : row_depth(row_depth) {}
  bool StartArray() {
    if (++depth == row_depth) row.clear();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (depth-- == row_depth) rows.push_back(row);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    row.emplace_back(s, n);
    return true;
  }
  bool Default() { return false; }
  int row_depth;
  int depth = 0;
  std::vector<std::string> row;
  std::vector<std::vector<std::string>> rows;
};

std::vector<std::vector<std::string>> Rapidjson(const std::string& text, int row_depth) {
  json_rows handler(row_depth);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  EXPECT_FALSE(reader.Parse(stream, handler).IsError()) << text;
  return handler.rows;
}

// The rows libcsv reads from the tree's CSV export, a set's column read
// again as its own row.
table LibcsvRows(const CFakeRegistry& tree) {
  table got;
  for (auto& fields : Libcsv(CsvText(tree, true), ',', '"')) {
    row r{fields, {}};
    if (fields.size() == 4 && fields[2] == "STRING_SET") {
      const auto inner = Libcsv(fields[3], ';', '`');
      if (!inner.empty()) r.members = inner[0];
      r.fields[3].clear();
    }
    got.push_back(std::move(r));
  }
  return got;
}

// The same through RapidJSON from the JSON export.
table RapidjsonRows(const CFakeRegistry& tree) {
  table got;
  for (auto& fields : Rapidjson(JsonText(tree, true), 2)) {
    row r{fields, {}};
    if (fields.size() == 4 && fields[2] == "STRING_SET") {
      const auto inner = Rapidjson(fields[3], 1);
      if (!inner.empty()) r.members = inner[0];
      r.fields[3].clear();
    }
    got.push_back(std::move(r));
  }
  return got;
}

TEST(RegTextOracles, LibcsvReadsCsvExports) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    random_tree maker(seed);
    maker.banned = "\r";  // libcsv ends a row at a bare CR
    const CFakeRegistry tree = maker.Make(3, false);
    table expected;
    Expected(tree, "", expected);
    EXPECT_EQ(LibcsvRows(tree), expected) << "seed " << seed;
  }
}

TEST(RegTextOracles, RapidjsonReadsJsonExports) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    random_tree maker(seed);
    maker.banned = "\t";  // JSON strings hold no raw control character
    const CFakeRegistry tree = maker.Make(3, true);
    table expected;
    Expected(tree, "", expected);
    EXPECT_EQ(RapidjsonRows(tree), expected) << "seed " << seed;
  }
}

// Many string sets in one export (their texts together past a few hundred
// kilobytes), between values of the other types, under two keys.
TEST(RegTextOracles, ManyStringSetsReadBack) {
  std::mt19937 random(3301);
  CFakeRegistry tree;
  for (const char* path : {"", "k"}) {
    CFakeRegistry key = tree.GainSubkey(path);
    for (int i = 0; i < 6000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "v%05d", i);
      if (i % 3 == 2) {
        key.WriteValue(name, static_cast<std::uint32_t>(random()));
        continue;
      }
      reg_string_list members;
      for (int n = static_cast<int>(random() % 7); n > 0; --n) {
        // Not empty: CSV cannot tell a set of one empty string from none.
        std::string member(1 + random() % 11, ' ');
        for (char& c : member) c = "ab;`,\"\n x"[random() % 9];
        members.emplace_back(member.data(), member.size());
      }
      key.WriteValue(name, members);
    }
  }
  table expected;
  Expected(tree, "", expected);
  EXPECT_EQ(LibcsvRows(tree), expected);
  EXPECT_EQ(RapidjsonRows(tree), expected);
}

}  // namespace
