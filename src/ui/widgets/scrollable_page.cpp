#include "ui/widgets/scrollable_page.h"

#include <algorithm>

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

// The page's column, its content at the top. A layout aligned to the top is given only its
// size hint's height, never the larger height its wrapped labels need at the page's width, and
// squeezes them into fewer lines; this one takes the height its content needs at that width.
class TopColumn : public QVBoxLayout {
  public:
    using QVBoxLayout::QVBoxLayout;

    void setGeometry(const QRect& rect) override {
        const int needed = hasHeightForWidth() ? heightForWidth(rect.width()) : sizeHint().height();
        QRect top = rect;
        top.setHeight(std::min(rect.height(), std::max(needed, minimumSize().height())));
        QVBoxLayout::setGeometry(top);
    }
};

}  // namespace

QWidget* make_scrollable_page(QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(QStringLiteral("scrollable_page"));
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    // The inner frame follows the area's width; its height is its content's.
    area->setWidgetResizable(true);
    set_background(area, color("bg"));
    set_background(area->viewport(), color("bg"));

    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("scrollable_page_inner"));
    set_background(inner, color("bg"));
    auto* inner_layout = new TopColumn(inner);
    inner_layout->setContentsMargins(0, 0, 0, 0);
    inner_layout->setSpacing(0);
    area->setWidget(inner);

    QLayout* host_layout = parent->layout();
    if (host_layout == nullptr) {
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        host_layout = layout;
    }
    host_layout->addWidget(area);
    return inner;
}

}  // namespace quellor::ui
