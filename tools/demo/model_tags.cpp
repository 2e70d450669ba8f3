// Prints the canonical engine tags of every selectable model, comma-separated, for scripts that
// start the fake engine with all of them installed.
#include <iostream>
#include <string>

#include "config/model_choices.h"

int main() {
    std::string tags;
    for (const auto& [id, choice] : quellor::config::MODEL_CHOICES()) {
        tags += (tags.empty() ? "" : ",") + choice.model;
    }
    std::cout << tags << "\n";
    return 0;
}
