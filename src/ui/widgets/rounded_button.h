#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QPolygonF>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

namespace quellor::ui {

// The application's push button: a custom-painted rounded shape with a text, hover and press
// looks, and a disabled state. Options follow the names of the classic toolkit button (bg, fg,
// padx, ...). UI thread only.
class RoundedButton : public QWidget {
    Q_OBJECT

  public:
    using Command = std::function<void()>;

    explicit RoundedButton(QWidget* parent, const QString& text = {}, Command command = {},
                           const QVariantMap& options = {});

    // Changes any option; size options recompute the requested size, drawing options redraw.
    void configure(const QVariantMap& options);
    void config(const QVariantMap& options) { configure(options); }
    void configure(const QString& key, const QVariant& value) { configure({{key, value}}); }
    // The current value of an option; other keys are read from the widget's own properties.
    QVariant cget(const QString& key) const;

    // Runs the command. False (nothing run) while disabled or without a command.
    bool invoke();

    void setCommand(Command command) { command_ = std::move(command); }
    QString text() const { return text_; }
    bool disabled() const { return state_ == QLatin1String("disabled"); }
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The filled outline for an actual widget size; empty when either side is 2 pixels or less.
    QPolygonF outline() const;
    static QPolygonF outline_for(int width, int height, int radius);
    // Where the text's anchor point is drawn (before the font's own centring).
    QPointF text_anchor_point() const;
    // The (background, foreground) pair drawn in the current state.
    std::pair<QColor, QColor> current_colours() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void apply_option(const QString& key, const QVariant& value, bool& resize, bool& redraw);
    void recompute_size();
    void pointer_left();
    void update_focus_policy();
    void notify_accessibility_state();

    QString text_;
    Command command_;
    QColor bg_{QStringLiteral("#1C2531")};
    QColor fg_{QStringLiteral("#E8EEF7")};
    std::optional<QColor> active_bg_;
    std::optional<QColor> active_fg_;
    QColor disabled_fg_{QStringLiteral("#687587")};
    QFont font_;
    int padx_ = 14;
    int pady_ = 8;
    QVariant width_;  // minimum width in characters; ignored unless a number
    QString anchor_ = QStringLiteral("center");
    QString state_ = QStringLiteral("normal");
    int radius_ = 11;
    std::optional<int> size_;
    QPoint text_offset_;
    bool takefocus_ = false;
    bool hovered_ = false;
    bool pressed_ = false;
    QSize requested_{24, 24};
};

}  // namespace quellor::ui

Q_DECLARE_METATYPE(quellor::ui::RoundedButton::Command)
