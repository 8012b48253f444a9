// JpegDecoder: the pixels equal Qt's own decode of the same file for every
// kind of JPEG the stream may carry; damaged data gives the same outcome as
// Qt's reader; oversized headers are refused before anything is allocated;
// the scaled decode keeps the picture's aspect; buffers are reused.

#include "client_app/jpeg_decoder.h"
#include "support/test_main.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <turbojpeg.h>

using spotwarden::client_app::JpegDecoder;
using spotwarden::testing::make_test_jpeg;
using spotwarden::testing::with_declared_size;
using Status = JpegDecoder::Status;

namespace {

/// A picture with gradients, noise and sharp edges: every DCT coefficient
/// and the chroma upsampling matter for it.
QImage camera_like(int width, int height, int seed = 1) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng{quint32(seed)};
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(rng.bounded(40));
            line[x] = qRgb((x * 255 / std::max(width, 1) + n) & 255,
                           (y * 255 / std::max(height, 1) + 2 * n) & 255, ((x ^ y) + n) & 255);
        }
    }
    QPainter p(&image);
    for (int i = 0; i < 6; ++i) {
        p.fillRect(int(rng.bounded(width)), int(rng.bounded(height)), width / 5 + 1, height / 6 + 1,
                   QColor::fromHsv(i * 60, 255, 255));
    }
    return image;
}

/// Compressed with the library's own encoder, so that every subsampling and
/// the progressive mode can be chosen.
QByteArray tj_jpeg(const QImage& rgb32, int subsamp, bool progressive, int quality = 85,
                   int pixel_format = TJPF_BGRX) {
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    QImage src = rgb32.convertToFormat(QImage::Format_RGB32);
    const int rc = tjCompress2(h, src.constBits(), src.width(), int(src.bytesPerLine()),
                               src.height(), pixel_format, &out, &size, subsamp, quality,
                               progressive ? TJFLAG_PROGRESSIVE : 0);
    QByteArray jpeg;
    if (rc == 0) {
        jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    }
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

QByteArray qt_jpeg(const QImage& image, bool progressive, bool optimized, int quality = 85) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.setOptimizedWrite(optimized);
    writer.write(image);
    return jpeg;
}

/// Where two images of the same size first differ, or an empty text.
QString first_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) {
        return QStringLiteral("size %1x%2 vs %3x%4")
            .arg(a.width())
            .arg(a.height())
            .arg(b.width())
            .arg(b.height());
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if ((p[col] & 0xffffff) != (q[col] & 0xffffff)) {
                return QStringLiteral("pixel (%1, %2): %3 vs %4")
                    .arg(col)
                    .arg(row)
                    .arg(p[col], 8, 16)
                    .arg(q[col], 8, 16);
            }
        }
    }
    return {};
}

/// Mean absolute difference per channel of two images of the same size.
double mean_difference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

