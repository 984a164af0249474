// Subkey paths: splitting and joining, the walks along a path, Insert,
// RemoveSubkey, Clear and ClearSubkeys.
#include <string>
#include <vector>

#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_tables.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// The components of a path, in order, as views into it: no per-level copy
// of the rest, so a path of any length costs time linear in its length. An
// owned path is read where it is (its buffer changes only through the
// caller's own string); a borrowed one is copied first, since what it
// views may change under the walk.
class path_cursor {
 public:
  explicit path_cursor(const stringEx& path)
      : copy_(path.is_view() ? IMPL::StoredCopy(path) : stringEx()),
        text_(path.is_view() ? copy_ : path),
        end_(text_.length()) {
    while (end_ > 0 && text_[end_ - 1] == reg_path_separator) --end_;
  }
  path_cursor(const path_cursor&) = delete;
  path_cursor& operator=(const path_cursor&) = delete;

  // The next non-empty component.
  bool Next(stringEx& component) {
    while (at_ < end_ && text_[at_] == reg_path_separator) ++at_;
    if (at_ >= end_) return false;
    std::size_t stop = at_;
    while (stop < end_ && text_[stop] != reg_path_separator) ++stop;
    component = stringEx::view(text_.data() + at_, stop - at_);
    rest_from_ = at_ = stop < end_ ? stop + 1 : end_;
    return true;
  }
  // Whether a component follows the last one taken.
  bool HasRest() const noexcept { return rest_from_ < end_; }
  // What a level passes on to the one below: the text after the separator
  // that follows its component, to the last component's end.
  std::size_t RestStart() const noexcept { return rest_from_; }
  stringEx From(std::size_t start) const { return stringEx(text_.data() + start, end_ - start); }

 private:
  stringEx copy_;
  const stringEx& text_;
  std::size_t end_;
  std::size_t at_ = 0;
  std::size_t rest_from_ = 0;
};

// The locks a walk holds, top down; released deepest first, also by an
// exception. The first few have room in the object itself, so a short
// path allocates nothing.
class held_locks {
 public:
  held_locks() = default;
  held_locks(const held_locks&) = delete;
  held_locks& operator=(const held_locks&) = delete;
  ~held_locks() noexcept(false) {
    std::exception_ptr failure;
    while (size_ > 0) {
      CFastLock* lock = At(--size_);
      try {
        lock->Unlock();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure && std::uncaught_exceptions() == 0) std::rethrow_exception(failure);
  }
  void Take(CFastLock& lock) {
    // Room first: once the lock is taken, recording it must not fail.
    if (size_ >= inline_room && more_.size() == more_.capacity()) more_.reserve(2 * more_.size() + 8);
    IMPL::LockRegistryLock(lock);
    if (size_ < inline_room)
      first_[size_] = &lock;
    else
      more_.push_back(&lock);
    ++size_;
  }

 private:
  static constexpr std::size_t inline_room = 8;
  CFastLock* At(std::size_t i) const noexcept { return i < inline_room ? first_[i] : more_[i - inline_room]; }

  CFastLock* first_[inline_room];
  std::vector<CFastLock*> more_;
  std::size_t size_ = 0;
};

enum class walk_kind { exist, obtain, gain, lookup };

const char* OperationOf(walk_kind kind) noexcept {
  return kind == walk_kind::obtain ? "ObtainSubkey" : "GainSubkey";
}

// The walk of IsSubkeyExist, ObtainSubkey, GainSubkey and _LookupSubkey:
// each level takes its handle's lock, tests the body, takes the body's
// lock and looks its component up; all locks stay held until the answer
// (null: false) has been used by `take`.
template <class Take>
bool WalkPath(const CFakeRegistry& start, const stringEx& path, walk_kind kind, Take&& take) {
  held_locks held;
  const CFakeRegistry* handle = &start;
  path_cursor cursor(path);
  stringEx component;
  bool first_level = true;
  std::size_t level_from = 0;  // where a deeper level's own path starts
  held.Take(IMPL::reg_internals::Lock(*handle));
  for (;;) {
    if (!IMPL::reg_internals::Body(*handle)) {
      if (kind == walk_kind::exist || kind == walk_kind::lookup) return false;
      IMPL::ThrowInvalidObject(OperationOf(kind));
    }
    if (first_level && !cursor.Next(component)) {
      take(*handle);
      return true;
    }
    if (kind == walk_kind::gain && !IMPL::reg_internals::Count(*handle))
      const_cast<CFakeRegistry*>(handle)->_PrepareWrite();
    CFakeRegistryBody& body = *IMPL::reg_internals::Body(*handle);
    held.Take(body.lock);
    auto entry = body.subkeys.find(component);
    if (entry == body.subkeys.end()) {
      if (kind == walk_kind::exist || kind == walk_kind::lookup) return false;
      if (kind == walk_kind::obtain)
        CErrorMessage("CFakeRegistry::ObtainSubkey", "can not find specified subkey")
            .Detail("next subkey", component)
            .Detail("full path", first_level ? path : cursor.From(level_from))
            .Throw<regExp>(20);
      entry = body.subkeys.try_emplace(IMPL::StoredCopy(component), CFakeRegistry::FromDefault()).first;
      entry->second._PrepareWrite();
      body.changed = true;
    }
    const CFakeRegistry& subkey = entry->second;
    if (!cursor.HasRest()) {
      take(subkey);
      return true;
    }
    // The level below gets the rest as its path; its failures name that.
    first_level = false;
    level_from = cursor.RestStart();
    cursor.Next(component);
    handle = &subkey;
    held.Take(IMPL::reg_internals::Lock(*handle));
  }
}

}  // namespace

