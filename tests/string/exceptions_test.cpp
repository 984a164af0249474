// The vkExp tree, the failure-message layout and the shared handle.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>

#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/shared_handle.h"

using namespace Velk;

namespace {

// The tree as it must be: class -> base.
const std::map<std::string, std::string> kTree = {
    {"utilExp", "vkExp"},      {"ioExp", "utilExp"},       {"isxfExp", "ioExp"},        {"dirExp", "ioExp"},
    {"fileExp", "ioExp"},      {"sysfileExp", "fileExp"},  {"pipeExp", "sysfileExp"},   {"fmppExp", "fileExp"},
    {"cfileExp", "fileExp"},   {"shmemExp", "ioExp"},      {"auxExp", "utilExp"},       {"csvExp", "auxExp"},
    {"logExp", "auxExp"},      {"syssrvExp", "utilExp"},   {"procExp", "syssrvExp"},    {"regExp", "syssrvExp"},
    {"tlsExp", "syssrvExp"},   {"tconvExp", "syssrvExp"},  {"libiconvExp", "tconvExp"}, {"libicuExp", "tconvExp"},
    {"dlllExp", "syssrvExp"},  {"threadExp", "syssrvExp"}, {"timeExp", "syssrvExp"},    {"syncExp", "utilExp"},
    {"rwlExp", "syncExp"},     {"eventExp", "syncExp"},    {"mutexExp", "syncExp"},     {"semExp", "syncExp"},
    {"rxExp", "auxExp"},
};

// Climbs the tree one base at a time through kTree, which gives each class a single base. For
// "pipeExp" and "ioExp" the walk is pipeExp, sysfileExp, fileExp, ioExp, and the answer is true.
// The rows must form no cycle, since a climb that meets neither the ancestor nor a name without a
// row would not end.
bool descends(std::string name, const std::string& ancestor) {
  for (;;) {
    // Tested before the lookup, so a class counts as its own ancestor, and vkExp, which has no row
    // of its own, can still match when the climb reaches it.
    if (name == ancestor) return true;
    auto it = kTree.find(name);
    if (it == kTree.end()) return false;
    name = it->second;
  }
}

// Which handlers catch a thrown class, in catch order from the most to the
// least specific, as a set of handler names.
template <class Thrown>
std::set<std::string> handlers_catching() {
  // A set, so the order of the probes below has no effect on the comparison with the expected
  // names.
  std::set<std::string> caught;
  // The handler type travels in an empty std::type_identity object, so no exception of that class
  // has to be built just to name it. Each probe has its own try block: in one block with many
  // handlers the first match would hide the others.
  auto probe = [&](auto handler_tag, const char* name) {
    using Handler = typename decltype(handler_tag)::type;
    try {
      // The code and the text are fillers here; only the static type of the thrown object decides
      // which handler matches.
      throw Thrown(1, stringEx::view("probe"));
    } catch (const Handler&) {
      // Reached only on a match. Otherwise the catch-all swallows the exception, so that the next
      // probe can run.
      caught.insert(name);
    } catch (...) {
    }
  };
// One macro argument gives both the handler type and the name put in the set, so the two cannot
// drift apart.
#define VELK_PROBE(cls) probe(std::type_identity<cls>{}, #cls)
  // All 30 classes are probed, the root included. A class left out of this list would never be
  // reported as catching, and the comparison would fail for it and for each class derived from it.
  VELK_PROBE(vkExp), VELK_PROBE(utilExp), VELK_PROBE(ioExp), VELK_PROBE(isxfExp), VELK_PROBE(dirExp);
  VELK_PROBE(fileExp), VELK_PROBE(sysfileExp), VELK_PROBE(pipeExp), VELK_PROBE(fmppExp), VELK_PROBE(cfileExp);
  VELK_PROBE(shmemExp), VELK_PROBE(auxExp), VELK_PROBE(csvExp), VELK_PROBE(logExp), VELK_PROBE(syssrvExp);
  VELK_PROBE(procExp), VELK_PROBE(regExp), VELK_PROBE(tlsExp), VELK_PROBE(tconvExp), VELK_PROBE(libiconvExp);
  VELK_PROBE(libicuExp), VELK_PROBE(dlllExp), VELK_PROBE(threadExp), VELK_PROBE(timeExp), VELK_PROBE(syncExp);
  VELK_PROBE(rwlExp), VELK_PROBE(eventExp), VELK_PROBE(mutexExp), VELK_PROBE(semExp), VELK_PROBE(rxExp);
#undef VELK_PROBE
  // This name is never among the expected ones, so a class that came to derive from std::exception
  // would fail the comparison.
  try {
    throw Thrown(1, stringEx::view("probe"));
  } catch (const std::exception&) {
    caught.insert("std::exception");
  } catch (...) {
  }
  return caught;
}

// Builds the expected handlers from kTree and compares whole sets, so that both a lost base and an
// unwanted extra one show up. For pipeExp the set is pipeExp, sysfileExp, fileExp, ioExp, utilExp
// and vkExp.
template <class Thrown>
void expect_caught_exactly_by_ancestors(const std::string& name) {
  std::set<std::string> expected;
  for (const auto& [cls, base] : kTree) {
    if (descends(name, cls)) expected.insert(cls);
  }
  // The root has no row in kTree, so the loop cannot add it.
  expected.insert("vkExp");
  EXPECT_EQ(handlers_catching<Thrown>(), expected) << name;
}

TEST(ExceptionTree, EachClassIsCaughtByItsAncestorsOnly) {
#define VELK_CHECK(cls) expect_caught_exactly_by_ancestors<cls>(#cls)
  VELK_CHECK(utilExp), VELK_CHECK(ioExp), VELK_CHECK(isxfExp), VELK_CHECK(dirExp), VELK_CHECK(fileExp);
  VELK_CHECK(sysfileExp), VELK_CHECK(pipeExp), VELK_CHECK(fmppExp), VELK_CHECK(cfileExp), VELK_CHECK(shmemExp);
  VELK_CHECK(auxExp), VELK_CHECK(csvExp), VELK_CHECK(logExp), VELK_CHECK(syssrvExp), VELK_CHECK(procExp);
  VELK_CHECK(regExp), VELK_CHECK(tlsExp), VELK_CHECK(tconvExp), VELK_CHECK(libiconvExp), VELK_CHECK(libicuExp);
  VELK_CHECK(dlllExp), VELK_CHECK(threadExp), VELK_CHECK(timeExp), VELK_CHECK(syncExp), VELK_CHECK(rwlExp);
  VELK_CHECK(eventExp), VELK_CHECK(mutexExp), VELK_CHECK(semExp), VELK_CHECK(rxExp);
#undef VELK_CHECK
  // The 29 rows of kTree and the root. A row added to the tree needs this number raised, and also
  // an entry in each of the two macro lists.
  EXPECT_EQ(kTree.size() + 1, 30u);
}

// The inner handler is the nearer one, so it would win if std::bad_alloc matched vkExp. The
// exception has to pass it to reach the outer handler.
TEST(ExceptionTree, StandardExceptionsPassLibraryHandlers) {
  bool library_handler = false, standard_handler = false;
  try {
    try {
      throw std::bad_alloc();
    } catch (const vkExp&) {
      library_handler = true;
    }
  } catch (const std::bad_alloc&) {
    standard_handler = true;
  }
  EXPECT_FALSE(library_handler);
  EXPECT_TRUE(standard_handler);
}

TEST(ExceptionTree, LiteralMessageStaysABorrowedView) {
  // Static storage, because the message only points at these characters and is read after the
  // throwing call has been left.
  static const char kText[] = "CDir::MakeDir - nothing to make";
  try {
    ThrowFixed<dirExp>(2, kText);
  } catch (const vkExp& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.message.data(), kText);
    // No share count and a capacity of max_size are how a view shows itself here; the equal data
    // pointer proves that no characters were copied.
    EXPECT_EQ(e.message.use_count(), 0);
    EXPECT_EQ(e.message.capacity(), stringEx::max_size());
    const vkExp copy = e;
    EXPECT_EQ(copy.message.data(), kText);
  }
}

