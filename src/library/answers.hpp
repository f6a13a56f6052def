// The library's large answers as JSON text (answers.cpp).
#pragma once

#include <vector>

#include "core/command_table.hpp"
#include "library/library_internal.hpp"

namespace lumora {

/// The answer of a list of entries: {path, name, modified, size, timeline_sort_ts} each, in
/// order. With `packed` in the packed form of `RawJson`, unless a text is no valid UTF-8.
Result<RawJson> entries_answer(const std::vector<ImageEntry>& entries, bool packed);

/// The answer of the day groups: {date, paths, total} each, in order. With `packed` in the
/// packed form of `RawJson`, unless a text is no valid UTF-8 (the plain form then refuses it).
Result<RawJson> date_groups_answer(std::vector<DateGroup> groups, bool packed);

}  // namespace lumora
