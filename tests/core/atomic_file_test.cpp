// Leftovers of replacements cut short: their names, and their removal by age and by target.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "metadata/exif_fixtures.hpp"

namespace lumora::test {
namespace {

// A FIFO nobody writes into would hold a plain open for ever: whatever is no regular file reads
// as missing at once.
TEST(RegularFileRead, OnlyARegularFileIsRead) {
  TempHome home;
  const auto dir = home.tmp;
  {
    std::ofstream(dir / "file.json") << "{}";
    std::ofstream(dir / "empty.json");
  }
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder.json");
  std::filesystem::create_symlink("fifo.json", dir / "link.json");
  using State = FileRead::State;
  struct Case {
    const char* name;
    State state;
    bool not_regular;
    std::string bytes;
  };
  const Case cases[] = {
      {"file.json", State::read, false, "{}"},     {"empty.json", State::read, false, ""},
      {"missing.json", State::missing, false, ""}, {"file.json/x", State::missing, false, ""},
      {"fifo.json", State::missing, true, ""},     {"link.json", State::missing, true, ""},
      {"folder.json", State::missing, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRead read = read_regular_file(dir / c.name);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.not_regular, c.not_regular);
    EXPECT_EQ(read.bytes, c.bytes);
  }
}

TEST(AtomicFileLeftovers, TempNames) {
  struct Case {
    const char* name;
    const char* target;
    bool temp;
  };
  const Case cases[] = {
      {".settings.json.tmp-a1B2c3", "", true},
      {".settings.json.tmp-a1B2c3", "settings.json", true},
      {".settings.json.tmp-a1B2c3", "favorites.json", false},
      {".写真.jpg.tmp-ZZZZZZ", "写真.jpg", true},
      {"settings.json.tmp-a1B2c3", "", false},   // no leading dot
      {".settings.json.tmp-a1B2c", "", false},   // five random characters
      {".settings.json.tmp-a1B2c3d", "", false},  // seven
      {".settings.json.tmp-a1B2-3", "", false},  // not a letter or digit
      {"..tmp-abcdef", "", false},               // no target name
      {".x.tmp-abcdef", "x", true},
      {".tmp-abcdef", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_replacement_temp_name(c.name, c.target), c.temp);
  }
}

TEST(AtomicFileLeftovers, RemovedByAgeAndTarget) {
  TempDir dir;
  const fs::path old_temp = dir / ".a.json.tmp-AAAAAA", new_temp = dir / ".a.json.tmp-BBBBBB";
  const fs::path other = dir / ".b.json.tmp-CCCCCC", plain = dir / "a.json";
  for (const auto& file : {old_temp, new_temp, other, plain}) write_file(file);
  set_mtime(old_temp, 1'000'000);
  set_mtime(other, 1'000'000);
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / ".a.json.tmp-DDDDDD");
  set_mtime(dir / "sub" / ".a.json.tmp-DDDDDD", 1'000'000);

  EXPECT_EQ(remove_leftover_temps(dir.path, std::chrono::minutes(1), "a.json"), 1u);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(new_temp)) << "a write of this run may still be making it";
  EXPECT_TRUE(fs::exists(other)) << "another file's";
  EXPECT_EQ(remove_leftover_temps(dir.path, std::chrono::seconds(0)), 2u);
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(dir / "sub" / ".a.json.tmp-DDDDDD")) << "only the folder's own level";
  EXPECT_EQ(remove_leftover_temps(dir / "missing", std::chrono::seconds(0)), 0u);
}

