// The registry's text forms against peers doing the same work on an
// equivalent std::map tree, in memory, on two trees:
//   (a) one key with 100,000 values of mixed types and 16-byte names;
//   (b) 10,000 keys of 10 values each, the leaves of a tree 4 levels deep
//       (10 subkeys per key).
// - ExportCsv / ImportCsv against libcsv writing and parsing the same rows;
// - ExportJson / ImportJson against RapidJSON's Writer and Reader;
// - ExportXml / ImportXml against pugixml building and saving the same
//   document, and loading it and filling the tree;
// - ImportIni from memory against inih's ini_parse_string; through a
//   buffered file source against the memory form; through an unbuffered
//   file source (reported only).
// Both sides run in the same iterations, in turns first (bench::TimePair):
// the counters velk_ms, peer_ms and ratio (Velk / peer); velk_allocs and
// peer_allocs are mallocs per row.
#include <benchmark/benchmark.h>
#include <csv.h>
#include <ini.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "io/buffered_data.h"
#include "io/byte_io.h"
#include "io/file_data.h"
#include "io/generic_data.h"
#include "io/sysfile.h"
#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "registry/registry.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"

namespace {

using namespace Velk;

// --- The peers' tree ------------------------------------------------------------

enum map_type { m_string = 1, m_exp = 2, m_blob = 3, m_dword = 4, m_qword = 5, m_set = 6, m_float = 7, m_bool = 8 };

// Indexed by map_type, so the order must follow the enum. Index 0 is the KEY row that stands for a
// key itself, which is why the importers treat a type above 0 as a value.
const char* const keywords[] = {"KEY", "STRING", "STRING_EXP", "BLOB", "DWORD", "QWORD", "STRING_SET", "FLOAT", "BOOL"};

// One field group per type, side by side; `type` says which of them counts. Storing over an
// existing value sets the field of the new type and leaves the others as they were, so read a
// field only after checking `type`.
struct map_value {
  int type = 0;
  std::string text;  // strings; blob bytes
  std::uint64_t number = 0;
  double real = 0;
  bool flag = false;
  std::vector<std::string> set;
};

// std::map nodes stay where they are when others are inserted. path_cache relies on this: it keeps
// a pointer to a map_key while the tree around it grows.
struct map_key {
  std::map<std::string, map_value> values;
  std::map<std::string, map_key> subkeys;
};

// --- The trees --------------------------------------------------------------------

struct tree_pair {
  CFakeRegistry velk;
  map_key peer;
  // Values plus keys below the root, the same count PeerRows makes. Tree (a) has 100,000. Tree (b)
  // has 10 + 100 + 1,000 + 10,000 = 11,110 keys and 100,000 values, so 111,110.
  std::size_t rows = 0;
};

// Fills both trees from one generator: a value is drawn once, kept in the peer's map and written
// to the registry from there, so the two sides hold the same data. The seed is fixed and Tree
// makes a new maker for each tree, so a tree's contents don't depend on which one was built first.
class tree_maker {
 public:
  std::string Name(std::size_t length) {
    std::string name;
    // 26 letters, 10 digits, underscore and dot make the 38 characters. None of them is a path
    // separator, a quote or a list delimiter, so names and set members need no escaping on that
    // account.
    for (std::size_t i = 0; i < length; ++i) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789_."[rng_() % 38]);
    return name;
  }
  // Letters, digits and inner blanks; now and then a comma or a quote.
  std::string Text() {
    // The length is 4 to 19, so indexes 1, 2 and size / 2 exist and the blank is neither first nor
    // last. At length 4 or 5 the middle is index 2, where a quote may replace the blank.
    std::string text = Name(4 + rng_() % 16);
    if (rng_() % 4 == 0) text[text.size() / 2] = ' ';
    if (rng_() % 16 == 0) text[1] = ',';
    if (rng_() % 32 == 0) text[2] = '"';
    return text;
  }
  void Values(CFakeRegistry& key, map_key& peer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = Name(16);
      const stringEx velk_name(name.data(), name.size());
      // The row count takes the names as distinct. With 16 characters out of 38 a repeat is
      // practically impossible; one would leave the map a row short of the count that
      // CheckPeerImport compares with.
      map_value& value = peer.values[name];
      // Cycles through types 1 to 8. The 100,000 values of tree (a) give 12,500 of each type; the
      // 10 values of a leaf in tree (b) give one of each, plus a second STRING and STRING_EXP for
      // i = 8 and 9.
      value.type = 1 + static_cast<int>(i % 8);
      switch (value.type) {
        case m_string:
        case m_exp:
          value.text = Text();
          key.WriteValue(velk_name, stringEx(value.text.data(), value.text.size()), value.type == m_exp);
          break;
        case m_blob:
          for (std::size_t j = 0, n = 4 + rng_() % 12; j < n; ++j) value.text.push_back(static_cast<char>(rng_()));
          key.WriteValue(velk_name,
                         byteEx(reinterpret_cast<const unsigned char*>(value.text.data()), value.text.size()));
          break;
        case m_dword:
          value.number = rng_();
          key.WriteValue(velk_name, static_cast<std::uint32_t>(value.number));
          break;
        case m_qword:
          value.number = (std::uint64_t{rng_()} << 32) | rng_();
          key.WriteValue(velk_name, value.number);
          break;
        case m_set: {
          reg_string_list list;
          for (std::size_t j = 0, n = 1 + rng_() % 4; j < n; ++j) {
            value.set.push_back(Name(3 + rng_() % 8));
            list.emplace_back(value.set.back().data(), value.set.back().size());
          }
          key.WriteValue(velk_name, list);
          break;
        }
        case m_float: {
          char text[32];
          // The drawn double goes through the same 16-digit text that PeerText writes, and both
          // trees get the number parsed back from it, not the original with its further digits.
          std::snprintf(text, sizeof text, "%.16g", std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
          value.real = std::strtod(text, nullptr);
          key.WriteValueEx(velk_name, value.real);
          break;
        }
        default:
          value.flag = rng_() % 2 != 0;
          key.WriteValueEx(velk_name, value.flag);
      }
    }
  }
  // Keys `depth` levels below, `fanout` a level; values at the leaves.
  std::size_t Keys(CFakeRegistry& key, map_key& peer, int depth, int fanout, std::size_t values) {
    // Returns the rows made below this key. With fanout 10 and 10 values a leaf returns 10, and
    // the levels above it 10 * (1 + 10) = 110, then 1,110, 11,110 and 111,110 at the root. The 1
    // is the subkey's own row.
    if (depth == 0) {
      Values(key, peer, values);
      return values;
    }
    std::size_t rows = 0;
    for (int i = 0; i < fanout; ++i) {
      // The index keeps siblings distinct even when the four random characters repeat. A name has
      // 9 characters, so a leaf's path in tree (b) has 4 * 9 + 3 = 39.
      const std::string name = "key" + std::to_string(i) + "_" + Name(4);
      CFakeRegistry sub = key.GainSubkey(stringEx(name.data(), name.size()));
      rows += 1 + Keys(sub, peer.subkeys[name], depth - 1, fanout, values);
    }
    return rows;
  }

