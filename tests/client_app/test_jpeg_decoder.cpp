// JpegDecoder: the pixels equal Qt's own decode of the same file for every
// kind of JPEG the stream may carry; damaged data gives the same outcome as
// Qt's reader; oversized headers are refused before anything is allocated;
// scans, memory and time of every decode are bounded, whatever the colour
// space; the scaled decode keeps the picture's aspect; buffers are reused,
// also by frames of a few sizes in turn, and memory goes back after a burst.

#include "client_app/jpeg_decoder.h"
#include "support/crafted_jpeg.h"
#include "support/held_frames.h"
#include "support/process_load.h"
#include "support/test_main.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <turbojpeg.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using spotwarden::client_app::JpegDecoder;
using spotwarden::testing::empty_jpeg;
using spotwarden::testing::encode_flat_jpeg;
using spotwarden::testing::encode_jpeg;
using spotwarden::testing::encode_noisy_jpeg;
using spotwarden::testing::HeldFrames;
using spotwarden::testing::jpeg_recipe;
using spotwarden::testing::JpegColour;
using spotwarden::testing::JpegRecipe;
using spotwarden::testing::make_test_jpeg;
using spotwarden::testing::noisy_picture;
using spotwarden::testing::resident_bytes;
using spotwarden::testing::scan_count;
using spotwarden::testing::with_declared_size;
using spotwarden::testing::with_frame_header_midway;
using spotwarden::testing::with_scan_count;
using Status = JpegDecoder::Status;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(JpegDecoder::Status)
Q_DECLARE_METATYPE(JpegRecipe)

