// A search that stops at the engine's bound, through every string member:
// never an answer. regex_match and regex_find say so through
// RxLastSearchStopped, the others throw rxExp; a replace changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failure_test_util.h"
#include "regex/rx_layer_test_util.h"
#include "regex/rx_string_layer.h"
#include "stopped_search.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using rxlayer_test::Make;
using rxlayer_test::Text;

template <class T>
class RegexLayerStop : public testing::Test {
 protected:
  using S = basic_buffer<T>;
  ~RegexLayerStop() override { S::regex_release_thread_cache(); }

  static RxHandle Stopping() { return rxlayer_test::Compile<T>(stopped_search::pattern, false, stopped_search::cflags); }
  static std::string Owner() { return std::is_same_v<T, char> ? "stringEx" : "wstringEx"; }
  // The message of a member's stop over a text of `length` elements.
  static std::string Stopped(const char* member, std::size_t length) {
    return Owner() + "::" + member + " - search stopped at its bound\n  text length = " + std::to_string(length);
  }

  const S text = Make<T>(stopped_search::Text());
  S pattern = Make<T>(stopped_search::pattern);
};
TYPED_TEST_SUITE(RegexLayerStop, rxlayer_test::LayerTypes);

// The members that answer only true or false give false and tell the stop
// through the query, which every later call sets again; the others throw,
// and leave what they report empty.
TYPED_TEST(RegexLayerStop, EveryMemberSaysItStopped) {
  using S = typename TestFixture::S;
  const S& text = this->text;
  const RxHandle handle = this->Stopping();
  ASSERT_TRUE(handle);
  const std::size_t n = text.length();
  {
    const stopped_search::forced_stop stop;
    EXPECT_FALSE(text.regex_match(handle, 0, false));
    EXPECT_TRUE(RxLastSearchStopped());
    long start = -7, end = -7;
    EXPECT_FALSE(text.regex_find(handle, start, end, 0, false));
    EXPECT_TRUE(RxLastSearchStopped());
    EXPECT_EQ(start, -7);
    EXPECT_EQ(end, -7);
    // Every call speaks for itself: an answer, or no search at all.
    EXPECT_TRUE(Make<TypeParam>("b").regex_match(rxlayer_test::Compile<TypeParam>("b"), 0, false));
    EXPECT_FALSE(RxLastSearchStopped());
    EXPECT_FALSE(text.regex_match(handle, 0, false));
    EXPECT_FALSE(text.regex_find(RxHandle(), start, end, 0, false));
    EXPECT_FALSE(RxLastSearchStopped());

    range_vector out = {{1, 1}};
    S pattern = this->pattern;
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"regex_search",
         [&] { text.regex_search(out, pattern, 0, 0, false, false, stopped_search::cflags, 0, false, false, false); }},
        {"regex_test",
         [&] { text.regex_test(this->pattern, 0, 0, false, false, stopped_search::cflags, 0, false, false, false); }},
        {"regex_search_compiled", [&] { text.regex_search_compiled(out, handle, 0, 0, false, false); }},
        {"regex_search_nth_compiled", [&] { text.regex_search_nth_compiled(out, handle, 0, 0, 0, false, false); }},
        // The statistics tool's test of its header lines.
        {"regex_match", [&] { IMPL::RxMatchTextOrThrow(text.data(), n, handle, 0, false); }},
    };
    for (const auto& [member, call] : calls) {
      SCOPED_TRACE(member);
      out = {{1, 1}};
      const auto failure = Thrown<rxExp>(call);
      EXPECT_EQ(failure.code, RX_ERR_STOPPED);
      EXPECT_EQ(failure.code, 19);
      EXPECT_EQ(failure.message, this->Stopped(member, n));
      EXPECT_TRUE(RxLastSearchStopped());
      if (std::string(member) != "regex_test" && std::string(member) != "regex_match") {
        EXPECT_TRUE(out.empty());
      }
    }
    // A shorter text answers under the same bound, and says it did.
    const S short_text = Make<TypeParam>("aaaaaaaa");
    EXPECT_TRUE(short_text.regex_match(handle, 0, false));
    EXPECT_FALSE(RxLastSearchStopped());
    long start2 = -7, end2 = -7;
    ASSERT_TRUE(short_text.regex_find(handle, start2, end2, 0, false));
    EXPECT_EQ(end2, 8);
    EXPECT_TRUE(short_text.regex_search_compiled(out, handle, 0, 0, false, false));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (range_pair{0, 8}));
    EXPECT_FALSE(RxLastSearchStopped());
  }
}

