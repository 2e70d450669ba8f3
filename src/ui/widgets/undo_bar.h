#pragma once

#include <chrono>
#include <functional>

#include <QFrame>

class QLabel;
class QTimer;

namespace quellor::ui {

class RoundedButton;

// The bar at the foot of the main window that offers, for a few seconds, to undo a delete
// just made. One per main window: a new offer replaces the one shown. Ctrl+Z takes the offer
// unless a text field has the focus. UI thread.
class UndoBar : public QFrame {
    Q_OBJECT

  public:
    static constexpr std::chrono::seconds SHOWN_FOR{10};

    // Shows `text` with an "Undo" button over `main_window` for SHOWN_FOR; `undo` runs at most
    // once, when the user takes the offer. Returns the bar.
    static UndoBar* offer(QWidget* main_window, const QString& text, std::function<void()> undo);
    // The main window's bar; none before the first offer.
    static UndoBar* of(QWidget* main_window);

    // Runs the offered undo (if any is still offered) and hides the bar.
    void undo();
    // Withdraws the offer and hides the bar.
    void dismiss();
    bool offered() const { return static_cast<bool>(undo_); }
    QString text() const;
    // The timer that withdraws the offer (its interval is SHOWN_FOR).
    QTimer* timer() const { return timer_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit UndoBar(QWidget* main_window);
    void place();

    QLabel* text_ = nullptr;
    RoundedButton* undo_button_ = nullptr;
    QTimer* timer_ = nullptr;
    std::function<void()> undo_;
};

}  // namespace quellor::ui
