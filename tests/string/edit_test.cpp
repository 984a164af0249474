// Editing by position: replace_range, insert, append, erase, resize and
// operator+, with sources inside the own text and the sharing rules.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {
namespace {

// Copies element by element without decoding, so one plain ASCII literal serves as input and
// expected value for both char and wchar_t tests.
template <class T>
std::basic_string<T> Widen(std::string_view text) {
  return std::basic_string<T>(text.begin(), text.end());
}

// Passes an explicit length, so the block is sized to the text. The widened string dies on return,
// so the tests depend on the buffer holding its own copy of the elements.
template <class T>
basic_buffer<T> Make(std::string_view text) {
  const auto wide = Widen<T>(text);
  return basic_buffer<T>(wide.data(), wide.size());
}

// A buffer without elements may have a null data(), so length is tested first and the string
// constructor never gets that pointer.
template <class T>
std::basic_string<T> Str(const basic_buffer<T>& b) {
  return b.length() ? std::basic_string<T>(b.data(), b.length()) : std::basic_string<T>();
}

// An owned text keeps a 0 element behind the last one.
template <class T>
bool Terminated(const basic_buffer<T>& b) {
  // Buffers with no storage and views pass without a look at memory: a view may stop in the middle
  // of another text, where the next element is not 0. A true result therefore proves a terminator
  // only for a text that owns a block.
  return !b.data() || b.is_view() || b.data()[b.length()] == T(0);
}

// Each TYPED_TEST runs once for char and once for wchar_t. The helpers live in a base class that
// depends on T, which is why the tests reach them through this-> and the buffer type through
// TestFixture::B.
template <class T>
class EditTest : public ::testing::Test {
 protected:
  using B = basic_buffer<T>;
  static B Text(std::string_view text) { return Make<T>(text); }
  static std::basic_string<T> W(std::string_view text) { return Widen<T>(text); }
};

using TextTypes = ::testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(EditTest, TextTypes);

// --- Sources inside the own text ----------------------------------------------------

TYPED_TEST(EditTest, PointerSourcesInsideTheText) {
  using B = typename TestFixture::B;
  // The edit is a callable taking the buffer, since its source pointers can only be formed from
  // the text that the loop below creates for that case.
  struct Case {
    const char* text;
    std::function<void(B&)> edit;
    const char* expected;
  };
  // In the first row the source "cde" overlaps the replaced "bc", and the tail "def" has to shift
  // by one: a + cde + def gives "acdedef". Writing or shifting before the source is saved would
  // spoil it. Counts running past the end are cut: append(s.data() + 4, 10) on "abcdef" adds just
  // "ef".
  const std::vector<Case> cases = {
      {"abcdef", [](B& s) { s.replace_range(1, 2, s.data() + 2, 3); }, "acdedef"},
      {"abcdef", [](B& s) { s.replace_range(0, 1, s.data() + 3, 2); }, "debcdef"},
      {"abcdef", [](B& s) { s.replace_range(3, 1, s.data() + 1, 3); }, "abcbcdef"},
      {"abcdef", [](B& s) { s.replace_range(1, 4, s.data() + 2, 2); }, "acdf"},
      {"abcdef", [](B& s) { s.replace_range(2, 1, s.data() + 2, 4); }, "abcdefdef"},
      {"abc", [](B& s) { s.insert(1, s.data() + 1, 2); }, "abcbc"},
      {"abc", [](B& s) { s.insert(1, s.data() + 2, 1); }, "acbc"},
      {"abc", [](B& s) { s.insert(2, s.data(), 3); }, "ababcc"},
      {"abc", [](B& s) { s.insert(1, s); }, "aabcbc"},
      {"abc", [](B& s) { s.append(s); }, "abcabc"},
      {"abcdef", [](B& s) { s.append(s.data() + 4, 10); }, "abcdefef"},
      {"abcdef", [](B& s) { s.append(s.data() + 3); }, "abcdefdef"},
      {"abcdef", [](B& s) { s.append(s.cbegin() + 1, s.cbegin() + 3); }, "abcdefbc"},
      {"abcdef", [](B& s) { s.replace_range(2, npos, s); }, "ababcdef"},
      {"abcdef", [](B& s) { s.replace_range(s.cbegin() + 1, s.cbegin() + 2, s.cbegin() + 3, s.cend()); },
       "adefcdef"},
      {"abcdef", [](B& s) { s.insert(s.cbegin() + 4, s.cbegin(), s.cbegin() + 5); }, "abcdabcdeef"},
  };
  for (const Case& c : cases) {
    B s = this->Text(c.text);  // an exact block: growing moves it
    c.edit(s);
    EXPECT_EQ(Str(s), this->W(c.expected)) << c.text << " -> " << c.expected;
    EXPECT_TRUE(Terminated(s));
  }
}

// A buffer that views the own text is placed before room is made, so a block
// that moves while growing is never read after it was freed.
TYPED_TEST(EditTest, BufferSourcesThatViewTheOwnText) {
  using B = typename TestFixture::B;
  struct Case {
    const char* name;
    std::function<void(B&)> edit;
    const char* expected;
  };
  // A view made with an offset shows the rest of the text, so view(s, 3) is "def" and inserting it
  // at 1 gives a + def + bcdef. The last row builds a view of three elements at offset 4, whose
  // third is the terminator; that one must not become part of the text.
  const std::vector<Case> cases = {
      {"append own view", [](B& s) { s.append(B::view(s, 2)); }, "abcdefcdef"},
      {"append part of own view", [](B& s) { s.append(B::view(s, 1), 2, 2); }, "abcdefde"},
      {"insert own view", [](B& s) { s.insert(1, B::view(s, 3)); }, "adefbcdef"},
      {"replace by own view", [](B& s) { s.replace_range(1, 1, B::view(s, 2)); }, "acdefcdef"},
      {"replace at iterators by own view", [](B& s) { s.replace_range(s.cbegin(), s.cbegin() + 1, B::view(s, 4)); },
       "efbcdef"},
      {"view reaching past the text is cut", [](B& s) { s.append(B::view(s.data() + 4, 3)); }, "abcdefef"},
  };
  // In an exact block (growing moves it) and in a block with room to spare.
  for (const bool roomy : {false, true}) {
    for (const Case& c : cases) {
      B s = this->Text("abcdef");
      // The longest result has 10 elements, so with this room the edit can stay in the same block,
      // where source and destination overlap. Without it the block moves, and the danger is
      // reading the old one.
      if (roomy) s.reserve_text(64);
      c.edit(s);
      EXPECT_EQ(Str(s), this->W(c.expected)) << c.name << (roomy ? ", roomy" : "");
      // The temporary view takes no share in the block, so the edited buffer must end as its sole
      // holder.
      EXPECT_EQ(s.use_count(), 1) << c.name;
      EXPECT_TRUE(Terminated(s)) << c.name;
    }
  }
}

TYPED_TEST(EditTest, BufferSourcesThatShareTheBlock) {
  using B = typename TestFixture::B;
  {
    // A holder of the same block: the writer gets its own copy, the holder
    // keeps the old one.
    B s = this->Text("abcdef");
    // Copying shares the block instead of duplicating it. The append then finds a source with the
    // same data pointer but a separate holder, which must not see the edit.
    B t = s;
    s.append(t);
    EXPECT_EQ(Str(s), this->W("abcdefabcdef"));
    EXPECT_EQ(Str(t), this->W("abcdef"));
    EXPECT_EQ(t.use_count(), 1);
    // The part of s starting at 6 with length 3 is the second "abc", which now lies in a block
    // different from the one t holds.
    t.insert(0, s, 6, 3);
    EXPECT_EQ(Str(t), this->W("abcabcdef"));
  }
  {
    // A view into a block that another holder shares.
    B s = this->Text("abcdef");
    B t = s;
    // The view shows "ef" without holding the block. It stays readable after s moves away only
    // because t still holds that block.
    const B v = B::view(t, 4);
    s.append(v);
    EXPECT_EQ(Str(s), this->W("abcdefef"));
    EXPECT_EQ(Str(t), this->W("abcdef"));
    // Growing t may release the very block v points into, so the source has to be taken over
    // before the old block goes. Do not read v after this call.
    t.append(v);  // t is now the sole owner of the block v shows
    EXPECT_EQ(Str(t), this->W("abcdefef"));
  }
  {
    // An object that is itself a view takes a private copy first; a source
    // reaching past its own length is read from the memory both show.
    const B owner = this->Text("abcdefgh");
    // Here s shows "abcd" and the source shows "cdefgh" of the same memory. Cutting the source to
    // the length of s, as is done for a view of an owned text, would lose "efgh".
    B s = B::view(owner, 0, 4);
    s.append(B::view(owner, 2));
    EXPECT_EQ(Str(s), this->W("abcdcdefgh"));
    EXPECT_EQ(Str(owner), this->W("abcdefgh"));
    EXPECT_FALSE(s.is_view());
  }
}

// --- Which forms with nothing to do keep a shared block shared ----------------------

TYPED_TEST(EditTest, NoOpFormsAndSharing) {
  using B = typename TestFixture::B;
  using T = TypeParam;
  // Static, so the lambdas without a capture can name it. It stands for an empty C string of
  // either element type.
  static const T none[1] = {T(0)};
  const B empty;
  struct Case {
    const char* name;
    std::function<void(B&)> edit;
    bool stays_shared;
  };
  // The append, insert and erase rows must return before they ask for a private block. The
  // replace_range rows with a buffer, pointer, C string or fill count, and resize to the same
  // length, must unshare even though the text stays equal. Replacing an empty iterator range by an
  // empty iterator range is the one replace row that keeps sharing.
  const std::vector<Case> cases = {
      {"append empty buffer", [&](B& s) { s.append(empty); }, true},
      {"append buffer from its end", [](B& s) { s.append(B(s), 6, 3); }, true},
      {"append p, 0", [](B& s) { s.append(s.data(), 0); }, true},
      {"append empty C string", [](B& s) { s.append(none); }, true},
      {"append 0 copies", [](B& s) { s.append(0, 'x'); }, true},
      {"append empty range", [](B& s) { s.append(s.cbegin(), s.cbegin()); }, true},
      {"insert empty buffer", [&](B& s) { s.insert(2, empty); }, true},
      {"insert p, 0", [](B& s) { s.insert(2, s.data(), 0); }, true},
      {"insert empty C string", [](B& s) { s.insert(2, none); }, true},
      {"insert 0 copies", [](B& s) { s.insert(2, 0, 'x'); }, true},
      {"insert 0 copies at iterator", [](B& s) { s.insert(s.cbegin() + 2, 0, 'x'); }, true},
      {"insert empty range at iterator", [](B& s) { s.insert(s.cbegin() + 2, s.cbegin(), s.cbegin()); }, true},
      {"erase at the end", [](B& s) { s.erase(6, 5); }, true},
      {"erase 0", [](B& s) { s.erase(2, 0); }, true},
      {"erase iterator at the end", [](B& s) { EXPECT_EQ(s.erase(s.cend()), s.cend()); }, true},
      {"erase empty range", [](B& s) { s.erase(s.cbegin() + 1, s.cbegin() + 1); }, true},
      {"replace empty range by empty range",
       [](B& s) { s.replace_range(s.cbegin() + 1, s.cbegin() + 1, s.cbegin(), s.cbegin()); }, true},
      {"replace 0 by p, 0", [](B& s) { s.replace_range(2, 0, s.data(), 0); }, false},
      {"replace 0 by empty C string", [](B& s) { s.replace_range(2, 0, none); }, false},
      {"replace 0 by empty buffer", [&](B& s) { s.replace_range(2, 0, empty); }, false},
      {"replace at the end by empty buffer part", [](B& s) { s.replace_range(6, 3, B(s), 6, 1); }, false},
      {"replace 0 by 0 copies", [](B& s) { s.replace_range(2, 0, 0, 'x'); }, false},
      {"replace empty range by p, 0", [](B& s) { s.replace_range(s.cbegin(), s.cbegin(), s.data(), 0); }, false},
      {"replace empty range by empty C string", [](B& s) { s.replace_range(s.cbegin(), s.cbegin(), none); }, false},
      {"replace empty range by 0 copies", [](B& s) { s.replace_range(s.cbegin(), s.cbegin(), 0, 'x'); }, false},
      {"resize to the length", [](B& s) { s.resize(6); }, false},
  };
  for (const Case& c : cases) {
    B s = this->Text("abcdef");
    const B other = s;
    c.edit(s);
    EXPECT_EQ(Str(s), this->W("abcdef")) << c.name;
    EXPECT_TRUE(Terminated(s)) << c.name;
    EXPECT_EQ(Str(other), this->W("abcdef")) << c.name;
    // Equal pointers and a count of 2 show that nothing was copied. Temporary holders such as B(s)
    // in some rows are gone by now, so they do not raise the count.
    if (c.stays_shared) {
      EXPECT_EQ(s.data(), other.data()) << c.name;
      EXPECT_EQ(s.use_count(), 2) << c.name;
    } else {
      EXPECT_NE(s.data(), other.data()) << c.name;
      EXPECT_EQ(s.use_count(), 1) << c.name;
      EXPECT_EQ(other.use_count(), 1) << c.name;
    }
  }
}

// --- Counts, iterators and growth --------------------------------------------------------

TYPED_TEST(EditTest, CountsAreCutToTheText) {
  using B = typename TestFixture::B;
  B s = this->Text("abcdef");
  s.erase(4, npos);
  EXPECT_EQ(Str(s), this->W("abcd"));
  s.replace_range(1, npos, this->Text("XY"));
  EXPECT_EQ(Str(s), this->W("aXY"));
  // The offset and count apply to the source: from "0123" at 1 the whole rest "123" is taken, and
  // npos is cut to 3. The insert below likewise takes "23" although it asks for 100.
  s.append(this->Text("0123"), 1, npos);
  EXPECT_EQ(Str(s), this->W("aXY123"));
  s.insert(0, this->Text("0123"), 2, 100);
  EXPECT_EQ(Str(s), this->W("23aXY123"));
  s.replace_range(s.cbegin() + 6, s.cbegin() + 6 + 100, 2, '-');
  EXPECT_EQ(Str(s), this->W("23aXY1--"));
  EXPECT_TRUE(Terminated(s));
}

TYPED_TEST(EditTest, IteratorsPointIntoTheStorageAfterTheCall) {
  using B = typename TestFixture::B;
  using T = TypeParam;
  B s = this->Text("abc");
  const B holder = s;  // the insert has to take a block of its own
  // Kept for comparison. The holder keeps the old block allocated, so the new block cannot land on
  // the same address and the inequality below is reliable.
  const T* before = s.data();
  const auto it = s.insert(s.cbegin() + 1, 'x');
  EXPECT_EQ(it, s.data() + 1);
  EXPECT_EQ(*it, T('x'));
  EXPECT_NE(s.data(), before);
  EXPECT_EQ(Str(s), this->W("axbc"));
  // Without a value the insert puts in a 0 element. It counts as text, so the length goes from 4
  // to 5, and a further 0 still ends the block.
  EXPECT_EQ(*s.insert(s.cend()), T(0));
  EXPECT_EQ(s.length(), 5u);

  B t = this->Text("abcd");
  const B shared = t;
  // The erase has to leave the shared block first, so the returned iterator must be worked out
  // from the new block and not from the argument.
  const auto at = t.erase(t.cbegin() + 1);
  EXPECT_EQ(at, t.data() + 1);
  EXPECT_EQ(Str(t), this->W("acd"));
  EXPECT_EQ(Str(shared), this->W("abcd"));
  // By now t is the sole owner and shrinking keeps its block, so data() is the same whichever
  // operand is evaluated first.
  EXPECT_EQ(t.erase(t.cbegin(), t.cbegin() + 2), t.data());
  EXPECT_EQ(Str(t), this->W("d"));
  t.replace_range(t.cbegin(), t.cbegin() + 1, t.cbegin(), t.cbegin());  // empty source: erase
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(Terminated(t));
}

TYPED_TEST(EditTest, Resize) {
  using B = typename TestFixture::B;
  using T = TypeParam;
  {
    B s = this->Text("abcdef");
    const B other = s;
    s.resize(6);
    EXPECT_EQ(s.capacity(), 7u);  // exactly length + 1
    EXPECT_NE(s.data(), other.data());
  }
  {
    B s = this->Text("ab");
    s.resize(5, 'x');
    EXPECT_EQ(Str(s), this->W("abxxx"));
  }
  {
    B s = this->Text("abc");
    // Shrinking has to write a new terminator at index 1, where 'b' stood.
    s.resize(1);
    EXPECT_EQ(Str(s), this->W("a"));
    EXPECT_EQ(s.data()[1], T(0));
  }
  {
    B s = this->Text("ab");
    // Without a fill value the added elements are 0, and they belong to the length; the terminator
    // comes after them at index 4.
    s.resize(4);
    ASSERT_EQ(s.length(), 4u);
    EXPECT_EQ(s.data()[2], T(0));
    EXPECT_EQ(s.data()[3], T(0));
    EXPECT_TRUE(Terminated(s));
  }
  {
    B s;
    // Even a length of 0 makes a buffer without storage allocate one element for the terminator.
    // The capacity check is what proves this, since Terminated also accepts a null pointer.
    s.resize(0);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 1u);
    EXPECT_TRUE(Terminated(s));
  }
}

