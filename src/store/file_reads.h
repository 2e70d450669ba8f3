#pragma once

#include <filesystem>
#include <functional>

namespace quellor::store {

// Called with every file a store reads (record files while listing or looking up, a
// conversation's messages), on the thread that reads it. A test and benchmark hook: the UI
// tests fail when one runs on the UI thread while a chat opens, sends or streams.
using FileReadObserver = std::function<void(const std::filesystem::path&)>;

// Replaces the observer (empty: none). Not meant to change while stores are in use.
void set_file_read_observer(FileReadObserver observer);
// Reports one read to the observer, if any.
void note_file_read(const std::filesystem::path& path);

}  // namespace quellor::store
