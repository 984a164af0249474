// The memory byte store against std::vector<uint8_t>: 10 M one-byte Puts
// against push_back, and 10 MB in 64-byte Writes against insert at the end.
// The buffered file objects against C streams with a buffer of the same
// size (8 KiB), on a file in a memory file system: 10 MB in small writes
// against fwrite, and read back in small reads against fread.
// Each benchmark times both in the same iterations, in alternating order,
// and reports the Velk time per iteration with the counters velk_ms,
// peer_ms and ratio (Velk / peer); BM_Put_InTurns also runs the
// copy-on-write rule alone (the count read before each byte) beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "io/buffered_data.h"
#include "cow_rule_buffer.h"
#include "io/byte_io.h"
#include "ratio_reporter.h"
#include "scratch_file.h"

namespace {

using Velk::byteEx;
using Velk::CBufferedSeekableSink;
using Velk::CBufferedSeekableSource;
using Velk::CByteIO;
using Velk::CSysFile;
using Velk::TDataSink;
using Velk::TDataSource;

constexpr std::size_t kBytes = 10'000'000;
constexpr std::size_t kBlock = 64;

// The loops take their store by reference, as the writers that use them
// do, and stay out of line so that neither side is tuned to a local.
[[gnu::noinline]] void PutBytes(CByteIO& io, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) io.Put(static_cast<unsigned char>(i));
}
[[gnu::noinline]] void PushBytes(std::vector<std::uint8_t>& vector, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) vector.push_back(static_cast<std::uint8_t>(i));
}
[[gnu::noinline]] void PutRuleBytes(bench::RuleBuffer& rule, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) rule.put_at(i, static_cast<char>(i));
}
[[gnu::noinline]] void WriteBlocks(CByteIO& io, const std::uint8_t* block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) io.Write(block, kBlock);
}
[[gnu::noinline]] void InsertBlocks(std::vector<std::uint8_t>& vector, const std::uint8_t* block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) vector.insert(vector.end(), block, block + kBlock);
}

// Fills a byteEx through a CByteIO and a std::vector with the same bytes,
// once each per iteration, in turns first, and reports their times side by
// side. Arg 0: fresh stores each time (growth included); 1: the same
// stores with their room, written again from the start.
template <class VelkFill, class PeerFill>
void Pair(benchmark::State& state, VelkFill velk_fill, PeerFill peer_fill) {
  const bool reuse = state.range(0) != 0;
  byteEx bytes;
  std::vector<std::uint8_t> vector;
  const auto velk = [&] {
    if (!reuse) bytes = byteEx();
    CByteIO io(&bytes);
    velk_fill(io);
    benchmark::DoNotOptimize(bytes.data());
  };
  const auto peer = [&] {
    if (!reuse) vector = std::vector<std::uint8_t>();
    vector.clear();
    peer_fill(vector);
    benchmark::DoNotOptimize(vector.data());
  };
  bench::TimePair(state, velk, peer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_Put_vs_push_back(benchmark::State& state) {
  Pair(state, [](CByteIO& io) { PutBytes(io, kBytes); }, [](std::vector<std::uint8_t>& v) { PushBytes(v, kBytes); });
}
BENCHMARK(BM_Put_vs_push_back)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Put, push_back and the copy-on-write rule alone (bench::RuleBuffer: the
// block's separate count read before each byte is written) in turns:
// vs_push_back, vs_rule and rule_vs_push_back.
void BM_Put_InTurns(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  byteEx bytes;
  std::vector<std::uint8_t> vector;
  std::optional<bench::RuleBuffer> rule;
  const auto [velk, peer, rule_s] = bench::TimeInTurns(
      state,
      [&] {
        if (!reuse) bytes = byteEx();
        CByteIO io(&bytes);
        PutBytes(io, kBytes);
        benchmark::DoNotOptimize(bytes.data());
      },
      [&] {
        if (!reuse) vector = std::vector<std::uint8_t>();
        vector.clear();
        PushBytes(vector, kBytes);
        benchmark::DoNotOptimize(vector.data());
      },
      [&] {
        if (!reuse || !rule) rule.emplace();
        PutRuleBytes(*rule, kBytes);
        benchmark::DoNotOptimize(rule->data());
      });
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk * 1e3 / n;
  state.counters["push_back_ms"] = peer * 1e3 / n;
  state.counters["rule_ms"] = rule_s * 1e3 / n;
  state.counters["vs_push_back"] = velk / peer;
  state.counters["vs_rule"] = velk / rule_s;
  state.counters["rule_vs_push_back"] = rule_s / peer;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Put_InTurns)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Write64_vs_insert(benchmark::State& state) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  Pair(
      state, [&](CByteIO& io) { WriteBlocks(io, block, kBytes / kBlock); },
      [&](std::vector<std::uint8_t>& v) { InsertBlocks(v, block, kBytes / kBlock); });
}
BENCHMARK(BM_Write64_vs_insert)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Buffered files against C streams -----------------------------------------------------

constexpr std::size_t kFileBuffer = 8192;

// One scratch file for each side.
const bench::scratch_file& File(int side) {
  static const bench::scratch_file files[2];
  return files[side];
}

// The data objects are reached through their interfaces, as the row
// writers and readers reach them.
[[gnu::noinline]] void SinkBlocks(TDataSink& sink, const std::uint8_t* data, std::size_t block) {
  for (std::size_t at = 0; at + block <= kBytes; at += block) sink.Write(data + at, block);
}
[[gnu::noinline]] void FwriteBlocks(std::FILE* stream, const std::uint8_t* data, std::size_t block) {
  for (std::size_t at = 0; at + block <= kBytes; at += block) std::fwrite(data + at, 1, block, stream);
}
[[gnu::noinline]] std::uint64_t SourceBlocks(TDataSource& source, std::uint8_t* to, std::size_t block) {
  std::uint64_t sum = 0;
  for (std::size_t n; (n = source.Read(to, block)) != 0;) sum += to[n - 1];
  return sum;
}
[[gnu::noinline]] std::uint64_t FreadBlocks(std::FILE* stream, std::uint8_t* to, std::size_t block) {
  std::uint64_t sum = 0;
  for (std::size_t n; (n = std::fread(to, 1, block, stream)) != 0;) sum += to[n - 1];
  return sum;
}

const std::vector<std::uint8_t>& FileData() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return bytes;
  }();
  return data;
}