TYPED_TEST(EditTest, AppendGrowsByTheRoundingRule) {
  using B = typename TestFixture::B;
  using T = TypeParam;
  // The first block holds 31 one-byte elements or 7 wider ones, terminator included. For char: "a"
  // gives capacity 31, 29 more make length 30 and fill it, and the next element needs 32 and gets
  // 63. For wchar_t the steps are 7, length 6, then 15.
  constexpr std::size_t mask = sizeof(T) == 1 ? 31 : 7;
  B s;
  const T piece[2] = {T('a'), T(0)};
  s.append(piece);
  EXPECT_EQ(s.capacity(), mask);
  s.append(mask - 2, 'b');  // fills the block: length + 1 = capacity
  EXPECT_EQ(s.capacity(), mask);
  s.append(piece);
  EXPECT_EQ(s.capacity(), 2 * mask + 1);
  EXPECT_EQ(s.length(), mask);
  EXPECT_TRUE(Terminated(s));
}

TYPED_TEST(EditTest, NoRoomLeavesTheObjectAsItWas) {
  using B = typename TestFixture::B;
  B s = this->Text("abc");
  const B other = s;
  // The size must be refused before s gives up its share or writes anything. The unchanged data
  // pointer and the count of 2 below would show a copy made too early.
  EXPECT_THROW(s.append(npos, 'x'), std::bad_alloc);
  EXPECT_THROW(s.insert(1, npos - 1, 'x'), std::bad_alloc);
  EXPECT_THROW(s.replace_range(0, 1, npos, 'x'), std::bad_alloc);
  EXPECT_EQ(Str(s), this->W("abc"));
  EXPECT_EQ(s.data(), other.data());
  EXPECT_EQ(s.use_count(), 2);
}

