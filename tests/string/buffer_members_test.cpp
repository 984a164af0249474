// basic_buffer construction, assignment, access, capacity and views, and
// the writers' rule that a borrowed view is copied before it is written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"

using namespace Velk;

namespace {

// --- Room taken by each member ---------------------------------------------------

struct RoomCase {
  // Shown by SCOPED_TRACE, so that a failed check names the row it came from.
  const char* member;
  std::function<void(stringEx&)> call;
  std::size_t shared_capacity;  // starting as one of two holders of "abcdefghij"
  std::size_t grown_capacity;   // starting as sole owner of "abcdefghij", capacity 100
  std::size_t length;           // afterwards, in both cases
  // False where the call replaces or gives up the old text. The length does not tell:
  // reserve_discard(101) leaves length 10 over elements that need not be the old ones.
  bool keeps_content;
};

// The rounding forms turn 101 into 127, one less than a multiple of 32; from a capacity of 100
// they take one and a half times that, 150, because it is more. The exact forms give 101, and the
// exact text forms 102, with room for the terminator. A change of the growth rule alters these
// columns and the sequences in the storage tests together.
TEST(BufferRoom, EachMemberTakesItsRoom) {
  const RoomCase cases[] = {
      {"reserve", [](stringEx& s) { s.reserve(101); }, 127, 150, 10, true},
      {"reserve_exact", [](stringEx& s) { s.reserve_exact(101); }, 101, 101, 10, true},
      {"reserve_discard", [](stringEx& s) { s.reserve_discard(101); }, 101, 101, 10, false},
      {"reserve_text", [](stringEx& s) { s.reserve_text(101); }, 127, 150, 10, true},
      {"reserve_text_exact", [](stringEx& s) { s.reserve_text_exact(101); }, 102, 102, 10, true},
      {"reserve_text_owned", [](stringEx& s) { s.reserve_text_owned(101); }, 102, 102, 10, true},
      {"reserve_text_discard", [](stringEx& s) { s.reserve_text_discard(101); }, 102, 102, 0, false},
      {"reserve_text_discard_owned", [](stringEx& s) { s.reserve_text_discard_owned(101); }, 102, 102, 0, false},
      {"reserve_text_discard_rounded", [](stringEx& s) { s.reserve_text_discard_rounded(101); }, 127, 150, 0, false},
      {"terminate", [](stringEx& s) { s.terminate(); }, 11, 100, 10, true},
      {"commit_length", [](stringEx& s) { s.commit_length(5); }, 6, 100, 5, true},
      {"set_length_reserve", [](stringEx& s) { s.set_length_reserve(5); }, 31, 100, 5, true},
      {"set_length_terminated", [](stringEx& s) { s.set_length_terminated(5); }, 6, 100, 5, true},
      {"push_back", [](stringEx& s) { s.push_back('k'); }, 31, 100, 11, true},
      {"pop_back", [](stringEx& s) { s.pop_back(); }, 31, 100, 9, true},
      {"operator=(c)", [](stringEx& s) { s = 'z'; }, 2, 100, 1, false},
      {"assign_fill", [](stringEx& s) { s.assign_fill(5, 'z'); }, 6, 100, 5, false},
      {"assign", [](stringEx& s) { s.assign("vwxyz"); }, 6, 100, 5, false},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.member);
    stringEx shared("abcdefghij");
    // The second holder forces the call onto a new block, so the capacity checked is the one
    // chosen for that block. This holder must still read the old text afterwards.
    const stringEx other = shared;
    c.call(shared);
    EXPECT_EQ(shared.capacity(), c.shared_capacity);
    EXPECT_EQ(shared.length(), c.length);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_STREQ(other.c_str(), "abcdefghij");
    if (c.keeps_content) {
      // push_back ends at length 11, one more than the old text, so the comparison stops at 10
      // elements.
      EXPECT_EQ(std::memcmp(shared.data(), "abcdefghij", std::min<std::size_t>(c.length, 10)), 0);
    }

    stringEx sole("abcdefghij");
    // One holder and exactly 100 elements of room: calls that need less leave the capacity at 100,
    // and the requests for 101 outgrow it by one.
    sole.reserve_exact(100);
    c.call(sole);
    EXPECT_EQ(sole.capacity(), c.grown_capacity);
    if (c.keeps_content) {
      EXPECT_EQ(std::memcmp(sole.data(), "abcdefghij", std::min<std::size_t>(c.length, 10)), 0);
    }
  }
}

