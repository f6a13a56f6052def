// rename_no_replace on the file systems that take its other roads: one that refuses
// RENAME_NOREPLACE (a bindfs mount: FUSE answers the flag with EINVAL), where the move is a hard
// link and an unlink, and two links of one file whose names differ only in case, which look like
// a case change on a case-insensitive file system but are two names on this one.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include "batch/rename.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;

/// A bindfs view of a private folder; unmounted again at the end.
class BindfsMount {
 public:
  explicit BindfsMount(const fs::path& root) : backing_(root / "backing"), view_(root / "view") {
    fs::create_directories(backing_);
    fs::create_directories(view_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return;
    mounted_ = run_capture({"bindfs", backing_.string(), view_.string()}).first == 0;
  }
  ~BindfsMount() {
    if (mounted_ && ::umount2(view_.c_str(), MNT_DETACH) != 0) run_capture({"fusermount3", "-u", view_.string()});
  }
  bool mounted() const { return mounted_; }
  const fs::path& view() const { return view_; }
  const fs::path& backing() const { return backing_; }

 private:
  fs::path backing_, view_;
  bool mounted_ = false;
};

TEST(RenameOnFileSystems, WithoutTheNoReplaceFlagTheMoveIsALinkThenAnUnlink) {
  TempHome home;
  BindfsMount mount(home.tmp);
  if (!mount.mounted()) GTEST_SKIP() << "bindfs and /dev/fuse are needed (scripts/setup installs bindfs)";
  const fs::path& dir = mount.view();
  write_bytes(dir / "a.jpg", "A");
  write_bytes(dir / "b.jpg", "B");

  // The mount really refuses the flag, so the fallback is what runs below.
  ASSERT_NE(::renameat2(AT_FDCWD, (dir / "a.jpg").c_str(), AT_FDCWD, (dir / "probe.jpg").c_str(), RENAME_NOREPLACE), 0);
  ASSERT_EQ(errno, EINVAL);

  auto moved = rename_no_replace(dir / "a.jpg", dir / "1.jpg");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_file(dir / "1.jpg"), "A");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the old name is gone, not left as a second link

  auto refused = rename_no_replace(dir / "b.jpg", dir / "1.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "1.jpg"), "A");
  EXPECT_EQ(read_file(dir / "b.jpg"), "B");

  auto missing = rename_no_replace(dir / "gone.jpg", dir / "2.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(mount.backing()), (std::vector<std::string>{"1.jpg", "b.jpg"}));
}

TEST(RenameOnFileSystems, TwoLinksThatDifferInCaseAreTwoNamesAndBothStay) {
  TempHome home;
  const fs::path dir = home.tmp / "links";
  write_bytes(dir / "b.jpg", "B");
  fs::create_hard_link(dir / "b.jpg", dir / "B.jpg");

  // Same device and inode and the same name but for case: the two-step case change starts, finds
  // the other name still taken once the first is moved away, and puts the first one back.
  auto refused = rename_no_replace(dir / "b.jpg", dir / "B.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"B.jpg", "b.jpg"}));  // no temporary name left
  EXPECT_EQ(read_file(dir / "b.jpg"), "B");

  // A link under a different name is no case change: refused at once.
  fs::create_hard_link(dir / "b.jpg", dir / "c.jpg");
  auto other = rename_no_replace(dir / "b.jpg", dir / "c.jpg");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "File exists (os error 17)");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"B.jpg", "b.jpg", "c.jpg"}));
}

}  // namespace
}  // namespace lumora::test
