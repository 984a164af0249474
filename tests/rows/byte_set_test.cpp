// The byte sets behind the CSV writer's quoting test and the JSON writer's
// escape test, against a plain search over random sets and texts of every
// short length.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "rows/byte_set.h"

namespace {

TEST(ByteSet, AgreesWithAPlainSearch) {
  std::mt19937 random(99);
  for (int round = 0; round < 3000; ++round) {
    // One to six members, now and then NUL and 0xFF among them.
    std::string members(1 + random() % 6, '\0');
    for (char& m : members) m = static_cast<char>(random() % 4 == 0 ? (random() % 2 ? 0 : 255) : random() % 256);
    Velk::IMPL::byte_set set;
    set.Assign(reinterpret_cast<const unsigned char*>(members.data()), members.size());

    std::string text(random() % 40, 'a');
    for (char& c : text) c = static_cast<char>(random() % 256);
    // Mostly texts without a member, with one put in somewhere now and then.
    for (char& c : text)
      if (members.find(c) != std::string::npos) c = static_cast<char>(c ^ 0x40);
    if (!text.empty() && random() % 2) text[random() % text.size()] = members[random() % members.size()];

    const bool expected = std::any_of(text.begin(), text.end(),
                                      [&](char c) { return members.find(c) != std::string::npos; });
    ASSERT_EQ(set.Any(reinterpret_cast<const unsigned char*>(text.data()), text.size()), expected)
        << "round " << round;
    for (unsigned v = 0; v < 256; ++v)
      ASSERT_EQ(set.Contains(static_cast<unsigned char>(v)), members.find(static_cast<char>(v)) != std::string::npos);
  }
}

// A fixed set over texts of every length up to 70, each with no member or
// one at every position (and maybe another after it): the words and lanes
// of every length meet it, and Find gives the first.
template <unsigned char... Members>
void CheckFixedSet() {
  using set = Velk::IMPL::fixed_byte_set<Members...>;
  const std::string members = {static_cast<char>(Members)...};
  std::mt19937 random(sizeof...(Members));
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string text(length, 'a');
    for (char& c : text) {
      do c = static_cast<char>(random() % 256);
      while (members.find(c) != std::string::npos);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    ASSERT_FALSE(set::Any(bytes, length)) << "length " << length;
    ASSERT_EQ(set::Find(bytes, length), length);
    for (std::size_t at = 0; at < length; ++at) {
      std::string hit = text;
      hit[at] = members[random() % members.size()];
      const auto* hit_bytes = reinterpret_cast<const unsigned char*>(hit.data());
      ASSERT_TRUE(set::Any(hit_bytes, length)) << "length " << length << ", at " << at;
      ASSERT_EQ(set::Find(hit_bytes, length), at) << "length " << length;
      // A second member further on leaves the first found.
      const std::size_t later = at + random() % (length - at);
      hit[later] = members[random() % members.size()];
      ASSERT_EQ(set::Find(hit_bytes, length), at) << "length " << length << ", later " << later;
    }
  }
  for (unsigned v = 0; v < 256; ++v)
    ASSERT_EQ(set::Contains(static_cast<unsigned char>(v)), members.find(static_cast<char>(v)) != std::string::npos);
}

TEST(ByteSet, AFixedSetAgreesWithAPlainSearch) {
  CheckFixedSet<'\r', '\n', '"', '\\'>();
  CheckFixedSet<0>();
  CheckFixedSet<255, 0, 'x'>();
}

}  // namespace
