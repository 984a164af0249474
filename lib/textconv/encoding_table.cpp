// The look-ups of the encoding table (see text_conv.h and encoding_rows.h).
#include <array>
#include <atomic>
#include <cstdint>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/encoding_rows.h"
#include "textconv/text_conv.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

using IMPL::encoding_rows;

// Facts the look-ups rely on: the ends of the name order, and which code
// pages give back which name.
consteval std::array<std::size_t, 3> CodePageCounts() {
  std::size_t distinct = 0, shared = 0, right_to_left = 0;
  for (std::size_t i = 0; i < encoding_rows.size(); ++i) {
    right_to_left += encoding_rows[i].right_to_left;
    std::size_t earlier = 0, total = 0;
    for (std::size_t j = 0; j < encoding_rows.size(); ++j) {
      if (encoding_rows[j].code_page != encoding_rows[i].code_page) continue;
      ++total;
      earlier += j < i;
    }
    if (earlier == 0) {
      ++distinct;
      shared += total > 1;
    }
  }
  return {distinct, shared, right_to_left};
}
static_assert(CodePageCounts() == std::array<std::size_t, 3>{146, 14, 11});
static_assert(encoding_rows.front().name == "ANSI-Arabic" && encoding_rows.back().name == "Wansung-Korean");

std::string_view ViewOf(const stringEx& name) noexcept { return {name.data() ? name.data() : "", name.length()}; }

stringEx Borrowed(std::string_view text) noexcept { return stringEx::view(text.data(), text.size()); }

// The number of a "CP" name, read as a decimal after the two letters; a
// number beyond int keeps its low 32 bits.
bool IsCodePageName(const stringEx& name) noexcept { return name.starts_with_no_case(stringEx::view("CP", 2)); }
int CodePageNumber(const stringEx& name) noexcept { return static_cast<int>(name.to_int(2)); }

// The rows as ENC_INFO objects, for the references GetEncInfo hands out.
// Made once under the library lock; they only view constant text, so their
// storage is never released and stays valid for any exit-time caller.
constinit IMPL::unit_global<std::array<ENC_INFO, encoding_rows.size()>> infos;
constinit std::atomic<bool> infos_made{false};

const std::array<ENC_INFO, encoding_rows.size()>& Infos() {
  if (!infos_made.load(std::memory_order_acquire)) {
    CFastLockGuard guard(GetLibraryLock());
    if (!infos_made.load(std::memory_order_relaxed)) {
      std::array<ENC_INFO, encoding_rows.size()>& made = infos.build();
      for (std::size_t i = 0; i < encoding_rows.size(); ++i)
        made[i] = {encoding_rows[i].code_page, Borrowed(encoding_rows[i].description), encoding_rows[i].right_to_left};
      infos_made.store(true, std::memory_order_release);
    }
  }
  return infos.get();
}

}  // namespace

int TTextConv::EncToCP(const stringEx& name) {
  if (IsCodePageName(name)) return CodePageNumber(name);
  const std::size_t row = IMPL::FindEncodingRow(ViewOf(name));
  if (row == encoding_rows.size())
    CErrorMessage("TTextConv::EncToCP", "can't convert the encoding to codepage")
        .Line("corresponding mapping doesn't exist")
        .Detail("encoding name", name)
        .Throw<tconvExp>(1);
  return encoding_rows[row].code_page;
}

stringEx TTextConv::CPToEnc(int code_page) {
  for (const IMPL::enc_row& row : encoding_rows)
    if (row.code_page == code_page) return Borrowed(row.name);
  stringEx name("CP");
  name.append_uint(static_cast<std::uint32_t>(code_page));
  return name;
}

const ENC_INFO& TTextConv::GetEncInfo(stringEx& name) {
  if (IsCodePageName(name)) name = CPToEnc(CodePageNumber(name));
  const std::size_t row = IMPL::FindEncodingRow(ViewOf(name));
  if (row == encoding_rows.size())
    CErrorMessage("TTextConv::GetEncInfo", "can't retrieve the encoding's infomation")
        .Line("encoding doesn't exist")
        .Detail("encoding name", name)
        .Throw<tconvExp>(2);
  return Infos()[row];
}

bool TTextConv::GetNextEncoding(ENUM_COOKIE& cookie, stringEx& name, ENC_INFO& info) {
  if (!cookie) cookie = ENUM_COOKIE(new std::size_t(0));
  std::size_t& position = *cookie;
  if (position >= encoding_rows.size()) {
    cookie.reset();
    name = stringEx();
    info = ENC_INFO();
    return false;
  }
  const IMPL::enc_row& row = encoding_rows[position++];
  name = Borrowed(row.name);
  info = {row.code_page, Borrowed(row.description), row.right_to_left};
  return true;
}

}  // namespace Velk
