// Whole-tree operations: Replace, Export, Import, both Update forms,
// IsEqual and the cycle check.
#include <cstring>
#include <string>
#include <vector>

#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"

namespace Velk {

namespace {

using IMPL::reg_internals;
using IMPL::reg_step;

// Reports that the other side of an operation has no body; this side lacking one is reported as an
// invalid object instead. For "Import" the name becomes "CFakeRegistry::Import".
[[noreturn]] void ThrowInvalidArgument(const char* operation) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, "invalid argument").Throw<regExp>(2);
}

// --- Copies ------------------------------------------------------------------------

// What a copy does with a subkey handle without a body: fail with the
// operation's "invalid object", or (a snapshot for another operation)
// stop there with a body-less entry, or (Replace) with a new empty one,
// so that the operation fails at that point with what was done before it.
enum class bodyless { fail, keep_and_stop, empty_and_stop };

// Only Replace reads the stopped mark; Import and Update meet the body-less entry itself in their
// walk and throw there.
struct tree_copy {
  CFakeRegistry root;
  bool stopped = false;  // at a subkey without a body
};

// Copies one key without its subkeys, which the walk in CopyTree adds level by level.
void CopyContent(CFakeRegistryBody& destination, const CFakeRegistryBody& source) {
  destination.values = source.values;
  destination.quota = source.quota;
  destination.changed = true;
}

