// The command-line parser: filling, classification, queries, the tokenizer
// and the command line rebuilt from the arguments.
#include "rows/cmdline.h"

#include <utility>

#include "io/env_path.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

const IMPL::registry_unit_modules modules;

// Where the tokenizer splits: NUL, TAB, LF, VT, CR and blank (not FF).
bool IsSeparator(char c) noexcept { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r' && c != '\f'); }

// An owned copy of text[pos, pos + n); nothing for an empty part.
stringEx Part(const stringEx& text, std::size_t pos, std::size_t n = npos) {
  if (pos >= text.length() || n == 0) return stringEx();
  return stringEx(text, pos, n);
}

template <bool NoCase>
bool SameName(const stringEx& a, const stringEx& b) noexcept {
  if (a.length() != b.length()) return false;
  if constexpr (NoCase)
    return a.compare_no_case(b) == 0;
  else
    return a == b;
}

// Writes a text of the rebuilt command line so that the tokenizer gives it
// back: as it is when it holds no separator, quote or backslash, else in
// double quotes with a backslash before each double quote and backslash
// (inside them only the separators lose their meaning).
void AppendQuoted(stringEx& out, const stringEx& text) {
  if (text.empty()) return;
  bool plain = true;
  for (const char c : text) plain = plain && !IsSeparator(c) && c != '"' && c != '\'' && c != '\\';
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The argument being split off: A, the text settled so far, and P, the
// pending text that expansion may still change. Single-quoted runs go to A
// as they are; all else gathers in P, so a name may run across a closing
// double quote.
class arg_builder {
 public:
  explicit arg_builder(bool expand) noexcept : expand_(expand) {}

  void Add(char c) { pending_.push_back(c); }
  // An escaped character: alone when the escape was needed, else after its
  // backslash.
  void AddEscaped(char c, bool alone) {
    if (!alone) pending_.push_back('\\');
    pending_.push_back(c);
  }
  // Moves P to A, expanded when the parse expands and P may be.
  void Settle(bool expandable) {
    if (pending_.empty()) return;
    if (expandable && expand_) ExpandEnvInPath(pending_);
    if (done_.empty()) {
      done_.swap(pending_);
    } else {
      done_.append(pending_);
      pending_.clear();
    }
  }
  // The finished argument; an empty one adds nothing.
  void End(std::vector<CMDLINE_ARG>& arguments, bool expandable) {
    Settle(expandable);
    if (!done_.empty()) arguments.push_back({std::exchange(done_, stringEx()), stringEx(), stringEx()});
  }

 private:
  stringEx done_;
  stringEx pending_;
  bool expand_;
};

}  // namespace

CCmdLineParser::CCmdLineParser() : prefixes_("-"), separators_(":=") {}

CCmdLineParser::CCmdLineParser(const stringEx& prefixes, const stringEx& separators, std::int32_t first_index)
    : prefixes_(prefixes), separators_(separators), first_index_(first_index) {
  prefixes_.make_owned();
  separators_.make_owned();
}

// --- Filling ------------------------------------------------------------------

bool CCmdLineParser::_Filled() { return prefixes_.empty() ? !arguments_.empty() : Classify(); }

template <class Text, class Raw>
bool CCmdLineParser::_Fill(const Text* texts, std::size_t count, Raw&& raw) {
  arguments_.clear();
  if (count == 0 || !texts) return false;
  arguments_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) arguments_.push_back({raw(texts[i]), stringEx(), stringEx()});
  return _Filled();
}

// Narrow arguments are in the default multi-byte encoding already; they
// pass through ToMbcs all the same, which makes the thread's converter.
bool CCmdLineParser::Parse(int argc, const char* const* argv) {
  return _Fill(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0,
               [](const char* text) { return ToMbcs(stringEx(text ? text : "")); });
}

bool CCmdLineParser::Parse(const std::vector<stringEx>& args) {
  return _Fill(args.data(), args.size(), [](const stringEx& text) {
    stringEx raw = text;
    raw.make_owned();
    return raw;
  });
}

