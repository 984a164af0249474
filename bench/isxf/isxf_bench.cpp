// The ISXF writer and reader against msgpack-cxx packing and unpacking the
// same values, and against a hand-written encoder and decoder of the same
// bytes (plain stores and memcpy: the upper bound). Three data sets:
//   ints     1 M 32-bit integers below 1000, half of them zero;
//   strings  200 000 strings of 8 to 64 bytes;
//   blobs    blobs of 4 KiB to 1 MiB, 32 MiB in all.
// Each benchmark times the three in the same iterations, in turns first
// (all three count toward the minimum run time, so a slow side cannot
// stretch a case), and reports the ISXF time per iteration with the
// counters velk_ms, msgpack_ms, hand_ms and the ratios velk/msgpack and
// velk/hand; items/s and bytes/s count the values and their payload bytes.
// The file channel (the buffered file sink and source, 8 KiB buffers, on a
// file in a memory file system) is timed against the memory channel with
// one write of the whole stream to the file, or one read of it from the
// file: counters velk_ms, peer_ms and ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <msgpack.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/buffered_data.h"
#include "io/generic_data.h"
#include "isxf/isxf_reader.h"
#include "isxf/isxf_writer.h"
#include "ratio_reporter.h"
#include "scratch_file.h"

namespace {

using namespace Velk;

// --- The values ------------------------------------------------------------------------

struct Data {
  std::vector<std::uint32_t> ints;
  std::vector<stringEx> strings;
  std::vector<byteEx> blobs;
  std::size_t items = 0, payload_bytes = 0;
};

enum Set { ints_set, strings_set, blobs_set };

const Data& DataOf(int set) {
  static const std::array<Data, 3> all = [] {
    std::array<Data, 3> d;
    std::mt19937 rng(42);
    for (int i = 0; i < 1'000'000; ++i) d[0].ints.push_back(rng() % 2 ? 0 : 1 + rng() % 999);
    d[0].items = d[0].ints.size();
    d[0].payload_bytes = 4 * d[0].items;
    for (int i = 0; i < 200'000; ++i) {
      std::string text(8 + rng() % 57, 'a');
      for (char& c : text) c = static_cast<char>('a' + rng() % 26);
      d[1].strings.emplace_back(text.data(), text.size());
      d[1].payload_bytes += text.size();
    }
    d[1].items = d[1].strings.size();
    while (d[2].payload_bytes < (std::size_t{32} << 20)) {
      const std::size_t size = 4096 + rng() % ((std::size_t{1} << 20) - 4096 + 1);
      byteEx blob;
      blob.reserve_exact(size);
      for (std::size_t i = 0; i < size; ++i) blob.push_back(static_cast<unsigned char>(i * 131));
      d[2].payload_bytes += size;
      d[2].blobs.push_back(std::move(blob));
    }
    d[2].items = d[2].blobs.size();
    return d;
  }();
  return all[set];
}

// --- ISXF ------------------------------------------------------------------------------

template <class Writer>
[[gnu::noinline]] void VelkEncode(Writer& w, const Data& d, int set) {
  if (set == ints_set)
    for (std::uint32_t v : d.ints) w.PutDWord(v);
  else if (set == strings_set)
    for (const stringEx& s : d.strings) w.PutString(s);
  else
    for (const byteEx& b : d.blobs) w.PutBlob(b);
}

// Reads every item back; views when asked (memory only), else owned copies
// into one reused target, as a parser of many records would.
template <class Reader>
[[gnu::noinline]] std::uint64_t VelkDecode(Reader& r, const Data& d, int set, bool views) {
  std::uint64_t sum = 0;
  if (set == ints_set) {
    for (std::size_t i = 0; i < d.items; ++i) sum += r.GetDWord();
  } else if (set == strings_set) {
    stringEx text;
    for (std::size_t i = 0; i < d.items; ++i) {
      if constexpr (requires { r.GetStringView(text); }) {
        if (views) {
          r.GetStringView(text);
          sum += static_cast<unsigned char>(text[0]) + text.length();
          continue;
        }
      }
      r.GetString(text);
      sum += static_cast<unsigned char>(text[0]) + text.length();
    }
  } else {
    byteEx blob;
    for (std::size_t i = 0; i < d.items; ++i) {
      if constexpr (requires { r.GetBlobView(blob); }) {
        if (views) {
          r.GetBlobView(blob);
          sum += blob[blob.length() - 1] + blob.length();
          continue;
        }
      }
      r.GetBlob(blob);
      sum += blob[blob.length() - 1] + blob.length();
    }
  }
  return sum;
}

// --- msgpack-cxx: one array of the values -----------------------------------------------

[[gnu::noinline]] void MsgpackEncode(msgpack::sbuffer& out, const Data& d, int set) {
  msgpack::packer<msgpack::sbuffer> packer(out);
  packer.pack_array(static_cast<std::uint32_t>(d.items));
  if (set == ints_set) {
    for (std::uint32_t v : d.ints) packer.pack_uint32(v);
  } else if (set == strings_set) {
    for (const stringEx& s : d.strings) {
      packer.pack_str(static_cast<std::uint32_t>(s.length()));
      packer.pack_str_body(s.data(), static_cast<std::uint32_t>(s.length()));
    }
  } else {
    for (const byteEx& b : d.blobs) {
      packer.pack_bin(static_cast<std::uint32_t>(b.length()));
      packer.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.length()));
    }
  }
}

