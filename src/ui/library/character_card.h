#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "config/json_format.h"
#include "ui/widgets/clickable_frame.h"

class QCheckBox;
class QGridLayout;
class QLabel;

namespace quellor::ui {

class RoundedButton;

// A badge on a card's portrait: shown in capitals, accent colours or plain.
struct CardBadge {
    QString text;
    bool accent = false;
};

// Everything one card shows, already worded, and what its parts do. Shared by the local
// character cards and the catalog cards so both grids look and behave alike.
struct CharacterCardData {
    QString name;          // "Unnamed" when empty
    QString creator_line;  // "by …" under the name
    QString hook;          // the inviting line
    QStringList tags;      // pills, at most three shown
    std::vector<CardBadge> badges;
    QString signals;        // a muted line at the bottom (ratings, installs); empty = none
    QString portrait_path;  // the picture file; empty shows the initials
    QString initials;       // "?" when empty
    // The "Chat" button at the bottom right; none when empty.
    std::function<void()> chat;
    // The "Group" check box on the portrait; none when empty. Returns the new check state
    // (a refused add stays unchecked).
    std::function<bool()> group_toggle;
    bool group_checked = false;
    // A click anywhere else on the card (or Enter/Space on it).
    std::function<void()> open;
};

// The portrait across a card's full width: it takes its height from its width (1.25 times,
// at least 180 × 225) on every resize and shows the picture cropped to fill it, decoded and
// scaled off the UI thread through the shared PictureCache, or the initials meanwhile and
// when there is none. While a resize is under way it stretches the picture it has instead of
// asking for a new size each step. Clicks pass through to the card.
class CardPortrait : public QWidget {
    Q_OBJECT

  public:
    CardPortrait(QWidget* parent, const QString& image_path, const QString& initials);

    QString image_path() const { return path_; }
    QString initials() const { return initials_; }
    // The size the picture is rendered at (width, height); empty before the first resize.
    QSize render_size() const { return rendered_; }
    // Whether the exact-size picture is on show (not the initials or a stretched stand-in).
    bool showing_picture() const;
    // The height for a card `width` pixels wide.
    static int height_for(int width);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QSize target_size() const;

    QString path_;
    QString initials_;
    QSize rendered_;
    QImage exact_;
    QTimer settle_;
};

// One card: portrait with its badge and check box overlays, name, creator, hook, tags, an
// optional signals line and "Chat" button. Clicks on everything but the inputs open it; the
// outline turns accent under the pointer. Reachable by Tab; Enter or Space opens it.
class CharacterCard : public ClickableFrame {
    Q_OBJECT

  public:
    CharacterCard(QWidget* parent, CharacterCardData data);

    const CharacterCardData& data() const { return data_; }
    CardPortrait* portrait() const { return portrait_; }
    QLabel* name_label() const { return name_label_; }
    QLabel* creator_label() const { return creator_label_; }
    QLabel* hook_label() const { return hook_label_; }
    QLabel* signals_label() const { return signals_label_; }
    const QList<QLabel*>& badge_labels() const { return badges_; }
    const QList<QLabel*>& tag_labels() const { return tags_; }
    QCheckBox* group_box() const { return group_box_; }
    RoundedButton* chat_button() const { return chat_button_; }
    // Re-ticks the "Group" box without running its toggle (selection changed elsewhere).
    void set_group_checked(bool checked);
    // The card's height at `width`: the portrait's plus a text area of fixed height, so a grid
    // of cards never has to measure their wrapped text.
    int height_for_width(int width) const;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void set_outline(const char* colour_key);
    void place_overlays();

    CharacterCardData data_;
    CardPortrait* portrait_ = nullptr;
    QWidget* left_overlay_ = nullptr;
    QWidget* right_overlay_ = nullptr;
    QLabel* name_label_ = nullptr;
    QLabel* creator_label_ = nullptr;
    QLabel* hook_label_ = nullptr;
    QLabel* signals_label_ = nullptr;
    QList<QLabel*> badges_;
    QList<QLabel*> tags_;
    QCheckBox* group_box_ = nullptr;
    RoundedButton* chat_button_ = nullptr;
    int body_height_ = 0;
};

// ---- The grid the cards go into
// The column count for the main window holding `widget` (1600 pixels wide when unknown).
int _market_card_column_count(const QWidget* widget);
// Gives columns 0 … columns-1 equal stretch (QGridLayout has no uniform groups; equal stretch
// and an equal minimum width give the same result).
void _market_card_prepare_grid(QGridLayout* grid, int columns);
// Puts `card` into cell (index / columns, index % columns) with 6 pixels at the sides and 7
// above and below.
void place_market_card(QGridLayout* grid, QWidget* card, int index, int columns);

// ---- The local character card
// The card of a local character: "Local" and its publication status as badges, creator
// "Quellor" unless published under a handle, the hook, the category (else "Other") first among
// the tags. The callbacks are left for the page to fill.
CharacterCardData local_card_data(const config::Json& character, const QString& portrait_path);

// ---- The catalog card (the Discover page builds its grid with these)
struct DiscoverCardInput {
    config::Json item;                            // the catalog entry (DiscoverItem fields)
    std::optional<config::Json> local_character;  // the local character with the entry's id
    QString local_portrait_path;                  // that character's portrait file, if any
    QString cached_portrait_path;                 // the cached download, used without a local one
    bool group_checked = false;                   // the entry's "discover:" key is selected
    std::function<bool()> group_toggle;           // none: no "Group" box
    std::function<void()> open;                   // open the catalog entry's page
};
CharacterCardData discover_card_data(const DiscoverCardInput& input);
// Builds the catalog card into `grid` at (row, column) and returns it.
CharacterCard* _render_discover_market_card(QGridLayout* grid, const DiscoverCardInput& input,
                                            int row, int column);

}  // namespace quellor::ui
