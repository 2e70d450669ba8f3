#include "ui/setup/model_setup_screens.h"

#include <cmath>
#include <utility>

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QVBoxLayout>

#include "config/model_choices.h"
#include "config/number_text.h"
#include "engine/engine_control.h"
#include "engine/hardware_probe.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/setup/setup_layout.h"
#include "ui/shell/navigator.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/background_task.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui::setup {

namespace {

QString one_decimal(double value) {
    return qs(config::fixed_decimals(value, 1));
}

QVariantMap panel2_button() {
    return {{QStringLiteral("bg"), color("panel2")}};
}

// A bordered panel with a heading, a muted text and a button.
QFrame* choice_panel(QWidget* parent, const QString& heading, const QString& text,
                     RoundedButton* action, const char* object_name) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(object_name));
    panel->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
            .arg(QLatin1String(object_name), color("panel").name(), color("border").name()));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);
    layout->addWidget(label(panel, heading, {{QStringLiteral("font"), ui_font(11, true)}}));
    layout->addWidget(setup_text(panel, text, "choice_text", 760));
    layout->addSpacing(6);
    action->setParent(panel);
    layout->addWidget(action, 0, Qt::AlignLeft);
    return panel;
}

// The storage rule: a model that is not installed needs its size plus 2 GB free.
bool short_of_storage(const std::optional<engine::HardwareInfo>& hardware,
                      const config::ModelChoice& choice) {
    return hardware && hardware->free_disk_gb && *hardware->free_disk_gb < choice.size_gb + 2.0;
}

}  // namespace

void remember_selected_model(const ModelChoice& models, config::AppSettings& settings) {
    settings["selected_model_id"] =
        models.selected_model_id ? config::Json(*models.selected_model_id) : config::Json();
    try {
        config::save_config(settings);
    } catch (const std::exception&) {
        // Best effort: the choice holds for this run either way.
    }
}

// ---- Setup choice

ModelSetupChoiceScreen::ModelSetupChoiceScreen(QWidget* parent, const ModelSetupContext& context)
    : QWidget(parent) {
    setObjectName(QStringLiteral("model_setup_choice_screen"));
    QVBoxLayout* layout = setup_column(this);
    layout->addWidget(
        setup_title(this, QStringLiteral("Choose how to set up your AI"), "setup_choice_title"));
    layout->addSpacing(8);
    layout->addWidget(setup_text(this,
                                 QStringLiteral("Quellor can check this computer and recommend a "
                                                "model, or you can choose the model yourself."),
                                 "setup_choice_text", 760));
    layout->addSpacing(20);
    Navigator& navigator = context.navigator;
    RoundedButton* scan = button(
        this, QStringLiteral("Scan This PC \u2014 Recommended"),
        [&navigator] { navigator.show_hardware_scan(); }, true);
    scan->setObjectName(QStringLiteral("setup_scan_button"));
    layout->addWidget(choice_panel(this, QStringLiteral("Recommended setup"),
                                   QStringLiteral("Checks memory, graphics hardware, and free "
                                                  "storage, then recommends a conservative model "
                                                  "for this PC."),
                                   scan, "setup_recommended_panel"));
    layout->addSpacing(14);
    RoundedButton* expert = button(
        this, QStringLiteral("Expert Setup \u2014 Choose Manually"),
        [&navigator] { navigator.show_expert_model_selection(); }, false, panel2_button());
    expert->setObjectName(QStringLiteral("setup_expert_button"));
    layout->addWidget(choice_panel(
        this, QStringLiteral("Expert setup"),
        QStringLiteral("Skips hardware detection and shows every model option. Choose this only "
                       "if you already know what this PC can run."),
        expert, "setup_expert_panel"));
    layout->addStretch(1);
}

// ---- Hardware scan