namespace {

/// How far past its bound a decode may run: the progress hook runs for each
/// row of blocks, but not while the library sets up its working memory
/// before its first call, which takes several times longer under
/// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto BOUND_SLACK = 150ms;
#else
constexpr auto BOUND_SLACK = 40ms;
#endif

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

/// `data` with `count` bytes from `from` on inverted.
QByteArray inverted_bytes(QByteArray data, qsizetype from, int count) {
    for (qsizetype i = from; i < std::min(data.size(), from + count); ++i) {
        data[i] = char(~data[i]);
    }
    return data;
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

/// A digest of the pixels of an RGB32 image, row by row (whatever its bytes
/// per line).
std::size_t pixel_digest(const QImage& image) {
    std::size_t digest = qHash(image.width()) ^ qHash(image.height());
    for (int y = 0; y < image.height(); ++y) {
        digest = qHashBits(image.constScanLine(y), std::size_t(image.width()) * 4, digest);
    }
    return digest;
}

/// Processor time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

qint64 ms(std::chrono::nanoseconds t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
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

/// How a frame of the stream ends.
enum class Ending {
    Decoded,
    Stopped, ///< the stop check answers true half-way
    Broken,  ///< the file fails half-way (a second frame header)
};

/// One frame of a stream; an empty size stands for a pause in the stream
/// (a receive time-out, counted with idle_tick()).
struct StreamFrame {
    QSize size;
    Ending ending = Ending::Decoded;
    bool progressive = false;
};

/// The file of a frame: one flat colour, quick to make and to decode at
/// any size.
QByteArray frame_file(const StreamFrame& frame) {
    const QByteArray jpeg =
        encode_flat_jpeg(frame.size, jpeg_recipe(JpegColour::YCbCr, frame.progressive));
    return frame.ending == Ending::Broken ? with_frame_header_midway(jpeg) : jpeg;
}

/// A stop check for `frame`: one that answers true from its tenth call on
/// (a few rows of blocks into the picture) for a frame to be stopped.
JpegDecoder::StopCheck stop_check(const StreamFrame& frame) {
    if (frame.ending != Ending::Stopped) {
        return {};
    }
    return [calls = 0]() mutable { return ++calls >= 10; };
}

Status expected_status(const StreamFrame& frame) {
    switch (frame.ending) {
    case Ending::Decoded:
        return Status::Ok;
    case Ending::Stopped:
        return Status::Stopped;
    case Ending::Broken:
        return Status::Undecodable;
    }
    return Status::Ok;
}

} // namespace

Q_DECLARE_METATYPE(StreamFrame)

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
        // Ink files (CMYK, YCCK) take the same road, baseline or progressive,
        // and come out as Qt's reader converts them.
        QTest::newRow("YCCK from the library's compressor")
            << tj_jpeg(camera_like(64, 48, 5), TJSAMP_444, false, 85, TJPF_CMYK);
        const QImage inks = camera_like(157, 83, 6);
        QTest::newRow("CMYK baseline") << encode_jpeg(inks, jpeg_recipe(JpegColour::Cmyk, false));
        QTest::newRow("CMYK progressive") << encode_jpeg(inks, jpeg_recipe(JpegColour::Cmyk, true));
        QTest::newRow("YCCK baseline") << encode_jpeg(inks, jpeg_recipe(JpegColour::Ycck, false));
        QTest::newRow("YCCK progressive") << encode_jpeg(inks, jpeg_recipe(JpegColour::Ycck, true));
        // Without Adobe's marker the inks are still taken as inverted, as
        // Qt's reader takes them; a YCCK file without it is read as CMYK.
        JpegRecipe plain = jpeg_recipe(JpegColour::Cmyk, false);
        plain.adobe_marker = false;
        QTest::newRow("CMYK baseline, no marker") << encode_jpeg(inks, plain);
        plain.progressive = true;
        plain.library_script = true;
        QTest::newRow("CMYK progressive, no marker") << encode_jpeg(inks, plain);
        plain.colour = JpegColour::Ycck;
        QTest::newRow("YCCK progressive, no marker") << encode_jpeg(inks, plain);
        plain.progressive = false;
        QTest::newRow("YCCK baseline, no marker") << encode_jpeg(inks, plain);
        // The structures encoders write: the library's progressive scripts,
        // one scan per component, restart markers.
        for (JpegColour colour : {JpegColour::Grey, JpegColour::YCbCr, JpegColour::Cmyk}) {
            JpegRecipe r = jpeg_recipe(colour, true);
            r.library_script = true;
            QTest::addRow("library's progressive script, %d components",
                          colour == JpegColour::Grey   ? 1
                          : colour == JpegColour::Cmyk ? 4
                                                       : 3)
                << encode_jpeg(odd, r);
        }
        JpegRecipe separate = jpeg_recipe(JpegColour::YCbCr, false);
        separate.scan_per_component = true;
        QTest::newRow("scan per component") << encode_jpeg(odd, separate);
        JpegRecipe restarts = jpeg_recipe(JpegColour::YCbCr, false);
        restarts.restart_rows = 1;
        QTest::newRow("restart markers") << encode_jpeg(odd, restarts);
        // Repeated scans (within the limit) change nothing in the picture.
        QTest::newRow("CMYK progressive, 60 scans")
            << with_scan_count(encode_jpeg(inks, jpeg_recipe(JpegColour::Cmyk, true)), 60);
        QTest::newRow("grey progressive, 100 scans")
            << with_scan_count(encode_jpeg(inks, jpeg_recipe(JpegColour::Grey, true)), 100);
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
        QVERIFY(result.decode_time > 0ns);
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
        const QByteArray cmyk =
            encode_noisy_jpeg(QSize(160, 120), jpeg_recipe(JpegColour::Cmyk, true), 3);
        QTest::newRow("CMYK progressive cut after half") << cmyk.left(cmyk.size() / 2);
        QTest::newRow("CMYK progressive, one scan's bytes inverted")
            << inverted_bytes(cmyk, cmyk.size() / 2, 40);
        QTest::newRow("bytes inverted mid-stream") << inverted_bytes(good, good.size() / 3, 40);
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

    // What the header declares decides before anything is decoded: the size
    // for every kind of file alike, and for a progressive one the memory its
    // coefficients would take. Small files with patched sizes stand in for
    // the large pictures; one within the bounds is decoded (the missing data
    // is the library's to fill in).
    void declaredSizeDecidesBeforeDecoding_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<Status>("status");
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<qint64>("max_memory"); // 0: the default bound
        const QSize tiny(16, 16);
        const QByteArray ycc = make_test_jpeg(16, 16);
        const QByteArray cmyk = encode_noisy_jpeg(tiny, jpeg_recipe(JpegColour::Cmyk, false));
        const QByteArray cmyk_p = encode_noisy_jpeg(tiny, jpeg_recipe(JpegColour::Cmyk, true));
        const QByteArray ycck_p = encode_noisy_jpeg(tiny, jpeg_recipe(JpegColour::Ycck, true));
        const QByteArray grey_p = encode_noisy_jpeg(tiny, jpeg_recipe(JpegColour::Grey, true));
        const QByteArray ycc_p = encode_noisy_jpeg(tiny, jpeg_recipe(JpegColour::YCbCr, true));
        const QByteArray ycc444_p = encode_noisy_jpeg(tiny, [] {
            JpegRecipe r = jpeg_recipe(JpegColour::YCbCr, true);
            r.subsampled = false;
            return r;
        }());
        // The pictures Qt's reader takes: at most 128 MiB of 32-bit pixels.
        QTest::newRow("4097x8192") << ycc << QSize(4097, 8192) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("7681x4369") << ycc << QSize(7681, 4369) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("65500x513") << ycc << QSize(65500, 513) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("65000x65000")
            << ycc << QSize(65000, 65000) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("CMYK 9000x9000")
            << cmyk << QSize(9000, 9000) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("YCCK progressive 9000x9000")
            << ycck_p << QSize(9000, 9000) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("grey progressive 8192x8192")
            << grey_p << QSize(8192, 8192) << Status::TooLarge << 0LL << 0LL;
        QTest::newRow("4096x8192 decoded") << ycc << QSize(4096, 8192) << Status::Ok << 0LL << 0LL;
        QTest::newRow("65500x512 decoded") << ycc << QSize(65500, 512) << Status::Ok << 0LL << 0LL;
        QTest::newRow("CMYK 8192x4096 decoded")
            << cmyk << QSize(8192, 4096) << Status::Ok << 0LL << 0LL;
        QTest::newRow("7680x4320 decoded") << ycc << QSize(7680, 4320) << Status::Ok << 0LL << 0LL;
        // Whole-picture coefficients: 128 bytes a block, blocks rounded up
        // to whole sampling units. Every picture within the size bound is
        // within the default memory bound, up to four full-size components.
        QTest::newRow("grey progressive 4096x8192: 64 MiB, decoded")
            << grey_p << QSize(4096, 8192) << Status::Ok << 512LL * 1024 * 128 << 0LL;
        QTest::newRow("4:2:0 progressive 7680x4320: 95 MiB, decoded")
            << ycc_p << QSize(7680, 4320) << Status::Ok << (960LL * 540 + 2 * 480 * 270) * 128
            << 0LL;
        QTest::newRow("4:4:4 progressive 7680x4320: 190 MiB, decoded")
            << ycc444_p << QSize(7680, 4320) << Status::Ok << 3 * 960LL * 540 * 128 << 0LL;
        QTest::newRow("CMYK progressive 4096x8192: 256 MiB, decoded")
            << cmyk_p << QSize(4096, 8192) << Status::Ok << 4 * 512LL * 1024 * 128 << 0LL;
        QTest::newRow("CMYK progressive 65500x512: 256 MiB, decoded")
            << cmyk_p << QSize(65500, 512) << Status::Ok << 4 * 8188LL * 64 * 128 << 0LL;
        QTest::newRow("CMYK progressive 1280x720: 7 MiB, decoded")
            << cmyk_p << QSize(1280, 720) << Status::Ok << 160LL * 90 * 4 * 128 << 0LL;
        // A lower bound refuses from the header alone, a byte over it.
        QTest::newRow("CMYK progressive 1280x720, a byte over the bound")
            << cmyk_p << QSize(1280, 720) << Status::TooMuchMemory << 160LL * 90 * 4 * 128
            << 160LL * 90 * 4 * 128 - 1;
    }
    void declaredSizeDecidesBeforeDecoding() {
        QFETCH(QByteArray, file);
        QFETCH(QSize, declared);
        QFETCH(Status, status);
        QFETCH(qint64, memory);
        QFETCH(qint64, max_memory);
        const QByteArray patched = with_declared_size(file, declared.width(), declared.height());
        QVERIFY(patched != file);
        JpegDecoder::Limits limits;
        if (max_memory > 0) {
            limits.max_memory = std::size_t(max_memory);
        }
        JpegDecoder decoder(limits);
        const QSize tile(954, 536);
        const auto started = thread_cpu();
        const auto result = decoder.decode(patched, tile);
        const auto spent = thread_cpu() - started;
        QCOMPARE(result.status, status);
        QCOMPARE(result.source_size, declared);
        if (status == Status::Ok) {
            QCOMPARE(result.image.size(),
                     declared / JpegDecoder::scale_denominator(declared, tile));
        } else {
            QVERIFY(result.image.isNull());
            QCOMPARE(decoder.buffers_allocated(), std::uint64_t(0));
            QVERIFY2(spent < 50ms, "the refusal reads the header only");
        }
        if (status != Status::TooLarge) {
            QCOMPARE(qint64(result.memory_needed), memory);
        }
        // The decoder goes on with the next frame.
        const QByteArray good = make_test_jpeg(16, 16);
        QCOMPARE(decoder.decode(good).status, Status::Ok);
    }