 private:
  std::mt19937 rng_{20240613};
};

// Builds a tree on first use and keeps it for the rest of the run, so the benchmarks share it and
// the building stays outside the timed parts. `which` must be 0 or 1, the arguments the benchmarks
// are registered with. The flags are plain bools with no lock, so this is for one thread.
const tree_pair& Tree(int which) {
  static tree_pair trees[2];
  static bool made[2] = {false, false};
  if (!made[which]) {
    tree_maker maker;
    tree_pair& t = trees[which];
    // Values returns nothing, so the comma expression supplies the row count for tree (a); Keys
    // counts its own rows.
    t.rows = which == 0 ? (maker.Values(t.velk, t.peer, 100000), 100000) : maker.Keys(t.velk, t.peer, 4, 10, 10);
    made[which] = true;
  }
  return trees[which];
}

// --- The peers' value texts --------------------------------------------------------

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars can't run out of room and its error code
  // needs no check.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

// The text of every type but the string set.
void PeerText(const map_value& value, std::string& out) {
  // The blob and number cases append, so the reused string must start empty. A string set would
  // fall through to the bool case, so callers handle m_set before calling this.
  out.clear();
  switch (value.type) {
    case m_string:
    case m_exp: out = value.text; break;
    case m_blob:
      for (const char c : value.text) {
        // High half first, two digits per byte: byte 0xAF becomes "AF", which PeerStore turns back
        // into 10 * 16 + 15 = 175.
        out.push_back("0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4]);
        out.push_back("0123456789ABCDEF"[static_cast<unsigned char>(c) & 15]);
      }
      break;
    case m_dword:
    case m_qword: AppendNumber(out, value.number); break;
    case m_float: {
      char text[32];
      out.append(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "%.16g", value.real)));
      break;
    }
    default: out = value.flag ? "yes" : "no";
  }
}

// Returns the map_type of a keyword, 0 for KEY and -1 for an unknown word. The text need not end
// in a null. Comparing lengths first keeps STRING from matching the start of STRING_EXP.
int PeerKeyword(const char* text, std::size_t length) {
  for (int i = 0; i < 9; ++i)
    if (std::strlen(keywords[i]) == length && std::memcmp(keywords[i], text, length) == 0) return i;
  return -1;
}

