// The registry's other forms: a diff between two trees (made, explained and
// applied) and the JSON and INI exports.
#include <cstdint>
#include <cstdio>

#include <velk/io/byte_io.h>
#include <velk/io/generic_data.h>
#include <velk/registry/registry.h>
#include <velk/rows/json_writer.h>
#include <velk/string/basic_buffer.h>

using namespace Velk;

void PrintBytes(const char* title, const byteEx& bytes) {
  std::printf("%s:\n%.*s\n", title, static_cast<int>(bytes.length()), reinterpret_cast<const char*>(bytes.data()));
}

int main() {
  CFakeRegistry before;
  CFakeRegistry server = before.GainSubkey(stringEx("server"));
  server.WriteValue(stringEx("port"), std::uint32_t{8080});
  server.WriteValue(stringEx("name"), stringEx("alpha"));
  before.GainSubkey(stringEx("old")).WriteValueEx(stringEx("enabled"), true);

  // A deep copy, then changes: one value changed, one added, a key removed.
  CFakeRegistry after = before.Export();
  after.ObtainSubkey(stringEx("server")).WriteValue(stringEx("port"), std::uint32_t{9090});
  after.ObtainSubkey(stringEx("server")).WriteValueEx(stringEx("tls"), true);
  after.RemoveSubkey(stringEx("old"), true);

  // The diff: binary change records that turn one tree into the other.
  byteEx diff;
  const int changes = CFakeRegistry::MakeDiff(diff, before, after, stringEx("release 2"), false, true);
  stringEx account;
  CFakeRegistry::ExplainDiff(account, diff);
  std::printf("%d change records in %zu bytes:\n%s\n", changes, diff.length(), account.c_str());
  CFakeRegistry patched = before.Export();
  patched.ApplyDiff(diff, false, true);
  std::printf("the diff applied to a copy of the old tree gives the new one: %s\n\n",
              patched.IsEqual(after, true) ? "yes" : "no");

  // JSON: one array row per key and per value, collected in memory.
  CJsonWriter json;
  byteEx json_text;
  json.Open(json_text, true, stringEx("\n"));
  after.ExportJson(json, true);
  json.Close(json_text);
  PrintBytes("JSON", json_text);

  // INI: a section per key, "name:TYPE=value" per value, to any data sink.
  byteEx ini_text;
  CGenericSeekableSink<CByteIO> sink{CByteIO(&ini_text)};
  after.ExportIni(sink, true, stringEx("\n"));
  PrintBytes("INI", ini_text);
  return 0;
}
