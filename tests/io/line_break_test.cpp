// Line breaks: the platform's, and the one a text or a seekable source uses.
#include <gtest/gtest.h>

#include <string>

#include "io/line_break.h"
#include "io/mem_source.h"
#include "string/heap_calls.h"

namespace {

using namespace Velk;

std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }
std::wstring WStr(const wstringEx& s) { return std::wstring(s.data() ? s.data() : L"", s.length()); }
byteEx Bytes(const std::string& s) { return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

TEST(LineBreak, ThePlatformLineEndIsABorrowedLineFeed) {
  const stringEx line_end = GetLineBreak();
  EXPECT_EQ(Str(line_end), "\n");
  EXPECT_TRUE(line_end.is_view());
}

TEST(LineBreak, DetectedFromTheCountsOfCrLfAndPairs) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", "\n"},
      {"no break at all", "\n"},
      {"a\r\nb\r\n", "\r\n"},
      {"a\rb\r", "\r"},
      {"a\nb\n", "\n"},
      {"a\r\nb\n", "\n"},  // CR 1, LF 2, pairs 1
      {"a\r\nb\r", "\r"},  // CR 2, LF 1, pairs 1
      {"\n\r", "\n"},      // an LF before a CR is no pair
      {"\r\r\n", "\r"},    // CR 2, LF 1, pairs 1
      {"x\r\n", "\r\n"},
      {std::string("\0\r\n\0", 4), "\r\n"},
  };
  for (const auto& c : cases) {
    const stringEx found = DetectLineBreak(stringEx(c.text.data(), c.text.size()));
    EXPECT_EQ(Str(found), c.expected) << c.text;
    EXPECT_TRUE(found.is_view());
    // The wide form counts the same on the same text widened.
    const std::wstring wide(c.text.begin(), c.text.end());
    const wstringEx wide_found = DetectLineBreak(wstringEx(wide.data(), wide.size()));
    EXPECT_EQ(WStr(wide_found), std::wstring(c.expected.begin(), c.expected.end())) << c.text;
    EXPECT_TRUE(wide_found.is_view());
  }
  // Wide characters whose low byte is CR or LF are not line breaks.
  EXPECT_EQ(WStr(DetectLineBreak(wstringEx(L"a\u010d\u010ab\r"))), L"\r");
}

TEST(LineBreak, TheWidePlatformLineEnd) {
  const wstringEx line_end = GetLineBreak<wchar_t>();
  EXPECT_EQ(WStr(line_end), L"\n");
  EXPECT_TRUE(line_end.is_view());
  EXPECT_EQ(Str(GetLineBreak<char>()), "\n");
}

// A memory source whose reads or position fail on demand.
class FailingSource : public CMemSource {
 public:
  using CMemSource::CMemSource;
  std::size_t Read(void* dst, std::size_t len) override {
    if (fail_read) throw 1;
    return CMemSource::Read(dst, len);
  }
  std::int64_t GetCurrentPos() override {
    if (fail_position) throw 2;
    return CMemSource::GetCurrentPos();
  }
  bool fail_read = false, fail_position = false;
};

TEST(LineBreak, ASourceIsProbedFromItsPositionWhichIsPutBack) {
  // 8192 bytes without a break, then CR LF pairs.
  const std::string text = std::string(8192, 'x') + "\r\n\r\n";
  CMemSource source(Bytes(text));
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\n");  // 0 probes 8192 bytes
  EXPECT_EQ(source.GetCurrentPos(), 0);
  EXPECT_EQ(Str(DetectLineBreak(source, 8194)), "\r\n");
  EXPECT_EQ(source.GetCurrentPos(), 0);

  // Not at the start: the probe begins there and the position comes back.
  source.SeekBegin(8000);
  EXPECT_EQ(Str(DetectLineBreak(source, 100)), "\n");
  EXPECT_EQ(source.GetCurrentPos(), 8000);
  source.SeekBegin(8190);
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\r\n");
  EXPECT_EQ(source.GetCurrentPos(), 8190);

  // Nothing left to read.
  source.SeekEnd(0);
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\n");
  EXPECT_EQ(source.GetCurrentPos(), static_cast<std::int64_t>(text.size()));
}

TEST(LineBreak, AFailingSourceGivesTheLineFeed) {
  FailingSource source(Bytes("a\r\nb\r\n"));
  source.SeekBegin(1);
  source.fail_read = true;
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\n");
  EXPECT_EQ(source.GetCurrentPos(), 1);
  source.fail_read = false;
  source.fail_position = true;
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\n");
  source.fail_position = false;
  EXPECT_EQ(source.GetCurrentPos(), 1);
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\r\n");
}

// The probe's block cannot be had (the heap call fails): the line feed,
// the source where it was and nothing read.
TEST(LineBreak, AProbeWithoutItsBlockGivesTheLineFeed) {
  CMemSource source(Bytes("a\r\nb\r\n"));
  source.SeekBegin(1);
  IMPL::ArmHeapFault(1);
  const stringEx found = DetectLineBreak(source, 0);
  EXPECT_EQ(IMPL::HeapFaultsMade(), 1u);
  IMPL::DisarmHeapFault();
  EXPECT_EQ(Str(found), "\n");
  EXPECT_EQ(source.GetCurrentPos(), 1);
  EXPECT_EQ(Str(DetectLineBreak(source, 0)), "\r\n");
}

byteEx WideBytes(const std::wstring& s) {
  return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size() * sizeof(wchar_t));
}

TEST(LineBreak, AWideSourceIsReadInUnitsOfFourBytes) {
  // 4096 units (16384 bytes) without a break, then CR LF pairs.
  const std::wstring text = std::wstring(4096, L'x') + L"\r\n\r\n";
  CMemSource source(WideBytes(text));
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(source, 0)), L"\n");  // 0 probes 16384 bytes
  EXPECT_EQ(source.GetCurrentPos(), 0);
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(source, 16384 + 8)), L"\r\n");
  EXPECT_EQ(source.GetCurrentPos(), 0);
  source.SeekBegin(16380);
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(source, 0)), L"\r\n");
  EXPECT_EQ(source.GetCurrentPos(), 16380);
  // The narrow form through the same entry.
  CMemSource narrow(Bytes("a\rb\r"));
  EXPECT_EQ(Str(DetectLineBreak<char>(narrow, 0)), "\r");

  // A part of a unit at the end of the probe is not counted.
  CMemSource split(WideBytes(L"\r\n"));
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(split, 6)), L"\r");
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(split, 3)), L"\n");
  EXPECT_EQ(split.GetCurrentPos(), 0);

  FailingSource failing(WideBytes(L"a\rb\r"));
  failing.fail_read = true;
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(failing, 0)), L"\n");
  failing.fail_read = false;
  EXPECT_EQ(WStr(DetectLineBreak<wchar_t>(failing, 0)), L"\r");
}

}  // namespace
