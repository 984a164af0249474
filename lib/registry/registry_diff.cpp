// Registry diffs: the maker, which compares two trees key by key in one
// merge pass over each pair of name-ordered maps, and ApplyDiff, which
// carries a diff out on a tree through the registry's own operations.
#include <cstring>

#include "registry/registry_diff.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// Two locks held at once (see LockRegistryPair), released in reverse.
class lock_pair {
 public:
  lock_pair(CFastLock& a, CFastLock& b) : first_(a), second_(b) { IMPL::LockRegistryPair(a, b); }
  lock_pair(const lock_pair&) = delete;
  lock_pair& operator=(const lock_pair&) = delete;
  ~lock_pair() noexcept(false) {
    try {
      IMPL::UnlockRegistryLock(second_);
    } catch (...) {
      // A failed release of the second lock must not leave the first one held, so it is released
      // here before the failure goes on to the caller.
      IMPL::UnlockRegistryLock(first_);
      throw;
    }
    IMPL::UnlockRegistryLock(first_);
  }

 private:
  CFastLock& first_;
  CFastLock& second_;
};

// One level of the comparison. `top` is the call that writes the mark;
// `depth` counts the levels below it, so that a circular tree ends.
int MakeDiffLevel(const CFakeRegistry& old_tree, CByteIO& output, const CFakeRegistry& new_tree,
                  const stringEx& remarks, bool skip_additions, bool recursive, const stringEx& path, bool top,
                  std::uint32_t depth) {
  // Handles are locked before bodies, and both pairs stay held while the subkeys are compared, so
  // a nested call runs under the locks of every level above it.
  lock_pair handles(IMPL::reg_internals::Lock(old_tree), IMPL::reg_internals::Lock(new_tree));
  CFakeRegistryBody* const old_body = IMPL::reg_internals::Body(old_tree);
  CFakeRegistryBody* const new_body = IMPL::reg_internals::Body(new_tree);
  // Two handles without bodies count as equal, but one alone is an error, so a caller with nothing
  // to compare against must pass a handle that has a body.
  if (!old_body && !new_body) return 0;
  if (!old_body || !new_body) ThrowFixed<regExp>(1, "CFakeRegistry::_MakeDiff - invalid object");
  if (depth > reg_max_depth)
    CErrorMessage("CFakeRegistry::_MakeDiff", "subkeys nested too deep")
        .Detail("key path", path)
        .Detail("depth limit", reg_max_depth)
        .Throw<regExp>(3);

  if (top) {
    output.buffer->reserve(static_cast<std::size_t>(output.position) + remarks.length() + 16);
    output.WriteWord(reg_diff_mark);
  }
  CISXFWriter<CByteIO> writer(&output, isxf_unbounded);
  // The written flag starts true at the top, since ApplyDiff begins at its own key. A nested level
  // starts with false, and its path goes out with its first record; a nested level without
  // differences writes nothing.
  DIFF_CWD_STATE state{path, top, stringEx(), wstringEx()};
  if (!remarks.empty()) {
    writer.PutCtrlCode(DIFF_REMARKS);
    IMPL::RegPutText(writer, remarks, state.utf8, state.wide);
  }
  lock_pair bodies(old_body->lock, new_body->lock);

  int count = 0;
  // The caller must put the record's items right after this call. Path and remarks records are not
  // counted, so the result is the number of differences.
  auto record = [&](DIFF_OPCODE opcode) {
    if (!state.written) CFakeRegistry::_WriteDiffCwd(state, writer);
    writer.PutCtrlCode(opcode);
    ++count;
  };

  auto old_value = old_body->values.begin(), new_value = new_body->values.begin();
  // Both maps are in name order, so one pass pairs them, and a finished side counts as greater
  // than any name. Old {A, B} against new {B, C} gives A deleted, B compared, C added.
  while (old_value != old_body->values.end() || new_value != new_body->values.end()) {
    const int order = old_value == old_body->values.end()   ? 1
                      : new_value == new_body->values.end() ? -1
                                                            : reg_name_less::Compare(old_value->first, new_value->first);
    if (order < 0) {
      record(DIFF_VAL_DEL);
      IMPL::RegPutText(writer, old_value->first, state.utf8, state.wide);
      ++old_value;
    } else if (order > 0) {
      if (!skip_additions) {
        record(DIFF_VAL_ADD);
        CFakeRegistry::_WriteDiffValue(state.utf8, state.wide, writer, new_value->first, new_value->second);
      }
      ++new_value;
    } else {
      if (!IMPL::SameRegValue(old_value->second, new_value->second)) {
        record(DIFF_VAL_UPD);
        CFakeRegistry::_WriteDiffValue(state.utf8, state.wide, writer, new_value->first, new_value->second);
      }
      ++old_value;
      ++new_value;
    }
  }
  if (!recursive) return count;

  auto old_key = old_body->subkeys.begin(), new_key = new_body->subkeys.begin();
  while (old_key != old_body->subkeys.end() || new_key != new_body->subkeys.end()) {
    const int order = old_key == old_body->subkeys.end()   ? 1
                      : new_key == new_body->subkeys.end() ? -1
                                                           : reg_name_less::Compare(old_key->first, new_key->first);
    int nested = 0;
    if (order < 0) {
      record(DIFF_KEY_DEL);
      IMPL::RegPutText(writer, old_key->first, state.utf8, state.wide);
      ++old_key;
    } else if (order > 0) {
      if (!skip_additions) {
        // The key gets a record of its own because an empty one yields nothing below. Its content
        // is then compared with an empty registry, so each value and subkey in it comes out as an
        // addition under the new path.
        record(DIFF_KEY_ADD);
        IMPL::RegPutText(writer, new_key->first, state.utf8, state.wide);
        const CFakeRegistry empty = CFakeRegistry::FromDefault();
        nested = MakeDiffLevel(empty, output, new_key->second, stringEx(), false, true,
                               CFakeRegistry::_JoinPath(path, new_key->first), false, depth + 1);
      }
      ++new_key;
    } else {
      nested = MakeDiffLevel(old_key->second, output, new_key->second, stringEx(), skip_additions, true,
                             CFakeRegistry::_JoinPath(path, new_key->first), false, depth + 1);
      ++old_key;
      ++new_key;
    }
    // A nested level with differences has written its own path, so this level's path must be
    // written again before its next record. At the top that path is empty: a change in a, then a
    // new key b, gives path a, the change, an empty path, the addition of b.
    if (nested != 0) {
      count += nested;
      state.written = false;
    }
  }
  return count;
}

}  // namespace