// A character that is no hex digit counts as 0; there is no error result.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Stores a value from its text; sets come in as members already.
void PeerStore(map_key& key, const std::string& name, int type, const std::string& text) {
  // Creates the value or takes the existing one, so a name that comes twice ends up with the later
  // text.
  map_value& value = key.values[name];
  value.type = type;
  switch (type) {
    case m_string:
    case m_exp: value.text = text; break;
    case m_blob:
      value.text.clear();
      // Takes whole pairs: an odd digit at the end is dropped, and an empty text gives an empty
      // blob.
      for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        value.text.push_back(static_cast<char>(Hex(text[i]) * 16 + Hex(text[i + 1])));
      break;
    // Base 0 lets the prefix choose the base, so decimal and 0x forms both parse. The cast keeps
    // the low 32 bits.
    case m_dword: value.number = static_cast<std::uint32_t>(std::strtoull(text.c_str(), nullptr, 0)); break;
    case m_qword: value.number = std::strtoull(text.c_str(), nullptr, 0); break;
    case m_float: value.real = std::strtod(text.c_str(), nullptr); break;
    // The first letter decides, so the "yes" of PeerText reads as true, and "no" or an empty text
    // as false.
    default: value.flag = !text.empty() && std::strchr("yYtT", text[0]) != nullptr;
  }
}

// The key at a path below the root, made when missing; the last one is
// kept while the path stays the same.
struct path_cache {
  map_key* root;
  std::string path;
  map_key* key;
  // `key` is the node that `path` names. The pair starts as the empty path and the root, so values
  // of the root itself are found without a walk.
  explicit path_cache(map_key& root) : root(&root), key(&root) {}
  map_key& At(const char* text, std::size_t length) {
    // Rows of one key follow each other in the exports' order, so a leaf's 10 values cost one walk
    // from the root and nine comparisons.
    if (path.size() == length && std::memcmp(path.data(), text, length) == 0) return *key;
    path.assign(text, length);
    key = root;
    for (std::size_t at = 0; at < length;) {
      const char* end = static_cast<const char*>(std::memchr(text + at, '\\', length - at));
      const std::size_t stop = end ? static_cast<std::size_t>(end - text) : length;
      // Subscripting makes missing levels on the way. For "a\bc" the first pass takes "a" and
      // moves `at` to 2; the second finds no further separator, takes "bc" up to length 4 and sets
      // `at` to 5, which ends the loop. An empty path skips the loop and stays at the root.
      key = &key->subkeys[std::string(text + at, stop - at)];
      at = stop + 1;
    }
    return *key;
  }
};

// The walk every peer export shares: key(path) before each key's values,
// value(path, name, value) for each.
template <class KeyRow, class ValueRow>
void PeerWalk(const map_key& key, std::string& path, KeyRow&& key_row, ValueRow&& value_row) {
  // Values come before subkeys, and a key's row before its values. PeerXmlExport depends on this
  // order, since it hangs values on the last key element it made. The root gets no key row of its
  // own.
  for (const auto& [name, value] : key.values) value_row(path, name, value);
  for (const auto& [name, sub] : key.subkeys) {
    const std::size_t size = path.size();
    // No separator at the root, so first-level paths start with the name itself.
    if (size) path += '\\';
    path += name;
    key_row(path);
    PeerWalk(sub, path, key_row, value_row);
    // One string serves the whole recursion. Cutting it back to the length saved before the append
    // restores the parent's path for the next sibling.
    path.resize(size);
  }
}

// Keys below the root plus values: the rows of the tree.
std::size_t PeerRows(const map_key& key) {
  std::size_t rows = key.values.size();
  for (const auto& [name, sub] : key.subkeys) rows += 1 + PeerRows(sub);
  return rows;
}

// A peer import that missed rows would measure less work.
template <class Import>
void CheckPeerImport(const tree_pair& t, Import&& import) {
  // Runs the import once, untimed, into an empty tree and ends the program when the row count is
  // off. It compares counts, not the contents of the values.
  map_key tree;
  import(tree);
  if (PeerRows(tree) != t.rows) {
    std::fprintf(stderr, "the peer read %zu rows of %zu\n", PeerRows(tree), t.rows);
    std::abort();
  }
}

// --- Measuring ------------------------------------------------------------------------