// A new tree with the source's values and quota at every level, every body
// marked changed, no working file; taken under the source's locks alone.
tree_copy CopyTree(const CFakeRegistry& source, const char* operation, bool recursive, bodyless mode) {
  // The source's handle and body locks are held until the copy is returned, so the root's values
  // and subkey list belong to one moment.
  IMPL::reg_scope scope(source, operation);
  tree_copy copy;
  CopyContent(*reg_internals::Body(copy.root), scope.Body());
  if (!recursive) return copy;

  struct copier : IMPL::reg_walk_visitor {
    const char* operation;
    bodyless mode;
    tree_copy& copy;
    // Copies of the keys on the walk's path: back() is the copy of the key whose subkeys are being
    // visited. Arrive pushes and Leave pops, so the stack keeps step with the walk.
    std::vector<CFakeRegistryBody*> targets;
    // Made by Enter and filled by Arrive, because the source body may be read only once its lock
    // is held.
    CFakeRegistryBody* next = nullptr;

    copier(const char* operation, bodyless mode, tree_copy& copy) : operation(operation), mode(mode), copy(copy) {}
    reg_step Enter(const stringEx& name, const CFakeRegistry&, CFakeRegistryBody* body) {
      reg_subkey_map& subkeys = targets.back()->subkeys;
      if (!body) {
        if (mode == bodyless::fail) IMPL::ThrowInvalidObject(operation);
        // Adopt({}) stores a handle without a body, so the walk that later uses the copy finds
        // null at this name.
        if (mode == bodyless::keep_and_stop)
          subkeys.try_emplace(IMPL::StoredCopy(name), reg_internals::Adopt({}));
        else
          subkeys.try_emplace(IMPL::StoredCopy(name));
        copy.stopped = true;
        return reg_step::stop;
      }
      // An entry made from a name alone gets a body of its own. A source body reachable under two
      // names is therefore copied twice, once for each.
      next = reg_internals::Body(subkeys.try_emplace(IMPL::StoredCopy(name)).first->second);
      return reg_step::descend;
    }
    reg_step Arrive(const stringEx&, IMPL::reg_walk_level& level) {
      CopyContent(*next, *level.body);
      targets.push_back(next);
      return reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { targets.pop_back(); }
    // Throws where the base visitor would skip: Enter has already stored an empty entry for the
    // name, so passing over the circle would leave a copy that silently lacks a subtree.
    reg_step Cycle(const stringEx& name, const CFakeRegistry&) { IMPL::ThrowCircular(operation, name); }
  } visitor(operation, mode, copy);
  visitor.targets.push_back(reg_internals::Body(copy.root));
  IMPL::WalkSubkeys(source, scope.Body(), visitor);
  return copy;
}

// --- Walking a key of this tree along a private copy ---------------------------------

// One level: this side's handle and body (both locked below the root),
// and the copy's body (private: read without locks).
struct along_level {
  CFakeRegistry* handle;
  // Null from the taking of the handle's lock until the body's lock is held; Pop and the
  // destructor use this to tell which locks to release.
  CFakeRegistryBody* body;
  // Null where the copy stopped at a subkey without a body.
  CFakeRegistryBody* other;
};

// Walks this tree together with a private copy of the other: the visitor
// names the next pair at each level (Next) and is told of each subkey once
// its handle's lock is held (Enter) and once its body's is too (Arrive).
template <class Visitor>
void WalkAlong(CFakeRegistry& root, CFakeRegistryBody& root_body, CFakeRegistryBody& other_root, Visitor& visitor) {
  struct path_t {
    std::vector<along_level> levels;
    // Runs its loop only when an exception cuts the walk short. The root level stays, as its locks
    // belong to the caller.
    ~path_t() {
      while (levels.size() > 1) {
        const along_level level = levels.back();
        levels.pop_back();
        IMPL::ReleaseQuietly(level.body ? &level.body->lock : nullptr, reg_internals::Lock(*level.handle));
      }
    }
    void Pop() {
      const along_level level = levels.back();
      levels.pop_back();
      if (level.body) level.body->lock.Unlock();
      reg_internals::Lock(*level.handle).Unlock();
    }
  } path;
  path.levels.push_back({&root, &root_body, &other_root});
  for (;;) {
    const stringEx* name = nullptr;
    CFakeRegistry* handle = nullptr;
    CFakeRegistryBody* other = nullptr;
    // Next returns false when the current key has no more pairs. A deeper key is then left and
    // unlocked; at the root the walk is over, without a Leave. The copy holds no circles, so its
    // depth bounds the walk even where this tree is circular.
    if (!visitor.Next(path.levels.back(), name, handle, other)) {
      if (path.levels.size() == 1) return;
      visitor.Leave();
      path.Pop();
      continue;
    }
    // Room is made before the lock is taken: if push_back had to allocate and failed afterwards,
    // the lock would be held with no level to release it. One level at capacity one reserves 10.
    if (path.levels.size() == path.levels.capacity()) path.levels.reserve(2 * path.levels.size() + 8);
    IMPL::LockRegistryLock(reg_internals::Lock(*handle));
    path.levels.push_back({handle, nullptr, other});
    if (visitor.Enter(*name, path.levels.back()) == reg_step::skip) {
      path.Pop();
      continue;
    }
    // Read only after Enter, which may prepare the handle for writing. Enter must skip or throw
    // when the handle has no body, since it is dereferenced here.
    CFakeRegistryBody& body = *reg_internals::Body(*handle);
    IMPL::LockRegistryLock(body.lock);
    path.levels.back().body = &body;
    // A skip from Arrive pops the level without calling Leave, so a visitor may push its own state
    // only when it returns descend.
    if (visitor.Arrive(path.levels.back()) == reg_step::skip) path.Pop();
  }
}

// Subkeys count even when they are empty themselves.
bool Empty(const CFakeRegistryBody& body) { return body.values.empty() && body.subkeys.empty(); }

// --- Values ---------------------------------------------------------------------------

bool SameValues(const CFakeRegistryBody& a, const CFakeRegistryBody& b) {
  if (a.values.size() != b.values.size()) return false;
  // Relies on both maps listing names in the same order. The sizes are equal, so the end of one is
  // the end of both.
  for (auto x = a.values.begin(), y = b.values.begin(); x != a.values.end(); ++x, ++y)
    if (!(x->first == y->first) || !IMPL::SameRegValue(x->second, y->second)) return false;
  return true;
}

// With a=1 here and a=2, b=3 in the other, overwriting gives a=2, b=3; otherwise a stays 1 and
// only b is added. Overwriting marks the body changed even if the values were equal, but not when
// the other has none.
void ImportValues(CFakeRegistryBody& body, const CFakeRegistryBody& other, bool overwrite) {
  if (overwrite) {
    if (other.values.empty()) return;
    for (const auto& [name, value] : other.values) body.values.insert_or_assign(name, value);
    body.changed = true;
    return;
  }
  for (const auto& [name, value] : other.values)
    if (body.values.try_emplace(name, value).second) body.changed = true;
}

bool TextType(std::int32_t type) noexcept { return REG_VALUE::IsText(type); }

// Looks only at the other's names and types; a value that stays keeps its own data. With a DWORD
// and b BLOB here, and a DWORD and b DWORD there, a stays and b is erased.
void PruneValues(CFakeRegistryBody& body, const CFakeRegistryBody& other) {
  bool removed = false;
  for (auto entry = body.values.begin(); entry != body.values.end();) {
    const auto match = other.values.find(entry->first);
    // Two text types match even when their codes differ.
    const bool keep = match != other.values.end() &&
                      (match->second.type == entry->second.type ||
                       (TextType(match->second.type) && TextType(entry->second.type)));
    if (keep) {
      ++entry;
    } else {
      entry = body.values.erase(entry);
      removed = true;
    }
  }
  if (!removed) return;
  // Goes up by one per call, however many values were erased, and not at all when none was.
  ++body.erase_generation;
  body.changed = true;
}

// Overwrites values whose names exist on both sides, type included; it neither adds nor removes
// names.
void RefreshValues(CFakeRegistryBody& body, const CFakeRegistryBody& other) {
  bool refreshed = false;
  for (auto& [name, value] : body.values) {
    const auto match = other.values.find(name);
    if (match == other.values.end()) continue;
    value = match->second;
    refreshed = true;
  }
  if (refreshed) body.changed = true;
}

}  // namespace

