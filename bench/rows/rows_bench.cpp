// The row writers and readers against their peers, on about 3 MB of rows
// like the tool's: eight columns, now and then a field that needs quotes.
// - CCsvWriter in memory and into a file in a memory file system against a
//   minimal std::string appender with the same quoting rule (written out
//   in the same portions for the file), and against libcsv's field writer;
// - CCsvParser against libcsv's parser;
// - CJsonWriter and CJsonParser on arrays of strings against RapidJSON's
//   Writer and Reader.
// Each benchmark times both sides in the same iterations, in turns first,
// and reports the Velk time with the counters velk_ms, peer_ms and ratio
// (Velk / peer).
#include <benchmark/benchmark.h>
#include <csv.h>
#include <fcntl.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"

namespace {

using namespace Velk;

using std_row = std::vector<std::string>;
using velk_row = std::vector<stringEx>;

// The tool writes each row right after building it, so its fields are in
// the cache: the writers cycle through a small set of rows.
constexpr std::size_t kDistinct = 500;
constexpr std::size_t kRows = 50'000;
constexpr int kPortion = 8192;
const char* const kLineEnd = "\r\n";

struct corpus {
  std::vector<std_row> rows;  // kDistinct of them; row i of the output is i % kDistinct
  std::vector<velk_row> velk_rows;
  std::size_t bytes = 0;  // of the CSV text
  std::string csv;        // the rows as CSV, the readers' input
  std::string json;       // ... as JSON arrays of strings
};

// The tool's columns: a time, a peer name, six counters; one row in eight
// has a name with a comma, one in forty a quote.
const corpus& Corpus() {
  static const corpus c = [] {
    corpus out;
    std::mt19937 random(424242);
    const auto next = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    char text[64];
    for (std::size_t i = 0; i < kDistinct; ++i) {
      std_row row;
      std::snprintf(text, sizeof text, "2024-06-%02u %02u:%02u:%02u.%06u", 1 + next(28), next(24), next(60), next(60),
                    next(1000000));
      row.emplace_back(text);
      std::string name = "peer-" + std::to_string(random() % 5000);
      if (random() % 8 == 0) name += ",eu-west";
      if (random() % 40 == 0) name += " \"main\"";
      row.push_back(name);
      for (int column = 0; column < 6; ++column) row.push_back(std::to_string(random() % 100000000));
      out.rows.push_back(row);
    }
    for (const std_row& row : out.rows) {
      velk_row v;
      for (const std::string& f : row) v.emplace_back(f.data(), f.size());
      out.velk_rows.push_back(std::move(v));
    }
    byteEx csv, json;
    CCsvWriter csv_writer;
    csv_writer.Open(csv, ',', '"', kLineEnd);
    CJsonWriter json_writer;
    json_writer.Open(json, true, "\n");
    for (std::size_t i = 0; i < kRows; ++i) {
      csv_writer.WriteRow(out.velk_rows[i % kDistinct]);
      json_writer.WriteRow(out.velk_rows[i % kDistinct]);
    }
    out.csv.assign(reinterpret_cast<const char*>(csv_writer.GetBuffer().data()), csv_writer.GetBuffer().length());
    byteEx closed;
    json_writer.Close(closed);
    out.json.assign(reinterpret_cast<const char*>(closed.data()), closed.length());
    out.bytes = out.csv.size();
    return out;
  }();
  return c;
}

// --- The minimal appender: the writer's quoting rule on a std::string -------

void AppendRow(std::string& out, const std_row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& field = row[i];
    if (field.find_first_of("\",\r\n") == std::string::npos) {
      out += field;
    } else {
      out += '"';
      for (const char c : field) {
        out += c;
        if (c == '"') out += c;
      }
      out += '"';
    }
    if (i + 1 < row.size()) out += ',';
  }
}

