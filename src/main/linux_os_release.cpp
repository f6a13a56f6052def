// The distribution behind this desktop: os-release fields, the family they belong to, its install commands.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/path_keys.hpp"
#include "main/linux_desktop.hpp"

namespace lumora {
namespace {

// Turns os-release text into a distribution family, a label and ready-made install commands,
// without reading a file itself. Parsing is forgiving: a line that cannot be read is dropped and
// the rest still counts, so a field that never appears stays empty. The family and the label are
// picked from the parsed fields, while the install commands depend on the missing parts alone and
// are made for each family in the table.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

/// The value of one assignment as a shell would read it; nothing when the quoting is broken.
std::optional<std::string> unquote(std::string_view raw) {
  raw = trim_blanks(raw);
  if (raw.empty()) return std::string();
  std::string out;
  if (raw.front() == '"') {
    std::size_t i = 1;
    for (; i < raw.size() && raw[i] != '"'; ++i) {
      // A backslash is dropped only before the four escapable characters: \" becomes a quote,
      // while \n stays as two characters.
      if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos)
        ++i;
      out.push_back(raw[i]);
    }
    // The loop ran off the end without meeting a closing quote. Text after a closing quote is
    // ignored.
    if (i >= raw.size()) return std::nullopt;
    return out;
  }
  if (raw.front() == '\'') {
    auto end = raw.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(raw.substr(1, end - 1));
  }
  return std::string(raw);
}

/// The family of one ID or ID_LIKE word, or nothing.
std::optional<std::string> family_of_word(std::string_view word) {
  if (word == "linuxmint") return "linuxMint";
  if (word == "arch") return "arch";
  if (word == "fedora" || word == "rhel" || word == "centos") return "fedora";
  if (word == "debian" || word == "ubuntu") return "debianUbuntu";
  return std::nullopt;
}

/// The package names of one family for the parts: ffmpeg, base, good, bad, libav.
struct FamilyPackages {
  const char* family;
  const char* label;
  const char* install;  ///< the package manager's install command, before the package names
  // The order must match `wanted` in install_hints, which picks packages by index.
  std::array<const char*, 5> packages;
};

constexpr FamilyPackages kFamilies[] = {
    {"debian", "Debian / Ubuntu", "sudo apt install",
     {"ffmpeg", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
      "gstreamer1.0-libav"}},
    {"mint", "Linux Mint", "sudo apt install",
     {"ffmpeg", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
      "gstreamer1.0-libav"}},
    {"fedora", "Fedora", "sudo dnf install",
     {"ffmpeg-free", "gstreamer1-plugins-base", "gstreamer1-plugins-good", "gstreamer1-plugins-bad-free",
      "gstreamer1-plugin-libav"}},
    {"arch", "Arch Linux", "sudo pacman -S --needed",
     {"ffmpeg", "gst-plugins-base", "gst-plugins-good", "gst-plugins-bad", "gst-libav"}},
};

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    // Advances before any `continue`, as the loop would otherwise read the same line forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The key is not trimmed at its end, so a line such as ID = x has the key "ID " and sets
    // nothing.
    std::string_view key = line.substr(0, eq);
    auto value = unquote(line.substr(eq + 1));
    if (!value) continue;
    if (key == "ID") {
      release.id = ascii_lower(*value);
    } else if (key == "ID_LIKE") {
      // A repeated key replaces the earlier value, as with the other fields, and does not add to
      // it.
      release.id_like.clear();
      std::string_view words = *value;
      while (!words.empty()) {
        auto space = words.find_first_of(" \t");
        // A second blank in a row gives an empty word at position 0, which is skipped; the last
        // word has npos here and is kept.
        if (space != 0) release.id_like.push_back(ascii_lower(std::string(words.substr(0, space))));
        // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (space == std::string_view::npos) break;
        words.remove_prefix(space + 1);
      }
    } else if (key == "NAME") {
      release.name = *value;
    } else if (key == "VERSION_ID") {
      release.version_id = *value;
    } else if (key == "PRETTY_NAME") {
      release.pretty_name = *value;
    }
  }
  return release;
}

// With ID=rocky and ID_LIKE="rhel centos fedora", the ID matches nothing and the first like-word,
// rhel, gives "fedora".
std::string distro_family(const OsRelease& release) {
  if (auto family = family_of_word(release.id)) return *family;
  for (const auto& word : release.id_like)
    if (auto family = family_of_word(word)) return *family;
  return "other";
}

std::string distro_label(const OsRelease& release) {
  if (!release.pretty_name.empty()) return release.pretty_name;
  if (!release.name.empty())
    return release.version_id.empty() ? release.name : fmt::format("{} {}", release.name, release.version_id);
  if (!release.id.empty()) return release.id;
  return "Linux";
}

std::vector<InstallHint> install_hints(const MissingParts& missing) {
  std::vector<InstallHint> hints;
  // Without this, each family would get a bare install command with no packages.
  if (!missing.any()) return hints;
  const std::array<bool, 5> wanted = {missing.ffmpeg, missing.gst_base, missing.gst_good, missing.gst_bad,
                                      missing.gst_libav};
  for (const auto& family : kFamilies) {
    std::string command = family.install;
    // With only gst_bad missing, index 3 is picked, and Fedora gets "sudo dnf install
    // gstreamer1-plugins-bad-free".
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i]) command += fmt::format(" {}", family.packages[i]);
    hints.push_back({family.family, family.label, std::move(command)});
  }
  return hints;
}

}  // namespace lumora
