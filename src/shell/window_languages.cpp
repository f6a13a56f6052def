// The desktop's languages as the window's web view reports them to the page: the locale names
// GLib reads from the environment, the way gettext does, written as language tags.
#include <glib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_gtk.hpp"

namespace lumora::shell {
namespace {

/// "ja_JP.UTF-8" → "ja-JP"; empty where the name makes no tag: a language of two or three
/// letters, then subtags of letters or digits (a region, a script), each written in its usual case.
std::string tag_of(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  std::string tag;
  bool first = true;
  while (true) {
    const auto end = std::min(name.find('_'), name.size());
    std::string part(name.substr(0, end));
    const bool letters = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return g_ascii_isalpha(c); });
    const bool alnum = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return g_ascii_isalnum(c); });
    if (first ? !(letters && part.size() >= 2 && part.size() <= 3) : !(alnum && part.size() <= 8)) return {};
    for (char& c : part) c = g_ascii_tolower(c);
    if (!first && letters && part.size() == 2) for (char& c : part) c = g_ascii_toupper(c);
    if (!first && letters && part.size() == 4) part[0] = g_ascii_toupper(part[0]);
    tag += (first ? "" : "-") + part;
    first = false;
    if (end == name.size()) return tag;
    name.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> language_tags(const std::vector<std::string>& locale_names) {
  std::vector<std::string> tags;
  for (const auto& name : locale_names) {
    std::string tag = tag_of(name);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

std::vector<std::string> desktop_language_tags() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) names.emplace_back(*name);
  auto tags = language_tags(names);
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

}  // namespace lumora::shell