    // The size bound is the one of Qt's own reader: a picture comes out of
    // the decoder exactly when Qt's reader decodes it.
    void sizeBoundIsQtReaders_data() {
        QTest::addColumn<QSize>("declared");
        QTest::newRow("4096x8192") << QSize(4096, 8192);
        QTest::newRow("4097x8192") << QSize(4097, 8192);
        QTest::newRow("7680x4320") << QSize(7680, 4320);
        QTest::newRow("7681x4369") << QSize(7681, 4369);
        QTest::newRow("65500x512") << QSize(65500, 512);
        QTest::newRow("65500x513") << QSize(65500, 513);
    }
    void sizeBoundIsQtReaders() {
        QFETCH(QSize, declared);
        const QByteArray file =
            with_declared_size(make_test_jpeg(16, 16), declared.width(), declared.height());
        const bool qt_decodes = !QImage::fromData(file, "JPG").isNull();
        JpegDecoder decoder;
        const auto result = decoder.decode(file, QSize(954, 536));
        QCOMPARE(result.status == Status::Ok, qt_decodes);
        QCOMPARE(result.status == Status::TooLarge, !qt_decodes);
    }

    void sizeLimits_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("within");
        QTest::newRow("1x1") << QSize(1, 1) << true;
        QTest::newRow("7680x4320") << QSize(7680, 4320) << true;
        QTest::newRow("4096x8192") << QSize(4096, 8192) << true;
        QTest::newRow("8192x4096") << QSize(8192, 4096) << true;
        QTest::newRow("65500x512") << QSize(65500, 512) << true;
        QTest::newRow("4097x8192") << QSize(4097, 8192) << false;
        QTest::newRow("8192x8192") << QSize(8192, 8192) << false;
        QTest::newRow("65500x513") << QSize(65500, 513) << false;
        QTest::newRow("0x10") << QSize(0, 10) << false;
    }
    void sizeLimits() {
        QFETCH(QSize, size);
        QFETCH(bool, within);
        QCOMPARE(JpegDecoder::within(size, JpegDecoder::Limits{}), within);
    }

    // The default memory bound holds the coefficients of any picture
    // within the size bound, whatever its shape and sampling (up to four
    // blocks a unit, each side rounded up to whole units), and not much more.
    void memoryBoundHoldsTheLargestPicture() {
        const JpegDecoder::Limits limits;
        QCOMPARE(limits.max_memory,
                 JpegDecoder::whole_picture_bytes_at_most(JpegDecoder::QT_READER_PIXELS));
        const auto units = [](std::int64_t side) { return ((side + 7) / 8 + 3) / 4 * 4; };
        std::size_t worst = 0;
        for (std::int64_t w = 1; w <= JpegDecoder::JPEG_MAX_SIDE; w += w < 64 ? 1 : 61) {
            for (const std::int64_t width : {w, JpegDecoder::JPEG_MAX_SIDE}) {
                const std::int64_t height =
                    std::min(JpegDecoder::JPEG_MAX_SIDE, limits.max_pixels / width);
                const auto need = std::size_t(4 * units(width) * units(height) * 128);
                QVERIFY2(need <= limits.max_memory,
                         qPrintable(QStringLiteral("%1x%2").arg(width).arg(height)));
                worst = std::max(worst, need);
            }
        }
        QVERIFY(limits.max_memory - worst < limits.max_memory / 100);
    }

    // A file with start and end markers only, or tables only, holds no
    // picture, and says so; anything else that is not a JPEG is undecodable.
    void fileWithoutPicture_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<Status>("status");
        QTest::newRow("start and end markers") << empty_jpeg() << Status::NoPicture;
        QTest::newRow("start marker only") << QByteArray("\xff\xd8", 2) << Status::NoPicture;
        // The quantisation table of a real file, then the end marker.
        const QByteArray real = make_test_jpeg(16, 16);
        const qsizetype dqt = real.indexOf(QByteArray("\xff\xdb", 2));
        const int length = (uchar(real[dqt + 2]) << 8) | uchar(real[dqt + 3]);
        QTest::newRow("tables only")
            << QByteArray("\xff\xd8", 2) + real.mid(dqt, 2 + length) + QByteArray("\xff\xd9", 2)
            << Status::NoPicture;
        QTest::newRow("end marker first")
            << QByteArray("\xff\xd9\xff\xd8", 4) << Status::Undecodable;
        QTest::newRow("text") << QByteArray("no picture here") << Status::Undecodable;
    }
    void fileWithoutPicture() {
        QFETCH(QByteArray, data);
        QFETCH(Status, status);
        JpegDecoder decoder;
        const auto result = decoder.decode(data, QSize(954, 536));
        QCOMPARE(result.status, status);
        QVERIFY(result.image.isNull());
        QCOMPARE(decoder.buffers_allocated(), std::uint64_t(0));
    }

    void countScans_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("stop_above");
        QTest::addColumn<int>("scans");
        const QByteArray base = make_test_jpeg(64, 48);
        const QByteArray prog =
            encode_noisy_jpeg(QSize(64, 48), jpeg_recipe(JpegColour::YCbCr, true));
        QTest::newRow("baseline") << base << 100 << 1;
        QTest::newRow("progressive: DC and one AC scan per component") << prog << 100 << 4;
        QTest::newRow("490 scans") << with_scan_count(prog, 490) << 1000 << 490;
        QTest::newRow("counting ends past the limit") << with_scan_count(prog, 490) << 100 << 101;
        // A start-of-scan marker inside a comment is the comment's text; one
        // after the end marker is never read.
        QByteArray commented = base;
        commented.insert(2, QByteArray("\xff\xfe\x00\x06\xff\xda\x00\x02", 8));
        QTest::newRow("marker bytes inside a comment") << commented << 100 << 1;
        QTest::newRow("scans after the end marker") << base + prog.mid(2) << 100 << 1;
        QTest::newRow("no scan") << empty_jpeg() << 100 << 0;
        QTest::newRow("cut inside a scan header")
            << base.left(base.indexOf("\xff\xda") + 3) << 100 << 0;
    }
    void countScans() {
        QFETCH(QByteArray, file);
        QFETCH(int, stop_above);
        QFETCH(int, scans);
        QCOMPARE(JpegDecoder::count_scans(file, stop_above), scans);
    }

    // However many scans a file has and whatever they cost, the decode ends
    // within its bound: refused outright beyond the scan limit, otherwise
    // decoded or abandoned once its processor time is spent. The frames are
    // those of a hostile sender: many scans of a large picture of one colour
    // (a few bytes each), or of a detailed one.
    void costIsBounded_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("max_time_ms");
        QTest::addColumn<QList<Status>>("allowed");
        const QSize hd(1920, 1080);
        const QByteArray grey = encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Grey, true));
        const QByteArray cmyk = encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true));
        const QByteArray detailed = encode_noisy_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true, 90));
        QTest::newRow("grey, 490 scans")
            << with_scan_count(grey, 490) << 250 << QList<Status>{Status::TooManyScans};
        QTest::newRow("CMYK, 3000 scans")
            << with_scan_count(cmyk, 3000) << 250 << QList<Status>{Status::TooManyScans};
        QTest::newRow("grey, 100 scans")
            << with_scan_count(grey, 100) << 250 << QList<Status>{Status::Ok, Status::TooSlow};
        QTest::newRow("detailed CMYK, 100 scans")
            << with_scan_count(detailed, 100) << 250 << QList<Status>{Status::Ok, Status::TooSlow};
        // Each of its scans takes milliseconds: a bound of 20 ms ends it.
        QTest::newRow("detailed CMYK, 100 scans, 20 ms")
            << with_scan_count(detailed, 100) << 20 << QList<Status>{Status::TooSlow};
        QTest::newRow("grey 4096x4096, 100 scans, 10 ms")
            << with_scan_count(
                   encode_flat_jpeg(QSize(4096, 4096), jpeg_recipe(JpegColour::Grey, true)), 100)
            << 10 << QList<Status>{Status::TooSlow};
    }
    void costIsBounded() {
        QFETCH(QByteArray, file);
        QFETCH(int, max_time_ms);
        QFETCH(QList<Status>, allowed);
        JpegDecoder::Limits limits;
        limits.max_time = std::chrono::milliseconds(max_time_ms);
        limits.time_per_pixel = 0ns; // the same bound for every size here
        JpegDecoder decoder(limits);
        const auto started = thread_cpu();
        const auto result = decoder.decode(file, QSize(954, 536));
        const auto spent = thread_cpu() - started;
        const QString outcome =
            QStringLiteral("status %1 after %2 ms").arg(int(result.status)).arg(ms(spent));
        QVERIFY2(allowed.contains(result.status), qPrintable(outcome));
        QVERIFY2(spent < limits.max_time + BOUND_SLACK, qPrintable(outcome));
        if (result.status == Status::TooManyScans) {
            QVERIFY2(spent < 20ms, "refused from the count, before decoding");
        }
        if (result.status == Status::Ok) {
            QCOMPARE(result.image.size(), QSize(960, 540));
        }
        QCOMPARE(decoder.decode(make_test_jpeg(32, 24)).status, Status::Ok);
    }

    void timeBudgetGrowsWithThePicture() {
        const JpegDecoder::Limits limits;
        QCOMPARE(JpegDecoder::time_budget(QSize(), limits), 250ms);
        QCOMPARE(JpegDecoder::time_budget(QSize(1280, 720), limits), 250ms);
        QCOMPARE(JpegDecoder::time_budget(QSize(1920, 1080), limits), 414720us);
        QCOMPARE(JpegDecoder::time_budget(QSize(3840, 2160), limits), 1658880us);
        QCOMPARE(JpegDecoder::time_budget(QSize(4096, 8192), limits),
                 std::chrono::nanoseconds(200LL * 4096 * 8192));
    }

    // A stop check that answers true ends the decode under way: at once
    // when it already does, within milliseconds when it turns true later.
    void stopCheckEndsTheDecode() {
        const QByteArray slow = with_scan_count(
            encode_noisy_jpeg(QSize(1920, 1080), jpeg_recipe(JpegColour::Cmyk, true, 90)), 100);
        JpegDecoder::Limits limits;
        limits.max_time = 60s;
        JpegDecoder decoder(limits);
        int asked = 0;
        auto result = decoder.decode(slow, QSize(954, 536), [&asked] {
            ++asked;
            return true;
        });
        QCOMPARE(result.status, Status::Stopped);
        QCOMPARE(asked, 1);

        std::atomic<bool> stop{false};
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(30ms);
            stop = true;
        });
        const auto started = thread_cpu();
        result = decoder.decode(slow, QSize(954, 536), [&stop] { return stop.load(); });
        const auto spent = thread_cpu() - started;
        stopper.join();
        QCOMPARE(result.status, Status::Stopped);
        QVERIFY(result.image.isNull());
        // The whole decode takes hundreds of milliseconds.
        QVERIFY2(spent < 150ms, qPrintable(QString::number(ms(spent))));
        QCOMPARE(decoder.decode(make_test_jpeg(32, 24)).status, Status::Ok);
    }

    // Inverted ink values, as Adobe's programs write them, are converted to
    // the colours they were made from.
    void inksGiveTheirColours_data() {
        QTest::addColumn<JpegRecipe>("kind");
        JpegRecipe r = jpeg_recipe(JpegColour::Cmyk, false, 95);
        r.subsampled = false;
        QTest::newRow("CMYK, Adobe's marker") << r;
        r = jpeg_recipe(JpegColour::Ycck, true, 95);
        r.subsampled = false;
        QTest::newRow("YCCK progressive") << r;
    }
    void inksGiveTheirColours() {
        QFETCH(JpegRecipe, kind);
        const QImage picture = noisy_picture(QSize(96, 64), 4, 0);
        const QByteArray jpeg = encode_jpeg(picture, kind);
        JpegDecoder decoder;
        const auto result = decoder.decode(jpeg);
        QCOMPARE(result.status, Status::Ok);
        const double diff = mean_difference(result.image, picture);
        QVERIFY2(diff < 3.0, qPrintable(QString::number(diff)));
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
        const QByteArray sources[] = {
            tj_jpeg(camera_like(96, 64), TJSAMP_420, false),
            tj_jpeg(camera_like(96, 64), TJSAMP_444, true),
            tj_jpeg(camera_like(96, 64), TJSAMP_GRAY, false),
            with_scan_count(encode_jpeg(camera_like(96, 64), jpeg_recipe(JpegColour::Cmyk, true)),
                            12),
            encode_jpeg(camera_like(96, 64), jpeg_recipe(JpegColour::Ycck, false))};
        QRandomGenerator rng(7);
        JpegDecoder decoder;
        int decoded = 0;
        for (int round = 0; round < 600; ++round) {
            QByteArray data = sources[std::size_t(round) % std::size(sources)];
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

    // The pool keeps buffers of the sizes in use: a size not used for a
    // while goes, and so do those of other sizes beyond the byte budget,
    // oldest first; a decode that failed, whether after its buffer was
    // written or stopped, never leaves its buffer. Each frame is let go
    // before the next, so that one buffer of a size serves it.
    void poolKeepsTheSizesInUse_data() {
        QTest::addColumn<QList<StreamFrame>>("frames");
        QTest::addColumn<QList<QSize>>("pooled");
        const QSize small(320, 240), large(1600, 1200);
        const StreamFrame ok{small}, stopped{large, Ending::Stopped}, broken{large, Ending::Broken};
        const QList<StreamFrame> idle(int(JpegDecoder::POOL_IDLE_FRAMES), ok);
        QTest::newRow("sizes taking turns stay")
            << QList<StreamFrame>{{large}, ok, {large}, ok} << QList<QSize>{large, small};
        QTest::newRow("a size used within the while stays")
            << QList<StreamFrame>{{large}} + idle << QList<QSize>{large, small};
        QTest::newRow("a size no longer used goes")
            << QList<StreamFrame>{{large}} + idle + QList<StreamFrame>{ok} << QList<QSize>{small};
        // 5000x3000 and 2000x1500: 57 and 11 MiB of other sizes, neither
        // serving the other's frames.
        QTest::newRow("other sizes beyond the budget go, oldest first")
            << QList<StreamFrame>{{{5000, 3000}}, {{2000, 1500}}, ok}
            << QList<QSize>{{2000, 1500}, small};
        // A buffer serves smaller frames down to a quarter of it, never a
        // larger one.
        QTest::newRow("a smaller frame takes a larger buffer")
            << QList<StreamFrame>{{large}, {{1200, 900}}} << QList<QSize>{large};
        QTest::newRow("a frame of a quarter of the buffer takes it")
            << QList<StreamFrame>{{large}, {{800, 600}}} << QList<QSize>{large};
        QTest::newRow("a frame of less than a quarter gets its own")
            << QList<StreamFrame>{{large}, {{798, 600}}} << QList<QSize>{large, {798, 600}};
        QTest::newRow("a larger frame gets its own")
            << QList<StreamFrame>{{{1200, 900}}, {large}} << QList<QSize>{{1200, 900}, large};
        QTest::newRow("a frame stopped half-way keeps nothing")
            << QList<StreamFrame>{ok, stopped} << QList<QSize>{small};
        QTest::newRow("a frame failing half-way keeps nothing")
            << QList<StreamFrame>{ok, broken} << QList<QSize>{small};
        QTest::newRow("a failed frame of a pooled size gives its buffer up")
            << QList<StreamFrame>{{large}, ok, {small, Ending::Broken}} << QList<QSize>{large};
        QTest::newRow("the usual size again after failed large frames")
            << QList<StreamFrame>{ok, stopped, broken, ok} << QList<QSize>{small};
        // Only a frame that needs at least two thirds of a buffer keeps it:
        // a buffer that stands in for smaller frames only goes, and the
        // frames get one of their own.
        const auto times = [](int n, QSize size) { return QList<StreamFrame>(n, {size}); };
        const int idle_frames = int(JpegDecoder::POOL_IDLE_FRAMES);
        QTest::newRow("frames of two thirds keep the buffer")
            << QList<StreamFrame>{{large}} + times(idle_frames + 1, {1280, 1000})
            << QList<QSize>{large};
        QTest::newRow("frames of less than two thirds do not")
            << QList<StreamFrame>{{large}} + times(idle_frames + 1, {1278, 1000})
            << QList<QSize>{{1278, 1000}};
        QTest::newRow("frames of a quarter do not")
            << QList<StreamFrame>{{large}} + times(idle_frames + 1, {800, 600})
            << QList<QSize>{{800, 600}};
        QTest::newRow("nor do they while it stands in")
            << QList<StreamFrame>{{large}} + times(idle_frames, {800, 600}) << QList<QSize>{large};
        // A zoom (each frame a new size near the last) does not count: the
        // widest frames come back at its end. Once it stops, it counts.
        QList<StreamFrame> zoom;
        for (int width = 1200; width >= 800; width -= 10) {
            zoom << StreamFrame{{width, width * 3 / 4}};
        }
        QTest::newRow("a zoom longer than the while keeps the buffer")
            << QList<StreamFrame>{{large}} + zoom << QList<QSize>{large};
        QTest::newRow("the zoom stopped, the buffer goes")
            << QList<StreamFrame>{{large}} + zoom + times(idle_frames + 1, {800, 600})
            << QList<QSize>{{800, 600}};
        QTest::newRow("a pause counts")
            << QList<StreamFrame>{{large}} + zoom + times(idle_frames + 1, QSize())
            << QList<QSize>{};
    }
    void poolKeepsTheSizesInUse() {
        QFETCH(QList<StreamFrame>, frames);
        QFETCH(QList<QSize>, pooled);
        JpegDecoder decoder;
        QList<QSize> seen;
        for (const StreamFrame& frame : frames) {
            if (frame.size.isEmpty()) {
                decoder.idle_tick();
                continue;
            }
            const auto allocated = decoder.buffers_allocated();
            const auto result = decoder.decode(frame_file(frame), QSize(), stop_check(frame));
            QCOMPARE(result.status, expected_status(frame));
            if (frame.ending != Ending::Decoded && !seen.contains(frame.size)) {
                // A frame of a new size: the failure came after its buffer.
                QCOMPARE(decoder.buffers_allocated(), allocated + 1);
            }
            seen << frame.size;
        }
        std::size_t bytes = 0;
        for (const QSize& size : pooled) {
            bytes += std::size_t(size.width()) * std::size_t(size.height()) * 4;
        }
        QCOMPARE(decoder.pooled_bytes(), bytes);
    }

    // Senders taking turns (the receiver does not tell them apart): frames
    // of a few sizes in turn, kept as a display keeps them. Once each size
    // has its buffers, no frame allocates one, and every frame shows its
    // own picture.
    void sizesTakingTurnsAllocateNothingOnceWarm_data() {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::newRow("1080p and 720p") << QList<QSize>{{1920, 1080}, {1280, 720}};
        QTest::newRow("three senders") << QList<QSize>{{1920, 1080}, {640, 360}, {1280, 720}};
    }
    void sizesTakingTurnsAllocateNothingOnceWarm() {
        QFETCH(QList<QSize>, sizes);
        std::vector<QByteArray> files;
        for (int i = 0; i < int(sizes.size()); ++i) {
            files.push_back(make_test_jpeg(sizes[i].width(), sizes[i].height(), i));
        }
        JpegDecoder decoder;
        HeldFrames display;
        std::uint64_t warm = 0;
        for (int i = 0; i < 200; ++i) {
            if (i == 10 * int(sizes.size())) {
                warm = decoder.buffers_allocated();
            }
            const std::size_t turn = std::size_t(i) % files.size();
            const auto result = decoder.decode(files[turn]);
            QCOMPARE(result.status, Status::Ok);
            QCOMPARE(result.image.size(), sizes[qsizetype(turn)]);
            if (i >= 200 - int(sizes.size())) {
                QCOMPARE(first_difference(result.image, QImage::fromData(files[turn], "JPG")),
                         QString());
            }
            display.put(result.image);
        }
        // The frame decoded, the one waiting and the one shown.
        QVERIFY2(warm <= 3 * std::uint64_t(sizes.size()), qPrintable(QString::number(warm)));
        QCOMPARE(decoder.buffers_allocated(), warm);

        // One sender stops: its buffers go a while later.
        for (std::uint64_t i = 0; i <= JpegDecoder::POOL_IDLE_FRAMES; ++i) {
            display.put(decoder.decode(files[0]).image);
        }
        const auto first_bytes = std::size_t(sizes[0].width()) * std::size_t(sizes[0].height()) * 4;
        QVERIFY(decoder.pooled_bytes() > 0);
        QCOMPARE(decoder.pooled_bytes() % first_bytes, std::size_t(0));
        QVERIFY(decoder.pooled_bytes() <= JpegDecoder::POOL_SIZE * first_bytes);
    }

    // Streams whose frames change size, kept as a display keeps them: a
    // zooming sender (a new size every frame, 1080p down to 976x549 and
    // back up) and progressive 1080p and 720p frames in turn. Once warm no
    // frame allocates a pixel buffer or maps working memory, every frame
    // carries Qt's picture, and the frames the display holds are never
    // written over.
    void changingSizesAllocateNothingOnceWarm_data() {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<bool>("progressive");
        QList<QSize> zoom;
        for (int k = 0; k <= 16; ++k) {
            const int width = 1920 - 59 * k;
            zoom << QSize(width, width * 9 / 16);
        }
        QCOMPARE(zoom.back(), QSize(976, 549));
        for (qsizetype k = zoom.size() - 2; k > 0; --k) {
            zoom << zoom[k];
        }
        QTest::newRow("a new size every frame, zooming out and back in") << zoom << false;
        // A slower sweep, of 118 frames: its widest frames come back long
        // after the idle clock would have let their buffers go.
        QList<QSize> slow;
        for (int width = 1920; width >= 976; width -= 16) {
            slow << QSize(width, width * 9 / 16);
        }
        for (qsizetype k = slow.size() - 2; k > 0; --k) {
            slow << slow[k];
        }
        QTest::newRow("zooming slowly") << slow << false;
        QTest::newRow("progressive 1080p and 720p in turn")
            << QList<QSize>{{1920, 1080}, {1280, 720}} << true;
    }
    void changingSizesAllocateNothingOnceWarm() {
        QFETCH(QList<QSize>, sizes);
        QFETCH(bool, progressive);
        // The files, and a digest of Qt's picture of each.
        std::vector<QByteArray> files;
        std::vector<std::size_t> digests;
        for (int i = 0; i < int(sizes.size()); ++i) {
            files.push_back(
                encode_noisy_jpeg(sizes[i], jpeg_recipe(JpegColour::YCbCr, progressive), i));
            const QImage qt = QImage::fromData(files.back(), "JPG");
            QCOMPARE(qt.format(), QImage::Format_RGB32);
            digests.push_back(pixel_digest(qt));
        }
        JpegDecoder decoder;
        HeldFrames display;
        std::size_t waiting = 0, shown = 0; // the files of the frames held
        const std::size_t n = files.size();
        const std::size_t frames = std::max<std::size_t>(3 * n, 48);
        // Warm: two rounds, and at least a few frames of each size.
        const std::size_t warm = std::max<std::size_t>(2 * n, 12);
        std::uint64_t buffers = 0, mappings = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            if (i == warm) {
                buffers = decoder.buffers_allocated();
                mappings = decoder.working_memory_mapped();
            }
            const auto result = decoder.decode(files[i % n]);
            QCOMPARE(result.status, Status::Ok);
            QCOMPARE(result.image.size(), sizes[qsizetype(i % n)]);
            QCOMPARE(result.image.bytesPerLine(), qsizetype(result.image.width()) * 4);
            if (pixel_digest(result.image) != digests[i % n]) {
                QFAIL(qPrintable(QStringLiteral("frame %1: %2")
                                     .arg(i)
                                     .arg(first_difference(
                                         result.image, QImage::fromData(files[i % n], "JPG")))));
            }
            display.put(result.image);
            shown = std::exchange(waiting, i % n);
            if (i > 0) {
                QVERIFY2(pixel_digest(display.shown) == digests[shown],
                         qPrintable(QStringLiteral("the frame shown, written at frame %1").arg(i)));
            }
        }
        qInfo("%zu frames: %llu pixel buffers, %llu working memory mappings", frames,
              static_cast<unsigned long long>(decoder.buffers_allocated()),
              static_cast<unsigned long long>(decoder.working_memory_mapped()));
        const auto once_warm = [](std::uint64_t now, std::uint64_t warm) {
            return QStringLiteral("%1 once warm, %2 before").arg(now - warm).arg(warm);
        };
        QVERIFY2(decoder.buffers_allocated() == buffers,
                 qPrintable(once_warm(decoder.buffers_allocated(), buffers)));
        QVERIFY2(decoder.working_memory_mapped() == mappings,
                 qPrintable(once_warm(decoder.working_memory_mapped(), mappings)));
        // What the pool keeps: the buffers of a few frames of the largest size.
        QVERIFY(decoder.pooled_bytes() <= JpegDecoder::POOL_SIZE * 1920 * 1080 * 4);
    }

    // The working memory of a progressive file serves the next one, and
    // starts clean: a file cut short, whose picture relies on coefficients
    // never sent being zero, gives Qt's picture after a whole file, and so
    // does a whole file after it.
    void reusedWorkingMemoryStartsClean_data() {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        const QByteArray whole = tj_jpeg(camera_like(640, 480, 1), TJSAMP_420, true);
        const QByteArray other = tj_jpeg(camera_like(640, 480, 2), TJSAMP_420, true);
        const QByteArray grey = tj_jpeg(camera_like(640, 480, 3), TJSAMP_GRAY, true);
        QTest::newRow("cut short after a whole file") << whole << other.left(other.size() / 3);
        QTest::newRow("a whole file after one cut short") << other.left(other.size() / 3) << whole;
        QTest::newRow("a smaller picture after a larger one")
            << whole << tj_jpeg(camera_like(600, 400, 4), TJSAMP_420, true).left(4000);
        QTest::newRow("grey cut short after colour") << whole << grey.left(grey.size() / 4);
        QTest::newRow("a third of the size, cut short, after a larger one")
            << whole << tj_jpeg(camera_like(368, 272, 5), TJSAMP_420, true).left(3000);
    }
    void reusedWorkingMemoryStartsClean() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        JpegDecoder decoder;
        for (const QByteArray& file : {first, second, first}) {
            const auto result = decoder.decode(file);
            QCOMPARE(result.status, Status::Ok);
            QVERIFY(result.memory_needed > 0);
            QCOMPARE(first_difference(result.image, QImage::fromData(file, "JPG")), QString());
        }
    }

    // The library's working memory for a whole progressive picture (tens of
    // megabytes for a large one) is not taken from the heap, where it would
    // stay with the decoding thread after the decode, and goes back to the
    // system once the stream's files no longer need it.
    void wholePictureMemoryGoesBack_data() {
        QTest::addColumn<QByteArray>("after"); // empty: a pause
        QTest::newRow("the usual frames after it") << make_test_jpeg(320, 240);
        // Frames that need working memory too, far less than it holds.
        QTest::newRow("small progressive frames after it")
            << encode_noisy_jpeg(QSize(320, 240), jpeg_recipe(JpegColour::YCbCr, true));
        // The stream stops after the burst: the receiver's idle ticks count.
        QTest::newRow("a pause after it") << QByteArray();
    }
    void wholePictureMemoryGoesBack() {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("Needs the C library's own heap figures");
#else
        QFETCH(QByteArray, after);
        const bool pause = after.isEmpty();
        const QByteArray jpeg =
            encode_flat_jpeg(QSize(5120, 2880), jpeg_recipe(JpegColour::YCbCr, true));
        const auto heap_in_use = [] {
            const struct mallinfo2 figures = mallinfo2();
            return figures.uordblks + figures.hblkhd;
        };
        const QByteArray baseline = make_test_jpeg(320, 240);
        JpegDecoder decoder;
        QCOMPARE(decoder.decode(baseline).status, Status::Ok);
        const std::int64_t resident_before = resident_bytes();
        const std::size_t before = heap_in_use();
        std::size_t during = 0;
        int calls = 0;
        // Sampled from the progress hook, while the picture's coefficients
        // are being gathered.
        auto result = decoder.decode(jpeg, QSize(), [&] {
            if (++calls == 20) {
                during = heap_in_use();
            }
            return false;
        });
        QCOMPARE(result.status, Status::Ok);
        QVERIFY(calls >= 20);
        QVERIFY(result.memory_needed > 40u << 20);
        QVERIFY2(during < before + result.memory_needed / 8,
                 qPrintable(QString::number(qint64(during - before) >> 20)));

        // Kept a while for the next progressive file it serves (the
        // stream's frames reuse it), then let go, as is the frame's buffer;
        // files that need far less do not keep it.
        const std::size_t needed = result.memory_needed;
        result = {};
        for (std::uint64_t i = 0; i <= JpegDecoder::POOL_IDLE_FRAMES; ++i) {
            if (pause) {
                decoder.idle_tick();
            } else {
                QCOMPARE(decoder.decode(after).status, Status::Ok);
            }
        }
        if (pause) {
            QCOMPARE(decoder.pooled_bytes(), std::size_t(0));
        }
        const std::int64_t left = resident_bytes() - resident_before;
        qInfo("resident memory after the progressive frame and %d frames or pauses, over what it "
              "was before: %lld MB",
              int(JpegDecoder::POOL_IDLE_FRAMES + 1), static_cast<long long>(left >> 20));
        QVERIFY2(left < std::int64_t(needed / 4), qPrintable(QString::number(left >> 20)));
#endif
    }

    // A burst of large frames of changing sizes, some failing half-way,
    // then the stream's ordinary 720p frames: afterwards the process holds
    // about what it held before the burst. Qt's own reader, measured the
    // same way, is the yardstick; both figures are printed.
    void burstOfLargeFramesLeavesNoMark() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("The sanitizer's allocator keeps freed memory from the system");
