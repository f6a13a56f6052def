// The folder walker's own result: the media files of one walk in walk order, each with its
// metadata, before any entry is made. `collect_scan_entries` makes their entries in that order;
// the library scan sorts the files first and then makes each entry once, in its final place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"

namespace lumora {

/// One folder of a walk as it was listed. Built by the walk, read-only afterwards.
struct WalkedFolder;

/// A media file of a walk: its folder, its name there and its metadata.
struct WalkedFile {
  const WalkedFolder* folder = nullptr;
  std::uint32_t name_at = 0;  ///< where its name begins in the folder's name buffer
  bool plain = true;          ///< a regular file itself, not a link to one
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
};

/// Walks one root as `collect_scan_entries` describes: its media files in walk order, and the
/// walk errors appended to `errors` while it holds fewer than `kMaxWalkErrors` texts. Folders are
/// listed and their files' metadata read on the library's few threads unless debug lines are on
/// (they come out in walk order then, as the walk runs on the calling thread alone).
class FolderWalk {
 public:
  FolderWalk(const std::filesystem::path& root, std::size_t max_depth, std::vector<std::string>& errors);
  ~FolderWalk();
  FolderWalk(FolderWalk&&) noexcept;
  FolderWalk& operator=(FolderWalk&&) noexcept;

  /// The media files in walk order; they point into this walk, which must outlive them.
  const std::vector<WalkedFile>& files() const { return files_; }
  /// The same, taken out of the walk (which still holds their names).
  std::vector<WalkedFile> take_files() { return std::move(files_); }

 private:
  std::unique_ptr<WalkedFolder> top_;  // the root's folder, or a holder of the root file's name
  std::vector<WalkedFile> files_;
};

/// The file's path text as an entry holds it (`text_of` the folder's text and the name).
std::string walked_path_text(const WalkedFile& file);

/// The order in which the scan lists the files, as indexes into `files`: newest first, equal
/// times in their order in `files`, and of neighbours whose path texts are equal only the first.
std::vector<std::uint32_t> newest_first_order(const std::vector<WalkedFile>& files);

/// The entries of the files, in the given order (indexes into `files`), or in the files' own
/// order without one. Made on the library's threads when there are many.
std::vector<ImageEntry> make_walked_entries(const std::vector<WalkedFile>& files,
                                            const std::vector<std::uint32_t>* order = nullptr);

}  // namespace lumora
