// CDllLoader against the real dynamic loader: ICU 72 as installed, libraries
// that are not there, and the program itself.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "os/dll_loader.h"
#include "textconv/child_scenario.h"

using namespace Velk;
using failure_test::Thrown;

namespace {

std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    hex += digits;
  }
  return hex;
}

// The message of a failed load: the path of the last attempt, its bytes
// and the loader's own text, which must name that path.
void ExpectLoadFailure(const stringEx& name, const stringEx& version, const stringEx& extension,
                       const std::string& last_path) {
  const auto failure = Thrown<dlllExp>([&] { CDllLoader loader(name, version, extension); });
  EXPECT_EQ(failure.code, 1);
  const std::string head = "CDllLoader::CDllLoader - error loading dynamic library\n"
                           "  dll path       = " + last_path + "\n"
                           "  path hex code  = " + Hex(last_path) + "\n"
                           "  sys error desc = ";
  EXPECT_EQ(failure.message.substr(0, head.size()), head);
  EXPECT_NE(failure.message.find(last_path, head.size()), std::string::npos) << failure.message;
}

TEST(DllLoader, IcuLoadsUnderTheLibPrefix) {
  // icuuc.so.72 does not exist; libicuuc.so.72 does.
  CDllLoader icu("icuuc", "72", "so");
  void* open = icu.GetProc("ucnv_open_72");
  EXPECT_NE(open, nullptr);
  EXPECT_EQ(icu.FindProc("ucnv_open_72"), open);
  // A whole file name, given as a view into a longer text.
  const stringEx text("libicuuc.so.72|more");
  CDllLoader again(stringEx::view(text, 0, 14));
  EXPECT_EQ(again.GetProc("ucnv_open_72"), open);
}

TEST(DllLoader, FailedLoadsNameTheLastPathTried) {
  ExpectLoadFailure("icuuc", "38", "so", "libicuuc.so.38");
  ExpectLoadFailure("iconv", "", "so", "libiconv.so");
  // A version without an extension, and the reverse.
  ExpectLoadFailure("velk-absent", "3", "", "libvelk-absent.3");
  ExpectLoadFailure("velk-absent", "", "so", "libvelk-absent.so");
  // Names that already start with "lib", "/" or "." are tried once.
  ExpectLoadFailure("libvelk-absent", "", "so", "libvelk-absent.so");
  ExpectLoadFailure("/nonexistent/velk-absent", "1", "so", "/nonexistent/velk-absent.so.1");
  ExpectLoadFailure("./velk-absent", "", "", "./velk-absent");
}

// Wide names are assembled in wide text and loaded converted (here to
// C.UTF-8, in a child: converters are made once per process); a failure
// shows the wide path cut to 8 bits a character and its bytes as stored.
TEST(DllLoader, WideNames) {
  const std::string wide_hex = "76000000650000006C0000006B0000002D000000E90000002E000000730000006F000000";
  EXPECT_EQ(child_scenario::RunInChild(
                {{"LANG", "C.UTF-8"}},
                [] {
                  CDllLoader icu(wstringEx(L"icuuc"), wstringEx(L"72"), wstringEx(L"so"));
                  std::string report = icu.FindProc("ucnv_open_72") != CDllLoader::AbsentProc() ? "loaded| " : "| ";
                  const auto ab = Thrown<dlllExp>([] { CDllLoader loader{wstringEx(L"ab")}; });
                  report += ab.message.substr(0, ab.message.find("  sys error desc")) + "| ";
                  const auto accented = Thrown<dlllExp>(
                      [] { CDllLoader loader(wstringEx(L"velk-\xE9"), wstringEx(), wstringEx(L"so")); });
                  report += accented.message.substr(0, accented.message.find("  sys error desc"));
                  // The loader itself was given the converted path, "lib" in front.
                  return report + (accented.message.find("libvelk-\xC3\xA9.so") != std::string::npos ? "converted"
                                                                                                   : "not converted");
                }),
            "loaded| CDllLoader::CDllLoader - error loading dynamic library\n  dll path       = ab\n"
            "  path hex code  = 6100000062000000\n| CDllLoader::CDllLoader - error loading dynamic library\n"
            "  dll path       = velk-\xE9.so\n  path hex code  = " +
                wide_hex + "\nconverted");
}

