// basic_buffer: the copy-on-write container behind stringEx (char),
// wstringEx (wchar_t) and byteEx (unsigned char).
//
// How the template is put together:
//  - This header holds the class with the storage core: the four words, the
//    shared count, construction, assignment, element access, the capacity
//    members and the views.
//  - Every further topic (editing, search, fields, formatting, ... and the
//    members that later subsystems add) declares its members in
//    string/buffer/<topic>.inc, which is included inside the class body
//    below, and defines them in string/buffer/<topic>.tpp, included after
//    the class. Members meant to be inlined are marked inline there.
//  - The instances are instantiated implicitly, member by member, where they
//    are used. (Not explicitly: clang 14 instantiates out-of-line members
//    whose constraints the instance does not meet.)
//  - Members for the text instances only carry `requires text_element<T>`,
//    members of one instance `requires std::is_same_v<T, char>` and the
//    like: a namespace-level concept, never a class member, in these
//    clauses (clang does not match out-of-line definitions constrained on
//    class members).
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "string/buffer_alloc.h"
#include "string/heap_calls.h"
#include "string/ranges.h"
#include "string/shared_count.h"

namespace Velk {

template <class T>
class basic_buffer;

// Narrow text: bytes in the process's multi-byte encoding (or UTF-8 where a
// member says so), with a 0 element behind the last one.
using stringEx = basic_buffer<char>;
// Wide text: UTF-32 wchar_t units, with a 0 element behind the last one.
using wstringEx = basic_buffer<wchar_t>;
// Bytes, without a terminator.
using byteEx = basic_buffer<unsigned char>;

// The command of the substitution walks (subst/str_match_cmd.h).
template <class T>
class IStrMatchCmd;

// Types of the escape and regex members, completed after the class.
template <class T>
struct escape_pair;
struct RxCompiled;
namespace IMPL {
struct rx_compiled_traits;
}
template <class Traits>
class CSharedHandle;
using RxHandle = CSharedHandle<IMPL::rx_compiled_traits>;

// Elements of the text instances, which keep a 0 element behind the last one.
template <class T>
concept text_element = std::is_same_v<T, char> || std::is_same_v<T, wchar_t>;

// "Not found" for searches; as a count: up to the end.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The copy-on-write buffer behind stringEx, wstringEx and byteEx.
template <class T>
class basic_buffer {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, unsigned char>,
                "basic_buffer exists for char, wchar_t and unsigned char");

 public:
  // The container types of the standard library's strings: elements,
  // counts in elements, pointers as iterators.
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using const_pointer = const T*;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // Velk::npos: "not found", and as a count "up to the end".
  static constexpr size_type npos = Velk::npos;
  // Text instances keep a 0 element behind the last one; byteEx does not.
  static constexpr bool is_text = !std::is_same_v<T, unsigned char>;
  static constexpr size_type terminator_room = is_text ? 1 : 0;
  // Growth rounds capacities up so that blocks come in 32-byte steps.
  static constexpr size_type round_mask = sizeof(T) == 1 ? 31 : 7;
  // Capacity of a borrowed view, and max_size.
  static constexpr size_type non_owned = SIZE_MAX / sizeof(T) - 1;