// TimePair with the mallocs of each side per row.
template <class Velk, class Peer>
void TimeWithAllocs(benchmark::State& state, std::size_t rows, Velk&& velk, Peer&& peer) {
  // Sums the change of malloc_calls around each side separately, so one side's allocations don't
  // show up in the other's counter. The template parameter Velk hides the namespace of that name
  // inside this function.
  std::uint64_t velk_allocs = 0, peer_allocs = 0;
  bench::TimePair(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        velk();
        velk_allocs += malloc_calls - before;
      },
      [&] {
        const std::uint64_t before = malloc_calls;
        peer();
        peer_allocs += malloc_calls - before;
      });
  // The sums cover the whole run, so they are divided by iterations times rows. The iteration
  // count is read after TimePair has finished its loop.
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(rows);
  state.counters["velk_allocs"] = static_cast<double>(velk_allocs) / n;
  state.counters["peer_allocs"] = static_cast<double>(peer_allocs) / n;
}

byteEx Bytes(const std::string& text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Text(const byteEx& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()); }

// --- CSV --------------------------------------------------------------------------------

void CsvField(std::string& out, std::size_t& at, const char* text, std::size_t length, unsigned char quote) {
  // csv_write2 returns the length the quoted field needs even when it doesn't fit. In that case
  // the buffer grows and the field is written again from its start. With at = 100, size 120 and
  // need 40, the buffer becomes 2 * 140 = 280 and `at` moves to 140.
  std::size_t need = csv_write2(&out[at], out.size() - at, text, length, quote);
  if (need > out.size() - at) {
    out.resize(2 * (at + need));
    need = csv_write2(&out[at], out.size() - at, text, length, quote);
  }
  at += need;
}

// libcsv writes the rows of the map tree; csv_write quotes every field.
void PeerCsvExport(const map_key& root, std::string& out) {
  // `at` is the length of the text so far; out.size() is merely the room available, which is why
  // the string is cut to `at` at the end.
  std::size_t at = 0;
  std::string path, text, inner;
  bool first = true;
  const auto row = [&](const std::string& p, const std::string& name, const char* keyword, const std::string& t) {
    if (!first) out[at++] = '\n';
    first = false;
    if (out.size() - at < 64) out.resize(2 * out.size() + 64);
    CsvField(out, at, p.data(), p.size(), '"');
    out[at++] = ',';
    CsvField(out, at, name.data(), name.size(), '"');
    out[at++] = ',';
    CsvField(out, at, keyword, std::strlen(keyword), '"');
    out[at++] = ',';
    CsvField(out, at, t.data(), t.size(), '"');
  };
  const std::string none;
  PeerWalk(
      root, path, [&](const std::string& p) { row(p, none, "KEY", none); },
      [&](const std::string& p, const std::string& name, const map_value& value) {
        if (value.type == m_set) {
          text.clear();
          for (std::size_t i = 0; i < value.set.size(); ++i) {
            // The worst case is a member made of quote characters: each one doubled, plus the two
            // around it. With 2n + 2 characters of room CsvField writes the member in one go.
            inner.resize(2 * value.set[i].size() + 2);
            std::size_t n = 0;
            CsvField(inner, n, value.set[i].data(), value.set[i].size(), '`');
            // A set becomes one field: members in backticks, joined by semicolons. The row then
            // quotes that text again with double quotes, so the import needs two parsers, one
            // inside the other.
            if (i) text += ';';
            text.append(inner, 0, n);
          }
        } else {
          PeerText(value, text);
        }
        row(p, name, keywords[value.type], text);
      });
  out.resize(at);
}

// What the libcsv callbacks share through their data pointer: fields gather in `row` until the row
// callback uses them. `inner` is a second parser set up for the member list, since the outer one
// is in the middle of its parse when a set has to be split. It lives as long as the state, so it
// is set up once per import.
struct libcsv_state {
  path_cache keys;
  std::vector<std::string> row;
  std::vector<std::string> members;
  csv_parser inner;
  explicit libcsv_state(map_key& root) : keys(root) {
    csv_init(&inner, 0);
    csv_set_delim(&inner, ';');
    csv_set_quote(&inner, '`');
  }
  ~libcsv_state() { csv_free(&inner); }
};

void PeerCsvRow(int, void* data) {
  auto* s = static_cast<libcsv_state*>(data);
  std::vector<std::string>& row = s->row;
  if (row.size() >= 4) {
    // Done before the type is looked at, so a KEY row makes its key even if no value follows.
    // PeerRows counts such keys too.
    map_key& key = s->keys.At(row[0].data(), row[0].size());
    const int type = PeerKeyword(row[2].data(), row[2].size());
    if (type == m_set) {
      s->members.clear();
      const auto field = [](void* text, std::size_t n, void* d) {
        static_cast<libcsv_state*>(d)->members.emplace_back(static_cast<const char*>(text), n);
      };
      csv_parse(&s->inner, row[3].data(), row[3].size(), field, nullptr, s);
      // The last member has no delimiter after it, so csv_parse holds it back and csv_fini
      // delivers it. For a list of "ab" and "cd" the first call gives "ab", this one "cd". It also
      // resets the parser for the next set.
      csv_fini(&s->inner, field, nullptr, s);
      map_value& value = key.values[row[1]];
      value.type = m_set;
      value.set = s->members;
    } else if (type > 0) {
      PeerStore(key, row[1], type, row[3]);
    }
  }
  // Runs for short rows and unknown keywords as well; otherwise their fields would become the
  // first fields of the next row.
  row.clear();
}