// Each turn opens (truncating), writes 10 MB in blocks of Arg bytes and
// closes; the sink writes out its last bytes when destroyed, fclose
// flushes.
void BM_BufferedSink_vs_fwrite(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const std::uint8_t* data = FileData().data();
  static char stream_buffer[kFileBuffer];
  const auto velk = [&] {
    CSysFile file;
    file.OpenPath(Velk::stringEx(File(0).c_str()), O_WRONLY, O_CREAT | O_TRUNC);
    CBufferedSeekableSink<CSysFile> sink(file, kFileBuffer);
    SinkBlocks(sink, data, block);
  };
  const auto peer = [&] {
    std::FILE* stream = std::fopen(File(1).c_str(), "wb");
    std::setvbuf(stream, stream_buffer, _IOFBF, kFileBuffer);
    FwriteBlocks(stream, data, block);
    std::fclose(stream);
  };
  bench::TimePair(state, velk, peer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BufferedSink_vs_fwrite)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each turn opens a 10 MB file and reads it to its end in blocks of Arg
// bytes.
void BM_BufferedSource_vs_fread(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  for (int side = 0; side < 2; ++side) {
    std::FILE* stream = std::fopen(File(side).c_str(), "wb");
    std::fwrite(FileData().data(), 1, kBytes, stream);
    std::fclose(stream);
  }
  std::vector<std::uint8_t> to(block);
  static char stream_buffer[kFileBuffer];
  std::uint64_t velk_sum = 0, peer_sum = 0;
  const auto velk = [&] {
    CSysFile file;
    file.OpenPath(Velk::stringEx(File(0).c_str()), O_RDONLY);
    CBufferedSeekableSource<CSysFile> source(file, kFileBuffer);
    velk_sum = SourceBlocks(source, to.data(), block);
  };
  const auto peer = [&] {
    std::FILE* stream = std::fopen(File(1).c_str(), "rb");
    std::setvbuf(stream, stream_buffer, _IOFBF, kFileBuffer);
    peer_sum = FreadBlocks(stream, to.data(), block);
    std::fclose(stream);
  };
  bench::TimePair(state, velk, peer);
  if (velk_sum != peer_sum) state.SkipWithError("the two sides read other bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BufferedSource_vs_fread)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