HardwareScanScreen::HardwareScanScreen(QWidget* parent, const ModelSetupContext& context,
                                       std::optional<std::string> recommended_id,
                                       bool return_to_main)
    : QWidget(parent), gate_(std::make_shared<UiCallbackGate>(this)) {
    setObjectName(QStringLiteral("hardware_scan_screen"));
    QVBoxLayout* layout = setup_column(this);
    layout->addWidget(setup_title(this, QStringLiteral("Checking this computer"), "scan_title"));
    layout->addSpacing(10);
    layout->addWidget(setup_text(
        this, QStringLiteral("Checking memory, graphics hardware, and available storage..."),
        "scan_status", 720));
    layout->addSpacing(20);
    QProgressBar* bar = accent_progress_bar(this);
    bar->setObjectName(QStringLiteral("scan_progress"));
    bar->setRange(0, 0);
    layout->addWidget(bar);
    layout->addStretch(1);

    // The answer arrives through the screen's gate, so it is dropped once the screen is gone.
    engine::start_hardware_scan([gate = gate_, context, recommended_id, return_to_main](
                                    engine::HardwareInfo info, std::string recommendation) {
        gate->post(
            [context, info = std::move(info), recommendation, recommended_id, return_to_main] {
                context.models.hardware = info;
                context.navigator.show_model_selection(recommended_id.value_or(recommendation),
                                                       return_to_main, false);
            });
    });
}

HardwareScanScreen::~HardwareScanScreen() {
    gate_->close();
}

// ---- Selection

