#include "authoring/builtin_character.h"

#include <array>
#include <exception>
#include <system_error>

#include "config/atomic_file.h"
#include "config/text.h"

namespace quellor::authoring {

namespace fs = std::filesystem;
using config::Json;

namespace {

constexpr std::array<std::string_view, 5> PORTRAIT_EXTENSIONS = {".png", ".jpg", ".jpeg", ".webp",
                                                                 ".gif"};

bool usable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return false;
    }
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

fs::path absolute_or_self(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal();
}

bool is_web_address(const std::string& text) {
    const std::string lower = config::ascii_lower(text);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_builtin_name(const Json& character) {
    return config::unicode_lower(config::trim(text_of(character, "name"))) ==
           config::unicode_lower(BUILTIN_CHARACTER_NAME);
}

std::optional<store::CharacterRecord> find_by_name(
    const std::vector<store::CharacterRecord>& characters) {
    for (const auto& character : characters) {
        if (is_builtin_name(character)) {
            return character;
        }
    }
    return std::nullopt;
}

bool has_portrait(const store::CharacterStore& store, const store::CharacterRecord& character) {
    return store.avatar_path(character).has_value();
}

}  // namespace

fs::path builtin_definition_path(const fs::path& assets_dir) {
    return assets_dir / "default_characters" / "nell-harrow.json";
}

std::optional<Json> read_builtin_definition(const fs::path& definition_path) {
    const auto bytes = config::read_file(definition_path);
    if (!bytes) {
        return std::nullopt;
    }
    Json definition = config::parse_json_or_discarded(*bytes);
    if (definition.is_discarded() || !definition.is_object()) {
        return std::nullopt;
    }
    return definition;
}

std::optional<fs::path> _builtin_nell_portrait_path(const fs::path& assets_dir,
                                                    const fs::path& definition_path,
                                                    const Json& definition) {
    const fs::path definition_dir = definition_path.parent_path();
    std::string named = config::trim(text_of(definition, "avatar"));
    if (named.empty()) {
        named = config::trim(text_of(definition, "portrait"));
    }
    if (!named.empty() && !is_web_address(named)) {
        const fs::path given(std::u8string(named.begin(), named.end()));
        const fs::path candidate = given.is_absolute() ? given : definition_dir / given;
        if (usable_file(candidate)) {
            return absolute_or_self(candidate);
        }
    }
    const fs::path program_dir = assets_dir.parent_path();
    const fs::path above_program = program_dir.parent_path();
    const std::array<fs::path, 4> folders = {
        definition_dir,
        assets_dir / "portraits",
        above_program / "cloudflare_backend" / "worker" / "assets" / "portraits",
        above_program / "cloudflare_backend" / "assets" / "portraits",
    };
    for (const fs::path& folder : folders) {
        for (const std::string_view extension : PORTRAIT_EXTENSIONS) {
            const fs::path candidate = folder / ("nell-harrow" + std::string(extension));
            if (usable_file(candidate)) {
                return absolute_or_self(candidate);
            }
        }
    }
    return std::nullopt;
}

std::optional<store::CharacterRecord> find_builtin_character(
    const std::vector<store::CharacterRecord>& characters, const Json& definition) {
    const std::string id = text_of(definition, "id");
    if (!id.empty()) {
        for (const auto& character : characters) {
            if (text_of(character, "id") == id) {
                return character;
            }
        }
    }
    return find_by_name(characters);
}

bool ensure_builtin_default_character(const store::CharacterStore& store,
                                      const fs::path& assets_dir, config::AppSettings& settings) {
    bool needs_remote = false;
    try {
        const fs::path definition_path = builtin_definition_path(assets_dir);
        const std::optional<Json> definition = read_builtin_definition(definition_path);
        const Json& lookup = definition ? *definition : Json();
        std::optional<store::CharacterRecord> existing =
            find_builtin_character(store.list_characters(), lookup);
        const std::optional<fs::path> portrait =
            _builtin_nell_portrait_path(assets_dir, definition_path, lookup);
        try {
            if (!existing && definition) {
                existing = store.save_character(*definition, portrait);
            } else if (existing && !has_portrait(store, *existing) && portrait) {
                existing = store.save_character(*existing, portrait);
            }
        } catch (const std::exception&) {
            // A failed save leaves the library as it was; the program starts all the same.
            existing = find_builtin_character(store.list_characters(), lookup);
        }
        needs_remote = existing && !has_portrait(store, *existing);
    } catch (const std::exception&) {
        // An unreadable library: nothing to seed into this time.
    }

    const auto seeded = settings.find(BUILTIN_SEEDED_KEY);
    if (seeded == settings.end() || *seeded != Json(true)) {
        settings[std::string(BUILTIN_SEEDED_KEY)] = true;
        try {
            config::save_config(settings);
        } catch (const std::exception&) {
            // Only a marker; nothing decides on it.
        }
    }
    return needs_remote;
}

PortraitRepair apply_builtin_nell_portrait(const store::CharacterStore& store,
                                           const fs::path& portrait_path) {
    PortraitRepair result;
    if (!usable_file(portrait_path)) {
        return result;
    }
    try {
        const std::optional<store::CharacterRecord> nell = find_by_name(store.list_characters());
        if (!nell || has_portrait(store, *nell)) {
            result.resolved = true;
            return result;
        }
        result.saved = store.save_character(*nell, portrait_path);
        result.resolved = true;
    } catch (const std::exception&) {
        // The portrait stays wanted; the next start-up tries again.
        result.saved.reset();
    }
    return result;
}

}  // namespace quellor::authoring