bool CCmdLineParser::Parse(int argc, const wchar_t* const* argv) {
  return _Fill(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0,
               [](const wchar_t* text) { return ToMbcs(wstringEx(text ? text : L"")); });
}

bool CCmdLineParser::Parse(const std::vector<wstringEx>& args) {
  return _Fill(args.data(), args.size(), [](const wstringEx& text) { return ToMbcs(text); });
}

bool CCmdLineParser::ParseCmdLine(const stringEx& text, bool expand) {
  arguments_.clear();
  if (text.empty()) return false;
  _Tokenize(text, expand);
  return _Filled();
}

bool CCmdLineParser::ParseCmdLine(const wstringEx& text, bool expand) { return ParseCmdLine(ToMbcs(text), expand); }

// One pass over the text. A backslash keeps itself before a character that
// needs no escape where it stands: outside quotes the separators, both
// quotes and the backslash need one; inside a quoted run only the run's own
// quote and the backslash. A backslash at the very end escapes nothing and
// goes.
void CCmdLineParser::_Tokenize(const stringEx& text, bool expand) {
  enum class run : unsigned char { none, double_quoted, single_quoted };
  arg_builder arg(expand);
  bool in_argument = false;
  run quote = run::none;
  const char* const p = text.data();
  const std::size_t n = text.length();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (quote == run::none) {
      if (IsSeparator(c)) {
        if (in_argument) arg.End(arguments_, true);
        in_argument = false;
        continue;
      }
      in_argument = true;
      if (c == '"') {
        quote = run::double_quoted;
      } else if (c == '\'') {
        arg.Settle(true);
        quote = run::single_quoted;
      } else if (c != '\\') {
        arg.Add(c);
      } else if (++i < n) {
        const char e = p[i];
        arg.AddEscaped(e, IsSeparator(e) || e == '"' || e == '\'' || e == '\\');
      }
    } else {
      const char close = quote == run::double_quoted ? '"' : '\'';
      if (c == close) {
        if (quote == run::single_quoted) arg.Settle(false);
        quote = run::none;
      } else if (c != '\\') {
        arg.Add(c);
      } else if (++i < n) {
        arg.AddEscaped(p[i], p[i] == close || p[i] == '\\');
      }
    }
  }
  if (in_argument) arg.End(arguments_, quote != run::single_quoted);
}

// --- Syntax and classification ---------------------------------------------

bool CCmdLineParser::SetSyntax(const stringEx& prefixes, const stringEx& separators, std::int32_t first_index) {
  first_index_ = first_index;
  return SetSyntax(prefixes, separators);
}

bool CCmdLineParser::SetSyntax(const stringEx& prefixes, const stringEx& separators) {
  prefixes_ = prefixes;
  prefixes_.make_owned();
  separators_ = separators;
  separators_.make_owned();
  return arguments_.empty() || Classify();
}

bool CCmdLineParser::SetFirstIndex(std::int32_t first_index) {
  first_index_ = first_index;
  return arguments_.empty() || Classify();
}

bool CCmdLineParser::Classify() {
  if (arguments_.empty()) return false;
  option_count_ = 0;
  const std::size_t first = _First();
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    CMDLINE_ARG& arg = arguments_[i];
    arg.name.clear();
    arg.value.clear();
    if (prefixes_.empty() || i < first) continue;
    // A lone prefix character ("-") is positional.
    const stringEx& raw = arg.raw;
    if (raw.length() < 2 || prefixes_.find(raw[0]) == npos) continue;
    const std::size_t separator = separators_.empty() ? npos : raw.find_first_of(separators_, 1);
    if (separator == npos) {
      arg.name = Part(raw, 1);
    } else {
      arg.name = Part(raw, 1, separator - 1);
      arg.value = Part(raw, separator + 1);
    }
    ++option_count_;  // an empty name ("-:x") counts too
  }
  return true;
}

// --- Queries --------------------------------------------------------------------

template <bool NoCase>
std::int32_t CCmdLineParser::_Find(const stringEx& name, std::int32_t n) const {
  if (name.empty() || n < 0) return -1;
  for (std::size_t i = _First(); i < arguments_.size(); ++i)
    if (SameName<NoCase>(arguments_[i].name, name) && n-- == 0) return static_cast<std::int32_t>(i);
  return -1;
}

