// CCmdLineParser: a command line as a list of arguments, filled from an
// argument vector or split from one text by a tokenizer of its own, with
// options told from positional arguments. An option begins with one of the
// prefix characters; its name runs to the first separator character and
// its value follows that separator ("-o:out.csv", "-o=out.csv", "-s").
#pragma once

#include <cstdint>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {

// One argument: its text as given, and for an option its name and value
// (both empty for a positional argument).
struct CMDLINE_ARG {
  stringEx raw;    // the argument's text
  stringEx name;   // an option's name, without the prefix
  stringEx value;  // an option's value, behind the separator
};

// A command line as a list of arguments, options told from positional ones.
class CCmdLineParser {
 public:
  // Options start with '-', names end at ':' or '=', and the first argument
  // (the program name) is neither option nor positional.
  CCmdLineParser();
  CCmdLineParser(const stringEx& prefixes, const stringEx& separators, std::int32_t first_index = 1);

  // --- Filling -------------------------------------------------------------
  // Each removes all arguments first. With no texts (argc 0, an empty
  // vector, an empty command line) the result is false and the option count
  // keeps its old value. Otherwise the arguments are classified when the
  // prefix set is not empty, and the result is whether there are arguments.
  bool Parse(int argc, const char* const* argv);
  bool Parse(const std::vector<stringEx>& args);
  // Each text converted to the default multi-byte encoding.
  bool Parse(int argc, const wchar_t* const* argv);
  bool Parse(const std::vector<wstringEx>& args);
  // Splits the text at blanks, TAB, LF, VT, CR and NUL, by a rule of its
  // own, not a shell's: double and single quotes group (separators inside
  // them are text), and a backslash escapes the next character where it
  // must, else stays before it. In double quotes only \" and \\ are
  // escapes; in single quotes \' and \\ are too (a shell would take the
  // backslash as it is); outside quotes a backslash escapes a separator, a
  // quote or a backslash. An empty argument cannot be passed: quotes with
  // nothing between them make none. So quote a text from outside as
  // ToCmdLine does, in double quotes with a backslash before each " and \:
  // the file name  say "hi"\  is written  "say \"hi\"\\". With `expand`,
  // the unquoted and double-quoted parts get ExpandEnvInPath; single-quoted
  // ones stay as written.
  bool ParseCmdLine(const stringEx& text, bool expand);
  bool ParseCmdLine(const wstringEx& text, bool expand);

  // Store the syntax and classify again; with no arguments they only store
  // it and return true.
  bool SetSyntax(const stringEx& prefixes, const stringEx& separators, std::int32_t first_index);
  bool SetSyntax(const stringEx& prefixes, const stringEx& separators);
  // Stores the first index (arguments before it are neither option nor
  // positional) and classifies again, as SetSyntax.
  bool SetFirstIndex(std::int32_t first_index);
  // Tells options from positional arguments; false when there are none.
  bool Classify();

  // --- Queries -------------------------------------------------------------
  // Names compare in full, never as prefixes; the NoCase forms fold ASCII
  // letters only. n counts matches from 0.
  // Index of the n-th option of that name; -1 when none or the name is
  // empty.
  std::int32_t FindOption(const stringEx& name, std::int32_t n) const;
  std::int32_t FindOptionNoCase(const stringEx& name, std::int32_t n) const;
  // Value of the n-th option of that name; empty when there is none.
  stringEx GetOptionValue(const stringEx& name, std::int32_t n) const;
  stringEx GetOptionValueNoCase(const stringEx& name, std::int32_t n) const;
  // How many options have that name.
  std::int32_t CountOption(const stringEx& name) const;
  std::int32_t CountOptionNoCase(const stringEx& name) const;
  // Text of the n-th argument without a name, from the first index on;
  // empty when n is not below (arguments - options - first index). An
  // option with an empty name ("-:x") is counted as an option there and
  // still returned as positional.
  stringEx GetParam(std::int32_t n) const;
  // Whether argument i is an option or positional, and an option's name
  // and value. For first index <= i < arguments; else false or empty.
  bool IsOption(std::int32_t i) const;
  bool IsParam(std::int32_t i) const;
  stringEx GetOptionName(std::int32_t i) const;
  stringEx GetOptionValueAt(std::int32_t i) const;

  // The number of arguments (the program name included), of options, the
  // first index, and the arguments themselves.
  std::int32_t GetArgCount() const noexcept { return static_cast<std::int32_t>(arguments_.size()); }
  std::int32_t GetOptionCount() const noexcept { return option_count_; }
  std::int32_t GetFirstIndex() const noexcept { return first_index_; }
  const std::vector<CMDLINE_ARG>& GetArgs() const noexcept { return arguments_; }

  // --- Other ---------------------------------------------------------------
  // Appends the arguments to out as one command line, a blank between
  // them: options rebuilt from the first prefix and separator characters;
  // every text (raw text, name, value) that holds a separator the
  // tokenizer splits at, a quote or a backslash written in double quotes,
  // with a backslash before each " and \ in it. ParseCmdLine (without
  // expansion, with this syntax) splits the line back into the same texts
  // and options of the same names and values ("-o=x" comes back as
  // "-o:x"), with one exception: an empty text writes nothing (no command
  // line can carry an empty argument), so an empty positional text is
  // missing from the split, the texts after it one place earlier. A caller
  // that must keep the places refuses empty texts before.
  void ToCmdLine(stringEx& out) const;
  // Appends copies of the other's arguments from its first index on, as
  // they are (the option count stays); returns how many.
  std::int32_t Append(const CCmdLineParser& other);

 private:
  std::vector<CMDLINE_ARG> arguments_;
  stringEx prefixes_;
  stringEx separators_;
  std::int32_t option_count_ = 0;
  std::int32_t first_index_ = 1;

  bool _Filled();
  // Removes every argument, then makes one of each text through `raw`.
  template <class Text, class Raw>
  bool _Fill(const Text* texts, std::size_t count, Raw&& raw);
  void _Tokenize(const stringEx& text, bool expand);
  // The first index as the unsigned bound the queries compare with.
  std::uint32_t _First() const noexcept { return static_cast<std::uint32_t>(first_index_); }
  bool _InRange(std::int32_t i) const noexcept {
    const auto index = static_cast<std::uint32_t>(i);
    return index >= _First() && index < arguments_.size();
  }
  template <bool NoCase>
  std::int32_t _Find(const stringEx& name, std::int32_t n) const;
  template <bool NoCase>
  std::int32_t _Count(const stringEx& name) const;
};

}  // namespace Velk