// The rounding works in bytes: 31 narrow elements or 7 wide ones, plus one more of the same kind,
// both make 32 bytes.
TEST(BufferRoom, GrowthOfTheEmptyObject) {
  stringEx s;
  s.push_back('a');
  EXPECT_EQ(s.capacity(), 31u);
  wstringEx w;
  w.push_back(L'a');
  EXPECT_EQ(w.capacity(), 7u);
  byteEx b;
  b.reserve(1);
  EXPECT_EQ(b.capacity(), 31u);
}

TEST(BufferRoom, CopiedOrMovedTextStaysTerminated) {
  // A private copy holds the elements; the 0 behind them is written too
  // whenever the capacity leaves room for it.
  stringEx a("hello");
  stringEx b = a;
  // The request is below the length of 5. It must cut neither the text nor its terminator.
  b.reserve(3);
  EXPECT_TRUE(b.has_terminator());
  EXPECT_STREQ(b.c_str(), "hello");

  stringEx c = a;
  c.reserve_text_exact(2);  // the text forms never reserve below length + 1
  EXPECT_EQ(c.capacity(), 6u);
  EXPECT_TRUE(c.has_terminator());

  stringEx d("grow");
  d.reserve_exact(4);  // no room for the terminator: allowed for this member
  d.reserve(5000);
  EXPECT_TRUE(d.has_terminator());
  EXPECT_STREQ(d.c_str(), "grow");
}

// --- Construction and assignment --------------------------------------------------

TEST(BufferConstruct, EmptyForms) {
  EXPECT_EQ(stringEx("").data(), nullptr);
  EXPECT_EQ(stringEx("abc", 0).data(), nullptr);
  // Unlike the two forms above, filling with zero elements and taking an empty substring do
  // allocate, with room for the terminator. A null data() is therefore no test for an empty
  // string; empty() is.
  stringEx filled(std::size_t{0}, 'x');
  EXPECT_NE(filled.data(), nullptr);
  EXPECT_EQ(filled.capacity(), 1u);
  stringEx sub(stringEx("abc"), 1, 0);
  EXPECT_NE(sub.data(), nullptr);
  EXPECT_TRUE(sub.empty());
  EXPECT_TRUE(filled == sub);
  // data() is null here, yet c_str() has to give a readable empty string.
  EXPECT_STREQ(stringEx().c_str(), "");
}

TEST(BufferConstruct, SubstringSharesOnlyTheWhole) {
  stringEx source("abcdef");
  // The count of 100 is clipped to the 6 elements there are. That is the whole text, so the block
  // is shared and not copied.
  stringEx whole(source, 0, 100);
  EXPECT_EQ(whole.data(), source.data());
  EXPECT_EQ(source.use_count(), 2);
  // Three of the six elements go into a block of their own with 3 + 1 elements of room, and the
  // count of the source stays at 2.
  stringEx part(source, 1, 3);
  EXPECT_STREQ(part.c_str(), "bcd");
  EXPECT_EQ(part.capacity(), 4u);
  EXPECT_EQ(source.use_count(), 2);
}

TEST(BufferAssign, SelfAndViews) {
  stringEx s("abc");
  const stringEx& alias = s;
  // Source and target are one object. Releasing the old block before taking the new one would free
  // the very text being assigned.
  s = alias;
  EXPECT_EQ(s.use_count(), 1);

  s = stringEx::view("literal");
  EXPECT_TRUE(s.is_view());
  EXPECT_EQ(s.capacity(), stringEx::max_size());
}

TEST(BufferAssign, FromInsideTheOwnContent) {
  stringEx s("abcdefg");
  const char* block = s.data();
  // Source and target overlap: "cde" moves from offset 2 to offset 0 of the same block. Freeing or
  // replacing the block before the copy would lose the source.
  s.assign(s.data() + 2, 3);
  EXPECT_STREQ(s.c_str(), "cde");
  EXPECT_EQ(s.data(), block);
  s.assign(s.data(), 100);
  EXPECT_STREQ(s.c_str(), "cde");

  stringEx t("abcdefg");
  t.assign_substr(t, 1, 2);
  EXPECT_STREQ(t.c_str(), "bc");
}

