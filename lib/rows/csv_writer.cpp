// CCsvWriter: opening, rows, writing out and closing.
#include "rows/csv_writer.h"

#include <fcntl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "io/line_break.h"
#include "string/fast_path.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {
const IMPL::registry_unit_modules modules;

constexpr char short_write[] = "CCsvWriter/WriteOut - the sink took no more of the pending bytes";
}  // namespace

CCsvWriter::CCsvWriter() noexcept : output_(stringEx::view(short_write, sizeof short_write - 1)) {}

CCsvWriter::~CCsvWriter() noexcept(false) {
  output_.EndOfLife([this] { output_.WriteOut(); });
}

void CCsvWriter::SetFormat(char delimiter, char quote, const stringEx& line_end) {
  stringEx own_line_end = line_end.empty() ? GetLineBreak() : line_end;
  // A view of the caller's memory would not outlive it.
  if (!line_end.empty()) own_line_end.make_owned();
  stringEx set;
  set.reserve(2 + own_line_end.length());
  set.push_back(quote);
  set.push_back(delimiter);
  set.append(own_line_end);

  quote_ = quote;
  delimiter_ = delimiter;
  line_end_ = std::move(own_line_end);
  row_count_ = 0;
  unended_ = false;
  quoting_set_ = std::move(set);
  quoting_.Assign(reinterpret_cast<const unsigned char*>(quoting_set_.data()), quoting_set_.length());
}

void CCsvWriter::Open(const stringEx& path, char delimiter, char quote, bool keep, const stringEx& line_end,
                      int buffer_size) {
  Open(IMPL::OpenFileSink(path, keep ? O_CREAT : O_CREAT | O_TRUNC), delimiter, quote, line_end, buffer_size);
}

void CCsvWriter::Open(const DataSinkHandle& sink, char delimiter, char quote, const stringEx& line_end,
                      int buffer_size) {
  output_.WriteOut();
  SetFormat(delimiter, quote, line_end);
  output_.OpenSink(sink, buffer_size);
}

void CCsvWriter::Open(byteEx& buffer, char delimiter, char quote, const stringEx& line_end) {
  output_.WriteOut();
  SetFormat(delimiter, quote, line_end);
  output_.OpenMemory(buffer);
}

template <bool Padded, class Out>
void CCsvWriter::EncodeQuoted(Out& out, const unsigned char* p, std::size_t n) {
  const auto quote = static_cast<unsigned char>(quote_);
#if defined(__SSE2__)
  // A short padded field without a quote (the usual) is searched and
  // copied whole at once.
  if constexpr (Padded) {
    if (n <= IMPL::row_field_read_ahead) {
      static_assert(IMPL::row_field_read_ahead == 32);
      const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
      const auto at = [p, q](std::size_t from) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), q)));
      };
      const std::uint64_t quotes = at(0) | at(16) << 16;
      if ((quotes & ((std::uint64_t{1} << n) - 1)) == 0) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::csv_padded_quoted);
        out.Byte(quote);
        out.RunPadded(p, n);
        out.Byte(quote);
        return;
      }
    }
  }
#endif
  out.Byte(quote);
  while (n) {
    // Up to and including the next quote, which is then doubled.
    const auto* hit = static_cast<const unsigned char*>(std::memchr(p, quote, n));
    const std::size_t chunk = hit ? static_cast<std::size_t>(hit - p) + 1 : n;
    out.Bytes(p, chunk);
    if (hit) out.Byte(quote);
    p += chunk;
    n -= chunk;
  }
  out.Byte(quote);
}

