// The machine's local time zone for reading wall-clock times (capture dates, file times).
//
// Include only from files compiled with LUMORA_DATE_DEFINITIONS (CMakeLists.txt): date/tz's
// declarations depend on them.
#pragma once

#include <date/tz.h>

namespace lumora {

/// TZ when it names a zone of the database, else the system's zone; UTC when neither can be
/// read, and null on a machine without a zone database at all.
const date::time_zone* local_zone();

}  // namespace lumora
