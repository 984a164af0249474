// Environment-variable expansion: rounds of a $NAME walk and a ${NAME} walk
// over one working copy, then "$$" to "$".
#include "env/env_expand.h"

#include <algorithm>
#include <cstdint>

#include "env/environment.h"
#include "string/str_match_cmd.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

// Rounds after the first; every round is one $NAME and one ${NAME} walk.
constexpr int last_round = 63;
// The result that ends a walk.
constexpr int stop_walk = -1;

// The text's length during the walks, and the bound it must stay within.
// The commands ask it before every replacement.
struct length_budget {
  std::size_t length;
  std::size_t cap;
  bool exceeded = false;

  // Accounts for `from` elements becoming `to`; false when the text would
  // pass the bound, which ends the expansion.
  bool Replace(std::size_t from, std::size_t to) noexcept {
    if (to > from && (length > cap || to - from > cap - length)) {
      exceeded = true;
      return false;
    }
    length = length - from + to;
    return true;
  }
};

stringEx Lookup(const stringEx& name) { return GetEnv(name); }
wstringEx Lookup(const wstringEx& name) { return GetEnv(name); }

template <class T>
bool IsNameElement(T c) noexcept {
  return (c >= T('0') && c <= T('9')) || (c >= T('A') && c <= T('Z')) || (c >= T('a') && c <= T('z')) ||
         c == T('_');
}

// $NAME: the name is the longest run of name elements after the marker.
template <class Text>
class CEnvStrAbbrMatchCmd final : public IStrMatchCmd<Text> {
 public:
  explicit CEnvStrAbbrMatchCmd(length_budget& budget) noexcept : budget_(budget) {}

  int Match(const Text& token, Text& out) override {
    out.clear();
    std::size_t n = 0;
    while (n < token.length() && IsNameElement(token[n])) ++n;
    if (n == 0) return 0;  // the empty name is never set
    out = Lookup(Text::view(token.data(), n));
    if (out.empty()) return 0;
    if (!budget_.Replace(n + 1, out.length())) return stop_walk;
    changed = true;
    name_length = static_cast<std::int64_t>(n);
    return 1;
  }
  std::int64_t GetMatchLen() override { return name_length; }

  bool changed = false;
  std::int64_t name_length = 0;

 private:
  length_budget& budget_;
};

// ${NAME}: the whole token is the name.
template <class Text>
class CEnvStrRegularMatchCmd final : public IStrMatchCmd<Text> {
 public:
  // `delimiters`: the length of open and close delimiter together.
  CEnvStrRegularMatchCmd(length_budget& budget, std::size_t delimiters) noexcept
      : budget_(budget), delimiters_(delimiters) {}

  int Match(const Text& token, Text& out) override {
    out.clear();
    out = Lookup(token);
    if (out.empty()) return 0;
    if (!budget_.Replace(token.length() + delimiters_, out.length())) return stop_walk;
    changed = true;
    return 1;
  }

  bool changed = false;

 private:
  length_budget& budget_;
  std::size_t delimiters_;
};

template <class Text>
Text Expand(const Text& text, std::size_t cap) {
  using T = typename Text::value_type;
  Text result = text;
  result.make_owned();
  Text open, close;
  GetEnvDelimiters(open, close);
  const T marker = static_cast<T>(GetEnvVarMarker());
  length_budget budget{result.length(), cap};
  for (int round = 0;; ++round) {
    budget.length = result.length();
    CEnvStrAbbrMatchCmd<Text> names(budget);
    result.substitute(marker, names, false, true);
    bool changed = names.changed;
    if (!budget.exceeded) {
      budget.length = result.length();
      CEnvStrRegularMatchCmd<Text> braced(budget, open.length() + close.length());
      result.substitute_delimited(open, close, braced, true, true);
      changed |= braced.changed;
    }
    if (round >= last_round || !changed || budget.exceeded) break;
  }
  // One pass into a fresh text: in place, each removal would move the rest.
  const T doubled_marker[2] = {marker, marker};
  const Text doubled = Text::view(doubled_marker, 2), single = Text::view(doubled_marker, 1);
  if (result.find(doubled) != npos) {
    Text single_markers;
    result.replace_append_to(single_markers, doubled, single);
    result = std::move(single_markers);
  }
  return result;
}

}  // namespace

char GetEnvVarMarker() noexcept { return '$'; }

void GetEnvDelimiters(stringEx& open, stringEx& close) {
  open = stringEx("${");
  close = stringEx("}");
}

void GetEnvDelimiters(wstringEx& open, wstringEx& close) {
  open = wstringEx(L"${");
  close = wstringEx(L"}");
}

std::size_t IMPL::EnvExpansionCap(std::size_t input_length) noexcept {
  constexpr std::size_t floor = std::size_t{1} << 20, factor = 64;
  if (input_length > SIZE_MAX / factor) return SIZE_MAX;
  return std::max(floor, input_length * factor);
}

stringEx IMPL::ExpandEnvStrCapped(const stringEx& text, std::size_t cap) { return Expand(text, cap); }

stringEx ExpandEnvStr(const stringEx& text) { return Expand(text, IMPL::EnvExpansionCap(text.length())); }

wstringEx ExpandEnvStr(const wstringEx& text) { return Expand(text, IMPL::EnvExpansionCap(text.length())); }

}  // namespace Velk
