// CDir: the file systems that hold paths.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;

TEST(DirVolume, StorageTopologyIsTheFileSystemsStatistics) {
  io_test::temp_dir tmp;
  struct statvfs info;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
  std::uint32_t fragment = 0, block = 0;
  bool read_only = true;
  CDir::GetStorageTopology(Ex(tmp.path()), fragment, block, &read_only);
  EXPECT_EQ(fragment, info.f_frsize);
  EXPECT_EQ(block, info.f_bsize);
  EXPECT_EQ(read_only, (info.f_flag & ST_RDONLY) != 0);
  fragment = block = 0;
  CDir::GetStorageTopology(Ex(tmp.path()), fragment, block, nullptr);
  EXPECT_EQ(fragment, info.f_frsize);

  const std::string missing = tmp / "missing";
  const auto thrown = Thrown<dirExp>([&] { CDir::GetStorageTopology(Ex(missing), fragment, block, nullptr); });
  EXPECT_EQ(thrown.code, 21);
  EXPECT_EQ(thrown.message, "CDir::GetStorageTopology - failed retrieve storage's topology info\n@ PosixStat - failed "
                            "retrive the status of giving path\n  path       = " + missing +
                                "\n  error code = 2\n  error desc = path does not exists");
  // A 0 byte inside the path: missing, not the shorter path.
  const auto nul = Thrown<dirExp>([&] { CDir::GetStorageTopology(Ex(tmp.path() + std::string("\0", 1)), fragment, block, nullptr); });
  EXPECT_NE(nul.message.find("  error code = 2\n"), std::string::npos);
}

}  // namespace
