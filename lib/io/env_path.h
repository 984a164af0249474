// Environment references in paths and other text, expanded in place for
// the whole process. Without an installed environment provider this is the
// plain expansion of ExpandEnvStr ($NAME and ${NAME} from the process
// environment). A provider (CEnvProvider, from the registry) adds variables
// of its own, a reference form of its own and a temporary directory; the
// process holds at most one, in a slot that every function here goes
// through.
#pragma once

#include "string/basic_buffer.h"
#include "string/shared_handle.h"

namespace Velk {

class CEnvProvider;  // registry/env_provider.h
class CSysFile;      // io/sysfile.h
class CDir;          // io/dir.h
class CFastLock;

namespace IMPL {
// The provider is released through the operations its own unit installs
// (env_provider_ops below), so nothing here needs its definition.
struct env_provider_traits {
  using value_type = CEnvProvider*;
  static constexpr CEnvProvider* Null() noexcept { return nullptr; }
  static void Release(CEnvProvider* provider) noexcept;
};
}  // namespace IMPL

// A shared handle to an environment provider; the last handle destroys it.
class CEnvProviderHandle : public CSharedHandle<IMPL::env_provider_traits> {
  using Base = CSharedHandle<IMPL::env_provider_traits>;

 public:
  using Base::Base;
  // The provider (the handle must hold one).
  CEnvProvider* operator->() const noexcept { return get(); }
  CEnvProvider& operator*() const noexcept { return *get(); }
};

// The installed provider (one more share), or an empty handle.
CEnvProviderHandle GetEnvProvider();
// Installs the provider; an empty handle removes the installed one.
// Installing the provider already installed changes nothing.
void SetEnvProvider(const CEnvProviderHandle& provider);

// The variable functions hold the slot for the whole operation and do
// nothing (empty string, false) while no provider is installed.
// True once a variable was written or removed through the provider.
bool IsEnvProviderChanged();
// A variable's value through the provider (empty when it has none), and
// setting it.
stringEx GetEnvProviderVar(const stringEx& name);
void SetEnvProviderVar(const stringEx& name, const stringEx& value);
// Writes only a variable the provider does not hold yet; true when it did.
bool AddEnvProviderVar(const stringEx& name, const stringEx& value);
// Removes a variable through the provider, and tells whether it holds one.
void RemoveEnvProviderVar(const stringEx& name);
bool IsEnvProviderVarExist(const stringEx& name);

// Expands the references in text, in place; the text may grow or shrink. A
// borrowed text is made an owned copy first, so what it borrowed stays as
// it is. Unset and empty variables leave their references as written; "$$"
// becomes "$" and a '$' at the very end is dropped. Raises nothing of its
// own: only allocation failures and what the provider raises pass through.
// The provider installed when the call starts does the work, without the
// slot held, and lives until the call ends.
void ExpandEnvInPath(stringEx& text);

// The provider's temporary directory (a full path ending in "/"); "./tmp/"
// without a provider.
stringEx GetTempDir();
// A new empty file in the temporary directory (or its sub-directory
// `subdir`), opened into `file`. False without a provider, and `file` is
// then left as it was.
bool CreateTempFileInTempDir(CSysFile& file, const stringEx& subdir, int access, int flags);
// The path of a new empty file, or of a new sub-directory, in the temporary
// directory (or `subdir` below it); empty on failure and without a provider.
// A `subdir` that another user made, or may write in, or a link, is a
// failure (IMPL::OpenOwnTempSubDir below).
stringEx GenTempFileNameInTempDir(const stringEx& subdir);
stringEx GenTempSubDirInTempDir(const stringEx& subdir);

namespace IMPL {

// dirExp's code of a temporary sub-folder refused below.
inline constexpr int temp_sub_dir_code = 26;
// Opens the sub-folder `subdir` ("a" or "a/b") of the temporary folder
// `temp` into it, each missing level made 0755 (less the creation mask):
// the temporary names made in it are then the caller's to use. A level
// that exists must be the caller's own folder, not a link and writable by
// nobody else; otherwise it is refused (logged at Warning under
// "util.dir.temp" and thrown, code above, the folder, why, its owner and
// mode named): another user who made it first, as a link or a folder
// open to all, would choose where the caller's files go or swap their
// names for links.
void OpenOwnTempSubDir(CDir& temp, const stringEx& subdir);

// What the functions above ask of an installed provider. The provider's own
// unit implements it and installs it at start-up, and every provider made
// installs it too; until then no provider can exist, and every function
// gives its answer for none.
class env_provider_ops {
 public:
  virtual void Destroy(CEnvProvider* provider) const noexcept = 0;
  virtual void Expand(CEnvProvider& provider, stringEx& text) const = 0;
  virtual bool IsChanged(const CEnvProvider& provider) const = 0;
  virtual stringEx GetVar(CEnvProvider& provider, const stringEx& name) const = 0;
  virtual void SetVar(CEnvProvider& provider, const stringEx& name, const stringEx& value) const = 0;
  virtual bool AddVar(CEnvProvider& provider, const stringEx& name, const stringEx& value) const = 0;
  virtual void RemoveVar(CEnvProvider& provider, const stringEx& name) const = 0;
  virtual bool IsVarExist(CEnvProvider& provider, const stringEx& name) const = 0;
  virtual stringEx GetTempDir(CEnvProvider& provider) const = 0;
  virtual bool CreateTempFile(CEnvProvider& provider, CSysFile& file, const stringEx& subdir, int access,
                              int flags) const = 0;
  virtual stringEx GenTempFileName(CEnvProvider& provider, const stringEx& subdir) const = 0;
  virtual stringEx GenTempSubDir(CEnvProvider& provider, const stringEx& subdir) const = 0;

 protected:
  ~env_provider_ops() = default;
};

// Installs the provider operations (null: none); returns the ones before.
const env_provider_ops* SetEnvProviderOps(const env_provider_ops* ops) noexcept;
// Installs them unless some are installed already (the provider's unit at
// start-up, and each provider made, in case it is made before that unit
// has started); true when `ops` are the installed ones afterwards.
bool InstallEnvProviderOps(const env_provider_ops* ops) noexcept;

// The slot's exit-time clean-up: takes the record out, destroys its lock's
// semaphore, drops the provider's share and frees the record. A later call
// of any function above makes a fresh record that is never released.
void ReleaseEnvProviderSlot() noexcept;

// Diagnostics: slot records made so far, and the current record's lock
// (null while there is no record).
int EnvProviderSlotsMade() noexcept;
CFastLock* EnvProviderSlotLock() noexcept;
}  // namespace IMPL

}  // namespace Velk