TEST(BufferAssign, ClearOfSharedAndSole) {
  stringEx a("abc");
  stringEx b = a;
  // On a shared block, clear() just gives up this hold: b ends with null data, and a becomes the
  // sole owner with its text unchanged.
  b.clear();
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_STREQ(a.c_str(), "abc");
  a.reserve(50);
  const std::size_t capacity = a.capacity();
  // A sole owner keeps its block when cleared, so the next text can reuse the room.
  a.clear();
  EXPECT_EQ(a.capacity(), capacity);
  EXPECT_STREQ(a.c_str(), "");

  stringEx text_view = stringEx::view("abc");
  // A cleared text view lets go of the borrowed memory, while the byte view below keeps its
  // pointer and merely gets length 0.
  text_view.clear();
  EXPECT_EQ(text_view.data(), nullptr);
  const unsigned char bytes[] = {1, 2, 3};
  byteEx byte_view = byteEx::view(bytes, 3);
  byte_view.clear();
  EXPECT_EQ(byte_view.data(), bytes);
  EXPECT_EQ(byte_view.length(), 0u);
}

TEST(BufferAssign, MoveLeavesTheSourceEmpty) {
  stringEx a("abc");
  stringEx b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);  // NOLINT: moved-from is all zero by contract
  EXPECT_STREQ(b.c_str(), "abc");
  stringEx c("x");
  c = std::move(b);
  EXPECT_EQ(b.data(), nullptr);  // NOLINT
  EXPECT_STREQ(c.c_str(), "abc");
}

// A view of the object's own block assigned to the object: the block must
// stay its own, with a real capacity, so that it can grow safely.
TEST(BufferAssign, ViewOfOwnBlockAssignedToItself) {
  struct Case {
    std::size_t pos, n;
    const char* result;
  };
  // The start, the middle, a tail whose count is clipped from 100 to 3, and an empty view at the
  // very end of the text.
  for (const Case c : {Case{0, 3, "abc"}, Case{2, 3, "cde"}, Case{5, 100, "fgh"}, Case{8, 0, ""}}) {
    SCOPED_TRACE(c.result);
    stringEx s("abcdefgh");
    // The view's pointer can lie inside the block, for example at offset 2. Kept as the start of
    // an owned block, it could be passed neither to realloc nor to free.
    s = stringEx::view(s, c.pos, c.n);
    EXPECT_STREQ(s.c_str(), c.result);
    EXPECT_EQ(s.use_count(), 1);
    // A capacity left at max_size() would claim room for any growth, and the pushes below would
    // run past the real block.
    EXPECT_NE(s.capacity(), stringEx::max_size());
    for (int i = 0; i < 100; ++i) s.push_back('x');
    EXPECT_EQ(s.length(), std::strlen(c.result) + 100);

    stringEx m("abcdefgh");
    stringEx own_view = stringEx::view(m, c.pos, c.n);
    m = std::move(own_view);
    EXPECT_STREQ(m.c_str(), c.result);
    EXPECT_EQ(m.use_count(), 1);
  }
  // The same through a shared block: the other holder keeps its text.
  stringEx s("abcdefgh");
  const stringEx other = s;
  s = stringEx::view(s, 2, 3);
  EXPECT_STREQ(s.c_str(), "cde");
  EXPECT_STREQ(other.c_str(), "abcdefgh");
  // share_buffer returns false for a view, but the object still takes the viewed text: one element
  // at offset 1 of "cde" is "d".
  EXPECT_FALSE(s.share_buffer(stringEx::view(s, 1, 1)));
  EXPECT_STREQ(s.c_str(), "d");
}

// --- Element access ----------------------------------------------------------------

TEST(BufferAccess, AtChecksTheOffset) {
  stringEx s("abc");
  // Offset 3 equals the length. The terminator is stored there, but it does not count as an
  // element.
  for (std::size_t pos : {std::size_t{3}, std::size_t{4}, npos}) {
    try {
      s.at(pos);
      ADD_FAILURE() << pos;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "basic_buffer::at - offset out of range");
    }
  }
  EXPECT_THROW(stringEx().at(0), std::out_of_range);
  // The cast selects the const overload, which has to make the same check.
  EXPECT_THROW(static_cast<const stringEx&>(s).at(3), std::out_of_range);
}

