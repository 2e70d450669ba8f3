/*
 * Carries out one generation: it builds an engine request from the copied prompt state, streams
 * the answer through the ticket as events, and finishes with a done or error event. In a group
 * chat the speaker is settled first, since the system prompt and the stored reply both depend on
 * it. The ticket is the gate shared by every step; it is asked again after blocking calls, and a
 * generation found inactive makes the worker return early. Only a chat reply that the engine
 * marked as complete reaches the store, while drafts are posted and never stored.
 */
#include "chat/generation_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "chat/chat_state.h"
#include "config/user_error.h"
#include "engine/ollama_client.h"

namespace quellor::chat {

namespace {
constexpr int DRAFT_MAX_TOKENS = 384;

// Forgets the generation's open response on every way out of a worker.
class RegisteredResponse {
  public:
    // Keeps a reference, so the ticket has to outlive this object. Both users make it a local
    // variable while the worker's ticket stays in place.
    explicit RegisteredResponse(const GenerationTicket& ticket) : ticket_(ticket) {}
    ~RegisteredResponse() {
        // Nothing is held when opening the request threw before track() was reached.
        if (response_) {
            ticket_.clear(response_);
        }
    }
    RegisteredResponse(const RegisteredResponse&) = delete;
    RegisteredResponse& operator=(const RegisteredResponse&) = delete;

    // False when the generation is no longer active (the response is then closed).
    bool track(std::shared_ptr<net::HttpStream> response) {
        // Held before the ticket is asked, so the destructor clears the response even when
        // tracking is refused.
        response_ = std::move(response);
        return ticket_.track(response_);
    }

