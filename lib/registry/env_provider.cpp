// The registry-backed environment provider and its expansion.
#include "registry/env_provider.h"

#include <sys/stat.h>

#include "env/env_expand.h"
#include "env/environment.h"
#include "io/dir.h"
#include "io/env_path.h"
#include "io/sysfile.h"
#include "registry/exclusive_access.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::registry_unit_modules modules;

constexpr unsigned max_depth = 63;

// The first element of the open delimiter, once and twice; nothing for an
// empty delimiter.
stringEx EscapeOf(const stringEx& open, std::size_t count) {
  if (open.empty()) return stringEx();
  return stringEx(count, open[0]);
}

// Every doubled escape (the escape character twice) made single, from the
// start, in one pass: replacing occurrence by occurrence in place would
// move the rest of the text each time.
void SingleEscapes(stringEx& text, const stringEx& escape) {
  const char mark = escape[0];
  const char* const data = text.data();
  const std::size_t length = text.length();
  std::size_t i = 0;
  while (i + 1 < length && !(data[i] == mark && data[i + 1] == mark)) ++i;
  if (i + 1 >= length) return;
  stringEx single;
  single.reserve_text(length);
  single.append(data, i);
  while (i < length) {
    single.push_back(data[i]);
    i += data[i] == mark && i + 1 < length && data[i + 1] == mark ? 2 : 1;
  }
  text = std::move(single);
}

}  // namespace

int CEnvStrMatchCmd::Match(const stringEx& token, stringEx& out) {
  CFakeRegistry& registry = provider->Registry();
  bool found;
  {
    // The test and the read as one step: a removal in between must not
    // turn a present value into a missing-value failure.
    CExclusiveAccessGuard access(&registry);
    found = registry.IsValueExist(token);
    if (found) registry.ReadValue(token, out, false);
  }
  if (!found) {
    out = GetEnv(token);
    if (out.empty()) return 0;
  }
  // Open delimiter, token and close delimiter give way to `out`.
  const std::size_t replaced = provider->Open().length() + token.length() + provider->Close().length();
  const std::size_t next = length_ - replaced + out.length();
  if (out.length() > replaced && next > cap_) {
    capped_ = true;
    return 3;
  }
  length_ = next;
  changed = true;
  return 1;
}

void _ExpandEnvRounds(stringEx& text, CEnvProvider& provider, const stringEx& open, const stringEx& close,
                      const stringEx& escape, const stringEx& doubled, unsigned depth) {
  const std::size_t cap = IMPL::EnvExpansionCap(text.length());
  for (;;) {
    CEnvStrMatchCmd command(&provider, text.length(), cap);
    text.substitute_delimited(open, close, command, true, true);
    if (command.Capped() || !command.changed || depth + 1 > max_depth) break;
    ++depth;
  }
  text = IMPL::ExpandEnvStrCapped(text, cap);
  if (!escape.empty() && escape[0] != GetEnvVarMarker() && doubled.length() == 2) SingleEscapes(text, escape);
}

CEnvProvider::CEnvProvider(const stringEx& open, const stringEx& close)
    : open_(open), close_(close), escape_(EscapeOf(open, 1)), doubled_(EscapeOf(open, 2)) {
  InstallOps();
}

CEnvProvider::CEnvProvider(const CFakeRegistry& source, const stringEx& open, const stringEx& close)
    : registry_(source.Export(true)),
      open_(open),
      close_(close),
      escape_(EscapeOf(open, 1)),
      doubled_(EscapeOf(open, 2)) {
  InstallOps();
}

void CEnvProvider::Expand(stringEx& text) {
  text.make_owned();
  _ExpandEnvRounds(text, *this, open_, close_, escape_, doubled_, 0);
}

void CEnvProvider::SetVar(const stringEx& name, const stringEx& value) {
  registry_.WriteValue(name, value, false);
  MarkChanged();
}

void CEnvProvider::RemoveVar(const stringEx& name) {
  registry_.RemoveValue(name);
  MarkChanged();
}

// --- The temporary directory ------------------------------------------------------

namespace {

void RemoveWholeDir(const stringEx& dir) { CDir::RemoveDir(dir, true, true); }

constinit std::atomic<IMPL::temp_dir_purge> purge_dir{&RemoveWholeDir};

// A full path ending in "/": the form the temporary directory is kept in.
void MakeFullDir(stringEx& path) {
  CDir::ConvToFullPath(path);
  if (path.empty() || path[path.length() - 1] != CDir::GetPathSeparator()) path.push_back(CDir::GetPathSeparator());
}

// The root, by name or as the same directory: purging it would empty the
// whole file system.
bool IsRoot(const stringEx& path) {
  if (path.length() == 1 && path[0] == '/') return true;
  struct stat here, root;
  return ::stat(path.c_str(), &here) == 0 && ::stat("/", &root) == 0 && here.st_dev == root.st_dev &&
         here.st_ino == root.st_ino;
}

}  // namespace

IMPL::temp_dir_purge IMPL::SetTempDirPurge(temp_dir_purge purge) noexcept { return purge_dir.exchange(purge); }

