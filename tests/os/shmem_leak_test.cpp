// Shared-memory objects made, opened, written, read and closed over and
// over, with a failed open of a missing name in each round: no name stays
// in /dev/shm, no descriptor or mapping stays open, the heap stays.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "leak_check.h"
#include "os/shmem.h"
#include "string/exceptions.h"

// A namespace of its own: the suite's files are compiled together.
namespace shmem_leak {

using namespace Velk;

TEST(ShMemLeak, ObjectsCreatedOpenedAndRemoved) {
  const leak_check::scope scope;
  const std::string name = scope.ShmName("shmem"), missing = scope.ShmName("missing");
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int round) {
    CShMem creator(name.c_str(), 8192, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(creator.IsCreator());
    std::memcpy(creator.GetView(), &round, sizeof round);
    {
      const CShMem opener(name.c_str(), PROT_READ);
      ASSERT_EQ(opener.GetSize(), 8192u);
      int seen = -1;
      std::memcpy(&seen, opener.GetView(), sizeof seen);
      EXPECT_EQ(seen, round);
    }
    try {
      const CShMem absent(missing.c_str(), PROT_READ);
      ADD_FAILURE() << "opened the missing " << missing;
    } catch (const shmemExp& failure) {
      EXPECT_EQ(failure.code, 2);
    }
  });
}

}  // namespace shmem_leak
