#include "config/model_choices.h"

#include <algorithm>

#include "config/text.h"

namespace quellor::config {

std::string MODEL_NAMESPACE() {
    return QUELLOR_MODEL_NAMESPACE;
}

const std::vector<std::pair<std::string, ModelChoice>>& MODEL_CHOICES() {
    static const std::vector<std::pair<std::string, ModelChoice>> table = [] {
        const std::string ns = MODEL_NAMESPACE();
        const std::string balanced_tag = QUELLOR_DEFAULT_BALANCED_MODEL_TAG;
        return std::vector<std::pair<std::string, ModelChoice>>{
            {"lightweight",
             {"Lightweight",
              "Smart Lemon Cookie 7B",
              ns + "/smart-lemon-cookie:7b-q3_K_M",
              {ns + "/smart-lemon-cookie:7b-q3_K_M", ns + "/smart-lemon-cookie:7b-q4_K_M",
               ns + "/smart-lemon-cookie:latest"},
              3.5,
              "Smart Lemon Cookie 7B Q3_K_M. Small, permissive, roleplay-focused, and tuned for "
              "lower-power PCs.",
              "Recommended default for lower-power PCs; about 8+ GB RAM."}},
            {"lightweight_alt",
             {"Lightweight",
              "Lexi Uncensored 8B",
              ns + "/llama-3-lexi-uncensored:8b-q3_K_M",
              {ns + "/llama-3-lexi-uncensored:8b-q3_K_M", ns + "/llama-3-lexi-uncensored:8b-q4_K_M",
               ns + "/llama-3-lexi-uncensored:latest"},
              4.0,
              "Llama 3.1 Lexi Uncensored 8B Q3_K_M. An alternative small model with an explicitly "
              "uncensored system prompt.",
              "Alternative for lower-power PCs; about 8+ GB RAM."}},
            {"balanced",
             {"Balanced",
              "Weird Compound v1.7",
              balanced_tag,
              {balanced_tag, ns + "/weird-compound-mistral-small:24b-q4_K_M"},
              14.4,
              "Weird Compound v1.7 24B Q4_K_M. Quellor's proven mid-range default.",
              "Recommended for 24+ GB RAM, or 16+ GB RAM with 8+ GB graphics memory."}},
            {"balanced_alt",
             {"Balanced",
              "Cydonia v4.3 24B",
              ns + "/cydonia-v4.3:24b-q4_K_M",
              {ns + "/cydonia-v4.3:24b-q4_K_M", ns + "/cydonia-v4.3:latest"},
              14.0,
              "Cydonia v4.3 24B Q4_K_M. A current roleplay-focused alternative in the same "
              "performance class.",
              "Alternative for 24+ GB RAM, or 16+ GB RAM with 8+ GB graphics memory."}},
            {"powerful",
             {"Powerful",
              "Omega Directive 70B",
              ns + "/l3.3-omega-directive-unslop-v2:70b-q4_K_M-i1",
              {ns + "/l3.3-omega-directive-unslop-v2:70b-q4_K_M-i1",
               ns + "/l3.3-omega-directive-unslop-v2:latest"},
              43.0,
              "Omega Directive Llama 3.3 70B Q4_K_M. Quellor's high-end roleplay model.",
              "Recommended for 64+ GB RAM, 24+ GB graphics memory, and 55+ GB free storage."}},
        };
    }();
    return table;
}

const ModelChoice* find_model_choice(const std::string& model_id) {
    for (const auto& [id, choice] : MODEL_CHOICES()) {
        if (id == model_id) {
            return &choice;
        }
    }
    return nullptr;
}

std::string model_display_name(const std::optional<std::string>& model_name,
                               const std::optional<std::string>& model_id) {
    const std::string name = trim(model_name.value_or(""));
    if (!name.empty()) {
        for (const auto& [id, choice] : MODEL_CHOICES()) {
            if (choice.model == name || std::find(choice.aliases.begin(), choice.aliases.end(),
                                                  name) != choice.aliases.end()) {
                return choice.short_name;
            }
        }
    }
    if (model_id) {
        if (const ModelChoice* choice = find_model_choice(*model_id)) {
            return choice->short_name;
        }
    }
    return name.empty() ? "No active model selected" : "Local AI";
}

std::string sanitize_model_display_text(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto add = [&pairs](const std::string& tag, const std::string& short_name) {
        if (tag.empty()) {
            return;
        }
        std::pair<std::string, std::string> pair{tag, short_name};
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) {
            pairs.push_back(std::move(pair));
        }
    };
    for (const auto& [id, choice] : MODEL_CHOICES()) {
        add(choice.model, choice.short_name);
        for (const auto& alias : choice.aliases) {
            add(alias, choice.short_name);
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string text = value;
    for (const auto& [tag, short_name] : pairs) {
        text = replace_all_ignore_case(text, tag, short_name);
    }
    return text;
}

}  // namespace quellor::config
