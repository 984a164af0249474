// Stream operators of stringEx and wstringEx, the stream output of 64-bit
// integers, and hash_value.
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "string/basic_buffer.h"
#include "string/buffer_hash.h"
#include "string/buffer_stream.h"

namespace {

using namespace Velk;

template <class T>
std::basic_string<T> Str(const basic_buffer<T>& s) {
  return std::basic_string<T>(s.c_str(), s.length());
}

constexpr auto kGood = std::ios_base::goodbit;
constexpr auto kEof = std::ios_base::eofbit;
constexpr auto kFail = std::ios_base::failbit;
constexpr auto kBad = std::ios_base::badbit;

// The rest of the stream after an extraction.
std::string Rest(std::istringstream& in) {
  in.clear();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- operator>> -------------------------------------------------------------------

struct WordCase {
  const char* input;
  std::streamsize width;
  bool skipws;
  const char* word;
  std::ios_base::iostate state;
  const char* rest;
};

TEST(StreamRead, WordTable) {
  const WordCase cases[] = {
      {"abcdef", 3, true, "abc", kGood, "def"},
      {"abcdef", 0, true, "abcdef", kEof, ""},
      {"abc", 3, true, "abc", kGood, ""},  // the limit is tested before the end
      {"  ab cd", 0, true, "ab", kGood, " cd"},
      {"\tab\ncd", 0, true, "ab", kGood, "\ncd"},
      {"", 0, false, "", kEof | kFail, ""},
      {" x", 0, false, "", kFail, " x"},
      {"x y", 0, false, "x", kGood, " y"},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" width " << c.width);
    std::istringstream in(c.input);
    if (!c.skipws) in >> std::noskipws;
    in.width(c.width);
    stringEx word("previous");
    in >> word;
    EXPECT_EQ(Str(word), c.word);
    EXPECT_EQ(in.rdstate(), c.state);
    EXPECT_EQ(in.width(), 0);
    EXPECT_TRUE(word.is_c_string());
    EXPECT_EQ(Rest(in), c.rest);
  }
}

TEST(StreamRead, FailingSentryKeepsTargetAndResetsWidth) {
  std::istringstream empty("");
  empty.width(9);
  stringEx word("previous");
  empty >> word;
  EXPECT_EQ(empty.rdstate(), kEof | kFail);
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(Str(word), "previous");

  std::istringstream failed("abc");
  failed.setstate(kFail);
  failed.width(4);
  failed >> word;
  EXPECT_EQ(failed.width(), 0);
  EXPECT_EQ(Str(word), "previous");
}

TEST(StreamRead, TargetSharedOrBorrowedIsNotWrittenThrough) {
  stringEx word("shared");
  const stringEx other = word;
  std::istringstream in("fresh");
  in >> word;
  EXPECT_EQ(Str(word), "fresh");
  EXPECT_EQ(Str(other), "shared");

  static const char literal[] = "borrowed";
  stringEx view = stringEx::view(literal);
  std::istringstream again("new");
  again >> view;
  EXPECT_EQ(Str(view), "new");
  EXPECT_STREQ(literal, "borrowed");
}

TEST(StreamRead, WideWordUsesTheLocaleSpaceTest) {
  std::wistringstream in(L"  \u00E9t\u00E9 next");
  wstringEx word;
  in >> word;
  EXPECT_EQ(Str(word), L"\u00E9t\u00E9");
  EXPECT_EQ(in.rdstate(), kGood);
  in >> word;
  EXPECT_EQ(Str(word), L"next");
  EXPECT_EQ(in.rdstate(), kEof);
}

// A stream buffer that hands out a few characters and then throws.
class ThrowingBuffer : public std::streambuf {
 public:
  explicit ThrowingBuffer(const char* text) : text_(text) { setg(text_.data(), text_.data(), text_.data() + text_.size()); }

 protected:
  int_type underflow() override { throw std::runtime_error("device failed"); }
  int_type overflow(int_type) override { throw std::runtime_error("device failed"); }