TEST(BufferAccess, WritableAccessUnsharesExactly) {
  stringEx a("abcd");
  stringEx b = a;
  // Calling the non-const at() is enough to unshare, before anything is written. The copy gets
  // exactly 4 + 1 elements of room, without the rounding that growth applies.
  b.at(1) = 'X';
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_STREQ(b.c_str(), "aXcd");
  EXPECT_STREQ(a.c_str(), "abcd");

  stringEx empty;
  // The non-const begin() of an empty object makes a block of one element for the terminator, so
  // the pointer can be read. The const one allocates nothing and gives null.
  const char* p = empty.begin();
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(*p, '\0');
  EXPECT_EQ(empty.capacity(), 1u);
  EXPECT_EQ(static_cast<const stringEx&>(stringEx()).begin(), nullptr);
}

TEST(BufferAccess, CopyTo) {
  const stringEx s("abcdef");
  char out[8];
  // The '#' shows which bytes copy_to left alone.
  std::memset(out, '#', sizeof out);
  // The arguments are the target, its size including the terminator, and the offset. Size 0 writes
  // nothing, size 1 just the terminator, and size 4 from offset 1 three elements and a 0. The
  // result does not count the 0.
  EXPECT_EQ(s.copy_to(out, 0, 0), 0u);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(s.copy_to(out, 1, 0), 0u);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(s.copy_to(out, 4, 1), 3u);
  EXPECT_STREQ(out, "bcd");
}

// --- Capacity ------------------------------------------------------------------------

TEST(BufferCapacity, ShrinkToFit) {
  stringEx a("abc");
  a.reserve(100);
  const stringEx shared = a;
  // With a second holder the block is left as it is: the capacity stays at 127, which is 100
  // rounded up.
  a.shrink_to_fit();
  EXPECT_EQ(a.capacity(), 127u);
  stringEx b("abc");
  b.reserve(100);
  b.shrink_to_fit();
  EXPECT_EQ(b.capacity(), 4u);
  EXPECT_STREQ(b.c_str(), "abc");
  stringEx c("abc");
  c.reserve(100);
  c.clear();
  // No content is left to keep, so the block is given up and data() is null again.
  c.shrink_to_fit();
  EXPECT_EQ(c.data(), nullptr);
  stringEx v = stringEx::view("abc");
  v.shrink_to_fit();
  EXPECT_TRUE(v.is_view());
}

TEST(BufferCapacity, ReserveLeavesViewsAloneButOwnedFormsDetach) {
  stringEx v = stringEx::view("abcde");
  // A view's capacity is max_size(), which covers the request, so nothing is detached. Code about
  // to write through data() needs one of the owned forms.
  v.reserve(100);
  EXPECT_TRUE(v.is_view());
  v.reserve_text_owned(3);
  EXPECT_FALSE(v.is_view());
  EXPECT_EQ(v.capacity(), 6u);  // never below length + 1
  EXPECT_STREQ(v.c_str(), "abcde");

  stringEx w("abc");
  w.reserve(50);
  // The block already has room for 2, yet the content is given up all the same.
  w.reserve_text_discard(2);
  EXPECT_EQ(w.length(), 0u);
}

TEST(BufferCapacity, OneElementAssignmentReusesTheBlock) {
  stringEx s("abcdef");
  const char* block = s.data();
  s = 'q';
  EXPECT_EQ(s.data(), block);
  EXPECT_STREQ(s.c_str(), "q");
}

// --- Writers never write into a borrowed view ------------------------------------------

TEST(BufferViews, WritersCopyAViewFirst) {
  // A new member that writes needs a line here, or its handling of views goes unchecked by this
  // test.
  const std::function<void(stringEx&)> writers[] = {
      [](stringEx& s) { s.terminate(); },
      [](stringEx& s) { s.at(0) = 'W'; },
      [](stringEx& s) { *s.begin() = 'W'; },
      [](stringEx& s) { s.end()[-1] = 'W'; },
      [](stringEx& s) { *s.rbegin() = 'W'; },
      [](stringEx& s) { s.rend()[-1] = 'W'; },
      [](stringEx& s) { s.push_back('W'); },
      [](stringEx& s) { s += 'W'; },
      [](stringEx& s) { s.pop_back(); },
      [](stringEx& s) { s = 'W'; },
      [](stringEx& s) { s.assign_fill(3, 'W'); },
      [](stringEx& s) { s.assign("WWW"); },
      [](stringEx& s) { s.commit_length(2); },
      [](stringEx& s) { s.set_length_reserve(2); },
      [](stringEx& s) { s.set_length_terminated(2); },
  };
  int i = 0;
  for (const auto& write : writers) {
    SCOPED_TRACE(i++);
    // A literal lives in read-only memory: writing it would crash.
    stringEx of_literal = stringEx::view("literal");
    write(of_literal);
    // This holds for calls that shorten the text as well, such as pop_back and commit_length.
    EXPECT_FALSE(of_literal.is_view());
    EXPECT_EQ(of_literal.use_count(), 1);

    // A view into another string's block must leave that string alone.
    const stringEx owner("abcdef");
    // The view covers "bcd" inside the owner's block. If commit_length(2) worked in place, its
    // terminator would replace the 'd' and the owner would read "abc".
    stringEx inside = stringEx::view(owner, 1, 3);
    write(inside);
    EXPECT_STREQ(owner.c_str(), "abcdef");
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(inside.use_count(), 1);
  }
}

