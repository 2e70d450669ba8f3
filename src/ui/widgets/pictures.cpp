/*
 * Decodes image files, scales them with a Lanczos filter and shows them in fixed-size frames, with
 * initials standing in until a picture arrives. A frame asks PictureCache for a path, size and
 * shape; on a miss the cache queues a job that decodes through Shared, crops and resizes, then
 * posts the result through the gate to deliver, which calls the waiting frames back. Entries,
 * stamps and the byte count have no lock and belong to the UI thread. Workers and cache meet in
 * Shared, whose map and queue are guarded by its mutex.
 */
#include "ui/widgets/pictures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QLayout>
#include <QPainter>
#include <QThreadPool>
#include <QVBoxLayout>

#include "store/record_folders.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

// Fixed-point weights: 8-bit samples times weights must fit a signed 32-bit sum.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr double kLanczosSupport = 3.0;
// Scaled pictures take 4 bytes a pixel, so a 256 by 256 one needs 262144 bytes and 96 of them fit.
constexpr qint64 kScaledCacheBytes = 24LL * 1024 * 1024;
// Decoded sources are kept at full size, so they are limited by number, apart from the byte limit
// on scaled pictures.
constexpr std::size_t kDecodedSources = 4;
// A path's file time is looked up at most once in this span, so a changed file can go unnoticed
// for up to a second.
constexpr qint64 kStampLifeMs = 1000;

double sinc(double x) {
    // The formula would divide zero by zero here; 1 is its limit.
    if (x == 0.0) {
        return 1.0;
    }
    x *= M_PI;
    return std::sin(x) / x;
}

// The weight is 1 at distance 0 and practically 0 at the other whole distances, so a picture
// resized to its own size keeps its samples.
double lanczos3(double x) {
    if (-kLanczosSupport <= x && x < kLanczosSupport) {
        return sinc(x) * sinc(x / kLanczosSupport);
    }
    return 0.0;
}

// The filter taps of one axis: for each output sample its first input sample, the number of
// taps and `ksize` fixed-point weights.
struct Taps {
    // Also the row length of `weights`: output sample i owns the slots from i * ksize on, and
    // those beyond count[i] stay 0.
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
};