void PeerCsvImport(const std::string& text, map_key& root) {
  libcsv_state s(root);
  csv_parser parser;
  csv_init(&parser, 0);
  // libcsv strips blanks around fields by default. With a test that calls no character a blank,
  // they stay part of the data.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  const auto field = [](void* data, std::size_t n, void* d) {
    static_cast<libcsv_state*>(d)->row.emplace_back(static_cast<const char*>(data), n);
  };
  csv_parse(&parser, text.data(), text.size(), field, PeerCsvRow, &s);
  // Hands over a last row that no newline ends.
  csv_fini(&parser, field, PeerCsvRow, &s);
  csv_free(&parser);
}

// The text that Velk writes serves twice: its size tells the export benchmarks how much to
// reserve, and its contents are the input of both importers, so they read identical bytes.
std::string VelkCsv(const CFakeRegistry& tree) {
  byteEx buffer;
  CCsvWriter writer;
  writer.Open(buffer, ',', '"', stringEx("\n"));
  tree.ExportCsv(writer, true);
  std::string text = Text(writer.GetBuffer());
  writer.Close();
  return text;
}

void BM_ExportCsv_vs_libcsv(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  // This export runs untimed, just to learn the size.
  const std::size_t size = VelkCsv(t.velk).size();
  byteEx buffer;
  std::string text;
  TimeWithAllocs(
      state, t.rows,
      [&] {
        buffer.reserve(size);
        CCsvWriter writer;
        writer.Open(buffer, ',', '"', stringEx("\n"));
        t.velk.ExportCsv(writer, true);
        benchmark::DoNotOptimize(writer.GetBuffer().data());
        // The buffer is taken back while the writer is still open, then emptied, so that the next
        // iteration starts with it.
        buffer = writer.GetBuffer();
        writer.Close();
        buffer.clear();
      },
      [&] {
        // Half as much again as Velk's text leaves room for libcsv's quotes around every field.
        // CsvField grows the string if that is not enough.
        text.resize(size + size / 2);
        PeerCsvExport(t.peer, text);
        benchmark::DoNotOptimize(text.data());
      });
}

void BM_ImportCsv_vs_libcsv(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkCsv(t.velk);
  const byteEx input = Bytes(text);
  CheckPeerImport(t, [&](map_key& tree) { PeerCsvImport(text, tree); });
  TimeWithAllocs(
      state, t.rows,
      [&] {
        // The tree is created and destroyed inside the lambda, so tearing it down belongs to the
        // measured work. The peer's tree is treated the same way, here and in the other import
        // benchmarks.
        CFakeRegistry tree;
        CCsvParser reader;
        reader.Open(input, ',', '"', stringEx("\n"));
        tree.ImportCsv(reader, true, true);
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        map_key tree;
        PeerCsvImport(text, tree);
        benchmark::DoNotOptimize(&tree);
      });
}

// --- JSON ---------------------------------------------------------------------------------

void PeerJsonExport(const map_key& root, rapidjson::StringBuffer& out) {
  rapidjson::Writer<rapidjson::StringBuffer> json(out);
  rapidjson::StringBuffer inner_text;
  std::string path, text;
  json.StartArray();
  const auto row = [&](const std::string& p, const std::string& name, const char* keyword, const char* t,
                       std::size_t n) {
    json.StartArray();
    json.String(p.data(), static_cast<rapidjson::SizeType>(p.size()));
    json.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    json.String(keyword);
    json.String(t, static_cast<rapidjson::SizeType>(n));
    json.EndArray();
  };
  const std::string none;
  PeerWalk(
      root, path, [&](const std::string& p) { row(p, none, "KEY", "", 0); },
      [&](const std::string& p, const std::string& name, const map_value& value) {
        if (value.type == m_set) {
          inner_text.Clear();
          // A RapidJSON writer produces one complete document, so a set gets a new writer over the
          // cleared buffer. The finished array then goes into the row as a string, with its quotes
          // escaped by the outer writer.
          rapidjson::Writer<rapidjson::StringBuffer> inner(inner_text);
          inner.StartArray();
          for (const std::string& m : value.set) inner.String(m.data(), static_cast<rapidjson::SizeType>(m.size()));
          inner.EndArray();
          row(p, name, keywords[m_set], inner_text.GetString(), inner_text.GetSize());
        } else {
          PeerText(value, text);
          row(p, name, keywords[value.type], text.data(), text.size());
        }
      });
  json.EndArray();
}

