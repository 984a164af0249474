// CJsonParser: opening and the row scan.
#include "rows/json_parser.h"

#include <string_view>
#include <utility>

#include "rows/byte_set.h"
#include "rows/row_errors.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {
const IMPL::registry_unit_modules modules;

constexpr std::string_view operation = "CJsonParser::GetNextRow";

// The bytes that mean something between fields; any other starts a bare one.
bool IsStructural(unsigned char c) noexcept {
  return c == '"' || c == ',' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What ends a bare field; what ends a string's plain run.
using bare_ends = IMPL::fixed_byte_set<',', ']'>;
using string_stops = IMPL::fixed_byte_set<'"', '\\'>;

char Unescaped(unsigned char c) noexcept {
  return c == 'r' ? '\r' : c == 't' ? '\t' : c == 'n' ? '\n' : static_cast<char>(c);
}
}  // namespace

CJsonParser::~CJsonParser() noexcept(false) { input_.EndOfLife(); }

void CJsonParser::Open(const stringEx& path, int buffer_size) { Open(IMPL::OpenFileSource(path), buffer_size); }

void CJsonParser::Open(const DataSourceHandle& source, int buffer_size) {
  row_count_ = 0;
  input_.OpenSource(source, buffer_size);
}

void CJsonParser::Open(const byteEx& buffer) {
  row_count_ = 0;
  input_.OpenMemory(buffer);
}

void CJsonParser::Close() {
  row_count_ = 0;
  input_.Close();
}

// The row loop starts on a cache line: where the linker happens to put it
// otherwise moved its time by a fifth from one build to the next, its
// instructions the same.
[[gnu::aligned(64)]] bool CJsonParser::GetNextRow(std::vector<stringEx>& row) {
  IMPL::row_fields fields(row);
  IMPL::row_scan scan(input_, row_quota);
  enum class state { between, bare, string, escape } at = state::between;
  bool array_open = false;
  stringEx* field = nullptr;  // the field being read

  while (scan.Fill()) {
    if (scan.OverQuota()) {
      scan.Pass();
      scan.Sync();
      IMPL::ThrowRowQuota(operation, row_quota);
    }
    switch (at) {
      case state::between: {
        const unsigned char c = scan.Peek();
        if (!IsStructural(c)) {
          field = &fields.Next();
          at = state::bare;  // the run below takes this byte
          break;
        }
        scan.Take(1);
        if (c == '"') {
          field = &fields.Next();
          at = state::string;
        } else if (c == ',') {
          if (array_open) fields.AddEmpty();
        } else if (c == '[') {
          array_open = true;
        } else if (c == ']') {
          scan.Sync();
          // Outside an array it ends the input, unless fields came before
          // it: they are a row, as at the end of the input.
          if (array_open) fields.AddEmpty();
          return IMPL::RowRead(row_count_, fields.Count());
        }
        break;
      }

      case state::bare:
      case state::string: {
        // A bare field runs to "," or "]", a string to its quote or an escape.
        const bool bare = at == state::bare;
        const unsigned char* const from = scan.At();
        const unsigned char* const stop = from + scan.Room();
        const auto n_at_hand = static_cast<std::size_t>(stop - from);
        const unsigned char* const p =
            from + (bare ? bare_ends::Find(from, n_at_hand) : string_stops::Find(from, n_at_hand));
        const auto n = static_cast<std::size_t>(p - from);
        field->append(reinterpret_cast<const char*>(from), n);
        scan.Take(n);
        if (p == stop) break;  // the buffer is used up, or the quota
        const unsigned char c = *p;
        scan.Take(1);
        if (c == '\\') {
          at = state::escape;
          break;
        }
        fields.Done();
        at = state::between;
        if (c == ']') {
          scan.Sync();
          return IMPL::RowRead(row_count_, fields.Count());
        }
        if (bare) break;
        // Whatever follows the closing quote up to "," or "]" is passed
        // over, uncounted.
        for (;;) {
          if (!scan.Fill()) IMPL::ThrowFieldNotClosed(operation, fields.Last());
          const unsigned char next = scan.Peek();
          scan.Pass();
          if (next == ',') break;
          if (next == ']') {
            scan.Sync();
            return IMPL::RowRead(row_count_, fields.Count());
          }
        }
        break;
      }

      case state::escape:
        field->push_back(Unescaped(scan.Peek()));
        scan.Take(1);
        at = state::string;
        break;
    }
  }

  // The end of the input.
  if (at == state::bare) fields.Done();
  if (at == state::string || at == state::escape) IMPL::ThrowFieldNotClosed(operation, *field);
  return IMPL::RowRead(row_count_, fields.Count());
}

}  // namespace Velk
