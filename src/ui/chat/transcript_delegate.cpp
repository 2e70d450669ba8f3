/*
 * Draws transcript rows from geometry and text layouts that the model supplies, adding the
 * selection and focus state read from the view. sizeHint() reports the height the model currently
 * shows for a row, while paint() asks for exact geometry, fetches the row's layout and then draws
 * background, name, text, portrait and figures in that order. Portraits come from a shared cache
 * that may answer later, in which case the viewport is repainted.
 */
#include "ui/chat/transcript_delegate.h"

#include <QPainter>
#include <QPointer>

#include "ui/widgets/pictures.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_model.h"
#include "ui/chat/transcript_view.h"

namespace quellor::ui {

TranscriptDelegate::TranscriptDelegate(TranscriptModel* model, TranscriptView* view)
    : QStyledItemDelegate(view), model_(model), view_(view) {}

// The width of 1 makes no demand on the view, since paint() takes the real width from the
// viewport. The height may still be an estimate for a row that has not been measured.
QSize TranscriptDelegate::sizeHint(const QStyleOptionViewItem& /*option*/,
                                   const QModelIndex& index) const {
    return QSize(1, model_->row_height(index.row()));
}

void TranscriptDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const int row = index.row();
    if (row < 0 || row >= model_->size()) {
        return;
    }
    // The row spans the whole viewport from x = 0; only the vertical placement is taken from the
    // option.
    const QRect row_rect(0, option.rect.top(), view_->viewport()->width(), option.rect.height());
    const RowGeometry g = model_->geometry(row, row_rect, view_->_chat_turn_row_width());
    const TranscriptRowData& data = model_->at(row);
    // Builds the layout if the row holds none, and may queue a height correction. The shown height
    // itself does not change here, so rows do not move in the middle of a paint.
    const RowText& text = model_->text_of(row);
    int sel_start = 0;
    int sel_end = 0;
    if (view_->sel_row_ == row) {
        // The cursor lies before the anchor after a backward drag: anchor 12 and cursor 5 give the
        // range 5 to 12. Rows other than the selected one keep an empty range.
        sel_start = std::min(view_->sel_anchor_, view_->sel_cursor_);
        sel_end = std::max(view_->sel_anchor_, view_->sel_cursor_);
    }
    painter->save();
    if (data.is_notice()) {
        painter->setFont(TranscriptStyle::notice_font());
        text.draw(painter, g.text.topLeft(), color("muted2"), sel_start, sel_end);
    } else {
        const bool user = data.is_user();
        painter->fillRect(g.bubble, user ? color("panel2") : color("panel"));
        painter->setPen(user ? color("border_soft") : color("border"));
        painter->setBrush(Qt::NoBrush);
        // A one pixel pen draws the right and bottom edges just outside the given rectangle, so it
        // is shrunk by one to stay inside the bubble.
        painter->drawRect(g.bubble.adjusted(0, 0, -1, -1));

        painter->setFont(TranscriptStyle::name_font());
        painter->setPen(user ? color("steel") : color("accent"));
        const QString name =
            painter->fontMetrics().elidedText(data.row.speaker, Qt::ElideRight, g.name.width());
        painter->drawText(g.name, (user ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, name);

        painter->setFont(TranscriptStyle::text_font());
        text.draw(painter, g.text.topLeft(), color("text"), sel_start, sel_end);
        paint_portrait(painter, g.portrait, row);
        if (!g.figures.isEmpty()) {
            painter->setFont(TranscriptStyle::figures_font());
            painter->setPen(color("muted2"));
            painter->drawText(g.figures, Qt::AlignLeft | Qt::AlignVCenter,
                              painter->fontMetrics().elidedText(data.row.figures, Qt::ElideRight,
                                                                g.figures.width()));
        }
    }
    if ((option.state & QStyle::State_HasFocus) && view_->focus_ring_visible()) {
        // Outside the bubble, in the space between rows, so the bubble keeps its own look.
        painter->setPen(QPen(color("accent"), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(g.bubble).adjusted(-3, -3, 3, 3));
    }
    painter->restore();
}

void TranscriptDelegate::paint_portrait(QPainter* painter, const QRect& rect, int row) const {
    const TranscriptRowData& data = model_->at(row);
    painter->fillRect(rect, color("panel2"));
    const QString& path = data.row.portrait_path;
    QImage picture;
    if (!path.isEmpty()) {
        // The picture may arrive after the viewport has been destroyed, so the callback holds a
        // guarded pointer.
        QPointer<QWidget> viewport(view_->viewport());
        auto ready = PictureCache::instance().request(path, rect.size(), PictureShape::Upright,
                                                      view_, [viewport](const QImage&) {
                                                          if (viewport) {
                                                              viewport->update();
                                                          }
                                                      });
        if (ready) {
            picture = *ready;
        } else {
            // While this height is being made, another height of the same picture stands in.
            const QImage other = PictureCache::instance().any_ready(path, PictureShape::Upright);
            if (!other.isNull()) {
                painter->drawImage(rect, other,
                                   fill_crop_box(other.size(), rect.size(), PictureShape::Upright));
            }
        }
    }
    if (!picture.isNull()) {
        painter->drawImage(rect.topLeft(), picture);
    } else if (path.isEmpty() ||
               PictureCache::instance().any_ready(path, PictureShape::Upright).isNull()) {
        painter->setFont(ui_font(10, true));
        painter->setPen(color("steel"));
        painter->drawText(rect, Qt::AlignCenter, data.row.initials);
    }
    painter->setPen(color("border"));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(rect.adjusted(0, 0, -1, -1));
}

}  // namespace quellor::ui
