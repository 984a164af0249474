// A program whose first unit ends it in its start-up, before main, as the
// tool's first unit could: linked as the tool is, this unit first, whose
// fatal-error hold sets the handlers up before anything else runs; the
// standard streams are not set up yet. VELK_TEST_START_ENDING names the
// ending: "new" (operator new finds no memory), "crash" (a store to a low
// address) or "throw" (an exception out of a static initialiser); any
// other value lets the program start and end with status 0. The
// fatal-error tests run it and read its standard error.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "string/unit_modules.h"

namespace {

const Velk::IMPL::errhnd_unit_modules modules;

volatile std::uintptr_t low_address = 64;

int EndBeforeMain() {
  const char* given = std::getenv("VELK_TEST_START_ENDING");
  const std::string_view ending = given ? given : "";
  if (ending == "new") {
    void* volatile block = ::operator new(std::size_t{1} << 62);
    ::operator delete(block);
  } else if (ending == "crash") {
    *reinterpret_cast<volatile int*>(low_address) = 1;
  } else if (ending == "throw") {
    throw std::runtime_error("start-up failed: \x1b[2J");
  }
  return 0;
}

const int ended = EndBeforeMain();

}  // namespace

int main() { return ended; }
