// Fuzz target: opening a registry image of any revision from any bytes,
// from memory and from a data source that delivers a few bytes a call.
// Both must agree: the same failure code (3 invalid data, 5 input
// failure) or trees that save to the same image, and what was read must
// save and read back to that image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "registry/registry.h"
#include "registry/registry_image.h"

namespace {

using namespace Velk;

class TrickleSource : public TDataSource {
 public:
  TrickleSource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return position_ >= size_; }
  std::size_t Read(void* dst, std::size_t len) override {
    const std::size_t k = std::min({len, size_ - position_, 1 + position_ % 5});
    if (k) std::memcpy(dst, data_ + position_, k);
    position_ += k;
    return k;
  }

 private:
  const unsigned char* data_;
  std::size_t size_, position_ = 0;
};

bool SameBytes(const byteEx& a, const byteEx& b) {
  return a.length() == b.length() && (a.empty() || std::memcmp(a.data(), b.data(), a.length()) == 0);
}

// The failure code of opening, 0 on success.
template <class Call>
int Code(Call&& call) {
  try {
    call();
  } catch (const regExp& e) {
    if (e.code != 3 && e.code != 5) std::abort();
    return e.code;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CFakeRegistry key, streamed;
  const int code = Code([&] { key.Open(static_cast<const void*>(data), size); });
  TrickleSource source(data, size);
  const int stream_code = Code([&] { streamed.Open(source, static_cast<std::int64_t>(size)); });
  if (code != stream_code) std::abort();
  if (code != 0) return 0;
  byteEx first, second, third;
  key.Save(first);
  streamed.Save(third);
  if (!SameBytes(first, third)) std::abort();
  CFakeRegistry back;
  back.Open(first);
  back.Save(second);
  if (!SameBytes(first, second)) std::abort();
  return 0;
}
