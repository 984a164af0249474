// Test helpers of the row readers and writers: texts and rows, a sink that
// records its calls, and a source that delivers in chunks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/data_object.h"
#include "rows/row_input.h"
#include "rows/row_output.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"

namespace rows_test {

using namespace Velk;
using texts = std::vector<std::string>;

inline std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }
inline std::string Str(const byteEx& b) {
  return std::string(b.data() ? reinterpret_cast<const char*>(b.data()) : "", b.length());
}
inline stringEx Ex(const std::string& s) { return stringEx(s.data(), s.size()); }
inline byteEx Bytes(const std::string& s) {
  return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

inline std::vector<stringEx> Row(const texts& fields) {
  std::vector<stringEx> row;
  for (const std::string& f : fields) row.push_back(Ex(f));
  return row;
}
inline texts Texts(const std::vector<stringEx>& row) {
  texts out;
  for (const stringEx& f : row) out.push_back(Str(f));
  return out;
}

struct SinkFailure {};

// What a recording sink saw; it outlives the sink, which its handle owns.
struct sink_log {
  std::vector<std::size_t> writes;  // the size offered by each Write
  std::string bytes;                // what was taken, in order
  std::vector<std::size_t> ends;    // where in `bytes` each call's bytes ended
  int flushes = 0;
  bool destroyed = false;
  // Takes at most this many bytes a call; the call numbered throw_at (from
  // 0) throws SinkFailure and takes nothing.
  std::size_t most = SIZE_MAX;
  std::size_t throw_at = SIZE_MAX;
  // The destructor throws SinkFailure (a file that fails to close).
  bool throw_on_destroy = false;
};

class RecordingSink : public TDataSink {
 public:
  explicit RecordingSink(sink_log& log) : log_(log) {}
  ~RecordingSink() noexcept(false) override {
    log_.destroyed = true;
    if (log_.throw_on_destroy) throw SinkFailure{};
  }
  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    const bool fail = log_.writes.size() == log_.throw_at;
    log_.writes.push_back(len);
    if (fail) throw SinkFailure{};
    const std::size_t k = std::min(len, log_.most);
    log_.bytes.append(static_cast<const char*>(src), k);
    log_.ends.push_back(log_.bytes.size());
    return k;
  }
  void Flush() override { ++log_.flushes; }

 private:
  sink_log& log_;
};

inline DataSinkHandle Recording(sink_log& log) { return DataSinkHandle(new RecordingSink(log)); }

struct SourceFailure {};

// A source over given bytes. Each Read delivers at most the next of
// `chunks` (in turn; none: no limit); the source throws SourceFailure from
// a Read once `fail_after` bytes are delivered. `delivered` counts bytes
// handed out, `reads` the calls.
class ChunkSource : public TDataSource {
 public:
  explicit ChunkSource(std::string bytes, std::vector<std::size_t> chunks = {}, std::size_t fail_after = SIZE_MAX)
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)), fail_after_(fail_after) {}

  bool IsOpen() const override { return true; }
  bool IsEof() override { return position_ >= bytes_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    if (position_ >= fail_after_) throw SourceFailure{};
    std::size_t k = std::min({len, bytes_.size() - position_, fail_after_ - position_});
    if (!chunks_.empty()) k = std::min(k, chunks_[reads % chunks_.size()]);
    ++reads;
    if (k) std::memcpy(dst, bytes_.data() + position_, k);
    position_ += k;
    delivered += k;
    return k;
  }

  std::size_t reads = 0;
  std::size_t delivered = 0;

 private:
  std::string bytes_;
  std::vector<std::size_t> chunks_;
  std::size_t fail_after_;
  std::size_t position_ = 0;
};

// A handle to a new ChunkSource, and the source itself for its counters.
inline std::pair<DataSourceHandle, ChunkSource*> Chunked(std::string bytes, std::vector<std::size_t> chunks = {},
                                                         std::size_t fail_after = SIZE_MAX) {
  auto* source = new ChunkSource(std::move(bytes), std::move(chunks), fail_after);
  return {DataSourceHandle(source), source};
}

// The writers' output rule applied one event at a time: a run (line end,
// unquoted field, escape) goes out before it when it would take the
// pending bytes to the size, a single byte after it when they reach it.
struct write_out_model {
  std::size_t size;
  std::string pending;
  std::vector<std::size_t> writes;  // the sizes written out

  void Out() {
    if (!pending.empty()) writes.push_back(pending.size());
    pending.clear();
  }
  void Run(const std::string& run) {
    if (run.empty()) return;
    if (run.size() + pending.size() >= size) Out();
    pending += run;
  }
  void Byte(char c) {
    pending += c;
    if (pending.size() >= size) Out();
  }
  // A row that ends with its own line end, appended whole: the rows
  // pending go out before it when it would take them to the size.
  void WholeRow(const std::string& row) {
    if (!pending.empty() && pending.size() + row.size() >= size) Out();
    pending += row;
  }
};

// How the input reaches a reader.
struct feeding {
  const char* name;
  bool memory;
  int buffer_size;
  std::vector<std::size_t> chunks;  // of the source's reads
};
inline const feeding feedings[] = {
    {"memory", true, 0, {}},
    {"source 8192", false, 8192, {}},
    {"source 1", false, 1, {}},
    {"source 3, trickling", false, 3, {1, 2}},
    {"source 5", false, 5, {}},
};

// Every row of a reader up to the end or the first failure.
struct parsed {
  std::vector<texts> rows;
  int code = 0;  // of a csvExp; 0 when none
  std::string message;
  texts partial;  // the row at the failure
  bool eof = false;
  bool operator==(const parsed&) const = default;
};

template <class Reader>
parsed ReadRows(Reader& reader) {
  parsed out;
  std::vector<stringEx> row;
  try {
    while (reader.GetNextRow(row)) out.rows.push_back(Texts(row));
    EXPECT_TRUE(row.empty());
    out.eof = reader.IsEof();
  } catch (const csvExp& e) {
    out.code = e.code;
    out.message = Str(e.message);
    out.partial = Texts(row);
  }
  return out;
}

// The states in which a reader's getters are read: new, open on a source,
// after two rows, open on memory, after its row, closed; each described by
// `state`.
template <class Reader, class OpenSource, class OpenMemory, class State>
std::vector<std::string> ReaderStates(Reader& reader, OpenSource open_source, OpenMemory open_memory, State state) {
  std::vector<std::string> seen{state("new")};
  open_source();
  seen.push_back(state("source"));
  std::vector<stringEx> row;
  EXPECT_TRUE(reader.GetNextRow(row));
  EXPECT_TRUE(reader.GetNextRow(row));
  seen.push_back(state("two rows"));
  open_memory();
  seen.push_back(state("memory"));
  EXPECT_TRUE(reader.GetNextRow(row));
  seen.push_back(state("memory row"));
  reader.Close();
  seen.push_back(state("closed"));
  return seen;
}

}  // namespace rows_test