TEST(ExceptionTree, OwnedMessageIsSharedNotCopied) {
  try {
    stringEx local("built text");
    // The local string is destroyed while the stack unwinds, before the handler runs. That is why
    // the handler sees a count of 1: the exception object is then the only holder.
    throw sysfileExp(4, local);
  } catch (const fileExp& e) {
    EXPECT_EQ(e.message.use_count(), 1);
    {
      // Copying as fileExp slices off the sysfileExp part, but the message is still shared: the
      // count goes to 2 and falls back to 1 at the end of this block.
      const fileExp copy = e;
      EXPECT_EQ(e.message.use_count(), 2);
      EXPECT_EQ(copy.message.data(), e.message.data());
    }
    EXPECT_EQ(e.message.use_count(), 1);
  }
}

// --- Message layout --------------------------------------------------------------------

std::string text_of(const CErrorMessage& message) {
  // Kept in a named variable while its characters are copied out. The length is passed along, so
  // the copy does not depend on a closing zero.
  const stringEx text = message.Text();
  return std::string(text.data(), text.length());
}

// The longest names, "process id" and "error code", have 10 characters, so "signal no" with 9 gets
// one blank before the equals sign. The number of the system error is EPERM, 1.
TEST(ErrorMessage, AlignedDetailsAndSystemError) {
  const std::string text = text_of(CErrorMessage("CProcess/PosixKill", "failed send signal")
                                       .Detail("process id", 4242)
                                       .Detail("signal no", 9)
                                       .SysError(EPERM, {{EPERM, "permission denied"}}));
  EXPECT_EQ(text,
            "CProcess/PosixKill - failed send signal\n"
            "  process id = 4242\n"
            "  signal no  = 9\n"
            "  error code = 1\n"
            "  error desc = permission denied");
}

