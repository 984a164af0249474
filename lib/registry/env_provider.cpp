// The registry-backed environment provider and its expansion.
#include "registry/env_provider.h"

#include "registry/exclusive_access.h"
#include "subst/env_expand.h"
#include "subst/environment.h"

namespace Velk {

namespace {

constexpr unsigned max_depth = 63;

// The first element of the open delimiter, once and twice; nothing for an
// empty delimiter.
stringEx EscapeOf(const stringEx& open, std::size_t count) {
  if (open.empty()) return stringEx();
  return stringEx(count, open[0]);
}

// Every doubled escape (the escape character twice) made single, from the
// start, in one pass: replacing occurrence by occurrence in place would
// move the rest of the text each time.
void SingleEscapes(stringEx& text, const stringEx& escape) {
  const char mark = escape[0];
  const char* const data = text.data();
  const std::size_t length = text.length();
  std::size_t i = 0;
  while (i + 1 < length && !(data[i] == mark && data[i + 1] == mark)) ++i;
  if (i + 1 >= length) return;
  stringEx single;
  single.reserve_text(length);
  single.append(data, i);
  while (i < length) {
    single.push_back(data[i]);
    i += data[i] == mark && i + 1 < length && data[i + 1] == mark ? 2 : 1;
  }
  text = std::move(single);
}

}  // namespace

int CEnvStrMatchCmd::Match(const stringEx& token, stringEx& out) {
  CFakeRegistry& registry = provider->Registry();
  bool found;
  {
    // The test and the read as one step: a removal in between must not
    // turn a present value into a missing-value failure.
    CExclusiveAccessGuard access(&registry);
    found = registry.IsValueExist(token);
    if (found) registry.ReadValue(token, out, false);
  }
  if (!found) {
    out = GetEnv(token);
    if (out.empty()) return 0;
  }
  // Open delimiter, token and close delimiter give way to `out`.
  const std::size_t replaced = provider->Open().length() + token.length() + provider->Close().length();
  const std::size_t next = length_ - replaced + out.length();
  if (out.length() > replaced && next > cap_) {
    capped_ = true;
    return 3;
  }
  length_ = next;
  changed = true;
  return 1;
}

void _ExpandEnvRounds(stringEx& text, CEnvProvider& provider, const stringEx& open, const stringEx& close,
                      const stringEx& escape, const stringEx& doubled, unsigned depth) {
  const std::size_t cap = IMPL::EnvExpansionCap(text.length());
  for (;;) {
    CEnvStrMatchCmd command(&provider, text.length(), cap);
    text.substitute_delimited(open, close, command, true, true);
    if (command.Capped() || !command.changed || depth + 1 > max_depth) break;
    ++depth;
  }
  text = IMPL::ExpandEnvStrCapped(text, cap);
  if (!escape.empty() && escape[0] != GetEnvVarMarker() && doubled.length() == 2) SingleEscapes(text, escape);
}

CEnvProvider::CEnvProvider(const stringEx& open, const stringEx& close)
    : open_(open), close_(close), escape_(EscapeOf(open, 1)), doubled_(EscapeOf(open, 2)) {}

CEnvProvider::CEnvProvider(const CFakeRegistry& source, const stringEx& open, const stringEx& close)
    : registry_(source.Export(true)),
      open_(open),
      close_(close),
      escape_(EscapeOf(open, 1)),
      doubled_(EscapeOf(open, 2)) {}

void CEnvProvider::Expand(stringEx& text) {
  text.make_owned();
  _ExpandEnvRounds(text, *this, open_, close_, escape_, doubled_, 0);
}

void CEnvProvider::SetVar(const stringEx& name, const stringEx& value) {
  registry_.WriteValue(name, value, false);
  MarkChanged();
}

void CEnvProvider::RemoveVar(const stringEx& name) {
  registry_.RemoveValue(name);
  MarkChanged();
}

}  // namespace Velk