// Works out one axis, mapping the span in0 to in1 of the input onto out_size samples. Shrinking
// widens the filter so that every source sample counts: 400 to 100 gives scale 4, support 12 and
// ksize 25. Enlarging keeps the support at 3, so 50 to 100 gives ksize 7.
Taps compute_taps(int in_size, double in0, double in1, int out_size) {
    Taps taps;
    const double scale = (in1 - in0) / out_size;
    const double filterscale = std::max(scale, 1.0);
    const double support = kLanczosSupport * filterscale;
    taps.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    taps.first.resize(static_cast<std::size_t>(out_size));
    taps.count.resize(static_cast<std::size_t>(out_size));
    taps.weights.assign(static_cast<std::size_t>(out_size) * taps.ksize, 0);
    std::vector<double> k(static_cast<std::size_t>(taps.ksize));
    for (int xx = 0; xx < out_size; ++xx) {
        // Samples are measured at their middles, hence the 0.5: at scale 4 from 0, output 0
        // centres on 2.0, the border between source samples 1 and 2.
        const double center = in0 + (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        // Truncation toward zero, then clamping, keeps the edge taps of the usual reference.
        int xmin = static_cast<int>(center - support + 0.5);
        xmin = std::max(xmin, 0);
        int xmax = static_cast<int>(center + support + 0.5);
        // From here xmax is a number of taps, no longer an end position. With centre 2 and support
        // 12, xmin goes from -9 to 0 and xmax is 14, so 14 taps remain. The limits are those of
        // the whole input, so samples just outside a crop still blend into its edge.
        xmax = std::min(xmax, in_size) - xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double w = lanczos3((x + xmin - center + 0.5) * ss);
            k[static_cast<std::size_t>(x)] = w;
            ww += w;
        }
        std::int32_t* out = &taps.weights[static_cast<std::size_t>(xx) * taps.ksize];
        for (int x = 0; x < xmax; ++x) {
            // Dividing by the sum makes the weights add up to 1 even where the edge cut taps off,
            // so borders do not darken and a flat colour stays flat.
            const double w = ww != 0.0 ? k[static_cast<std::size_t>(x)] / ww : 0.0;
            const double fixed = w * (1 << kPrecisionBits);
            // The cast cuts toward zero, so a half is added away from zero first: -2.7 becomes
            // -3.2 and then -3.
            out[x] = static_cast<std::int32_t>(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        taps.first[static_cast<std::size_t>(xx)] = xmin;
        taps.count[static_cast<std::size_t>(xx)] = std::max(xmax, 0);
    }
    return taps;
}

// Lanczos weights can be negative, so a sum next to a sharp edge may fall below 0 or rise above
// 255; without the clamp it would wrap to a wrong colour.
std::uint8_t clip8(std::int32_t sum) {
    const std::int32_t v = sum >> kPrecisionBits;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// One output pixel: `n` RGBX input pixels `stride` bytes apart, weighted by `k`.
void convolve(const std::uint8_t* src, qsizetype stride, const std::int32_t* k, int n,
              std::uint8_t* dst) {
    // Starting from half a unit makes the shift in clip8 round to nearest instead of down: 100.6
    // becomes 101.1 and gives 101.
    std::int32_t s0 = 1 << (kPrecisionBits - 1);
    std::int32_t s1 = s0;
    std::int32_t s2 = s0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t* p = src + i * stride;
        s0 += p[0] * k[i];
        s1 += p[1] * k[i];
        s2 += p[2] * k[i];
    }
    dst[0] = clip8(s0);
    dst[1] = clip8(s1);
    dst[2] = clip8(s2);
    dst[3] = 255;
}

// Opaque RGBX bytes with the colour values kept as they are (transparency is dropped, not
// blended).
QImage to_rgbx(const QImage& image) {
    // ARGB32 is not premultiplied, so a half-transparent pixel yields its full colour rather than
    // a darkened one.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_RGBX8888);
    // Catches a failed allocation and also a null input, whose size is empty.
    if (out.isNull()) {
        return {};
    }
    for (int y = 0; y < argb.height(); ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        std::uint8_t* dst = out.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            dst[x * 4 + 0] = static_cast<std::uint8_t>(qRed(src[x]));
            dst[x * 4 + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
            dst[x * 4 + 2] = static_cast<std::uint8_t>(qBlue(src[x]));
            dst[x * 4 + 3] = 255;
        }
    }
    return out;
}

// The part of the cut-off height that is taken from the top. Being below one half, it keeps more
// of a tall picture's upper part than of its lower part.
double share_above(PictureShape shape) {
    return shape == PictureShape::Square ? 0.42 : 0.38;
}

// Keeps cache keys apart, since the two shapes crop the same file at the same size differently.
QString shape_tag(PictureShape shape) {
    return shape == PictureShape::Square ? QStringLiteral("s") : QStringLiteral("u");
}

}  // namespace

// Takes the first character of the first two words, so "anna maria berg" gives "AM". Upper-casing
// comes last and can lengthen the result, as "ß" becomes "SS". An empty or blank name gives the
// fallback.
QString initials_of(const QString& name, const QString& fallback) {
    QString result;
    int words = 0;
    bool in_word = false;
    for (qsizetype i = 0; i < name.size() && words < 2; ++i) {
        const QChar ch = name.at(i);
        if (ch.isSpace()) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = true;
            ++words;
            // Keep a whole code point (letters outside the basic plane are surrogate pairs).
            if (ch.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
                result += name.mid(i, 2);
            } else {
                result += ch;
            }
        }
    }
    result = result.toUpper();
    return result.isEmpty() ? fallback : result;
}

