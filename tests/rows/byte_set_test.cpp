// The byte set behind the CSV writer's quoting test, against a plain
// search over random sets and texts of every short length.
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

}  // namespace
