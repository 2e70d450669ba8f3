/*
 * Checks how image files turn into pictures of an exact size and how frames display them.
 * Cropping, scaling, decoding and initials are called directly and compared with worked values,
 * plain colours or reference images. Widgets get their pictures through one shared cache that
 * decodes in the background, so they start with initials and change only once events are
 * processed. Tests therefore wait for the picture, or for the cache to go idle, before judging a
 * frame.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "config/json_format.h"
#include "support/test_env.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::ui::PictureCache;
using quellor::ui::PictureFrame;
using quellor::ui::PictureShape;

// Lets the shape travel through test data columns and QFETCH. It must stand at global scope, ahead
// of the first use.
Q_DECLARE_METATYPE(PictureShape)

namespace {

// The folder macro is a string literal that is joined to "/images/" at compile time.
QString fixture(const char* name) {
    return QStringLiteral(QUELLOR_FIXTURES_DIR "/images/") + QString::fromUtf8(name);
}

// The largest difference of any colour channel between two images of the same size.
int max_channel_difference(const QImage& a, const QImage& b) {
    // One common format lets pixels be compared directly and leaves alpha out. The loops run over
    // the size of `a`, so callers check that the sizes match first.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

// Handles events on each try, because a finished picture reaches its frame through the event loop;
// sleeping alone would never show it.
bool wait_for_picture(const PictureFrame* frame) {
    return quellor::testing::wait_until([frame] {
        QCoreApplication::processEvents();
        return frame->showing_picture();
    });
}

}  // namespace

// Picture scaling (orientation, colour, crop and Lanczos resampling), the shared cache and the
// avatar and portrait widgets.
class PicturesTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // QTest runs this before each test and each data row. A picture left in the cache could
    // otherwise appear at once and upset the checks on initials and decode counts.
    void init() { PictureCache::instance().clear(); }

    // Rows for the test of the same name without `_data`. Each pairs a source image with the
    // stored result for one size and shape.
    void resampling_matches_the_reference_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<PictureShape>("shape");
        QTest::newRow("wide to a square, shrinking")
            << "landscape.png"
            << "ref_landscape_square_64.png" << QSize(64, 64) << PictureShape::Square;
        QTest::newRow("wide to a narrow strip")
            << "landscape.png"
            << "ref_landscape_upright_42x96.png" << QSize(42, 96) << PictureShape::Upright;
        QTest::newRow("tall to a square, 42 % above")
            << "tall.png"
            << "ref_tall_square_48.png" << QSize(48, 48) << PictureShape::Square;
        QTest::newRow("tall to a portrait, 38 % above")
            << "tall.png"
            << "ref_tall_upright_40x52.png" << QSize(40, 52) << PictureShape::Upright;
        QTest::newRow("tiny image enlarged")
            << "tiny.png"
            << "ref_tiny_square_72.png" << QSize(72, 72) << PictureShape::Square;
        QTest::newRow("transparency dropped, colours kept")
            << "transparent.png"
            << "ref_transparent_square_40.png" << QSize(40, 40) << PictureShape::Square;
    }

    void resampling_matches_the_reference() {
        QFETCH(QString, source);
        QFETCH(QString, reference);
        QFETCH(QSize, size);
        QFETCH(PictureShape, shape);
        const QImage expected(fixture(reference.toUtf8().constData()));
        QVERIFY(!expected.isNull());
        const QImage scaled =
            quellor::ui::scaled_picture(fixture(source.toUtf8().constData()), size, shape);
        QCOMPARE(scaled.size(), size);
        // A difference of one step per channel is allowed for rounding. On failure the message
        // gives the actual difference.
        QVERIFY2(max_channel_difference(scaled, expected) <= 1,
                 qPrintable(QString::number(max_channel_difference(scaled, expected))));
    }

    void crop_box_keeps_the_centre_and_the_vertical_share_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<PictureShape>("shape");
        QTest::addColumn<QRect>("box");
        // The largest square in 300 x 100 is 100 x 100. The 200 spare columns are split evenly, so
        // the box starts at x = 100.
        QTest::newRow("wide: horizontal centre")
            << QSize(300, 100) << QSize(64, 64) << PictureShape::Square << QRect(100, 0, 100, 100);
        // Spare height is 300 - 100 = 200, and 42 % of it is 84, so the box sits slightly above
        // the middle.
        QTest::newRow("tall square: 42 % of the spare height above")
            << QSize(100, 300) << QSize(64, 64) << PictureShape::Square << QRect(0, 84, 100, 100);
        // At 40:52 a width of 100 needs a height of 130. 38 % of the spare 170 is 64.6, and the
        // expected 64 shows that the fraction is dropped, not rounded.
        QTest::newRow("tall portrait: 38 % above")
            << QSize(100, 300) << QSize(40, 52) << PictureShape::Upright << QRect(0, 64, 100, 130);
        // 80 x 104 is exactly twice 40 x 52, so there is nothing to cut.
        QTest::newRow("same aspect: everything")
            << QSize(80, 104) << QSize(40, 52) << PictureShape::Upright << QRect(0, 0, 80, 104);
    }

    void crop_box_keeps_the_centre_and_the_vertical_share() {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(PictureShape, shape);
        QFETCH(QRect, box);
        QCOMPARE(quellor::ui::fill_crop_box(source, target, shape), box);
    }

    void wide_image_shows_its_horizontal_centre() {
        QTemporaryDir dir;
        QImage wide(300, 100, QImage::Format_RGB32);
        wide.fill(Qt::red);
        // Leaves three bands of 100 columns: red, green, blue. The centred square crop covers
        // exactly the green one.
        for (int y = 0; y < 100; ++y) {
            for (int x = 100; x < 200; ++x) {
                wide.setPixel(x, y, qRgb(0, 255, 0));
            }
            for (int x = 200; x < 300; ++x) {
                wide.setPixel(x, y, qRgb(0, 0, 255));
            }
        }
        const QString path = dir.filePath("wide.png");
        QVERIFY(wide.save(path));
        const QImage avatar = quellor::ui::_avatar_photo(path, 50);
        QCOMPARE(avatar.size(), QSize(50, 50));
        // Besides the middle, two points near opposite corners are tested: a crop too far left
        // would bring red to the first, one too far right blue to the other.
        for (const QPoint at : {QPoint(25, 25), QPoint(3, 3), QPoint(46, 46)}) {
            const QRgb p = avatar.pixel(at);
            QVERIFY2(qGreen(p) > 200 && qRed(p) < 60 && qBlue(p) < 60,
                     qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
        }
    }

    void exif_orientation_turns_the_photo_upright() {
        const QImage upright = quellor::ui::decode_upright_rgb(fixture("exif_rotated.jpg"));
        QCOMPARE(upright.size(), QSize(40, 80));  // stored 80 x 40
        const QImage portrait = quellor::ui::_portrait_photo(fixture("exif_rotated.jpg"), 40, 52);
        QCOMPARE(portrait.size(), QSize(40, 52));
        // The size alone cannot reveal a picture turned the wrong way round, so the colours are
        // checked too: red on top, blue below. The limits are loose because JPEG colours are not
        // exact.
        const QRgb top = portrait.pixel(20, 4);
        const QRgb bottom = portrait.pixel(20, 48);
        QVERIFY(qRed(top) > 150 && qBlue(top) < 100);
        QVERIFY(qBlue(bottom) > 150 && qRed(bottom) < 100);
    }

    void unusable_files_give_no_picture() {
        QTemporaryDir dir;
        QFile broken(dir.filePath("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not an image at all");
        broken.close();
        // Four ways to fail: an empty path, a missing file, a folder, and a file that is not an
        // image.
        for (const QString& path :
             {QString(), dir.filePath("missing.png"), dir.path(), broken.fileName()}) {
            QVERIFY2(quellor::ui::_avatar_photo(path, 40).isNull(), qPrintable(path));
        }
        // The widget keeps its initials.
        QWidget parent;
        auto* frame = quellor::ui::portrait_widget(&parent, broken.fileName(), 40, 52, "AB");
        // Both steps are needed before checking that nothing appeared: first the cache finishes
        // its work, then any queued result is delivered. Without them the check would pass simply
        // for being too early.
        PictureCache::instance().wait_for_idle();
        QCoreApplication::processEvents();
        QVERIFY(!frame->showing_picture());
        QCOMPARE(frame->initials(), QStringLiteral("AB"));
    }

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Only the first two words count, and the letters are made upper case.
        QTest::newRow("two words") << "ann bee cee"
                                   << "AB";
        QTest::newRow("one word, padded") << "  solo  "
                                          << "S";
        QTest::newRow("line breaks separate words") << "Mara\n\tvoss"
                                                    << "MV";
        QTest::newRow("accented") << "\u00e9mile zola"
                                  << "\u00c9Z";
        // This letter takes two UTF-16 units, so taking a single QChar would cut it in half.
        QTest::newRow("outside the basic plane") << "\U0001D49Clpha beta"
                                                 << "\U0001D49CB";
        // With no word to use, the fallback passed as second argument is returned.
        QTest::newRow("blank") << "   "
                               << "?";
    }

    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(quellor::ui::initials_of(name, "?"), expected);
    }

    // Small avatars stay at 11 points; the larger two get a little more than a quarter of their
    // pixel size.
    void initials_size_follows_the_avatar_size_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("points");
        QTest::newRow("38 px: the 11 point floor") << 38 << 11;
        QTest::newRow("42 px") << 42 << 11;
        QTest::newRow("72 px") << 72 << 19;
        QTest::newRow("96 px") << 96 << 25;
    }

    void initials_size_follows_the_avatar_size() {
        QFETCH(int, size);
        QFETCH(int, points);
        QWidget parent;
        const quellor::config::Json character = {{"name", "Ann Bee"}};
        auto* avatar = quellor::ui::avatar_widget(&parent, &character, {}, size);
        QCOMPARE(avatar->size(), QSize(size, size));
        QCOMPARE(avatar->initials(), QStringLiteral("AB"));
        QCOMPARE(avatar->initials_font().pointSize(), points);
        QVERIFY(avatar->initials_font().bold());
        QCOMPARE(avatar->background(), quellor::ui::color("panel2"));
        QCOMPARE(avatar->accessibleName(), QStringLiteral("Portrait of Ann Bee"));
    }

    void portrait_defaults() {
        QWidget parent;
        // Without size arguments the frame is 40 x 52, and the empty path leaves it on its
        // initials.
        auto* portrait = quellor::ui::portrait_widget(&parent, {});
        QCOMPARE(portrait->size(), QSize(40, 52));
        QCOMPARE(portrait->initials(), QStringLiteral("?"));
        QCOMPARE(portrait->initials_font().pointSize(), 10);
        QVERIFY(portrait->initials_font().bold());
        QVERIFY(!portrait->showing_picture());
        // A null character is accepted and shows "?".
        auto* unnamed = quellor::ui::avatar_widget(&parent, nullptr, {}, 38);
        QCOMPARE(unnamed->initials(), QStringLiteral("?"));
    }

    void character_portrait_arrives_after_opening_without_blocking() {
        QTemporaryDir dir;
        QVERIFY(QFile::copy(fixture("tall.png"), dir.filePath("avatar.png")));
        // The image path is put together from "_folder" and "avatar", as the `image_path()` check
        // below confirms.
        const quellor::config::Json character = {
            {"name", "Ann"}, {"avatar", "avatar.png"}, {"_folder", dir.path().toStdString()}};
        QWidget parent;
        auto* avatar = quellor::ui::avatar_widget(&parent, &character, {}, 38);
        // Decoding runs elsewhere: the initials show until the picture arrives.
        QVERIFY(!avatar->showing_picture());
        QCOMPARE(avatar->image_path(), dir.filePath("avatar.png"));
        QVERIFY(wait_for_picture(avatar));
        QCOMPARE(avatar->picture().size(), QSize(38, 38));
        // Stricter than the reference test: the cached picture must match the direct call exactly,
        // as both come from the same file and size.
        QCOMPARE(max_channel_difference(avatar->picture(),
                                        quellor::ui::_avatar_photo(dir.filePath("avatar.png"), 38)),
                 0);
    }

    void each_file_is_decoded_once_for_all_widgets_and_sizes() {
        QWidget parent;
        // The counter is not assumed to start at zero, so only its increase is compared.
        const int before = PictureCache::instance().decode_count();
        std::vector<PictureFrame*> frames;
        for (int i = 0; i < 6; ++i) {
            // `i % 3` gives heights of 40, 50 and 60, each twice: six frames and three sizes from
            // one file.
            frames.push_back(quellor::ui::portrait_widget(&parent, fixture("landscape.png"), 42,
                                                          40 + 10 * (i % 3), "AB"));
        }
        // The count is read only after all frames have their picture, so no decode can still be
        // pending.
        for (const PictureFrame* frame : frames) {
            QVERIFY(wait_for_picture(frame));
        }
        QCOMPARE(PictureCache::instance().decode_count() - before, 1);
        QCOMPARE(frames[0]->picture().size(), QSize(42, 40));
        QCOMPARE(frames[2]->picture().size(), QSize(42, 60));
        // Widgets of a size already made get it at once.
        auto* again = quellor::ui::portrait_widget(&parent, fixture("landscape.png"), 42, 50);
        // No events are handled in between; the 42 x 50 picture made for the loop above has to be
        // used directly.
        QVERIFY(again->showing_picture());
    }

    void a_closed_widget_receives_nothing() {
        auto parent = std::make_unique<QWidget>();
        quellor::ui::portrait_widget(parent.get(), fixture("tall.png"), 33, 47);
        // Destroys the frame along with its parent right after the request, so the result comes in
        // when its receiver is gone.
        parent.reset();
        PictureCache::instance().wait_for_idle();
        QCoreApplication::processEvents();
        // Shows that the picture was still made and cached, so the delivery step really had
        // something to deliver.
        QVERIFY(PictureCache::instance()
                    .lookup(fixture("tall.png"), QSize(33, 47), PictureShape::Upright)
                    .has_value());
    }

    void replacing_a_host_leaves_one_picture() {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        // Stands for earlier content, which the first replacement has to remove.
        layout->addWidget(new QWidget(&host));
        auto* first = quellor::ui::_replace_portrait_host(&host, {}, 40, 52, "X");
        // Replaced children are deleted late and would still be found by `findChildren`, so each
        // replacement is followed by a flush.
        quellor::testing::flush_deletions();
        auto* second = quellor::ui::_replace_avatar_host(&host, nullptr, {});
        quellor::testing::flush_deletions();
        // By now `first` has been replaced and must not be dereferenced.
        Q_UNUSED(first);
        const auto children = host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(children.size(), 1);
        QCOMPARE(children.front(), second);
        QCOMPARE(second->size(), QSize(42, 42));
        QCOMPARE(second->background(), quellor::ui::color("panel2"));
    }
};

QUELLOR_UI_TEST_MAIN(PicturesTest)
#include "pictures_test.moc"
