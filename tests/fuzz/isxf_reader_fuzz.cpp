// Fuzz target: the ISXF reader on any bytes. The first four bytes choose
// the calls and the budget, the rest is the stream. The stream is read
// three times in step, on memory, through a source that delivers 1 to 7
// bytes a call, and through the generic memory source (read in place),
// with every getter form in rotation; all must give the same values and
// fail with the same codes, the two sources must stand at the same place,
// and none may read outside its data or allocate beyond what the bytes
// justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/generic_data.h"
#include "isxf/isxf_reader.h"

namespace {

using namespace Velk;

// Delivers its bytes a few at a time, as a pipe does.
class TrickleSource : public TDataSource {
 public:
  TrickleSource(const unsigned char* data, std::size_t size, unsigned pattern)
      : data_(data), size_(size), pattern_(pattern) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return position_ >= size_; }
  std::size_t Position() const { return position_; }
  std::size_t Read(void* dst, std::size_t len) override {
    pattern_ = pattern_ * 1103515245u + 12345u;
    std::size_t k = 1 + (pattern_ >> 16) % 7;
    k = std::min({k, len, size_ - position_});
    if (k) std::memcpy(dst, data_ + position_, k);
    position_ += k;
    return k;
  }

 private:
  const unsigned char* data_;
  std::size_t size_, position_ = 0;
  unsigned pattern_;
};

// What a call gave: its value as bytes, or the failure's code.
struct Outcome {
  std::string value;
  int code = 0;
};

template <class T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
void AppendText(std::string& out, const basic_buffer<T>& text) {
  if (!text.empty()) out.append(reinterpret_cast<const char*>(text.data()), text.length() * sizeof(T));
}

constexpr int call_count = 40;

// Runs call number `call` (sizes from `size`); the two channels must agree.
template <class Reader>
Outcome Call(Reader& r, int call, std::uint32_t size) {
  constexpr bool on_memory = requires(Reader& reader) { reader.GetStringView(); };
  Outcome out;
  std::string& v = out.value;
  try {
    switch (call) {
      case 0: Append(v, r.GetByte()); break;
      case 1: Append(v, r.GetWord()); break;
      case 2: Append(v, r.GetDWord()); break;
      case 3: Append(v, r.GetQWord()); break;
      case 4: { const float f = r.GetFloat(); Append(v, f); break; }
      case 5: { const double d = r.GetDouble(); Append(v, d); break; }
      case 6: { const long double ld = r.GetLongDouble(); v.append(reinterpret_cast<const char*>(&ld), 10); break; }
      case 7: Append(v, r.GetBool()); break;
      case 8: Append(v, r.GetCtrlCode()); break;
      case 9: Append(v, r.GetSegNumber()); break;
      case 10: Append(v, r.GetEnum()); break;
      case 11: Append(v, r.GetID()); break;
      case 12: Append(v, r.GetSize()); break;
      case 13: Append(v, r.GetBigSize()); break;
      case 14: Append(v, r.GetCommand()); break;
      case 15: Append(v, r.GetBigID()); break;
      case 16: Append(v, r.GetSmallID()); break;
      case 17: Append(v, r.GetTinyID()); break;
      case 18: Append(v, r.GetSmallEnum()); break;
      case 19: Append(v, r.GetSmallVersion()); break;
      case 20: Append(v, r.GetVersion()); break;
      case 21: r.GetEofSegNumber(); break;
      case 22: Append(v, r.GetBigSegNumber()); break;
      case 23: r.GetEofBigSegNumber(); break;
      case 24: Append(v, r.GetCompactCommand()); break;
      case 25: Append(v, r.PeekType()); break;
      case 26: Append(v, r.IsVoid()), Append(v, r.IsString()), Append(v, r.IsSize()); break;
      case 27: r.IgnoreNext(); break;
      case 28: {
        std::string buffer(size, '\x7f');
        Append(v, r.GetString(size ? buffer.data() : nullptr, size));
        v += buffer;
        break;
      }
      case 29: {
        std::wstring buffer(size, L'\x7f');
        Append(v, r.GetWString(size ? buffer.data() : nullptr, size));
        v.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() * sizeof(wchar_t));
        break;
      }
      case 30: {
        std::string buffer(size, '\x7f');
        Append(v, r.GetBlob(reinterpret_cast<unsigned char*>(buffer.data()), size));
        v += buffer;
        break;
      }
      case 31: AppendText(v, r.GetString()); break;
      case 32: AppendText(v, r.GetWString()); break;
      case 33: AppendText(v, r.GetBlob()); break;
      case 34: {
        stringEx target("a shared target"), other = target;
        r.GetString(target);
        AppendText(v, target);
        if (!target.is_c_string() || other != stringEx("a shared target")) std::abort();
        break;
      }
      case 35: {
        wstringEx target(L"old");
        r.GetWString(target);
        AppendText(v, target);
        if (!target.is_c_string()) std::abort();
        break;
      }
      case 36: {
        byteEx target = byteEx::view(reinterpret_cast<const unsigned char*>("a view"), 6);
        r.GetBlob(target);
        AppendText(v, target);
        break;
      }
      // Views on memory, owned copies elsewhere: the same bytes.
      case 37:
        if constexpr (on_memory) AppendText(v, r.GetStringView()); else AppendText(v, r.GetString());
        break;
      case 38:
        if constexpr (on_memory) AppendText(v, r.GetBlobView()); else AppendText(v, r.GetBlob());
        break;
      default: Append(v, r.IsBlob()), Append(v, r.IsCtrlCode()), Append(v, r.IsEofBigSegNumber()); break;
    }
  } catch (const isxfExp& e) {
    if (e.code < 1 || e.code > 3) std::abort();
    out.value.clear();
    out.code = e.code;
  }
  return out;
}

