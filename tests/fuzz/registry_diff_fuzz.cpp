// Fuzz target: explaining and applying a registry diff of any bytes. Both
// either succeed or fail with regExp code 3; a diff made between the tree
// before and after an apply must turn the one into the other again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "registry/registry_diff.h"

namespace {

using namespace Velk;

int Code(void (*call)(const byteEx&, CFakeRegistry&), const byteEx& diff, CFakeRegistry& key) {
  try {
    call(diff, key);
  } catch (const regExp& e) {
    if (e.code != 3) std::abort();
    return e.code;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the flags; the rest is the diff.
  const bool existing_only = data[0] & 1, key_records = data[0] & 2;
  const byteEx diff = byteEx::view(data + 1, size - 1);
  CFakeRegistry key;
  Code([](const byteEx& d, CFakeRegistry&) {
    stringEx text("x");
    CFakeRegistry::ExplainDiff(text, d);
  }, diff, key);

  key.WriteValue("a", std::uint32_t{1});
  key.GainSubkey("k").WriteValue("b", "text");
  CFakeRegistry before;
  before.Open([&] { byteEx image; key.Save(image); return image; }());
  if (existing_only && key_records)
    Code([](const byteEx& d, CFakeRegistry& k) { k.ApplyDiff(d, true, true); }, diff, key);
  else if (existing_only)
    Code([](const byteEx& d, CFakeRegistry& k) { k.ApplyDiff(d, true, false); }, diff, key);
  else if (key_records)
    Code([](const byteEx& d, CFakeRegistry& k) { k.ApplyDiff(d, false, true); }, diff, key);
  else
    Code([](const byteEx& d, CFakeRegistry& k) { k.ApplyDiff(d, false, false); }, diff, key);

  // Whatever the apply did, a diff of it carries it out again. Images are
  // compared, not trees: a NaN never equals itself, but its bits travel.
  // A key path may have built a tree deeper than any stored tree may be:
  // the maker and the writer refuse it (code 3), which ends the check.
  byteEx remade, a, b;
  try {
    CFakeRegistry::MakeDiff(remade, before, key, stringEx(), false, true);
    before.ApplyDiff(remade, false, true);
    before.Save(a);
    key.Save(b);
  } catch (const regExp& e) {
    if (e.code != 3) std::abort();
    return 0;
  }
  if (a.length() != b.length() || (a.length() && std::memcmp(a.data(), b.data(), a.length()) != 0)) std::abort();
  return 0;
}
