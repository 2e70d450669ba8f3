#pragma once

#include <memory>

#include "config/settings.h"

namespace quellor::online {
class AccountClient;
class DiscoverStore;
}  // namespace quellor::online
namespace quellor::store {
class CharacterStore;
}

namespace quellor::ui {

class Navigator;
class WindowFrame;

// What the account, Discover, publication and review screens use: the window they build in,
// the routes they ask for, the settings, the online clients and the characters they install or
// submit. The references live as long as the controller; workers keep the shared clients and
// the store alive.
struct OnlineContext {
    WindowFrame& frame;
    Navigator& navigator;
    config::AppSettings& settings;
    std::shared_ptr<online::AccountClient> account_client;
    std::shared_ptr<online::DiscoverStore> discover;
    std::shared_ptr<store::CharacterStore> characters;
};

}  // namespace quellor::ui