#endif
        const std::vector<StreamFrame> burst = {
            {{7680, 4320}},
            {{6144, 4096}, Ending::Broken},
            {{5120, 2880}, Ending::Decoded, true},
            {{4096, 4096}, Ending::Stopped},
            {{7200, 4000}},
            {{3840, 2160}, Ending::Broken, true},
            {{6400, 3600}},
            {{4000, 3000}, Ending::Broken},
        };
        std::vector<QByteArray> burst_files;
        for (const StreamFrame& frame : burst) {
            burst_files.push_back(frame_file(frame));
        }
        std::vector<QByteArray> ordinary;
        for (int seed = 0; seed < 3; ++seed) {
            ordinary.push_back(make_test_jpeg(1280, 720, seed));
        }
        QVERIFY(resident_bytes() > 0);

        // The growth of resident memory over the burst and the ordinary
        // frames after it, the stream having run at 720p before.
        using Decode = std::function<QImage(std::size_t frame)>;
        const auto growth = [&](const Decode& ordinary_frame, const Decode& burst_frame) {
            HeldFrames display;
            for (std::size_t i = 0; i < 10; ++i) {
                display.put(ordinary_frame(i));
            }
            const std::int64_t before = resident_bytes();
            for (std::size_t i = 0; i < burst.size(); ++i) {
                display.put(burst_frame(i));
            }
            // Two seconds of the stream at 25 frames a second.
            for (std::size_t i = 0; i < 50; ++i) {
                display.put(ordinary_frame(i));
            }
            return resident_bytes() - before;
        };

        // Two rounds each, taking turns: the first burst in the process also
        // grows the heap that Qt's reader has the library work in.
        for (int round = 1; round <= 2; ++round) {
            JpegDecoder decoder;
            QStringList astray; // burst frames that did not end as meant
            const std::int64_t ours = growth(
                [&](std::size_t i) { return decoder.decode(ordinary[i % ordinary.size()]).image; },
                [&](std::size_t i) {
                    auto result = decoder.decode(burst_files[i], QSize(), stop_check(burst[i]));
                    if (result.status != expected_status(burst[i])) {
                        astray << QString::number(i);
                    }
                    return result.image;
                });
            const std::int64_t qt = growth(
                [&](std::size_t i) {
                    return QImage::fromData(ordinary[i % ordinary.size()], "JPG");
                },
                [&](std::size_t i) { return QImage::fromData(burst_files[i], "JPG"); });
            qInfo("round %d: resident memory after the burst, over what it was before: %lld MB "
                  "with the decoder, %lld MB with Qt's reader",
                  round, static_cast<long long>(ours >> 20), static_cast<long long>(qt >> 20));
            QVERIFY2(astray.isEmpty(), qPrintable(astray.join(QStringLiteral(", "))));
            QVERIFY2(ours <= 100LL << 20, qPrintable(QString::number(ours >> 20)));
        }
    }

    // A 1080p stream, a burst of 4K and 1440p frames longer than the idle
    // clock, then 1080p again. A 4K buffer is four times a 1080p frame and
    // so serves it, and the stream's own buffers went during the burst:
    // still, a little more than a second after the burst the stream holds
    // its own buffers again, and the process about what it held before.
    void burstOfFramesFourTimesAsLargeGoesBack_data() {
        QTest::addColumn<bool>("progressive");
        QTest::newRow("baseline") << false;
        QTest::newRow("progressive") << true;
    }
    void burstOfFramesFourTimesAsLargeGoesBack() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("The sanitizer's allocator keeps freed memory from the system");
