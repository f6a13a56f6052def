// The EXIF block editor: old bytes stay where they are, changed directories and grown values go
// after the old data (into the block's free space when that would pass its limit), and only
// pointers change.
#include "metadata/tiff_block.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumora {

namespace {

constexpr std::uint16_t exif_pointer = 0x8769, gps_pointer = 0x8825, interop_pointer = 0xA005;
/// More entries than any real directory holds: a count above it means the bytes are no directory.
constexpr std::uint32_t max_entries = 1000;

const char* dir_name(TiffDir dir) {
  switch (dir) {
    case TiffDir::ifd0: return "IFD0";
    case TiffDir::exif: return "Exif";
    case TiffDir::gps: return "GPS";
    case TiffDir::interop: return "interoperability";
    case TiffDir::ifd1: return "IFD1";
  }
  return "?";
}

void pad_even(std::string& out) {
  if (out.size() % 2 != 0) out.push_back('\0');
}

/// The SHORT or LONG numbers of an entry; none for another type.
std::vector<std::uint32_t> unsigned_values(const TiffEntry& e, bool little) {
  std::vector<std::uint32_t> out;
  const std::uint32_t size = tiff_type_size(e.type);
  if (size != 2 && size != 4) return out;
  for (std::size_t at = 0; at + size <= e.value.size(); at += size) {
    const auto* b = reinterpret_cast<const unsigned char*>(e.value.data()) + at;
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < size; ++k) v |= std::uint32_t{b[little ? k : size - 1 - k]} << (8 * k);
    out.push_back(v);
  }
  return out;
}

/// A run of zeros at least this long that nothing the editor reads points at is padding a block
/// laid out into its free space may take; a shorter one may be the value of something it does not
/// read (a maker note's own offsets, a directory it does not follow) that happens to be zero.
constexpr std::uint64_t min_padding_run = 64;

/// Where thumbnail or strip data lies: its offsets' tag and its lengths' tag.
constexpr std::pair<std::uint16_t, std::uint16_t> data_tags[] = {{0x0201, 0x0202}, {0x0111, 0x0117}};

}  // namespace

std::uint32_t tiff_type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

std::uint16_t TiffBlock::u16(std::size_t at) const {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data()) + at;
  return little_ ? static_cast<std::uint16_t>(b[0] | (b[1] << 8)) : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t TiffBlock::u32(std::size_t at) const {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data()) + at;
  return little_ ? (std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24))
                 : ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

void TiffBlock::put16(std::string& out, std::size_t at, std::uint16_t v) const {
  out[at + (little_ ? 0 : 1)] = static_cast<char>(v & 0xFF);
  out[at + (little_ ? 1 : 0)] = static_cast<char>(v >> 8);
}

