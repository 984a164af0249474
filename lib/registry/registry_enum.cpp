// Names, counts, step-by-step walks, recursive listings and sequence names.
#include <algorithm>
#include <string>

#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_tables.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"

namespace Velk {

// Defined here, where the cells are complete types: registry.h merely declares them, and the
// delete needs the full definition.
template <class Cell>
void IMPL::reg_cell_traits<Cell>::Release(Cell* cell) noexcept {
  delete cell;
}
// Other units see the declaration alone, so both instantiations must be made here for their links
// to succeed.
template struct IMPL::reg_cell_traits<IMPL::reg_value_cell>;
template struct IMPL::reg_cell_traits<IMPL::reg_subkey_cell>;

namespace {

[[noreturn]] void ThrowNothingToName(const char* operation, const char* what) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, what).Throw<regExp>(4);
}

[[noreturn]] void ThrowOutOfIndex(const char* operation, std::size_t size, std::uint32_t index) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, "out of index")
      .Detail("max index", static_cast<std::uint32_t>(size - 1))
      .Detail("specified index", index)
      .Throw<regExp>(2);
}

// The reference points into the map, so it holds just while the scope is alive; the callers return
// a copy made before their scope ends. First means first in name order, not in order of creation.
template <class Map>
const stringEx& FirstName(const Map& map, const char* operation, const char* what) {
  if (map.empty()) ThrowNothingToName(operation, what);
  return map.begin()->first;
}

template <class Map>
const stringEx& LastName(const Map& map, const char* operation, const char* what) {
  if (map.empty()) ThrowNothingToName(operation, what);
  return map.rbegin()->first;
}

template <class Map>
void NameAt(const Map& map, std::uint32_t index, stringEx& name, const char* operation) {
  if (index >= map.size()) ThrowOutOfIndex(operation, map.size(), index);
  auto entry = map.begin();
  // Unless the map's iterators can jump, this steps through index entries: naming 1000 entries one
  // index at a time costs 499500 steps, where a position walk needs one pass.
  std::advance(entry, index);
  name = entry->first;
}

// --- Positions -------------------------------------------------------------------

// The walks of one map: values, or subkeys (which pass over empty names).
template <class Map, class Cell, bool SkipEmpty>
struct position_walk {
  using iterator = typename Map::iterator;
  using position = CSharedHandle<IMPL::reg_cell_traits<Cell>>;

  // The cell's name is always a share of its entry's key (empty at the end).
  static void Set(Cell& cell, const CFakeRegistryBody& body, Map& map, iterator at) {
    // The iterator and both stamps belong together: Place uses the iterator as it is while the
    // stamps match the body.
    cell.at = at;
    cell.at_end = at == map.end();
    // A copy swapped in: the share and the old name's release inline,
    // without the assignment's tests for a view into itself.
    stringEx name = cell.at_end ? stringEx() : at->first;
    cell.name.swap(name);
    cell.serial = body.serial;
    cell.generation = body.erase_generation;
  }

  // The cell's entry, found again by name when its body is another one or
  // an entry was erased since: removed entries leave no dangling iterator.
  static iterator Place(Cell& cell, const CFakeRegistryBody& body, Map& map) {
    // If the named entry is gone, lower_bound gives the next one: a cell on b in a, b, c lands on
    // c once b is removed. The end is remembered by at_end, since its empty name would be found at
    // the front.
    if (cell.serial != body.serial || cell.generation != body.erase_generation)
      Set(cell, body, map, cell.at_end ? map.end() : map.lower_bound(cell.name));
    return cell.at;
  }

  static bool Start(position& pos, const CFakeRegistryBody& body, Map& map, bool at_first) {
    if (pos) return true;
    if (map.empty()) return false;
    // The cell is set up before pos takes it, so a failure leaves pos empty.
    position fresh(new Cell);
    Set(*fresh.get(), body, map, at_first ? map.begin() : map.end());
    pos = std::move(fresh);
    return true;
  }

  // The emptied position makes the next call start a new walk, so a loop over the entries must end
  // at the first false.
  static bool Done(position& pos, stringEx& name) {
    pos.reset();
    name = stringEx();
    return false;
  }

  // The cell stands on the entry to return next. The caller may therefore remove the entry just
  // returned: the walk is already past it and finds its place again by name.
  static bool Forward(position& pos, stringEx& name, const CFakeRegistryBody& body, Map& map) {
    if (!Start(pos, body, map, true)) return Done(pos, name);
    Cell& cell = *pos.get();
    for (;;) {
      iterator at = Place(cell, body, map);
      if (at == map.end()) return Done(pos, name);
      // The cell holds a share of the name of the entry it designates: the
      // caller takes that share, and the cell's next one takes the place
      // of the caller's old name. One count changes per step, not two.
      const bool pass_over = SkipEmpty && at->first.empty();
      if (!pass_over) name.swap(cell.name);
      // After the swap the cell holds the caller's old name, so it must be set again before
      // anything searches by it.
      Set(cell, body, map, std::next(at));
      if (!pass_over) return true;
    }
  }