  private:
    const GenerationTicket& ticket_;
    std::shared_ptr<net::HttpStream> response_;
};

// `text` holds whatever arrived, even for a stream that was cut short, so callers must check
// `completed` before they treat it as a whole reply.
struct StreamedReply {
    std::string text;
    bool completed = false;
    engine::DoneFigures figures;
};

// Streams one chat request, posting each fragment as `kind`. None when the generation stopped
// being active (the worker then ends silently). A body that ends without `done` comes back
// as not completed; every other failure throws EngineError.
std::optional<StreamedReply> stream_reply(const GenerationTicket& ticket,
                                          const engine::ChatRequest& request,
                                          GenerationEventKind kind) {
    if (!ticket.active()) {
        return std::nullopt;
    }
    // Lives for the whole function, so each return and throw below goes through its destructor.
    RegisteredResponse registered(ticket);
    auto response = engine::open_chat_stream(request);
    // Opening the stream can block, and the generation may have ended meanwhile. The result of
    // tracking catches that before anything is read.
    if (!registered.track(response)) {
        return std::nullopt;
    }
    engine::ChatStreamReader reader(response);
    StreamedReply reply;
    try {
        while (true) {
            if (!ticket.active()) {
                return std::nullopt;
            }
            auto fragment = reader.next_fragment();
            if (!fragment) {
                break;
            }
            // The append copies the fragment and has to come first, because the post below moves
            // it away.
            reply.text += *fragment;
            if (!ticket.post(kind, std::move(*fragment))) {
                return std::nullopt;
            }
        }
    } catch (const engine::EngineError& error) {
        // A cut-off body is the one error kept here: the text so far falls through to the code
        // below. Callers see `completed` as false and choose their own message.
        if (!error.incomplete()) {
            throw;
        }
    }
    // The read may have ended because the generation was stopped. Without this check, a deliberate
    // stop would come back as an incomplete reply and be reported as an error.
    if (!ticket.active()) {
        return std::nullopt;
    }
    reply.completed = reader.completed();
    reply.figures = reader.figures();
    return reply;
}

Json message(const char* role, std::string content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

bool is_word_char(UChar32 c) {
    // Beyond letters and decimal digits, the underscore and number-like characters such as a Roman
    // numeral sign or a superscript two also count. "P2_" and "P2²" are therefore not the token
    // P2.
    if (c == '_') {
        return true;
    }
    const auto type = u_charType(c);
    return u_isalnum(c) || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
}  // namespace

void GenerationWorker::ask_model() {
    if (!ticket_.active()) {
        return;
    }
    // Prompt building, speaker selection, streaming and storing all sit inside the try, so a
    // failure in them becomes an error event instead of leaving the worker's thread function.
    try {
        const Prompts prompts(input_.prompt);
        std::optional<GroupParticipant> speaker;
        std::string system_prompt;
        std::string after_history;
        Json history;
        if (input_.prompt.group) {
            speaker = _select_group_speaker();
            // Selection also returns none after a cancel, so activity is checked before an empty
            // result is read as "no speaker available".
            if (!ticket_.active()) {
                return;
            }
            if (!speaker) {
                ticket_.post(GenerationEventKind::error, std::string(NO_GROUP_SPEAKER_TEXT));
                return;
            }
            // Announced before streaming starts, so the speaker event precedes the first token.
            if (!ticket_.post(GenerationEventKind::speaker, {},
                              Json{{"key", speaker->key}, {"name", speaker->display_name()}})) {
                return;
            }
            system_prompt = prompts._group_character_prompt(*speaker);
            after_history = prompts.post_history_instructions(speaker->character);
            history = prompts._group_api_messages();
        } else {
            system_prompt = prompts.build_runtime_system_prompt();
            after_history = prompts.post_history_instructions(input_.prompt.character);
            history = Json(input_.prompt.messages);
        }
        engine::ChatRequest request;
        request.model = input_.model;
        // The message order is system prompt, history, then post-history instructions. Either
        // system message is left out when its text is empty.
        if (!system_prompt.empty()) {
            request.messages.push_back(message("system", std::move(system_prompt)));
        }
        for (Json& item : history) {
            request.messages.push_back(std::move(item));
        }
        if (!after_history.empty()) {
            request.messages.push_back(message("system", std::move(after_history)));
        }
        // Kept in a variable because the same figure goes into the request and later into the done
        // event.
        const auto context_length = prompts._safe_context_length();
        request.options = Json{{"num_ctx", context_length}};

        const auto reply = stream_reply(ticket_, request, GenerationEventKind::token);
        if (!reply) {
            return;
        }
        // Throwing hands the case to the handler below, so a partial reply is reported as an error
        // and does not reach the store.
        if (!reply->completed) {
            throw engine::EngineError(std::string(INCOMPLETE_REPLY_TEXT), false);
        }
        const auto speaker_id = speaker ? std::optional(speaker->key) : std::nullopt;
        const auto speaker_name = speaker ? std::optional(speaker->display_name()) : std::nullopt;
        // The append runs inside the callback, which leaves it to the ticket whether anything is
        // stored. The done event is built from the record the store returned, not from the local
        // text.
        ticket_.store_and_post([&] {
            const Json stored = store_->append_message(input_.conversation_id, "assistant",
                                                       reply->text, speaker_id, speaker_name);
            Json record = in_memory_message(stored);
            record["conversation_id"] = input_.conversation_id;
            GenerationEvent done{0, GenerationEventKind::done, {}, std::move(record)};
            done.figures = ReplyFigures{reply->figures, context_length};
            return done;
        });
    } catch (const engine::EngineError& error) {
        // Tokens may already have been posted by now, so the message brings its own blank line in
        // front.
        ticket_.post(GenerationEventKind::error,
                     error.connection_failure()
                         ? "\n\nCould not connect to the local AI engine.\n" +
                               std::string(error.what()) + "\n"
                         : "\n\nError: " + std::string(error.what()) + "\n");
    } catch (const std::exception& error) {
        ticket_.post(GenerationEventKind::error,
                     "\n\nError: " + config::user_error_text(error) + "\n");
    }
}

// Follows the same path as ask_model, but without a speaker step or a store write. The full text
// travels again in draft_done after its fragments.
void GenerationWorker::ask_user_draft() {
    if (!ticket_.active()) {
        return;
    }
    try {
        const Prompts prompts(input_.prompt);
        engine::ChatRequest request;
        request.model = input_.model;
        request.messages = prompts._user_draft_api_messages();
        // num_predict caps the length of the draft, which a chat reply leaves unset.
        request.options =
            Json{{"num_ctx", prompts._safe_context_length()}, {"num_predict", DRAFT_MAX_TOKENS}};
        const auto draft = stream_reply(ticket_, request, GenerationEventKind::draft_token);
        if (!draft) {
            return;
        }
        if (!draft->completed) {
            throw engine::EngineError(std::string(INCOMPLETE_DRAFT_TEXT), false);
        }
        ticket_.post(GenerationEventKind::draft_done, draft->text);
    } catch (const engine::EngineError& error) {
        ticket_.post(GenerationEventKind::draft_error,
                     (error.connection_failure() ? "Could not connect to the local AI engine.\n"
                                                 : "Could not write a user draft.\n") +
                         std::string(error.what()));
    } catch (const std::exception& error) {
        ticket_.post(GenerationEventKind::draft_error,
                     "Could not write a user draft.\n" + config::user_error_text(error));
    }
}

std::optional<GroupParticipant> GenerationWorker::_select_group_speaker() {
    if (ticket_.cancel_requested() || !input_.prompt.group ||
        input_.prompt.group->participants.empty()) {
        return std::nullopt;
    }
    const GroupSnapshot& group = *input_.prompt.group;
    // A speaker asked for by key bypasses the router. A key that matches nobody gives none, not
    // the host, and ask_model then reports that no speaker is available.
    if (input_.pending_group_speaker_key) {
        const GroupParticipant* requested = group.participant(*input_.pending_group_speaker_key);
        return requested ? std::optional(*requested) : std::nullopt;
    }

    const Prompts prompts(input_.prompt);
    engine::ChatRequest request;
    request.model = input_.model;
    request.messages = Json::array({message("system", GROUP_ROUTER_SYSTEM_PROMPT),
                                    message("user", prompts.group_router_prompt())});
    // The router only has to name one token, so its reply is kept short, and temperature 0 makes
    // the choice as repeatable as the model allows.
    request.options = Json{{"num_ctx", prompts.router_context_length()},
                           {"num_predict", ROUTER_REPLY_TOKENS},
                           {"temperature", 0}};
    request.timeout = std::chrono::seconds(180);

    bool inactive = false;
    std::optional<std::size_t> choice;
    {
        // This inner block ends the registration before the function returns, so the router's
        // response is cleared before stream_reply registers the reply's own.
        RegisteredResponse registered(ticket_);
        try {
            const std::string answer =
                engine::chat_once(request, [&](std::shared_ptr<net::HttpStream> response) {
                    // The callback has no result to hand back, so a refused registration is
                    // remembered in a flag and acted on after the call.
                    inactive = !registered.track(std::move(response));
                });
            choice = parse_router_choice(answer, group.participants.size());
        } catch (const std::exception&) {
            // The router never fails a turn: the host speaks instead.
        }
    }
    // Stays after the catch because a cancelled request can end up there too. Otherwise a stopped
    // generation would go on with the host as speaker.
    if (ticket_.cancel_requested() || inactive) {
        return std::nullopt;
    }
    if (choice) {
        // The index is in range, since the parser was given the size of this same list.
        return group.participants[*choice];
    }
    // The list was found non-empty at the top, so host() has at least its first participant to
    // return.
    return *group.host();
}

std::optional<std::size_t> parse_router_choice(std::string_view answer,
                                               std::size_t participant_count) {
    // Going through ICU lets a lower-case "p2" match, and malformed input comes out as valid UTF-8
    // with replacement characters, so the scan below reads well-formed text.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(answer.data(), static_cast<int32_t>(answer.size())));
    unicode.toUpper();
    std::string upper;
    unicode.toUTF8String(upper);

    const auto length = static_cast<int32_t>(upper.size());
    UChar32 previous = 0;  // none yet: a non-word start
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // This moves `i` past the character, so after a P it already points at the first possible
        // digit.
        U8_NEXT(upper.data(), i, length, c);
        if (c == 'P' && !is_word_char(previous)) {
            int32_t end = i;
            while (end < length && upper[static_cast<std::size_t>(end)] >= '0' &&
                   upper[static_cast<std::size_t>(end)] <= '9') {
                ++end;
            }
            // Stays 0, a non-word character, when the digits run to the end of the answer, so a
            // bare "P3" is accepted.
            UChar32 next = 0;
            if (end < length) {
                // Reads ahead through a copy, so a rejected token does not make the main scan skip
                // anything.
                int32_t peek = end;
                U8_NEXT(upper.data(), peek, length, next);
            }
            if (end > i && !is_word_char(next)) {
                std::string digits =
                    upper.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i));
                // For all zeros the search finds nothing, and min() turns that into the full
                // length. "007" becomes "7" and "00" becomes empty.
                digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
                // The first whole-word token decides, even when it names nobody.
                if (digits.empty() || digits.size() > 3) {
                    return std::nullopt;
                }
                // One to three digits are left here, so the conversion can neither throw nor
                // overflow.
                const std::size_t number = std::stoul(digits);
                if (number >= 1 && number <= participant_count) {
                    return number - 1;
                }
                return std::nullopt;
            }
        }
        // Lets the next round see what stands before a P: in "UP2" it is U, so that P starts no
        // token.
        previous = c;
    }
    return std::nullopt;
}

}  // namespace quellor::chat
