#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "config/json_format.h"

namespace quellor::online {

// The local character made from a catalog entry's definition: a new id, a private publishing
// block, zeroed statistics and, for a remote entry, the `discover_source` link. None when the
// entry carries no definition, or only the ids that the catalog list gives.
std::optional<config::Json> installed_character(const config::Json& full_entry,
                                                std::chrono::system_clock::time_point now);

// The user's own copy of an entry among `characters` (in listing order): for a local preview
// the character with the entry's `character_id`, for a remote entry the first one whose
// `discover_source` names its `catalog_id`. Returns its index.
std::optional<std::size_t> own_copy_index(const config::Json& entry,
                                          const std::vector<config::Json>& characters);

}  // namespace quellor::online
