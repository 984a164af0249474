// CDir: search for a program in the working directory and in PATH.
#include <string_view>

#include "env/environment.h"
#include "io/dir.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The elements of PATH: ":"-separated, or a parenthesised list separated
// by blanks, whose parentheses are dropped from `path`.
range_vector SplitSearchPath(stringEx& path) {
  range_vector elements;
  path.split(elements, stringEx::view(":", 1));
  if (path.length() >= 2 && path.front() == '(' && path.back() == ')') {
    path = stringEx(path.data() + 1, path.length() - 2);
    path.split(elements, stringEx::view(" ", 1));
  }
  return elements;
}

}  // namespace

stringEx CDir::FindInPath(const stringEx& name) {
  stringEx file = name;
  GetPathFilename(file);
  if (file.empty()) ThrowFixed<dirExp>(2, "CDir::FindInPath - nothing to search");

  stringEx candidate;
  candidate.reserve(file.length() + 2);
  candidate.append("./", 2).append(file);
  if (IsFileExist(candidate)) return candidate;

  stringEx path = GetEnv(stringEx::view("PATH"));
  for (const range_pair& element : SplitSearchPath(path)) {
    const std::string_view dir(path.data() + element.first, element.second);
    if (dir.empty() || dir == ".") continue;  // the working directory came first
    // One buffer for every candidate: a long PATH costs no copying per element.
    candidate.clear();
    candidate.append(dir.data(), dir.size());
    if (dir.back() != '/') candidate.push_back('/');
    candidate.append(file);
    if (IsFileExist(candidate)) return candidate;
  }

  stringEx shown = name;
  shown.append(" (", 2).append(file).push_back(')');
  CErrorMessage("CDir::FindInPath", "can't find file in path")
      .Detail("file name", shown)
      .Detail("environment path", path)
      .LabelWidth(17)
      .Throw<dirExp>(7);
}

bool CDir::ExistsInPath(const stringEx& name) noexcept {
  try {
    FindInPath(name);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Velk
