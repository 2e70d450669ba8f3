#include "fake_ollama/canned_replies.h"

#include <cstddef>
#include <string_view>

namespace quellor::fakes {
namespace {

using Json = nlohmann::ordered_json;

std::string message_text(const Json& message) {
    if (message.is_object()) {
        if (auto it = message.find("content"); it != message.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

std::string last_user_text(const Json& request) {
    const auto it = request.find("messages");
    if (it == request.end() || !it->is_array()) {
        return {};
    }
    for (auto m = it->rbegin(); m != it->rend(); ++m) {
        if (m->is_object() && m->value("role", std::string()) == "user") {
            return message_text(*m);
        }
    }
    return {};
}

bool any_message_contains(const Json& request, std::string_view needle) {
    const auto it = request.find("messages");
    if (it == request.end() || !it->is_array()) {
        return false;
    }
    for (const auto& m : *it) {
        if (message_text(m).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Cuts at most max_bytes without splitting a UTF-8 character, on one line.
std::string snippet(const std::string& text, std::size_t max_bytes) {
    std::string flat;
    for (char c : text) {
        flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    const auto first = flat.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    flat = flat.substr(first, flat.find_last_not_of(' ') - first + 1);
    if (flat.size() <= max_bytes) {
        return flat;
    }
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return flat.substr(0, cut) + "…";
}

// Splits text into word-sized fragments, each word carrying its leading blank, as tokens do.
std::vector<std::string> as_fragments(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ' && !current.empty() && current != " ") {
            out.push_back(current);
            current.clear();
        }
        current += c;
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

std::string line_after(const std::string& text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + label.size();
    return text.substr(start, text.find('\n', start) - start);
}

Json character_definition(const std::string& prompt) {
    std::string name = line_after(prompt, "Character name: ");
    if (name.empty()) {
        name = "Character";
    }
    Json scenarios = Json::array();
    const char* titles[] = {"A chance meeting", "An unexpected request", "Old friends"};
    for (int i = 0; i < 3; ++i) {
        scenarios.push_back({{"id", "scenario-" + std::to_string(i + 1)},
                             {"title", titles[i]},
                             {"setup", "You run into " + name + " when you least expect it."},
                             {"opening_message", "Oh — it's you. I was hoping we'd talk."}});
    }
    return Json{
        {"name", name},
        {"category", line_after(prompt, "Category: ")},
        {"description", ""},
        {"summary", name + " is thoughtful, curious and quietly funny."},
        {"personality", {"curious", "warm", "a little stubborn"}},
        {"background", name + " has seen more of the world than they let on."},
        {"speech_style", "Relaxed and direct, with the occasional dry joke."},
        {"relationship_to_user", "Treats the user as a trusted friend."},
        {"behavior_rules", {"Stay in character.", "Ask a question now and then."}},
        {"example_dialogue",
         {{{"user", "How was your day?"}, {"character", "Long. Better now that you're here."}}}},
        {"opening_message", "Hey there. Pull up a chair."},
        {"scenarios", scenarios},
    };
}

// The revised definition: the stored one, unchanged, taken back out of the prompt.
Json revised_definition(const std::string& prompt) {
    const auto marker = prompt.find("Here is the current structured character:");
    const auto open = prompt.find('{', marker == std::string::npos ? 0 : marker);
    const auto end_marker = prompt.find("The creator wants these changes:");
    const auto close = prompt.rfind('}', end_marker);
    if (marker == std::string::npos || open == std::string::npos || close == std::string::npos ||
        close < open) {
        return nullptr;
    }
    Json parsed =
        Json::parse(prompt.begin() + static_cast<std::ptrdiff_t>(open),
                    prompt.begin() + static_cast<std::ptrdiff_t>(close) + 1, nullptr, false);
    return parsed.is_object() ? parsed : Json(nullptr);
}

}  // namespace

std::vector<std::string> canned_reply(const Json& request) {
    if (any_message_contains(request, "participant token") ||
        any_message_contains(request, "Reply with only") ||
        any_message_contains(request, "turn-selection router")) {
        return {"P1"};
    }
    const std::string user = last_user_text(request);
    const auto format = request.find("format");
    if (format != request.end() && !format->is_null() &&
        !(format->is_string() && format->get<std::string>().empty())) {
        Json answer = revised_definition(user);
        if (answer.is_null() && user.find("Character name: ") != std::string::npos) {
            answer = character_definition(user);
        }
        if (answer.is_null()) {
            answer = Json{{"reply", "You said: " + snippet(user, 80)}};
        }
        return as_fragments(answer.dump());
    }
    const std::string said = snippet(user, 60);
    std::string text = said.empty() ? "*looks up and smiles* Hi. I'm glad you're here."
                                    : "*tilts head* “" + said +
                                          "” — I like where this is going. Tell me more; "
                                          "I'm listening, and I have a few ideas of my own.";
    return as_fragments(text);
}

}  // namespace quellor::fakes