// --- Splitting and joining ---------------------------------------------------------

bool CFakeRegistry::_SplitPath(stringEx& head, stringEx& rest) {
  path_cursor cursor(head);
  stringEx component;
  if (!cursor.Next(component)) {
    head = stringEx();
    rest = stringEx();
    return false;
  }
  rest = cursor.From(cursor.RestStart());
  head = IMPL::StoredCopy(component);
  return true;
}

stringEx CFakeRegistry::_JoinPath(const stringEx& parent, const stringEx& name) {
  if (parent.empty()) return name;
  stringEx path;
  path.reserve_text(parent.length() + 1 + name.length());
  path.append(parent);
  path.push_back(reg_path_separator);
  path.append(name);
  return path;
}

// --- Walks along a path ---------------------------------------------------------------

bool CFakeRegistry::IsSubkeyExist(const stringEx& path) const {
  return WalkPath(*this, path, walk_kind::exist, [](const CFakeRegistry&) {});
}

// The found key's handle lock is held by the walk: its share is copied
// straight into a result that nobody else can reach yet.
CFakeRegistry CFakeRegistry::ObtainSubkey(const stringEx& path) const {
  CFakeRegistry found(nullptr, nullptr);
  WalkPath(*this, path, walk_kind::obtain, [&](const CFakeRegistry& key) { IMPL::reg_internals::ShareHeld(found, key); });
  return found;
}

CFakeRegistry CFakeRegistry::GainSubkey(const stringEx& path) {
  CFakeRegistry found(nullptr, nullptr);
  WalkPath(*this, path, walk_kind::gain, [&](const CFakeRegistry& key) { IMPL::reg_internals::ShareHeld(found, key); });
  return found;
}

bool CFakeRegistry::_LookupSubkey(CFakeRegistry& out, const stringEx& path) const {
  return WalkPath(*this, path, walk_kind::lookup, [&](const CFakeRegistry& key) { out = key; });
}

// --- Insert ----------------------------------------------------------------------------

