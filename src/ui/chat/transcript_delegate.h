#pragma once

#include <QStyledItemDelegate>

namespace quellor::ui {

class TranscriptModel;
class TranscriptView;

// Paints the transcript's rows: bubbles with the speaker's name, the text (with the view's
// selection) and the portrait strip, and centred notices. Sizes come from the model's cached
// measurements. UI thread.
class TranscriptDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    TranscriptDelegate(TranscriptModel* model, TranscriptView* view);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    void paint_portrait(QPainter* painter, const QRect& rect, int row) const;

    TranscriptModel* model_;
    TranscriptView* view_;
};

}  // namespace quellor::ui