// Strings and blobs stay where they lie in the input, as views do.
bool Reference(msgpack::type::object_type, std::size_t, void*) { return true; }

// Views: the values looked at where they lie. Owned copies: each string or
// blob then copied into one reused target of the type the ISXF reader
// fills, so that both sides copy the same bytes into the same storage.
[[gnu::noinline]] std::uint64_t MsgpackDecode(const msgpack::sbuffer& in, int set, bool owned = false) {
  const msgpack::object_handle handle = msgpack::unpack(in.data(), in.size(), Reference);
  const msgpack::object_array& array = handle.get().via.array;
  std::uint64_t sum = 0;
  stringEx text;
  byteEx blob;
  for (std::uint32_t i = 0; i < array.size; ++i) {
    const msgpack::object& o = array.ptr[i];
    if (set == ints_set) {
      sum += o.as<std::uint32_t>();
    } else if (set == strings_set) {
      if (owned) {
        text.assign(o.via.str.ptr, o.via.str.size);
        sum += static_cast<unsigned char>(text[0]) + text.length();
      } else {
        sum += static_cast<unsigned char>(o.via.str.ptr[0]) + o.via.str.size;
      }
    } else {
      if (owned) {
        blob.assign(reinterpret_cast<const unsigned char*>(o.via.bin.ptr), o.via.bin.size);
        sum += blob[blob.length() - 1] + blob.length();
      } else {
        sum += static_cast<unsigned char>(o.via.bin.ptr[o.via.bin.size - 1]) + o.via.bin.size;
      }
    }
  }
  return sum;
}

// --- By hand: the same ISXF bytes with plain stores -------------------------------------

std::size_t EncodedSize(const Data& d, int set) {
  std::size_t n = 0;
  if (set == ints_set)
    for (std::uint32_t v : d.ints) n += v ? 5 : 1;
  else
    n = 5 * d.items + d.payload_bytes;
  return n;
}

[[gnu::noinline]] std::size_t HandEncode(unsigned char* out, const Data& d, int set) {
  unsigned char* p = out;
  auto counted = [&p](unsigned char tag, const void* body, std::uint32_t n) {
    *p = tag;
    std::memcpy(p + 1, &n, 4);
    std::memcpy(p + 5, body, n);
    p += 5 + n;
  };
  if (set == ints_set) {
    for (std::uint32_t v : d.ints) {
      if (v == 0) {
        *p++ = 0;
      } else {
        *p = 3;
        std::memcpy(p + 1, &v, 4);
        p += 5;
      }
    }
  } else if (set == strings_set) {
    for (const stringEx& s : d.strings) counted(10, s.data(), static_cast<std::uint32_t>(s.length()));
  } else {
    for (const byteEx& b : d.blobs) counted(12, b.data(), static_cast<std::uint32_t>(b.length()));
  }
  return static_cast<std::size_t>(p - out);
}

