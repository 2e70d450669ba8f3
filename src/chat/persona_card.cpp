#include "chat/persona_card.h"

#include <vector>

#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
constexpr std::size_t CARD_TEXT_MAX = 280;
constexpr std::size_t CARD_TEXT_KEEP = 277;

std::string trimmed_field(const Json& record, std::string_view key) {
    return config::trim(field_or(record, key, ""));
}
}  // namespace

std::string persona_display_name(const Json& persona) {
    const std::string name = trimmed_field(persona, "name");
    return name.empty() ? "Persona" : name;
}

std::string persona_labels(const Json& persona) {
    std::vector<std::string> parts;
    parts.push_back(trimmed_field(persona, "pronouns"));
    const std::string address = trimmed_field(persona, "address_as");
    if (!address.empty()) {
        parts.push_back("called \"" + address + "\"");
    }
    std::string joined = join_given(parts, "  \u00b7  ");
    return joined.empty() ? "No additional labels." : joined;
}

std::string persona_card_text(const Json& persona) {
    std::string text = trimmed_field(persona, "appearance");
    if (text.empty()) {
        text = trimmed_field(persona, "description");
    }
    if (text.empty()) {
        text = "No description yet.";
    }
    return shorten_with_ellipsis(text, CARD_TEXT_MAX, CARD_TEXT_KEEP);
}

std::string persona_delete_question(const Json& persona) {
    return "Delete \"" + persona_display_name(persona) +
           "\"?\n\nExisting conversations keep their frozen persona snapshot.";
}

std::optional<PersonaEditProblem> persona_edit_problem(const PersonaEdit& edit) {
    if (config::trim(edit.name).empty()) {
        return PersonaEditProblem{"Persona name required", "Give this persona a name."};
    }
    return std::nullopt;
}

Json apply_persona_edit(const Json& stored, const PersonaEdit& edit) {
    Json record = stored.is_object() ? stored : Json::object();
    const std::string name = config::trim(edit.name);
    const std::string address = config::trim(edit.address_as);
    record["name"] = name;
    record["address_as"] = address.empty() ? name : address;
    record["pronouns"] = config::trim(edit.pronouns);
    record["appearance"] = config::trim(edit.appearance);
    record["description"] = config::trim(edit.description);
    return record;
}

bool default_box_starts_ticked(const std::string& persona_id, const std::string& default_id,
                               bool store_empty) {
    return store_empty || (!persona_id.empty() && persona_id == default_id);
}

std::optional<std::string> default_after_save(const std::string& saved_id, bool box_ticked,
                                              const std::string& default_id) {
    if (box_ticked) {
        return saved_id;
    }
    if (!saved_id.empty() && saved_id == default_id) {
        return std::string();
    }
    return std::nullopt;
}

std::optional<std::string> default_after_delete(const std::string& deleted_id,
                                                const std::string& default_id) {
    if (!deleted_id.empty() && deleted_id == default_id) {
        return std::string();
    }
    return std::nullopt;
}

std::string default_persona_id(const Json& settings) {
    const Json& value = record_field(settings, "default_persona_id");
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace quellor::chat