  // The cell stands on the entry returned last, or at the end in a new walk, and the step back
  // comes first: a, b, c gives c, b, a. Turning around repeats an entry: after a forward step
  // returned b the cell is on c, and a backward step gives b again.
  static bool Backward(position& pos, stringEx& name, const CFakeRegistryBody& body, Map& map) {
    if (!Start(pos, body, map, false)) return Done(pos, name);
    Cell& cell = *pos.get();
    for (;;) {
      iterator at = Place(cell, body, map);
      if (at == map.begin()) return Done(pos, name);
      --at;
      Set(cell, body, map, at);
      if (SkipEmpty && at->first.empty()) continue;
      // Copied, not swapped: the cell stays on this entry and needs its name to find it again.
      name = at->first;
      return true;
    }
  }

  // Puts the position before the first name with the prefix, so the next forward step returns it.
  // The walk does not stop where the prefix ends: the caller must test each name. Without a match
  // the position is emptied, and a forward step from there would begin at the first entry.
  static bool LowerBound(position& pos, const stringEx& prefix, const CFakeRegistryBody& body, Map& map) {
    const iterator at = map.lower_bound(prefix);
    if (at == map.end() || !at->first.starts_with(prefix)) {
      pos.reset();
      return false;
    }
    // An existing cell is moved in place, so copies of the position move with it.
    if (!pos) pos = position(new Cell);
    Set(*pos.get(), body, map, at);
    return true;
  }
};

using value_walk = position_walk<reg_value_map, IMPL::reg_value_cell, false>;
using subkey_walk = position_walk<reg_subkey_map, IMPL::reg_subkey_cell, true>;

// --- Listings ------------------------------------------------------------------------

// Room for `more` entries, growing geometrically: a tree of many small keys
// must not reallocate the list at every key.
template <class List>
void Grow(List& list, std::size_t more) {
  // A full list of 100 that needs 1 more gets max(101, 200) = 200 places.
  if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

void AppendValues(reg_value_path_list& list, const CFakeRegistryBody& body, const stringEx& key_path) {
  Grow(list, body.values.size());
  for (const auto& entry : body.values) list.emplace_back(key_path, entry.first);
}

template <class Map>
bool NextSeqName(const Map& map, stringEx& name, std::uint32_t width) {
  if (map.empty()) return false;
  // Counts on from the last name in name order, which need not hold the largest number.
  auto counter = static_cast<std::uint32_t>(map.rbegin()->first.to_uint(0, npos, 10));
  // Wider than the ten digits of a 32-bit number would cut every candidate
  // to the same ten characters.
  const int digits = static_cast<int>(std::min<std::uint32_t>(width, 10));
  stringEx candidate;
  // Taken numbers are passed over: with 10 and 9, where 9 sorts last, a width of 1 tries 10, finds
  // it taken and gives 11. The width is a minimum, so 10 is not cut to one digit.
  do {
    ++counter;
    candidate.format(10, "%0*u", digits, counter);
  } while (map.find(candidate) != map.end());
  name = candidate;
  return true;
}

}  // namespace

// --- Names and counts ---------------------------------------------------------------

stringEx CFakeRegistry::GetFirstValueName() const {
  IMPL::reg_scope scope(*this, "GetFirstValueName");
  return FirstName(scope.Body().values, "GetFirstValueName", "no value");
}

stringEx CFakeRegistry::GetLastValueName() const {
  IMPL::reg_scope scope(*this, "GetLastValueName");
  return LastName(scope.Body().values, "GetLastValueName", "no value");
}

stringEx CFakeRegistry::GetFirstSubkeyName() const {
  IMPL::reg_scope scope(*this, "GetFirstSubkeyName");
  return FirstName(scope.Body().subkeys, "GetFirstSubkeyName", "no subkey");
}

stringEx CFakeRegistry::GetLastSubkeyName() const {
  IMPL::reg_scope scope(*this, "GetLastSubkeyName");
  return LastName(scope.Body().subkeys, "GetLastSubkeyName", "no subkey");
}

std::uint32_t CFakeRegistry::GetValueCount() const {
  IMPL::reg_scope scope(*this, "GetValueCount");
  return static_cast<std::uint32_t>(scope.Body().values.size());
}

// Subkeys with an empty name count here and in the lookup by index, while the position walks pass
// over them.
std::uint32_t CFakeRegistry::GetSubkeyCount() const {
  IMPL::reg_scope scope(*this, "GetSubkeyCount");
  return static_cast<std::uint32_t>(scope.Body().subkeys.size());
}

void CFakeRegistry::EnumValue(std::uint32_t index, stringEx& name) const {
  IMPL::reg_scope scope(*this, "EnumValue");
  NameAt(scope.Body().values, index, name, "EnumValue");
}

void CFakeRegistry::EnumSubkey(std::uint32_t index, stringEx& name) const {
  IMPL::reg_scope scope(*this, "EnumSubkey");
  NameAt(scope.Body().subkeys, index, name, "EnumSubkey");
}

// --- Walks ---------------------------------------------------------------------------