stringEx CEnvProvider::GetTempDir() {
  try {
    CFastLockGuard guard(lock_, TempDirSpins);
    if (temp_dir_.empty()) {
      try {
        temp_dir_ = CDir::GetSysTempDir();
      } catch (...) {
        temp_dir_ = stringEx("./tmp");
      }
      // Kept as far as it got.
      try {
        stringEx full = temp_dir_;
        MakeFullDir(full);
        temp_dir_ = std::move(full);
      } catch (...) {
      }
    }
    return temp_dir_;
  } catch (...) {
    return stringEx("./tmp");
  }
}

void CEnvProvider::SetTempDir(const stringEx& path, bool purge) {
  try {
    CFastLockGuard guard(lock_, TempDirSpins);
    temp_dir_ = path;
    if (temp_dir_.empty()) {
      GetTempDir();
      return;
    }
    // Each step keeps what the one before reached; a failing step leaves a
    // directory that was never meant, so nothing is purged after it.
    try {
      stringEx dir = temp_dir_;
      dir.make_owned();
      _ExpandEnvRounds(dir, *this, open_, close_, escape_, doubled_, 0);
      temp_dir_ = dir;
      MakeFullDir(dir);
      temp_dir_ = std::move(dir);
    } catch (...) {
      return;
    }
    if (purge && !IsRoot(temp_dir_)) purge_dir.load()(temp_dir_);
  } catch (...) {  // never throws: the directory stays as reached
  }
}

namespace {

// The temporary directory (made when missing), or its sub-directory, the
// caller's own.
CDir TempDirOf(CEnvProvider& provider, const stringEx& subdir) {
  CDir dir;
  dir.Open(provider.GetTempDir(), true);
  if (!subdir.empty()) IMPL::OpenOwnTempSubDir(dir, subdir);
  return dir;
}

}  // namespace

bool CEnvProvider::CreateTempFile(CSysFile& file, const stringEx& subdir, int access, int flags) {
  try {
    file.Close();
    const stringEx path = TempDirOf(*this, subdir).GenTempFileName();
    // The name exists now: opened without creation, shared with nobody.
    file.Open(path, access, 0, 2, 0, flags);
    return true;
  } catch (...) {
    return false;
  }
}

stringEx CEnvProvider::GenTempFileName(const stringEx& subdir) {
  try {
    return TempDirOf(*this, subdir).GenTempFileName();
  } catch (...) {
    return stringEx();
  }
}

stringEx CEnvProvider::GenTempSubDir(const stringEx& subdir) {
  try {
    return TempDirOf(*this, subdir).GenTempSubDir().GetPath();
  } catch (...) {
    return stringEx();
  }
}

// --- The slot's operations on providers ----------------------------------------------

namespace {

class provider_ops final : public IMPL::env_provider_ops {
 public:
  constexpr provider_ops() noexcept = default;

  // A provider's registry has no working file: its release saves nothing.
  void Destroy(CEnvProvider* provider) const noexcept override {
    try {
      delete provider;
    } catch (...) {
    }
  }
  void Expand(CEnvProvider& provider, stringEx& text) const override { provider.Expand(text); }
  bool IsChanged(const CEnvProvider& provider) const override { return provider.IsChanged(); }
  // Unexpanded "" for a missing variable; an expandable value expanded.
  stringEx GetVar(CEnvProvider& provider, const stringEx& name) const override {
    stringEx value;
    provider.Registry().ReadValue(name, value, stringEx(), false, true);
    return value;
  }
  void SetVar(CEnvProvider& provider, const stringEx& name, const stringEx& value) const override {
    provider.SetVar(name, value);
  }
  // The test and the write as one step.
  bool AddVar(CEnvProvider& provider, const stringEx& name, const stringEx& value) const override {
    CExclusiveAccessGuard access(&provider.Registry());
    if (provider.Registry().IsValueExist(name)) return false;
    provider.Registry().WriteValue(name, value, false);
    provider.MarkChanged();
    return true;
  }
  void RemoveVar(CEnvProvider& provider, const stringEx& name) const override { provider.RemoveVar(name); }
  bool IsVarExist(CEnvProvider& provider, const stringEx& name) const override {
    return provider.Registry().IsValueExist(name);
  }
  stringEx GetTempDir(CEnvProvider& provider) const override { return provider.GetTempDir(); }
  bool CreateTempFile(CEnvProvider& provider, CSysFile& file, const stringEx& subdir, int access,
                      int flags) const override {
    return provider.CreateTempFile(file, subdir, access, flags);
  }
  stringEx GenTempFileName(CEnvProvider& provider, const stringEx& subdir) const override {
    return provider.GenTempFileName(subdir);
  }
  stringEx GenTempSubDir(CEnvProvider& provider, const stringEx& subdir) const override {
    return provider.GenTempSubDir(subdir);
  }
};

// Constant: usable by a provider made before this unit has started.
constinit const provider_ops ops;

const bool unit_started = IMPL::InstallEnvProviderOps(&ops);

}  // namespace

void CEnvProvider::InstallOps() noexcept { IMPL::InstallEnvProviderOps(&ops); }

}  // namespace Velk
