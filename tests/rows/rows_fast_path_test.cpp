// The row writers' fast routes, each checked to serve where it should in
// every processor form: the byte sets' word and vector tests, a row
// written straight into room made for it, a padded field's one copy and
// its quoted form searched whole, and the fields known plain or without
// escapes written without a test of each byte; the same with each row
// ended. The byte sets' lanes and
// words are checked against a test of each byte alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fast_paths.h"
#include "io/data_object.h"
#include "rows/byte_set.h"
#include "rows/csv_writer.h"
#include "rows/json_writer.h"

namespace {

using namespace Velk;
using fast_paths::ExpectNoRoute;
using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::CPU_FORM;
using IMPL::FAST_PATH;

const auto* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Text(const byteEx& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
}

TEST(RowsFastPath, ByteSetRoutes) {
  const std::string text = "abcdefghijklmnopq,rst";
  IMPL::byte_set set;
  set.Assign(Bytes(std::string("\",\r")), 3);
  using stops = IMPL::fixed_byte_set<',', ']'>;
  InEveryForm([&] {
    bool any = false;
    ExpectRoute(FAST_PATH::byte_set_words, [&] { any = set.Any(Bytes(text), text.size()); });
    EXPECT_TRUE(any);
    // One member and four take the route too; five go through the table.
    for (const std::string members : {"r", "wxyz", "vwxyr"}) {
      IMPL::byte_set other;
      other.Assign(Bytes(members), members.size());
      const auto any_of = [&] { any = other.Any(Bytes(text), text.size()); };
      if (members.size() <= 4)
        ExpectRoute(FAST_PATH::byte_set_words, any_of);
      else
        ExpectNoRoute(FAST_PATH::byte_set_words, any_of);
      EXPECT_EQ(any, members != "wxyz") << members;
    }
    ExpectRoute(FAST_PATH::byte_any_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { any = set.Any(Bytes(text), text.size()); });
    EXPECT_TRUE(any);
    ExpectRoute(FAST_PATH::byte_any_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { any = stops::Any(Bytes(text), text.size()); });
    EXPECT_TRUE(any);
    std::size_t at = 0;
    ExpectRoute(FAST_PATH::byte_find_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { at = stops::Find(Bytes(text), text.size()); });
    EXPECT_EQ(at, 17u);
  });
}

// Each lane and word test against the bytes tested one by one, for sets of
// one to four members and bytes of every value.
TEST(RowsFastPath, ByteSetLanesAgreeWithEachByteTestedAlone) {
  std::mt19937 random(97);
  using fixed = IMPL::fixed_byte_set<'"', ',', '\r', 0xFF>;
  for (int round = 0; round < 400; ++round) {
    std::string members(1 + random() % 4, '\0');
    for (char& c : members) c = static_cast<char>(random());
    IMPL::byte_set set;
    set.Assign(Bytes(members), members.size());
    unsigned char block[16];
    for (unsigned char& b : block)
      b = random() % 3 == 0 ? static_cast<unsigned char>(members[random() % members.size()])
                            : "\",\r\xFF"[random() % 5];
    unsigned want_mask = 0;
    bool want_set = false;
    for (unsigned i = 0; i < 16; ++i) {
      want_mask |= unsigned{fixed::Contains(block[i])} << i;
      want_set = want_set || set.Contains(block[i]);
    }
    std::uint64_t word;
    std::memcpy(&word, block, 8);
    bool want_word = false, want_fixed_word = false;
    for (unsigned i = 0; i < 8; ++i) {
      want_word = want_word || set.Contains(block[i]);
      want_fixed_word = want_fixed_word || fixed::Contains(block[i]);
    }
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    EXPECT_EQ(set.HitLanes(lanes), want_set);
    EXPECT_EQ(fixed::MaskLanes(lanes), want_mask);
    EXPECT_EQ(set.Hit(word), want_word);
    EXPECT_EQ(fixed::Hit(word), want_fixed_word);
  }
}

TEST(RowsFastPath, WriterRoutes) {
  // Fields with 32 readable bytes after each start.
  const std::string store = std::string("2024-01-02,peer,\"q\"") + std::string(64, '.');
  const CSV_FIELD padded[] = {{store.data(), 10}, {store.data() + 11, 4}, {store.data() + 10, 5}};
  InEveryForm([&] {
    byteEx buffer;
    CCsvWriter writer;
    writer.Open(buffer, ',', '"', stringEx("\r\n"));
    ExpectRoute(FAST_PATH::row_direct, [&] { writer.WriteRow({stringEx("a"), stringEx("b,c")}, 0); });
    ExpectRoute(FAST_PATH::csv_plain_field, [&] { writer.WriteRow({stringEx("a"), stringEx("b")}, 3); });
    ExpectRoute(FAST_PATH::row_padded_copy, [&] { writer.WritePaddedRow(padded, 2); });
    // The third field holds the delimiter, and no quote.
    ExpectRoute(FAST_PATH::csv_padded_quoted, [&] { writer.WritePaddedRow(padded, 3); });
    EXPECT_EQ(Text(writer.GetBuffer()), "a,\"b,c\"\r\na,b\r\n2024-01-02,peer\r\n2024-01-02,peer,\",peer\"");
    writer.Close();

    byteEx json;
    CJsonWriter rows;
    rows.Open(json, false, stringEx("\n"));
    ExpectRoute(FAST_PATH::json_plain_field, [&] { rows.WriteRow({stringEx("plain field"), stringEx("x\"y")}); });
    rows.Close(json);
    EXPECT_EQ(Text(json), "[\"plain field\",\"x\\\"y\"]");
  });
}

// Takes every byte and keeps none.
class RoutesDiscardingSink : public TDataSink {
 public:
  bool IsOpen() const override { return true; }
  std::size_t Write(const void*, std::size_t len) override { return len; }
  void Flush() override {}
};

// Each row ended: the same routes of the fields, in memory and through a
// sink (where the rows go whole, always into room made for them).
TEST(RowsFastPath, WriterRoutesWithEachRowEnded) {
  const std::string store = std::string("2024-01-02,peer,\"q\"") + std::string(64, '.');
  const CSV_FIELD padded[] = {{store.data(), 10}, {store.data() + 11, 4}, {store.data() + 10, 5}};
  InEveryForm([&] {
    for (const bool sink : {false, true}) {
      byteEx buffer;
      CCsvWriter writer;
      writer.EndEachRow(true);
      if (sink)
        writer.Open(DataSinkHandle(new RoutesDiscardingSink), ',', '"', stringEx("\r\n"), 16);
      else
        writer.Open(buffer, ',', '"', stringEx("\r\n"));
      ExpectRoute(FAST_PATH::csv_plain_field, [&] { writer.WriteRow({stringEx("a"), stringEx("b")}, 3); });
      ExpectRoute(FAST_PATH::row_padded_copy, [&] { writer.WritePaddedRow(padded, 2); });
      ExpectRoute(FAST_PATH::csv_padded_quoted, [&] { writer.WritePaddedRow(padded, 3); });
      if (!sink) {
        EXPECT_EQ(Text(writer.GetBuffer()), "a,b\r\n2024-01-02,peer\r\n2024-01-02,peer,\",peer\"\r\n");
      }
    }
  });
}

}  // namespace
