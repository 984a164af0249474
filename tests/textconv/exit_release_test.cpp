// The settings at normal exit: their holders are cleared before the values
// are freed, so text conversion from a later exit-time routine makes them
// again instead of reading freed memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_scenario.h"
#include "textconv/default_encoding.h"
#include "textconv/encoding_settings.h"
#include "textconv/text_conv.h"
#include "text_dump.h"

namespace {

using namespace Velk;

using text_dump::Std;

std::string Answers() {
  stringEx name("cp65001");
  const ENC_INFO& info = TTextConv::GetEncInfo(name);
  return std::to_string(TTextConv::EncToCP(stringEx("utf-8"))) + " " + Std(GetSysCodeset()) + " " +
         Std(GetLocaleCodeset()) + " " + Std(GetLocaleLanguage()) + " " + Std(*GetDefaultMbcs()) + " " +
         std::to_string(GetDefaultCodePage()) + " " + Std(info.description);
}

// Registered before the first use, so it runs after the settings' releases.
void LateUser() {
  const std::string released = IMPL::exit_releases.text();
  child_scenario::Report(" | released:");
  for (const char tag : std::string("mgyk")) child_scenario::Report(released.find(tag) != std::string::npos ? "+" : "-");
  child_scenario::Report(" | late: " + Answers());
}

TEST(ExitRelease, LaterExitRoutinesGetTheSameAnswers) {
  EXPECT_EQ(child_scenario::RunInChild({{"VELK_DEFAULT_MBCS", "utf-8"}, {"LANG", "C.UTF-8"}},
                                [] {
                                  std::atexit(&LateUser);
                                  return "first: " + Answers();
                                },
                                /*exit_normally=*/true),
            "first: 65001 utf-8 UTF-8 C utf-8 65001 Unicode - UTF-8 | released:++++ | "
            "late: 65001 utf-8 UTF-8 C utf-8 65001 Unicode - UTF-8");
}

}  // namespace
