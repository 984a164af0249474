// Fuzz target: the registry's text imports on any bytes. The first byte
// chooses the form (CSV, JSON, XML, INI from memory, INI through a source
// of one byte a Read) and the two import flags, the second the INI line
// end; the rest is the text. An import either fills the tree or fails with
// code 19; the tree it made, exported and imported again, must then give
// the same text at every further round (the first round may normalise
// numbers and drop what a text form cannot carry). The input's size picks
// the processor form (of the string searches and the row writers' test of
// the bytes that need quotes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_cpu_form.h"
#include "io/byte_io.h"
#include "io/mem_source.h"
#include "registry/reg_body.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "string/exceptions.h"

namespace {

using namespace Velk;

const std::uint8_t* current_data;
std::size_t current_size;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "reg_text_fuzz: %s; input:", what);
  for (std::size_t i = 0; i < current_size; ++i) std::fprintf(stderr, " %02x", current_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

class OneByteSource : public TDataSource {
 public:
  explicit OneByteSource(const std::string& text) : text_(text) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return at_ >= text_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    if (len == 0 || at_ >= text_.size()) return 0;
    *static_cast<char*>(dst) = text_[at_++];
    return 1;
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

class StringSink : public TDataSink {
 public:
  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    text.append(static_cast<const char*>(src), len);
    return len;
  }
  void Flush() override {}
  std::string text;
};

enum form : int { csv, json, xml, ini_memory, ini_source, form_count };

const char* const line_ends[] = {"\n", "\r\n", "<>", ";"};

byteEx Bytes(const std::string& text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void Import(CFakeRegistry& key, form which, const std::string& text, bool recursive, bool overwrite,
            const stringEx& line_end) {
  switch (which) {
    case csv: {
      CCsvParser reader;
      reader.Open(DataSourceHandle(new CMemSource(Bytes(text))), ',', '"', stringEx("\n"), 512);
      key.ImportCsv(reader, recursive, overwrite);
      break;
    }
    case json: {
      CJsonParser reader;
      reader.Open(DataSourceHandle(new CMemSource(Bytes(text))), 512);
      key.ImportJson(reader, recursive, overwrite);
      break;
    }
    case xml:
      key.ImportXml(stringEx(text.data(), text.size()), recursive, overwrite);
      break;
    case ini_memory: {
      byteEx buffer = Bytes(text);
      CByteIO store(&buffer);
      key.ImportIni(store, recursive, overwrite, line_end);
      if (store.position > buffer.length()) Fail("the store's position passed the end");
      break;
    }
    default: {
      OneByteSource source(text);
      key.ImportIni(source, recursive, overwrite, line_end);
    }
  }
}

std::string Export(const CFakeRegistry& key, form which, const stringEx& line_end) {
  switch (which) {
    case csv: {
      byteEx buffer;
      CCsvWriter writer;
      writer.Open(buffer, ',', '"', stringEx("\n"));
      key.ExportCsv(writer, true);
      std::string text(reinterpret_cast<const char*>(writer.GetBuffer().data()), writer.GetBuffer().length());
      writer.Close();
      return text;
    }
    case json: {
      byteEx buffer;
      CJsonWriter writer;
      writer.Open(buffer, true, stringEx("\n"));
      key.ExportJson(writer, true);
      byteEx out;
      writer.Close(out);
      return std::string(reinterpret_cast<const char*>(out.data()), out.length());
    }
    case xml: {
      StringSink sink;
      key.ExportXml(sink, true);
      return sink.text;
    }
    default: {
      StringSink sink;
      key.ExportIni(sink, true, line_end);
      return sink.text;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ForceCpuFormOfInput(size);
  current_data = data;
  current_size = size;
  const form which = static_cast<form>((data[0] & 0x0f) % form_count);
  const bool recursive = (data[0] & 0x10) == 0;
  const bool overwrite = (data[0] & 0x20) == 0;
  const char* end_text = line_ends[data[1] % 4];
  const stringEx line_end = stringEx::view(end_text, std::strlen(end_text));
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  CFakeRegistry tree;
  try {
    Import(tree, which, text, recursive, overwrite, line_end);
  } catch (const regExp& failure) {
    if (failure.code != 19) Fail("an import failed with a code other than 19");
  }
  // A line end that values may hold cannot carry every tree.
  if ((which == ini_memory || which == ini_source) && data[1] % 4 >= 2) return 0;

  const std::string first = Export(tree, which, line_end);
  CFakeRegistry again;
  Import(again, which, first, true, true, line_end);
  const std::string second = Export(again, which, line_end);
  CFakeRegistry third;
  Import(third, which, second, true, true, line_end);
  if (Export(third, which, line_end) != second) Fail("the export changed on a second round trip");
  return 0;
}
