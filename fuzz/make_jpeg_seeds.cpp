// Writes the seed inputs of fuzz_jpeg_decode into the directory given as the
// only argument: small files of every colour space and coding the stream may
// carry, and hostile ones, each behind the three bytes the target reads
// first (display width / 4, display height / 4, progress checks before a
// stop).

#include "support/crafted_jpeg.h"

#include <QFile>
#include <QGuiApplication>
#include <QString>

#include <cstdio>

using namespace spotwarden::testing;

namespace {

// Fields not set here keep the defaults of `JpegRecipe`; a caller that needs another value, such
// as `adobe_marker`, changes the returned copy.
JpegRecipe recipe(JpegColour colour, bool progressive, bool subsampled = true) {
    JpegRecipe r;
    r.colour = colour;
    r.progressive = progressive;
    r.subsampled = subsampled;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    // Built before the count is checked, since Qt takes the options it knows out of `argc` and
    // `argv`.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const QSize size(40, 24);
    JpegRecipe plain_inks = recipe(JpegColour::Cmyk, false);
    // Without the marker libjpeg still reads four components as CMYK, so the decoder converts
    // these inks just as it does marked ones.
    plain_inks.adobe_marker = false;
    const struct {
        const char* name;
        QByteArray file;
        // The target multiplies the display bytes by 4: 3, 3 asks for 12x12, for which a 64x48
        // file is decoded at 1/4, as 16x12. 0, 0 gives an empty display and so full size. A `stop`
        // of 3 ends the decode at its third progress check.
        char display_w, display_h, stop;
    } seeds[] = {
        {"ycc-baseline", encode_noisy_jpeg(size, recipe(JpegColour::YCbCr, false)), 0, 0, 0},
        {"ycc-baseline-scaled", encode_noisy_jpeg(QSize(64, 48), recipe(JpegColour::YCbCr, false)),
         3, 3, 0},
        {"ycc-444-progressive", encode_noisy_jpeg(size, recipe(JpegColour::YCbCr, true, false)), 0,
         0, 0},
        {"grey-progressive", encode_noisy_jpeg(size, recipe(JpegColour::Grey, true)), 0, 0, 0},
        {"cmyk-baseline", encode_noisy_jpeg(size, recipe(JpegColour::Cmyk, false)), 0, 0, 0},
        {"cmyk-plain-inks", encode_noisy_jpeg(size, plain_inks), 0, 0, 0},
        {"cmyk-progressive", encode_noisy_jpeg(size, recipe(JpegColour::Cmyk, true)), 2, 2, 0},
        {"ycck-progressive", encode_noisy_jpeg(size, recipe(JpegColour::Ycck, true)), 0, 0, 0},
        {"cmyk-progressive-stopped", encode_noisy_jpeg(size, recipe(JpegColour::Cmyk, true)), 0, 0,
         3},
        {"cmyk-progressive-60-scans",
         with_scan_count(encode_noisy_jpeg(size, recipe(JpegColour::Cmyk, true)), 60), 0, 0, 0},
        {"grey-progressive-30-scans",
         with_scan_count(encode_noisy_jpeg(size, recipe(JpegColour::Grey, true)), 30), 0, 0, 0},
        {"empty", empty_jpeg(), 0, 0, 0},
    };
    for (const auto& seed : seeds) {
        QFile out(QString::fromLocal8Bit(argv[1]) + QLatin1Char('/') + QLatin1String(seed.name));
        // Emptiness is tested before opening, which would truncate a seed already there.
        // `QByteArray(1, c)` keeps a zero byte, so the prefix is three bytes long whatever the
        // values.
        if (seed.file.isEmpty() || !out.open(QIODevice::WriteOnly) ||
            out.write(QByteArray(1, seed.display_w) + QByteArray(1, seed.display_h) +
                      QByteArray(1, seed.stop) + seed.file) < 0) {
            std::fprintf(stderr, "could not write seed %s\n", seed.name);
            return 1;
        }
    }
    return 0;
}
