// The three hash cache files: their place, the strict reader (object or three-value array
// entries; any error empties the map), the compact writer, and atomic saving.
#include "similar/similar.hpp"
#include "shell/json_text.hpp"

#include <charconv>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

using Json = nlohmann::json;

/// Which member of an entry a value belongs to.
enum class Field { first, mtime, size, ignored };

/// The SAX reader of one cache file. `Entry` is DHashCacheEntry (first member "hash", a number)
/// or Sha256CacheEntry (first member "sha256", an array of 32 bytes). Returning false stops the
/// parse, which makes the whole file count as empty.
template <class Entry>
class CacheReader : public nlohmann::json_sax<Json> {
 public:
  // Chooses at compile time whether the first member is a byte array or a single number.
  static constexpr bool kBytes = std::is_same_v<Entry, Sha256CacheEntry>;
  // Receives an entry only in commit(), once all three members are in; after a failed parse the
  // caller drops the whole map.
  std::unordered_map<std::string, Entry> out;
  bool marked_ = false;  ///< the text read holds the stand-ins of byte escapes

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  // Negative numbers fit no member, so they pass only where any value would be ignored.
  bool number_integer(number_integer_t v) override { return v >= 0 ? number(static_cast<std::uint64_t>(v)) : other(); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }

  // Opens the top object, then an entry, or begins skipping. For {"k":{"x":{"y":{}}}} level_ goes
  // 0, 1, 2; the unknown "x" sets skip_ to 1, "y" raises it to 2, and the closing braces bring it
  // back to 0 with level_ still 2.
  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (level_ == 0) return level_ = 1, true;
    if (level_ == 1) return begin_entry(false);
    if (level_ == 2 && current() == Field::ignored) return skip_ = 1, true;
    return false;
  }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (level_ == 1) {
      // Held until commit(), since the entry's values arrive only after its key.
      key_ = std::move(name);
      if (marked_) shell::restore_json_bytes(key_);
      return true;
    }
    if (level_ != 2 || array_form_) return false;
    Field f = Field::ignored;
    if (name == (kBytes ? "sha256" : "hash")) f = Field::first;
    else if (name == "mtime") f = Field::mtime;
    else if (name == "size") f = Field::size;
    if (f != Field::ignored) {
      // Only the three known members are refused when repeated; an unknown one may occur again.
      if (seen_[static_cast<int>(f)]) return false;  // a repeated member
    }
    field_ = f;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (level_ == 2 && !array_form_) return commit();
    if (level_ == 1) return level_ = 0, true;
    return false;
  }
  // An array directly under a key is an entry in array form. Within an entry, an array is either
  // the 32 hash bytes, which moves to level 3, or the value of an unknown member, which is
  // skipped.
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (level_ == 1) return begin_entry(true);
    if (level_ == 2) {
      const Field f = current();
      if (f == Field::ignored && !array_form_) return skip_ = 1, true;
      if (kBytes && f == Field::first) return level_ = 3, byte_count_ = 0, true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    if (level_ == 3) {
      // A shorter hash is refused here, a longer one already in number() at its 33rd byte.
      if (byte_count_ != 32) return false;
      level_ = 2;
      return mark(Field::first);
    }
    if (level_ == 2 && array_form_) return index_ == 3 && commit();
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  /// The member the next value fills: by position in the array form, by name in the object form.
  Field current() const {
    if (!array_form_) return field_;
    // The cast relies on Field listing first, mtime and size in the order of the array form;
    // reordering the enum would change how files are read.
    return index_ < 3 ? static_cast<Field>(index_) : Field::ignored;
  }
  // Clears everything the previous entry left behind, so that an incomplete entry cannot pass
  // commit() on older values.
  bool begin_entry(bool array) {
    level_ = 2;
    array_form_ = array;
    index_ = 0;
    field_ = Field::ignored;
    seen_[0] = seen_[1] = seen_[2] = false;
    entry_ = Entry{};
    return true;
  }
  // Records that a member is filled; in the array form this also moves on to the next position, so
  // [5,7,9] gives hash 5, mtime 7, size 9.
  bool mark(Field f) {
    seen_[static_cast<int>(f)] = true;
    if (array_form_) ++index_;
    return true;
  }
  bool number(std::uint64_t v) {
    if (skip_ > 0) return true;
    if (level_ == 3) {
      if (v > 255 || byte_count_ >= 32) return false;
      if constexpr (kBytes) entry_.sha256[byte_count_] = static_cast<std::uint8_t>(v);
      ++byte_count_;
      return true;
    }
    if (level_ != 2) return false;
    const Field f = current();
    // A number under an unknown name is ignored, but a surplus number in the array form fails the
    // parse.
    if (f == Field::ignored) return !array_form_;
    if (f == Field::first) {
      if constexpr (kBytes) return false;
      else entry_.hash = v;
    } else if (f == Field::mtime) {
      entry_.mtime = v;
    } else {
      entry_.size = v;
    }
    return mark(f);
  }
  // Values that are not usable numbers are tolerated only inside a skipped value or as the value
  // of an unknown member; elsewhere they end the parse.
  bool other() { return skip_ > 0 || (level_ == 2 && !array_form_ && field_ == Field::ignored); }
  bool commit() {
    if (!(seen_[0] && seen_[1] && seen_[2])) return false;
    // When a file repeats a key, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(key_), entry_);
    // A moved-from string has no specified content, so it is emptied explicitly.
    key_.clear();
    level_ = 1;
    return true;
  }

  int level_ = 0;  // 0 outside, 1 in the top object, 2 in an entry, 3 in a sha256 array
  int skip_ = 0;   // depth inside an ignored member's nested value
  bool array_form_ = false;
  int index_ = 0;
  Field field_ = Field::ignored;
  bool seen_[3] = {false, false, false};
  std::size_t byte_count_ = 0;
  std::string key_;
  Entry entry_{};
};

