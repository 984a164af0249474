// The registry unit: the module counter that builds the default registry,
// the start-up tables and the spin count of registry locks.
#include "registry/reg_body.h"
#include "registry/registry_tables.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

// The unit's own modules come first, as in every unit; its registry count
// builds the default registry when no earlier unit's did.
const IMPL::registry_unit_modules modules;

// Constant-initialised: the unit's own start-up never rebuilds what an
// earlier unit's first count built.
constinit int registry_module_count = 0;
constinit IMPL::unit_global<CFakeRegistry> default_handle;
constinit IMPL::unit_global<CFakeRegistryBody> default_body;
constinit std::atomic<CFakeRegistry*> default_registry{nullptr};

void ReleaseDefaultBody() noexcept {
  try {
    default_body.release();
  } catch (...) {  // nobody left to tell at exit
  }
}

// The static body, built once by the first count; its release is
// registered then, before the default handle's, so it goes after it.
CFakeRegistryBody& DefaultBody() {
  static CFakeRegistryBody& body = [] () -> CFakeRegistryBody& {
    CFakeRegistryBody& built = default_body.build();
    IMPL::RegisterExitRelease<'B', &ReleaseDefaultBody>();
    return built;
  }();
  return body;
}

// At exit: the pointer first, so that late handles made from the default
// registry have no body, then the handle (no working file: nothing saves).
void ReleaseDefaultHandle() noexcept {
  default_registry.store(nullptr, std::memory_order_release);
  try {
    default_handle.release();
  } catch (...) {
  }
}

void ReleaseTables() noexcept { IMPL::registry_tables.release(); }

stringEx Literal(const char* text) noexcept { return stringEx::view(text); }

void BuildTables() {
  REG_TABLES& tables = IMPL::registry_tables.build();
  tables.separator = Literal("\\");
  constexpr std::int32_t keyword_order[] = {T_STRING, T_EXP_STR, T_BLOB, T_DWORD,
                                            T_QWORD,  T_FLOAT8,  T_BOOL, T_STRING_SET};
  tables.keywords[0] = Literal("KEY");
  for (std::size_t i = 0; i < std::size(keyword_order); ++i)
    tables.keywords[i + 1] = Literal(IMPL::reg_type_rows[keyword_order[i]].keyword);
  tables.true_letters = Literal("yYtT");
  const auto row = [](const char* long_form, const char* short_form) {
    return escape_pair<char>{Literal(long_form), Literal(short_form)};
  };
  tables.ini_name_escapes = {row(":", ":"), row("\r", "r"), row("\n", "n"), row("", "")};
  tables.ini_string_escapes = {row("\r", "r"), row("\n", "n"), row("", "")};
  tables.ini_set_escapes = {row("\r", "r"), row("\n", "n"), row("|", "|"), row("", "")};
  IMPL::RegisterExitRelease<'Y', &ReleaseTables>();
}

const bool unit_started = [] {
  BuildTables();
  IMPL::registry_spin_count.store(RegistryLockSpins, std::memory_order_relaxed);
  IMPL::RegisterExitRelease<'H', &ReleaseDefaultHandle>();
  return true;
}();

}  // namespace

constinit IMPL::unit_global<REG_TABLES> IMPL::registry_tables;
constinit std::atomic<std::int32_t> IMPL::registry_spin_count{0};

int CFakeRegistry::_InitDefault(const void*) noexcept {
  if (++registry_module_count != 1) return registry_module_count;
  CFakeRegistry& handle = default_handle.build(nullptr, nullptr);
  handle.body_ = &DefaultBody();
  default_registry.store(&handle, std::memory_order_release);
  return registry_module_count;
}

int InitRegistryModule(const void* unit) noexcept { return CFakeRegistry::_InitDefault(unit); }

int IMPL::RegistryModuleCount() noexcept { return registry_module_count; }

CFakeRegistry CFakeRegistry::FromDefault() noexcept {
  const CFakeRegistry* const source = default_registry.load(std::memory_order_acquire);
  if (!source) return CFakeRegistry(nullptr, nullptr);
  if (source->count_) IMPL::SharedCount::AddRef(source->count_);
  return CFakeRegistry(source->body_, source->count_);
}

}  // namespace Velk