void CFakeRegistry::Insert(const stringEx& path, const CFakeRegistry& other) {
  // The other handle is copied under its own lock alone: no lock of the
  // other side is ever held together with this side's.
  const CFakeRegistry source(other);
  held_locks held;
  held.Take(lock_);
  if (!body_) IMPL::ThrowInvalidObject("Insert");
  path_cursor cursor(path);
  stringEx component;
  if (!cursor.Next(component)) {
    *this = source;
    return;
  }
  CFakeRegistry* handle = this;
  for (;;) {
    if (!handle->count_) handle->_PrepareWrite();
    CFakeRegistryBody& body = *handle->body_;
    held.Take(body.lock);
    const auto [entry, inserted] = body.subkeys.try_emplace(IMPL::StoredCopy(component), CFakeRegistry::FromDefault());
    if (inserted) body.changed = true;
    CFakeRegistry& subkey = entry->second;
    if (cursor.HasRest()) {
      if (inserted) subkey._PrepareWrite();
      cursor.Next(component);
      handle = &subkey;
      held.Take(handle->lock_);
      if (!handle->body_) IMPL::ThrowInvalidObject("Insert");
      continue;
    }
    const CFakeRegistryBody* const before = subkey.body_;
    if (source.count_)
      subkey = source;
    else
      subkey._PrepareWrite();
    // Another body under the name is a change of this key, new name or not.
    if (subkey.body_ != before) body.changed = true;
    return;
  }
}

// --- Removal ----------------------------------------------------------------------------

void CFakeRegistry::RemoveSubkey(const stringEx& path, bool recursive) {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) scope.Fail("RemoveSubkey");
  if (!IsSubkeyExist(path)) return;
  if (!recursive) {
    const CFakeRegistry key = GainSubkey(path);
    if (key.GetSubkeyCount() != 0 || key.GetValueCount() != 0)
      CErrorMessage("CFakeRegistry::RemoveSubkey",
                    "failed remove subkey, trying to removing a not empty subkey with out recursive")
          .Detail("subkey name", path)
          .Throw<regExp>(9);
  }
  // The name after the last separator, once separators at both ends are
  // gone; the parent path before it.
  std::size_t from = 0, to = path.length();
  while (from < to && path[from] == reg_path_separator) ++from;
  while (to > from && path[to - 1] == reg_path_separator) --to;
  std::size_t split = to;
  while (split > from && path[split - 1] != reg_path_separator) --split;
  const stringEx name(path.data() + split, to - split);
  if (split > from) {
    CFakeRegistry parent = GainSubkey(stringEx(path.data() + from, split - 1 - from));
    parent.RemoveSubkey(name, recursive);
    return;
  }
  if (!name.empty()) {
    CFakeRegistryBody& body = scope.LockBody();
    const auto entry = body.subkeys.find(name);
    if (entry == body.subkeys.end()) return;
    body.changed = true;
    IMPL::EraseSubkeyEntry(body, entry);
    return;
  }
  // The key itself: cleared when no other handle shares the body, else
  // this handle moves to a new empty body and the others keep the old one.
  if (count_ && count_->load(std::memory_order_acquire) == 1)
    Clear();
  else
    _PrepareWrite();
}

CFakeRegistry CFakeRegistry::RemoveSubkey(const stringEx& path) {
  if (!IsSubkeyExist(path)) return FromDefault();
  CFakeRegistry removed = GainSubkey(path);
  RemoveSubkey(path, true);
  return removed;
}

void CFakeRegistry::Clear() {
  IMPL::reg_scope scope(*this, "Clear");
  CFakeRegistryBody& body = scope.Body();
  if (body.values.empty() && body.subkeys.empty()) return;
  body.changed = true;
  if (!body.values.empty()) {
    body.values.clear();
    ++body.erase_generation;
  }
  IMPL::reg_release_list list;
  list.TakeAll(body);
  list.Run();
}

void CFakeRegistry::ClearSubkeys() {
  IMPL::reg_scope scope(*this, "ClearSubkeys");
  CFakeRegistryBody& body = scope.Body();
  if (body.subkeys.empty()) return;
  body.changed = true;
  IMPL::reg_release_list list;
  list.TakeAll(body);
  list.Run();
}

}  // namespace Velk
