// Signs the demo's data folder in to the development service as its owner, the way the account
// dialog does, so the demo opens with the Review booth available. `--sign-out` forgets the token
// again when the demo folder is thrown away. The password comes from QUELLOR_DEV_OWNER_PASSWORD,
// never from the command line, where other users could read it.
#include <exception>
#include <iostream>
#include <string>

#include "config/environment.h"
#include "config/user_error.h"
#include "online/account_client.h"
#include "store/session_token_vault.h"

int main(int argc, char** argv) {
    using namespace quellor;
    if (argc == 2 && std::string(argv[1]) == "--sign-out") {
        store::clear_session_token();
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: quellor-demo-sign-in <email> | --sign-out\n";
        return 2;
    }
    const auto password = config::env_value("QUELLOR_DEV_OWNER_PASSWORD");
    if (!password || password->empty()) {
        std::cerr << "demo: QUELLOR_DEV_OWNER_PASSWORD is not set.\n";
        return 2;
    }
    try {
        online::AccountClient client;
        const online::AccountSession session =
            online::session_from_reply(client.login(argv[1], *password));
        // Without a running credential store the token lasts only for this program; the demo
        // then still prints the password for signing in from the app.
        store::save_session_token(session.session_token);
    } catch (const std::exception& error) {
        std::cerr << "demo: could not sign in: " << config::user_error_text(error) << "\n";
        return 1;
    }
    return 0;
}
