// Searches of values and subkeys by plain name, wildcard and regular
// expression.
#include <cstdint>
#include <string>
#include <type_traits>

#include "regex/rx_thread_cache.h"
#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_tables.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// The plain test: equal names (the whole name), or the pattern inside the
// name. An empty pattern matches only the empty name as a whole name, every
// name as a substring with case kept, and every name but the empty one as a
// substring ignoring case.
struct plain_test {
  const stringEx& pattern;
  bool ignore_case;
  bool whole_name;
  bool operator()(const stringEx& name) const noexcept {
    if (whole_name)
      return name.length() == pattern.length() && (ignore_case ? name.compare_no_case(pattern) == 0 : name == pattern);
    if (ignore_case) return name.find_no_case(pattern, 0) != npos;
    return pattern.empty() || name.find(pattern, 0) != npos;
  }
};

// "?" for one character, "*" for any run, over the whole name; an empty
// pattern or name never matches.
//
// Every name the pattern matches has at least as many bytes as the pattern
// has besides "*" (exactly as many without one), and ends with what
// follows the pattern's last "*" ("?" taking any byte). Those two tests,
// made once per pattern and per name on the name's length and last bytes,
// pass over most names before the full match runs.
class wildcard_test {
 public:
  wildcard_test(const stringEx& pattern, bool ignore_case) : pattern_(pattern), ignore_case_(ignore_case) {
    for (std::size_t i = 0; i < pattern.length(); ++i)
      if (pattern[i] == '*') {
        any_ = true;
        tail_from_ = i + 1;
      } else {
        ++least_;
      }
  }
  bool operator()(const stringEx& name) const noexcept {
    const std::size_t length = name.length();
    if (length < least_ || (!any_ && length != least_)) return false;
    const std::size_t tail = pattern_.length() - tail_from_;
    const char* const end = name.data() + (length - tail);
    const char* const fixed = pattern_.data() + tail_from_;
    for (std::size_t i = 0; i < tail; ++i)
      if (fixed[i] != '?' && Key(fixed[i]) != Key(end[i])) return false;
    return name.wildcard_match(pattern_, std::size_t{0}, '?', '*', ignore_case_);
  }

 private:
  // Only A to Z fold, as the full match folds.
  unsigned char Key(char c) const noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return ignore_case_ && byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
  }

  const stringEx& pattern_;
  bool ignore_case_;
  bool any_ = false;
  std::size_t least_ = 0;      // bytes besides "*"
  std::size_t tail_from_ = 0;  // behind the last "*"
};

// A match anywhere in the name, as regex_test finds it with a shared copy
// of the pattern (an expansion never reaches the caller's) through the
// thread's cache, which compiles a pattern at most once for the search:
// the tester looks the cache up at the first name and runs the held
// compilation for the rest. An empty name never matches; an empty pattern
// (which frees the cache entry) or one that does not compile matches
// nothing.
class regex_name_test {
 public:
  regex_name_test(const stringEx& pattern, bool ignore_case, std::uint8_t cflags, bool expand)
      : tester_(pattern, ignore_case, true, cflags, expand) {}
  bool operator()(const stringEx& name) const { return !name.empty() && tester_.Test(name); }

 private:
  mutable IMPL::RxCachedTester<char> tester_;
};

// regExp's code for a regex search that stopped at the engine's bound
// (the engine's own number for a stop).
constexpr int search_stopped_code = 19;

// The test of one name. A regex test that stopped at the bound fails the
// search, naming the name and where it is (`detail` adds the lines): left
// out of the list, the name would read as one that does not match.
template <class Test, class Detail>
bool TestName(const Test& test, const stringEx& name, const char* operation, const Detail& detail) {
  if constexpr (!std::is_same_v<Test, regex_name_test>) {
    return test(name);
  } else {
    try {
      return test(name);
    } catch (const rxExp&) {
      CErrorMessage message(std::string("CFakeRegistry::") + operation, "search stopped at its bound");
      detail(message);
      message.Throw<regExp>(search_stopped_code);
    }
  }
}