  // --- Construction --------------------------------------------------------
  // The empty state: no block, no count; nothing is allocated.
  constexpr basic_buffer() noexcept = default;
  // Shares the other's block (a view stays a view of the same memory).
  basic_buffer(const basic_buffer& other) noexcept
      : data_(other.data_), count_(other.count_), length_(other.length_), capacity_(other.capacity_) {
    if (count_) IMPL::SharedCount::AddRef(count_);
  }
  // Takes over the other's block; the other is left empty.
  basic_buffer(basic_buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, nullptr)),
        length_(std::exchange(other.length_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  // n copies of c, in a block of its own.
  basic_buffer(size_type n, T c);
  // A copy of the C string s (implicit, as std::basic_string's).
  basic_buffer(const T* s);  // NOLINT: implicit, as std::basic_string
  // A copy of the n elements at p; none allocates nothing.
  basic_buffer(const T* p, size_type n);
  // The other's [pos, pos + n), cut at its end: a share of the whole when
  // that is all of it, else a copy.
  basic_buffer(const basic_buffer& other, size_type pos, size_type n = npos)
    requires text_element<T>;
  // The last holder of a block frees it; a view frees nothing.
  ~basic_buffer() { release(); }

  // --- Assignment ----------------------------------------------------------
  // Shares the other's block (a view of this object's own content narrows
  // it in place instead, see share_buffer).
  basic_buffer& operator=(const basic_buffer& other);
  // Takes over the other's block, which is left empty.
  basic_buffer& operator=(basic_buffer&& other);
  // The one element c.
  basic_buffer& operator=(T c);
  // n copies of c.
  basic_buffer& assign_fill(size_type n, T c);
  // A copy of the C string s, or of the n elements at p; a source within
  // this object's own content is kept in place.
  basic_buffer& assign(const T* s) { return assign(s, traits_length(s)); }
  basic_buffer& assign(const T* p, size_type n);
  // The other's [pos, pos + n), cut at its end (a share of the whole when
  // that is all of it).
  basic_buffer& assign_substr(const basic_buffer& other, size_type pos, size_type n = npos);
  // Exchanges the two objects' blocks; nothing is copied.
  void swap(basic_buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
  }
  // Empties the object. A block of its own is kept for reuse; a shared one
  // is let go, a view is left empty.
  void clear() noexcept;

  // Takes over the other's block; length and capacity are the caller's.
  // When `other` is a view into this object's own content, the content is
  // narrowed to it in place instead and false is returned: this object then
  // already has the right length and keeps its own count and capacity.
  bool share_buffer(const basic_buffer& other);

  // Turns a borrowed view into an owned, terminated copy.
  void make_owned()
    requires text_element<T>;

  // --- Element access ------------------------------------------------------
  // The content as a C string; "" for the empty state. A view need not be
  // followed by a 0 element: has_terminator tells.
  const T* c_str() const noexcept
    requires text_element<T>
  {
    return data_ ? data_ : empty_text();
  }
  // The first element; null for the empty state. The writable form does
  // not unshare: write through it only into a block of this object's own.
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  // The length in elements.
  size_type size() const noexcept { return length_; }
  size_type length() const noexcept { return length_; }
  bool empty() const noexcept { return length_ == 0; }
  // Elements the block holds (a text's terminator included); non_owned for
  // a view.
  size_type capacity() const noexcept { return capacity_; }
  static constexpr size_type max_size() noexcept { return non_owned; }

  // The element at pos; std::out_of_range "basic_buffer::at - offset out of
  // range" past the end. The writable form makes the block this object's
  // own first.
  T& at(size_type pos);
  const T& at(size_type pos) const;
  // Unchecked access, as the standard strings'; the writable forms do not
  // unshare (see data()).
  T& operator[](size_type pos) noexcept { return data_[pos]; }
  const T& operator[](size_type pos) const noexcept { return data_[pos]; }
  T& front() noexcept { return *data_; }
  const T& front() const noexcept { return *data_; }
  T& back() noexcept { return data_[length_ - 1]; }
  const T& back() const noexcept { return data_[length_ - 1]; }

  // Iterators over the elements. The writable begin() and end() make the
  // object the sole owner of its block (and terminate a text) first.
  iterator begin() {
    terminate();
    return data_;
  }
  iterator end() {
    terminate();
    return data_ + length_;
  }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + length_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + length_; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  // Copies [pos, end) into dest, at most size - 1 elements and a 0 behind
  // them; returns the elements copied (nothing at all for size 0).
  size_type copy_to(T* dest, size_type size, size_type pos = 0) const noexcept
    requires text_element<T>;

  // True for a borrowed view: memory the object does not own.
  bool is_view() const noexcept { return data_ && !count_; }
  // True when p points at one of the content's elements.
  bool contains_pointer(const T* p) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(data_);
    return at >= from && at < from + length_ * sizeof(T);
  }
  // Holders of this block (0 for the empty state and views): diagnostics.
  std::int64_t use_count() const noexcept { return IMPL::SharedCount::Value(count_); }

  // --- Capacity and length -------------------------------------------------
  // Room for n elements, the content kept; a shared block is copied first.
  // reserve rounds the capacity up in 32-byte steps, reserve_exact takes n
  // exactly. A view stays a view while it is large enough.
  void reserve(size_type n) { make_room(n, room::rounded_keep, false); }
  void reserve_exact(size_type n) { make_room(n, room::exact_keep, false); }

  // The discarding reservations return at once where the block is this
  // object's alone and large enough, as make_room would: a reader that
  // fills one target item after item pays no call for it.
  void reserve_discard(size_type n) {
    if (!writable_in_place(n)) make_room(n, room::exact_drop, false);
  }
  // Room for n elements and a terminator (never less than the length):
  // rounded up, exactly, or exactly in a block of the object's own (a view
  // is copied). The content is kept.
  void reserve_text(size_type n)
    requires text_element<T>
  {
    make_room(text_need(n), room::rounded_keep, false);
  }
  void reserve_text_exact(size_type n)
    requires text_element<T>
  {
    make_room(text_need(n), room::exact_keep, false);
  }
  void reserve_text_owned(size_type n)
    requires text_element<T>
  {
    make_room(text_need(n), room::exact_keep, true);
  }
  // The same for a text about to be rewritten: the length becomes 0 and
  // the content need not be kept (a view stays unless _owned is asked).
  void reserve_text_discard(size_type n)
    requires text_element<T>
  {
    length_ = 0;
    const size_type need = text_need(n);
    if (!writable_in_place(need)) make_room(need, room::exact_drop, false);
  }
  void reserve_text_discard_owned(size_type n)
    requires text_element<T>
  {
    length_ = 0;
    make_room(text_need(n), room::exact_drop, true);
  }
  void reserve_text_discard_rounded(size_type n)
    requires text_element<T>
  {
    length_ = 0;
    make_room(text_need(n), room::rounded_drop, false);
  }
  // Sole ownership and, for text, the 0 element behind the last one.
  void terminate() {
    make_writable(length_ + terminator_room, room::exact_keep);
    put_terminator();
  }
  // A block of the object's own alone is cut to the length (and the
  // terminator); the empty content frees it. Shared blocks and views stay.
  void shrink_to_fit();
  // For a freshly made object: a block of exactly n elements, nothing in it.
  void init_capacity(size_type n);
  // Sets the length and nothing else: the caller has written the elements
  // into a block of the object's own and keeps n within the capacity.
  void set_length(size_type n) noexcept { length_ = n; }

  // Sets the length and writes a text's terminator behind it. The
  // terminator is a write: a shared block or a borrowed view (a literal,
  // another string's block) is copied first, keeping at most n elements.
  void set_length_terminated(size_type n) {
    if constexpr (is_text) {
      if (data_ && !writable_in_place(n + 1)) {
        length_ = std::min(n, length_);
        make_room(n + 1, room::exact_keep, true);
      }
    }
    length_ = n;
    put_terminator();
  }
  // Sets the length to n after the caller wrote the elements, then makes
  // the block the object's own with exactly room for them (a shared block
  // or a view is copied) and terminates a text.
  void commit_length(size_type n) {
    length_ = n;
    make_room(n + terminator_room, room::exact_keep, true);
    put_terminator();
  }
  // Sets the length to n in a block of the object's own, grown (rounded)
  // as needed; elements beyond the old length are not set.
  void set_length_reserve(size_type n) {
    if (n == length_) return;
    make_room(add_room(n, terminator_room), room::rounded_keep, true);
    length_ = n;
    put_terminator();
  }
  // Appends c (a shared block or a view is copied first).
  void push_back(T c) {
    // The fields are read once and the element stores come last: stores of
    // char may alias every field, which would otherwise reload them.
    T* const data = data_;
    const size_type n = length_;
    if (count_ && capacity_ >= n + 1 + terminator_room && IMPL::SharedCount::IsUnique(count_)) [[likely]] {
      length_ = n + 1;
      data[n] = c;
      if constexpr (is_text) data[n + 1] = T(0);
      return;
    }
    push_back_grow(c);
  }
  // push_back(c); returns the object.
  basic_buffer& operator+=(T c) {
    push_back(c);
    return *this;
  }
  // Removes the last element (there must be one).
  void pop_back() {
    make_room(length_, room::rounded_keep, true);
    --length_;
    put_terminator();
  }

  // --- Views and adopted blocks -------------------------------------------
  // A borrowed view: an object that shows memory it does not own, without
  // copying or counting. The memory must outlive the view and stay
  // unchanged while it is read; a writer copies it first. Of p's n
  // elements, of the C string s, of the source's [pos, pos + n) cut at its
  // end, of the source from it to its end, or of [first, last).
  static basic_buffer view(const T* p, size_type n) noexcept { return basic_buffer(p, n, borrowed_tag{}); }
  static basic_buffer view(const T* s) noexcept { return basic_buffer(s, traits_length(s), borrowed_tag{}); }
  static basic_buffer view(const basic_buffer& source, size_type pos, size_type n = npos) noexcept {
    return basic_buffer(source.data_ ? source.data_ + pos : nullptr, std::min(n, source.length_ - pos), borrowed_tag{});
  }
  static basic_buffer view(const basic_buffer& source, const T* it) noexcept {
    return basic_buffer(it, static_cast<size_type>(source.data_ + source.length_ - it), borrowed_tag{});
  }
  template <class First, class Last>
    requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
  static basic_buffer view(First first, Last last) noexcept {
    const T* from = first;
    return basic_buffer(from, static_cast<size_type>(static_cast<const T*>(last) - from), borrowed_tag{});
  }
  // An owned copy of the source from it to its end, or of [first, last).
  static basic_buffer copy_range(const basic_buffer& source, const T* it) {
    return copy_of(it, static_cast<size_type>(source.data_ + source.length_ - it));
  }
  template <class First, class Last>
    requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
  static basic_buffer copy_range(First first, Last last) {
    const T* from = first;
    return copy_of(from, static_cast<size_type>(static_cast<const T*>(last) - from));
  }

  // Makes the object sole owner of a malloc block (sizes in bytes; the
  // capacity is the size when 0); it is freed with free(). Null empties
  // the object.
  void adopt(T* p, size_type size_bytes, size_type capacity_bytes = 0);
  // Makes the object a borrowed view of given memory (see view); the
  // (p, size, capacity) form takes bytes and gives a count-less object
  // with a real capacity. A view into the object's own block gives up the
  // object's hold on it without freeing it.
  basic_buffer& assign_view(const T* p, size_type n);
  basic_buffer& assign_view(const T* s) { return assign_view(s, traits_length(s)); }
  basic_buffer& assign_view(const basic_buffer& src, size_type pos, size_type n = npos) {
    return assign_view(src.data_ + pos, std::min(n, src.length_ - pos));
  }
  basic_buffer& assign_view(const T* p, size_type size_bytes, size_type capacity_bytes);

  // True when a 0 element follows the content within the capacity.
  bool has_terminator() const noexcept
    requires text_element<T>
  {
    return data_ && capacity_ > length_ && data_[length_] == T(0);
  }
  // True when data() can be read as a C string: the empty state, or
  // has_terminator().
  bool is_c_string() const noexcept
    requires text_element<T>
  {
    return !data_ || (capacity_ > length_ && data_[length_] == T(0));
  }

  // The instance's global empty object (all zero; copies cost nothing).
  static const basic_buffer& global_empty() noexcept;

  // --- Element operations --------------------------------------------------
  // memcpy, memmove, memcmp (wmemcmp for wide), memset (wmemset), memchr
  // (wmemchr) and strlen (wcslen) over elements, as char_traits has them;
  // a count of 0 touches no memory.
  static void traits_copy(T* dest, const T* src, size_type n) noexcept {
    if (n) std::memcpy(dest, src, n * sizeof(T));
  }
  static void traits_move(T* dest, const T* src, size_type n) noexcept {
    if (n) std::memmove(dest, src, n * sizeof(T));
  }
  static int traits_compare(const T* a, const T* b, size_type n) noexcept {
    if (!n) return 0;
    if constexpr (std::is_same_v<T, wchar_t>)
      return std::wmemcmp(a, b, n);
    else
      return std::memcmp(a, b, n);
  }
  static void traits_assign(T* dest, size_type n, T c) noexcept {
    if (!n) return;
    if constexpr (std::is_same_v<T, wchar_t>)
      std::wmemset(dest, c, n);
    else
      std::memset(dest, c, n);
  }
  static const T* traits_find(const T* p, size_type n, T c) noexcept {
    if (!n) return nullptr;
    if constexpr (std::is_same_v<T, wchar_t>)
      return std::wmemchr(p, c, n);
    else
      return static_cast<const T*>(std::memchr(p, c, n));
  }
  static size_type traits_length(const T* s) noexcept {
    if constexpr (std::is_same_v<T, wchar_t>)
      return std::wcslen(s);
    else if constexpr (std::is_same_v<T, char>)
      return std::strlen(s);
    else
      return std::strlen(reinterpret_cast<const char*>(s));
  }
  static constexpr bool traits_eq(T a, T b) noexcept { return a == b; }

  // Allocates n elements with malloc; std::bad_alloc when there are none.
  static T* alloc_elements(size_type n);

  // --- Topic members -------------------------------------------------------
#include "string/buffer/edit.inc"
#include "string/buffer/chars.inc"
#include "string/buffer/search.inc"
#include "string/buffer/number.inc"
#include "string/buffer/format.inc"
#include "string/buffer/replace.inc"
#include "string/buffer/split.inc"
#include "string/buffer/field.inc"
#include "string/buffer/wildcard.inc"
#include "string/buffer/bytes.inc"
#include "string/buffer/cast.inc"
#include "string/buffer/units.inc"
#include "string/buffer/substitute.inc"
#include "string/buffer/markup.inc"
#include "string/buffer/escape.inc"
#include "string/buffer/regex.inc"

 protected:
  // How make_room treats the content and the size asked for: rounded sizes
  // grow by half in 32-byte steps, exact ones take just the need; kept
  // content survives, dropped content is about to be overwritten.
  enum class room : unsigned char { rounded_keep, exact_keep, exact_drop, rounded_drop };

  // Leaves the object with room for `need` elements, taking a private copy
  // of a shared block first (and of a borrowed view when `detach_view`,
  // which every writer asks for). Throws std::bad_alloc with the object
  // unchanged.
  void make_room(size_type need, room mode, bool detach_view);

  // The private-copy step: a fresh block of `capacity` holding the first
  // `keep` elements; releases the old share.
  void make_private(size_type capacity, size_type keep);

  // The growth step for an unshared object; sets data and count, not
  // capacity.
  void realloc_block(size_type capacity, size_type keep);

  // What every writer does first: make_room unless the object already owns
  // its block alone with room for `need`.
  void make_writable(size_type need, room mode) {
    if (!writable_in_place(need)) make_room(need, mode, true);
  }

  // True when a writer may go ahead without make_room.
  bool writable_in_place(size_type need) const noexcept {
    return count_ && capacity_ >= need && IMPL::SharedCount::IsUnique(count_);
  }

  // Writes a text's 0 element behind the content (the block must have room).
  void put_terminator() noexcept {
    if constexpr (is_text)
      if (data_) data_[length_] = T(0);
  }

  // push_back when the block is shared, too small or absent.
  void push_back_grow(T c);

  // Drops this object's hold on its block (the destructor's release).
  void release() noexcept {
    if (count_ && IMPL::SharedCount::Release(count_)) std::free(data_);
  }

  // The text-sized need of the reserve_text forms: never below the length,
  // so the terminator always fits.
  size_type text_need(size_type n) const { return add_room(std::max(n, length_), 1); }

  // a + b elements, or std::bad_alloc when that is no size at all.
  static size_type add_room(size_type a, size_type b) {
    if (b > non_owned || a > non_owned - b) throw std::bad_alloc();
    return a + b;
  }

  // Gives a freshly made (all-zero) object an exact block of `capacity`.
  void init_block(size_type capacity);
  static basic_buffer copy_of(const T* p, size_type n);

  // p within [base, base + n], compared as addresses.
  static bool points_into(const T* p, const T* base, size_type n) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(base);
    return base && at >= from && at <= from + n * sizeof(T);
  }

  // True when `arg` views memory of this object's block: it keeps nothing
  // alive, so writing this object may change or free what it shows.
  template <class U>
  bool borrows_own_block(const basic_buffer<U>& arg) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(arg.data_), from = reinterpret_cast<std::uintptr_t>(data_);
    return count_ && arg.data_ && !arg.count_ && at >= from && at <= from + capacity_ * sizeof(T);
  }
  // True when writing this object may change what `arg` shows: it is this
  // very object or a view of its block.
  template <class U>
  bool aliased_by(const basic_buffer<U>& arg) const noexcept {
    return static_cast<const void*>(&arg) == this || borrows_own_block(arg);
  }
  // What `arg` shows, kept safe from writes to this object: a copy of a view
  // of its block, else a share (a writer unshares before it writes).
  template <class U>
  basic_buffer<U> held_apart(const basic_buffer<U>& arg) const {
    return borrows_own_block(arg) ? basic_buffer<U>::copy_of(arg.data_, arg.length_) : arg;
  }

  // Keeps the own elements [off, off + n) as the whole content.
  void narrow_in_place(size_type off, size_type n);

  // One 0 element of each text type for c_str() of the empty state.
  static const T* empty_text() noexcept {
    static constexpr T zero{};
    return &zero;
  }

  // The view constructor.
  struct borrowed_tag {};
  constexpr basic_buffer(const T* p, size_type n, borrowed_tag) noexcept
      : data_(const_cast<T*>(p)), count_(nullptr), length_(n), capacity_(non_owned) {}

  template <class>
  friend class basic_buffer;

  // The four words, in this order.
  T* data_ = nullptr;
  IMPL::shared_count* count_ = nullptr;
  size_type length_ = 0;
  size_type capacity_ = 0;
};

