// The machine's local time zone through date/tz.
#include "core/local_zone.hpp"

#include <cstdlib>
#include <exception>
#include <string_view>

namespace lumora {

const date::time_zone* local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        // Not a zone name of the database (a POSIX rule, say): the system's zone below.
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    // No zone configured on the machine: UTC, as the C library takes it.
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return nullptr;
    }
  }
}

}  // namespace lumora
