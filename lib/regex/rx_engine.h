// The regular-expression engine's public face: the compiled record, the
// match and details records, the compile and execute flags, the information
// bits and the result codes, and the three entry points of each instance.
// Takes a counted pattern and hands back a compiled record; takes a record
// and a counted text and hands back the match and its groups. The engine
// reports through result codes only: it never throws and never prints,
// except the debug dumps a caller asks for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velk {

struct RxRecord;

// One static table per instance: a record is always released by the
// instance that compiled it.
struct RxFunctions {
  // Releases a record's compiled form (RxFree calls it).
  void (*free)(RxRecord*);
};

// A compiled pattern as the engine hands it back.
struct RxRecord {
  int magic;               // RX_MAGIC while the record holds a compiled pattern
  size_t subexp_count;     // capturing groups
  long info;               // RX_INFO_* bits
  int char_size;           // 1: 8-bit instance, 4: wide instance
  const void* end_ptr;     // reserved
  void* innards;           // the compiled form, owned by the record
  // The compiling instance's table.
  const RxFunctions* functions;
};

// Offsets in characters from the text start; -1/-1 for a group that took
// no part in the match.
struct RxMatch {
  // The first character and the one just past the last.
  int64_t start;
  int64_t end;
};

// What a search reports beyond the match: the engine's details.
struct RxDetails {
  union {
    RxMatch expect_span;
    RxMatch extend;  // the same record under its other name
  };
};

// RxRecord::magic of a record that holds a compiled pattern.
inline constexpr int RX_MAGIC = 0xfed7;

// Compile flags.
// RX_BASIC: basic syntax; RX_EXTENDED: extended syntax;
// RX_ADVANCED_FEATURES: advanced features, only with RX_EXTENDED;
// RX_ADVANCED: both, the advanced syntax (escapes, lookahead constraints,
// non-greedy quantifiers, embedded options); RX_LITERAL: the whole pattern
// is a literal string; RX_ICASE: case-independent matching; RX_NOSUB: no
// group captures, no sub-matches reported; RX_EXPANDED: white space and
// comments in the pattern are skipped; RX_NL_STOP: '.' and a negated
// bracket expression do not match a line feed; RX_NL_ANCHOR: '^' and '$'
// also match after and before a line feed; RX_NEWLINE: both;
// RX_EXPECT_DETAILS: execution needs an RxDetails and fills it;
// RX_BOS_ONLY: as if the pattern began with the start-of-text anchor;
// RX_SAMPLE_ECLASS: the equivalence class of 'x' is x and y (tests);
// RX_DEBUG_DUMP: compiling prints debug dumps to standard output.
inline constexpr int RX_BASIC = 0x0;
inline constexpr int RX_EXTENDED = 0x1;
inline constexpr int RX_ADVANCED_FEATURES = 0x2;
inline constexpr int RX_ADVANCED = 0x3;
inline constexpr int RX_LITERAL = 0x4;
inline constexpr int RX_ICASE = 0x8;
inline constexpr int RX_NOSUB = 0x10;
inline constexpr int RX_EXPANDED = 0x20;
inline constexpr int RX_NL_STOP = 0x40;
inline constexpr int RX_NL_ANCHOR = 0x80;
inline constexpr int RX_NEWLINE = 0xC0;
inline constexpr int RX_EXPECT_DETAILS = 0x200;
inline constexpr int RX_BOS_ONLY = 0x400;
inline constexpr int RX_SAMPLE_ECLASS = 0x1000;
inline constexpr int RX_DEBUG_DUMP = 0x2000;

// Execute flags.
// RX_NOT_BOL: the start of the text is no beginning of line; RX_NOT_EOL:
// its end is no end of line; RX_COUNTED: accepted, texts are always
// counted; RX_TRACE: the tracing variant of the automaton loops (it prints
// nothing); RX_SMALL_CACHE: a lazy automaton cache of 7 state sets.
inline constexpr int RX_NOT_BOL = 0x1;
inline constexpr int RX_NOT_EOL = 0x2;
inline constexpr int RX_COUNTED = 0x4;
inline constexpr int RX_TRACE = 0x8;
inline constexpr int RX_SMALL_CACHE = 0x20;

// Information bits of RxRecord::info.
inline constexpr long RX_INFO_BACKREF = 0x1;
inline constexpr long RX_INFO_LOOKAHEAD = 0x2;
inline constexpr long RX_INFO_BOUNDS = 0x4;
inline constexpr long RX_INFO_BRACES = 0x8;
inline constexpr long RX_INFO_BS_ALNUM = 0x10;
inline constexpr long RX_INFO_PAREN_BOTCH = 0x20;
inline constexpr long RX_INFO_BS_BRACKET = 0x40;
inline constexpr long RX_INFO_NONPOSIX = 0x80;
inline constexpr long RX_INFO_UNSPECIFIED = 0x100;
inline constexpr long RX_INFO_UNPORTABLE = 0x200;
inline constexpr long RX_INFO_LOCALE = 0x400;
inline constexpr long RX_INFO_EMPTY_MATCH = 0x800;
inline constexpr long RX_INFO_IMPOSSIBLE = 0x1000;
inline constexpr long RX_INFO_SHORTEST = 0x2000;