// Collects the strings of a member array. The base class accepts the remaining events, brackets
// included, by returning true; a false would stop the parse.
struct StringsHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StringsHandler> {
  bool String(const char* text, rapidjson::SizeType length, bool) {
    strings.emplace_back(text, length);
    return true;
  }
  std::vector<std::string> strings;
};

struct JsonRowsHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonRowsHandler> {
  explicit JsonRowsHandler(map_key& root) : keys(root) {}
  bool StartArray() {
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    // The outer array brings depth to 1 and a row to 2, so a row ends when depth falls back to 1.
    // The end of the outer array takes it to 0 and applies nothing.
    if (--depth == 1) Apply();
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    row.emplace_back(text, length);
    return true;
  }
  void Apply() {
    if (row.size() >= 4) {
      map_key& key = keys.At(row[0].data(), row[0].size());
      const int type = PeerKeyword(row[2].data(), row[2].size());
      if (type == m_set) {
        members.strings.clear();
        // The outer reader is still inside its parse when a row is applied, so the nested array
        // needs a reader of its own. The outer strings have been copied into `row` by then.
        rapidjson::Reader reader;
        rapidjson::StringStream stream(row[3].c_str());
        reader.Parse(stream, members);
        map_value& value = key.values[row[1]];
        value.type = m_set;
        value.set = members.strings;
      } else if (type > 0) {
        PeerStore(key, row[1], type, row[3]);
      }
    }
    row.clear();
  }
  path_cache keys;
  int depth = 0;
  std::vector<std::string> row;
  StringsHandler members;
};

std::string VelkJson(const CFakeRegistry& tree) {
  byteEx buffer, out;
  CJsonWriter writer;
  writer.Open(buffer, true, stringEx("\n"));
  tree.ExportJson(writer, true);
  // The finished text arrives in the argument of Close, unlike the CSV writer, whose buffer is
  // read before closing.
  writer.Close(out);
  return Text(out);
}

void BM_ExportJson_vs_rapidjson(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::size_t size = VelkJson(t.velk).size();
  byteEx buffer, out;
  rapidjson::StringBuffer text;
  TimeWithAllocs(
      state, t.rows,
      [&] {
        buffer.reserve(size);
        CJsonWriter writer;
        writer.Open(buffer, true, stringEx("\n"));
        t.velk.ExportJson(writer, true);
        writer.Close(out);
        benchmark::DoNotOptimize(out.data());
        buffer = std::move(out);
        buffer.clear();
      },
      [&] {
        // Clear keeps the memory of the earlier iteration, so Reserve has to allocate just the
        // first time.
        text.Clear();
        text.Reserve(size);
        PeerJsonExport(t.peer, text);
        benchmark::DoNotOptimize(text.GetString());
      });
}

void BM_ImportJson_vs_rapidjson(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkJson(t.velk);
  const byteEx input = Bytes(text);
  CheckPeerImport(t, [&](map_key& tree) {
    JsonRowsHandler handler(tree);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    reader.Parse(stream, handler);
  });
  TimeWithAllocs(
      state, t.rows,
      [&] {
        CFakeRegistry tree;
        CJsonParser reader;
        // Set before Open. The trees come to 100,000 and 111,110 rows, far below this value.
        reader.row_quota = UINT64_MAX;
        reader.Open(input);
        tree.ImportJson(reader, true, true);
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        map_key tree;
        JsonRowsHandler handler(tree);
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text.c_str());
        reader.Parse(stream, handler);
        benchmark::DoNotOptimize(&tree);
      });
}

// --- XML -------------------------------------------------------------------------------------

// A sink appending to a string with room made beforehand.
class StringSink : public TDataSink {
 public:
  bool IsOpen() const override { return true; }
  // Takes the whole block and reports its full length; there is no short write to handle.
  std::size_t Write(const void* src, std::size_t len) override {
    text.append(static_cast<const char*>(src), len);
    return len;
  }
  void Flush() override {}
  std::string text;
};

struct pugi_string_writer : pugi::xml_writer {
  void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
  std::string text;
};

