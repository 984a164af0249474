// Strings: building, copying, splitting into fields, finding, formatting,
// and converting to and from numbers.
#include <cstdio>

#include <velk/string/basic_buffer.h>

using namespace Velk;

int main() {
  // Building: a copy shares the text until one of the two writes to it.
  stringEx row("alice");
  row.append(";42;3.5;");
  row.append_int(255, 16);
  stringEx copy = row;
  std::printf("row: %s (shared by %lld)\n", row.c_str(), static_cast<long long>(row.use_count()));
  copy.append(";new");
  std::printf("copy: %s, row still %s\n", copy.c_str(), row.c_str());

  // Fields: by number, and every piece as (offset, length).
  const stringEx semicolon = stringEx::view(";");
  std::printf("fields: %zu, field 1: %s, last: %s\n", row.field_count(semicolon),
              row.field(semicolon, 1).c_str(), row.rfield(semicolon, 0).c_str());
  range_vector pieces;
  row.split(pieces, semicolon);
  for (const auto& [offset, length] : pieces)
    std::printf("  piece at %zu: %.*s\n", offset, static_cast<int>(length), row.data() + offset);

  // Finding: positions, npos when absent, and tests without case.
  std::printf("find 42: %zu, last ';': %zu, find xyz is npos: %s\n", row.find("42"), row.rfind(';'),
              row.find("xyz") == npos ? "yes" : "no");
  std::printf("ALICE without case at %zu; starts with alice: %s\n",
              row.find_no_case(stringEx::view("ALICE")),
              row.starts_with(stringEx::view("alice")) ? "yes" : "no");

  // Formatting: printf conversions, replacing or appending.
  stringEx text;
  text.format("%-6s|%6.2f|%04d", "name", 3.14159, 7);
  text.append_format("|%x", 48879);
  std::printf("formatted: [%s]\n", text.c_str());

  // Numbers: parse a field, a prefixed radix, a partial read; print radixes.
  const std::int64_t count = row.field_view(semicolon, 1).to_int();
  const double ratio = row.field_view(semicolon, 2).to_double();
  const std::int64_t hex = stringEx::view("0x1F").to_int(0, npos, -1);
  std::size_t end = 0;
  const std::int64_t partial = stringEx::view("12abc").to_int(0, npos, 10, &end);
  std::printf("count %lld, ratio %.2f, 0x1F = %lld, \"12abc\" gives %lld ending at %zu\n",
              static_cast<long long>(count), ratio, static_cast<long long>(hex),
              static_cast<long long>(partial), end);
  stringEx number;
  number.assign_int(-42);
  number.append(" = ");
  number.append_uint(42, 2);
  number.append("b");
  std::printf("%s\n", number.c_str());
  return 0;
}