// Sizes up to 44 get the minimum of 11 points; 64 gives 17.28, cut to 17.
int avatar_initials_points(int size) {
    return std::max(11, static_cast<int>(std::floor(0.27 * size)));
}

// Finds the largest part of the source with the target's proportions, in source pixels, so that
// scaling it fills the target without stretching. Sizes without area give an empty box, which
// lanczos_resize reads as the whole image.
QRect fill_crop_box(QSize source_size, QSize target, PictureShape shape) {
    const qint64 sw = source_size.width();
    const qint64 sh = source_size.height();
    const qint64 tw = target.width();
    const qint64 th = target.height();
    if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) {
        return {};
    }
    // Compares the two proportions by cross-multiplying in 64 bits, which needs no rounding. A
    // 1200 by 800 source for a 100 by 100 target has 120000 > 80000, so it is cut to 800 wide
    // starting at 200.
    if (sw * th > tw * sh) {
        // Wider than the target: full height, centred horizontally.
        const qint64 crop_w = std::clamp<qint64>((sh * tw + th / 2) / th, 1, sw);
        return QRect(static_cast<int>((sw - crop_w) / 2), 0, static_cast<int>(crop_w),
                     static_cast<int>(sh));
    }
    // Adding half the divisor rounds to nearest. An 800 by 1210 source for a square target keeps
    // 800 rows; of the 410 cut, floor(410 * 0.42) = 172 go from the top.
    const qint64 crop_h = std::clamp<qint64>((sw * th + tw / 2) / tw, 1, sh);
    const auto top =
        static_cast<int>(std::floor(static_cast<double>(sh - crop_h) * share_above(shape)));
    return QRect(0, top, static_cast<int>(sw), static_cast<int>(crop_h));
}

// Resizes in two passes, rows first and then columns, which costs far fewer multiplications than
// one two-dimensional filter. An empty `box` means the whole source; a null source, an empty
// target or a box outside the image gives a null image.
QImage lanczos_resize(const QImage& source, QSize target, QRect box) {
    if (source.isNull() || target.width() <= 0 || target.height() <= 0) {
        return {};
    }
    const QImage in = source.format() == QImage::Format_RGBX8888 ? source : to_rgbx(source);
    if (in.isNull()) {
        return {};
    }
    if (box.isEmpty()) {
        box = in.rect();
    }
    // compute_taps expects a span inside the image, so a box that sticks out is cut back first.
    box = box.intersected(in.rect());
    if (box.isEmpty()) {
        return {};
    }
    const int out_w = target.width();
    const int out_h = target.height();
    const Taps horiz = compute_taps(in.width(), box.left(), box.left() + box.width(), out_w);
    Taps vert = compute_taps(in.height(), box.top(), box.top() + box.height(), out_h);

    // Only the source rows the vertical pass reads are filtered horizontally.
    const int ybox_first = vert.first.front();
    const int ybox_last = vert.first.back() + vert.count.back();
    QImage temp(out_w, std::max(1, ybox_last - ybox_first), QImage::Format_RGBX8888);
    if (temp.isNull()) {
        return {};
    }
    for (int yy = 0; yy < ybox_last - ybox_first; ++yy) {
        const std::uint8_t* src = in.constScanLine(yy + ybox_first);
        std::uint8_t* dst = temp.scanLine(yy);
        for (int xx = 0; xx < out_w; ++xx) {
            const int xmin = horiz.first[static_cast<std::size_t>(xx)];
            const int n = horiz.count[static_cast<std::size_t>(xx)];
            const std::int32_t* k = &horiz.weights[static_cast<std::size_t>(xx) * horiz.ksize];
            convolve(src + xmin * 4, 4, k, n, dst + xx * 4);
        }
    }
    QImage out(out_w, out_h, QImage::Format_RGBX8888);
    if (out.isNull()) {
        return {};
    }
    for (int yy = 0; yy < out_h; ++yy) {
        // `temp` begins at source row ybox_first, so the row numbers from the taps are shifted by
        // it.
        const int ymin = vert.first[static_cast<std::size_t>(yy)] - ybox_first;
        const int n = vert.count[static_cast<std::size_t>(yy)];
        const std::int32_t* k = &vert.weights[static_cast<std::size_t>(yy) * vert.ksize];
        std::uint8_t* dst = out.scanLine(yy);
        const std::uint8_t* src = temp.constScanLine(ymin);
        for (int xx = 0; xx < out_w; ++xx) {
            // The stride of a whole line makes the same function walk down a column instead of
            // along a row.
            convolve(src + xx * 4, temp.bytesPerLine(), k, n, dst + xx * 4);
        }
    }
    return out.convertToFormat(QImage::Format_RGB32);
}

