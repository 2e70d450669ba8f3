#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QLabel;

namespace quellor::ui {

// Decodes an image file (EXIF orientation applied) scaled and centre-cropped to fill `box`;
// a null image when the file cannot be read. Any thread.
QImage decode_portrait(const QString& path, QSize box);

// Shows the portrait at `path` in `target`, decoded on a worker thread so a large file never
// holds the UI loop. Nothing happens when the file cannot be read or `target` is gone by then.
// A later call for the same label wins over an earlier one still decoding. UI thread.
void show_portrait_async(QLabel* target, const QString& path, QSize box);

}  // namespace quellor::ui