ModelSelectionScreen::ModelSelectionScreen(QWidget* parent, const ModelSetupContext& context,
                                           std::optional<std::string> recommended_id,
                                           bool return_to_main, bool expert_mode)
    : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("model_selection_screen"));
    context.models.model_setup_expert = expert_mode;
    if (!expert_mode && !recommended_id && context.models.hardware) {
        recommended_id = engine::recommend_model(*context.models.hardware);
    }
    if (context.models.selected_model_id &&
        config::find_model_choice(*context.models.selected_model_id)) {
        model_var_ = *context.models.selected_model_id;
    } else if (recommended_id && config::find_model_choice(*recommended_id)) {
        model_var_ = *recommended_id;
    } else {
        model_var_ = "lightweight";
    }

    QVBoxLayout* outer = setup_column(this, 30);
    auto* body_host = new QWidget(this);
    outer->addWidget(body_host, 1);
    QWidget* body = make_scrollable_page(body_host);
    QVBoxLayout* content = static_cast<QVBoxLayout*>(body->layout());
    content->addWidget(setup_title(body, QStringLiteral("Choose your AI"), "selection_title"));
    content->addSpacing(8);
    if (expert_mode) {
        content->addWidget(setup_text(body,
                                      QStringLiteral("Expert setup skipped hardware detection. "
                                                     "Choose the model you know this computer "
                                                     "can run."),
                                      "selection_intro", 850));
    } else {
        const engine::HardwareInfo hw = context.models.hardware.value_or(engine::HardwareInfo{});
        QStringList parts;
        parts << QStringLiteral("Memory: %1").arg(qs(engine::format_gb(hw.ram_gb)));
        parts << QStringLiteral("Graphics: %1")
                     .arg(hw.gpu_name.empty() ? QStringLiteral("Unknown") : qs(hw.gpu_name));
        if (hw.vram_gb) {
            parts << QStringLiteral("Graphics memory: %1").arg(qs(engine::format_gb(hw.vram_gb)));
        }
        parts << QStringLiteral("Free storage: %1").arg(qs(engine::format_gb(hw.free_disk_gb)));
        content->addWidget(setup_text(body, parts.join(QStringLiteral("   \u2022   ")),
                                      "selection_hardware", 900, 9));
        content->addSpacing(6);
        const config::ModelChoice* recommended =
            config::find_model_choice(recommended_id.value_or("lightweight"));
        content->addWidget(setup_text(
            body,
            QStringLiteral("Quellor recommends %1 for this computer. You can choose another tier.")
                .arg(qs(recommended ? recommended->label : std::string("Lightweight"))),
            "selection_intro", 850));
    }
    content->addSpacing(14);

    group_ = new QButtonGroup(this);
    for (const auto& [id, choice] : config::MODEL_CHOICES()) {
        auto* card = new QFrame(body);
        const QString card_name = QStringLiteral("model_card_") + qs(id);
        card->setObjectName(card_name);
        card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
                                .arg(card_name, color("panel").name(), color("border").name()));
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(14, 10, 14, 10);
        card_layout->setSpacing(4);
        auto* top = new QHBoxLayout();
        QString title = qs(choice.label) + QStringLiteral(" \u2014 ") + qs(choice.short_name);
        if (!expert_mode && recommended_id && *recommended_id == id) {
            title += QStringLiteral("  \u2022  Recommended");
        }
        auto* radio = new QRadioButton(title, card);
        radio->setObjectName(QStringLiteral("model_radio_") + qs(id));
        radio->setFont(ui_font(11, true));
        radio->setStyleSheet(QStringLiteral("color: %1;").arg(color("text").name()));
        radio->setChecked(id == model_var_);
        group_->addButton(radio);
        const std::string key = id;
        connect(radio, &QRadioButton::toggled, this, [this, key](bool on) {
            if (on) {
                model_var_ = key;
                update_model_choice_detail();
            }
        });
        top->addWidget(radio, 1);
        // "Installed" once the engine's answer arrives.
        QLabel* size = setup_text(
            card, one_decimal(choice.size_gb) + QStringLiteral(" GB download"), "model_size", 0, 9);
        size->setObjectName(QStringLiteral("model_size_") + qs(id));
        size_labels_[id] = size;
        top->addWidget(size, 0, Qt::AlignRight);
        card_layout->addLayout(top);
        QLabel* text =
            setup_text(card, qs(choice.description) + QStringLiteral("  ") + qs(choice.hardware),
                       "model_text", 820, 9);
        text->setContentsMargins(26, 0, 0, 0);
        card_layout->addWidget(text);
        content->addWidget(card);
        content->addSpacing(8);
    }

    // The footer stays in place while the cards scroll.
    outer->addSpacing(10);
    detail_ = setup_text(this, QString(), "selection_detail", 820, 9);
    outer->addWidget(detail_);
    outer->addSpacing(10);
    auto* actions = new QHBoxLayout();
    RoundedButton* back = button(
        this, return_to_main ? QStringLiteral("Cancel") : QStringLiteral("Back"),
        [this, return_to_main] {
            if (return_to_main) {
                cancel_to_chats();
            } else {
                context_.navigator.show_model_setup_choice();
            }
        },
        false, panel2_button());
    back->setObjectName(QStringLiteral("selection_back"));
    RoundedButton* use = button(
        this, return_to_main ? QStringLiteral("Use This AI") : QStringLiteral("Continue"),
        [this] { use_selected_model(); }, true);
    use->setObjectName(QStringLiteral("selection_use"));
    actions->addWidget(back);
    actions->addStretch(1);
    actions->addWidget(use);
    outer->addLayout(actions);
    update_model_choice_detail();
    // The engine can take seconds to answer: never on the UI loop.
    run_in_background<std::set<std::string>>(
        this, [] { return engine::installed_models(); },
        [this](std::set<std::string> installed) {
            show_installed(std::move(installed));
            if (after_answer_) {
                std::exchange(after_answer_, {})();
            }
        });
}

void ModelSelectionScreen::show_installed(std::set<std::string> installed) {
    installed_ = std::move(installed);
    for (const auto& [id, size] : size_labels_) {
        const config::ModelChoice* choice = config::find_model_choice(id);
        if (choice != nullptr && installed_tag(*choice)) {
            size->setText(QStringLiteral("Installed"));
        }
    }
    update_model_choice_detail();
}

std::optional<std::string> ModelSelectionScreen::installed_tag(
    const config::ModelChoice& choice) const {
    return installed_ ? engine::resolve_installed_model(choice, *installed_) : std::nullopt;
}

