// The memory byte store against std::vector<uint8_t>: 10 M one-byte Puts
// against push_back, and 10 MB in 64-byte Writes against insert at the end.
// Each benchmark times both in the same iterations, in alternating order,
// and reports the Velk time per iteration with the counters velk_ms,
// peer_ms and ratio (Velk / peer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "io/byte_io.h"
#include "ratio_reporter.h"

namespace {

using Velk::byteEx;
using Velk::CByteIO;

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

void BM_Write64_vs_insert(benchmark::State& state) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  Pair(
      state, [&](CByteIO& io) { WriteBlocks(io, block, kBytes / kBlock); },
      [&](std::vector<std::uint8_t>& v) { InsertBlocks(v, block, kBytes / kBlock); });
}
BENCHMARK(BM_Write64_vs_insert)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
