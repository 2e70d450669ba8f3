#include <gtest/gtest.h>

#include "config/model_choices.h"

namespace quellor::config {
namespace {

TEST(ModelChoices, TableOrderAndCanonicalTagsFirst) {
    std::vector<std::string> ids;
    for (const auto& [id, choice] : MODEL_CHOICES()) {
        ids.push_back(id);
        ASSERT_FALSE(choice.aliases.empty());
        EXPECT_EQ(choice.aliases.front(), choice.model) << id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"lightweight", "lightweight_alt", "balanced",
                                             "balanced_alt", "powerful"}));
    EXPECT_DOUBLE_EQ(find_model_choice("powerful")->size_gb, 43.0);
    EXPECT_EQ(find_model_choice("nope"), nullptr);
}

TEST(ModelChoices, EveryTagLivesUnderThePublisherNamespace) {
    ASSERT_EQ(MODEL_NAMESPACE(), "Quellor");
    struct Case {
        std::string id;
        std::vector<std::string> aliases;  // canonical tag first
    };
    const Case cases[] = {
        {"lightweight",
         {"Quellor/smart-lemon-cookie:7b-q3_K_M", "Quellor/smart-lemon-cookie:7b-q4_K_M",
          "Quellor/smart-lemon-cookie:latest"}},
        {"lightweight_alt",
         {"Quellor/llama-3-lexi-uncensored:8b-q3_K_M", "Quellor/llama-3-lexi-uncensored:8b-q4_K_M",
          "Quellor/llama-3-lexi-uncensored:latest"}},
        {"balanced",
         {"hf.co/Quellor/WeirdCompound-v1.7-24b-GGUF:Q4_K_M",
          "Quellor/weird-compound-mistral-small:24b-q4_K_M"}},
        {"balanced_alt", {"Quellor/cydonia-v4.3:24b-q4_K_M", "Quellor/cydonia-v4.3:latest"}},
        {"powerful",
         {"Quellor/l3.3-omega-directive-unslop-v2:70b-q4_K_M-i1",
          "Quellor/l3.3-omega-directive-unslop-v2:latest"}},
    };
    for (const auto& c : cases) {
        const ModelChoice* choice = find_model_choice(c.id);
        ASSERT_NE(choice, nullptr) << c.id;
        EXPECT_EQ(choice->model, c.aliases.front()) << c.id;
        EXPECT_EQ(choice->aliases, c.aliases) << c.id;
    }
}

TEST(ModelChoices, DisplayName) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> id;
        std::string expected;
    };
    const Case cases[] = {
        {"  Quellor/cydonia-v4.3:latest \t", std::nullopt, "Cydonia v4.3 24B"},
        {"Quellor/smart-lemon-cookie:7b-q3_K_M", "powerful", "Smart Lemon Cookie 7B"},
        {"unknown:tag", std::nullopt, "Local AI"},
        {"unknown:tag", "powerful", "Omega Directive 70B"},
        {"QUELLOR/CYDONIA-V4.3:24B-Q4_K_M", std::nullopt, "Local AI"},
        {std::nullopt, std::nullopt, "No active model selected"},
        {"   ", "not-a-key", "No active model selected"},
        {std::nullopt, "balanced", "Weird Compound v1.7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_display_name(c.name, c.id), c.expected) << c.name.value_or("(none)");
    }
}

TEST(ModelChoices, SanitizeReplacesTagsInAnyCaseLongestFirst) {
    const std::pair<std::string, std::string> cases[] = {
        {"model \"quellor/CYDONIA-v4.3:24b-q4_k_m\" not found",
         "model \"Cydonia v4.3 24B\" not found"},
        // The longer alias wins over a tag that is its prefix.
        {"pulling Quellor/l3.3-omega-directive-unslop-v2:70b-q4_K_M-i1 done",
         "pulling Omega Directive 70B done"},
        {"Quellor/smart-lemon-cookie:latest and Quellor/smart-lemon-cookie:latest",
         "Smart Lemon Cookie 7B and Smart Lemon Cookie 7B"},
        {"nothing to see — ünïcode", "nothing to see — ünïcode"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_model_display_text(in), out);
    }
}

}  // namespace
}  // namespace quellor::config