class TestJpegDecoder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pixelsEqualQtDecode_data() {
        QTest::addColumn<QByteArray>("jpeg");
        const QImage big = camera_like(640, 480);
        const QImage odd = camera_like(641, 479, 2);
        const QImage tiny = camera_like(37, 23, 3);
        const struct {
            const char* name;
            int samp;
        } samplings[] = {{"4:4:4", TJSAMP_444}, {"4:2:2", TJSAMP_422}, {"4:2:0", TJSAMP_420},
                         {"4:4:0", TJSAMP_440}, {"4:1:1", TJSAMP_411}, {"grey", TJSAMP_GRAY}};
        for (const auto& s : samplings) {
            for (bool progressive : {false, true}) {
                const char* mode = progressive ? "progressive" : "baseline";
                QTest::addRow("%s %s 640x480", s.name, mode) << tj_jpeg(big, s.samp, progressive);
                QTest::addRow("%s %s 641x479", s.name, mode) << tj_jpeg(odd, s.samp, progressive);
                QTest::addRow("%s %s 37x23", s.name, mode) << tj_jpeg(tiny, s.samp, progressive);
            }
        }
        QTest::newRow("1x1 4:2:0") << tj_jpeg(camera_like(1, 1), TJSAMP_420, false);
        QTest::newRow("1x1000 4:2:0") << tj_jpeg(camera_like(1, 1000), TJSAMP_420, false);
        QTest::newRow("1000x1 4:2:0") << tj_jpeg(camera_like(1000, 1), TJSAMP_420, false);
        QTest::newRow("quality 100 4:4:4") << tj_jpeg(big, TJSAMP_444, false, 100);
        QTest::newRow("quality 5 4:2:0") << tj_jpeg(big, TJSAMP_420, false, 5);
        // Files from Qt's own writer (baseline, optimised Huffman tables,
        // progressive) and from a grey source.
        QTest::newRow("Qt baseline") << qt_jpeg(odd, false, false);
        QTest::newRow("Qt optimised") << qt_jpeg(big, false, true);
        QTest::newRow("Qt progressive") << qt_jpeg(odd, true, false);
        QTest::newRow("Qt grey") << qt_jpeg(big.convertToFormat(QImage::Format_Grayscale8), false,
                                            false);
        QTest::newRow("Qt 1920x1080") << qt_jpeg(camera_like(1920, 1080, 4), false, false, 80);
        // CMYK files go through Qt's reader; the outcome is the same.
        QTest::newRow("CMYK (YCCK)")
            << tj_jpeg(camera_like(64, 48, 5), TJSAMP_444, false, 85, TJPF_CMYK);
    }
    void pixelsEqualQtDecode() {
        QFETCH(QByteArray, jpeg);
        QVERIFY(!jpeg.isEmpty());
        const QImage expected = QImage::fromData(jpeg, "JPG");
        QVERIFY(!expected.isNull());
        JpegDecoder decoder;
        const JpegDecoder::Result result = decoder.decode(jpeg);
        QCOMPARE(result.status, Status::Ok);
        QCOMPARE(result.scale_denom, 1);
        QCOMPARE(result.source_size, expected.size());
        QVERIFY(result.image.format() == QImage::Format_RGB32 ||
                result.image.format() == expected.format());
        QCOMPARE(first_difference(result.image, expected), QString());
    }

    void damagedDataGivesQtsOutcome_data() {
        QTest::addColumn<QByteArray>("data");
        const QByteArray good = tj_jpeg(camera_like(320, 240), TJSAMP_420, false);
        const QByteArray progressive = tj_jpeg(camera_like(320, 240), TJSAMP_420, true);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("this is not a picture at all");
        QTest::newRow("start marker only") << QByteArray("\xff\xd8", 2);
        QTest::newRow("PNG") << [] {
            QByteArray png;
            QBuffer b(&png);
            b.open(QIODevice::WriteOnly);
            camera_like(16, 16).save(&b, "PNG");
            return png;
        }();
        QTest::newRow("header without data") << good.left(300);
        QTest::newRow("cut after half") << good.left(good.size() / 2);
        QTest::newRow("progressive cut after half") << progressive.left(progressive.size() / 2);
        QByteArray flipped = good;
        for (qsizetype i = good.size() / 3; i < good.size() / 3 + 40; ++i) {
            flipped[i] = char(~flipped[i]);
        }
        QTest::newRow("bytes inverted mid-stream") << flipped;
        QByteArray no_huffman = good;
        no_huffman.replace(QByteArray("\xff\xc4", 2), QByteArray("\xff\xfe", 2));
        QTest::newRow("Huffman tables turned into comments") << no_huffman;
    }
    void damagedDataGivesQtsOutcome() {
        QFETCH(QByteArray, data);
        const QImage qt = QImage::fromData(data, "JPG");
        JpegDecoder decoder;
        const auto result = decoder.decode(data);
        QCOMPARE(result.status == Status::Ok, !qt.isNull());
        QCOMPARE(result.image.isNull(), qt.isNull());
        if (!qt.isNull()) {
            // What the library recovers is the same picture either way.
            QCOMPARE(first_difference(result.image, qt), QString());
        }
        // The next good file decodes.
        const QByteArray good = make_test_jpeg(32, 24);
        QCOMPARE(first_difference(decoder.decode(good).image, QImage::fromData(good)), QString());
    }

    void refusesOversizedHeaderWithoutAllocating_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("wider than 8192") << 8193 << 16;
        QTest::newRow("taller than 8192") << 16 << 8193;
        QTest::newRow("5000x5000: more than 4096x4096 in all") << 5000 << 5000;
        QTest::newRow("4096x4097") << 4096 << 4097;
        QTest::newRow("65000x65000") << 65000 << 65000;
    }
    void refusesOversizedHeaderWithoutAllocating() {
        QFETCH(int, width);
        QFETCH(int, height);
        const QByteArray bomb = with_declared_size(make_test_jpeg(16, 16), width, height);
        QVERIFY(bomb.size() < 2000);
        JpegDecoder decoder;
        QElapsedTimer timer;
        timer.start();
        const auto result = decoder.decode(bomb);
        QCOMPARE(result.status, Status::TooLarge);
        QCOMPARE(result.source_size, QSize(width, height));
        QVERIFY(result.image.isNull());
        QCOMPARE(decoder.buffers_allocated(), std::uint64_t(0));
        QVERIFY2(timer.elapsed() < 50, "the refusal reads the header only");
        // The decoder goes on with the next frame.
        const QByteArray good = make_test_jpeg(16, 16);
        QCOMPARE(decoder.decode(good).status, Status::Ok);
        QCOMPARE(decoder.buffers_allocated(), std::uint64_t(1));
    }

    void sizeLimits_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("within");
        QTest::newRow("1x1") << QSize(1, 1) << true;
        QTest::newRow("8192x2048 (exactly 4096x4096 in all)") << QSize(8192, 2048) << true;
        QTest::newRow("8192x2049") << QSize(8192, 2049) << false;
        QTest::newRow("4096x4096") << QSize(4096, 4096) << true;
        QTest::newRow("8193x1") << QSize(8193, 1) << false;
        QTest::newRow("1x8193") << QSize(1, 8193) << false;
        QTest::newRow("0x10") << QSize(0, 10) << false;
    }
    void sizeLimits() {
        QFETCH(QSize, size);
        QFETCH(bool, within);
        QCOMPARE(JpegDecoder::within(size, JpegDecoder::Limits{}), within);
    }

    void scaleForDisplay_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("display");
        QTest::addColumn<int>("denom");
        const QSize hd(1920, 1080);
        QTest::newRow("no display size") << hd << QSize() << 1;
        QTest::newRow("display as large as the frame") << hd << hd << 1;
        QTest::newRow("display a little under half") << hd << QSize(954, 536) << 2;
        QTest::newRow("display exactly half") << hd << QSize(960, 540) << 2;
        QTest::newRow("display just over half") << hd << QSize(961, 541) << 1;
        QTest::newRow("wide display: the height limits the fit") << hd << QSize(1000, 300) << 2;
        QTest::newRow("square display") << hd << QSize(400, 400) << 4;
        QTest::newRow("an eighth") << hd << QSize(240, 135) << 8;
        QTest::newRow("smaller than an eighth") << hd << QSize(100, 50) << 8;
        QTest::newRow("1000x750: only 1/2 keeps the aspect")
            << QSize(1000, 750) << QSize(100, 75) << 2;
        QTest::newRow("1001x750: no scale keeps the aspect")
            << QSize(1001, 750) << QSize(100, 75) << 1;
    }
    void scaleForDisplay() {
        QFETCH(QSize, source);
        QFETCH(QSize, display);
        QFETCH(int, denom);
        QCOMPARE(JpegDecoder::scale_denominator(source, display), denom);
    }

    void scaledDecodeKeepsAspectAndPicture_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("display");
        QTest::addColumn<int>("subsamp");
        QTest::newRow("1920x1080 4:2:0 into 954x536")
            << QSize(1920, 1080) << QSize(954, 536) << int(TJSAMP_420);
        QTest::newRow("1920x1080 4:4:4 into 400x400")
            << QSize(1920, 1080) << QSize(400, 400) << int(TJSAMP_444);
        QTest::newRow("1280x720 grey into 160x90")
            << QSize(1280, 720) << QSize(160, 90) << int(TJSAMP_GRAY);
        QTest::newRow("1000x750 4:2:2 into 100x75")
            << QSize(1000, 750) << QSize(100, 75) << int(TJSAMP_422);
    }
    void scaledDecodeKeepsAspectAndPicture() {
        QFETCH(QSize, source);
        QFETCH(QSize, display);
        QFETCH(int, subsamp);
        // A smooth picture, so that a reduced copy of it is meaningful.
        QImage picture(source, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient g(0, 0, source.width(), source.height());
        g.setColorAt(0, Qt::darkBlue);
        g.setColorAt(0.5, QColor(200, 120, 40));
        g.setColorAt(1, Qt::white);
        p.fillRect(picture.rect(), g);
        p.setBrush(Qt::green);
        p.drawEllipse(picture.rect().adjusted(source.width() / 4, source.height() / 4,
                                              -source.width() / 4, -source.height() / 4));
        p.end();
        const QByteArray jpeg = tj_jpeg(picture, subsamp, false);

        JpegDecoder decoder;
        const auto result = decoder.decode(jpeg, display);
        QCOMPARE(result.status, Status::Ok);
        const int d = JpegDecoder::scale_denominator(source, display);
        QVERIFY(d > 1);
        QCOMPARE(result.scale_denom, d);
        QCOMPARE(result.source_size, source);
        QCOMPARE(result.image.size(), source / d);
        // The same aspect exactly: marks and drags land where they did.
        QCOMPARE(qint64(result.image.width()) * source.height(),
                 qint64(result.image.height()) * source.width());
        // Never below the fitted picture.
        const QSize fitted = source.scaled(display, Qt::KeepAspectRatio);
        QVERIFY(result.image.width() >= fitted.width() && result.image.height() >= fitted.height());
        // The same picture as Qt's full decode reduced smoothly.
        const QImage reference =
            QImage::fromData(jpeg, "JPG")
                .scaled(result.image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QVERIFY2(mean_difference(result.image, reference) < 3.0,
                 qPrintable(QString::number(mean_difference(result.image, reference))));
    }

    // Damaged files of every kind (bytes changed, cut short, sizes patched)
    // never crash the decoder; whatever it decodes has the size it declares
    // (scaled as asked) and the decoder stays usable.
    void mutatedFilesAreHandled() {
        const QByteArray sources[] = {tj_jpeg(camera_like(96, 64), TJSAMP_420, false),
                                      tj_jpeg(camera_like(96, 64), TJSAMP_444, true),
                                      tj_jpeg(camera_like(96, 64), TJSAMP_GRAY, false)};
        QRandomGenerator rng(7);
        JpegDecoder decoder;
        int decoded = 0;
        for (int round = 0; round < 600; ++round) {
            QByteArray data = sources[round % 3];
            switch (round % 4) {
            case 0: // a few bytes changed anywhere
                for (int i = 0; i < 1 + int(rng.bounded(4)); ++i) {
                    data[rng.bounded(int(data.size()))] = char(rng.bounded(256));
                }
                break;
            case 1: // cut short
                data.truncate(rng.bounded(int(data.size())));
                break;
            case 2: // another declared size, small enough to be decoded
                data =
                    with_declared_size(data, 1 + int(rng.bounded(300)), 1 + int(rng.bounded(300)));
                break;
            default: // bytes changed within the headers
                for (int i = 0; i < 3; ++i) {
                    data[rng.bounded(std::min(600, int(data.size())))] = char(rng.bounded(256));
                }
            }
            const QSize display = round % 5 == 0 ? QSize(20, 20) : QSize();
            const auto r = decoder.decode(data, display);
            if (r.status == Status::Ok) {
                ++decoded;
                QCOMPARE(r.image.size(), r.source_size / r.scale_denom);
            } else {
                QVERIFY(r.image.isNull());
            }
            // One bad file must not spoil the next good one.
            if (round % 10 == 9) {
                QCOMPARE(decoder.decode(sources[0]).status, Status::Ok);
            }
        }
        QVERIFY(decoded > 0);
        QVERIFY(decoder.buffers_allocated() < 600);
        QCOMPARE(decoder.decode(sources[0]).status, Status::Ok);
    }

    void reusesBuffersThatTheDisplayLetGo() {
        const QByteArray a = make_test_jpeg(320, 240, 1);
        const QByteArray b = make_test_jpeg(320, 240, 2);
        JpegDecoder decoder;
        // Each frame is let go before the next: one buffer serves them all,
        // and a reused buffer carries the new picture, not the old one.
        for (int i = 0; i < 10; ++i) {
            const auto r = decoder.decode(i % 2 ? b : a);
            QCOMPARE(r.status, Status::Ok);
            QCOMPARE(first_difference(r.image, QImage::fromData(i % 2 ? b : a, "JPG")), QString());
        }
        QCOMPARE(decoder.buffers_allocated(), std::uint64_t(1));

        // A frame still held is never written over.
        const QImage held = decoder.decode(a).image;
        const QImage held_copy = held.copy();
        for (int i = 0; i < 5; ++i) {
            decoder.decode(b);
        }
        QCOMPARE(held, held_copy);
        QCOMPARE(decoder.buffers_allocated(), std::uint64_t(2));

        // Frames all held: new buffers, but the pool does not grow beyond
        // its size, and letting them go makes them reusable again.
        {
            std::vector<QImage> kept;
            for (int i = 0; i < 8; ++i) {
                kept.push_back(decoder.decode(a).image);
            }
            QVERIFY(decoder.buffers_allocated() >= 8);
        }
        const auto before = decoder.buffers_allocated();
        for (int i = 0; i < 5; ++i) {
            decoder.decode(b);
        }
        QCOMPARE(decoder.buffers_allocated(), before);
    }
};

SW_TEST_MAIN(TestJpegDecoder)
#include "test_jpeg_decoder.moc"