TYPED_TEST(EditTest, AViewIsCopiedBeforeItIsEdited) {
  using B = typename TestFixture::B;
  const B owner = this->Text("abcdef");
  // The view shows "bcd", so erasing its first element leaves "cd" in a private copy, and the
  // viewed text must keep all six elements.
  B s = B::view(owner, 1, 3);
  s.erase(0, 1);
  EXPECT_EQ(Str(s), this->W("cd"));
  EXPECT_FALSE(s.is_view());
  EXPECT_TRUE(Terminated(s));
  EXPECT_EQ(Str(owner), this->W("abcdef"));

  B t = B::view(owner, 0, 2);
  t.replace_range(0, 1, t.data() + 1, 1);  // a pointer into the viewed memory
  EXPECT_EQ(Str(t), this->W("bb"));
  EXPECT_EQ(Str(owner), this->W("abcdef"));
}

TYPED_TEST(EditTest, AssignViewOfTheOwnBlock) {
  using B = typename TestFixture::B;
  B s = this->Text("abcdef");
  const auto* block = s.data();
  // The buffer turns into a view of the block it owned and must let go of it without freeing it,
  // or the next reads would touch released memory. A view reports a use count of 0 and max_size()
  // as its capacity.
  s.assign_view(block, 3);
  EXPECT_TRUE(s.is_view());
  EXPECT_EQ(s.use_count(), 0);
  EXPECT_EQ(Str(s), this->W("abc"));
  EXPECT_EQ(s.capacity(), B::max_size());
  // Has to stay behind the last read through s, which goes on pointing at this memory until it is
  // destroyed.
  std::free(const_cast<typename B::value_type*>(block));  // nobody frees it now
}

