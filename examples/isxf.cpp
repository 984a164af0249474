// ISXF: write a record of tagged items into memory and read it back. Each
// item is a one-byte tag and its payload; a zero or empty value is written
// as the one-byte void item and reads back as zero or empty.
#include <cstdio>

#include <velk/io/byte_io.h>
#include <velk/isxf/isxf_reader.h>
#include <velk/isxf/isxf_writer.h>
#include <velk/string/basic_buffer.h>
#include <velk/string/exceptions.h>

using namespace Velk;

int main() {
  // Write: a version, then the fields of one record.
  byteEx buffer;
  CByteIO out(&buffer);
  CISXFWriter<CByteIO> writer(&out, isxf_unbounded);
  writer.PutVersion(2);
  writer.PutString(stringEx("alice"));
  writer.PutDWord(42);
  writer.PutDouble(2.5);
  writer.PutBool(true);
  writer.PutQWord(0);  // void: one byte
  writer.PutWString(wstringEx(L"\u00e9t\u00e9"));
  std::printf("%zu bytes:", buffer.length());
  for (const unsigned char byte : buffer) std::printf(" %02X", byte);
  std::printf("\n");

  // Read back in the same order; each getter checks the tag it finds.
  CByteIO in(&buffer);
  CISXFReader<CByteIO> reader(&in, isxf_unbounded);
  const unsigned version = reader.GetVersion();
  const stringEx name = reader.GetString();
  const unsigned answer = reader.GetDWord();
  const double ratio = reader.GetDouble();
  const bool flag = reader.GetBool();
  const unsigned long long nothing = reader.GetQWord();
  const wstringEx wide = reader.GetWString();
  std::printf("version %u, name %s, answer %u, ratio %.1f, flag %s, zero %llu, %zu wide characters\n", version,
              name.c_str(), answer, ratio, flag ? "true" : "false", nothing, wide.length());
  std::printf("at the end: %s\n", reader.IsEof() ? "yes" : "no");

  // A getter that meets another kind of item fails with isxfExp.
  CByteIO again(&buffer);
  CISXFReader<CByteIO> wrong(&again, isxf_unbounded);
  try {
    wrong.GetString();
  } catch (const isxfExp& failure) {
    std::printf("isxfExp %d: %s\n", failure.code, failure.message.field(stringEx::view("\n"), 0).c_str());
  }

  // A byte budget: a writer that may use 4 bytes refuses a 9-byte item.
  byteEx small;
  CByteIO small_out(&small);
  CISXFWriter<CByteIO> bounded(&small_out, 4);
  try {
    bounded.PutQWord(7);
  } catch (const isxfExp& failure) {
    std::printf("isxfExp %d: %s; %zu bytes written\n", failure.code,
                failure.message.field(stringEx::view("\n"), 0).c_str(), small.length());
  }
  return 0;
}