// A temporary name beside a file fits whenever the file's own name fits (255 bytes), so a file
// of the longest name can still be replaced; its cut name still tells whose temporary it is.
TEST(AtomicFileLeftovers, TheLongestNamesAreReplacedThroughAFittingTemporaryName) {
  EXPECT_EQ(name_part_fitting("a.jpg", 12), "a.jpg");
  EXPECT_EQ(name_part_fitting(std::string(255, 'a'), 12), std::string(243, 'a'));
  // "写" is three bytes: the cut falls before it rather than inside it.
  EXPECT_EQ(name_part_fitting(std::string(241, 'a') + "写写", 12), std::string(241, 'a'));
  EXPECT_EQ(name_part_fitting("abc", 300), "");

  TempDir dir;
  for (const std::string& name : {std::string(251, 'L') + ".jpg", std::string(242, 'n') + "写真写.jpg", std::string(243, 'e')}) {
    SCOPED_TRACE(name.size());
    const fs::path file = dir / name;
    write_file(file, "old");
    ASSERT_TRUE(replace_file_atomically(file, "new").has_value());
    EXPECT_EQ(read_file(file), "new");
    auto temp = write_temp_beside(file, "part", 0600);
    ASSERT_TRUE(temp.has_value()) << temp.error();
    EXPECT_LE(temp->filename().native().size(), 255u);
    EXPECT_TRUE(is_replacement_temp_name(temp->filename().native(), name));
    EXPECT_FALSE(is_replacement_temp_name(temp->filename().native(), "other.jpg"));
    set_mtime(*temp, 1'000'000);
    EXPECT_EQ(remove_leftover_temps(dir.path, std::chrono::minutes(1), name), 1u);
    fs::remove(file);
  }
}

// The first replacement in a folder sweeps the old leftovers of every file there; the folder is
// listed once a run, so the later replacements of a batch in it cost the same in any folder.
TEST(AtomicFileLeftovers, TheFirstReplacementInAFolderSweepsItsOldLeftovers) {
  TempDir dir;
  const fs::path file = dir / "photo.jpg", left = dir / ".photo.jpg.tmp-Ab12Cd";
  const fs::path other = dir / ".other.jpg.tmp-Zz99Yy", fresh = dir / ".third.jpg.tmp-Fr35Hh";
  write_file(file, "old");
  for (const auto& f : {left, other, fresh}) write_file(f, "half");
  set_mtime(left, 1'000'000);
  set_mtime(other, 1'000'000);
  ASSERT_TRUE(replace_file_atomically(file, "new").has_value());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(fresh)) << "a write of this run may still be making it";
  // Many replacements in one folder: each leaves exactly its file, nothing beside it.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(replace_file_atomically(dir / fmt::format("p{}.jpg", i), "x").has_value());
  ASSERT_TRUE(replace_file_atomically(file, "newer").has_value());
  EXPECT_EQ(read_file(file), "newer");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 52u) << "photo.jpg, p0..p49.jpg and the fresh leftover";
}

// A new version made of pieces and an open file's bytes from an offset on (a photo's new head and
// its image data): byte for byte the pieces, then the file's bytes to its end, whatever their
// length (none, a few, several steps of the kernel copy), on the disk and on a RAM file system;
// no block is kept past the end, no temporary file left.
TEST(AtomicFileFromAnOpenFile, ThePiecesThenTheFilesBytesExactly) {
  TempDir disk;
  std::vector<fs::path> folders{disk.path};
  std::string shm_pattern = "/dev/shm/lumora-atomic-XXXXXX";
  if (fs::is_directory("/dev/shm") && ::mkdtemp(shm_pattern.data()) != nullptr) folders.emplace_back(shm_pattern);
  std::string source_bytes;
  for (std::uint32_t i = 0; i < (3u << 20) + 4101; ++i) source_bytes.push_back(static_cast<char>((i * 2654435761u) >> 24));
  struct Case {
    std::size_t size, offset;
  };
  const Case cases[] = {{0, 0}, {5, 5}, {5, 1}, {4096, 0}, {(1u << 20) + 3, 4097}, {source_bytes.size(), 262144}};
  for (const auto& folder : folders) {
    const fs::path source = folder / "source.bin", target = folder / "target.jpg";
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} bytes from {}", folder.string(), c.size, c.offset));
      write_file(source, source_bytes.substr(0, c.size));
      write_file(target, "old");
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string_view pieces[] = {"\xFF\xD8", std::string_view("new head, ")};
      const auto done = replace_file_atomically(target, pieces, FileBytesFrom{fd, static_cast<off_t>(c.offset)}, Durability::ordered);
      ::close(fd);
      ASSERT_TRUE(done.has_value()) << done.error();
      const std::string want = std::string("\xFF\xD8new head, ") + source_bytes.substr(std::min(c.offset, c.size), c.size - std::min(c.offset, c.size));
      const std::string got = read_file(target);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, (static_cast<std::uint64_t>(st.st_size) + 8191) / 4096 * 4096 + 65536)
          << "blocks kept past the end";
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"source.bin", "target.jpg"}));
    }
  }
  if (folders.size() > 1) fs::remove_all(folders.back());
}

}  // namespace
}  // namespace lumora::test