// Strings and blobs are copied to `copy` when it is given (the bound for
// owned reads), else only looked at (the bound for views).
[[gnu::noinline]] std::uint64_t HandDecode(const unsigned char* p, std::size_t items, int set,
                                           unsigned char* copy = nullptr) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < items; ++i) {
    const unsigned char tag = *p++;
    if (set == ints_set) {
      if (tag == 0) continue;
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      p += 4;
      sum += v;
    } else {
      std::uint32_t n;
      std::memcpy(&n, p, 4);
      p += 4;
      const unsigned char* body = p;
      if (copy) body = static_cast<const unsigned char*>(std::memcpy(copy, p, n));
      sum += (set == strings_set ? body[0] : body[n - 1]) + n;
      p += n;
    }
  }
  return sum;
}

// --- Timing ----------------------------------------------------------------------------------

// Times the three in turns (bench::TimeInTurns: all three count toward the
// minimum run time); the report shows the ISXF side. Each runs once
// untimed first: a case of 32 MiB makes few iterations, and the first
// would count the first touch of whatever buffer a side keeps.
template <class VelkRun, class MsgpackRun, class HandRun>
void Trio(benchmark::State& state, int set, VelkRun velk, MsgpackRun msgpack, HandRun hand) {
  velk();
  msgpack();
  hand();
  const auto [v, m, h] = bench::TimeInTurns(state, velk, msgpack, hand);
  const double n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = v * 1e3 / n;
  state.counters["msgpack_ms"] = m * 1e3 / n;
  state.counters["hand_ms"] = h * 1e3 / n;
  state.counters["vs_msgpack"] = v / m;
  state.counters["vs_hand"] = v / h;
  const Data& d = DataOf(set);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.payload_bytes));
}

// --- Encoding ---------------------------------------------------------------------------------

