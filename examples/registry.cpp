// The registry: keys and typed values, reads with defaults, searches by
// wildcard and regular expression, and a save to a file that is reopened.
#include <cstdint>
#include <cstdio>

#include <velk/io/dir.h>
#include <velk/regex/rx_engine.h>
#include <velk/registry/registry.h>
#include <velk/string/basic_buffer.h>
#include <velk/string/exceptions.h>

using namespace Velk;

void PrintFound(const char* what, const reg_value_path_list& found) {
  std::printf("%s:", what);
  for (const auto& [key, name] : found) std::printf(" %s%s", key.c_str(), name.c_str());
  std::printf("\n");
}

int main() {
  // Keys are made along a path of names separated by '\'.
  CFakeRegistry root;
  CFakeRegistry window = root.GainSubkey(stringEx("app\\window"));
  window.WriteValue(stringEx("title"), stringEx("Velk demo"));
  window.WriteValue(stringEx("width"), std::uint32_t{800});
  window.WriteValueEx(stringEx("maximised"), true);
  CFakeRegistry network = root.GainSubkey(stringEx("app\\network"));
  network.WriteValue(stringEx("timeout_ms"), std::uint64_t{30000});
  network.WriteValueEx(stringEx("backoff"), 1.5);
  network.WriteValue(stringEx("hosts"), reg_string_list{stringEx("a.example"), stringEx("b.example")});

  // Typed reads: the value's own type only; a default stands in for a
  // missing value, never for one of another type.
  std::uint32_t width = 0, height = 0;
  window.ReadValue(stringEx("width"), width);
  window.ReadValue(stringEx("height"), height, std::uint32_t{600});
  stringEx title;
  root.ReadValue(stringEx("app\\window"), stringEx("title"), title, stringEx("untitled"));
  std::printf("%s: %ux%u\n", title.c_str(), width, height);
  try {
    window.ReadValue(stringEx("title"), width);
  } catch (const regExp& failure) {
    std::printf("regExp %d reading a text as a number\n", failure.code);
  }

  // Searches report (key path, value name), walking keys in name order.
  reg_value_path_list found;
  root.FindValuesWildCard(found, stringEx("*i*"), -1, true, false, stringEx());
  PrintFound("names with an i", found);
  found.clear();
  root.FindValuesRegEx(found, stringEx("^(width|timeout_ms)$"), -1, true, false, RX_EXTENDED, false, stringEx());
  PrintFound("regular expression", found);
  reg_string_list keys;
  root.GetAllSubkeys(keys, true, stringEx());
  std::printf("keys:");
  for (const stringEx& key : keys) std::printf(" %s", key.c_str());
  std::printf("\n");

  // Save the whole tree to a file (replaced whole), then open it again.
  const CDir dir = CDir::GenTempSubDirInSysTempDir();
  stringEx path("settings.reg");
  dir.JoinPath(path);
  root.Save(path, 0);
  {
    CFakeRegistry reopened;
    reopened.Open(path, 0);
    reg_string_list hosts;
    double backoff = 0;
    reopened.ObtainSubkey(stringEx("app\\network")).ReadValue(stringEx("hosts"), hosts);
    reopened.ReadValueEx(stringEx("app\\network"), stringEx("backoff"), backoff, 0.0);
    std::printf("reopened: %zu hosts, first %s, backoff %.1f, same tree: %s\n", hosts.size(), hosts[0].c_str(),
                backoff, reopened.IsEqual(root, true) ? "yes" : "no");
  }
  CDir::RemoveDir(dir.GetPath(), true, true);
  return 0;
}