[[gnu::noinline]] void AppendCsv(std::string& out, const std::vector<std_row>& rows) {
  for (std::size_t i = 0; i < kRows; ++i) {
    if (i) out += kLineEnd;
    AppendRow(out, rows[i % kDistinct]);
  }
}

// The rows through CCsvWriter into memory with room for them.
void WriteCsvInMemory(CCsvWriter& writer, byteEx& buffer, const corpus& c) {
  buffer.reserve(c.bytes);
  writer.Open(buffer, ',', '"', kLineEnd);
  for (std::size_t i = 0; i < kRows; ++i) writer.WriteRow(c.velk_rows[i % kDistinct]);
  benchmark::DoNotOptimize(writer.GetBuffer().data());
  writer.Close();
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Corpus().bytes));
}

void BM_CsvWriter_memory_vs_string(benchmark::State& state) {
  const corpus& c = Corpus();
  byteEx buffer;
  std::string text;
  CCsvWriter writer;
  bench::TimePair(
      state,
      [&] { WriteCsvInMemory(writer, buffer, c); },
      [&] {
        text.clear();
        text.reserve(c.bytes);
        AppendCsv(text, c.rows);
        benchmark::DoNotOptimize(text.data());
      });
  SetBytes(state);
}
BENCHMARK(BM_CsvWriter_memory_vs_string)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Into a file on a memory file system --------------------------------------

std::string ShmPath() { return "/dev/shm/velk_rows_bench_" + std::to_string(::getpid()); }

// Both sides create or truncate the file, write it in portions of 8192
// bytes and close it, as the tool does.
void BM_CsvWriter_file_vs_string(benchmark::State& state) {
  const corpus& c = Corpus();
  const std::string path = ShmPath();
  const stringEx velk_path(path.data(), path.size());
  std::string text;
  bench::TimePair(
      state,
      [&] {
        CCsvWriter writer;
        writer.Open(velk_path, ',', '"', false, kLineEnd, kPortion);
        for (std::size_t i = 0; i < kRows; ++i) writer.WriteRow(c.velk_rows[i % kDistinct]);
      },
      [&] {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) std::abort();
        text.clear();
        text.reserve(2 * kPortion);
        for (std::size_t i = 0; i < kRows; ++i) {
          if (i) text += kLineEnd;
          AppendRow(text, c.rows[i % kDistinct]);
          if (text.size() >= kPortion) {
            if (::write(fd, text.data(), text.size()) < 0) std::abort();
            text.clear();
          }
        }
        if (::write(fd, text.data(), text.size()) < 0) std::abort();
        ::close(fd);
      });
  ::unlink(path.c_str());
  SetBytes(state);
}
BENCHMARK(BM_CsvWriter_file_vs_string)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- libcsv's writer: csv_write quotes every field --------------------------------

void BM_CsvWriter_memory_vs_libcsv(benchmark::State& state) {
  const corpus& c = Corpus();
  byteEx buffer;
  std::string text;
  CCsvWriter writer;
  bench::TimePair(
      state,
      [&] { WriteCsvInMemory(writer, buffer, c); },
      [&] {
        text.resize(2 * c.bytes);
        std::size_t at = 0;
        for (std::size_t r = 0; r < kRows; ++r) {
          const std_row& row = c.rows[r % kDistinct];
          if (r) {
            std::memcpy(&text[at], kLineEnd, 2);
            at += 2;
          }
          for (std::size_t i = 0; i < row.size(); ++i) {
            std::size_t need = csv_write(&text[at], text.size() - at, row[i].data(), row[i].size());
            if (need > text.size() - at) {
              text.resize(2 * (at + need));
              need = csv_write(&text[at], text.size() - at, row[i].data(), row[i].size());
            }
            at += need;
            if (i + 1 < row.size()) text[at++] = ',';
          }
        }
        benchmark::DoNotOptimize(text.data() + at);
      });
  SetBytes(state);
}
BENCHMARK(BM_CsvWriter_memory_vs_libcsv)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- CSV reading ------------------------------------------------------------------

