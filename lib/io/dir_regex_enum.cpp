// CDir: the regular-expression collectors of files and sub-directories and
// their tree walk.
#include <cstddef>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/dir_walk.h"
#include "regex/rx_string_layer.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The entry name of a result: the text after its last separator.
stringEx EntryName(const stringEx& path) noexcept {
  static constexpr char separator[] = {CDir::GetSeparatorChar(), '\0'};
  return path.rfield_view(stringEx::view(separator, 1), 0);
}

bool EndsWith(const stringEx& path, const stringEx& suffix) noexcept {
  return path.length() >= suffix.length() && stringEx::view(path.data() + path.length() - suffix.length(),
                                                            suffix.length()) == suffix;
}

// A compiled expression: matches anywhere in the name, whose end is an
// end of line. Memory running out, or a search stopped at its bound, is
// thrown (std::bad_alloc, rxExp), never read as no match.
struct handle_matcher {
  const RxHandle& handle;
  static constexpr const char* invalid = "invalid regex handle";
  bool Valid() const noexcept { return static_cast<bool>(handle); }
  bool operator()(const stringEx& name) const {
    return IMPL::RxMatchTextOrThrow(name.c_str(), name.length(), handle, 0, false);
  }
};

// Pattern text, compiled through the thread's cache: the first match from
// the name's start. A pattern that does not compile matches nothing.
struct text_matcher {
  const stringEx& pattern;
  bool expand;
  bool case_sensitive;
  static constexpr const char* invalid = "nothing to find";
  bool Valid() const noexcept { return !pattern.empty(); }
  bool operator()(const stringEx& name) const {
    return name.regex_test(pattern, 0, 0, !case_sensitive, true, RX_EXTENDED, 0, false, expand, false);
  }
};

// Closes a cookie's stream while a failure is already on its way.
void ReleaseQuietly(CDirCookie& cookie) noexcept {
  try {
    cookie.Release();
  } catch (...) {  // the failure under way is the one to report
  }
}

// dirExp's code for an entry whose name's search stopped at the regex
// engine's bound: whether it matches is not known.
constexpr int search_stopped_code = 27;

// A directory that could not be opened for want of memory or descriptors,
// an entry whose status read ran out of memory, or a name whose search
// stopped, fails the call whatever the other failures of its kind may do:
// none says anything of the directory below.
bool NeverSkipped(const dirExp& e) noexcept {
  return e.code == IMPL::dir_resources_code || e.code == search_stopped_code;
}

// The walk of one call. The guard keeps the directories walked: a second
// way to one of them (a link back up the walk, a second link to one
// folder) is not walked again, where following it would walk the same
// tree level after level, or a fan of links 2^n times.
template <class Matcher>
class regex_walk {
 public:
  regex_walk(const Matcher& matches, std::vector<stringEx>& list, bool include_hidden, bool include_dots,
             bool ignore_errors)
      : matches_(matches),
        list_(list),
        include_hidden_(include_hidden),
        include_dots_(include_dots),
        ignore_errors_(ignore_errors) {}

  // The count of paths the call appended: what the list gained, so that
  // what a failing sub-directory appended before it failed counts too.
  std::size_t Files(const CDir& dir, bool recursive) {
    const std::size_t before = list_.size();
    const entered root(*this, dir.GetPath());
    FilesOf(dir, recursive);
    return list_.size() - before;
  }

  std::size_t SubDirs(const CDir& dir, bool recursive, const stringEx& self, const stringEx& parent) {
    const std::size_t before = list_.size();
    const entered root(*this, dir.GetPath());
    SubDirsOf(dir, recursive, self, parent);
    return list_.size() - before;
  }

  static void Check(const Matcher& matches, const char* operation) {
    if (!matches.Valid()) CErrorMessage(operation, Matcher::invalid).Throw<dirExp>(2);
  }

 private:
  // A directory the walk enters; `walked` is false when it was walked
  // already.
  class entered {
   public:
    entered(regex_walk& walk, const stringEx& path) {
      IMPL::DIR_IDENTITY identity;
      if (!IMPL::GetDirIdentity(path, identity)) return;  // opening it will tell
      walked_ = walk.guard_.Enter(identity);
    }
    entered(const entered&) = delete;
    entered& operator=(const entered&) = delete;
    bool walked() const noexcept { return walked_; }

   private:
    bool walked_ = true;
  };

  // Whether the entry's name matches. A search that stopped at the bound
  // fails the call naming the entry, as a status read that ran out of
  // memory does: listed or not, the list would answer for it.
  bool Matches(const stringEx& path, const char* operation) const {
    try {
      return matches_(EntryName(path));
    } catch (const rxExp&) {
      CErrorMessage(operation, "search stopped at its bound").Detail("entry", path).Throw<dirExp>(search_stopped_code);
    }
  }