template <class Entry>
std::unordered_map<std::string, Entry> parse_cache(std::string_view bytes) {
  CacheReader<Entry> reader;
  // A key is a file's identity, whose bytes need not be UTF-8.
  const auto readable = shell::sax_readable_json_text(bytes);
  reader.marked_ = readable.has_value();
  // The view may point into `readable`, which must therefore outlive the parse.
  const std::string_view text = readable ? std::string_view(*readable) : bytes;
  // Entries already committed are discarded as well, so a damaged file never yields a partial
  // cache. Empty text is not valid JSON and ends here too.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return {};
  return std::move(reader.out);
}

// A file that is missing, empty or cut short while reading gives an empty string, which the parser
// turns into an empty cache. Opening at the end lets tellg() report the size; a failure there is
// -1 and caught by the same test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = in.tellg();
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return {};
  return bytes;
}

void append_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, end);
}

// Keys of ASCII letters and digits need no escaping and are copied directly; an empty key also
// counts as plain and becomes "". Others go through the JSON string writer.
void append_key(std::string& out, const std::string& key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (plain) {
    out.push_back('"');
    out.append(key);
    out.push_back('"');
  } else {
    shell::append_json_string(out, key);
  }
}

std::filesystem::path cache_file(shell::App& app, const char* name) {
  auto data = app.local_data_dir();
  // The empty path is the signal the callers rely on: loading then reads nothing, and saving is
  // skipped.
  if (!data || !data->is_absolute()) return {};  // no data folder: no cache file
  return *data / name;
}

}  // namespace

DHashCache parse_dhash_cache(std::string_view bytes) { return parse_cache<DHashCacheEntry>(bytes); }
Sha256Cache parse_sha256_cache(std::string_view bytes) { return parse_cache<Sha256CacheEntry>(bytes); }

std::string serialize_dhash_cache(const DHashCache& cache) {
  std::string out = "{";
  out.reserve(cache.size() * 120 + 2);
  for (const auto& [key, entry] : cache) {
    // Only the opening brace is present before the first entry, so a length above 1 means a comma
    // is due. One entry comes out as {"ab":{"hash":5,"mtime":7,"size":9}}.
    if (out.size() > 1) out += ',';
    append_key(out, key);
    out += ":{\"hash\":";
    append_number(out, entry.hash);
    out += ",\"mtime\":";
    append_number(out, entry.mtime);
    out += ",\"size\":";
    append_number(out, entry.size);
    out += '}';
  }
  out += '}';
  return out;
}

std::string serialize_sha256_cache(const Sha256Cache& cache) {
  std::string out = "{";
  // Sized for the byte list, which takes at most 32 × 3 digits and 31 commas, 127 characters,
  // before the key and the other members.
  out.reserve(cache.size() * 220 + 2);
  for (const auto& [key, entry] : cache) {
    if (out.size() > 1) out += ',';
    append_key(out, key);
    out += ":{\"sha256\":[";
    for (std::size_t i = 0; i < entry.sha256.size(); ++i) {
      if (i > 0) out += ',';
      append_number(out, entry.sha256[i]);
    }
    out += "],\"mtime\":";
    append_number(out, entry.mtime);
    out += ",\"size\":";
    append_number(out, entry.size);
    out += '}';
  }
  out += '}';
  return out;
}

std::filesystem::path dhash_cache_path(shell::App& app) { return cache_file(app, "dhash_cache.json"); }
std::filesystem::path phash_cache_path(shell::App& app) { return cache_file(app, "phash_cache.json"); }
std::filesystem::path sha256_cache_path(shell::App& app) { return cache_file(app, "sha256_cache.json"); }

DHashCache load_dhash_cache(shell::App& app) { return parse_dhash_cache(read_file(dhash_cache_path(app))); }
// The phash cache shares the dhash entry type and format; only the file differs.
DHashCache load_phash_cache(shell::App& app) { return parse_dhash_cache(read_file(phash_cache_path(app))); }
Sha256Cache load_sha256_cache(shell::App& app) { return parse_sha256_cache(read_file(sha256_cache_path(app))); }

// A failed save leaves the previous file whole; the search goes on either way.
void save_dhash_cache(shell::App& app, const DHashCache& cache) {
  if (const auto file = dhash_cache_path(app); !file.empty()) (void)replace_file_atomically(file, serialize_dhash_cache(cache));
}
void save_phash_cache(shell::App& app, const DHashCache& cache) {
  if (const auto file = phash_cache_path(app); !file.empty()) (void)replace_file_atomically(file, serialize_dhash_cache(cache));
}
void save_sha256_cache(shell::App& app, const Sha256Cache& cache) {
  if (const auto file = sha256_cache_path(app); !file.empty()) (void)replace_file_atomically(file, serialize_sha256_cache(cache));
}

}  // namespace lumora
