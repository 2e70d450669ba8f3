#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellor::config {

// One selectable model: the only name shown is `short_name`; `model` is the tag sent to the
// engine, `aliases` the tags accepted as the same model (canonical first, by preference).
struct ModelChoice {
    std::string label;
    std::string short_name;
    std::string model;
    std::vector<std::string> aliases;
    double size_gb = 0;
    std::string description;
    std::string hardware;
};

// Publisher namespace of the registry tags in the table (a build setting, "Quellor" by default).
std::string MODEL_NAMESPACE();

// The fixed table, in display order, keyed by model id.
const std::vector<std::pair<std::string, ModelChoice>>& MODEL_CHOICES();
const ModelChoice* find_model_choice(const std::string& model_id);

std::string model_display_name(const std::optional<std::string>& model_name,
                               const std::optional<std::string>& model_id);
// Replaces every known model tag (any letter case) with the model's short name.
std::string sanitize_model_display_text(const std::string& value);

}  // namespace quellor::config
