// `quellor-dev-service`: the development online service as a program, for trying the account,
// Discover, publication and review features against loopback.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "dev_service/dev_service.h"
#include "platform/program_location.h"
#include "tool_options.h"

namespace {

// Kept apart from the 1 that main returns when the service fails, so scripts can tell a bad
// command line from a failed start.
constexpr int EXIT_USAGE = 2;

void usage() {
    std::cerr
        << "usage: quellor-dev-service [--host H] [--port N] [--data DIR] [--seed]\n"
           "                           [--database URL] [--owner-email E] [--session-hours N]\n"
           "                           [--allowed-host NAME]... [--trusted-proxy ADDR]...\n"
           "                           [--public-base URL] [--assets DIR]\n"
           "  --host            listen address (default 127.0.0.1)\n"
           "  --port            port (default 8787; 0 picks a free one)\n"
           "  --data            folder for service.db (default ./quellor-dev-service-data)\n"
           "  --database        postgresql://… to keep the data in PostgreSQL instead of\n"
           "                    SQLite (or QUELLOR_DEV_DATABASE; keep passwords in ~/.pgpass)\n"
           "  --allowed-host    a host name requests may address (repeatable; default the\n"
           "                    loopback names)\n"
           "  --trusted-proxy   a proxy address whose X-Forwarded-For names the client\n"
           "  --public-base     the public address portrait links start with\n"
           "  --assets          the app's assets folder, for the built-in character's portrait\n"
           "                    (default: the assets beside the program or installed with it)\n"
           "  --seed-catalog N  fill the catalog up to N generated entries (load tests)\n"
           "  --sign-ins-per-address N      failed sign-ins per address in 15 minutes (20)\n"
           "  --registrations-per-address N new accounts per address in an hour (10)\n"
           "  --seed            publish sample characters and queue one sample submission\n"
           "  --owner-email     the account with the owner role (or QUELLOR_DEV_OWNER_EMAIL)\n"
           "  --session-hours   session lifetime (default 168)\n"
           "  QUELLOR_DEV_OWNER_PASSWORD  creates the owner account with this password when\n"
           "                              missing (an environment variable, never a flag)\n";
}

}  // namespace

using quellor::tools::env;
using quellor::tools::parse_int;

// Settings are layered: defaults and environment first, then flags from left to right, so a flag
// overrides the environment and a repeated single-value flag keeps its last value. The service is
// built only after the whole command line has been accepted.
int main(int argc, char** argv) {
    quellor::devservice::DevServiceOptions options;
    // Relative, so without --data the folder depends on the directory the program is started from.
    options.data_dir = "quellor-dev-service-data";
    options.owner_email = env("QUELLOR_DEV_OWNER_EMAIL");
    options.owner_password = env("QUELLOR_DEV_OWNER_PASSWORD");
    options.database = env("QUELLOR_DEV_DATABASE");
    options.assets_dir = quellor::platform::asset_directory();
    std::string host = "127.0.0.1";
    int port = 8787;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that needs a value but comes last matches no branch and ends in the usage text.
        // The value itself is not inspected here: "--host --seed" makes "--seed" the host and
        // leaves seeding off.
        const bool has_value = i + 1 < argc;
        int hours = 0;
        if (arg == "--seed") {
            options.seed = true;
        } else if (arg == "--host" && has_value) {
            host = argv[++i];
        } else if (arg == "--port" && has_value) {
            // 0 is within the bounds because start() takes it as a request for a free port.
            if (!parse_int(argv[++i], 0, 65535, port)) {
                usage();
                return EXIT_USAGE;
            }
        } else if (arg == "--data" && has_value) {
            options.data_dir = argv[++i];
        } else if (arg == "--database" && has_value) {
            options.database = argv[++i];
        } else if (arg == "--allowed-host" && has_value) {
            // Appends, so repeated flags add up. The first one also ends the loopback default,
            // which holds only for an empty list; loopback names must then be listed as well if
            // they are still needed.
            options.allowed_hosts.emplace_back(argv[++i]);
        } else if (arg == "--trusted-proxy" && has_value) {
            options.trusted_proxies.emplace_back(argv[++i]);
        } else if (arg == "--seed-catalog" && has_value) {
            // Starts at 1 because 0 is the field's "off" value, which leaving the flag out already
            // gives. Independent of --seed: either may be given alone.
            if (!parse_int(argv[++i], 1, 1000000, options.seed_catalog_size)) {
                usage();
                return EXIT_USAGE;
            }
        } else if (arg == "--sign-ins-per-address" && has_value) {
            if (!parse_int(argv[++i], 1, 1000000, options.max_failed_sign_ins_per_address)) {
                usage();
                return EXIT_USAGE;
            }
        } else if (arg == "--registrations-per-address" && has_value) {
            if (!parse_int(argv[++i], 1, 1000000, options.max_registrations_per_address)) {
                usage();
                return EXIT_USAGE;
            }
        } else if (arg == "--assets" && has_value) {
            options.assets_dir = argv[++i];
        } else if (arg == "--public-base" && has_value) {
            options.public_base = argv[++i];
        } else if (arg == "--owner-email" && has_value) {
            options.owner_email = argv[++i];
        } else if (arg == "--session-hours" && has_value) {
            // Goes through a plain int because the option is a duration in seconds: 48 hours are
            // stored as 172800. The upper bound is 8760 hours, one year of 365 days.
            if (!parse_int(argv[++i], 1, 24 * 365, hours)) {
                usage();
                return EXIT_USAGE;
            }
            options.session_lifetime = std::chrono::hours(hours);
        } else {
            usage();
            return EXIT_USAGE;
        }
    }

    // Signals are taken by sigwait on this thread; the server's threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the service is created, since new threads inherit the mask of the thread
    // that starts them. A thread started earlier could still take SIGINT and end the process
    // without stop(). A signal that arrives during startup stays pending until sigwait picks it
    // up.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

#ifdef __GLIBC__
    // Each worker thread would otherwise get its own malloc arena, and the process's memory
    // grows with the number of threads that ever held a large portrait.
    mallopt(M_ARENA_MAX, 4);
#endif
    // The service is local to this block, so if start() throws, its destructor runs before the
    // message below is printed.
    try {
        quellor::devservice::DevService service(options);
        const int bound = service.start(host, port);
        // Prints the bound port, which differs from the requested one when that was 0. std::endl
        // flushes, so a script reading this through a pipe learns the port at once.
        std::cout << "quellor-dev-service: listening on " << service.api_base() << " (port "
                  << bound << ")" << std::endl;
        int received = 0;
        // Either signal leads to the same shutdown, so the number received is not looked at. Both
        // stay blocked afterwards, so a second Ctrl-C does not cut stop() short.
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        // Reached for example when the address cannot be bound or the data folder cannot be used.
        std::cerr << "quellor-dev-service: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