template <bool NoCase>
std::int32_t CCmdLineParser::_Count(const stringEx& name) const {
  if (name.empty()) return 0;
  std::int32_t count = 0;
  for (std::size_t i = _First(); i < arguments_.size(); ++i)
    if (SameName<NoCase>(arguments_[i].name, name)) ++count;
  return count;
}

std::int32_t CCmdLineParser::FindOption(const stringEx& name, std::int32_t n) const { return _Find<false>(name, n); }

std::int32_t CCmdLineParser::FindOptionNoCase(const stringEx& name, std::int32_t n) const {
  return _Find<true>(name, n);
}

stringEx CCmdLineParser::GetOptionValue(const stringEx& name, std::int32_t n) const {
  const std::int32_t i = _Find<false>(name, n);
  return i < 0 ? stringEx() : arguments_[static_cast<std::size_t>(i)].value;
}

stringEx CCmdLineParser::GetOptionValueNoCase(const stringEx& name, std::int32_t n) const {
  const std::int32_t i = _Find<true>(name, n);
  return i < 0 ? stringEx() : arguments_[static_cast<std::size_t>(i)].value;
}

std::int32_t CCmdLineParser::CountOption(const stringEx& name) const { return _Count<false>(name); }

std::int32_t CCmdLineParser::CountOptionNoCase(const stringEx& name) const { return _Count<true>(name); }

// The bound may be stale (the option count of an earlier classification)
// and even negative; the search itself never leaves the list.
stringEx CCmdLineParser::GetParam(std::int32_t n) const {
  const std::int64_t bound = static_cast<std::int64_t>(arguments_.size()) - option_count_ - first_index_;
  if (n < 0 || n >= bound) return stringEx();
  for (std::size_t i = _First(); i < arguments_.size(); ++i)
    if (arguments_[i].name.empty() && n-- == 0) return arguments_[i].raw;
  return stringEx();
}

bool CCmdLineParser::IsOption(std::int32_t i) const {
  return _InRange(i) && !arguments_[static_cast<std::uint32_t>(i)].name.empty();
}

bool CCmdLineParser::IsParam(std::int32_t i) const {
  return _InRange(i) && arguments_[static_cast<std::uint32_t>(i)].name.empty();
}

stringEx CCmdLineParser::GetOptionName(std::int32_t i) const {
  return _InRange(i) ? arguments_[static_cast<std::uint32_t>(i)].name : stringEx();
}

stringEx CCmdLineParser::GetOptionValueAt(std::int32_t i) const {
  return _InRange(i) ? arguments_[static_cast<std::uint32_t>(i)].value : stringEx();
}

// --- Other ----------------------------------------------------------------------

// An option is rebuilt only where its characters exist: records appended
// from a parser of another syntax may carry a name or value that this
// parser's empty sets cannot write, and keep their own text then.
void CCmdLineParser::ToCmdLine(stringEx& out) const {
  if (arguments_.empty()) return;
  const std::size_t first = _First();
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    const CMDLINE_ARG& arg = arguments_[i];
    if (i >= first && !arg.name.empty() && !prefixes_.empty() && (arg.value.empty() || !separators_.empty())) {
      out.push_back(prefixes_[0]);
      AppendQuoted(out, arg.name);
      if (!arg.value.empty()) {
        out.push_back(separators_[0]);
        AppendQuoted(out, arg.value);
      }
    } else {
      AppendQuoted(out, arg.raw);
    }
    out.push_back(' ');
  }
  out.pop_back();
}

// Copied by index after one reservation, so appending a parser to itself
// copies what it held before.
std::int32_t CCmdLineParser::Append(const CCmdLineParser& other) {
  const std::size_t first = other._First();
  const std::size_t total = other.arguments_.size();
  if (first >= total) return 0;
  arguments_.reserve(arguments_.size() + (total - first));
  for (std::size_t i = first; i < total; ++i) arguments_.push_back(other.arguments_[i]);
  return static_cast<std::int32_t>(total - first);
}

}  // namespace Velk