// The writable iterators and the appending operator in every instance:
// the object becomes the sole owner of a block of its own first, and the
// text instances stay terminated.
template <class T>
class BufferAccessAll : public ::testing::Test {};
using AccessInstances = ::testing::Types<char, wchar_t, unsigned char>;
TYPED_TEST_SUITE(BufferAccessAll, AccessInstances);

TYPED_TEST(BufferAccessAll, WritersUnshareTheBlock) {
  using T = TypeParam;
  using buffer_test::Make;
  using buffer_test::Text;
  const basic_buffer<T> shared = Make<T>("abcd");
  basic_buffer<T> b = shared;
  *b.begin() = T('X');
  // The write through begin() has already made the private copy, so this one and the append must
  // not disturb the other holder either.
  b.end()[-1] = T('Y');
  b += T('Z');
  EXPECT_EQ(Text(b), "XbcYZ");
  EXPECT_EQ(Text(shared), "abcd");
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  if constexpr (basic_buffer<T>::is_text) {
    EXPECT_EQ(b.data()[b.length()], T(0));
    basic_buffer<T> c = shared;
    c.reserve_text_exact(10);
    EXPECT_EQ(c.capacity(), 11u);
    EXPECT_EQ(Text(c), "abcd");
    EXPECT_EQ(c.data()[c.length()], T(0));
    EXPECT_NE(c.data(), shared.data());
  }
}

// --- Views and adopted blocks ------------------------------------------------------------

TEST(BufferViews, Makers) {
  const stringEx source("abcdef");
  // A view of an empty object has null data but still carries the capacity that marks a view.
  const stringEx none = stringEx::view(stringEx(), 0, 5);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.length(), 0u);
  EXPECT_EQ(none.capacity(), stringEx::max_size());

  const stringEx tail = stringEx::view(source, 2, 100);
  EXPECT_EQ(tail.data(), source.data() + 2);
  EXPECT_EQ(tail.length(), 4u);
  // The form with one pointer runs from there to the end of the source. The pointer behind the
  // last element is allowed and gives length 0.
  EXPECT_EQ(stringEx::view(source, source.data() + 6).length(), 0u);
  EXPECT_EQ(stringEx::view(source, source.data() + 4).length(), 2u);
  EXPECT_EQ(stringEx::view(source.data() + 1, source.data() + 3).length(), 2u);
  EXPECT_EQ(stringEx::view(source.data(), 0).length(), 0u);
  EXPECT_EQ(source.use_count(), 1);
}

TEST(BufferViews, CopyRange) {
  const stringEx source("abcdef");
  const stringEx empty = stringEx::copy_range(source.data() + 2, source.data() + 2);
  EXPECT_EQ(empty.data(), nullptr);
  const stringEx three = stringEx::copy_range(source.data() + 1, source.data() + 4);
  EXPECT_STREQ(three.c_str(), "bcd");
  EXPECT_EQ(three.capacity(), 4u);
  EXPECT_EQ(three.use_count(), 1);
  EXPECT_STREQ(stringEx::copy_range(source, source.data() + 3).c_str(), "def");
}