 private:
  std::string text_;
};

TEST(StreamRead, ExceptionFromTheBufferSetsBadbit) {
  ThrowingBuffer buffer("ab");
  std::istream in(&buffer);
  stringEx word;
  in >> word;
  EXPECT_EQ(Str(word), "ab");
  EXPECT_EQ(in.rdstate(), kBad);

  ThrowingBuffer empty("");
  std::istream nothing(&empty);
  nothing >> std::noskipws >> word;
  EXPECT_EQ(nothing.rdstate(), kBad | kFail);

  ThrowingBuffer masked("x");
  std::istream throwing(&masked);
  throwing.exceptions(kBad);
  EXPECT_THROW(throwing >> word, std::ios_base::failure);
}

// --- getline ------------------------------------------------------------------------

TEST(StreamRead, LineSequence) {
  std::istringstream in("abc\ndef");
  in.width(5);
  stringEx line;
  getline(in, line, '\n');
  EXPECT_EQ(Str(line), "abc");
  EXPECT_EQ(in.rdstate(), kGood);
  getline(in, line, '\n');
  EXPECT_EQ(Str(line), "def");
  EXPECT_EQ(in.rdstate(), kEof);
  getline(in, line, '\n');
  EXPECT_EQ(in.rdstate(), kEof | kFail);
  EXPECT_EQ(Str(line), "def");
  EXPECT_EQ(in.width(), 5);  // getline never touches the width

  std::istringstream lone("\n");
  getline(lone, line, '\n');
  EXPECT_EQ(Str(line), "");
  EXPECT_EQ(lone.rdstate(), kGood);
  EXPECT_EQ(Rest(lone), "");

  std::istringstream empty("");
  getline(empty, line, '\n');
  EXPECT_EQ(empty.rdstate(), kEof | kFail);

  // The delimiter is compared as an unsigned byte; whitespace is kept.
  std::istringstream bytes("  a b\xFFrest");
  getline(bytes, line, '\xFF');
  EXPECT_EQ(Str(line), "  a b");
  EXPECT_EQ(Rest(bytes), "rest");
}

TEST(StreamRead, WideLine) {
  std::wistringstream in(L"\u4E2D\u6587;x");
  wstringEx line;
  getline(in, line, L';');
  EXPECT_EQ(Str(line), L"\u4E2D\u6587");
  getline(in, line, L';');
  EXPECT_EQ(Str(line), L"x");
  EXPECT_EQ(in.rdstate(), kEof);
}

// --- operator<< ---------------------------------------------------------------------

TEST(StreamWrite, WidthFillAndAdjustment) {
  struct Case {
    std::streamsize width;
    std::ios_base::fmtflags adjust;
    const char* out;
  };
  const Case cases[] = {
      {5, std::ios_base::right, "***ab"}, {5, std::ios_base::left, "ab***"},    {5, std::ios_base::internal, "***ab"},
      {5, std::ios_base::fmtflags{}, "***ab"}, {1, std::ios_base::left, "ab"}, {0, std::ios_base::right, "ab"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out.fill('*');
    out.setf(c.adjust, std::ios_base::adjustfield);
    out.width(c.width);
    out << stringEx("ab");
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(out.width(), 0);
    EXPECT_EQ(out.rdstate(), kGood);
  }
  std::ostringstream blank;
  blank.width(4);
  blank << stringEx() << stringEx("|");
  EXPECT_EQ(blank.str(), "    |");

  std::wostringstream wide;
  wide.width(4);
  wide << wstringEx(L"\u00E9") << std::left << std::setw(3) << wstringEx(L"x") << wstringEx(L"|");
  EXPECT_EQ(wide.str(), L"   \u00E9x  |");
}

TEST(StreamWrite, FailingSentryOrDeviceSetsBadbit) {
  std::ostringstream out;
  out.setstate(kFail);
  out << stringEx("ab");
  EXPECT_EQ(out.rdstate(), kFail | kBad);
  EXPECT_EQ(out.str(), "");

  // A device that takes nothing: the write stops, the width is reset.
  struct FullBuffer : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
  } full;
  std::ostream nowhere(&full);
  nowhere.width(5);
  nowhere << stringEx("ab");
  EXPECT_EQ(nowhere.rdstate(), kBad);
  EXPECT_EQ(nowhere.width(), 0);

  ThrowingBuffer buffer("");
  std::ostream device(&buffer);
  device.width(6);
  device << stringEx("ab");
  EXPECT_EQ(device.rdstate(), kBad);
  EXPECT_EQ(device.width(), 6);  // an exception leaves the width
}

// --- 64-bit integers -------------------------------------------------------------------

TEST(StreamWrite, Integers) {
  const auto put = [](auto value, auto setup) {
    std::ostringstream out;
    setup(out);
    out << value;
    return out.str();
  };
  const auto none = [](std::ostream&) {};
  EXPECT_EQ(put(IntText(-255), [](std::ostream& o) { o << std::hex; }), "FF");
  EXPECT_EQ(put(IntText(-255), [](std::ostream& o) { o << std::hex << std::setfill('0') << std::setw(6); }), "0000FF");
  EXPECT_EQ(put(IntText(-255), [](std::ostream& o) { o.setf(std::ios_base::hex | std::ios_base::dec); }), "-255");
  EXPECT_EQ(put(IntText(-255), [](std::ostream& o) { o.unsetf(std::ios_base::basefield); }), "-255");
  EXPECT_EQ(put(IntText(8), [](std::ostream& o) { o << std::oct << std::showbase << std::showpos; }), "10");
  EXPECT_EQ(put(IntText(255), [](std::ostream& o) { o << std::hex << std::nouppercase << std::showbase; }), "FF");
  EXPECT_EQ(put(IntText(INT64_MIN), none), "-9223372036854775808");
  EXPECT_EQ(put(IntText(-12), [](std::ostream& o) { o << std::left << std::setw(5); }), "-12  ");
  EXPECT_EQ(put(UIntText(UINT64_MAX), none), "18446744073709551615");
  EXPECT_EQ(put(UIntText(UINT64_MAX), [](std::ostream& o) { o << std::hex; }), "FFFFFFFFFFFFFFFF");

  // A stream that is not good is left alone.
  std::ostringstream failed;
  failed.setstate(kFail);
  failed << IntText(5);
  EXPECT_EQ(failed.rdstate(), kFail);
  EXPECT_EQ(failed.str(), "");

  // The standard inserters stay unambiguous next to the library's.
  std::ostringstream plain;
  const std::int64_t value = -255;
  const std::uint64_t unsigned_value = 255;
  plain << std::hex << value << ' ' << unsigned_value;
  EXPECT_EQ(plain.str(), "ffffffffffffff01 ff");
}

// --- hash_value ------------------------------------------------------------------------

TEST(Hash, KnownValues) {
  EXPECT_EQ(hash_value(stringEx()), 0xC6A4A7935BD1E995u);
  EXPECT_EQ(hash_value(stringEx("")), 0xC6A4A7935BD1E995u);
  EXPECT_EQ(hash_value(stringEx("abc")), 0x0B7A5CA8884B8E7Fu);
  EXPECT_EQ(hash_value(stringEx("abcdefgh")), 0xEFBB26AB60E2A324u);
  EXPECT_EQ(hash_value(wstringEx(L"abc")), 0x332A184DC724A385u);

  const char bytes[] = "abcdefghijklmnopq";
  for (std::size_t n = 0; n < sizeof bytes; ++n) {
    const byteEx raw(reinterpret_cast<const unsigned char*>(bytes), n);
    EXPECT_EQ(hash_value(stringEx(bytes, n)), hash_value(raw)) << n;
    EXPECT_EQ(hash_value(stringEx::view(bytes, n)), hash_value(raw)) << n;
  }
  // Equal lengths that differ only in the tail's high byte differ.
  EXPECT_NE(hash_value(stringEx("abcdefghijklmnoX")), hash_value(stringEx("abcdefghijklmnoY")));

  std::unordered_set<stringEx> set{stringEx("a"), stringEx("b")};
  EXPECT_EQ(set.count(stringEx::view("a")), 1u);
}

}  // namespace
