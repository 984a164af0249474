// CEnvProvider: an environment of the process's own for path expansion (see
// io/env_path.h). Variables are string values at the top key of a registry
// that the provider alone holds; they override the process environment for
// references written with the provider's delimiters, such as "${X}" or
// "%X%". It also keeps a temporary directory. Installed through
// SetEnvProvider, shared through its handles.
#pragma once

#include <atomic>
#include <cstdint>

#include "registry/registry.h"
#include "string/str_match_cmd.h"
#include "thread/fast_lock.h"

namespace Velk {

class CEnvProvider;
class CSysFile;  // io/sysfile.h

// The command of one delimited pass: a reference names a value of the
// provider's registry, else a process variable. Ends the pass before a
// replacement would take the text past the call's length cap.
class CEnvStrMatchCmd : public IStrMatchCmd<stringEx> {
 public:
  // For a text of `length` characters that may grow to `cap`.
  CEnvStrMatchCmd(CEnvProvider* provider, std::size_t length, std::size_t cap) noexcept
      : provider(provider), length_(length), cap_(cap) {}
  // 1 with `out` set when the reference is replaced, 0 to keep it, 3 (end
  // of the pass) when the replacement would pass the cap.
  int Match(const stringEx& token, stringEx& out) override;
  // True once the cap ended a pass: no further pass runs.
  bool Capped() const noexcept { return capped_; }

  bool changed = false;    // a reference was replaced in this pass
  CEnvProvider* provider;  // whose registry the references name

 private:
  std::size_t length_;  // the text's length as the replacements so far made it
  std::size_t cap_;
  bool capped_ = false;
};

// Every provider made makes sure the slot's operations on providers are
// installed (io/env_path.h), also when it is made before this unit has
// started.
class CEnvProvider {
 public:
  // A new empty registry of its own.
  CEnvProvider(const stringEx& open, const stringEx& close);
  // A deep copy of `source` (never shared with it; a circular source fails
  // with code 22).
  CEnvProvider(const CFakeRegistry& source, const stringEx& open, const stringEx& close);
  CEnvProvider(const CEnvProvider&) = delete;
  CEnvProvider& operator=(const CEnvProvider&) = delete;

  // Expands text in place: references in the provider's form, then the
  // process environment's "$NAME" and "${NAME}", then doubled escapes to
  // single ones. A borrowed text becomes an owned copy first.
  void Expand(stringEx& text);
  // A string value (not expandable); the provider is changed from then on.
  void SetVar(const stringEx& name, const stringEx& value);
  // Removes the value; the provider is changed from then on.
  void RemoveVar(const stringEx& name);

  // The registry of the variables, for the slot's variable functions.
  CFakeRegistry& Registry() noexcept { return registry_; }
  // The reference form: its opening and closing delimiters, the escape
  // (the opening's first character) and that character doubled.
  const stringEx& Open() const noexcept { return open_; }
  const stringEx& Close() const noexcept { return close_; }
  const stringEx& Escape() const noexcept { return escape_; }
  const stringEx& DoubledEscape() const noexcept { return doubled_; }
  // Whether a variable was ever written or removed through the provider.
  bool IsChanged() const noexcept { return changed_.load() != 0; }
  // Marks the provider changed (sequentially consistent; never reset).
  void MarkChanged() noexcept { changed_.store(1); }

  // The temporary directory, a full path ending in "/". None of these
  // throws. Computed on first use from CDir::GetSysTempDir ("./tmp" when
  // even that fails) and kept.
  stringEx GetTempDir();
  // Sets the temporary directory: expanded with this provider and made a
  // full path ending in "/"; an empty path computes the default again. A
  // failing step keeps what was reached. With purge, the directory is
  // removed with everything in it (made again when next needed), but not
  // after a failing step and never when it is the root.
  void SetTempDir(const stringEx& path, bool purge);
  // A new empty file in the temporary directory (or its sub-directory
  // `subdir`; both are made when missing), opened into `file` with share
  // mode exclusive. A sub-directory level that exists is used only when
  // it is the caller's own folder, not a link and writable by nobody
  // else: another user could have made it first to choose where the
  // files go (io/env_path.h, OpenOwnTempSubDir). False on any failure; a
  // file made stays on disk when only its opening failed.
  bool CreateTempFile(CSysFile& file, const stringEx& subdir, int access, int flags);
  // The full path of a new empty file, or of a new sub-directory (ending
  // in "/"), there; empty on any failure.
  stringEx GenTempFileName(const stringEx& subdir);
  stringEx GenTempSubDir(const stringEx& subdir);

 private:
  static void InstallOps() noexcept;

  CFakeRegistry registry_;
  stringEx open_;
  stringEx close_;
  stringEx escape_;
  stringEx doubled_;
  std::atomic<std::int32_t> changed_{0};
  stringEx temp_dir_;
  CFastLock lock_;  // the temporary directory's only
};

// The expansion of one call: delimited passes while one replaced something,
// at most 64 from depth 0, then the process environment's plain expansion,
// then doubled escapes made single (unless the escape is '$', which the
// plain expansion already did). One length cap for the whole call (at least
// 1 MiB and 64 times the input): a text that refers to itself stops growing
// there.
void _ExpandEnvRounds(stringEx& text, CEnvProvider& provider, const stringEx& open, const stringEx& close,
                      const stringEx& escape, const stringEx& doubled, unsigned depth);

namespace IMPL {
// The removal of a purged temporary directory (CDir::RemoveDir with its
// files and sub-directories). Tests put it aside where a faulty removal
// would reach beyond their own folders; returns the one before.
using temp_dir_purge = void (*)(const stringEx& dir);
temp_dir_purge SetTempDirPurge(temp_dir_purge purge) noexcept;
}  // namespace IMPL

}  // namespace Velk