// The getter that the tag calls for, in one of its forms; IgnoreNext for a
// tag no item has.
int CallFor(int tag, std::uint32_t form) {
  static const int strings[] = {28, 31, 34, 37}, wides[] = {29, 32, 35}, blobs[] = {30, 33, 36, 38};
  if (tag >= 1 && tag <= 3) return tag - 1;
  if (tag >= 5 && tag <= 9) return tag - 2;
  if (tag == 10) return strings[form % 4];
  if (tag == 11) return wides[form % 3];
  if (tag == 12) return blobs[form % 4];
  if (tag >= 0x80 && tag <= 0x90) return 8 + (tag - 0x80);
  if (tag == 0) return static_cast<int>(form % 8);
  return 27;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t choice = data[0] | data[1] << 8;
  const unsigned budget_choice = data[2];
  const unsigned pattern = data[3];
  data += 4;
  size -= 4;

  // The unbounded marker, the stream's size, or a small explicit budget
  // (over or under the size).
  const std::int64_t budget = budget_choice < 64    ? isxf_unbounded
                              : budget_choice < 128 ? static_cast<std::int64_t>(size)
                                                    : static_cast<std::int64_t>(budget_choice - 128) * 8;

  byteEx buffer(data, size);
  CByteIO io(&buffer);
  CISXFReader<CByteIO> memory(&io, budget);
  TrickleSource source(data, size, pattern);
  CISXFReader<TDataSource> trickle(&source, budget);
  // The generic memory source through its interface, read in place.
  byteEx copy(data, size);
  CGenericSeekableSource<CByteIO> generic{CByteIO(&copy)};
  CISXFReader<TDataSource> in_place(&generic, budget);

  int failures_in_a_row = 0;
  for (std::size_t step = 0; step < std::min<std::size_t>(2 * size + 8, 300) && failures_in_a_row < 3; ++step) {
    choice = choice * 1664525u + 1013904223u;
    int call = static_cast<int>((choice >> 8) % call_count);
    const std::uint32_t buffer_size = (choice >> 20) % 40;
    // Mostly follow the stream, so that reads go deep rather than fail.
    if (choice >> 30) {
      const Outcome a = Call(memory, 25, 0);
      const Outcome b = Call(trickle, 25, 0);
      const Outcome c = Call(in_place, 25, 0);
      if (a.code != b.code || a.value != b.value || c.code != b.code || c.value != b.value) std::abort();
      if (memory.peeked_type >= 0) call = CallFor(memory.peeked_type, choice >> 16);
    }
    const Outcome a = Call(memory, call, buffer_size);
    const Outcome b = Call(trickle, call, buffer_size);
    const Outcome c = Call(in_place, call, buffer_size);
    if (a.code != b.code || a.value != b.value || c.code != b.code || c.value != b.value) std::abort();
    if (memory.peeked_type != trickle.peeked_type || in_place.peeked_type != trickle.peeked_type) std::abort();
    if (in_place.bound != trickle.bound || generic.GetIO().position != source.Position()) std::abort();
    failures_in_a_row = a.code == 2 ? failures_in_a_row + 1 : 0;
    if (io.position > buffer.length()) std::abort();
  }
  return 0;
}