// Gives a null image for an empty path, a missing file, a folder or data that cannot be read. It
// uses QImage and no QPixmap, so it can run on a worker thread.
QImage decode_upright_rgb(const QString& path) {
    if (path.isEmpty()) {
        return {};
    }
    const QFileInfo info(path);
    if (!info.isFile()) {
        return {};
    }
    QImageReader reader(path);
    // Must come before read: it applies the orientation stored in the file, so the crop is later
    // worked out from the upright width and height.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    return to_rgbx(image);
}

// Decodes and scales in the calling thread at each call, past the cache.
QImage scaled_picture(const QString& path, QSize size, PictureShape shape) {
    const QImage source = decode_upright_rgb(path);
    if (source.isNull()) {
        return {};
    }
    return lanczos_resize(source, size, fill_crop_box(source.size(), size, shape));
}

QImage _avatar_photo(const QString& path, int size) {
    return scaled_picture(path, QSize(size, size), PictureShape::Square);
}

QImage _portrait_photo(const QString& path, int width, int height) {
    return scaled_picture(path, QSize(width, height), PictureShape::Upright);
}

// State the worker jobs share with the cache: the decoded (upright, RGB) source images, so
// that each file is decoded once for all its sizes.
struct PictureCache::Shared {
    std::mutex mutex;
    std::map<QString, std::shared_future<QImage>> sources;
    std::deque<QString> order;
    std::atomic<int> decodes{0};

    // The first job to ask for a key decodes the file; jobs that ask meanwhile wait for its
    // result. The wait cannot block the pool for good, because the job waited for is already
    // running, not queued.
    QImage source(const QString& path, const QString& source_key) {
        std::promise<QImage> promise;
        std::shared_future<QImage> future;
        bool mine = false;
        {
            std::lock_guard lock(mutex);
            auto it = sources.find(source_key);
            if (it != sources.end()) {
                future = it->second;
            } else {
                future = promise.get_future().share();
                // Stored before the decoding begins, so a second job for the same file finds the
                // future instead of decoding again.
                sources.emplace(source_key, future);
                order.push_back(source_key);
                mine = true;
                // The fifth source pushes out the one added first, however recently it was used.
                // Jobs still waiting on a dropped source hold their own copy of the future.
                while (order.size() > kDecodedSources) {
                    sources.erase(order.front());
                    order.pop_front();
                }
            }
        }
        if (mine) {
            ++decodes;
            // Runs outside the lock, so a slow file does not hold up jobs for other files. A
            // failed decode sets a null image, which still wakes the waiting jobs.
            promise.set_value(decode_upright_rgb(path));
        }
        return future.get();
    }
};

PictureCache::PictureCache(QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>()),
      gate_(std::make_shared<UiCallbackGate>(this)),
      pool_(new QThreadPool(this)) {
    pool_->setMaxThreadCount(2);
}

// The order matters: closing the gate stops results from reaching this object, clearing drops jobs
// not yet started, and the wait lets running ones finish while the members still exist.
PictureCache::~PictureCache() {
    gate_->close();
    pool_->clear();
    pool_->waitForDone();
}

