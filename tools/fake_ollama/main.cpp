// `fake-ollama serve`: the fake engine as a program, so that finding and starting the engine can
// be exercised for real (install it as `ollama`) and the app can be explored without models.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include "fake_ollama/fake_engine.h"
#include "config/ollama_host.h"
#include "tool_options.h"

namespace {

using quellor::fakes::FakeEngine;

constexpr int EXIT_USAGE = 2;

void usage() {
    std::cerr << "usage: fake-ollama serve [--port N] [--models tag1,tag2] [--delay-ms N]\n"
                 "  OLLAMA_HOST                   listen address (loopback only)\n"
                 "  FAKE_OLLAMA_MODELS            installed tags when --models is not given\n"
                 "  FAKE_OLLAMA_STARTUP_DELAY_MS  wait this long before listening\n";
}

std::vector<std::string> split_tags(const std::string& text) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        std::string tag = text.substr(start, end - start);
        const auto first = tag.find_first_not_of(" \t");
        if (first != std::string::npos) {
            tags.push_back(tag.substr(first, tag.find_last_not_of(" \t") - first + 1));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return tags;
}

}  // namespace

using quellor::tools::env;
using quellor::tools::parse_int;

int main(int argc, char** argv) {
    int port = -1;
    int delay_ms = 15;
    bool models_given = false;
    std::vector<std::string> models;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "serve" && i == 1) {
            continue;
        }
        if (arg == "--version" || arg == "-v") {
            std::cout << "ollama version is " << quellor::fakes::FAKE_ENGINE_VERSION << "\n";
            return 0;
        }
        if (arg == "--port" && has_value && parse_int(argv[i + 1], 0, 65535, port)) {
            ++i;
        } else if (arg == "--delay-ms" && has_value && parse_int(argv[i + 1], 0, 60000, delay_ms)) {
            ++i;
        } else if (arg == "--models" && has_value) {
            models = split_tags(argv[++i]);
            models_given = true;
        } else {
            std::cerr << "fake-ollama: unexpected argument '" << arg << "'\n";
            usage();
            return EXIT_USAGE;
        }
    }
    if (!models_given) {
        models = split_tags(env("FAKE_OLLAMA_MODELS"));
    }

    auto address = quellor::config::parse_ollama_host(env("OLLAMA_HOST"));
    if (port >= 0) {
        address.port = port;
    }
    if (!quellor::fakes::is_loopback_host(address.host)) {
        std::cerr << "fake-ollama: refusing to listen on " << address.host
                  << ": only loopback addresses are served\n";
        return EXIT_USAGE;
    }

    // Every thread started from here on inherits the blocked signals; main collects them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int startup_delay_ms = 0;
    if (const std::string text = env("FAKE_OLLAMA_STARTUP_DELAY_MS");
        !text.empty() && parse_int(text, 0, 3'600'000, startup_delay_ms) && startup_delay_ms > 0) {
        const timespec wait{startup_delay_ms / 1000, (startup_delay_ms % 1000) * 1'000'000L};
        if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
            return 0;  // asked to stop before it ever listened
        }
    }

    FakeEngine engine;
    engine.set_installed(models);
    engine.set_canned_delay(std::chrono::milliseconds(delay_ms));
    try {
        engine.start(address.host, address.port);
    } catch (const std::exception& e) {
        std::cerr << "fake-ollama: " << e.what() << "\n";
        return 1;
    }
    std::cout << "fake-ollama listening on " << engine.base_url() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    engine.stop();
    return 0;
}