void ModelSelectionScreen::select(const std::string& model_id) {
    if (auto* radio = findChild<QRadioButton*>(QStringLiteral("model_radio_") + qs(model_id))) {
        radio->setChecked(true);
    }
}

void ModelSelectionScreen::update_model_choice_detail() {
    const config::ModelChoice* choice = config::find_model_choice(model_var_);
    if (choice == nullptr) {
        return;
    }
    if (short_of_storage(context_.models.hardware, *choice) && !installed_tag(*choice)) {
        detail_->setText(
            QStringLiteral("This option needs about %1 GB to download, but only %2 GB is free.")
                .arg(one_decimal(choice->size_gb),
                     one_decimal(*context_.models.hardware->free_disk_gb)));
        return;
    }
    detail_->setText(QStringLiteral("Quellor will use %1 locally on this computer.")
                         .arg(qs(choice->short_name)));
}

void ModelSelectionScreen::cancel_to_chats() {
    if (!installed_) {
        after_answer_ = [this] { cancel_to_chats(); };
        return;
    }
    return_to_model_in_use();
    context_.navigator.show_chats_page();
}

// A model picked for installation becomes the session's model before it is downloaded; the
// settings keep the one in use until a download finishes or an installed model is chosen.
void ModelSelectionScreen::return_to_model_in_use() {
    ModelChoice& models = context_.models;
    const config::ModelChoice* current =
        models.selected_model_id ? config::find_model_choice(*models.selected_model_id) : nullptr;
    if (current != nullptr && installed_tag(*current)) {
        return;
    }
    const auto saved = context_.settings.find("selected_model_id");
    if (saved == context_.settings.end() || !saved->is_string()) {
        return;
    }
    const config::ModelChoice* in_use = config::find_model_choice(saved->get<std::string>());
    if (in_use == nullptr) {
        return;
    }
    models.selected_model_id = saved->get<std::string>();
    models.active_model = installed_tag(*in_use).value_or(in_use->model);
}

void ModelSelectionScreen::use_selected_model() {
    const config::ModelChoice* choice = config::find_model_choice(model_var_);
    if (choice == nullptr) {
        return;
    }
    if (!installed_) {
        // The engine's answer is still on its way: go on once it is here.
        after_answer_ = [this] { use_selected_model(); };
        return;
    }
    const auto tag = installed_tag(*choice);
    if (!tag && short_of_storage(context_.models.hardware, *choice)) {
        const long needed = std::lround(choice->size_gb + 2.0);
        detail_->setText(
            QStringLiteral("Not enough free storage. Free at least %1 GB and try again.")
                .arg(needed));
        return;
    }
    if (tag) {
        context_.models.selected_model_id = model_var_;
        context_.models.active_model = *tag;
        remember_selected_model(context_.models, context_.settings);
        context_.navigator.show_chats_page();
        return;
    }
    context_.models.selected_model_id = model_var_;
    context_.models.active_model = choice->model;
    context_.navigator.show_model_download();
}

// ---- Download