struct libcsv_rows {
  std_row row;
  std::size_t rows = 0, fields = 0;
};

void BM_CsvParser_vs_libcsv(benchmark::State& state) {
  const corpus& c = Corpus();
  const byteEx input(reinterpret_cast<const unsigned char*>(c.csv.data()), c.csv.size());
  velk_row row;
  libcsv_rows peer;
  csv_parser parser;
  csv_init(&parser, 0);
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  bench::TimePair(
      state,
      [&] {
        CCsvParser reader;
        reader.Open(input, ',', '"', kLineEnd);
        std::size_t fields = 0;
        while (reader.GetNextRow(row)) fields += row.size();
        if (fields != kRows * 8) std::abort();
      },
      [&] {
        peer.rows = peer.fields = 0;
        const auto field = [](void* data, std::size_t n, void* state) {
          auto* p = static_cast<libcsv_rows*>(state);
          p->row.emplace_back(static_cast<const char*>(data), n);
        };
        const auto end_row = [](int, void* state) {
          auto* p = static_cast<libcsv_rows*>(state);
          p->fields += p->row.size();
          p->row.clear();
          ++p->rows;
        };
        csv_parse(&parser, c.csv.data(), c.csv.size(), field, end_row, &peer);
        csv_fini(&parser, field, end_row, &peer);
        if (peer.fields != kRows * 8) std::abort();
      });
  csv_free(&parser);
  SetBytes(state);
}
BENCHMARK(BM_CsvParser_vs_libcsv)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- JSON ---------------------------------------------------------------------------

void BM_JsonWriter_vs_rapidjson(benchmark::State& state) {
  const corpus& c = Corpus();
  byteEx buffer, out;
  rapidjson::StringBuffer text;
  CJsonWriter writer;
  bench::TimePair(
      state,
      [&] {
        buffer.reserve(c.json.size());
        writer.Open(buffer, true, "\n");
        for (std::size_t i = 0; i < kRows; ++i) writer.WriteRow(c.velk_rows[i % kDistinct]);
        writer.Close(out);
        benchmark::DoNotOptimize(out.data());
        buffer = std::move(out);
      },
      [&] {
        text.Clear();
        text.Reserve(c.json.size());
        rapidjson::Writer<rapidjson::StringBuffer> json(text);
        json.StartArray();
        for (std::size_t r = 0; r < kRows; ++r) {
          const std_row& row = c.rows[r % kDistinct];
          json.StartArray();
          for (const std::string& f : row) json.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
          json.EndArray();
        }
        json.EndArray();
        benchmark::DoNotOptimize(text.GetString());
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.json.size()));
}
BENCHMARK(BM_JsonWriter_vs_rapidjson)->UseManualTime()->Unit(benchmark::kMillisecond);

// RapidJSON's SAX reader collecting each row's strings, as the reader does.
struct RowCollector : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RowCollector> {
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) {
    fields += row.size();
    row.clear();
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    row.emplace_back(text, length);
    return true;
  }
  std_row row;
  std::size_t fields = 0;
};

void BM_JsonParser_vs_rapidjson(benchmark::State& state) {
  const corpus& c = Corpus();
  const byteEx input(reinterpret_cast<const unsigned char*>(c.json.data()), c.json.size());
  velk_row row;
  bench::TimePair(
      state,
      [&] {
        CJsonParser reader;
        reader.row_quota = UINT64_MAX;
        reader.Open(input);
        std::size_t fields = 0;
        while (reader.GetNextRow(row)) fields += row.size();
        if (fields != kRows * 8) std::abort();
      },
      [&] {
        RowCollector collector;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(c.json.c_str());
        reader.Parse(stream, collector);
        if (collector.fields != kRows * 8) std::abort();
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.json.size()));
}
BENCHMARK(BM_JsonParser_vs_rapidjson)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
