// Run-time loading of shared libraries and look-up of their functions by
// name, for optional code the library cannot link against (text-conversion
// back ends, C library calls older systems lack).
#pragma once

#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// One dlopen handle, held from construction to destruction. Not copied:
// users that keep one beyond a scope allocate it.
class CDllLoader {
 public:
  // Loads name[.extension][.version]; a bare name that fails is tried once
  // more with "lib" in front. An empty name stands for the program itself
  // and every library loaded into it with global scope. Throws dlllExp 1.
  explicit CDllLoader(const stringEx& name, const stringEx& version = stringEx(),
                      const stringEx& extension = stringEx());
  // The path assembled in wide text and converted to the default multi-byte
  // encoding; a failure names the wide path (each character cut to 8 bits)
  // and shows its bytes as stored, four per character.
  explicit CDllLoader(const wstringEx& name, const wstringEx& version = wstringEx(),
                      const wstringEx& extension = wstringEx());
  CDllLoader(const CDllLoader&) = delete;
  CDllLoader& operator=(const CDllLoader&) = delete;
  // dlclose; its failure (dlllExp 2) is raised only when no other exception
  // is propagating.
  ~CDllLoader() noexcept(false);

  // The function's address; a missing symbol throws dlllExp 3.
  void* GetProc(const char* name) const;
  // The function's address, or AbsentProc() when there is none.
  void* FindProc(const char* name) const noexcept;

  // The pointer value -1: what FindProc answers, and what users' cached
  // look-ups hold, for a function that is not there.
  static void* AbsentProc() noexcept { return reinterpret_cast<void*>(std::intptr_t{-1}); }

 private:
  // name, then "." and the extension, then "." and the version, each part
  // only when it is not empty.
  template <class T>
  static basic_buffer<T> AssemblePath(const basic_buffer<T>& name, const basic_buffer<T>& version,
                                      const basic_buffer<T>& extension);
  // dlopen(RTLD_LAZY) of the path (null for an empty one), then once more
  // with "lib" in front unless the path starts with "/", "." or "lib".
  // On failure `path` is the last path tried and `error` the dlerror text.
  static void* Open(stringEx& path, stringEx& error);
  // dlllExp 1 naming the path, the bytes of the path as stored, and the
  // loader's error.
  [[noreturn]] static void ThrowLoadFailure(const stringEx& path, const byteEx& path_bytes, const stringEx& error);

  void* handle_;
};

template <class T>
basic_buffer<T> CDllLoader::AssemblePath(const basic_buffer<T>& name, const basic_buffer<T>& version,
                                         const basic_buffer<T>& extension) {
  basic_buffer<T> path = name;
  for (const basic_buffer<T>* part : {&extension, &version}) {
    if (part->empty()) continue;
    path.push_back(T('.'));
    path.append(*part);
  }
  return path;
}

// The process-wide loader of the program itself, built on first use and
// released at normal exit.
CDllLoader& GetSelfModuleLoader();

}  // namespace Velk