void PeerXmlExport(const map_key& root, pugi_string_writer& out) {
  pugi::xml_document doc;
  pugi::xml_node config = doc.append_child("CConfig");
  pugi::xml_node key = config.append_child("key");
  // PeerWalk sends no row for the root, so its element, with an empty path, is made here. In tree
  // (a) all 100,000 values hang on it.
  key.append_attribute("path") = "";
  std::string path, text;
  PeerWalk(
      root, path,
      [&](const std::string& p) {
        // Moves the shared `key` handle to the new element; the value callback captures the same
        // variable and appends there.
        key = config.append_child("key");
        key.append_attribute("path") = p.c_str();
      },
      [&](const std::string&, const std::string& name, const map_value& value) {
        pugi::xml_node element = key.append_child("value");
        element.append_attribute("name") = name.c_str();
        element.append_attribute("type") = keywords[value.type];
        if (value.type == m_set) {
          for (const std::string& m : value.set) element.append_child("string").text().set(m.c_str());
        } else {
          PeerText(value, text);
          element.text().set(text.c_str());
        }
      });
  // Raw format leaves out indentation and line breaks. Building the document and saving it are
  // both part of the peer's time.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
}

void PeerXmlImport(const std::string& text, map_key& root) {
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so `text` stays intact for the next iteration.
  doc.load_buffer(text.data(), text.size());
  path_cache keys(root);
  const std::string none;
  for (pugi::xml_node key : doc.child("CConfig").children("key")) {
    // A missing attribute reads as an empty string in pugixml, which leads to the root.
    const char* path = key.attribute("path").value();
    map_key& target = keys.At(path, std::strlen(path));
    for (pugi::xml_node element : key.children("value")) {
      const char* type_text = element.attribute("type").value();
      const int type = PeerKeyword(type_text, std::strlen(type_text));
      if (type <= 0) continue;
      const std::string name = element.attribute("name").value();
      if (type == m_set) {
        map_value& value = target.values[name];
        value.type = m_set;
        // A name that comes twice replaces the earlier members instead of adding to them.
        value.set.clear();
        for (pugi::xml_node m : element.children("string")) value.set.emplace_back(m.child_value());
      } else {
        PeerStore(target, name, type, element.child_value());
      }
    }
  }
}

std::string VelkXml(const CFakeRegistry& tree) {
  StringSink sink;
  tree.ExportXml(sink, true);
  return sink.text;
}

void BM_ExportXml_vs_pugixml(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::size_t size = VelkXml(t.velk).size();
  StringSink sink;
  pugi_string_writer writer;
  TimeWithAllocs(
      state, t.rows,
      [&] {
        // Clearing a string keeps its capacity in practice, so the reserve costs an allocation in
        // the first iteration and nothing later. The peer's writer is handled alike.
        sink.text.clear();
        sink.text.reserve(size);
        t.velk.ExportXml(sink, true);
        benchmark::DoNotOptimize(sink.text.data());
      },
      [&] {
        writer.text.clear();
        writer.text.reserve(size);
        PeerXmlExport(t.peer, writer);
        benchmark::DoNotOptimize(writer.text.data());
      });
}

void BM_ImportXml_vs_pugixml(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkXml(t.velk);
  const stringEx input(text.data(), text.size());
  CheckPeerImport(t, [&](map_key& tree) { PeerXmlImport(text, tree); });
  TimeWithAllocs(
      state, t.rows,
      [&] {
        CFakeRegistry tree;
        tree.ImportXml(input, true, true);
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        map_key tree;
        PeerXmlImport(text, tree);
        benchmark::DoNotOptimize(&tree);
      });
}

// --- INI -----------------------------------------------------------------------------------------

// inih gives "name" and "KEYWORD=text" (it splits at the first ':').
int PeerIniLine(void* data, const char* section, const char* name, const char* value) {
  auto* keys = static_cast<path_cache*>(data);
  // By default inih calls back for name lines, not for section headers. Keys without values
  // therefore appear because At makes the levels on the way to a leaf. The leaves of tree (b) all
  // have values, so the row count still comes out right.
  map_key& key = keys->At(section, std::strlen(section));
  const char* equals = std::strchr(value, '=');
  // For "DWORD=42" the keyword length is 5 and the text "42". Without an equals sign the whole
  // value is the keyword and the text is empty.
  const std::size_t keyword_length = equals ? static_cast<std::size_t>(equals - value) : std::strlen(value);
  const int type = PeerKeyword(value, keyword_length);
  // Returning 1 tells inih that the line was handled, so an unknown keyword is skipped; 0 would be
  // reported as an error at that line.
  if (type <= 0) return 1;
  const char* text = equals ? equals + 1 : "";
  if (type == m_set) {
    map_value& v = key.values[name];
    v.type = m_set;
    v.set.clear();
    // For "ab|cd" the first pass stores "ab" and moves past the bar, the second finds no bar,
    // stores "cd" and stops. An empty text gives one empty member. The generated members contain
    // no bars.
    for (const char* at = text;;) {
      const char* bar = std::strchr(at, '|');
      v.set.emplace_back(at, bar ? static_cast<std::size_t>(bar - at) : std::strlen(at));
      if (!bar) break;
      at = bar + 1;
    }
  } else {
    PeerStore(key, name, type, text);
  }
  return 1;
}