// Equal lengths and either the same data or the same elements.
template <class T>
bool operator==(const basic_buffer<T>& a, const basic_buffer<T>& b) noexcept {
  if (a.length() != b.length()) return false;
  if (a.length() == 0 || a.data() == b.data()) return true;
  return basic_buffer<T>::traits_compare(a.data(), b.data(), a.length()) == 0;
}

namespace IMPL {
// Storage of a global empty object: all-zero bytes are the empty state, and
// plain storage gets no compiler-registered destructor; the string units
// register the release themselves.
template <class T>
struct alignas(basic_buffer<T>) empty_buffer_storage {
  unsigned char bytes[sizeof(basic_buffer<T>)];
};
extern constinit empty_buffer_storage<char> global_empty_string;
extern constinit empty_buffer_storage<wchar_t> global_empty_wstring;
extern constinit empty_buffer_storage<unsigned char> global_empty_bytes;
}  // namespace IMPL

template <class T>
const basic_buffer<T>& basic_buffer<T>::global_empty() noexcept {
  const void* storage;
  if constexpr (std::is_same_v<T, char>)
    storage = &IMPL::global_empty_string;
  else if constexpr (std::is_same_v<T, wchar_t>)
    storage = &IMPL::global_empty_wstring;
  else
    storage = &IMPL::global_empty_bytes;
  return *std::launder(static_cast<const basic_buffer*>(storage));
}

}  // namespace Velk

#include "string/buffer/core.tpp"
#include "string/buffer/edit.tpp"
#include "string/buffer/chars.tpp"
#include "string/buffer/search.tpp"
#include "string/buffer/number.tpp"
#include "string/buffer/format.tpp"
#include "string/buffer/replace.tpp"
#include "string/buffer/split.tpp"
#include "string/buffer/field.tpp"
#include "string/buffer/wildcard.tpp"
#include "string/buffer/bytes.tpp"
#include "string/buffer/cast.tpp"
#include "string/buffer/units.tpp"
#include "string/buffer/substitute.tpp"
#include "string/buffer/markup.tpp"
#include "string/buffer/escape.tpp"
#include "string/buffer/regex.tpp"