// The width is taken over all names, those of the system error included: "semaphore name" has 14
// characters, so "error code" is padded by four. EINVAL is not in the list given, which brings in
// the C library's text.
TEST(ErrorMessage, LongerNamesPadTheSystemErrorLines) {
  const std::string text = text_of(CErrorMessage("CSem::Wait", "failed wait")
                                       .Detail("semaphore name", "/velk")
                                       .SysError(EINVAL, {{EACCES, "permission denied"}}));
  EXPECT_EQ(text,
            "CSem::Wait - failed wait\n"
            "  semaphore name = /velk\n"
            "  error code     = " +
                std::to_string(EINVAL) + "\n  error desc     = unexpect system error: " + std::strerror(EINVAL));
}

TEST(ErrorMessage, OneLineHasNoLineFeed) {
  EXPECT_EQ(text_of(CErrorMessage("CDir::MakeDir", "nothing to make")), "CDir::MakeDir - nothing to make");
}

// The cause goes in unchanged behind "@ ". Its own line feeds survive without new indentation,
// which explains the blank line after "failed resolve" and the unindented "b".
TEST(ErrorMessage, WrappedCauseReadsFromOutermostDown) {
  const stringEx lower = CErrorMessage("CDir/ResolvePath", "failed resolve\n").Detail("path", "a\nb").Text();
  const std::string text = text_of(
      CErrorMessage("CSysFile::Open", "failed determine the file path to open").Detail("file name", "x").Cause(lower));
  EXPECT_EQ(text,
            "CSysFile::Open - failed determine the file path to open\n"
            "  file name = x\n"
            "@ CDir/ResolvePath - failed resolve\n\n"
            "  path = a\nb");
  try {
    // A cause may also be given as an exception. The code thrown is the outer 7, not the 3 of the
    // cause, while the text of the cause stays in the message.
    CErrorMessage("CPipe::Read", "failed").Cause(dirExp(3, lower)).Throw<pipeExp>(7);
  } catch (const sysfileExp& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_NE(std::string(e.message.data(), e.message.length()).find("@ CDir/ResolvePath"), std::string::npos);
  }
}

