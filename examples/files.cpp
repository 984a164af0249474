// Files and directories: a scratch directory, whole-file writes and reads,
// a listing by wildcard, and a file replaced atomically.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <velk/io/atomic_file.h>
#include <velk/io/dir.h>
#include <velk/string/basic_buffer.h>
#include <velk/string/exceptions.h>

using namespace Velk;

int main() {
  // A new directory of our own under the system's temporary directory.
  const CDir scratch = CDir::GenTempSubDirInSysTempDir();

  // Whole files: written in one call (created, or replaced with append
  // false), read back in one call.
  for (const char* name : {"a.log", "b.log", "notes.txt"})
    scratch.WriteSubFile(stringEx(name), stringEx("first line\n"), false, false);
  scratch.WriteSubFile(stringEx("a.log"), stringEx("second line\n"), false, true);
  stringEx content;
  scratch.ReadSubFile(stringEx("a.log"), content);
  std::printf("a.log holds %zu bytes:\n%s", content.length(), content.c_str());

  // Listing by wildcard: full paths, in the order the system lists them.
  std::vector<stringEx> logs;
  scratch.GetAllFiles(logs, stringEx("*.log"), false, false, false);
  std::sort(logs.begin(), logs.end(), [](const stringEx& a, const stringEx& b) { return a.compare(b) < 0; });
  for (stringEx name : logs) {
    CDir::GetPathFilename(name);
    std::printf("matched %s\n", name.c_str());
  }

  // An atomic replace: the new content goes to a file of its own beside the
  // target, which takes the target's place in one rename on Commit. After a
  // failure or a kill the target holds its old content or the new one,
  // whole. The target is locked meanwhile: a second writer is refused.
  stringEx target("notes.txt");
  scratch.JoinPath(target);
  {
    CAtomicFile replacement;
    replacement.Open(target);
    const stringEx text("replaced whole\n");
    replacement.GetFile().Write(text.data(), text.length());
    try {
      CAtomicFile second;
      second.Open(target);
    } catch (const sysfileExp& failure) {
      std::printf("a second writer is refused: sysfileExp %d\n", failure.code);
    }
    replacement.Commit();
  }
  scratch.ReadSubFile(stringEx("notes.txt"), content);
  std::printf("notes.txt after the commit: %s", content.c_str());

  // Tidy up: the files, then the directory.
  CDir::RemoveDir(scratch.GetPath(), true, true);
  std::printf("scratch directory removed: %s\n", CDir::IsDirExist(scratch.GetPath()) ? "no" : "yes");
  return 0;
}
