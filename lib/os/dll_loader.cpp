// Run-time loading of shared libraries (see dll_loader.h).
#include "os/dll_loader.h"

#include <dlfcn.h>

#include <exception>

#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The loader's own account of the last failure, taken at once (the next
// dl call may replace it).
stringEx TakeDlError() {
  const char* text = dlerror();
  return stringEx(text ? text : "unknwon system error");
}

constinit IMPL::unit_global<CDllLoader> self_module;

void ReleaseSelfModule() noexcept {
  try {
    self_module.release();
  } catch (...) {  // nobody left to tell at exit
  }
}

}  // namespace

void* CDllLoader::Open(stringEx& path, stringEx& error) {
  if (path.empty()) {
    if (void* handle = dlopen(nullptr, RTLD_LAZY)) return handle;
    error = TakeDlError();
    return nullptr;
  }
  path.terminate();  // the name may be a view into a longer text
  if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return handle;
  error = TakeDlError();
  if (path.starts_with_any_of(stringEx::view("/.")) || path.starts_with(stringEx::view("lib"))) return nullptr;
  path.insert(0, "lib", 3);
  if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return handle;
  error = TakeDlError();
  return nullptr;
}

void CDllLoader::ThrowLoadFailure(const stringEx& path, const byteEx& path_bytes, const stringEx& error) {
  CErrorMessage("CDllLoader::CDllLoader", "error loading dynamic library")
      .Detail("dll path", path)
      .Detail("path hex code", path_bytes.to_hex(stringEx(), true))
      .Detail("sys error desc", error)
      .Throw<dlllExp>(1);
}

CDllLoader::CDllLoader(const stringEx& name, const stringEx& version, const stringEx& extension) {
  stringEx path = name.empty() ? stringEx() : AssemblePath(name, version, extension);
  stringEx error;
  handle_ = Open(path, error);
  if (!handle_) ThrowLoadFailure(path, byteEx(path), error);
}

CDllLoader::CDllLoader(const wstringEx& name, const wstringEx& version, const wstringEx& extension) {
  const wstringEx wide_path = name.empty() ? wstringEx() : AssemblePath(name, version, extension);
  stringEx path = IMPL::WideToSystem(wide_path);
  stringEx error;
  handle_ = Open(path, error);
  if (!handle_) ThrowLoadFailure(wide_path.to_narrow(), byteEx(wide_path), error);
}

CDllLoader::~CDllLoader() noexcept(false) {
  if (dlclose(handle_) == 0) return;
  if (std::uncaught_exceptions() > 0) {
    dlerror();  // dropped: another failure is on its way
    return;
  }
  const stringEx error = TakeDlError();
  CErrorMessage("CDllLoader::~CDllLoader", "error release dynamic library")
      .Detail("sys error desc", error)
      .Throw<dlllExp>(2);
}

void* CDllLoader::GetProc(const char* name) const {
  dlerror();  // so that the text below is this look-up's
  if (void* proc = dlsym(handle_, name)) return proc;
  const stringEx error = TakeDlError();
  CErrorMessage("CDllLoader::GetProc", "error get the address of specific proc")
      .Detail("proc name", name)
      .Detail("sys error desc", error)
      .Throw<dlllExp>(3);
}

void* CDllLoader::FindProc(const char* name) const noexcept {
  void* proc = dlsym(handle_, name);
  return proc ? proc : AbsentProc();
}

// Made once under the runtime's guard of function-local statics; the
// storage has no compiler-registered destructor, the exit routine
// releases it.
CDllLoader& GetSelfModuleLoader() {
  static CDllLoader& loader = [] () -> CDllLoader& {
    CDllLoader& built = self_module.build(stringEx());
    IMPL::RegisterExitRelease<'M', &ReleaseSelfModule>();
    return built;
  }();
  return loader;
}

}  // namespace Velk