int CFakeRegistry::_MakeDiff(const CFakeRegistry& old_tree, CByteIO& output, const CFakeRegistry& new_tree,
                             const stringEx& remarks, bool skip_additions, bool recursive, const stringEx& path) {
  return MakeDiffLevel(old_tree, output, new_tree, remarks, skip_additions, recursive, path, path.empty(),
                       _PathDepth(path));
}

int CFakeRegistry::MakeDiff(byteEx& diff, const CFakeRegistry& old_tree, const CFakeRegistry& new_tree,
                            const stringEx& remarks, bool skip_additions, bool recursive) {
  diff.clear();
  CByteIO output(&diff);
  return MakeDiffLevel(old_tree, output, new_tree, remarks, skip_additions, recursive, stringEx(), true, 0);
}

void CFakeRegistry::_WriteDiffCwd(DIFF_CWD_STATE& state, CISXFWriter<CByteIO>& writer) {
  writer.PutCtrlCode(DIFF_KEY_CWD);
  IMPL::RegPutText(writer, state.path, state.utf8, state.wide);
  state.written = true;
}

void CFakeRegistry::_WriteDiffValue(stringEx& utf8, wstringEx& wide, CISXFWriter<CByteIO>& writer,
                                    const stringEx& name, const REG_VALUE& value) {
  IMPL::RegPutValue(writer, name, value, utf8, wide, "CFakeRegistry::_MakeDiff");
}

// --- Applying -----------------------------------------------------------------------

void CFakeRegistry::ApplyDiff(const byteEx& diff, bool existing_only, bool key_records) {
  {
    // The block ends the scope before the records are carried out, because each operation on
    // current takes the locks for itself. The diff is therefore not one atomic step, and records
    // applied before a failure stay applied.
    IMPL::reg_scope scope(*this);
    if (!scope.HasBody()) scope.Fail("ApplyDiff");
    // A handle still on the shared empty registry gets a body of its own,
    // so that the records before the first key path reach it too.
    scope.PrepareWrite();
  }
  IMPL::CheckDiffHeader(diff, "CFakeRegistry::ApplyDiff");
  stringEx utf8, name;
  wstringEx wide;
  CFakeRegistry current(*this);
  bool no_key = false;
  IMPL::WalkDiffRecords(diff, "CFakeRegistry::ApplyDiff", [&](std::uint8_t opcode, CISXFReader<CByteIO>& reader) {
    if (opcode >= DIFF_REMARKS) return true;
    // The maker writes the top key's values before any path or subkey record, so stopping at the
    // first of these applies just the top key's values.
    if (!key_records && opcode >= DIFF_KEY_CWD) return false;
    IMPL::RegGetText(reader, name, utf8, wide);
    switch (opcode) {
      // Updates and additions are written alike, whether or not the value exists. With
      // existing_only both need an existing value, so an addition for a new name is dropped.
      case DIFF_VAL_UPD:
      case DIFF_VAL_ADD: {
        // A skipped record's type and payload are not control codes:
        // the walk passes over them.
        if (existing_only && (no_key || !current.IsValueExist(name))) break;
        const std::uint8_t type = reader.GetSmallEnum();
        if (type > reg_last_type)
          CErrorMessage("CFakeRegistry::ApplyDiff", "invalid type : " + std::to_string(type)).Throw<regExp>(3);
        REG_VALUE value;
        IMPL::RegGetPayload(reader, type, value, utf8, wide);
        value.type = type;
        current.WriteRawValue(name, value);
        break;
      }
      case DIFF_VAL_DEL:
        if (!no_key) current.RemoveValue(name);
        break;
      case DIFF_KEY_CWD:
        if (name.empty()) {
          current = *this;
          no_key = false;
        } else if (!existing_only || IsSubkeyExist(name)) {
          // The path is looked up from this handle, not from current, because path records carry
          // the full path.
          current = GainSubkey(name);
          no_key = false;
        } else {
          current = FromDefault();
          no_key = true;
        }
        break;
      case DIFF_KEY_DEL:
        if (!no_key) current.RemoveSubkey(name, true);
        break;
      case DIFF_KEY_ADD:
        // When a missing key is not made here, its own path record finds no such key and sets
        // no_key, so its content is dropped too.
        if (!existing_only) current.GainSubkey(name);
        break;
    }
    return true;
  });
}

}  // namespace Velk