#endif
        QFETCH(bool, progressive);
        const auto file = [progressive](QSize size) {
            return encode_flat_jpeg(size, jpeg_recipe(JpegColour::YCbCr, progressive));
        };
        const QByteArray ordinary = file({1920, 1080});
        const std::vector<QByteArray> burst = {file({3840, 2160}), file({2560, 1440})};
        const int burst_frames = 42;
        QVERIFY(burst_frames > int(JpegDecoder::POOL_IDLE_FRAMES));

        JpegDecoder decoder;
        HeldFrames display;
        const auto show = [&](const QByteArray& jpeg) {
            const auto result = decoder.decode(jpeg);
            QCOMPARE(result.status, Status::Ok);
            display.put(result.image);
        };
        for (int i = 0; i < 10; ++i) {
            show(ordinary);
        }
        const std::size_t pooled_before = decoder.pooled_bytes();
        const std::int64_t resident_before = resident_bytes();
        for (int i = 0; i < burst_frames; ++i) {
            show(burst[std::size_t(i) % burst.size()]);
        }
        QVERIFY(resident_bytes() - resident_before > 64LL << 20);
        for (std::uint64_t i = 0; i < JpegDecoder::POOL_IDLE_FRAMES + 8; ++i) {
            show(ordinary);
        }
        const std::int64_t growth = resident_bytes() - resident_before;
        qInfo("after the burst: %zu bytes pooled (%zu before), resident memory %lld MB over what "
              "it was before",
              decoder.pooled_bytes(), pooled_before, static_cast<long long>(growth >> 20));
        QCOMPARE(decoder.pooled_bytes(), pooled_before);
        QVERIFY2(growth < 25LL << 20, qPrintable(QString::number(growth >> 20)));
        QCOMPARE(display.shown.size(), QSize(1920, 1080));
    }
};

SW_TEST_MAIN(TestJpegDecoder)
#include "test_jpeg_decoder.moc"