// The application owns the cache and destroys it with itself. The QPointer then turns null, so a
// later application in the same process gets a new cache instead of a dangling pointer.
PictureCache& PictureCache::instance() {
    static QPointer<PictureCache> cache;
    if (cache.isNull()) {
        cache = new PictureCache(QCoreApplication::instance());
    }
    return *cache;
}

// Gives the file's modification time, or -1 when there is no such file. The -1 is remembered as
// well, so a file that has just appeared can take up to a second to be seen.
qint64 PictureCache::file_stamp(const QString& path) const {
    static QElapsedTimer clock;
    if (!clock.isValid()) {
        clock.start();
    }
    const qint64 now = clock.elapsed();
    auto it = stamps_.find(path);
    if (it != stamps_.end() && now - it->first < kStampLifeMs) {
        return it->second;
    }
    const QFileInfo info(path);
    const qint64 stamp = info.isFile() ? info.lastModified().toMSecsSinceEpoch() : -1;
    stamps_.insert(path, {now, stamp});
    return stamp;
}

// The file time is part of the key, so a changed file gets a new entry while the old one ages out
// through trim.
QString PictureCache::key_of(const QString& path, QSize size, PictureShape shape,
                             qint64* stamp) const {
    *stamp = path.isEmpty() ? -1 : file_stamp(path);
    return QStringLiteral("%1|%2|%3x%4|%5")
        .arg(path)
        .arg(*stamp)
        .arg(size.width())
        .arg(size.height())
        .arg(shape_tag(shape));
}

std::optional<QImage> PictureCache::lookup(const QString& path, QSize size, PictureShape shape) {
    return request(path, size, shape, nullptr, {});
}

// An empty optional means the picture is on its way and `ready` will be called; a null image is a
// final answer, that there is nothing to show. When the result is returned at once, `ready` is not
// called, so the caller must use the returned image.
std::optional<QImage> PictureCache::request(const QString& path, QSize size, PictureShape shape,
                                            QObject* context,
                                            std::function<void(const QImage&)> ready) {
    if (size.width() <= 0 || size.height() <= 0) {
        return QImage();
    }
    qint64 stamp = -1;
    const QString key = key_of(path, size, shape, &stamp);
    // A missing file gets no entry and no job, so it is looked for again once its stamp has
    // expired.
    if (stamp < 0) {
        return QImage();
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // A running counter rather than a time; trim compares these numbers to find the entry
        // unused for longest.
        it->used = ++clock_;
        // Also true after a failed decode, so a broken file answers with its null image instead of
        // being read again.
        if (it->ready) {
            return it->image;
        }
        // A view repainting while it waits asks again: one call per waiting object is enough.
        const bool known = std::any_of(it->waiting.cbegin(), it->waiting.cend(),
                                       [context](const auto& w) { return w.first == context; });
        if (context != nullptr && ready && !known) {
            it->waiting.emplace_back(context, std::move(ready));
        }
        return std::nullopt;
    }
    if (context == nullptr && !ready) {
        // A plain lookup still starts the work, so the next one finds it.
        ready = [](const QImage&) {};
    }
    Entry entry;
    entry.used = ++clock_;
    entry.waiting.emplace_back(context, std::move(ready));
    // Inserted before the job starts, so the next request for this key joins the waiting list
    // instead of starting a second job.
    entries_.insert(key, std::move(entry));
    // Leaves out size and shape, so all sizes of one file version share a single decoded source.
    const QString source_key = QStringLiteral("%1|%2").arg(path).arg(stamp);
    // The job holds shared_ and gate_ by shared pointer and uses `this` only inside the posted
    // call, never on the worker thread.
    pool_->start([shared = shared_, gate = gate_, key, path, source_key, size, shape, this] {
        const QImage source = shared->source(path, source_key);
        QImage scaled;
        if (!source.isNull()) {
            scaled = lanczos_resize(source, size, fill_crop_box(source.size(), size, shape));
        }
        // Runs on the UI thread only while the cache still exists.
        gate->post([this, key, path, shape, scaled] { deliver(key, path, shape, scaled); });
    });
    return std::nullopt;
}