TEST(EditOperatorPlus, OneExactBlock) {
  const stringEx empty;
  // Joining two empty buffers still yields an owned block with just a terminator, so the result
  // never has a null data().
  const stringEx sum = empty + empty;
  EXPECT_EQ(sum.length(), 0u);
  EXPECT_EQ(sum.capacity(), 1u);
  ASSERT_NE(sum.data(), nullptr);
  EXPECT_EQ(sum.data()[0], '\0');
  EXPECT_EQ(sum.use_count(), 1);

  const stringEx a("abc");
  // An empty right side must not turn into a shared copy of the left one: the pointers differ and
  // a keeps a count of 1.
  const stringEx both = a + stringEx();
  EXPECT_EQ(Str(both), "abc");
  EXPECT_NE(both.data(), a.data());
  EXPECT_EQ(a.use_count(), 1);
  const stringEx joined = a + stringEx::view("defg");
  EXPECT_EQ(Str(joined), "abcdefg");
  // Three and four elements plus the terminator, with no rounding up.
  EXPECT_EQ(joined.capacity(), 8u);
  EXPECT_TRUE(Terminated(joined));
}

// byteEx keeps no terminator: its edits reserve the length alone.
TEST(EditBytes, NoTerminatorRoom) {
  const unsigned char raw[] = {1, 2, 3, 4};
  byteEx b(raw, 4);
  ASSERT_EQ(b.capacity(), 4u);
  const unsigned char* block = b.data();
  b.erase(0, 1);
  // After the erase, 2 3 4 plus the appended 1 fill all four places. The block can stay only
  // because no room is asked for a terminator.
  b.append(raw, 1);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.capacity(), 4u);
  // The source inside the own text is 4 1, so 2 4 1 3 4 1 results. The next line replaces the
  // leading 2 by two 9s, which makes the seven bytes expected below.
  b.insert(1, b.data() + 2, 2);
  b.replace_range(0, 1, 2, 9);
  const unsigned char expected[] = {9, 9, 4, 1, 3, 4, 1};
  ASSERT_EQ(b.length(), sizeof expected);
  EXPECT_EQ(std::memcmp(b.data(), expected, sizeof expected), 0);
  b.resize(2);
  EXPECT_EQ(b.length(), 2u);
}

