// CJsonWriter: opening, rows with their four escapes, and closing.
#include "rows/json_writer.h"

#include <fcntl.h>

#include <array>
#include <climits>

#include "rows/byte_set.h"
#include "string/fast_path.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {
const IMPL::registry_unit_modules modules;

constexpr char short_write[] = "CJsonWriter/WriteOut - the sink took no more of the pending bytes";

// The letter after the backslash for each escaped byte, else 0.
constexpr std::array<char, 256> escape_letters = [] {
  std::array<char, 256> letters{};
  letters['\r'] = 'r';
  letters['\n'] = 'n';
  letters['"'] = '"';
  letters['\\'] = '\\';
  return letters;
}();
// The same four bytes, for the test of a whole field at once.
using escaped_bytes = IMPL::fixed_byte_set<'\r', '\n', '"', '\\'>;
}  // namespace

CJsonWriter::CJsonWriter() noexcept : output_(stringEx::view(short_write, sizeof short_write - 1)) {}

CJsonWriter::~CJsonWriter() noexcept(false) {
  output_.EndOfLife([this] { Close(); });
}

void CJsonWriter::SetFormat(bool outer, const stringEx& line_end) {
  stringEx own_line_end = line_end;
  // A view of the caller's memory would not outlive it.
  own_line_end.make_owned();
  line_end_ = std::move(own_line_end);
  outer_ = outer;
  row_count_ = 0;
}

void CJsonWriter::OpenOuterArray() {
  if (!outer_) return;
  output_.Byte('[');
  output_.Run(line_end_);
}

void CJsonWriter::Open(const DataSinkHandle& sink, bool outer, int buffer_size, const stringEx& line_end) {
  Close();
  SetFormat(outer, line_end);
  output_.OpenSink(sink, buffer_size);
  OpenOuterArray();
}

void CJsonWriter::Open(const stringEx& path, bool outer, int buffer_size, const stringEx& line_end) {
  Open(IMPL::OpenFileSink(path, O_CREAT | O_TRUNC), outer, buffer_size, line_end);
}

void CJsonWriter::Open(byteEx& buffer, bool outer, const stringEx& line_end) {
  Close();
  SetFormat(outer, line_end);
  output_.OpenMemory(buffer);
  OpenOuterArray();
}

template <class Out>
void CJsonWriter::EncodeEscaped(Out& out, const unsigned char* p, std::size_t n) {
  // Most fields hold none of the four: one test, then the bytes in one go.
  if (!escaped_bytes::Any(p, n)) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::json_plain_field);
    out.Bytes(p, n);
    return;
  }
  const unsigned char* const end = p + n;
  const unsigned char* run = p;
  for (; p != end; ++p) {
    const char letter = escape_letters[*p];
    if (!letter) continue;
    out.Bytes(run, static_cast<std::size_t>(p - run));
    const unsigned char escape[2] = {'\\', static_cast<unsigned char>(letter)};
    out.Run(escape, 2);
    run = p + 1;
  }
  out.Bytes(run, static_cast<std::size_t>(end - run));
}

template <class Out, class Field>
void CJsonWriter::EncodeRow(Out& target, const Field* fields, std::size_t count) {
  IMPL::output_hold<Out> hold(target);
  Out& out = hold.Get();
  if (row_count_ > 0) {
    out.Byte(',');
    out.Run(line_end_);
  }
  out.Byte('[');
  for (std::size_t i = 0; i < count; ++i) {
    out.Byte('"');
    EncodeEscaped(out, IMPL::FieldBytes(fields[i]), IMPL::FieldLength(fields[i]));
    out.Byte('"');
    if (i + 1 < count) out.Byte(',');
  }
  out.Byte(']');
}

template <class Field>
void CJsonWriter::PutRow(const Field* fields, std::size_t count) {
  // At most: ",", the line end, the brackets, and each field escaped
  // throughout, quoted and followed by ",".
  std::size_t bound = 3 + line_end_.length();
  for (std::size_t i = 0; i < count; ++i) bound += 2 * IMPL::FieldLength(fields[i]) + 3;
  output_.Row(bound, [&](auto& out) { EncodeRow(out, fields, count); });
  // Only "were rows written" matters: the count stops at its top.
  if (row_count_ < INT32_MAX) ++row_count_;
}

void CJsonWriter::WriteRow(const std::vector<stringEx>& fields) { PutRow(fields.data(), fields.size()); }

void CJsonWriter::WriteRow(const ROW_FIELD* fields, std::size_t count) { PutRow(fields, count); }

void CJsonWriter::Flush() { output_.Flush(); }

void CJsonWriter::Close() {
  if (outer_ && (output_.HasSink() || !output_.Buffer().empty())) {
    output_.Run(line_end_);
    output_.Byte(']');
  }
  output_.WriteOut();
  row_count_ = 0;
  line_end_ = stringEx();
  output_.Reset();
}

void CJsonWriter::Close(byteEx& out) {
  if (outer_) {
    output_.Run(line_end_);
    output_.Byte(']');
  }
  output_.TakeBuffer(out);
}

}  // namespace Velk
