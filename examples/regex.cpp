// Regular expressions: compile a pattern once, find every match with its
// groups, replace with references to the groups, and see which match the
// leftmost-longest rule picks.
#include <cstdio>

#include <velk/regex/rx_string_layer.h>
#include <velk/string/basic_buffer.h>

using namespace Velk;

// Prints the whole match and each group of one search result.
void PrintMatch(const stringEx& text, const range_vector& found) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [offset, length] = found[i];
    if (offset == npos)
      std::printf(" %zu:-", i);  // a group that took no part
    else
      std::printf(" %zu:'%.*s'", i, static_cast<int>(length), text.data() + offset);
  }
  std::printf("\n");
}

int main() {
  const stringEx text("alice=42 bob=7 carol=");
  // Advanced syntax (RX_ADVANCED): \w and \d work in the pattern itself.
  stringEx pattern("(\\w+)=(\\d+)?");
  const RxHandle handle = stringEx::regex_compile(pattern, false, false, RX_ADVANCED, false);
  if (!handle) return 1;  // a pattern that does not compile gives an empty handle

  // Every match: search again from where the last match ended.
  range_vector found;
  std::size_t pos = 0;
  while (pos <= text.length() && text.regex_search_compiled(found, handle, pos, 0, false, true)) {
    std::printf("match at %zu:", found[0].first);
    PrintMatch(text, found);
    pos = found[0].first + (found[0].second ? found[0].second : 1);
  }

  // Replace: \1 and \2 are the groups, \0 the whole match.
  stringEx copy = text;
  stringEx tpl("\\2<-\\1");
  const std::int64_t replaced = copy.regex_replace(handle, tpl, 0, false, false);
  std::printf("%lld replaced: %s\n", static_cast<long long>(replaced), copy.c_str());

  // Leftmost-longest: the longest match at the leftmost start wins, whatever
  // the order of the alternatives.
  const stringEx word("abcd");
  for (const char* p : {"a|ab", "(a|ab)(c|bcd)(d*)", "b+?c*"}) {
    stringEx choice(p);
    const RxHandle h = stringEx::regex_compile(choice, false, false, RX_ADVANCED, false);
    word.regex_search_compiled(found, h, 0, 0, false, false);
    std::printf("%-18s in abcd:", p);
    PrintMatch(word, found);
  }
  return 0;
}