// --- Replace and Export -------------------------------------------------------------

CFakeRegistry CFakeRegistry::Export() const { return Export(true); }

CFakeRegistry CFakeRegistry::Export(bool recursive) const {
  // In this mode a subkey without a body throws, so the stopped mark needs no test.
  return std::move(CopyTree(*this, "Export", recursive, bodyless::fail).root);
}

void CFakeRegistry::Replace(const CFakeRegistry& other, bool deep) {
  // The later steps all use this local handle, so they work on one body even if the caller's
  // handle is changed meanwhile.
  const CFakeRegistry source(other);
  {
    // This key is checked and unlocked before the source is locked for copying, so the two trees'
    // locks are not held together.
    IMPL::reg_scope scope(*this);
    if (!scope.HasBody()) scope.Fail("Replace");
    // Comes after the body test, so two handles without a body fail here, whereas Import and
    // Update return quietly.
    if (body_ == source.body_) return;
  }
  if (!source.body_) ThrowInvalidArgument("Replace");
  tree_copy copy = CopyTree(source, "Replace", deep, bodyless::empty_and_stop);

  IMPL::reg_scope scope(*this, "Replace", IMPL::reg_scope::need::write);
  CFakeRegistryBody& body = scope.Body();
  CFakeRegistryBody& from = *reg_internals::Body(copy.root);
  // The old values move into the copy, which was declared before the scope and is therefore
  // destroyed after the locks are released.
  body.values.swap(from.values);
  ++body.erase_generation;
  body.quota = from.quota;
  body.changed = true;
  // A shallow Replace keeps this key's own subkeys.
  if (!deep) return;
  // The old subkeys go once the new ones are in; their release may save.
  IMPL::reg_release_list released;
  released.TakeAll(body);
  body.subkeys.swap(from.subkeys);
  released.Run();
  // Thrown only after the swap: the new tree is in place up to and including an empty subkey at
  // the point where the copy stopped.
  if (copy.stopped) ThrowInvalidArgument("Replace");
}

// --- Import ------------------------------------------------------------------------------