void PictureCache::deliver(const QString& key, const QString& path, PictureShape shape,
                           QImage image) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return;  // cleared meanwhile
    }
    it->ready = true;
    it->image = image;
    // Moved out before the calls, because a callback may request another picture and insert into
    // entries_, after which `it` may no longer be valid.
    auto waiting = std::move(it->waiting);
    it->waiting.clear();
    bytes_ += image.sizeInBytes();
    // A failed picture is not recorded, so any_ready keeps offering the last good one.
    if (!image.isNull()) {
        latest_.insert(path + shape_tag(shape), key);
    }
    for (auto& [context, callback] : waiting) {
        // A receiver destroyed during the work reads as null here and is skipped. So is a request
        // made without a context, which only fills the cache.
        if (!context.isNull() && callback) {
            callback(image);
        }
    }
    trim();
}

// Gives the picture last delivered for this path and shape, at whatever size, and starts no work.
// The recorded key can outlive its entry, since trim leaves latest_ alone; the result is then
// null.
QImage PictureCache::any_ready(const QString& path, PictureShape shape) const {
    const auto latest = latest_.constFind(path + shape_tag(shape));
    if (latest == latest_.cend()) {
        return {};
    }
    const auto it = entries_.constFind(*latest);
    return it != entries_.cend() && it->ready ? it->image : QImage();
}

void PictureCache::trim() {
    while (bytes_ > kScaledCacheBytes) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Entries still being worked on are passed over: they hold no bytes yet, and erasing
            // one would lose its waiting callbacks.
            if (it->ready && (oldest == entries_.end() || it->used < oldest->used)) {
                oldest = it;
            }
        }
        if (oldest == entries_.end()) {
            return;
        }
        bytes_ -= oldest->image.sizeInBytes();
        entries_.erase(oldest);
    }
}

void PictureCache::clear() {
    // Waiting widgets keep their initials; work still running delivers into nothing.
    entries_.clear();
    latest_.clear();
    stamps_.clear();
    bytes_ = 0;
    // Workers use these two as well, hence the lock; the members above are touched on the UI
    // thread alone.
    std::lock_guard lock(shared_->mutex);
    shared_->sources.clear();
    shared_->order.clear();
}

int PictureCache::decode_count() const {
    return shared_->decodes.load();
}

// Waits for the workers only. Their results are posted to the UI thread, so the callbacks may
// still be to come when this returns.
void PictureCache::wait_for_idle() {
    pool_->waitForDone();
}

PictureFrame::PictureFrame(QWidget* parent, QSize size, PictureShape shape, const QString& initials,
                           const QFont& initials_font, const QColor& background)
    : QFrame(parent),
      size_(size.expandedTo(QSize(1, 1))),
      shape_(shape),
      initials_(initials),
      font_(initials_font),
      background_(background) {
    // Fixed from the start, so the layout does not move when the picture arrives.
    setFixedSize(size_);
    setAccessibleDescription(initials_);
}

void PictureFrame::set_image_path(const QString& path) {
    path_ = path;
    // Drops the former picture first, so the initials show while the new one loads, not an image
    // of another path.
    picture_ = QImage();
    update();
    QPointer<PictureFrame> self(this);
    const auto ready = PictureCache::instance().request(path, size_, shape_, this,
                                                        [self, path](const QImage& image) {
                                                            // The path may have been set again meanwhile; a late
                                                            // answer for the old path must not replace the newer
                                                            // picture.
                                                            if (self && self->path_ == path) {
                                                                self->show_picture(image);
                                                            }
                                                        });
    // Also taken for a missing file: the null image leaves the initials standing, and
    // picture_changed is still emitted.
    if (ready) {
        show_picture(*ready);
    }
}

void PictureFrame::show_picture(const QImage& image) {
    picture_ = image;
    update();
    Q_EMIT picture_changed();
}

