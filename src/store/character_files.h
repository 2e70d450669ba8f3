#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/character_store.h"

// The files a character is imported from and exported to: the Quellor package and the
// community's character cards. What a file is comes from its content, never its name. Disk
// work: call from a worker thread.
namespace quellor::store {

enum class CharacterFileFormat {
    Package,    // .quellor-character
    CardV2Png,  // PNG image carrying a V2 card
    CardV3Png,  // PNG image carrying a V3 card (and its V2 form for older readers)
};

// One file type of an open or save dialog: its name and its patterns separated by spaces.
struct FileFilter {
    std::string_view name;
    std::string_view patterns;
};

// The file types of the import dialog, every readable kind first.
inline constexpr std::array<FileFilter, 7> IMPORT_FILE_FILTERS{{
    {"Characters and character cards",
     "*.quellor-character *.tidewell-character *.png *.json *.charx"},
    {"Quellor Character", "*.quellor-character"},
    {"Legacy Tidewell Character", "*.tidewell-character"},
    {"Character Card (PNG)", "*.png"},
    {"Character Card (JSON)", "*.json"},
    {"Character Card (CHARX)", "*.charx"},
    {"All files", "*.*"},
}};

// The file types of the save dialog for one format, the format's own first.
std::span<const FileFilter> export_file_filters(CharacterFileFormat format);
// File types in the open and save dialogs' text form: "Name (*.a *.b);;Other (*.c)".
std::string dialog_filter_text(std::span<const FileFilter> filters);
// The extension an export in that format ends with (".quellor-character", ".png").
std::string_view export_extension(CharacterFileFormat format);
// A file name to suggest: the name with every run of characters other than ASCII letters,
// digits, "_" and "-" made one "-", trimmed of "-" ("character" when nothing is left), plus
// the format's extension.
std::string suggested_export_file_name(const CharacterRecord& character,
                                       CharacterFileFormat format);

// Imports a package or a character card (JSON, PNG or CHARX) as a new character and returns the
// saved record. Refusals throw StoreError with the text to show, file failures
// config::FileError; a refused file adds nothing.
CharacterRecord import_character_file(const CharacterStore& store,
                                      const std::filesystem::path& path);

// The library's character, other than `imported` itself, that `imported` repeats: the same
// definition in every key but those an import sets afresh (identity, times, publishing state,
// statistics, portrait file name). None when it is new to the library.
std::optional<CharacterRecord> same_character_in_library(const CharacterStore& store,
                                                         const CharacterRecord& imported);
// The same against a library already listed (for many imports in a row).
std::optional<CharacterRecord> same_character_in(const std::vector<CharacterRecord>& library,
                                                 const CharacterRecord& imported);
// The name for a second copy of `name`: "{name} (2)", or the next number no character of the
// library has yet.
std::string copy_name(const CharacterStore& store, const std::string& name);

// Exports a character and returns the path written (the format's extension appended when the
// destination lacks it). A card's picture is the character's PNG portrait; `portrait_png`
// replaces it (the UI passes its PNG conversion of a portrait in another format), and without
// either the card gets a plain picture. Throws StoreError ("Character not found.") or
// config::FileError.
std::filesystem::path export_character_file(
    const CharacterStore& store, const std::string& character_id, CharacterFileFormat format,
    const std::filesystem::path& destination,
    const std::optional<std::string>& portrait_png = std::nullopt);

// Whether a card export needs the UI to convert the portrait: it exists and is not a PNG.
bool portrait_needs_png_conversion(const CharacterStore& store, const CharacterRecord& character);

}  // namespace quellor::store