TEST(BufferViews, Adopt) {
  stringEx s;
  // The block has to come from malloc, because the object that adopts it later releases it with
  // free.
  auto* block = static_cast<char*>(std::malloc(16));
  std::memcpy(block, "adopted", 8);
  s.adopt(block, 7, 16);
  EXPECT_EQ(s.use_count(), 1);
  EXPECT_EQ(s.capacity(), 16u);
  EXPECT_STREQ(s.c_str(), "adopted");
  s.adopt(block, 3);  // own pointer: count kept, sizes set
  EXPECT_EQ(s.use_count(), 1);
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s.capacity(), 3u);
  // Adopting null releases the block held so far and leaves an empty object.
  s.adopt(nullptr, 0);
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.capacity(), 0u);

  wstringEx w;
  auto* wide = static_cast<wchar_t*>(std::malloc(12));
  // The size is given in bytes: 12 bytes are 3 wide elements of 4 bytes. The elements are not read
  // here, so they can stay unset.
  w.adopt(wide, 12);
  EXPECT_EQ(w.length(), 3u);
  EXPECT_EQ(w.capacity(), 3u);
}

TEST(BufferViews, AssignViewOfOwnPointer) {
  // Shared: our hold is dropped, the other holder keeps its block and count.
  stringEx a("hello");
  stringEx b = a;
  a.assign_view(a.data(), 3);
  EXPECT_TRUE(a.is_view());
  EXPECT_EQ(a.length(), 3u);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_STREQ(b.c_str(), "hello");

  // Sole owner: the count goes, the block stays for its caller to free.
  stringEx c("world");
  char* block = c.data();
  c.assign_view(block, 2);
  EXPECT_TRUE(c.is_view());
  EXPECT_EQ(c.data(), block);
  // The view is dropped before the block is freed, so that c does not hold a dangling pointer.
  c = stringEx();
  std::free(block);

  // Inside the own block but not at its start: the same, never freed under
  // the view.
  stringEx d("abcdef");
  // After assign_view the object knows just the address at offset 2. free needs the start of the
  // block, so it is saved first.
  char* d_block = d.data();
  d.assign_view(d.data() + 2, 2);
  EXPECT_EQ(std::string(d.data(), d.length()), "cd");
  d = stringEx();
  std::free(d_block);
}

TEST(BufferViews, ExplicitCapacityViewGrowsIntoItsOwnBlock) {
  char buffer[16] = "abc";
  stringEx s;
  // The explicit capacity allows writing in the caller's memory, unlike a plain view, which is
  // copied before the first write.
  s.assign_view(buffer, 3, sizeof buffer);
  EXPECT_EQ(s.use_count(), 0);
  EXPECT_EQ(s.capacity(), 16u);
  s.push_back('d');  // fits: written in place
  EXPECT_EQ(s.data(), buffer);
  EXPECT_STREQ(buffer, "abcd");
  // Now 4 + 11 = 15 elements and the terminator fill the 16 bytes exactly, so the next push has to
  // leave the buffer.
  for (int i = 0; i < 11; ++i) s.push_back('x');
  EXPECT_EQ(s.data(), buffer);
  s.push_back('y');  // beyond the block: a block of its own, never realloc
  EXPECT_NE(s.data(), buffer);
  EXPECT_EQ(s.use_count(), 1);
  EXPECT_STREQ(buffer, "abcdxxxxxxxxxxx");
  EXPECT_STREQ(s.c_str(), "abcdxxxxxxxxxxxy");

  wstringEx w;
  wchar_t wide[4] = L"ab";
  // Both sizes are in bytes: 8 bytes are 2 wide elements, and a capacity of 0 is taken to be the
  // length.
  w.assign_view(wide, 8, 0);
  EXPECT_EQ(w.length(), 2u);
  EXPECT_EQ(w.capacity(), 2u);

  // No memory is an empty object, whatever sizes come with it.
  s.assign_view(nullptr, 4, 16);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), 0u);
  s.push_back('z');
  EXPECT_STREQ(s.c_str(), "z");
}

TEST(BufferViews, TerminatorTests) {
  // Without memory there is no stored terminator, but c_str() still gives "", so the object counts
  // as a C string.
  EXPECT_FALSE(stringEx().has_terminator());
  EXPECT_TRUE(stringEx().is_c_string());
  const stringEx s("abcdef");
  // The element behind "bc" is the owner's 'd', not a 0.
  const stringEx middle = stringEx::view(s, 1, 2);
  EXPECT_FALSE(middle.has_terminator());
  EXPECT_FALSE(middle.is_c_string());
  stringEx full("abc");
  const stringEx holder = full;
  // The other holder forces a new block of exactly 3 elements, which leaves no room for the
  // terminator.
  full.reserve_exact(3);
  EXPECT_EQ(full.capacity(), 3u);
  EXPECT_FALSE(full.has_terminator());
  EXPECT_TRUE(stringEx("abc").has_terminator());
}

}  // namespace
