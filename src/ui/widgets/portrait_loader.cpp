/*
 * Decodes a picture on a worker and brings the cropped result back to a label through a callback
 * gate. The label's portrait_serial property ties each result to its request: it is raised before
 * the worker starts and compared again in the posted callback. The gate closes when the label is
 * destroyed.
 */
#include "ui/widgets/portrait_loader.h"

#include <memory>

#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include "config/worker_pool.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui {

QImage decode_portrait(const QString& path, QSize box) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Large photographs: let the decoder shrink first where the format allows it.
    const QSize source = reader.size();
    // Twice the box leaves the smooth scaling below enough detail: for a 100 × 100 box, a 4000 ×
    // 2000 photo is decoded at 400 × 200, while one 200 pixels wide is read whole.
    if (source.isValid() && source.width() > box.width() * 2 &&
        source.height() > box.height() * 2) {
        reader.setScaledSize(source.scaled(box * 2, Qt::KeepAspectRatioByExpanding));
    }
    const QImage image = reader.read();
    if (image.isNull() || box.isEmpty()) {
        return {};
    }
    const QImage scaled =
        image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // One side now matches the box and the other may overhang: 150 × 100 for a 100 × 100 box is
    // cut from x = 25.
    const int x = (scaled.width() - box.width()) / 2;
    const int y = (scaled.height() - box.height()) / 2;
    return scaled.copy(x, y, box.width(), box.height());
}

void show_portrait_async(QLabel* target, const QString& path, QSize box) {
    if (target == nullptr) {
        return;
    }
    // Each request gets a serial on the label, so a slow earlier decode cannot overwrite it.
    const qulonglong serial = target->property("portrait_serial").toULongLong() + 1;
    target->setProperty("portrait_serial", serial);
    auto gate = std::make_shared<UiCallbackGate>(target);
    QObject::connect(target, &QObject::destroyed, [gate] { gate->close(); });
    config::start_worker([gate, path, box, serial, label = QPointer<QLabel>(target)] {
        QImage image = decode_portrait(path, box);
        gate->post([label, serial, image = std::move(image)] {
            if (!label || image.isNull() ||
                label->property("portrait_serial").toULongLong() != serial) {
                return;
            }
            // The worker hands over a QImage because QPixmap belongs to the GUI thread.
            label->setPixmap(QPixmap::fromImage(image));
            label->setText({});
        });
    });
}

}  // namespace quellor::ui
