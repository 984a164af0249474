// What a fork child executes, worked out in the parent before the fork:
// its environment as putenv of the list would leave it and the paths
// execvp would try through that environment's PATH.
#include <limits.h>
#include <paths.h>
#include <unistd.h>

#include <cstring>

#include "env/environment.h"
#include "process/process_spawn_child.h"
#include "thread/fast_lock.h"

extern char** environ;

namespace Velk {

namespace {

// True when the entry is NAME=... for the first `length` bytes of name.
bool NamesVariable(const std::string& entry, const char* name, std::size_t length) {
  return entry.size() > length && entry.compare(0, length, name, length) == 0 && entry[length] == '=';
}

// The value getenv would give: that of the first entry of the name.
const char* FindValue(const std::vector<std::string>& entries, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const std::string& entry : entries)
    if (NamesVariable(entry, name, length)) return entry.c_str() + length + 1;
  return nullptr;
}

std::string DefaultPath() {
  const std::size_t size = confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

}  // namespace

std::vector<char*> IMPL::PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void IMPL::ApplyPutEnvList(std::vector<std::string>& entries, const std::vector<stringEx>& list) {
  for (const stringEx& item : list) {
    const std::string text(item.data() ? item.data() : "", item.data() ? ::strnlen(item.data(), item.length()) : 0);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      if (text.empty()) continue;  // unsetenv refuses the empty name
      std::erase_if(entries, [&](const std::string& entry) { return NamesVariable(entry, text.c_str(), text.size()); });
      continue;
    }
    bool replaced = false;
    for (std::string& entry : entries)
      if (NamesVariable(entry, text.c_str(), equals)) {
        entry = text;
        replaced = true;
        break;
      }
    if (!replaced) entries.push_back(text);
  }
}

std::vector<std::string> IMPL::ExecCandidates(const std::string& file, const char* path) {
  std::vector<std::string> candidates;
  if (file.empty()) return candidates;
  // A path runs as given, whatever its length; only a name searched
  // through PATH must fit a file name.
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
    return candidates;
  }
  if (file.size() > NAME_MAX) return candidates;
  const std::string elements = path ? std::string(path) : DefaultPath();
  for (std::size_t start = 0;;) {
    std::size_t end = elements.find(':', start);
    if (end == std::string::npos) end = elements.size();
    if (end - start >= PATH_MAX) {
      // The C library's buffer holds less: it skips the element and then
      // reads the ':' after it as an empty element.
      if (end == elements.size()) break;
      start = end;
      continue;
    }
    candidates.push_back(end == start ? file : elements.substr(start, end - start) + '/' + file);
    if (end == elements.size()) break;
    start = end + 1;
  }
  return candidates;
}

IMPL::EXEC_PLAN::EXEC_PLAN(char* const* arguments, const std::vector<stringEx>& list) {
  {
    // PutEnv and SetEnv take the same lock: the array stays whole.
    CFastLockGuard guard(EnvironmentLock(), NoSpins);
    for (char** entry = environ; entry && *entry; ++entry) environment_.emplace_back(*entry);
  }
  ApplyPutEnvList(environment_, list);
  candidates_ = ExecCandidates(arguments[0], FindValue(environment_, "PATH"));
  environment_array_ = PointerArray(environment_);
  candidate_array_ = PointerArray(candidates_);
  script_arguments_.push_back(const_cast<char*>(_PATH_BSHELL));
  script_arguments_.push_back(nullptr);
  for (char* const* argument = arguments + 1; *argument; ++argument) script_arguments_.push_back(*argument);
  script_arguments_.push_back(nullptr);
}

}  // namespace Velk