// A replace that stops, at its first match or after some, replaces
// nothing and makes no count: text and target stay as they were, in all
// four forms.
TYPED_TEST(RegexLayerStop, AReplaceThatStopsChangesNothing) {
  using S = typename TestFixture::S;
  // Two lines that match at once, then one whose search stops (newline
  // mode: each line on its own).
  const S lines = Make<TypeParam>("aa\naaaa\n" + stopped_search::Text());
  const RxHandle by_line = rxlayer_test::Compile<TypeParam>(stopped_search::pattern, true, stopped_search::cflags);
  const RxHandle whole = this->Stopping();
  const stopped_search::forced_stop stop;
  for (const bool newline : {false, true}) {
    SCOPED_TRACE(newline ? "after two matches" : "at the first");
    const S original = newline ? lines : this->text;
    const RxHandle& handle = newline ? by_line : whole;
    const std::string message = this->Stopped("regex_replace", original.length());
    S text = original, tpl = Make<TypeParam>("X"), target = Make<TypeParam>("kept");
    const std::vector<std::function<void()>> calls = {
        [&] { text.regex_replace(this->pattern, tpl, false, newline, stopped_search::cflags, 0, false, false); },
        [&] { text.regex_replace(handle, tpl, 0, false, false); },
        [&] {
          text.regex_replace(target, this->pattern, tpl, false, newline, stopped_search::cflags, 0, false, false);
        },
        [&] { text.regex_replace(target, handle, tpl, 0, false, false); },
    };
    for (std::size_t form = 0; form < calls.size(); ++form) {
      SCOPED_TRACE(form + 1);
      text = original;
      target = Make<TypeParam>("kept");
      const auto failure = Thrown<rxExp>(calls[form]);
      EXPECT_EQ(failure.code, RX_ERR_STOPPED);
      EXPECT_EQ(failure.message, message);
      EXPECT_EQ(Text(text), Text(original));
      EXPECT_EQ(Text(target), "kept");
    }
  }
}

// regex_match and regex_find never give opposite answers on one text: each
// answers as the other does, or stopped and says so. Among the texts, one
// that the default bound stops when a match's start is looked for.
TYPED_TEST(RegexLayerStop, MatchAndFindNeverAnswerApart) {
  struct probe {
    const char* pattern;
    unsigned cflags;
    std::string text;
    bool forced;
  };
  const probe probes[] = {
      {stopped_search::pattern, stopped_search::cflags, stopped_search::Text(), true},
      {stopped_search::pattern, stopped_search::cflags, "aaaa", true},
      {stopped_search::pattern, stopped_search::cflags, "aaa", false},
      {"a*c|b", RX_EXTENDED, std::string(5000, 'a') + "b", false},
      {"a*c|b", RX_EXTENDED, std::string(50, 'a'), false},
  };
  for (const probe& p : probes) {
    SCOPED_TRACE(testing::Message() << p.pattern << " over " << p.text.substr(0, 20) << "... (" << p.text.length()
                                    << ")");
    const RxHandle handle = rxlayer_test::Compile<TypeParam>(p.pattern, false, p.cflags);
    const auto text = Make<TypeParam>(p.text);
    std::optional<stopped_search::forced_stop> stop;
    if (p.forced) stop.emplace();
    const bool matched = text.regex_match(handle, 0, false);
    const bool match_stopped = RxLastSearchStopped();
    long start = -1, end = -1;
    const bool found = text.regex_find(handle, start, end, 0, false);
    const bool find_stopped = RxLastSearchStopped();
    // An answer each: the same; else the one that did not answer says so.
    EXPECT_TRUE(matched == found || match_stopped || find_stopped);
    EXPECT_TRUE(!matched || found || find_stopped);
    EXPECT_TRUE(!found || matched || match_stopped);
    EXPECT_FALSE(matched && match_stopped);
    EXPECT_FALSE(found && find_stopped);
  }
}

// The query is the calling thread's: a stop on one thread is not another's.
TEST(RegexLayerStopQuery, IsEachThreadsOwn) {
  stringEx text(stopped_search::Text().c_str());
  const RxHandle handle = rxlayer_test::Compile<char>(stopped_search::pattern, false, stopped_search::cflags);
  const stopped_search::forced_stop stop;
  ASSERT_FALSE(text.regex_match(handle, 0, false));
  ASSERT_TRUE(RxLastSearchStopped());
  bool other = true;
  std::thread([&] { other = RxLastSearchStopped(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(RxLastSearchStopped());
}

}  // namespace