bool CFakeRegistry::EnumValue(REG_VALUE_POS& position, stringEx& name) const {
  IMPL::reg_scope scope(*this, "EnumValue");
  // The locks cover one step, so the tree may change between steps; the cell then finds its place
  // again.
  return value_walk::Forward(position, name, scope.Body(), scope.Body().values);
}

bool CFakeRegistry::EnumSubkey(REG_SUBKEY_POS& position, stringEx& name) const {
  IMPL::reg_scope scope(*this, "EnumSubkey");
  return subkey_walk::Forward(position, name, scope.Body(), scope.Body().subkeys);
}

bool CFakeRegistry::ReverseEnumValue(REG_VALUE_POS& position, stringEx& name) const {
  IMPL::reg_scope scope(*this, "ReverseEnumValue");
  return value_walk::Backward(position, name, scope.Body(), scope.Body().values);
}

bool CFakeRegistry::ReverseEnumSubkey(REG_SUBKEY_POS& position, stringEx& name) const {
  IMPL::reg_scope scope(*this, "ReverseEnumSubkey");
  return subkey_walk::Backward(position, name, scope.Body(), scope.Body().subkeys);
}

bool CFakeRegistry::LowerBoundValue(REG_VALUE_POS& position, const stringEx& prefix) const {
  IMPL::reg_scope scope(*this, "LowerBoundValue");
  return value_walk::LowerBound(position, prefix, scope.Body(), scope.Body().values);
}

bool CFakeRegistry::LowerBoundSubkey(REG_SUBKEY_POS& position, const stringEx& prefix) const {
  IMPL::reg_scope scope(*this, "LowerBoundSubkey");
  return subkey_walk::LowerBound(position, prefix, scope.Body(), scope.Body().subkeys);
}

// --- Listings ------------------------------------------------------------------------

bool CFakeRegistry::GetAllValues(reg_value_path_list& list, bool recursive, const stringEx& prefix) const {
  IMPL::reg_scope scope(*this, "GetAllValues");
  // The list is added to, not cleared, and this key's values come before those of its subkeys.
  AppendValues(list, scope.Body(), prefix);
  if (!recursive) return true;

  // The values of one key share one key path (every deeper one ends in
  // the separator), made only for keys that have values.
  struct lister : IMPL::reg_walk_visitor {
    reg_value_path_list& list;
    IMPL::reg_key_path path;
    lister(reg_value_path_list& list, const stringEx& prefix) : list(list), path(prefix) {}

    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry&, CFakeRegistryBody* body) {
      if (!body) IMPL::ThrowInvalidObject("GetAllValues");
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx& name, IMPL::reg_walk_level& level) {
      // This push pairs with the pop in Leave, so path names the key under way.
      path.Push(name);
      if (!level.body->values.empty()) AppendValues(list, *level.body, path.Current());
      return IMPL::reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { path.Pop(); }
  } visitor(list, prefix);
  IMPL::WalkSubkeys(*this, scope.Body(), visitor);
  return true;
}

bool CFakeRegistry::GetAllSubkeys(reg_string_list& list, bool recursive, const stringEx& prefix) const {
  IMPL::reg_scope scope(*this, "GetAllSubkeys");
  const CFakeRegistryBody& body = scope.Body();
  Grow(list, body.subkeys.size());
  if (!recursive) {
    const IMPL::reg_key_path path(prefix);
    for (const auto& entry : body.subkeys)
      if (!entry.first.empty()) list.push_back(path.With(entry.first));
    return true;
  }

  struct lister : IMPL::reg_walk_visitor {
    reg_string_list& list;
    IMPL::reg_key_path path;
    lister(reg_string_list& list, const stringEx& prefix) : list(list), path(prefix) {}

    IMPL::reg_step Enter(const stringEx& name, const CFakeRegistry&, CFakeRegistryBody* body) {
      // Skipping leaves out the whole subtree of an empty name; GetAllValues does descend into
      // such keys.
      if (name.empty()) return IMPL::reg_step::skip;
      // A key is listed before its subkeys, and With leaves path unchanged until Arrive pushes the
      // name.
      list.push_back(path.With(name));
      if (!body) IMPL::ThrowInvalidObject("GetAllSubkeys");
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx& name, IMPL::reg_walk_level& level) {
      path.Push(name);
      Grow(list, level.body->subkeys.size());
      return IMPL::reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { path.Pop(); }
  } visitor(list, prefix);
  IMPL::WalkSubkeys(*this, scope.Body(), visitor);
  return true;
}

// --- Sequence names ------------------------------------------------------------------

bool CFakeRegistry::CalcNextSeqValue(stringEx& name, std::uint32_t width) const {
  IMPL::reg_scope scope(*this, "CalcNextSeqValue");
  // The name is merely computed, not reserved, so another handle on the same key may take it
  // before the caller creates the value.
  return NextSeqName(scope.Body().values, name, width);
}

bool CFakeRegistry::CalcNextSeqSubkey(stringEx& name, std::uint32_t width) const {
  IMPL::reg_scope scope(*this, "CalcNextSeqSubkey");
  return NextSeqName(scope.Body().subkeys, name, width);
}

}  // namespace Velk
