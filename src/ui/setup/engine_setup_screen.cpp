#include "ui/setup/engine_setup_screen.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "config/constants.h"
#include "ui/widgets/rounded_button.h"
#include "ui/setup/setup_layout.h"
#include "ui/shell/navigator.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui::setup {

EngineSetupScreen::EngineSetupScreen(QWidget* parent, Navigator& navigator,
                                     engine::EngineInstallOptions options)
    : QWidget(parent),
      navigator_(navigator),
      options_(std::move(options)),
      gate_(std::make_shared<UiCallbackGate>(this)) {
    setObjectName(QStringLiteral("engine_setup_screen"));
    QVBoxLayout* layout = setup_column(this);
    engine_title =
        setup_title(this, QStringLiteral("Set up your private AI engine"), "engine_title");
    layout->addWidget(engine_title);
    layout->addSpacing(10);
    engine_status = setup_text(
        this,
        QStringLiteral("Quellor needs a local engine to run AI on this computer.\n\nQuellor can "
                       "download and install Ollama for you."),
        "engine_status", 720);
    layout->addWidget(engine_status);
    layout->addSpacing(20);
    engine_progress = accent_progress_bar(this);
    engine_progress->setObjectName(QStringLiteral("engine_progress"));
    engine_progress->setRange(0, 100);
    engine_progress->setValue(0);
    engine_progress->setAccessibleName(QStringLiteral("Engine installation progress"));
    layout->addWidget(engine_progress);
    layout->addSpacing(5);
    engine_detail = setup_text(this, QString(), "engine_detail", 720);
    layout->addWidget(engine_detail);
    layout->addSpacing(25);
    engine_button = button(
        this, QStringLiteral("Set Up Quellor"), [this] { begin_engine_install(); }, true);
    engine_button->setObjectName(QStringLiteral("engine_button"));
    layout->addWidget(engine_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

EngineSetupScreen::~EngineSetupScreen() {
    gate_->close();
    if (install_) {
        install_->cancel();
    }
}

void EngineSetupScreen::begin_engine_install() {
    engine_button->configure(QStringLiteral("state"), QStringLiteral("disabled"));
    engine_title->setText(QStringLiteral("Installing the local AI engine"));
    const std::string url = options_.url.empty() ? config::OLLAMA_INSTALLER_URL() : options_.url;
    engine_status->setText(QString::fromStdString(engine::engine_download_status(url)));
    engine_detail->clear();
    engine_progress->setRange(0, 100);
    engine_progress->setValue(0);
    last_value_ = 0;
    if (install_) {
        install_->cancel();
    }
    install_ = engine::EngineInstall::start(
        options_,
        [gate = gate_, this](const engine::EngineInstallUpdate& update) {
            gate->post([this, update] { apply(update); });
        },
        [gate = gate_, this](const std::optional<std::string>& error) {
            gate->post([this, error] {
                if (error) {
                    engine_install_failed(QString::fromStdString(*error));
                } else {
                    engine_install_finished();
                }
            });
        });
}

void EngineSetupScreen::apply(const engine::EngineInstallUpdate& update) {
    if (update.status) {
        engine_status->setText(QString::fromStdString(*update.status));
    }
    if (update.detail) {
        engine_detail->setText(QString::fromStdString(*update.detail));
    }
    if (update.indeterminate) {
        engine_progress->setRange(0, 0);
    } else if (update.percent) {
        last_value_ = static_cast<int>(*update.percent);
        engine_progress->setRange(0, 100);
        engine_progress->setValue(last_value_);
    }
}

void EngineSetupScreen::engine_install_finished() {
    install_.reset();
    engine_progress->setRange(0, 100);
    engine_progress->setValue(100);
    engine_title->setText(QStringLiteral("Local AI engine installed"));
    engine_status->setText(QStringLiteral("Quellor is ready to check this computer."));
    engine_detail->setText(QStringLiteral("Ollama is running locally."));
    engine_button->configure({{QStringLiteral("text"), QStringLiteral("Continue")},
                              {QStringLiteral("state"), QStringLiteral("normal")}});
    engine_button->setCommand([this] { navigator_.show_model_setup_choice(); });
}

void EngineSetupScreen::engine_install_failed(const QString& message) {
    install_.reset();
    engine_progress->setRange(0, 100);
    engine_progress->setValue(last_value_);
    engine_title->setText(QStringLiteral("Setup failed"));
    engine_status->setText(message);
    engine_detail->clear();
    engine_button->configure({{QStringLiteral("text"), QStringLiteral("Try Again")},
                              {QStringLiteral("state"), QStringLiteral("normal")}});
    engine_button->setCommand([this] { begin_engine_install(); });
}

}  // namespace quellor::ui::setup
