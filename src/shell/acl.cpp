// Access control of plugin commands: which window may call which "plugin:NAME|COMMAND".
#include <algorithm>

#include "shell/context.hpp"

namespace lumora::shell {

// Decides by glob patterns, in which only "*" is special, whether a window may call a plugin
// command and whether a URL passes the opener's list; whatever no pattern covers is refused.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last "*": linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character: "*ab" on "aab" fails at the second "a", then
      // matches with the star holding the first.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AccessControl::allows(const std::string& key, const std::string& label, bool local) const {
  // Checked before the grants, so a denied key stays refused even when a grant names it.
  if (std::find(denied.begin(), denied.end(), key) != denied.end()) return false;
  auto it = allowed.find(key);
  if (it == allowed.end()) return false;
  const Grant& grant = it->second;
  if (grant.local_only && !local) return false;
  // A grant without window patterns admits no window.
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, label); });
}

// A pattern must cover the whole URL, not just a prefix; an empty list refuses every URL.
bool AccessControl::opener_allows(std::string_view url) const {
  return std::any_of(opener_url_patterns.begin(), opener_url_patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, url); });
}

}  // namespace lumora::shell
