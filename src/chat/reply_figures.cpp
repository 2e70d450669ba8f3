#include "chat/reply_figures.h"

#include <limits>
#include <vector>

#include "chat/record_text.h"
#include "config/number_text.h"

namespace quellor::chat {

std::string reply_figures_text(const ReplyFigures& figures) {
    const engine::DoneFigures& done = figures.done;
    std::vector<std::string> parts;
    if (done.eval_count) {
        parts.push_back(config::grouped_thousands(*done.eval_count) +
                        (*done.eval_count == 1 ? " token" : " tokens"));
        if (done.eval_duration_ns && *done.eval_duration_ns > 0) {
            const double per_second = static_cast<double>(*done.eval_count) * 1e9 /
                                      static_cast<double>(*done.eval_duration_ns);
            parts.push_back(config::fixed_decimals(per_second, 1) + " tok/s");
        }
    }
    if (done.prompt_eval_count && figures.context_length > 0) {
        const long long prompt = *done.prompt_eval_count;
        const long long reply = done.eval_count.value_or(0);
        const long long used = prompt > std::numeric_limits<long long>::max() - reply
                                   ? std::numeric_limits<long long>::max()
                                   : prompt + reply;
        parts.push_back("context " + config::grouped_thousands(used) + " / " +
                        config::grouped_thousands(figures.context_length));
    }
    return join_given(parts, " \u00b7 ");
}

}  // namespace quellor::chat
