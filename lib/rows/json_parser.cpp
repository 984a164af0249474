// CJsonParser: opening and the row scan.
#include "rows/json_parser.h"

#include <climits>
#include <string_view>
#include <utility>

#include "registry/fake_registry.h"
#include "string/error_message.h"

namespace Velk {

namespace {
const IMPL::registry_unit_modules modules;

constexpr std::string_view operation = "CJsonParser::GetNextRow";

[[noreturn, gnu::cold, gnu::noinline]] void ThrowQuota(std::uint64_t quota) {
  CErrorMessage(operation, "out of row length quota").Detail("current quota", quota).Throw<csvExp>(5);
}

[[noreturn, gnu::cold, gnu::noinline]] void ThrowNotClosed(const stringEx& content) {
  CErrorMessage(operation, "the last qouted field is not closed correctly").Detail("content", content).Throw<csvExp>(1);
}

// The bytes that mean something between fields; any other starts a bare one.
bool IsStructural(unsigned char c) noexcept {
  return c == '"' || c == ',' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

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

bool CJsonParser::RowDone(std::size_t fields) noexcept {
  if (fields == 0) return false;
  if (row_count_ < INT32_MAX) ++row_count_;
  return true;
}

bool CJsonParser::GetNextRow(std::vector<stringEx>& row) {
  IMPL::row_fields fields(row);
  IMPL::row_input& in = input_;
  const std::uint64_t quota = row_quota;

  enum class state { between, bare, string, escape } at = state::between;
  bool array_open = false;
  std::uint64_t taken = 0;
  stringEx* field = nullptr;  // the field being read

  const unsigned char* data = in.buffer.data();
  std::size_t length = in.buffer.length();
  std::size_t pos = in.position;

  for (;;) {
    if (pos >= length) {
      in.position = pos;
      if (!in.Refill()) break;
      data = in.buffer.data();
      length = in.buffer.length();
      pos = in.position;
    }
    if (taken > quota) {
      in.position = pos + 1;
      ThrowQuota(quota);
    }
    const std::size_t room = IMPL::row_input::Takeable(length - pos, quota, taken);

    switch (at) {
      case state::between: {
        const unsigned char c = data[pos];
        if (!IsStructural(c)) {
          field = &fields.Next();
          at = state::bare;  // the run below takes this byte
          break;
        }
        ++pos;
        ++taken;
        if (c == '"') {
          field = &fields.Next();
          at = state::string;
        } else if (c == ',') {
          if (array_open) fields.AddEmpty();
        } else if (c == '[') {
          array_open = true;
        } else if (c == ']') {
          in.position = pos;
          // Outside an array it ends the input, unless fields came before
          // it: they are a row, as at the end of the input.
          if (array_open) fields.AddEmpty();
          return RowDone(fields.Count());
        }
        break;
      }

      case state::bare: {
        const unsigned char* const from = data + pos;
        const unsigned char* const stop = from + room;
        const unsigned char* p = from;
        while (p != stop && *p != ',' && *p != ']') ++p;
        const auto n = static_cast<std::size_t>(p - from);
        field->append(reinterpret_cast<const char*>(from), n);
        pos += n;
        taken += n;
        if (p == stop) break;  // the buffer is used up, or the quota
        ++pos;
        ++taken;
        fields.Done();
        if (*p == ']') {
          in.position = pos;
          return RowDone(fields.Count());
        }
        at = state::between;
        break;
      }

      case state::string: {
        const unsigned char* const from = data + pos;
        const unsigned char* const stop = from + room;
        const unsigned char* p = from;
        while (p != stop && *p != '"' && *p != '\\') ++p;
        const auto n = static_cast<std::size_t>(p - from);
        field->append(reinterpret_cast<const char*>(from), n);
        pos += n;
        taken += n;
        if (p == stop) break;
        ++pos;
        ++taken;
        if (*p == '\\') {
          at = state::escape;
          break;
        }
        fields.Done();
        // Whatever follows the closing quote up to "," or "]" is passed
        // over, uncounted.
        in.position = pos;
        for (;;) {
          if (!in.Available()) ThrowNotClosed(fields.Last());
          const unsigned char c = in.buffer[in.position++];
          if (c == ']') return RowDone(fields.Count());
          if (c == ',') break;
        }
        data = in.buffer.data();
        length = in.buffer.length();
        pos = in.position;
        at = state::between;
        break;
      }

      case state::escape:
        field->push_back(Unescaped(data[pos++]));
        ++taken;
        at = state::string;
        break;
    }
  }

  // The end of the input.
  if (at == state::bare) fields.Done();
  if (at == state::string || at == state::escape) ThrowNotClosed(*field);
  return RowDone(fields.Count());
}

}  // namespace Velk