void CFakeRegistry::Import(const CFakeRegistry& other, bool recursive, bool overwrite) {
  const CFakeRegistry source(other);
  {
    IMPL::reg_scope scope(*this);
    if (body_ == source.body_) return;
    if (!scope.HasBody()) scope.Fail("Import");
  }
  if (!source.body_) ThrowInvalidArgument("Import");
  if (source.IsEmpty()) return;
  // A body-less subkey makes the walk throw when it gets there. With a, b (no body) and c in the
  // source, a is imported, b is created here, then the call fails and c is not reached.
  tree_copy copy = CopyTree(source, "Import", recursive, bodyless::keep_and_stop);

  IMPL::reg_scope scope(*this, "Import", IMPL::reg_scope::need::write);
  CFakeRegistryBody& body = scope.Body();
  ImportValues(body, *reg_internals::Body(copy.root), overwrite);
  if (!recursive) return;

  // Driven by the other side's subkeys; a missing one is made here first.
  struct importer {
    bool overwrite;
    // One position and one end per level, both in the copy's maps, which this walk does not alter.
    std::vector<reg_subkey_map::iterator> next;
    std::vector<reg_subkey_map::iterator> end;

    void Push(CFakeRegistryBody& other) {
      next.push_back(other.subkeys.begin());
      end.push_back(other.subkeys.end());
    }
    void Leave() {
      next.pop_back();
      end.pop_back();
    }
    // The position moves on before the pair is entered, so the walk resumes at the next sibling.
    bool Next(along_level& top, const stringEx*& name, CFakeRegistry*& handle, CFakeRegistryBody*& other) {
      if (next.back() == end.back()) return false;
      const auto entry = next.back()++;
      auto [mine, made] = top.body->subkeys.try_emplace(entry->first);
      if (made) top.body->changed = true;
      name = &entry->first;
      handle = &mine->second;
      other = reg_internals::Body(entry->second);
      return true;
    }
    reg_step Enter(const stringEx&, along_level& level) {
      if (!reg_internals::Body(*level.handle)) IMPL::ThrowInvalidObject("Import");
      if (!level.other) ThrowInvalidArgument("Import");
      // Next has already created the subkey here, so an empty one on the other side needs nothing
      // more.
      if (Empty(*level.other)) return reg_step::skip;
      // Must happen before WalkAlong reads and locks the handle's body.
      if (!reg_internals::Count(*level.handle)) level.handle->_PrepareWrite();
      return reg_step::descend;
    }
    reg_step Arrive(along_level& level) {
      ImportValues(*level.body, *level.other, overwrite);
      Push(*level.other);
      return reg_step::descend;
    }
  } visitor{overwrite, {}, {}};
  visitor.Push(*reg_internals::Body(copy.root));
  WalkAlong(*this, body, *reg_internals::Body(copy.root), visitor);
}

// --- Update ------------------------------------------------------------------------------

void CFakeRegistry::Update(const CFakeRegistry& other, bool recursive, REG_UPDATE_MODE mode) {
  // Pruning removes what the other lacks, any other mode refreshes what both have; neither adds
  // names.
  const bool prune = mode == UPDATE_PRUNE;
  const CFakeRegistry source(other);
  {
    IMPL::reg_scope scope(*this);
    if (body_ == source.body_) return;
    // The body test comes first: a handle without a body fails.
    if (!scope.HasBody()) scope.Fail("Update");
    if (prune && !count_) return;
    const CFakeRegistryBody& body = scope.LockBody();
    // Ends early when there is nothing to work on. Only a non-recursive prune looks at values
    // alone: a key with one subkey and no values ends here then, but goes on when recursive.
    if (recursive || !prune ? Empty(body) : body.values.empty()) return;
  }
  if (!source.body_) ThrowInvalidArgument("Update");
  // Pruning against an empty source thus removes nothing.
  if (source.IsEmpty()) return;
  tree_copy copy = CopyTree(source, "Update", recursive, bodyless::keep_and_stop);

  IMPL::reg_scope scope(*this, "Update");
  CFakeRegistryBody& body = scope.Body();
  CFakeRegistryBody& from = *reg_internals::Body(copy.root);
  if (prune)
    PruneValues(body, from);
  else
    RefreshValues(body, from);
  if (!recursive) return;

  // Driven by this side's subkeys: pruning removes those the other lacks
  // (released once the walk is done), refreshing passes over them.
  IMPL::reg_release_list removed;
  struct updater {
    bool prune;
    IMPL::reg_release_list& removed;
    // Kept beside the positions so that Next can compare with the current end of each map.
    std::vector<CFakeRegistryBody*> bodies;
    std::vector<reg_subkey_map::iterator> next;

    void Push(CFakeRegistryBody& mine) {
      bodies.push_back(&mine);
      next.push_back(mine.subkeys.begin());
    }
    void Leave() {
      bodies.pop_back();
      next.pop_back();
    }
    bool Next(along_level& top, const stringEx*& name, CFakeRegistry*& handle, CFakeRegistryBody*& other) {
      for (;;) {
        if (next.back() == bodies.back()->subkeys.end()) return false;
        // Stepped past the entry first, since TakeEntry below removes it from the map.
        const auto entry = next.back()++;
        const auto match = top.other->subkeys.find(entry->first);
        // With a, b and c here and only a and c in the other, b is removed when pruning and passed
        // over when refreshing; a and c are paired.
        if (match == top.other->subkeys.end()) {
          if (!prune) continue;
          top.body->changed = true;
          removed.TakeEntry(*top.body, entry);
          continue;
        }
        name = &entry->first;
        handle = &entry->second;
        other = reg_internals::Body(match->second);
        return true;
      }
    }
    reg_step Enter(const stringEx&, along_level& level) {
      CFakeRegistryBody* const mine = reg_internals::Body(*level.handle);
      // The copy's bodies are its own, so the two can be equal only when both are null; such a
      // pair is passed over, not reported.
      if (mine == level.other) return reg_step::skip;
      if (!mine) IMPL::ThrowInvalidObject("Update");
      if (prune && !reg_internals::Count(*level.handle)) return reg_step::skip;
      if (!level.other) ThrowInvalidArgument("Update");
      return reg_step::descend;
    }
    reg_step Arrive(along_level& level) {
      // If either side is empty, the subkey stays as it is, even when pruning.
      if (Empty(*level.body) || Empty(*level.other)) return reg_step::skip;
      if (prune)
        PruneValues(*level.body, *level.other);
      else
        RefreshValues(*level.body, *level.other);
      Push(*level.body);
      return reg_step::descend;
    }
  } visitor{prune, removed, {}, {}};
  visitor.Push(body);
  WalkAlong(*this, body, from, visitor);
  // The walk has released the locks below the root by now; the root's are still held by the scope.
  removed.Run();
}