ModelDownloadScreen::ModelDownloadScreen(QWidget* parent, const ModelSetupContext& context)
    : QWidget(parent), context_(context), gate_(std::make_shared<UiCallbackGate>(this)) {
    setObjectName(QStringLiteral("model_download_screen"));
    model_id_ = context.models.selected_model_id.value_or("lightweight");
    const config::ModelChoice* choice = config::find_model_choice(model_id_);
    if (choice == nullptr) {
        model_id_ = "lightweight";
        choice = config::find_model_choice(model_id_);
    }
    QVBoxLayout* layout = setup_column(this);
    title_ = setup_title(this, QStringLiteral("Installing %1").arg(qs(choice->short_name)),
                         "download_title");
    layout->addWidget(title_);
    layout->addSpacing(10);
    status_ = setup_text(this,
                         QStringLiteral("Ready to download %1 (%2 GB).")
                             .arg(qs(choice->short_name), one_decimal(choice->size_gb)),
                         "download_status", 720);
    layout->addWidget(status_);
    layout->addSpacing(20);
    progress_ = accent_progress_bar(this);
    progress_->setObjectName(QStringLiteral("download_progress"));
    progress_->setAccessibleName(QStringLiteral("Download progress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    layout->addWidget(progress_);
    layout->addSpacing(5);
    detail_ = setup_text(this, QString(), "download_detail", 720);
    layout->addWidget(detail_);
    layout->addSpacing(25);
    auto* actions = new QHBoxLayout();
    primary_ = button(
        this, QStringLiteral("Download AI"), [this] { begin_download(); }, true);
    primary_->setObjectName(QStringLiteral("download_primary"));
    secondary_ = button(
        this, QStringLiteral("Back to Models"),
        [this] { context_.navigator.back_to_model_selection(); }, false, panel2_button());
    secondary_->setObjectName(QStringLiteral("download_secondary"));
    actions->addWidget(primary_);
    actions->addSpacing(10);
    actions->addWidget(secondary_);
    actions->addStretch(1);
    layout->addLayout(actions);
    layout->addStretch(1);
}

ModelDownloadScreen::~ModelDownloadScreen() {
    gate_->close();
    if (download_) {
        download_->cancel();
    }
}

void ModelDownloadScreen::begin_download() {
    primary_->configure(QStringLiteral("state"), QStringLiteral("disabled"));
    secondary_->configure(QStringLiteral("state"), QStringLiteral("disabled"));
    title_->setText(QStringLiteral("Downloading your AI"));
    status_->setText(QStringLiteral("Preparing download..."));
    progress_->setValue(0);
    detail_->clear();
    const config::ModelChoice* choice = config::find_model_choice(model_id_);
    engine::ModelDownloadOptions options;
    options.model = context_.models.active_model.value_or(choice->model);
    options.stall_time = context_.download_stall_time;
    if (download_) {
        download_->cancel();
    }
    download_ = engine::ModelDownload::start(
        options,
        [gate = gate_, this](const engine::ModelDownloadUpdate& update) {
            gate->post([this, update] { apply(update); });
        },
        [gate = gate_, this](const std::optional<std::string>& error) {
            gate->post([this, error] {
                if (error) {
                    download_failed(qs(*error));
                } else {
                    download_finished();
                }
            });
        });
}

void ModelDownloadScreen::apply(const engine::ModelDownloadUpdate& update) {
    status_->setText(qs(update.status));
    if (update.percent) {
        progress_->setValue(static_cast<int>(*update.percent));
        detail_->setText(qs(update.detail));
    }
}

void ModelDownloadScreen::download_finished() {
    download_.reset();
    progress_->setValue(100);
    title_->setText(QStringLiteral("Quellor is ready"));
    status_->setText(QStringLiteral("Your selected AI was installed successfully."));
    detail_->setText(QStringLiteral("The model is stored locally on this computer."));
    context_.models.selected_model_id = model_id_;
    remember_selected_model(context_.models, context_.settings);
    primary_->configure({{QStringLiteral("text"), QStringLiteral("Enter Quellor")},
                         {QStringLiteral("state"), QStringLiteral("normal")}});
    primary_->setCommand([this] { context_.navigator.show_chats_page(); });
    secondary_->configure({{QStringLiteral("text"), QStringLiteral("Choose Another Model")},
                           {QStringLiteral("state"), QStringLiteral("normal")}});
}

void ModelDownloadScreen::download_failed(const QString& message) {
    download_.reset();
    title_->setText(QStringLiteral("Download failed"));
    status_->setText(qs(config::sanitize_model_display_text(message.toStdString())));
    primary_->configure({{QStringLiteral("text"), QStringLiteral("Try Again")},
                         {QStringLiteral("state"), QStringLiteral("normal")}});
    primary_->setCommand([this] { begin_download(); });
    secondary_->configure(QStringLiteral("state"), QStringLiteral("normal"));
}

}  // namespace quellor::ui::setup
