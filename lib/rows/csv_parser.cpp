// CCsvParser: opening, line-end detection and the row scan.
#include "rows/csv_parser.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "io/line_break.h"
#include "rows/row_errors.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {
const IMPL::registry_unit_modules modules;

constexpr std::string_view operation = "CCsvParser::GetNextRow";
constexpr std::size_t default_probe = 8192;

// The byte is shown as itself and as printf's "%#x" of its value taken as
// a signed char: 0xE9 shows as 0xffffffe9.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowAfterQuote(unsigned char c, char delimiter,
                                                            const stringEx& content) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
  std::string shown(1, static_cast<char>(c));
  shown.append(" (").append(hex).append(")");
  CErrorMessage(operation, "delimiter or line end mark not follow by end of qouter")
      .Detail("char", shown)
      .Detail("expect", std::string_view(&delimiter, 1))
      .Detail("content", content)
      .Throw<csvExp>(1);
}
}  // namespace

CCsvParser::~CCsvParser() noexcept(false) { input_.EndOfLife(); }

void CCsvParser::SetFormat(char delimiter, char quote, const stringEx& line_end) {
  stringEx own_line_end = line_end;
  // A view of the caller's memory would not outlive it.
  own_line_end.make_owned();
  line_end_ = std::move(own_line_end);
  quote_ = quote;
  delimiter_ = delimiter;
  row_count_ = 0;
}

// The line end of the bytes at the start of the buffer, at most the quota
// of them (8192 for a quota of 0).
void CCsvParser::DetectLineEnd() {
  const std::uint64_t probe = row_quota ? row_quota : default_probe;
  const std::size_t n = probe < input_.buffer.length() ? static_cast<std::size_t>(probe) : input_.buffer.length();
  line_end_ = DetectLineBreak(stringEx::view(reinterpret_cast<const char*>(input_.buffer.data()), n));
}

void CCsvParser::Open(const stringEx& path, char delimiter, char quote, const stringEx& line_end,
                      int buffer_size) {
  Open(IMPL::OpenFileSource(path), delimiter, quote, line_end, buffer_size);
}

void CCsvParser::Open(const DataSourceHandle& source, char delimiter, char quote, const stringEx& line_end,
                      int buffer_size) {
  SetFormat(delimiter, quote, line_end);
  input_.OpenSource(source, buffer_size);
  if (line_end_.empty()) {
    input_.ReadAhead(static_cast<std::size_t>(row_quota));
    DetectLineEnd();
  }
}

void CCsvParser::Open(const byteEx& buffer, char delimiter, char quote, const stringEx& line_end) {
  SetFormat(delimiter, quote, line_end);
  input_.OpenMemory(buffer);
  if (line_end_.empty()) DetectLineEnd();
}

void CCsvParser::Close() {
  line_end_ = stringEx();
  row_count_ = 0;
  input_.Close();
}

void CCsvParser::SkipLineEndRest(IMPL::row_scan& scan) {
  std::size_t rest = line_end_.length() - 1;
  while (rest && scan.Fill()) {
    const std::size_t skip = rest < scan.Available() ? rest : scan.Available();
    scan.Pass(skip);
    rest -= skip;
  }
  scan.Sync();
}

// The row loop starts on a cache line: where the linker happens to put it
// otherwise moved its time by a fifth from one build to the next, its
// instructions the same.
[[gnu::aligned(64)]] bool CCsvParser::GetNextRow(std::vector<stringEx>& row) {
  IMPL::row_fields fields(row);
  IMPL::row_scan scan(input_, row_quota);
  const auto quote = static_cast<unsigned char>(quote_);
  const auto delimiter = static_cast<unsigned char>(delimiter_);
  // -1 matches no byte (a reader that was never opened).
  const int line_end = line_end_.empty() ? -1 : static_cast<unsigned char>(line_end_[0]);

  enum class state { start, unquoted, quoted } at = state::start;
  bool closing = false;  // quoted: a quote was just read
  stringEx* field = nullptr;  // the field being read
  const auto end_row = [&] {
    SkipLineEndRest(scan);
    return IMPL::RowRead(row_count_, fields.Count());
  };

  while (scan.Fill()) {
    if (scan.OverQuota()) {
      scan.Pass();
      scan.Sync();
      IMPL::ThrowRowQuota(operation, row_quota);
    }
    switch (at) {
      case state::start: {
        const unsigned char c = scan.Peek();
        if (c != quote && c != delimiter && c != line_end) {
          field = &fields.Next();
          at = state::unquoted;  // the run below takes this byte
          break;
        }
        scan.Take(1);
        if (c == quote) {
          field = &fields.Next();
          at = state::quoted;
          closing = false;
        } else if (c == delimiter) {
          fields.AddEmpty();
        } else {
          fields.AddEmpty();
          return end_row();
        }
        break;
      }

      case state::unquoted: {
        const unsigned char* const from = scan.At();
        const unsigned char* const stop = from + scan.Room();
        const unsigned char* p = from;
        while (p != stop && *p != delimiter && *p != line_end) ++p;
        const auto n = static_cast<std::size_t>(p - from);
        field->append(reinterpret_cast<const char*>(from), n);
        scan.Take(n);
        if (p == stop) break;  // the buffer is used up, or the quota
        scan.Take(1);
        fields.Done();
        if (*p != delimiter) return end_row();
        at = state::start;
        break;
      }

      case state::quoted: {
        if (!closing) {
          const unsigned char* const from = scan.At();
          const std::size_t room = scan.Room();
          const auto* hit = static_cast<const unsigned char*>(std::memchr(from, quote, room));
          const std::size_t n = hit ? static_cast<std::size_t>(hit - from) : room;
          field->append(reinterpret_cast<const char*>(from), n);
          scan.Take(n);
          if (hit) {
            scan.Take(1);
            closing = true;
          }
          break;
        }
        const unsigned char c = scan.Peek();
        scan.Take(1);
        closing = false;
        if (c == quote) {
          field->push_back(static_cast<char>(quote));  // a doubled quote
          break;
        }
        fields.Done();
        if (c == delimiter) {
          at = state::start;
          break;
        }
        if (c == line_end) return end_row();
        scan.Sync();
        ThrowAfterQuote(c, delimiter_, fields.Last());
      }
    }
  }

  // The end of the input.
  switch (at) {
    case state::start:
      // The last byte taken was a delimiter: an empty field follows it.
      if (scan.Taken()) fields.AddEmpty();
      break;
    case state::unquoted:
      fields.Done();
      break;
    case state::quoted:
      if (!closing) IMPL::ThrowFieldNotClosed(operation, *field);
      fields.Done();
      break;
  }
  return IMPL::RowRead(row_count_, fields.Count());
}

}  // namespace Velk
