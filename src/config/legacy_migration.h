#pragma once

namespace quellor::config {

// Copies what is missing from the folder of the product's earlier name into the data folder.
// Never overwrites, never changes the legacy folder, and stops quietly at the first error.
void _migrate_legacy_tidewell_data();

}  // namespace quellor::config
