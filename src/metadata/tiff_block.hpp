// The EXIF block editor inside the folder: changes single tags of a TIFF-structured block while
// every byte already in it stays where it is, so offsets that count from the TIFF header (maker
// notes, previews, thumbnails) stay true for every maker.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

/// The directories of the primary image, its Exif and GPS sub-directories, the interoperability
/// directory of the Exif one, and the thumbnail's (IFD1).
enum class TiffDir { ifd0, exif, gps, interop, ifd1 };

/// TIFF field types by number.
namespace tiff_type {
inline constexpr std::uint16_t byte = 1, ascii = 2, short_ = 3, long_ = 4, rational = 5, undefined = 7, srational = 10;
}

/// One directory entry as read: tag, type, count and the value's bytes in the block's byte order.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string value;  ///< the value's bytes (inline or out of line)
};

/// Edits the tags of a TIFF block (from its byte-order mark on). Unchanged bytes never move:
/// values that keep their type and count are patched where they are; a directory that gains,
/// loses or grows an entry is written anew after the old data (or, when that would pass the size
/// limit, into the block's free space), and only the pointers to it change (the header's IFD0
/// offset, the Exif, GPS and interoperability pointer entries, the next-IFD link). The old bytes
/// of a value that goes or moves (a removed or shortened text, a stripped position, a dropped
/// thumbnail) are zeroed where nothing else of the block points at them.
class TiffBlock {
 public:
  /// Fails with a text when the bytes are no TIFF block whose directories lie inside it apart
  /// from one another (two directories on the same bytes: a loop of pointers).
  static std::expected<TiffBlock, std::string> parse(std::string bytes);

  bool little_endian() const { return little_; }
  bool has_dir(TiffDir dir) const;
  /// The entry of that tag, as it stands after the edits so far.
  std::optional<TiffEntry> entry(TiffDir dir, std::uint16_t tag) const;

  /// Sets a tag (replacing one that is there); the directory is made when it is missing (the
  /// Exif, GPS or interoperability one; IFD0 always exists). `value` is in the block's order.
  void set(TiffDir dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string value);
  void set_ascii(TiffDir dir, std::uint16_t tag, std::string_view text);  ///< the terminating NUL added
  void set_rationals(TiffDir dir, std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values);
  /// A SHORT or LONG value: a stored LONG stays LONG, any other stored type becomes SHORT where
  /// the number fits; a number past 65535 is LONG.
  void set_unsigned(TiffDir dir, std::uint16_t tag, std::uint32_t value);
  void remove(TiffDir dir, std::uint16_t tag);

  /// Drops the GPS pointer and the GPS directory; its old bytes are zeroed.
  void remove_gps();
  /// Unlinks IFD1; its directory, its values and the thumbnail data it points at are zeroed.
  void remove_ifd1();

  /// The edited block; fails when it would be larger than `max_size` bytes, or when a value to
  /// patch where it stands lies outside the block. What is written anew goes after the old data;
  /// only when that would pass `max_size` does it go into the block's free space instead (zero
  /// padding nothing points at, and the bytes the edit releases), so a block that is full but for
  /// its padding still takes the edit.
  std::expected<std::string, std::string> finish(std::size_t max_size) const;

 private:
  /// What an entry was in the old block.
  struct Old {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t at = 0;  ///< where its 12 bytes stand
    std::string field;     ///< its four value-or-offset bytes
  };
  struct Slot {
    TiffEntry entry;
    std::optional<Old> old;  ///< none for a new entry
    bool changed = false;
  };
  struct Dir {
    std::optional<std::uint32_t> offset;  ///< where the directory stands in the old block
    std::vector<Slot> slots;              ///< sorted by tag
    std::uint32_t next = 0;               ///< the next-IFD link as read
    bool reshaped = false;                ///< an entry added or removed
  };

  std::uint16_t u16(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;
  void put16(std::string& out, std::size_t at, std::uint16_t v) const;
  void put32(std::string& out, std::size_t at, std::uint32_t v) const;
  std::string bytes32(std::uint32_t v) const;
  std::expected<Dir, std::string> read_dir(std::uint32_t offset, std::string_view name) const;
  Dir& ensure(TiffDir dir);
  const Slot* find(TiffDir dir, std::uint16_t tag) const;

  /// Bytes of the old block something points at: a directory's table, an entry's value, the
  /// data of a thumbnail or strips.
  struct Claim {
    std::uint64_t begin = 0, end = 0;
    TiffDir dir = TiffDir::ifd0;
    enum class Kind { table, value, data } kind = Kind::value;
    std::uint16_t tag = 0;  ///< the entry's; the offsets' tag for data; 0 for the table
  };
  std::vector<Claim> claims_of(TiffDir which, const Dir& dir) const;
  /// True when the directory is written anew (it is new, gains or loses an entry, or an entry
  /// changes type or count); IFD1 never is.
  bool rewritten(TiffDir which) const;
  /// True when the old claim is still pointed at after the edits; with `tables_released` the old
  /// table of a directory written anew is not.
  bool still_held(const Claim& claim, bool tables_released) const;
  /// The old claims still pointed at, and those released that no held claim overlaps.
  void split_claims(bool tables_released, std::vector<Claim>& held, std::vector<Claim>& released) const;
  /// Zeroes in `out` the old bytes no longer pointed at, where no held claim overlaps them.
  void zero_released(std::string& out, bool tables_released) const;
  /// The runs of `out` (released and zeroed) that new bytes may take: released bytes and long
  /// runs of zeros that nothing held covers; the run that reaches the block's end goes on to
  /// `max_size`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free_runs(const std::string& out, std::size_t max_size) const;
  /// The edits laid out, what is written anew after the old data or, with `fit`, into the free
  /// runs; none when with `fit` a piece finds no run that holds it.
  std::expected<std::optional<std::string>, std::string> lay_out(std::size_t max_size, bool fit) const;

  std::string bytes_;
  bool little_ = true;
  std::map<TiffDir, Dir> dirs_;
  std::map<TiffDir, Dir> old_dirs_;  ///< the directories as parsed
  bool unlink_ifd1_ = false;
};

/// The size in bytes of one value of a TIFF type; 0 for a type outside the TIFF table.
std::uint32_t tiff_type_size(std::uint16_t type);

}  // namespace lumora
