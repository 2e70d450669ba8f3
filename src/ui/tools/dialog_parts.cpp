/*
 * Builds the shared pieces of the small tool windows: the window itself, outlined boxes with
 * caption and value rows, form fields, and labels for paths and addresses. A window comes from the
 * frame, fill_window gives it its layout, and info_box supplies the vertical layout that
 * add_info_row appends to. Path text has two forms, one with zero-width spaces for display and one
 * without them for the clipboard and the accessible description. show_path_text sets both forms
 * and installs an event filter that keeps the display form out of what the user copies.
 */
#include "ui/tools/dialog_parts.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/shell/window_frame.h"
#include "platform/folder_opener.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

constexpr QChar kBreak(0x200B);  // zero-width space: a line may break here

bool is_path_separator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('.') ||
           c == QLatin1Char(':');
}

// Copies from a path label hand out the text without its break opportunities.
class PlainCopyFilter : public QObject {
  public:
    // The label is also the filter's parent, so the filter is deleted with it and label_ stays
    // valid for as long as events arrive.
    explicit PlainCopyFilter(QLabel* label) : QObject(label), label_(label) {}

  protected:
    // Returning true keeps the event from the label, so its built-in copy and menu never see the
    // marked text; returning false lets the label handle the event as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != label_) {
            return false;
        }
        switch (event->type()) {
            case QEvent::KeyPress:
                // The shortcut is consumed even with nothing selected; copy_selection then leaves
                // the clipboard as it was.
                if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
                    copy_selection();
                    return true;
                }
                break;
            case QEvent::ContextMenu: {
                // This menu stands in for QLabel's own, whose Copy would hand out the zero-width
                // spaces. popup returns at once, so the menu lives on the heap and deletes itself
                // on closing.
                auto* menu = new QMenu(label_);
                menu->setObjectName(QStringLiteral("path_text_menu"));
                menu->setAttribute(Qt::WA_DeleteOnClose);
                QAction* copy = menu->addAction(QStringLiteral("&Copy"));
                copy->setEnabled(label_->hasSelectedText());
                QObject::connect(copy, &QAction::triggered, label_, [this] { copy_selection(); });
                QAction* all = menu->addAction(QStringLiteral("Select All"));
                QObject::connect(all, &QAction::triggered, label_, [this] {
                    // The length counts the zero-width spaces too, since selection positions refer
                    // to the label's displayed text. "/home/user" has 10 characters but shows as
                    // 12, so selecting 10 would miss the last two letters.
                    label_->setSelection(0, static_cast<int>(label_->text().size()));
                });
                menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
                return true;
            }
            case QEvent::MouseButtonRelease:
                // The label has put its selection on the X11 selection clipboard by the time
                // this runs.
                QTimer::singleShot(0, label_, [this] {
                    QClipboard* clipboard = QApplication::clipboard();
                    if (!clipboard->supportsSelection() || !label_->hasSelectedText()) {
                        return;
                    }
                    const QString shown = clipboard->text(QClipboard::Selection);
                    // The selection is written again only if it holds a break mark; other text
                    // stays untouched. Platforms without a selection clipboard have already
                    // returned above.
                    if (shown.contains(kBreak)) {
                        clipboard->setText(without_path_breaks(shown), QClipboard::Selection);
                    }
                });
                break;
            default:
                break;
        }
        return false;
    }

  private:
    void copy_selection() const {
        if (label_->hasSelectedText()) {
            QApplication::clipboard()->setText(without_path_breaks(label_->selectedText()));
        }
    }

    QLabel* label_;
};

}  // namespace

// `object_name` is the key find_open_window searches by, so both calls must use the same string.
// The minimum is set before resize, which raises a smaller `size` to it.
QDialog* new_tool_window(WindowFrame& frame, const QString& object_name, const QString& title,
                         QSize size, QSize minimum) {
    QDialog* window = frame.themed_toplevel();
    window->setObjectName(object_name);
    window->setWindowTitle(title);
    window->setAccessibleName(title);
    window->setMinimumSize(minimum);
    window->resize(size);
    window->setModal(false);
    return window;
}

// Call once per window: a widget holds a single layout, and Qt does not install a second one over
// it. Adding `content` to the layout also makes it a child of `window`.
void fill_window(QDialog* window, QWidget* content) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

