#pragma once

#include <optional>
#include <string>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// What the personas page shows of a persona and the rules of its editor, kept apart from the
// widgets. Pure and thread-free.

// The name shown on a card and in questions: "Persona" when it is missing or blank.
std::string persona_display_name(const Json& persona);
// The pronouns and `called "{address_as}"`, each when set, joined by "  ·  "; "No additional
// labels." when both are empty.
std::string persona_labels(const Json& persona);
// The appearance, else the description, else "No description yet.", cut to 277 characters and
// "…" when longer than 280.
std::string persona_card_text(const Json& persona);
// The question asked before deleting a persona.
std::string persona_delete_question(const Json& persona);

// The editor's fields as typed.
struct PersonaEdit {
    std::string name;
    std::string address_as;
    std::string pronouns;
    std::string appearance;
    std::string description;
};

// Why an edit cannot be saved, with the title and text of the error shown.
struct PersonaEditProblem {
    std::string title;
    std::string text;
};
std::optional<PersonaEditProblem> persona_edit_problem(const PersonaEdit& edit);

// The record to save: a copy of `stored` (null for a new persona) with the edited fields
// trimmed; `address_as` falls back to the name. Every other key comes through unchanged.
Json apply_persona_edit(const Json& stored, const PersonaEdit& edit);

// Whether the editor's default box starts ticked: for the current default, and for the first
// persona when the store holds none.
bool default_box_starts_ticked(const std::string& persona_id, const std::string& default_id,
                               bool store_empty);

// The `default_persona_id` after saving `saved_id` with the box ticked or not, given the
// default before the save; none when it stays as it was. An empty text clears it.
std::optional<std::string> default_after_save(const std::string& saved_id, bool box_ticked,
                                              const std::string& default_id);
// The `default_persona_id` after deleting `deleted_id`: cleared when it was the default.
std::optional<std::string> default_after_delete(const std::string& deleted_id,
                                                const std::string& default_id);

// The id in `default_persona_id`, or empty when none is set.
std::string default_persona_id(const Json& settings);

}  // namespace quellor::chat
