// The one descent of every recursive registry walk: the subkeys of a key in
// name order, depth first, each subkey's handle lock and then its body's
// lock taken while its parent's are held and released before the next
// sibling. The path lives on an explicit stack (the bodies and the locks
// held), so a deep tree costs heap, not C++ frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry_lock.h"
#include "registry/registry_tables.h"

namespace Velk {

// The deepest key below the root that a stored tree (an image, a diff, a
// text form) may hold. Trees in memory and their walks have no limit.
inline constexpr std::uint32_t reg_max_depth = 1024;

// The number of non-empty components of a key path, counted up to
// reg_max_depth + 1 (a path beyond the cap need not be read to its end).
inline std::uint32_t _PathDepth(const stringEx& path) noexcept {
  std::uint32_t depth = 0;
  bool in_component = false;
  for (std::size_t i = 0; i < path.length() && depth <= reg_max_depth; ++i) {
    const bool separator = path[i] == reg_path_separator;
    if (!separator && !in_component) ++depth;
    in_component = !separator;
  }
  return depth;
}

}  // namespace Velk

namespace Velk::IMPL {

// One key on the path of a walk.
struct reg_walk_level {
  const CFakeRegistry* handle;
  // The body whose lock the walk holds (null while only the handle's lock
  // is held, or for a subkey handle without a body).
  CFakeRegistryBody* body;
  // The next subkey of this key to visit.
  reg_subkey_map::iterator next;
};

enum class reg_step : unsigned char {
  descend,  // take the body's lock and go on into the subkey
  skip,     // release the subkey's locks and go on with the next sibling
  stop,     // end the walk: every lock it took is released
};

// A visitor's callbacks, each made with the locks of the path held:
// Enter with the subkey's handle lock (body: what the handle holds, maybe
// null; a null body is never descended into), Arrive once the body's lock
// is held too (descend walks the subkey's own subkeys), Leave when a key
// that was descended into is done. Cycle instead of Arrive when the
// subkey's body is already on the path (a tree that Insert made circular):
// read-only walks pass over it, others throw. Visitors hide the ones they
// need.
struct reg_walk_visitor {
  reg_step Cycle(const stringEx& /*name*/, const CFakeRegistry& /*handle*/) { return reg_step::skip; }
  reg_step Enter(const stringEx& /*name*/, const CFakeRegistry& /*handle*/, CFakeRegistryBody* /*body*/) {
    return reg_step::descend;
  }
  reg_step Arrive(const stringEx& /*name*/, reg_walk_level& /*level*/) { return reg_step::descend; }
  void Leave(reg_walk_level& /*level*/) {}
};

// The held part of the path; what is still held when it goes (an exception
// passing) is released deepest first.
class reg_walk_path {
 public:
  explicit reg_walk_path(const CFakeRegistry& root_handle, CFakeRegistryBody& root_body) {
    levels_.push_back({&root_handle, &root_body, root_body.subkeys.begin()});
  }
  reg_walk_path(const reg_walk_path&) = delete;
  reg_walk_path& operator=(const reg_walk_path&) = delete;
  ~reg_walk_path() {
    while (levels_.size() > 1) {
      const reg_walk_level& level = levels_.back();
      ReleaseQuietly(level.body ? &level.body->lock : nullptr, reg_internals::Lock(*level.handle));
      levels_.pop_back();
    }
  }

  std::size_t Depth() const noexcept { return levels_.size() - 1; }
  // Whether the body is one of the path's (the root's included). Only a
  // body whose lock this thread holds can be; the path is scanned then.
  bool HasBody(const CFakeRegistryBody* body) const noexcept {
    if (!body->lock.HeldByCaller()) return false;
    for (const reg_walk_level& level : levels_)
      if (level.body == body) return true;
    return false;
  }
  reg_walk_level& Top() noexcept { return levels_.back(); }
  const std::vector<reg_walk_level>& Levels() const noexcept { return levels_; }

