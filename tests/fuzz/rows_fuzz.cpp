// Fuzz target: the CSV and JSON row readers on any bytes. The first two
// bytes choose the reader, its settings, its quota and its buffer size;
// the rest is the input. It is read twice, from memory and through a
// source that delivers 1 to 7 bytes a call: both must give the same rows
// and fail alike. No row may hold more bytes than the quota lets a row
// take, and the rows read must come back unchanged through the matching
// writer and reader. The input's size picks the processor form (the
// writer's test of the bytes that need quotes has one of each).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_cpu_form.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "string/exceptions.h"

namespace {

using namespace Velk;

class TrickleSource : public TDataSource {
 public:
  TrickleSource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return position_ >= size_; }
  std::size_t Read(void* dst, std::size_t len) override {
    pattern_ = pattern_ * 1103515245u + 12345u;
    const std::size_t k = std::min({std::size_t{1 + (pattern_ >> 16) % 7}, len, size_ - position_});
    if (k) std::memcpy(dst, data_ + position_, k);
    position_ += k;
    return k;
  }

 private:
  const unsigned char* data_;
  std::size_t size_, position_ = 0;
  unsigned pattern_ = 1;
};

using rows = std::vector<std::vector<std::string>>;

// The input under test, shown on a failure: the library's crash handler
// ends the process before libFuzzer could save it.
const std::uint8_t* current_data;
std::size_t current_size;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "rows_fuzz: %s; input:", what);
  for (std::size_t i = 0; i < current_size; ++i) std::fprintf(stderr, " %02x", current_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct outcome {
  rows read;
  int code = 0;
  std::string message;
  std::vector<std::string> partial;
  bool operator==(const outcome&) const = default;
};

std::vector<std::string> Texts(const std::vector<stringEx>& row) {
  std::vector<std::string> out;
  for (const stringEx& f : row) out.emplace_back(f.data() ? f.data() : "", f.length());
  return out;
}

std::vector<stringEx> Row(const std::vector<std::string>& fields) {
  std::vector<stringEx> row;
  for (const std::string& f : fields) row.emplace_back(f.data(), f.size());
  return row;
}

template <class Reader>
outcome ReadAll(Reader& reader, std::uint64_t quota) {
  outcome out;
  std::vector<stringEx> row;
  try {
    while (reader.GetNextRow(row)) {
      std::size_t bytes = 0;
      for (const stringEx& f : row) bytes += f.length();
      if (bytes > quota + 1 && quota != UINT64_MAX) Fail("a row beyond the quota");
      out.read.push_back(Texts(row));
    }
    if (!row.empty()) Fail("a row left after the end");
  } catch (const csvExp& e) {
    if (e.code != 1 && e.code != 5) Fail("another failure code");
    out.code = e.code;
    out.message.assign(e.message.data(), e.message.length());
    out.partial = Texts(row);
  }
  return out;
}

struct csv_settings {
  char delimiter, quote;
  const char* line_end;
};
constexpr csv_settings csv_choices[] = {
    {',', '"', "\r\n"}, {',', '"', "\n"}, {';', '`', "\n"}, {',', '"', ""}, {'\t', '\'', "<br>"}, {',', ',', "\n"},
};
constexpr std::uint64_t quotas[] = {0, 1, 3, 16, 255, 65535, UINT64_MAX, 40};
constexpr int buffer_sizes[] = {1, 2, 3, 7, 64, 8192, 0, 5};

void FuzzCsv(const byteEx& input, const unsigned char* data, std::size_t size, const csv_settings& with,
             std::uint64_t quota, int buffer_size) {
  CCsvParser memory, trickle;
  memory.row_quota = trickle.row_quota = quota;
  memory.Open(input, with.delimiter, with.quote, with.line_end);
  trickle.Open(DataSourceHandle(new TrickleSource(data, size)), with.delimiter, with.quote, with.line_end,
               buffer_size);
  const outcome a = ReadAll(memory, quota);
  // A source reads ahead at most the quota to find a line end; memory
  // probes the quota (8192 when it is 0) of its bytes: they may differ.
  if (memory.GetLineEnd() != trickle.GetLineEnd()) return;
  const outcome b = ReadAll(trickle, quota);
  if (buffer_size > 0 && !(a == b)) Fail("memory and source differ");

  // What was read comes back through the writer (rows of one empty field
  // at the very end would not: without a final line end they are no rows).
  if (a.code || (with.delimiter == with.quote)) return;
  rows expected = a.read;
  while (!expected.empty() && expected.back() == std::vector<std::string>{""}) expected.pop_back();
  byteEx written;
  CCsvWriter writer;
  writer.Open(written, with.delimiter, with.quote, memory.GetLineEnd());
  for (const auto& row : expected) writer.WriteRow(Row(row));
  CCsvParser again;
  again.row_quota = UINT64_MAX;
  again.Open(writer.GetBuffer(), with.delimiter, with.quote, memory.GetLineEnd());
  if (!(ReadAll(again, UINT64_MAX).read == expected)) Fail("the CSV rows did not come back");
}

void FuzzJson(const byteEx& input, const unsigned char* data, std::size_t size, std::uint64_t quota,
              int buffer_size) {
  CJsonParser memory, trickle;
  memory.row_quota = trickle.row_quota = quota;
  memory.Open(input);
  trickle.Open(DataSourceHandle(new TrickleSource(data, size)), buffer_size);
  const outcome a = ReadAll(memory, quota);
  const outcome b = ReadAll(trickle, quota);
  if (buffer_size > 0 && !(a == b)) Fail("memory and source differ");
  if (a.code) return;

  byteEx written, out;
  CJsonWriter writer;
  writer.Open(written, false, "\n");
  for (const auto& row : a.read) writer.WriteRow(Row(row));
  writer.Close(out);
  CJsonParser again;
  again.row_quota = UINT64_MAX;
  again.Open(out);
  if (!(ReadAll(again, UINT64_MAX).read == a.read)) Fail("the JSON rows did not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ForceCpuFormOfInput(size);
  current_data = data;
  current_size = size;
  const unsigned choice = data[0], sizes = data[1];
  data += 2;
  size -= 2;
  const byteEx input(data, size);
  std::uint64_t quota = quotas[sizes & 7];
  const int buffer_size = buffer_sizes[(sizes >> 3) & 7];
  if (choice & 1)
    FuzzJson(input, data, size, quota, buffer_size);
  else {
    const csv_settings& with = csv_choices[(choice >> 1) % (sizeof csv_choices / sizeof csv_choices[0])];
    // Finding the line end reads the quota ahead: no endless quota then.
    if (!*with.line_end && quota == UINT64_MAX) quota = 65535;
    FuzzCsv(input, data, size, with, quota, buffer_size);
  }
  return 0;
}