// Result codes.
inline constexpr int RX_OK = 0;
inline constexpr int RX_ERR_NOMATCH = 1;
inline constexpr int RX_ERR_PATTERN = 2;
inline constexpr int RX_ERR_COLLATE = 3;
inline constexpr int RX_ERR_CLASS = 4;
inline constexpr int RX_ERR_ESCAPE = 5;
inline constexpr int RX_ERR_BACKREF = 6;
inline constexpr int RX_ERR_BRACKET = 7;
inline constexpr int RX_ERR_PAREN = 8;
inline constexpr int RX_ERR_BRACE = 9;
inline constexpr int RX_ERR_COUNT = 10;
inline constexpr int RX_ERR_RANGE = 11;
inline constexpr int RX_ERR_MEMORY = 12;
inline constexpr int RX_ERR_REPEAT = 13;
inline constexpr int RX_ERR_INTERNAL = 15;
inline constexpr int RX_ERR_ARG = 16;
inline constexpr int RX_ERR_WIDTH = 17;
inline constexpr int RX_ERR_OPTION = 18;
// execute: the search stopped at its bound (RxSetSearchSteps) before it
// knew whether the text matches: neither a match nor no match.
inline constexpr int RX_ERR_STOPPED = 19;

// Other names of the same values and types, which callers of the wide
// instance use.
using RxFuncTable = RxFunctions;
inline constexpr int RX_ANCHORED = RX_BOS_ONLY;
inline constexpr int RX_EQUIV_TEST = RX_SAMPLE_ECLASS;
inline constexpr long RX_INFO_BACKREFS = RX_INFO_BACKREF;
inline constexpr long RX_INFO_LITERAL_BRACE = RX_INFO_BRACES;
inline constexpr long RX_INFO_ESCAPED_ALNUM = RX_INFO_BS_ALNUM;
inline constexpr long RX_INFO_STRAY_PAREN = RX_INFO_PAREN_BOTCH;
inline constexpr long RX_INFO_BRACKET_BACKSLASH = RX_INFO_BS_BRACKET;
inline constexpr long RX_INFO_EXTENSION = RX_INFO_NONPOSIX;

// The bound on the steps of one RxExecute: a step is a character read by
// an automaton or compared with a back-reference's text, and an attempt of
// the back-reference search (a node dissected, a split point or a
// tentative end tried) counts for 64. A search may take
// (length + 1) x (nodes + 1) x RX_SEARCH_STEPS_PER_CHAR steps, where length
// is the text's length and nodes the pattern's sub-expression tree nodes (a
// dozen for a short pattern), and RX_SEARCH_FREE_UNITS x the steps per unit
// more; past them it stops and returns RX_ERR_STOPPED, which no other
// failure returns. The first part is room for work linear in the text,
// which is all that patterns without back-references take: they never
// stop (lookahead constraints aside, which are evaluated where they are
// met). The second is what a search with back-references may take beyond
// it: by default (30,000 steps per unit) 3,000,000,000 steps, some seconds
// of work (^((a+)\2)+$ over 20,000 'a's stops after them instead of
// running for minutes).
inline constexpr uint64_t RX_SEARCH_STEPS_PER_CHAR = 100;
inline constexpr uint64_t RX_SEARCH_STEPS_PER_UNIT = 30000;
inline constexpr uint64_t RX_SEARCH_FREE_UNITS = 100000;

// Sets the steps per unit of every later search in the process (0 restores
// RX_SEARCH_STEPS_PER_UNIT; 1 leaves a search 100,000 steps beyond its
// linear room, some milliseconds) and returns the setting it replaced.
uint64_t RxSetSearchSteps(uint64_t per_unit) noexcept;

// The 8-bit instance.
int RxCompile(RxRecord* record, const char* pattern, size_t length, int cflags);
int RxExecute(RxRecord* record, const char* text, size_t length, RxDetails* details,
              size_t nmatch, RxMatch* matches, int eflags);

// The wide instance: lengths and offsets count wchar_t units (UTF-32).
int RxCompile(RxRecord* record, const wchar_t* pattern, size_t length, int cflags);
int RxExecute(const RxRecord* record, const wchar_t* text, size_t length, RxDetails* details,
              size_t nmatch, RxMatch* matches, int eflags);

// Either instance's record: released by the instance that compiled it.
void RxFree(RxRecord* record);

}  // namespace Velk