// --- IsEqual ----------------------------------------------------------------------------

namespace {

// The four locks of a pair: both handles, then both bodies.
struct pair_level {
  const CFakeRegistry* a;
  const CFakeRegistry* b;
  CFakeRegistryBody* a_body = nullptr;
  CFakeRegistryBody* b_body = nullptr;
  reg_subkey_map::iterator a_next{};
  reg_subkey_map::iterator b_next{};
};

template <class T>
void LockBoth(T* first, T* second, CFastLock& (*lock_of)(T*)) {
  IMPL::LockRegistryPair(lock_of(first), lock_of(second));
}

CFastLock& HandleLock(const CFakeRegistry* handle) { return reg_internals::Lock(*handle); }
CFastLock& BodyLock(CFakeRegistryBody* body) { return body->lock; }

// Holds the locks of every compared pair, the root pair's included. Each level has both bodies or
// neither, and the early returns of IsEqual rely on the destructor to release them all.
class pair_path {
 public:
  ~pair_path() {
    while (!levels_.empty()) {
      // An exception must not leave a destructor. Pop drops the level before it unlocks, so the
      // loop still comes to an end.
      try {
        Pop();
      } catch (...) {
      }
    }
  }
  std::vector<pair_level>& Levels() { return levels_; }
  void PushHandles(const CFakeRegistry* a, const CFakeRegistry* b) {
    if (levels_.size() == levels_.capacity()) levels_.reserve(2 * levels_.size() + 8);
    LockBoth<const CFakeRegistry>(a, b, &HandleLock);
    levels_.push_back({a, b});
  }
  // Call after PushHandles for the same pair, with both bodies non-null; it fills in the deepest
  // level.
  void LockBodies(CFakeRegistryBody* a, CFakeRegistryBody* b) {
    LockBoth<CFakeRegistryBody>(a, b, &BodyLock);
    pair_level& level = levels_.back();
    level.a_body = a;
    level.b_body = b;
    level.a_next = a->subkeys.begin();
    level.b_next = b->subkeys.begin();
  }
  // A pair already on the path: only bodies this thread holds can be.
  bool HasPair(const CFakeRegistryBody* a, const CFakeRegistryBody* b) const {
    // A quick test that spares the scan of the path for most pairs outside a circle.
    if (!a->lock.HeldByCaller() || !b->lock.HeldByCaller()) return false;
    for (const pair_level& level : levels_)
      if (level.a_body == a && level.b_body == b) return true;
    return false;
  }
  void Pop() {
    const pair_level level = levels_.back();
    levels_.pop_back();
    if (level.a_body) {
      level.b_body->lock.Unlock();
      level.a_body->lock.Unlock();
    }
    HandleLock(level.b).Unlock();
    HandleLock(level.a).Unlock();
  }