std::string VelkIni(const CFakeRegistry& tree) {
  StringSink sink;
  tree.ExportIni(sink, true, stringEx("\n"));
  return sink.text;
}

void BM_ImportIni_memory_vs_inih(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkIni(t.velk);
  byteEx input = Bytes(text);
  CheckPeerImport(t, [&](map_key& tree) {
    path_cache keys(tree);
    // The result is not looked at here because CheckPeerImport compares the rows; the timed run
    // below checks the return value.
    ini_parse_string(text.c_str(), PeerIniLine, &keys);
  });
  TimeWithAllocs(
      state, t.rows,
      [&] {
        CFakeRegistry tree;
        CByteIO store(&input);
        tree.ImportIni(store, true, true, stringEx("\n"));
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        map_key tree;
        path_cache keys(tree);
        if (ini_parse_string(text.c_str(), PeerIniLine, &keys) != 0) std::abort();
        benchmark::DoNotOptimize(&tree);
      });
}

// The process id in the name keeps runs going on at the same time from overwriting each other's
// file. A failed open or a short write ends the program. The caller removes the file.
std::string IniFile(const std::string& text) {
  const std::string path = "/tmp/velk_registry_text_bench_" + std::to_string(::getpid()) + ".ini";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
  return path;
}

// The buffered file source (64 KiB) against the memory form.
void BM_ImportIni_buffered_vs_memory(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkIni(t.velk);
  const std::string path = IniFile(text);
  byteEx input = Bytes(text);
  // Both sides are Velk here: the memory form takes the peer's place, so peer_ms and peer_allocs
  // are its figures, and ratio is what reading through the file costs against it.
  TimeWithAllocs(
      state, t.rows,
      [&] {
        CSysFile file;
        file.Open(stringEx(path.data(), path.size()), 0);
        // Opening the file and setting up the buffer are timed too. `file` is declared first, so
        // it is destroyed after the source built on it.
        CBufferedSeekableSource<CSysFile> source(file, 65536);
        CFakeRegistry tree;
        tree.ImportIni(source, true, true, stringEx("\n"));
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        CFakeRegistry tree;
        CByteIO store(&input);
        tree.ImportIni(store, true, true, stringEx("\n"));
        benchmark::DoNotOptimize(&tree);
      });
  std::remove(path.c_str());
}

// One read(2) a byte: reported only.
void BM_ImportIni_unbuffered_vs_memory(benchmark::State& state) {
  const tree_pair& t = Tree(static_cast<int>(state.range(0)));
  const std::string text = VelkIni(t.velk);
  const std::string path = IniFile(text);
  byteEx input = Bytes(text);
  TimeWithAllocs(
      state, t.rows,
      [&] {
        CSysFile file;
        file.Open(stringEx(path.data(), path.size()), 0);
        CGenericSeekableSource<CSysFile> source(file);
        CFakeRegistry tree;
        tree.ImportIni(source, true, true, stringEx("\n"));
        benchmark::DoNotOptimize(&tree);
      },
      [&] {
        CFakeRegistry tree;
        CByteIO store(&input);
        tree.ImportIni(store, true, true, stringEx("\n"));
        benchmark::DoNotOptimize(&tree);
      });
  std::remove(path.c_str());
}

// Arg 0: tree (a), arg 1: tree (b).
#define TEXT_BENCH(name) BENCHMARK(name)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
// Arg picks the tree through state.range(0). UseManualTime makes the library take the time the
// benchmark reports, since its own clock would cover both sides of an iteration.
TEXT_BENCH(BM_ExportCsv_vs_libcsv);
TEXT_BENCH(BM_ImportCsv_vs_libcsv);
TEXT_BENCH(BM_ExportJson_vs_rapidjson);
TEXT_BENCH(BM_ImportJson_vs_rapidjson);
TEXT_BENCH(BM_ExportXml_vs_pugixml);
TEXT_BENCH(BM_ImportXml_vs_pugixml);
TEXT_BENCH(BM_ImportIni_memory_vs_inih);
TEXT_BENCH(BM_ImportIni_buffered_vs_memory);
// The macro ends in an open expression, so a further setting can be chained on. One iteration is
// enough for a source that reads byte by byte.
TEXT_BENCH(BM_ImportIni_unbuffered_vs_memory)->Iterations(1);

}  // namespace