// Only the label of the number changes. At 15 characters it sets the width, and "error desc" is
// padded from 10 to match.
TEST(ErrorMessage, OwnLabelForTheNumber) {
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").SysError("system error no", ENOENT, {{ENOENT, "no such file"}})),
            "X::Y - failed\n  system error no = " + std::to_string(ENOENT) + "\n  error desc      = no such file");
}

// The third argument replaces the C library's text for numbers outside the list; a listed number
// such as EAGAIN keeps its own description.
TEST(ErrorMessage, FixedTextForUnexpectedErrors) {
  const auto text = [](int error) {
    return text_of(CErrorMessage("X::Y", "failed").SysError(error, {{EAGAIN, "try later"}}, "unknown system error"));
  };
  EXPECT_EQ(text(EAGAIN), "X::Y - failed\n  error code = " + std::to_string(EAGAIN) + "\n  error desc = try later");
  EXPECT_EQ(text(EIO), "X::Y - failed\n  error code = " + std::to_string(EIO) + "\n  error desc = unknown system error");
}

// The description of an errno alone, from a list or a constant table: the
// expected text where the number is listed, else the C library's text
// behind "unexpect system error: ".
TEST(ErrorMessage, DescribeErrorFromAListOrATable) {
  // The same rows as the list written out in the loop below, so that both overloads must give the
  // same text for each number. Zero gets no special treatment: it is not listed and falls back
  // like EIO.
  static constexpr SysErrorText table[] = {{ENOENT, "no such file"}, {EAGAIN, "try later"}};
  const struct {
    int error;
    std::string expected;
  } cases[] = {
      {ENOENT, "no such file"},
      {EAGAIN, "try later"},
      {EIO, std::string("unexpect system error: ") + std::strerror(EIO)},
      {0, std::string("unexpect system error: ") + std::strerror(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CErrorMessage::DescribeError(c.error, {{ENOENT, "no such file"}, {EAGAIN, "try later"}}), c.expected)
        << c.error;
    EXPECT_EQ(CErrorMessage::DescribeError(c.error, std::span<const SysErrorText>(table)), c.expected) << c.error;
  }
  EXPECT_EQ(CErrorMessage::DescribeError(ENOENT), std::string("unexpect system error: ") + std::strerror(ENOENT));
}

// Both labels come from the caller, and the library's text stands without the "unexpect system
// error: " prefix that SysError puts before unlisted numbers.
TEST(ErrorMessage, ErrnoWithTheLibraryText) {
  EXPECT_EQ(text_of(CErrorMessage("CCFile::Read", "failed reading file")
                        .Detail("position", -1)
                        .Errno("system error no", "system err desc", EINVAL)),
            "CCFile::Read - failed reading file\n  position        = -1\n  system error no = " +
                std::to_string(EINVAL) + "\n  system err desc = " + std::strerror(EINVAL));
}

// The indent is the length of "X::Y - ", 4 + 3 = 7 blanks, so it follows the place name and is not
// a fixed number.
TEST(ErrorMessage, ContinuedHeadLinesStandUnderTheFirstLinesText) {
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").ContinueWhat("more").ContinueWhat("and more").Detail("n", 1)),
            "X::Y - failed\n       more\n       and more\n  n = 1");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").ContinueWhat("alone")), "X::Y - failed\n       alone");
  EXPECT_EQ(CErrorMessage::ErrorText(ENOENT), std::strerror(ENOENT));
}

// A line without a value is left out of the width: "no mapping" has 10 characters, yet "name" gets
// no padding. In the second message "n" is padded to the 6 of "longer", not to the 18 of the line
// between them.
TEST(ErrorMessage, LinesWithoutValueKeepTheirPlaceAndDoNotPad) {
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").Line("no mapping").Detail("name", "UTF8")),
            "X::Y - failed\n  no mapping\n  name = UTF8");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").Detail("n", 1).Line("a rather long line").Detail("longer", 2)),
            "X::Y - failed\n  n      = 1\n  a rather long line\n  longer = 2");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").Line("size too big")), "X::Y - failed\n  size too big");
}