  void FilesOf(const CDir& dir, bool recursive) {
    Check(matches_, "CDir::GetAllFilesRegEx");
    CDirCookie cookie;
    stringEx name;
    bool more;
    try {
      more = dir.FindNextFile(cookie, name, include_hidden_);
    } catch (const dirExp& e) {  // a directory whose first read fails is empty
      if (NeverSkipped(e)) throw;
      ReleaseQuietly(cookie);
      more = false;
    }
    while (more) {
      if (Matches(name, "CDir::GetAllFilesRegEx")) list_.push_back(name);
      more = dir.FindNextFile(cookie, name, include_hidden_);
    }
    if (!recursive) return;
    CDirCookie subs;
    try {
      while (dir.FindNextSubDir(subs, name, include_hidden_, false)) {
        const entered sub(*this, name);
        if (!sub.walked()) continue;
        CDir there;
        IMPL::OpenDirExact(there, name);
        FilesOf(there, true);
      }
    } catch (const dirExp& e) {
      // A failing sub-directory ends this directory's run; what was
      // appended stays.
      if (!ignore_errors_ || NeverSkipped(e)) throw;
      ReleaseQuietly(subs);
    }
  }

  void SubDirsOf(const CDir& dir, bool recursive, const stringEx& self, const stringEx& parent) {
    Check(matches_, "CDir::_GetAllSubDirsRegEx");
    CDirCookie cookie;
    stringEx name;
    while (dir.FindNextSubDir(cookie, name, include_hidden_, include_dots_)) {
      if (Matches(name, "CDir::_GetAllSubDirsRegEx")) list_.push_back(name);
      if (!recursive || (include_dots_ && (EndsWith(name, self) || EndsWith(name, parent)))) continue;
      try {
        const entered sub(*this, name);
        if (!sub.walked()) continue;
        CDir there;
        IMPL::OpenDirExact(there, name);
        SubDirsOf(there, true, self, parent);
      } catch (const dirExp& e) {
        // With ignore_errors the next entry follows.
        if (!ignore_errors_ || NeverSkipped(e)) throw;
      }
    }
  }

  const Matcher& matches_;
  std::vector<stringEx>& list_;
  const bool include_hidden_;
  const bool include_dots_;
  const bool ignore_errors_;
  IMPL::dir_walk_guard guard_;
};

template <class Matcher>
std::size_t CollectFiles(const CDir& dir, std::vector<stringEx>& list, const Matcher& matches, bool recursive,
                         bool include_hidden, bool ignore_errors) {
  regex_walk<Matcher>::Check(matches, "CDir::GetAllFilesRegEx");
  return regex_walk<Matcher>(matches, list, include_hidden, false, ignore_errors).Files(dir, recursive);
}

template <class Matcher>
std::size_t CollectSubDirs(const CDir& dir, std::vector<stringEx>& list, const Matcher& matches, bool recursive,
                           bool include_hidden, bool include_dots, bool ignore_errors, const stringEx& self,
                           const stringEx& parent) {
  regex_walk<Matcher>::Check(matches, "CDir::_GetAllSubDirsRegEx");
  return regex_walk<Matcher>(matches, list, include_hidden, include_dots, ignore_errors)
      .SubDirs(dir, recursive, self, parent);
}

}  // namespace

std::size_t CDir::GetAllFilesRegEx(std::vector<stringEx>& list, const RxHandle& handle, bool recursive,
                                   bool include_hidden, bool ignore_errors) const {
  return CollectFiles(*this, list, handle_matcher{handle}, recursive, include_hidden, ignore_errors);
}

std::size_t CDir::GetAllFilesRegEx(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                                   bool include_hidden, bool expand, bool ignore_errors, bool case_sensitive) const {
  return CollectFiles(*this, list, text_matcher{pattern, expand, case_sensitive}, recursive, include_hidden,
                      ignore_errors);
}

std::size_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& list, const RxHandle& handle, bool recursive,
                                     bool include_hidden, bool include_dots, bool ignore_errors) const {
  return _GetAllSubDirsRegEx(list, handle, recursive, include_hidden, include_dots, ignore_errors, stringEx::view("/.", 2),
                             stringEx::view("/..", 3));
}

std::size_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                                     bool include_hidden, bool include_dots, bool expand, bool ignore_errors,
                                     bool case_sensitive) const {
  return _GetAllSubDirsRegEx(list, pattern, recursive, include_hidden, include_dots, expand, ignore_errors,
                             case_sensitive, stringEx::view("/.", 2), stringEx::view("/..", 3));
}

std::size_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& list, const RxHandle& handle, bool recursive,
                                      bool include_hidden, bool include_dots, bool ignore_errors,
                                      const stringEx& self, const stringEx& parent) const {
  return CollectSubDirs(*this, list, handle_matcher{handle}, recursive, include_hidden, include_dots, ignore_errors,
                        self, parent);
}

std::size_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& list, const RxHandle& handle, bool include_hidden,
                                      bool include_dots, bool ignore_errors, const stringEx& self,
                                      const stringEx& parent) const {
  return _GetAllSubDirsRegEx(list, handle, true, include_hidden, include_dots, ignore_errors, self, parent);
}

std::size_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                                      bool include_hidden, bool include_dots, bool expand, bool ignore_errors,
                                      bool case_sensitive, const stringEx& self, const stringEx& parent) const {
  return CollectSubDirs(*this, list, text_matcher{pattern, expand, case_sensitive}, recursive, include_hidden,
                        include_dots, ignore_errors, self, parent);
}

std::size_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& list, const stringEx& pattern, bool include_hidden,
                                      bool include_dots, bool expand, bool ignore_errors, bool case_sensitive,
                                      const stringEx& self, const stringEx& parent) const {
  return _GetAllSubDirsRegEx(list, pattern, true, include_hidden, include_dots, expand, ignore_errors,
                             case_sensitive, self, parent);
}

}  // namespace Velk