void PictureFrame::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all, background_);
    // Leaves the outermost pixel on each side to the border, so the picture never shows through
    // it.
    const QRect inner = all.adjusted(1, 1, -1, -1);
    if (!picture_.isNull()) {
        painter.save();
        painter.setClipRect(inner);
        const QPoint at((width() - picture_.width()) / 2, (height() - picture_.height()) / 2);
        painter.drawImage(at, picture_);
        painter.restore();
    } else if (!initials_.isEmpty()) {
        painter.setFont(font_);
        painter.setPen(color("steel"));
        painter.drawText(all, Qt::AlignCenter, initials_);
    }
    painter.setPen(color("border"));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so a 64-pixel
    // frame needs 63 to keep its right and bottom lines inside.
    painter.drawRect(all.adjusted(0, 0, -1, -1));
}

// A given image_path wins over the character's own portrait, and given initials win over those
// from the name. A null character, or one that is not an object, is accepted and leads to "?" when
// no initials are given.
PictureFrame* avatar_widget(QWidget* parent, const config::Json* character,
                            const QString& image_path, int size, const QString& initials,
                            std::optional<QColor> background) {
    size = std::max(1, size);
    QString path = image_path;
    QString name;
    if (character != nullptr && character->is_object()) {
        name = QString::fromStdString(store::record_folders::text_value(*character, "name"));
        if (path.isEmpty()) {
            if (const auto portrait = store::record_folders::portrait_path(*character)) {
                path = qs_path(*portrait);
            }
        }
    }
    const QString shown = initials.isEmpty() ? initials_of(name, QStringLiteral("?")) : initials;
    auto* frame = new PictureFrame(parent, QSize(size, size), PictureShape::Square, shown,
                                   ui_font(avatar_initials_points(size), true),
                                   background.value_or(color("panel2")));
    frame->setObjectName(QStringLiteral("avatar"));
    frame->setAccessibleName(name.isEmpty() ? QStringLiteral("Portrait")
                                            : QStringLiteral("Portrait of %1").arg(name));
    // With a cached or missing picture this emits picture_changed before the caller has the frame,
    // so a caller that connects later must not wait for the signal.
    frame->set_image_path(path);
    return frame;
}

// Unlike avatar_widget it derives no initials: with empty ones and no picture, only the background
// and border are drawn.
PictureFrame* portrait_widget(QWidget* parent, const QString& image_path, int width, int height,
                              const QString& initials, std::optional<QColor> background) {
    auto* frame = new PictureFrame(parent, QSize(std::max(1, width), std::max(1, height)),
                                   PictureShape::Upright, initials, ui_font(10, true),
                                   background.value_or(color("panel2")));
    frame->setObjectName(QStringLiteral("portrait"));
    frame->setAccessibleName(QStringLiteral("Portrait"));
    frame->set_image_path(image_path);
    return frame;
}

namespace {

// A layout the host already has keeps its margins; a new one gets none, so the picture sits flush.
// The explicit show is needed because a child added to a host already on screen starts out hidden.
void put_into_host(QWidget* host, QWidget* picture) {
    QLayout* layout = host->layout();
    if (layout == nullptr) {
        layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(picture);
    picture->show();
}

}  // namespace

// Gives null for a null host, so callers must check. Use the returned frame rather than a pointer
// kept from an earlier call, as the host's children are cleared first.
PictureFrame* _replace_avatar_host(QWidget* host, const config::Json* character,
                                   const QString& image_path, int size) {
    if (host == nullptr) {
        return nullptr;
    }
    clear_children(host);
    auto* picture = avatar_widget(host, character, image_path, size, {}, color("panel2"));
    put_into_host(host, picture);
    return picture;
}

PictureFrame* _replace_portrait_host(QWidget* host, const QString& image_path, int width,
                                     int height, const QString& initials) {
    if (host == nullptr) {
        return nullptr;
    }
    clear_children(host);
    auto* picture = portrait_widget(host, image_path, width, height, initials, color("panel2"));
    put_into_host(host, picture);
    return picture;
}

}  // namespace quellor::ui