// A closed window is hidden at once but can remain a child until Qt deletes it, hence the
// visibility test. A window created but not yet shown is passed over as well.
QDialog* find_open_window(QWidget* main_window, const QString& object_name) {
    for (QDialog* window : main_window->findChildren<QDialog*>(object_name)) {
        if (window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

QFrame* info_box(QWidget* parent, const QString& object_name, QMargins inner, int spacing) {
    auto* box = new QFrame(parent);
    box->setObjectName(object_name);
    // The selector names this one box because QLabel is itself a QFrame: a bare "QFrame" rule
    // would draw the outline around each label inside too.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
                           .arg(object_name, color("panel").name(), color("border").name()));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(inner);
    layout->setSpacing(spacing);
    return box;
}

QLabel* add_info_row(QFrame* box, const QString& caption, const QString& value, int wrap,
                     const char* value_colour, const QString& value_object_name) {
    auto* row = new QWidget(box);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QLabel* name = label(row, caption,
                         {{QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("font"), ui_font(9)},
                          {QStringLiteral("anchor"), QStringLiteral("w")}});
    QLabel* shown = label(row, value,
                          {{QStringLiteral("fg"), color(value_colour)},
                           {QStringLiteral("font"), ui_font(9, true)},
                           {QStringLiteral("wraplength"), wrap}});
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shown->setObjectName(value_object_name);
    shown->setAccessibleName(caption);
    make_selectable(shown);
    name->setBuddy(shown);
    layout->addWidget(name, 0, Qt::AlignLeft | Qt::AlignTop);
    // The stretch takes the spare width, pushing caption and value to opposite edges.
    layout->addStretch(1);
    layout->addWidget(shown, 0, Qt::AlignRight | Qt::AlignTop);
    // The cast is unchecked, so `box` must carry a QVBoxLayout, as info_box gives it.
    static_cast<QVBoxLayout*>(box->layout())->addWidget(row);
    return shown;
}

void open_model_folder(QWidget* main_window, const std::filesystem::path& path) {
    // A filled result holds the reason for the failure; an empty one means success and shows
    // nothing.
    if (const auto failure = platform::open_model_folder(path)) {
        dialogs::show_error(main_window, QStringLiteral("Could not open folder"),
                            QString::fromStdString(*failure));
    }
}

QString form_input_style(const char* type) {
    return QStringLiteral(
               "%1 { background: %2; color: %3; border: none; selection-background-color: "
               "%4; }")
        .arg(QLatin1String(type), color("input").name(), color("text").name(),
             color("selected").name());
}

// `buddy` is dereferenced, so the field has to be created before its caption.
QLabel* field_caption(QWidget* parent, const QString& text, QWidget* buddy) {
    QLabel* shown = label(parent, text, {{QStringLiteral("font"), ui_font(10, true)}});
    shown->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return shown;
}

QLineEdit* form_line_edit(QWidget* parent, const QString& object_name, const QString& value,
                          int pad_y) {
    auto* entry = new QLineEdit(value, parent);
    entry->setObjectName(object_name);
    entry->setFont(ui_font(10));
    // The second rule has the same selector but sets only the padding, so it adds to the flat look
    // instead of replacing it.
    entry->setStyleSheet(form_input_style("QLineEdit") +
                         QStringLiteral("QLineEdit { padding: %1px 4px; }").arg(pad_y));
    return entry;
}

QPlainTextEdit* form_text_area(QWidget* parent, const QString& object_name, const QString& value,
                               int lines) {
    auto* area = new QPlainTextEdit(value, parent);
    area->setObjectName(object_name);
    area->setFont(ui_font(10));
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A word longer than the line breaks in the middle, so long input never needs sideways
    // scrolling.
    area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    area->setTabChangesFocus(true);
    // The scrollbar shows as needed and Tab skips it; the application style sheet themes it.
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    area->setStyleSheet(form_input_style("QPlainTextEdit") +
                        QStringLiteral("QPlainTextEdit { padding: 8px 10px; }"));
    // Qt's default document margin would use up height that the sum below does not allow for.
    area->document()->setDocumentMargin(0);
    // The 16 is the style sheet's 8 pixels of padding above and below, so the two must change
    // together. With a line spacing of 15, 4 lines and no frame, the height is 60 + 16 = 76.
    area->setFixedHeight(QFontMetrics(area->font()).lineSpacing() * lines + 16 +
                         2 * area->frameWidth());
    return area;
}

void make_selectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

QString with_path_breaks(const QString& text) {
    QString out;
    // The extra quarter is only an estimate; more breaks than that merely cost a reallocation.
    out.reserve(text.size() + text.size() / 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        out += c;
        // A separator at the very end gets no break, and this test also keeps the read of text[i +
        // 1] in range.
        if (!is_path_separator(c) || i + 1 == text.size()) {
            continue;
        }
        // A break mark already in place counts like a separator here, so running the function over
        // its own result adds nothing.
        const QChar next = text[i + 1];
        // No break inside "://" or ":\\", nor inside a run of separators such as "/." of a
        // hidden folder.
        if (is_path_separator(next) || next == kBreak) {
            continue;
        }
        out += kBreak;
    }
    return out;
}

QString without_path_breaks(const QString& text) {
    QString out = text;
    out.remove(kBreak);
    return out;
}

void show_path_text(QLabel* label, const QString& text) {
    // Stripping first lets callers pass either form and keeps the marks out of the description
    // that screen readers get.
    const QString plain = without_path_breaks(text);
    label->setText(with_path_breaks(plain));
    label->setAccessibleDescription(plain);
    make_selectable(label);
    // Each call adds another filter, so a label needs this only once.
    label->installEventFilter(new PlainCopyFilter(label));
}

}  // namespace quellor::ui
