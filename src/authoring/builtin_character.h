#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"
#include "config/settings.h"
#include "store/character_store.h"

namespace quellor::authoring {

// The character every installation starts with, shipped among the assets.
inline constexpr std::string_view BUILTIN_CHARACTER_NAME = "Nell Harrow";
inline constexpr std::string_view BUILTIN_SEEDED_KEY = "v1_default_character_seeded";

// assets/default_characters/nell-harrow.json under `assets_dir`.
std::filesystem::path builtin_definition_path(const std::filesystem::path& assets_dir);
// The definition file's object; none when missing, unreadable, not JSON or not an object.
std::optional<config::Json> read_builtin_definition(const std::filesystem::path& definition_path);

// The shipped portrait as an absolute path: the definition's `avatar` / `portrait` (not a web
// address; relative to the definition's folder), else nell-harrow.{png,jpg,jpeg,webp,gif} in the
// definition's folder, assets/portraits, or the service's asset folders beside the program.
// Only existing, non-empty files count.
std::optional<std::filesystem::path> _builtin_nell_portrait_path(
    const std::filesystem::path& assets_dir, const std::filesystem::path& definition_path,
    const config::Json& definition);

// The built-in character among `characters`: by the definition's `id` first, else by name
// (trimmed, any letter case). `definition` may be null.
std::optional<store::CharacterRecord> find_builtin_character(
    const std::vector<store::CharacterRecord>& characters, const config::Json& definition);

// Makes sure the built-in character exists and has her portrait, at every start-up; marks the
// settings as seeded (saving them). Never throws. Returns whether she exists without a
// portrait file, so the portrait must come from the network.
bool ensure_builtin_default_character(const store::CharacterStore& store,
                                      const std::filesystem::path& assets_dir,
                                      config::AppSettings& settings);

// What applying a downloaded portrait did.
struct PortraitRepair {
    // The remote portrait is no longer needed (she has one now, or she is gone).
    bool resolved = false;
    // Her record after the portrait was saved; none when nothing was saved.
    std::optional<store::CharacterRecord> saved;
};
// Gives the built-in character (found by name) the downloaded portrait unless she has one.
PortraitRepair apply_builtin_nell_portrait(const store::CharacterStore& store,
                                           const std::filesystem::path& portrait_path);

}  // namespace quellor::authoring
