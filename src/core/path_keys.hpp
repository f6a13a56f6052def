// Path keys: the text forms used to store, compare and index paths, plus the prune of scan roots.
//
// Every key is made of the path's bytes, which need not be UTF-8: two names never share a key.
// Linux keeps the case of every key (file names are case-sensitive here) and
// treats a backslash as an ordinary file-name character. The Windows-only
// prefixes ("//?/", "\\?\", "/C:") are still removed where the helpers say so;
// on Linux they only ever appear in a name a user typed, and removing them keeps
// keys made on either platform comparable.
//
// Every function here never fails and may be called from any thread; all but
// `existing_or_trimmed` are pure (that one asks the file system whether a name exists).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

/// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The text with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// The lossy text of a path: its bytes with invalid UTF-8 replaced by U+FFFD. For messages and the
/// log only: two different names can give one lossy text, so it never names a file to act on.
std::string path_lossy_text(const std::filesystem::path& path);

/// The text without Unicode White_Space characters (U+0020, U+3000, U+00A0, ...) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

/// The path a command acts on: the text as given when something (a file, a folder, a link)
/// exists under exactly that name, since on Linux "a.jpg " and "a.jpg" are two files; otherwise
/// the text trimmed of Unicode white space, so a typed path with stray blanks still finds its file.
std::string_view existing_or_trimmed(std::string_view text);

/// How a path is stored in the image list, keyed and sent to the page: its bytes, nothing changed
/// (a name need not be UTF-8; its JSON text is the form of shell/json_text.hpp).
std::string path_to_slash_string(const std::filesystem::path& path);

/// The key for folder equality and "lies under" tests: the path's bytes, trailing "/" removed while
/// more than one byte is left, case kept.
std::string path_compare_key(const std::filesystem::path& path);

/// The text without a leading "//?/" (removed repeatedly) and then one "\\?\" (removed once).
std::string strip_verbatim_prefix(std::string_view text);

/// The identity of a file (names cache entries): `existing_or_trimmed`, verbatim prefix removed, the slashes
/// before a "/C:" drive removed, every trailing "/" removed (the key of "/" is empty), case kept.
std::string path_identity_key(std::string_view text);

/// Every key under which a cache entry for the text may have been stored, in lookup order.
/// With case kept this is exactly one entry, the identity key.
std::vector<std::string> path_key_variants(std::string_view text);

/// Nothing for an absolute path; else the error of a command that writes at a path it was given,
/// "絶対パスではありません (not an absolute path): " and the path. The page only ever names files
/// by absolute paths: a relative one would mean the program's working folder.
std::optional<std::string> relative_path_error(std::string_view path);

/// The file-system path behind a text from the page: the canonical path (links followed),
/// or the text itself as a path when it cannot be canonicalised (callers detect a missing file).
std::filesystem::path resolve_input_path(std::string_view text);

/// True when `key` equals `root_key`, or when `root_key` with its trailing "/" removed is not
/// empty and `key` begins with it followed by "/". Both arguments are `path_compare_key` texts.
bool key_is_same_or_under(std::string_view key, std::string_view root_key);

/// Prunes scan roots: drops empty and repeated keys and every root at or below a shorter
/// kept root ("/" holds every absolute path), and returns the kept paths unchanged, ordered by key
/// length and then by key bytes.
std::vector<std::filesystem::path> dedupe_sorted_paths(std::vector<std::filesystem::path> paths);

}  // namespace lumora
