// sw-video-frames: writes camera-like JPEG frames of one scene into a folder
// (f000.jpg, f001.jpg, ...), for the test server's --frames and for other
// receivers to be fed the same pictures.
//   sw-video-frames <folder> [count=30] [width=1920] [height=1080] [noise=8]

#include "common/camera_jpeg.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

// Checks the arguments, makes the folder, then renders and writes one frame at a time, so only one
// JPEG is held in memory. Returns 2 for bad arguments and 1 when the folder or a file fails;
// frames written before a failure stay.
int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <folder> [count] [width] [height] [noise]\n", argv[0]);
        return 2;
    }
    // Text that is not a number becomes 0, which the range check below refuses because every
    // minimum is at least 1.
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int count = arg(2, 30), width = arg(3, 1920), height = arg(4, 1080), noise = arg(5, 8);
    if (count < 1 || count > 1000 || width < 16 || width > 8192 || height < 16 || height > 8192 ||
        noise < 1 || noise > 255) {
        std::fprintf(stderr, "Out of range: count 1-1000, sides 16-8192, noise 1-255\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // Creates missing parents too, and succeeds if the folder already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "Cannot make folder %s\n", argv[1]);
        return 1;
    }
    qint64 bytes = 0;
    for (int f = 0; f < count; ++f) {
        const QByteArray jpeg = spotwarden::bench::camera_like_jpeg(width, height, noise, f);
        // Pads to three digits, so frame 7 is f007.jpg; the highest, 999, still fits and names
        // sort in frame order.
        QFile file(folder.filePath(QStringLiteral("f%1.jpg").arg(f, 3, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size()) {
            std::fprintf(stderr, "Cannot write %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return 1;
        }
        bytes += jpeg.size();
    }
    std::printf("%d frames of %dx%d, %lld bytes each on average, in %s\n", count, width, height,
                static_cast<long long>(bytes / count), qPrintable(folder.absolutePath()));
    return 0;
}
