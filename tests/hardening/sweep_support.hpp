// What the command sweeps share: which commands act outside this machine's files.
#pragma once

#include <string>

namespace lumora::test {

/// Commands whose defined result, for any text, is an action on the desktop or the network
/// outside this machine's files (opening a handler, the update check): the sweeps give them
/// only the missing and mistyped arguments, which they refuse before acting.
inline bool acts_outside(const std::string& name) {
  for (const char* part : {"open", "reveal", "wallpaper", "print", "mail", "update", "github", "clipboard", "search_image", "launch"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace lumora::test
