#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/quellor_app.h"
#include "config/settings.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"
#include "ui/widgets/dialogs.h"

namespace quellor::testing {

// The real controller in its own data folder, showing the model setup screen (no start-up
// check), against a running fake engine that holds `installed`; `selected` is the saved model.
struct AppOnFakeEngine {
    explicit AppOnFakeEngine(const std::vector<std::string>& installed = {},
                             const std::optional<std::string>& selected = std::nullopt) {
        engine.start();
        engine.set_installed(installed);
        host.emplace("OLLAMA_HOST", engine.base_url());
        auto settings = config::load_config();
        settings["selected_model_id"] = selected ? config::Json(*selected) : config::Json();
        config::save_config(settings);
        app = new app::QuellorApp(root.get(), true);
    }
    ~AppOnFakeEngine() { ui::dialogs::stop_scripting(); }
    AppOnFakeEngine(const AppOnFakeEngine&) = delete;
    AppOnFakeEngine& operator=(const AppOnFakeEngine&) = delete;

    TempAppData data;
    fakes::FakeEngine engine;
    std::optional<ScopedEnv> host;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    app::QuellorApp* app = nullptr;
};

}  // namespace quellor::testing
