#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include "config/json_format.h"

class QThreadPool;

namespace quellor::ui {

class UiCallbackGate;

// Where the crop region sits vertically: the share of the left-over height above it.
enum class PictureShape {
    Square,   // avatars: 42 %
    Upright,  // portraits: 38 %
};

// The initials of a name: the first letters of its first two words, upper-cased and joined;
// `fallback` when the name yields none.
QString initials_of(const QString& name, const QString& fallback);

// The point size of an avatar's initials: max(11, floor(0.27 × size)).
int avatar_initials_points(int size);

// Resamples `source` to exactly `target` pixels with a separable Lanczos-3 filter over the
// source region `box` (the whole image when empty). Works on any image; the result is RGB32.
// Pure function, any thread.
QImage lanczos_resize(const QImage& source, QSize target, QRect box = {});

// The region of a `source_size` image that fills `target` (same aspect ratio, largest possible),
// centred horizontally, with the shape's share of the spare height above it.
QRect fill_crop_box(QSize source_size, QSize target, PictureShape shape);

// Decodes `path` upright (EXIF orientation applied) as opaque RGB; null when it is missing or
// cannot be decoded. Any thread.
QImage decode_upright_rgb(const QString& path);

// The scaled square and upright pictures: null when there is no path, no such file or the file
// cannot be decoded. Synchronous; any thread (the widgets below use the shared cache instead).
QImage _avatar_photo(const QString& path, int size);
QImage _portrait_photo(const QString& path, int width, int height);
QImage scaled_picture(const QString& path, QSize size, PictureShape shape);

// Process-wide cache of scaled pictures, so each file is decoded once and each (file, size)
// scaled once, however many widgets or rows show it. Decoding and scaling run on a small pool
// of worker threads; results come back on the UI thread. Keys include the file's modification
// time, so a replaced portrait is read again. UI thread only (workers touch only shared state).
class PictureCache : public QObject {
    Q_OBJECT

  public:
    // The cache of the running application (created on first use, owned by qApp).
    static PictureCache& instance();

    // The finished picture for (path, size, shape): set when ready (a null image when the file
    // has none), empty while it is not.
    std::optional<QImage> lookup(const QString& path, QSize size, PictureShape shape);
    // Like lookup; when not ready, starts the work once and calls `ready` on the UI thread as
    // long as `context` lives.
    std::optional<QImage> request(const QString& path, QSize size, PictureShape shape,
                                  QObject* context, std::function<void(const QImage&)> ready);
    // Any finished, non-null picture of `path` in that shape (the latest one), to stand in while
    // another size is being made; null when there is none.
    QImage any_ready(const QString& path, PictureShape shape) const;

    // Drops everything (tests; a folder whose files changed in place within one second).
    void clear();
    // How many files have been decoded so far (each decode, not each lookup).
    int decode_count() const;
    // Waits until no work is queued or running (tests and benchmarks; never on the UI loop).
    void wait_for_idle();

    ~PictureCache() override;

  private:
    explicit PictureCache(QObject* parent);
    struct Shared;
    struct Entry {
        QImage image;
        bool ready = false;
        std::uint64_t used = 0;
        std::vector<std::pair<QPointer<QObject>, std::function<void(const QImage&)>>> waiting;
    };

    QString key_of(const QString& path, QSize size, PictureShape shape, qint64* stamp) const;
    qint64 file_stamp(const QString& path) const;
    void deliver(const QString& key, const QString& path, PictureShape shape, QImage image);
    void trim();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<UiCallbackGate> gate_;
    QThreadPool* pool_;
    QHash<QString, Entry> entries_;
    QHash<QString, QString> latest_;  // path + shape -> key of the newest finished picture
    mutable QHash<QString, std::pair<qint64, qint64>> stamps_;  // path -> (checked at, mtime)
    std::uint64_t clock_ = 0;
    qint64 bytes_ = 0;
};

// A fixed-size frame showing a scaled picture, or centred initials until (and unless) the
// picture arrives from the shared cache. Background and a one-pixel `border` border. UI thread.
class PictureFrame : public QFrame {
    Q_OBJECT

  public:
    PictureFrame(QWidget* parent, QSize size, PictureShape shape, const QString& initials,
                 const QFont& initials_font, const QColor& background);

    // Shows the picture of `path` (decoded off the UI thread); initials meanwhile and when none.
    void set_image_path(const QString& path);
    QString image_path() const { return path_; }
    QString initials() const { return initials_; }
    QFont initials_font() const { return font_; }
    QColor background() const { return background_; }
    // The picture shown; null while the initials are shown.
    const QImage& picture() const { return picture_; }
    bool showing_picture() const { return !picture_.isNull(); }

    QSize sizeHint() const override { return size_; }
    QSize minimumSizeHint() const override { return size_; }

  Q_SIGNALS:
    void picture_changed();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void show_picture(const QImage& image);

    QSize size_;
    PictureShape shape_;
    QString initials_;
    QFont font_;
    QColor background_;
    QString path_;
    QImage picture_;
};

// A square picture of size × size. With a character and no path, the character's portrait;
// initials from `initials`, else the character's name, else "?". Background `panel2` when none.
PictureFrame* avatar_widget(QWidget* parent, const config::Json* character,
                            const QString& image_path, int size = 72, const QString& initials = {},
                            std::optional<QColor> background = std::nullopt);

// An upright picture of width × height with initials in "Segoe UI" 10 bold.
PictureFrame* portrait_widget(QWidget* parent, const QString& image_path, int width = 40,
                              int height = 52, const QString& initials = QStringLiteral("?"),
                              std::optional<QColor> background = std::nullopt);

// Empty `host` and put a new avatar or portrait (on `panel2`) into it; returns the new picture.
PictureFrame* _replace_avatar_host(QWidget* host, const config::Json* character,
                                   const QString& image_path, int size = 42);
PictureFrame* _replace_portrait_host(QWidget* host, const QString& image_path, int width = 40,
                                     int height = 52,
                                     const QString& initials = QStringLiteral("?"));

}  // namespace quellor::ui