  // The subkey's handle lock, as a new level without a body.
  void PushHandle(const CFakeRegistry& handle) {
    // Room first: once the lock is taken, recording it must not fail.
    if (levels_.size() == levels_.capacity()) levels_.reserve(2 * levels_.size() + 8);
    LockRegistryLock(reg_internals::Lock(handle));
    levels_.push_back({&handle, nullptr, {}});
  }
  // Its body's lock.
  void LockBody(CFakeRegistryBody& body) {
    LockRegistryLock(body.lock);
    reg_walk_level& level = levels_.back();
    level.body = &body;
    level.next = body.subkeys.begin();
  }
  // Releases the deepest level (not the root, whose locks are the caller's).
  void Pop() {
    reg_walk_level level = levels_.back();
    levels_.pop_back();
    if (level.body) {
      try {
        level.body->lock.Unlock();
      } catch (...) {
        UnlockRegistryLock(reg_internals::Lock(*level.handle));
        throw;
      }
    }
    UnlockRegistryLock(reg_internals::Lock(*level.handle));
  }

 private:
  std::vector<reg_walk_level> levels_;
};

// The key path of a listing's or search's current key: the caller's
// prefix, then each name on the way down with a separator after it. One
// working buffer grows and shrinks with the walk; a string of its own is
// made only when a key has something to report (at most once per key), so
// a deep chain of keys costs no string per level. At the start key the
// path is the prefix itself, sharing its buffer.
class reg_key_path {
 public:
  explicit reg_key_path(const stringEx& prefix) : prefix_(prefix) {
    text_.append(prefix.data() ? prefix.data() : "", prefix.length());
    made_.emplace_back(prefix_);
  }
  void Push(const stringEx& name) {
    text_.append(name.data() ? name.data() : "", name.length());
    text_.push_back(reg_path_separator);
    lengths_.push_back(text_.size());
    made_.emplace_back();
  }
  void Pop() {
    lengths_.pop_back();
    made_.pop_back();
    text_.resize(lengths_.empty() ? prefix_.length() : lengths_.back());
  }
  // The current key's path.
  const stringEx& Current() {
    if (!made_.back().has_value()) made_.back().emplace(text_.data(), text_.size());
    return *made_.back();
  }
  // The current key's path followed by a subkey's name (no separator).
  stringEx With(const stringEx& name) const {
    stringEx path;
    path.reserve_text(text_.size() + name.length());
    path.append(text_.data(), text_.size());
    path.append(name);
    return path;
  }

 private:
  stringEx prefix_;
  std::string text_;
  std::vector<std::size_t> lengths_;
  std::vector<std::optional<stringEx>> made_;
};

// Throws "CFakeRegistry::<operation> - circular reference detected" with
// the subkey's name (code 22).
[[noreturn]] void ThrowCircular(const char* operation, const stringEx& subkey);

// Walks the subkeys below a key whose handle and body locks the caller
// holds. False when a visitor stopped the walk.
template <class Visitor>
bool WalkSubkeys(const CFakeRegistry& root_handle, CFakeRegistryBody& root_body, Visitor& visitor) {
  reg_walk_path path(root_handle, root_body);
  for (;;) {
    reg_walk_level& top = path.Top();
    if (top.next == top.body->subkeys.end()) {
      if (path.Depth() == 0) return true;
      visitor.Leave(top);
      path.Pop();
      continue;
    }
    const auto entry = top.next++;
    const CFakeRegistry& handle = entry->second;
    path.PushHandle(handle);
    CFakeRegistryBody* const body = reg_internals::Body(handle);
    reg_step step = visitor.Enter(entry->first, handle, body);
    if (step == reg_step::stop) return false;
    if (step == reg_step::skip || !body) {
      path.Pop();
      continue;
    }
    if (path.HasBody(body)) {
      if (visitor.Cycle(entry->first, handle) == reg_step::stop) return false;
      path.Pop();
      continue;
    }
    path.LockBody(*body);
    step = visitor.Arrive(entry->first, path.Top());
    if (step == reg_step::stop) return false;
    if (step == reg_step::skip) path.Pop();
  }
}

}  // namespace Velk::IMPL