 private:
  std::vector<pair_level> levels_;
};

}  // namespace

bool CFakeRegistry::IsEqual(const CFakeRegistry& other, bool recursive) const {
  pair_path path;
  path.PushHandles(this, &other);
  CFakeRegistryBody* const a = body_;
  CFakeRegistryBody* const b = other.body_;
  // Two handles without a body are equal; one with and one without are not.
  if (!a || !b) return !a && !b;
  path.LockBodies(a, b);
  // Quotas are not compared.
  if (!SameValues(*a, *b)) return false;
  if (!recursive) return true;
  if (a->subkeys.size() != b->subkeys.size()) return false;
  for (;;) {
    pair_level& top = path.Levels().back();
    // Subkey counts were found equal before this level was walked, so the other side's position is
    // at its end too.
    if (top.a_next == top.a_body->subkeys.end()) {
      if (path.Levels().size() == 1) return true;
      path.Pop();
      continue;
    }
    // Iterators are copied out because PushHandles may move the levels and leave the reference top
    // dangling.
    const auto x = top.a_next++;
    const auto y = top.b_next++;
    if (!(x->first == y->first)) return false;
    path.PushHandles(&x->second, &y->second);
    CFakeRegistryBody* const xa = reg_internals::Body(x->second);
    CFakeRegistryBody* const yb = reg_internals::Body(y->second);
    if (!xa || !yb) {
      if (xa || yb) return false;
      path.Pop();
      continue;
    }
    // A circle: the pair is compared where it was met first.
    if (path.HasPair(xa, yb)) {
      // Circles of different length end as well: if a holds itself as s, while b1 and b2 hold each
      // other as s, the pairs are (a, b1), (a, b2), then (a, b1) again, which is skipped.
      path.Pop();
      continue;
    }
    path.LockBodies(xa, yb);
    if (!SameValues(*xa, *yb) || xa->subkeys.size() != yb->subkeys.size()) return false;
  }
}

bool CFakeRegistry::IsEqual(const stringEx& path, const CFakeRegistry& other, bool recursive) const {
  // An empty path means this key itself.
  if (path.length() == 0) return IsEqual(other, recursive);
  const bool exists = IsSubkeyExist(path);
  bool other_has_body;
  {
    IMPL::reg_scope scope(other);
    other_has_body = scope.HasBody();
  }
  if (exists && other_has_body) {
    // The key may vanish between the existence test and this call; a vkExp from either step counts
    // as not equal.
    try {
      return ObtainSubkey(path).IsEqual(other, recursive);
    } catch (const vkExp&) {
      return false;
    }
  }
  // A missing subkey equals only a handle without a body.
  return !exists && !other_has_body;
}

// --- The cycle check ----------------------------------------------------------------------

void CFakeRegistry::CheckCircularReferernce() const {
  IMPL::reg_scope scope(*this, "CheckCircularReferernce");
  // Every stored entry, whatever its name, and every circle below: a
  // subkey whose body is already on the path closes one.
  struct checker : IMPL::reg_walk_visitor {
    reg_step Enter(const stringEx&, const CFakeRegistry&, CFakeRegistryBody* body) {
      // Without a body there is nothing below to search, so the entry is passed over.
      return body ? reg_step::descend : reg_step::skip;
    }
    reg_step Cycle(const stringEx& name, const CFakeRegistry&) {
      IMPL::ThrowCircular("CheckCircularReferernce", name);
    }
  } visitor;
  // The result is not needed: the visitor does not stop the walk, it throws at the first circle,
  // and a normal return means none was found.
  IMPL::WalkSubkeys(*this, scope.Body(), visitor);
}

}  // namespace Velk