// The value search: this key's values, then with `recursive` each subkey's
// (key path prefix + name + "\"), through the descent helper.
template <class Test>
void SearchValues(const CFakeRegistry& handle, const char* operation, reg_value_path_list& list, int type_filter,
                  bool recursive, const stringEx& prefix, const Test& test) {
  IMPL::reg_scope scope(handle, operation);
  IMPL::reg_key_path path(prefix);
  // The key path is made at the key's first match and shared by the rest.
  // A name's bytes live apart from its map node: the names a few entries
  // ahead are fetched while this one is tested, so a long key does not
  // wait on memory once per name. The entries found ahead wait in a ring,
  // so that each node is stepped over once.
  const auto search_key = [&](const CFakeRegistryBody& body) {
    constexpr std::size_t lead = 4;
    reg_value_map::const_iterator ring[lead];
    std::size_t next = 0, queued = 0;
    const auto end = body.values.end();
    auto ahead = body.values.begin();
    const auto fill = [&] {
      for (; queued < lead && ahead != end; ++queued, ++ahead) {
        __builtin_prefetch(ahead->first.data());
        ring[(next + queued) % lead] = ahead;
      }
    };
    for (fill(); queued != 0; fill()) {
      const auto entry = ring[next];
      next = (next + 1) % lead;
      --queued;
      const auto where = [&](CErrorMessage& message) {
        message.Detail("key path", path.Current()).Detail("value name", entry->first);
      };
      if ((type_filter == -1 || type_filter == entry->second.type) && TestName(test, entry->first, operation, where))
        list.emplace_back(path.Current(), entry->first);
    }
  };
  search_key(scope.Body());
  if (!recursive) return;

  struct visitor_t : IMPL::reg_walk_visitor {
    const char* operation;
    decltype(search_key)& search;
    IMPL::reg_key_path& path;
    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry&, CFakeRegistryBody* body) {
      if (!body) IMPL::ThrowInvalidObject(operation);
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx& name, IMPL::reg_walk_level& level) {
      path.Push(name);
      search(*level.body);
      return IMPL::reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { path.Pop(); }
  } visitor{{}, operation, search_key, path};
  IMPL::WalkSubkeys(handle, scope.Body(), visitor);
}

// The subkey search: each subkey in name order is tested (a match reports
// prefix + name) and then, with `recursive`, searched below.
template <class Test>
void SearchSubkeys(const CFakeRegistry& handle, const char* operation, reg_string_list& list, bool recursive,
                   const stringEx& prefix, const Test& test) {
  IMPL::reg_scope scope(handle, operation);
  if (!recursive) {
    const IMPL::reg_key_path path(prefix);
    for (const auto& entry : scope.Body().subkeys) {
      const auto where = [&](CErrorMessage& message) { message.Detail("subkey", path.With(entry.first)); };
      if (TestName(test, entry.first, operation, where)) list.push_back(path.With(entry.first));
    }
    return;
  }

  struct visitor_t : IMPL::reg_walk_visitor {
    const char* operation;
    reg_string_list& list;
    const Test& test;
    IMPL::reg_key_path path;
    IMPL::reg_step Enter(const stringEx& name, const CFakeRegistry&, CFakeRegistryBody* body) {
      const auto where = [&](CErrorMessage& message) { message.Detail("subkey", path.With(name)); };
      if (TestName(test, name, operation, where)) list.push_back(path.With(name));
      if (!body) IMPL::ThrowInvalidObject(operation);
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx& name, IMPL::reg_walk_level&) {
      path.Push(name);
      return IMPL::reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { path.Pop(); }
  } visitor{{}, operation, list, test, IMPL::reg_key_path(prefix)};
  IMPL::WalkSubkeys(handle, scope.Body(), visitor);
}

}  // namespace

bool CFakeRegistry::FindValues(reg_value_path_list& list, const stringEx& pattern, int type_filter, bool recursive,
                               bool ignore_case, bool whole_name, const stringEx& prefix) const {
  SearchValues(*this, "FindValues", list, type_filter, recursive, prefix, plain_test{pattern, ignore_case, whole_name});
  return true;
}

bool CFakeRegistry::FindSubkeys(reg_string_list& list, const stringEx& pattern, bool recursive, bool ignore_case,
                                bool whole_name, const stringEx& prefix) const {
  SearchSubkeys(*this, "FindSubkeys", list, recursive, prefix, plain_test{pattern, ignore_case, whole_name});
  return true;
}

bool CFakeRegistry::FindValuesWildCard(reg_value_path_list& list, const stringEx& pattern, int type_filter,
                                       bool recursive, bool ignore_case, const stringEx& prefix) const {
  SearchValues(*this, "FindValuesWildCard", list, type_filter, recursive, prefix, wildcard_test(pattern, ignore_case));
  return true;
}

bool CFakeRegistry::FindSubkeysWildCard(reg_string_list& list, const stringEx& pattern, bool recursive,
                                        bool ignore_case, const stringEx& prefix) const {
  SearchSubkeys(*this, "FindSubkeysWildCard", list, recursive, prefix, wildcard_test(pattern, ignore_case));
  return true;
}

bool CFakeRegistry::FindValuesRegEx(reg_value_path_list& list, const stringEx& pattern, int type_filter,
                                    bool recursive, bool ignore_case, std::uint8_t cflags, bool expand,
                                    const stringEx& prefix) const {
  SearchValues(*this, "FindValuesRegEx", list, type_filter, recursive, prefix,
               regex_name_test(pattern, ignore_case, cflags, expand));
  return true;
}

bool CFakeRegistry::FindSubkeysRegEx(reg_string_list& list, const stringEx& pattern, bool recursive,
                                     bool ignore_case, std::uint8_t cflags, bool expand,
                                     const stringEx& prefix) const {
  SearchSubkeys(*this, "FindSubkeysRegEx", list, recursive, prefix,
                regex_name_test(pattern, ignore_case, cflags, expand));
  return true;
}

}  // namespace Velk