// --- Randomized differential test against std::basic_string --------------------------

template <class T>
class RandomEdits {
 public:
  using B = basic_buffer<T>;
  using S = std::basic_string<T>;

  // All random choices come from this one generator, so adding, removing or reordering a Pick call
  // changes every later round for a given seed.
  explicit RandomEdits(std::uint32_t seed) : rng_(seed) {}

  // Each round puts the buffer in a random ownership state, then applies one edit to it and to the
  // std::basic_string model. Stopping at the first failure matters, as later rounds would start
  // from texts that no longer agree. Texts above 300 elements are dropped to keep rounds short.
  void Run(int rounds) {
    for (round_ = 0; round_ < rounds; ++round_) {
      if (Pick(0, 20) == 0 || ref_.size() > 300) Restart();
      Prepare();
      EditOnce();
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  // Both ends are included, so Pick(0, 3) has four outcomes; lo must not exceed hi.
  std::size_t Pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  T Element() {
    const std::size_t r = Pick(0, 25);
    // About a quarter of the wide elements do not fit in one byte, so code that handles only the
    // low byte shows up. No element made here is 0; zeros enter the text through resize.
    if constexpr (sizeof(T) > 1)
      if (Pick(0, 3) == 0) return static_cast<T>(0x4E00 + r);
    return static_cast<T>('a' + r);
  }
  S Text(std::size_t n) {
    S text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(Element());
    return text;
  }
  // A count within [0, max + 2], sometimes npos.
  std::size_t Count(std::size_t max) { return Pick(0, 9) == 0 ? npos : Pick(0, max + 2); }

  void Restart() {
    ref_ = Text(Pick(0, 12));
    s_ = B(ref_.data(), ref_.size());
  }

  // Puts the object in a random state: as is, shared with a keeper, an exact
  // block (the next growth moves it), or a view of another buffer.
  void Prepare() {
    // Releases the keeper of the round before, so a share seen later comes from this round alone.
    keeper_ = B();
    switch (Pick(0, 3)) {
      case 1:
        keeper_ = s_;
        break;
      case 2:
        s_ = B(ref_.data(), ref_.size());
        break;
      case 3: {
        B fresh(ref_.data(), ref_.size());
        // A former round may have left s_ as a view of the old viewed_ block. The swap hands that
        // block to fresh, which lives to the end of this scope, after s_ has been pointed at the
        // new one.
        viewed_.swap(fresh);  // the old block lives until s_ lets go of it
        s_ = B::view(viewed_.data(), viewed_.length());
        break;
      }
      default:
        break;
    }
    viewed_ref_ = Str(viewed_);
  }

  // A buffer source of one kind; `text` is what it holds before the edit.
  struct BufferSource {
    // The source pointer may refer to a member of the same object, so a filled BufferSource must
    // not be copied or moved.
    B own, holder, view;
    const B* src = nullptr;
    S text;
  };
  // Covers an unrelated buffer, the edited object itself, a view of its text, another holder of
  // its block, a view through that holder and an empty buffer. The text is recorded before the
  // edit because the source itself may change with it.
  void MakeBufferSource(BufferSource& b) {
    const std::size_t off = Pick(0, ref_.size());
    const std::size_t n = Pick(0, ref_.size() - off);
    switch (Pick(0, 5)) {
      case 0:
        b.text = Text(Pick(0, 20));
        b.own = B(b.text.data(), b.text.size());
        b.src = &b.own;
        return;
      case 1:
        b.src = &s_;
        b.text = ref_;
        return;
      case 2:
        b.view = B::view(s_, off, n);
        b.src = &b.view;
        b.text = ref_.substr(off, n);
        return;
      case 3:
        b.holder = s_;
        b.src = &b.holder;
        b.text = ref_;
        return;
      case 4:
        b.holder = s_;
        b.view = B::view(b.holder, off, n);
        b.src = &b.view;
        b.text = ref_.substr(off, n);
        return;
      default:
        b.src = &b.own;
        return;
    }
  }

  // A pointer source: outside, or inside the text with a count that may run
  // past it (`text` is what it stands for, `n` the count passed).
  struct PointerSource {
    S outside;
    const T* p = nullptr;
    std::size_t n = 0;
    S text;
  };
  // With an overrun the count passed can exceed what is left, while substr cuts the model: in
  // "abcdef" offset 4 and count 5 stand for "ef". Iterator pairs pass false, as their end must lie
  // within the text. Pointers into s_ hold only until the edit.
  void MakePointerSource(PointerSource& ps, bool may_overrun) {
    if (ref_.empty() || Pick(0, 2) == 0) {
      ps.outside = Text(Pick(0, 20));
      ps.p = ps.outside.data();
      ps.n = ps.outside.size();
      ps.text = ps.outside;
      return;
    }
    const std::size_t off = Pick(0, ref_.size() - 1);
    ps.p = s_.data() + off;
    ps.n = Pick(0, ref_.size() - off + (may_overrun ? 4 : 0));
    ps.text = ref_.substr(off, ps.n);
  }
  // A C string: outside, or a suffix of the own text.
  void MakeCString(PointerSource& ps) {
    if (ref_.empty() || Pick(0, 2) == 0) {
      ps.outside = Text(Pick(0, 20));
      ps.p = ps.outside.c_str();
      ps.text = ps.outside;
      return;
    }
    const std::size_t off = Pick(0, ref_.size() - 1);
    ps.p = s_.data() + off;
    // The text may contain zeros from resize, and a C string ends at the first one: a suffix "ab",
    // 0, "c" stands for "ab" only. Without inner zeros the scan ends at the terminator, which a
    // view in s_ also reaches because it spans all of viewed_.
    ps.text = ref_.substr(off, std::char_traits<T>::length(ps.p));
  }

  void EditOnce() {
    const S before = ref_;
    const std::size_t len = ref_.size();
    const std::size_t pos = Pick(0, len);
    const std::size_t count = Count(len - pos);
    // The model and the iterator pair use the count cut to the text, while the position forms get
    // the raw one, so the buffer has to do that cutting itself. With length 6, pos 4 and count
    // npos, k is 2.
    const std::size_t k = std::min(count, len - pos);
    const T* first = s_.cbegin() + pos;
    const T* last = first + k;
    const std::size_t n = Pick(0, 6);
    const T c = Element();
    BufferSource bs;
    PointerSource ps;
    const int op = static_cast<int>(Pick(0, 27));
    std::size_t spos = 0, scount = 0;
    auto buffer = [&] { MakeBufferSource(bs); };
    // Returns the expected part as a separate string, taken before the edit, since the source can
    // be s_ itself. The raw scount may be too large or npos; substr cuts it for the model.
    auto buffer_part = [&] {
      MakeBufferSource(bs);
      spos = Pick(0, bs.text.size());
      scount = Count(bs.text.size() - spos);
      return bs.text.substr(spos, scount);
    };
    switch (op) {
      case 0:
        buffer();
        s_.replace_range(pos, count, *bs.src);
        ref_.replace(pos, k, bs.text);
        break;
      case 1: {
        const S part = buffer_part();
        s_.replace_range(pos, count, *bs.src, spos, scount);
        ref_.replace(pos, k, part);
        break;
      }
      case 2:
        MakePointerSource(ps, true);
        s_.replace_range(pos, count, ps.p, ps.n);
        ref_.replace(pos, k, ps.text);
        break;
      case 3:
        MakeCString(ps);
        s_.replace_range(pos, count, ps.p);
        ref_.replace(pos, k, ps.text);
        break;
      case 4:
        s_.replace_range(pos, count, n, c);
        ref_.replace(pos, k, n, c);
        break;
      case 5:
        buffer();
        s_.replace_range(first, last, *bs.src);
        ref_.replace(pos, k, bs.text);
        break;
      case 6:
        MakePointerSource(ps, true);
        s_.replace_range(first, last, ps.p, ps.n);
        ref_.replace(pos, k, ps.text);
        break;
      case 7:
        MakeCString(ps);
        s_.replace_range(first, last, ps.p);
        ref_.replace(pos, k, ps.text);
        break;
      case 8:
        s_.replace_range(first, last, n, c);
        ref_.replace(pos, k, n, c);
        break;
      case 9:
        MakePointerSource(ps, false);
        s_.replace_range(first, last, ps.p, ps.p + ps.n);
        ref_.replace(pos, k, ps.text);
        break;
      case 10:
        buffer();
        s_.insert(pos, *bs.src);
        ref_.insert(pos, bs.text);
        break;
      case 11: {
        const S part = buffer_part();
        s_.insert(pos, *bs.src, spos, scount);
        ref_.insert(pos, part);
        break;
      }
      case 12:
        MakePointerSource(ps, true);
        s_.insert(pos, ps.p, ps.n);
        ref_.insert(pos, ps.text);
        break;
      case 13:
        MakeCString(ps);
        s_.insert(pos, ps.p);
        ref_.insert(pos, ps.text);
        break;
      case 14:
        s_.insert(pos, n, c);
        ref_.insert(pos, n, c);
        break;
      case 15: {
        const auto it = s_.insert(first, c);
        ref_.insert(pos, 1, c);
        // Compared with data() read after the call, because the insert may have moved the text to
        // another block.
        EXPECT_EQ(it, s_.data() + pos);
        break;
      }
      case 16:
        s_.insert(first, n, c);
        ref_.insert(pos, n, c);
        break;
      case 17:
        MakePointerSource(ps, false);
        s_.insert(first, ps.p, ps.p + ps.n);
        ref_.insert(pos, ps.text);
        break;
      case 18:
        buffer();
        s_.append(*bs.src);
        ref_.append(bs.text);
        break;
      case 19: {
        const S part = buffer_part();
        s_.append(*bs.src, spos, scount);
        ref_.append(part);
        break;
      }
      case 20:
        MakePointerSource(ps, true);
        s_.append(ps.p, ps.n);
        ref_.append(ps.text);
        break;
      case 21:
        MakeCString(ps);
        s_.append(ps.p);
        ref_.append(ps.text);
        break;
      case 22:
        s_.append(n, c);
        ref_.append(n, c);
        break;
      case 23:
        MakePointerSource(ps, false);
        s_.append(ps.p, ps.p + ps.n);
        ref_.append(ps.text);
        break;
      case 24:
        s_.erase(pos, count);
        ref_.erase(pos, k);
        break;
      case 25: {
        const auto it = s_.erase(first);
        if (pos < len) ref_.erase(pos, 1);
        // Erasing at the end does nothing and returns the iterator it was given; otherwise the
        // result must point into the storage held after the call. The range form below follows the
        // same rule for an empty range.
        EXPECT_EQ(it, pos < len ? s_.data() + pos : first);
        break;
      }
      case 26: {
        const auto it = s_.erase(first, last);
        ref_.erase(pos, k);
        EXPECT_EQ(it, k ? s_.data() + pos : first);
        break;
      }
      default: {
        // Reaches from 0 to six past the length, so shrinking, keeping and growing all occur.
        const std::size_t size = Pick(0, len + 6);
        if (Pick(0, 1)) {
          s_.resize(size);
          ref_.resize(size);
        } else {
          s_.resize(size, c);
          ref_.resize(size, c);
        }
        break;
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round_ << ", op " << op);
    ASSERT_EQ(Str(s_), ref_);
    ASSERT_TRUE(Terminated(s_));
    // A changed text must sit in a block of its own. When the text is equal to before, nothing is
    // asked about ownership, since some edits with nothing to do may leave the buffer shared or a
    // view.
    if (ref_ != before) {
      EXPECT_FALSE(s_.is_view());
      EXPECT_EQ(s_.use_count(), 1);
    }
    // Other holders and viewed memory never change.
    if (keeper_.data()) {
      EXPECT_EQ(Str(keeper_), before);
    }
    if (bs.holder.data()) {
      EXPECT_EQ(Str(bs.holder), before);
    }
    EXPECT_EQ(Str(viewed_), viewed_ref_);
  }

  std::mt19937 rng_;
  int round_ = 0;
  B s_, keeper_, viewed_;
  // ref_ is the model that s_ must equal after every edit, and viewed_ref_ is the snapshot that
  // shows whether an edit wrote through a view.
  S ref_, viewed_ref_;
};

// The fixed seed repeats the same sequence on each run with the same standard library, so the
// round and op in a failure message can be reached again.
TEST(EditRandom, NarrowAgainstStdString) { RandomEdits<char>(20240611u).Run(40000); }
TEST(EditRandom, WideAgainstStdWstring) { RandomEdits<wchar_t>(77u).Run(40000); }

}  // namespace
}  // namespace Velk