TEST(DllLoader, TheProgramItself) {
  CDllLoader self("", "ignored", "ignored");
  EXPECT_EQ(self.FindProc("pipe2"), dlsym(RTLD_DEFAULT, "pipe2"));
  EXPECT_NE(self.FindProc("pipe2"), CDllLoader::AbsentProc());
  EXPECT_EQ(self.GetProc("getpid"), reinterpret_cast<void*>(&getpid));
}

// The program itself cannot be opened (the seam fails dlopen and leaves
// the loader's error text empty): the failure names the empty path.
TEST(DllLoader, TheProgramItselfRefused) {
  if (!fault_walk::Preloaded()) return;
  dlerror();
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("dlopen@1:ENOENT", [&] { f = Thrown<dlllExp>([] { CDllLoader self(""); }); }));
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message,
            "CDllLoader::CDllLoader - error loading dynamic library\n  dll path       = \n  path hex code  = \n"
            "  sys error desc = unknwon system error");
}

// A failed unload raises dlllExp 2 when nothing else is on its way, and
// lets an exception already leaving the scope go on alone.
TEST(DllLoader, AFailedUnloadIsRaisedOnlyWhenNoOtherExceptionIs) {
  if (!fault_walk::Preloaded()) return;
  struct passing {};
  dlerror();
  for (const bool unwinding : {false, true}) {
    std::string outcome;
    EXPECT_TRUE(fault_walk::Planned("dlclose@1:EIO", [&] {
      try {
        CDllLoader self("");
        if (unwinding) throw passing{};
      } catch (const passing&) {
        outcome = "passing";
      } catch (const dlllExp& failure) {
        outcome = std::to_string(failure.code) + " " + std::string(failure.message.data(), failure.message.length());
      }
    }));
    EXPECT_EQ(outcome, unwinding ? "passing"
                                 : "2 CDllLoader::~CDllLoader - error release dynamic library\n"
                                   "  sys error desc = unknwon system error");
  }
}

TEST(DllLoader, MissingSymbol) {
  CDllLoader self("");
  EXPECT_EQ(self.FindProc("velk_no_such_function"), reinterpret_cast<void*>(std::intptr_t{-1}));
  const auto failure = Thrown<dlllExp>([&] { self.GetProc("velk_no_such_function"); });
  EXPECT_EQ(failure.code, 3);
  const std::string head = "CDllLoader::GetProc - error get the address of specific proc\n"
                           "  proc name      = velk_no_such_function\n"
                           "  sys error desc = ";
  EXPECT_EQ(failure.message.substr(0, head.size()), head);
  EXPECT_NE(failure.message.find("velk_no_such_function", head.size()), std::string::npos) << failure.message;
}

TEST(DllLoader, OneSelfModuleLoader) {
  CDllLoader& loader = GetSelfModuleLoader();
  EXPECT_EQ(&GetSelfModuleLoader(), &loader);
  EXPECT_EQ(loader.FindProc("pipe2"), dlsym(RTLD_DEFAULT, "pipe2"));
}

// The unload at exit fails (the seam fails the first dlclose): its failure
// is dropped and the process ends as main returned, with what it left in
// its output buffer.
TEST(DllLoaderExit, AFailedUnloadLeavesTheStatusAndTheOutput) {
  if (fault_walk::Seam()) {
    GetSelfModuleLoader();
    // Buffered (a pipe) after gtest's last flush, before the library's
    // releases run: only exit's own flush writes it.
    std::atexit([] { std::fputs("[buffered until exit]", stdout); });
    return;
  }
  const fault_walk::preloaded_run run = fault_walk::RunPreloaded({"VELK_FAULT_PLAN=dlclose@1:EIO"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "wait status " << run.status << ", output:\n" << run.output;
  EXPECT_NE(run.output.find("[buffered until exit]"), std::string::npos) << run.output;
}

}  // namespace