// The label width is a minimum. With 10, "file name" (9) gets one more blank; with 2, the 9
// characters of "long name" still decide.
TEST(ErrorMessage, LabelWidthAndFinalLineFeed) {
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").LabelWidth(10).Detail("file name", "a").Cause(stringEx("low"))),
            "X::Y - failed\n  file name  = a\n@ low");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").LabelWidth(2).Detail("long name", 1)),
            "X::Y - failed\n  long name = 1");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").Detail("a", 1).Detail("bb", 2).FinalLineFeed()),
            "X::Y - failed\n  a  = 1\n  bb = 2\n");
  EXPECT_EQ(text_of(CErrorMessage("X::Y", "failed").FinalLineFeed()), "X::Y - failed\n");
}

// --- Shared handle ------------------------------------------------------------------------

struct Tracked {
  // The counter belongs to the test and must outlive the object, because the destructor writes
  // through this pointer.
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() { ++*deaths; }
  int* deaths;
};

TEST(SharedHandle, LastHandleReleases) {
  int deaths = 0;
  {
    CSharedObject<Tracked> a(new Tracked(&deaths));
    EXPECT_EQ(a.use_count(), 1);
    CSharedObject<Tracked> b = a;
    EXPECT_EQ(a.use_count(), 2);
    // A move hands over the share without touching the count: b becomes empty and the count stays
    // at 2, now for a and c.
    CSharedObject<Tracked> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.use_count(), 2);
    // Both already hold the same object. A release before the new share was taken must not drop
    // the count for good or destroy the object.
    a = c;  // same object: no change
    EXPECT_EQ(a.use_count(), 2);
    a.reset();
    EXPECT_EQ(deaths, 0);
    EXPECT_TRUE(c.unique());
  }
  // Exactly 1: a and b were empty by the end of the block, so c alone released the object, and
  // once.
  EXPECT_EQ(deaths, 1);
  CSharedObject<Tracked> empty;
  EXPECT_EQ(empty.use_count(), 0);
}

// What CSharedHandle asks of its traits here: the value type, the value that means no object, and
// the release. Null is -1 because 0 is a valid descriptor, and Release only records the number
// instead of closing anything.
struct FdTraits {
  using value_type = int;
  static constexpr int Null() noexcept { return -1; }
  static void Release(int fd) noexcept { released.push_back(fd); }
  static inline std::vector<int> released;
};

TEST(SharedHandle, NonPointerObjects) {
  {
    CSharedHandle<FdTraits> a(7);
    CSharedHandle<FdTraits> b = a;
    // A handle made from the null value holds nothing: its count is 0, and its destruction adds no
    // -1 to the list checked below.
    CSharedHandle<FdTraits> none(-1);
    EXPECT_EQ(none.use_count(), 0);
  }
  EXPECT_EQ(FdTraits::released, std::vector<int>{7});
}

// drop_share gives up this handle's share without calling Release. It returns the null value while
// others still hold the object, and the object itself to the last holder, who then has to release
// it.
TEST(SharedHandle, DroppedShareHandsTheLastHolderTheObject) {
  // The list is static and shared by the tests, so the 7 recorded by another test has to go first.
  FdTraits::released.clear();
  CSharedHandle<FdTraits> a(9);
  CSharedHandle<FdTraits> b = a;
  EXPECT_EQ(a.drop_share(), -1);  // b still holds it
  EXPECT_FALSE(a);
  EXPECT_TRUE(b.unique());
  EXPECT_EQ(b.drop_share(), 9);  // the caller releases it now
  EXPECT_FALSE(b);
  // An empty handle has no share to give up, and answers with the null value again.
  EXPECT_EQ(b.drop_share(), -1);
  EXPECT_TRUE(FdTraits::released.empty());
}

}  // namespace
