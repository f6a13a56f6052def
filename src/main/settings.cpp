// The user's settings record: defaults.
#include "main/settings.hpp"

namespace lumora {

AppSettings default_settings() { return AppSettings{}; }

}  // namespace lumora