void TiffBlock::put32(std::string& out, std::size_t at, std::uint32_t v) const {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(little_ ? i : 3 - i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string TiffBlock::bytes32(std::uint32_t v) const {
  std::string out(4, '\0');
  put32(out, 0, v);
  return out;
}

std::expected<TiffBlock::Dir, std::string> TiffBlock::read_dir(std::uint32_t offset, std::string_view name) const {
  const std::uint64_t size = bytes_.size();
  if (offset < 8 || std::uint64_t{offset} + 2 > size)
    return std::unexpected(fmt::format("the EXIF block's {} directory lies outside it", name));
  const std::uint32_t n = u16(offset);
  if (n > max_entries || std::uint64_t{offset} + 2 + 12ull * n > size)
    return std::unexpected(fmt::format("the EXIF block's {} directory lies outside it", name));
  Dir dir;
  dir.offset = offset;
  const std::uint64_t link = std::uint64_t{offset} + 2 + 12ull * n;
  dir.next = link + 4 <= size ? u32(link) : 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t at = offset + 2 + 12 * i;
    Slot slot;
    slot.entry.tag = u16(at);
    slot.entry.type = u16(at + 2);
    slot.entry.count = u32(at + 4);
    slot.old = Old{slot.entry.type, slot.entry.count, at, bytes_.substr(at + 8, 4)};
    const std::uint64_t bytes = std::uint64_t{tiff_type_size(slot.entry.type)} * slot.entry.count;
    if (bytes <= 4) {
      slot.entry.value = bytes_.substr(at + 8, bytes);
    } else if (const std::uint32_t where = u32(at + 8); std::uint64_t{where} + bytes <= size) {
      slot.entry.value = bytes_.substr(where, bytes);
    }
    dir.slots.push_back(std::move(slot));
  }
  std::stable_sort(dir.slots.begin(), dir.slots.end(), [](const Slot& a, const Slot& b) { return a.entry.tag < b.entry.tag; });
  return dir;
}

std::expected<TiffBlock, std::string> TiffBlock::parse(std::string bytes) {
  TiffBlock block;
  block.bytes_ = std::move(bytes);
  const std::string& b = block.bytes_;
  if (b.size() < 8 || !((b.compare(0, 4, "II*\0", 4) == 0) || (b.compare(0, 4, "MM\0*", 4) == 0)))
    return std::unexpected(std::string("the EXIF block has no valid TIFF header"));
  block.little_ = b[0] == 'I';
  auto ifd0 = block.read_dir(block.u32(4), "IFD0");
  if (!ifd0) return std::unexpected(ifd0.error());
  block.dirs_[TiffDir::ifd0] = std::move(*ifd0);
  const auto sub = [&](TiffDir parent, std::uint16_t tag, TiffDir child) -> std::expected<void, std::string> {
    const Slot* pointer = block.find(parent, tag);
    if (pointer == nullptr) return {};
    if (pointer->entry.value.size() != 4)
      return std::unexpected(fmt::format("the EXIF block's {} pointer is no offset", dir_name(child)));
    auto dir = block.read_dir(block.u32(pointer->old->at + 8), dir_name(child));
    if (!dir) return std::unexpected(dir.error());
    block.dirs_[child] = std::move(*dir);
    return {};
  };
  for (const auto& [parent, tag, child] : {std::tuple{TiffDir::ifd0, exif_pointer, TiffDir::exif},
                                           std::tuple{TiffDir::ifd0, gps_pointer, TiffDir::gps},
                                           std::tuple{TiffDir::exif, interop_pointer, TiffDir::interop}}) {
    if (auto ok = sub(parent, tag, child); !ok) return std::unexpected(ok.error());
  }
  // A next link that leads nowhere readable is left as it is: nothing of ours goes there.
  if (const std::uint32_t next = block.dirs_[TiffDir::ifd0].next; next != 0) {
    if (auto ifd1 = block.read_dir(next, "IFD1")) block.dirs_[TiffDir::ifd1] = std::move(*ifd1);
  }
  // Two directories on the same bytes are a loop of pointers (or a damaged one): an edit of one
  // would change the other.
  for (auto one = block.dirs_.begin(); one != block.dirs_.end(); ++one) {
    const std::uint64_t one_at = *one->second.offset, one_end = one_at + 2 + 12ull * one->second.slots.size() + 4;
    for (auto other = std::next(one); other != block.dirs_.end(); ++other) {
      const std::uint64_t other_at = *other->second.offset, other_end = other_at + 2 + 12ull * other->second.slots.size() + 4;
      if (one_at < other_end && other_at < one_end)
        return std::unexpected(fmt::format("the EXIF block's {} and {} directories lie on the same bytes (a loop of pointers)",
                                           dir_name(one->first), dir_name(other->first)));
    }
  }
  block.old_dirs_ = block.dirs_;
  return block;
}

bool TiffBlock::has_dir(TiffDir dir) const { return dirs_.contains(dir); }

const TiffBlock::Slot* TiffBlock::find(TiffDir dir, std::uint16_t tag) const {
  const auto d = dirs_.find(dir);
  if (d == dirs_.end()) return nullptr;
  for (const auto& s : d->second.slots) {
    if (s.entry.tag == tag) return &s;
  }
  return nullptr;
}

std::optional<TiffEntry> TiffBlock::entry(TiffDir dir, std::uint16_t tag) const {
  const Slot* s = find(dir, tag);
  if (s == nullptr) return std::nullopt;
  return s->entry;
}

TiffBlock::Dir& TiffBlock::ensure(TiffDir dir) {
  if (auto it = dirs_.find(dir); it != dirs_.end()) return it->second;
  Dir fresh;
  fresh.reshaped = true;
  dirs_[dir] = std::move(fresh);
  // The parent gets a pointer entry; finish() fills in where the directory went.
  if (dir == TiffDir::exif) set(TiffDir::ifd0, exif_pointer, tiff_type::long_, 1, bytes32(0));
  if (dir == TiffDir::gps) set(TiffDir::ifd0, gps_pointer, tiff_type::long_, 1, bytes32(0));
  if (dir == TiffDir::interop) set(TiffDir::exif, interop_pointer, tiff_type::long_, 1, bytes32(0));
  return dirs_[dir];
}

void TiffBlock::set(TiffDir dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string value) {
  Dir& d = ensure(dir);
  auto it = std::lower_bound(d.slots.begin(), d.slots.end(), tag, [](const Slot& s, std::uint16_t t) { return s.entry.tag < t; });
  if (it == d.slots.end() || it->entry.tag != tag) {
    it = d.slots.insert(it, Slot{});
    it->entry.tag = tag;
    d.reshaped = true;
  }
  it->entry.type = type;
  it->entry.count = count;
  it->entry.value = std::move(value);
  it->changed = true;
}

void TiffBlock::set_ascii(TiffDir dir, std::uint16_t tag, std::string_view text) {
  std::string value(text);
  value.push_back('\0');
  const auto count = static_cast<std::uint32_t>(value.size());
  set(dir, tag, tiff_type::ascii, count, std::move(value));
}

void TiffBlock::set_rationals(TiffDir dir, std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
  std::string value;
  for (const auto& [n, d] : values) value += bytes32(n) + bytes32(d);
  set(dir, tag, tiff_type::rational, static_cast<std::uint32_t>(values.size()), std::move(value));
}

void TiffBlock::set_unsigned(TiffDir dir, std::uint16_t tag, std::uint32_t value) {
  const Slot* s = find(dir, tag);
  // A LONG stays LONG; any other stored type (SHORT, or a BYTE some writers use) becomes the
  // standard SHORT where the value fits.
  if (value <= 0xFFFF && (s == nullptr || s->entry.type != tiff_type::long_)) {
    std::string v(2, '\0');
    put16(v, 0, static_cast<std::uint16_t>(value));
    set(dir, tag, tiff_type::short_, 1, std::move(v));
  } else {
    set(dir, tag, tiff_type::long_, 1, bytes32(value));
  }
}

void TiffBlock::remove(TiffDir dir, std::uint16_t tag) {
  const auto d = dirs_.find(dir);
  if (d == dirs_.end()) return;
  const auto removed = std::erase_if(d->second.slots, [&](const Slot& s) { return s.entry.tag == tag; });
  if (removed > 0) d->second.reshaped = true;
}

void TiffBlock::remove_gps() {
  dirs_.erase(TiffDir::gps);
  remove(TiffDir::ifd0, gps_pointer);
}

void TiffBlock::remove_ifd1() {
  if (dirs_.erase(TiffDir::ifd1) > 0) unlink_ifd1_ = true;
}

std::vector<TiffBlock::Claim> TiffBlock::claims_of(TiffDir which, const Dir& dir) const {
  std::vector<Claim> out;
  const std::uint64_t size = bytes_.size();
  const std::uint64_t table_at = *dir.offset;
  out.push_back({table_at, std::min<std::uint64_t>(size, table_at + 2 + 12ull * dir.slots.size() + 4), which, Claim::Kind::table, 0});
  for (const auto& s : dir.slots) {
    const std::uint64_t bytes = std::uint64_t{tiff_type_size(s.old->type)} * s.old->count;
    if (bytes <= 4) continue;
    const std::uint64_t where = u32(s.old->at + 8);
    if (where + bytes <= size) out.push_back({where, where + bytes, which, Claim::Kind::value, s.entry.tag});
  }
  for (const auto& [start_tag, length_tag] : data_tags) {
    const auto start = std::find_if(dir.slots.begin(), dir.slots.end(), [&](const Slot& s) { return s.entry.tag == start_tag; });
    const auto length = std::find_if(dir.slots.begin(), dir.slots.end(), [&](const Slot& s) { return s.entry.tag == length_tag; });
    if (start == dir.slots.end() || length == dir.slots.end()) continue;
    const auto starts = unsigned_values(start->entry, little_), lengths = unsigned_values(length->entry, little_);
    for (std::size_t i = 0; i < std::min(starts.size(), lengths.size()); ++i) {
      const std::uint64_t end = std::uint64_t{starts[i]} + lengths[i];
      if (lengths[i] > 0 && end <= size) out.push_back({starts[i], end, which, Claim::Kind::data, start_tag});
    }
  }
  return out;
}

bool TiffBlock::rewritten(TiffDir which) const {
  const auto d = dirs_.find(which);
  if (which == TiffDir::ifd1 || d == dirs_.end()) return false;
  if (!d->second.offset || d->second.reshaped) return true;
  return std::any_of(d->second.slots.begin(), d->second.slots.end(), [](const Slot& s) {
    return s.changed && !(s.old && s.old->type == s.entry.type && s.old->count == s.entry.count);
  });
}

bool TiffBlock::still_held(const Claim& claim, bool tables_released) const {
  const auto d = dirs_.find(claim.dir);
  if (d == dirs_.end()) return false;
  // A directory written anew leaves its old table unread but in place: it is not ours to clear,
  // unless the block needs its room.
  if (claim.kind == Claim::Kind::table) return !(tables_released && rewritten(claim.dir));
  const auto held = [&](std::uint16_t tag, bool patched_counts) {
    const Slot* s = find(claim.dir, tag);
    if (s == nullptr || !s->old) return false;
    if (!s->changed) return true;
    return patched_counts && s->old->type == s->entry.type && s->old->count == s->entry.count;
  };
  // A value patched where it stands keeps its place (with new bytes).
  if (claim.kind == Claim::Kind::value) return held(claim.tag, true);
  // Thumbnail or strip data stays pointed at while both its tags stay as they were.
  for (const auto& [start_tag, length_tag] : data_tags) {
    if (claim.tag == start_tag) return held(start_tag, false) && held(length_tag, false);
  }
  return true;
}

void TiffBlock::split_claims(bool tables_released, std::vector<Claim>& held, std::vector<Claim>& released) const {
  std::vector<Claim> gone;
  for (const auto& [which, dir] : old_dirs_) {
    for (const Claim& c : claims_of(which, dir)) (still_held(c, tables_released) ? held : gone).push_back(c);
  }
  for (const Claim& r : gone) {
    const bool shared = std::any_of(held.begin(), held.end(), [&](const Claim& h) { return h.begin < r.end && r.begin < h.end; });
    if (!shared) released.push_back(r);
  }
}

void TiffBlock::zero_released(std::string& out, bool tables_released) const {
  std::vector<Claim> held, released;
  split_claims(tables_released, held, released);
  for (const Claim& r : released)
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(r.begin), out.begin() + static_cast<std::ptrdiff_t>(r.end), '\0');
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> TiffBlock::free_runs(const std::string& out, std::size_t max_size) const {
  std::vector<Claim> held, released;
  split_claims(true, held, released);
  const std::uint64_t size = out.size();
  // 0 unknown, 1 free, 2 taken: the header and everything still pointed at is taken.
  std::vector<char> state(size, 0);
  const auto mark = [&](std::uint64_t begin, std::uint64_t end, char to) {
    std::fill(state.begin() + static_cast<std::ptrdiff_t>(begin), state.begin() + static_cast<std::ptrdiff_t>(end), to);
  };
  mark(0, std::min<std::uint64_t>(8, size), 2);
  for (const Claim& h : held) mark(h.begin, h.end, 2);
  for (const Claim& r : released) {
    if (r.begin >= 8) mark(r.begin, r.end, 1);
  }
  for (std::uint64_t at = 0; at < size;) {
    if (state[at] == 2 || out[at] != '\0') {
      ++at;
      continue;
    }
    std::uint64_t end = at;
    while (end < size && state[end] != 2 && out[end] == '\0') ++end;
    if (end - at >= min_padding_run) mark(at, end, 1);
    at = end;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t at = 0; at < size;) {
    if (state[at] != 1) {
      ++at;
      continue;
    }
    std::uint64_t end = at;
    while (end < size && state[end] == 1) ++end;
    runs.emplace_back(at, end);
    at = end;
  }
  // What ends the block may grow past its end, up to the limit.
  if (!runs.empty() && runs.back().second == size) {
    runs.back().second = std::max<std::uint64_t>(size, max_size);
  } else if (size < max_size) {
    runs.emplace_back(size, max_size);
  }
  return runs;
}

std::expected<std::optional<std::string>, std::string> TiffBlock::lay_out(std::size_t max_size, bool fit) const {
  std::string out = bytes_;
  zero_released(out, fit);
  auto runs = fit ? free_runs(out, max_size) : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  // Writes `bytes` anew with at least `room` bytes of the block from their start on: after the
  // old data, or into the first free run that holds them at an even offset (inside the old block
  // the room may run on over what follows the run; at its end the block grows by it).
  const auto place = [&](std::string_view bytes, std::uint64_t room) -> std::optional<std::uint32_t> {
    std::uint64_t at = 0;
    if (!fit) {
      pad_even(out);
      at = out.size();
    } else {
      const auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) {
        const std::uint64_t even = r.first + (r.first & 1);
        return even + bytes.size() <= r.second && even + room <= std::max<std::uint64_t>(r.second, bytes_.size());
      });
      if (run == runs.end()) return std::nullopt;
      at = run->first + (run->first & 1);
      run->first = at + bytes.size();
    }
    if (out.size() < at + room) out.resize(at + room, '\0');
    out.replace(at, bytes.size(), bytes);
    return static_cast<std::uint32_t>(at);
  };
  std::map<TiffDir, Dir> dirs = dirs_;
  const auto pointer_of = [](TiffDir dir) -> std::optional<std::pair<TiffDir, std::uint16_t>> {
    if (dir == TiffDir::exif) return std::pair{TiffDir::ifd0, exif_pointer};
    if (dir == TiffDir::gps) return std::pair{TiffDir::ifd0, gps_pointer};
    if (dir == TiffDir::interop) return std::pair{TiffDir::exif, interop_pointer};
    return std::nullopt;
  };
  // Children before parents, so that a parent sees where its children went.
  for (const TiffDir which : {TiffDir::interop, TiffDir::gps, TiffDir::exif, TiffDir::ifd0}) {
    const auto found = dirs.find(which);
    if (found == dirs.end()) continue;
    Dir& d = found->second;
    const bool ifd0_unlinks = which == TiffDir::ifd0 && unlink_ifd1_;
    const auto same_shape = [](const Slot& s) { return s.old && s.old->type == s.entry.type && s.old->count == s.entry.count; };
    const bool rewrite = rewritten(which);
    // Values that keep their type and count are patched where they stand.
    std::vector<std::string> fields(d.slots.size());
    for (std::size_t i = 0; i < d.slots.size(); ++i) {
      const Slot& s = d.slots[i];
      if (!s.changed || !same_shape(s)) continue;
      if (s.entry.value.size() > 4) {
        const std::uint64_t where = u32(s.old->at + 8);
        if (where < 8 || where + s.entry.value.size() > bytes_.size())
          return std::unexpected(fmt::format("the EXIF block's {} entry 0x{:04X} points outside the block", dir_name(which), s.entry.tag));
        out.replace(where, s.entry.value.size(), s.entry.value);
        fields[i] = s.old->field;
      } else {
        fields[i] = s.entry.value + std::string(4 - s.entry.value.size(), '\0');
        if (!rewrite) out.replace(s.old->at + 8, 4, fields[i]);
      }
    }
    std::uint32_t at = 0;
    if (rewrite) {
      for (std::size_t i = 0; i < d.slots.size(); ++i) {
        const Slot& s = d.slots[i];
        if (!fields[i].empty()) continue;
        if (!s.changed && s.old) {
          fields[i] = s.old->field;
        } else if (s.entry.value.size() <= 4) {
          fields[i] = s.entry.value + std::string(4 - s.entry.value.size(), '\0');
        } else {
          const auto value_at = place(s.entry.value, s.entry.value.size());
          if (!value_at) return std::nullopt;
          fields[i] = bytes32(*value_at);
        }
      }
      std::string dir(2 + 12 * d.slots.size() + 4, '\0');
      put16(dir, 0, static_cast<std::uint16_t>(d.slots.size()));
      for (std::size_t i = 0; i < d.slots.size(); ++i) {
        const TiffEntry& e = d.slots[i].entry;
        put16(dir, 2 + 12 * i, e.tag);
        put16(dir, 4 + 12 * i, e.type);
        put32(dir, 6 + 12 * i, e.count);
        dir.replace(10 + 12 * i, 4, fields[i]);
      }
      const std::uint32_t next = ifd0_unlinks ? 0 : d.next;
      put32(dir, dir.size() - 4, next);
      // Readers that take the next directory's room from IFD0's (exiftool among them) read the
      // rest of the block from IFD0 on as all there is of IFD1 too: a rewritten IFD0 is followed
      // by at least as many bytes as IFD1's table, or IFD1 reads as cut short.
      std::uint64_t room = dir.size();
      if (which == TiffDir::ifd0 && next != 0 && std::uint64_t{next} + 2 <= bytes_.size())
        room = std::max<std::uint64_t>(room, 2 + 12ull * u16(next));
      const auto dir_at = place(dir, room);
      if (!dir_at) return std::nullopt;
      at = *dir_at;
    } else if (ifd0_unlinks) {
      const std::size_t link = *d.offset + 2 + 12 * std::size_t{u16(*d.offset)};
      if (link + 4 > bytes_.size()) return std::unexpected(std::string("the EXIF block's IFD0 directory has no room for its link"));
      put32(out, link, 0);
    }
    if (!rewrite) continue;
    if (which == TiffDir::ifd0) {
      put32(out, 4, at);
    } else if (const auto parent = pointer_of(which)) {
      // The parent's pointer entry keeps its type (LONG or IFD) and takes the new offset.
      Dir& p = dirs[parent->first];
      for (auto& s : p.slots) {
        if (s.entry.tag != parent->second) continue;
        s.entry.value = bytes32(at);
        s.changed = true;
      }
    }
  }
  return out;
}

std::expected<std::string, std::string> TiffBlock::finish(std::size_t max_size) const {
  auto appended = lay_out(max_size, false);
  if (!appended) return std::unexpected(appended.error());
  if ((*appended)->size() <= max_size) return std::move(**appended);
  // Only a block that would pass its limit is laid out into its own free space: the layout after
  // the old data leaves every old byte, padding included, where it was.
  auto fitted = lay_out(max_size, true);
  if (!fitted) return std::unexpected(fitted.error());
  if (*fitted && (*fitted)->size() <= max_size) return std::move(**fitted);
  return std::unexpected(fmt::format("the EXIF block would be {} bytes, more than a JPEG segment holds", (*appended)->size()));
}

}  // namespace lumora