// Arg 0: the data set. Arg 1: 1 into buffers with room for the result,
// made once and used again, 0 growing from empty.
void BM_EncodeMemory(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const bool room = state.range(1) != 0;
  const Data& d = DataOf(set);
  const std::size_t size = EncodedSize(d, set);
  byteEx out;
  msgpack::sbuffer packed(room ? size + 16 : MSGPACK_SBUFFER_INIT_SIZE);
  std::vector<unsigned char> hand(size);
  Trio(
      state, set,
      [&] {
        if (room) {
          out.reserve_exact(size);
          out.set_length(0);
        } else {
          out = byteEx();
        }
        CByteIO io(&out);
        CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
        VelkEncode(writer, d, set);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        // With room, the one buffer is used again, as the ISXF side's;
        // else a new one grows from empty, as the ISXF side's.
        if (room)
          packed.clear();
        else
          packed = msgpack::sbuffer();
        MsgpackEncode(packed, d, set);
        benchmark::DoNotOptimize(packed.data());
      },
      [&] { benchmark::DoNotOptimize(HandEncode(hand.data(), d, set)); });
}
BENCHMARK(BM_EncodeMemory)
    ->ArgsProduct({{ints_set, strings_set, blobs_set}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Through the data-sink interface over a memory store with room.
void BM_EncodeSink(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Data& d = DataOf(set);
  const std::size_t size = EncodedSize(d, set);
  byteEx out;
  out.reserve_exact(size);
  msgpack::sbuffer packed(size + 16);
  std::vector<unsigned char> hand(size);
  Trio(
      state, set,
      [&] {
        out.set_length(0);
        CGenericSeekableSink<CByteIO> sink{CByteIO(&out)};
        CISXFWriter<TDataSink> writer(&sink, isxf_unbounded);
        VelkEncode(writer, d, set);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        packed.clear();
        MsgpackEncode(packed, d, set);
        benchmark::DoNotOptimize(packed.data());
      },
      [&] { benchmark::DoNotOptimize(HandEncode(hand.data(), d, set)); });
}
BENCHMARK(BM_EncodeSink)->DenseRange(ints_set, blobs_set)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the data-sink channel's rule alone costs, without the writer: the
// sink's Write once per piece of an item (a tag, a 4-byte length, the
// payload), as the writer must call it, on the same sink.
[[gnu::noinline]] void SinkPieces(TDataSink& sink, const Data& d, int set) {
  const auto put = [&sink](unsigned char tag, std::uint32_t length, const void* body, bool counted) {
    sink.Write(&tag, 1);
    if (counted) sink.Write(&length, 4);
    sink.Write(body, length);
  };
  if (set == ints_set) {
    for (std::uint32_t v : d.ints) {
      if (v == 0) {
        const unsigned char tag = 0;
        sink.Write(&tag, 1);
      } else {
        put(3, 4, &v, false);
      }
    }
  } else if (set == strings_set) {
    for (const stringEx& s : d.strings) put(10, static_cast<std::uint32_t>(s.length()), s.data(), true);
  } else {
    for (const byteEx& b : d.blobs) put(12, static_cast<std::uint32_t>(b.length()), b.data(), true);
  }
}

void BM_EncodeSink_rule(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Data& d = DataOf(set);
  const std::size_t size = EncodedSize(d, set);
  byteEx out;
  out.reserve_exact(size);
  msgpack::sbuffer packed(size + 16);
  std::vector<unsigned char> hand(size);
  Trio(
      state, set,
      [&] {
        out.set_length(0);
        CGenericSeekableSink<CByteIO> sink{CByteIO(&out)};
        SinkPieces(sink, d, set);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        packed.clear();
        MsgpackEncode(packed, d, set);
        benchmark::DoNotOptimize(packed.data());
      },
      [&] { benchmark::DoNotOptimize(HandEncode(hand.data(), d, set)); });
}
BENCHMARK(BM_EncodeSink_rule)->DenseRange(ints_set, strings_set)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Decoding ---------------------------------------------------------------------------------

struct Encoded {
  byteEx isxf;
  msgpack::sbuffer packed;
};

const Encoded& EncodedOf(int set) {
  static Encoded all[3];
  Encoded& e = all[set];
  if (e.isxf.empty()) {
    CByteIO io(&e.isxf);
    CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
    VelkEncode(writer, DataOf(set), set);
    MsgpackEncode(e.packed, DataOf(set), set);
  }
  return e;
}

// Arg 0: the data set. Arg 1: the ISXF side reads 0 owned copies from
// memory, 1 views from memory, 2 owned copies through the data-source
// interface over memory; msgpack-cxx and the hand-written decoder copy
// strings and blobs for 0 and 2 (msgpack-cxx into a reused string or blob
// as the ISXF reader's, the hand-written one into a reused buffer), and
// only look at them in place for 1.
void BM_Decode(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  const Data& d = DataOf(set);
  const Encoded& e = EncodedOf(set);
  byteEx stream = e.isxf;
  const std::uint64_t expected = HandDecode(stream.data(), d.items, set);
  std::vector<unsigned char> copy(set == ints_set ? 0 : std::size_t{1} << 20);
  Trio(
      state, set,
      [&] {
        std::uint64_t sum;
        if (form == 2) {
          CGenericSeekableSource<CByteIO> source{CByteIO(&stream)};
          CISXFReader<TDataSource> reader(&source, isxf_unbounded);
          sum = VelkDecode(reader, d, set, false);
        } else {
          CByteIO io(&stream);
          CISXFReader<CByteIO> reader(&io, isxf_unbounded);
          sum = VelkDecode(reader, d, set, form == 1);
        }
        if (sum != expected) state.SkipWithError("ISXF read other values");
      },
      [&] {
        if (MsgpackDecode(e.packed, set, form != 1) != expected) state.SkipWithError("msgpack read other values");
      },
      [&] { benchmark::DoNotOptimize(HandDecode(stream.data(), d.items, set, form == 1 ? nullptr : copy.data())); });
}
BENCHMARK(BM_Decode)
    ->ArgsProduct({{ints_set, strings_set, blobs_set}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the data-source channel's rule alone costs, without the reader: the
// source's Read once per piece of a string item (the tag, the 4-byte
// length, the payload into one reused buffer), on the same source; its
// peers copy strings as in BM_Decode's owned forms.
[[gnu::noinline]] std::uint64_t SourcePieces(TDataSource& source, std::size_t items, unsigned char* copy) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < items; ++i) {
    unsigned char tag;
    std::uint32_t n = 0;
    source.Read(&tag, 1);
    source.Read(&n, 4);
    source.Read(copy, n);
    sum += copy[0] + n;
  }
  return sum;
}

void BM_Decode_rule(benchmark::State& state) {
  const Data& d = DataOf(strings_set);
  const Encoded& e = EncodedOf(strings_set);
  byteEx stream = e.isxf;
  const std::uint64_t expected = HandDecode(stream.data(), d.items, strings_set);
  std::vector<unsigned char> copy(std::size_t{1} << 20), hand(std::size_t{1} << 20);
  Trio(
      state, strings_set,
      [&] {
        CGenericSeekableSource<CByteIO> source{CByteIO(&stream)};
        if (SourcePieces(source, d.items, copy.data()) != expected) state.SkipWithError("read other values");
      },
      [&] {
        if (MsgpackDecode(e.packed, strings_set, true) != expected) state.SkipWithError("msgpack read other values");
      },
      [&] { benchmark::DoNotOptimize(HandDecode(stream.data(), d.items, strings_set, hand.data())); });
}
BENCHMARK(BM_Decode_rule)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- The file channel ------------------------------------------------------------------------

constexpr std::uint64_t file_buffer = 8192;

// bench::TimePair after one untimed run of each side, as Trio.
template <class VelkRun, class PeerRun>
void WarmPair(benchmark::State& state, VelkRun velk, PeerRun peer) {
  velk();
  peer();
  bench::TimePair(state, velk, peer);
}

CSysFile OpenFile(const bench::scratch_file& file, int access, int creation = 0) {
  CSysFile opened;
  opened.OpenPath(stringEx(file.c_str()), access, creation);
  return opened;
}

// Arg: the data set. Velk: the writer on the file channel, the sink's last
// bytes written out as it goes. Peer: the writer on memory (with room),
// then one write of the stream to the file.
void BM_EncodeFile(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Data& d = DataOf(set);
  static const bench::scratch_file velk_file, peer_file;
  byteEx out;
  out.reserve_exact(EncodedSize(d, set));
  WarmPair(
      state,
      [&] {
        CBufferedSeekableSink<CSysFile> sink(OpenFile(velk_file, O_WRONLY, O_CREAT | O_TRUNC), file_buffer);
        CISXFWriter<CBufferedSeekableSink<CSysFile>> writer(&sink, isxf_unbounded);
        VelkEncode(writer, d, set);
      },
      [&] {
        out.set_length(0);
        CByteIO io(&out);
        CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
        VelkEncode(writer, d, set);
        CSysFile file = OpenFile(peer_file, O_WRONLY, O_CREAT | O_TRUNC);
        if (file.Write(out.data(), out.length()) != static_cast<std::int64_t>(out.length()))
          state.SkipWithError("short write");
      });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.payload_bytes));
}
BENCHMARK(BM_EncodeFile)->DenseRange(ints_set, blobs_set)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg: the data set. Velk: the reader on the file channel, owned copies.
// Peer: one read of the whole file into memory (with room), then the
// reader on memory, owned copies.
void BM_DecodeFile(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Data& d = DataOf(set);
  const Encoded& e = EncodedOf(set);
  static const bench::scratch_file file;
  {
    CSysFile out = OpenFile(file, O_WRONLY, O_CREAT | O_TRUNC);
    out.Write(e.isxf.data(), e.isxf.length());
  }
  const std::uint64_t expected = HandDecode(e.isxf.data(), d.items, set);
  byteEx in;
  in.reserve_exact(e.isxf.length());
  WarmPair(
      state,
      [&] {
        CBufferedSeekableSource<CSysFile> source(OpenFile(file, O_RDONLY), file_buffer);
        CISXFReader<CBufferedSeekableSource<CSysFile>> reader(&source, isxf_unbounded);
        if (VelkDecode(reader, d, set, false) != expected) state.SkipWithError("ISXF read other values");
      },
      [&] {
        CSysFile source = OpenFile(file, O_RDONLY);
        in.set_length(static_cast<std::size_t>(source.Read(in.data(), in.capacity())));
        CByteIO io(&in);
        CISXFReader<CByteIO> reader(&io, isxf_unbounded);
        if (VelkDecode(reader, d, set, false) != expected) state.SkipWithError("memory read other values");
      });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.payload_bytes));
}
BENCHMARK(BM_DecodeFile)->DenseRange(ints_set, blobs_set)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
