// Typed writes and the removal of values.
#include "registry/reg_body.h"
#include "registry/registry_lock.h"

namespace Velk {

namespace {

using need = IMPL::reg_scope::need;

// The entry of `name`, a new T_NONE one when missing (its key an owned
// copy), set by `store`; the write marks the body changed. A new entry
// goes where the one look-up found its place.
template <class Store>
void StoreValue(CFakeRegistryBody& body, const stringEx& name, Store&& store) {
  // lower_bound yields the first entry whose key does not sort before `name`: either the entry of
  // that name or the place where a new one belongs.
  auto entry = body.values.lower_bound(name);
  // That key is not less than `name`, so if `name` is not less than the key either, the two are
  // equal and the entry is reused. With keys a and c in ascending order, writing b lands on c; b
  // sorts before c, so b is inserted there.
  if (entry == body.values.end() || reg_name_less()(name, entry->first))
    entry = body.values.try_emplace(entry, IMPL::StoredCopy(name));
  store(entry->second);
  // Set on every completed write, even when the new value equals the old one, as nothing compares
  // them.
  body.changed = true;
}

}  // namespace

void CFakeRegistry::WriteValue(const stringEx& name, const stringEx& text, bool expandable) {
  IMPL::reg_scope scope(*this, "WriteValue", need::write);
  StoreValue(scope.Body(), name,
             [&](REG_VALUE& value) { value.SetText(expandable ? T_EXP_STR : T_STRING, IMPL::StoredCopy(text)); });
}

void CFakeRegistry::WriteValue(const stringEx& name, const byteEx& blob) {
  IMPL::reg_scope scope(*this, "WriteValue", need::write);
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetBytes(T_BLOB, IMPL::StoredCopy(blob)); });
}

void CFakeRegistry::WriteValue(const stringEx& name, const std::uint32_t& number) {
  IMPL::reg_scope scope(*this, "WriteValue", need::write);
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetDword(number); });
}

void CFakeRegistry::WriteValue(const stringEx& name, const std::uint64_t& number) {
  IMPL::reg_scope scope(*this, "WriteValue", need::write);
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetQword(number); });
}

void CFakeRegistry::WriteValue(const stringEx& name, const reg_string_list& list) {
  IMPL::reg_scope scope(*this, "WriteValue", need::write);
  // Packed before the entry is touched: a failure leaves value and flag.
  byteEx packed;
  _PackStringSet(list, packed);
  // `packed` is a local of this call and shares nothing with the caller's list, so it goes in
  // without StoredCopy.
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetBytes(T_STRING_SET, packed); });
}

void CFakeRegistry::WriteValueEx(const stringEx& name, const double& number) {
  IMPL::reg_scope scope(*this, "WriteValueEx", need::write);
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetFloat8(number); });
}

void CFakeRegistry::WriteValueEx(const stringEx& name, const bool& flag) {
  IMPL::reg_scope scope(*this, "WriteValueEx", need::write);
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) { value.SetBool(flag); });
}

void CFakeRegistry::WriteRawValue(const stringEx& name, const REG_VALUE& raw) {
  IMPL::reg_scope scope(*this, "WriteRawValue", need::write);
  // The caller's type is kept as given. Text and buffer contents are copied first so that the
  // entry has its own; the remaining types are assigned whole.
  StoreValue(scope.Body(), name, [&](REG_VALUE& value) {
    if (REG_VALUE::IsText(raw.type))
      value.SetText(raw.type, IMPL::StoredCopy(raw.Text()));
    else if (REG_VALUE::OwnsBuffer(raw.type))
      value.SetBytes(raw.type, IMPL::StoredCopy(raw.Bytes()));
    else
      value = raw;
  });
}

void CFakeRegistry::RemoveValue(const stringEx& name) {
  IMPL::reg_scope scope(*this, "RemoveValue");
  CFakeRegistryBody& body = scope.Body();
  const auto entry = body.values.find(name);
  // A missing name returns here, so neither the generation nor the changed flag moves.
  if (entry == body.values.end()) return;
  body.values.erase(entry);
  // Counts removals only: StoreValue leaves it alone, even when it adds an entry.
  ++body.erase_generation;
  body.changed = true;
}

void CFakeRegistry::ClearValues() {
  IMPL::reg_scope scope(*this, "ClearValues");
  CFakeRegistryBody& body = scope.Body();
  if (body.values.empty()) return;
  body.values.clear();
  // One step for the whole clear: removing five values raises it by 1, not by 5.
  ++body.erase_generation;
  body.changed = true;
}

}  // namespace Velk