template <bool Padded, bool Ends, class Out, class Field>
void CCsvWriter::EncodeRow(Out& target, const Field* fields, std::size_t count, std::uint64_t plain,
                           std::uint64_t special) {
  IMPL::output_hold<Out> hold(target);
  Out& out = hold.Get();
  if constexpr (!Ends) {
    if (unended_) out.Run(line_end_);
  }
  if (count == 0) {
    if constexpr (Ends) out.Run(line_end_);
    return;
  }
  // Read once: the output's byte stores could otherwise be this object's.
  const bool every = quoting_mode == 2, empty = quoting_mode == 1;
  const auto delimiter = static_cast<unsigned char>(delimiter_);
  // Whether a field's bytes need quotes: never those of one known plain.
  const auto by_content = [this](bool known_plain, const unsigned char* p,
                                 std::size_t n) __attribute__((always_inline)) {
    if (known_plain) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::csv_plain_field);
      return false;
    }
    return quoting_.Any(p, n);
  };
  // The fields; the modes that quote regardless of content are tested for
  // each only where one is on (`moded`), the usual mode quoting by content
  // alone. Field i's bits stand lowest after i shifts; past 64 fields none
  // is set.
  const auto encode = [&](auto moded) __attribute__((always_inline)) {
    for (std::size_t i = 0;; ++i, plain >>= 1, special >>= 1) {
      const unsigned char* p = IMPL::FieldBytes(fields[i]);
      const std::size_t n = IMPL::FieldLength(fields[i]);
      if ((moded && (every || (empty && n == 0))) || (special & 1) != 0 || by_content((plain & 1) != 0, p, n))
        EncodeQuoted<Padded>(out, p, n);
      else if constexpr (Padded)
        out.RunPadded(p, n);
      else
        out.Run(p, n);
      if (i + 1 == count) return;
      out.Byte(delimiter);
    }
  };
  if (every || empty)
    encode(std::true_type{});
  else
    encode(std::false_type{});
  if constexpr (Ends) out.Run(line_end_);
}

template <bool Padded, class Field>
void CCsvWriter::PutRow(const Field* fields, std::size_t count, std::uint64_t plain, std::uint64_t special) {
  // At most: the line end, and each field quoted with every byte a quote,
  // and a delimiter; padded fields' copies may write as far as a read-ahead
  // past the row.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += IMPL::FieldLength(fields[i]);
  const std::size_t bound = line_end_.length() + 2 * bytes + 3 * count + (Padded ? IMPL::row_field_read_ahead : 0);
  if (end_each_row_) {
    output_.WholeRow(bound,
                     [&](IMPL::direct_output& out) { EncodeRow<Padded, true>(out, fields, count, plain, special); });
  } else {
    output_.Row(bound, [&](auto& out) { EncodeRow<Padded, false>(out, fields, count, plain, special); });
    unended_ = true;
  }
  // Only "were rows written" matters: the count stops at its top.
  if (row_count_ < INT32_MAX) ++row_count_;
}

void CCsvWriter::WriteRow(const std::vector<stringEx>& fields, std::uint64_t plain) {
  PutRow<false>(fields.data(), fields.size(), plain, 0);
}

void CCsvWriter::WriteRow(const CSV_FIELD* fields, std::size_t count, std::uint64_t plain, std::uint64_t special) {
  PutRow<false>(fields, count, plain & ~special, special);
}

void CCsvWriter::WritePaddedRow(const CSV_FIELD* fields, std::size_t count, std::uint64_t plain,
                                std::uint64_t special) {
  PutRow<true>(fields, count, plain & ~special, special);
}

void CCsvWriter::TakeRows(CCsvWriter& collected) {
  if (&collected == this || collected.row_count_ == 0) return;
  const byteEx& rows = collected.output_.Buffer();
  std::size_t length = rows.length();
  if (end_each_row_) {
    // Whole rows only: the last one ends among them.
    if (collected.unended_) {
      collected.output_.Append(line_end_);
      collected.unended_ = false;
      length = rows.length();
    }
  } else {
    if (unended_) output_.Run(line_end_);
    // The line end after the last row is the next row's to write.
    if (!collected.unended_) length -= std::min(length, line_end_.length());
    unended_ = true;
  }
  output_.Pass(rows.data(), length);
  row_count_ = collected.row_count_ < INT32_MAX - row_count_ ? row_count_ + collected.row_count_ : INT32_MAX;
  collected.output_.Reset();
  collected.row_count_ = 0;
  collected.unended_ = false;
}

void CCsvWriter::EndEachRow(bool on) {
  if (on && unended_) {
    output_.Append(line_end_);
    unended_ = false;
  }
  end_each_row_ = on;
}

void CCsvWriter::FlushBuffer() { output_.WriteOut(); }

void CCsvWriter::Flush() { output_.Flush(); }

void CCsvWriter::Close() {
  output_.WriteOut();
  line_end_ = stringEx();
  row_count_ = 0;
  unended_ = false;
  output_.Reset();
}

}  // namespace Velk
