#include "support/crafted_jpeg.h"

#include <QColor>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace spotwarden::testing {

namespace {

struct EncodeError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void on_encode_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<EncodeError*>(cinfo->err)->jump, 1);
}

void ignore_message(j_common_ptr, int) {}

/// A scan of component `c` alone, coefficients `first` to 63 at full
/// precision.
jpeg_scan_info component_scan(int c, int first) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = c;
    s.Ss = first;
    s.Se = 63;
    return s;
}

/// Encodes `rows` (`components` bytes per pixel, in `in_space`) into `out`.
/// No C++ object lives in this frame, so the library's error exit may jump
/// back into it.
bool run_encoder(const unsigned char* pixels, int width, int height, int components,
                 J_COLOR_SPACE in_space, const JpegRecipe& recipe, unsigned char** out,
                 unsigned long* out_size) {
    jpeg_compress_struct cinfo;
    EncodeError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_encode_error;
    err.pub.emit_message = ignore_message;
    jpeg_scan_info script[1 + 4];
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = in_space;
    jpeg_set_defaults(&cinfo);
    switch (recipe.colour) {
    case JpegColour::Grey:
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
        break;
    case JpegColour::YCbCr:
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        break;
    case JpegColour::Cmyk:
        jpeg_set_colorspace(&cinfo, JCS_CMYK);
        cinfo.write_Adobe_marker = recipe.adobe_marker ? TRUE : FALSE;
        break;
    case JpegColour::Ycck:
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
        cinfo.write_Adobe_marker = recipe.adobe_marker ? TRUE : FALSE;
        break;
    }
    if (!recipe.subsampled || recipe.colour == JpegColour::Cmyk) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    } else if (recipe.colour != JpegColour::Grey) {
        // Luminance (and black) at full size, the rest at half size.
        for (int c = 0; c < cinfo.num_components; ++c) {
            const bool full = c == 0 || c == 3;
            cinfo.comp_info[c].h_samp_factor = full ? 2 : 1;
            cinfo.comp_info[c].v_samp_factor = full ? 2 : 1;
        }
    }
    jpeg_set_quality(&cinfo, recipe.quality, TRUE);
    cinfo.restart_in_rows = std::max(recipe.restart_rows, 0);
    if (recipe.progressive && recipe.library_script) {
        jpeg_simple_progression(&cinfo);
    } else if (!recipe.progressive && recipe.scan_per_component) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            script[c] = component_scan(c, 0);
        }
        cinfo.scan_info = script;
        cinfo.num_scans = cinfo.num_components;
    } else if (recipe.progressive) {
        // One DC scan of all components, then one AC scan per component.
        script[0].comps_in_scan = cinfo.num_components;
        for (int c = 0; c < cinfo.num_components; ++c) {
            script[0].component_index[c] = c;
        }
        script[0].Ss = script[0].Se = script[0].Ah = script[0].Al = 0;
        for (int c = 0; c < cinfo.num_components; ++c) {
            script[1 + c] = component_scan(c, 1);
        }
        cinfo.scan_info = script;
        cinfo.num_scans = 1 + cinfo.num_components;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(width) * std::size_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

/// Where the segment of the marker at `i` ends (the next marker's position),
/// for a scan after its entropy-coded data. -1 when the file ends first.
qsizetype segment_end(QByteArrayView jpeg, qsizetype i) {
    const auto byte = [&](qsizetype at) { return static_cast<unsigned char>(jpeg[at]); };
    const unsigned char code = byte(i + 1);
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
        return i + 2;
    }
    if (i + 3 >= jpeg.size()) {
        return -1;
    }
    qsizetype end = i + 2 + ((byte(i + 2) << 8) | byte(i + 3));
    if (code != 0xDA) {
        return end <= jpeg.size() ? end : -1;
    }
    // Entropy-coded data runs up to a marker other than a stuffed zero or a
    // restart marker.
    for (; end + 1 < jpeg.size(); ++end) {
        if (byte(end) == 0xFF) {
            const unsigned char next = byte(end + 1);
            if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) {
                return end;
            }
        }
    }
    return -1;
}

struct Segment {
    qsizetype begin;
    qsizetype end;
};

/// The scans of `jpeg`, each with the tables defined just before it (an
/// optimising encoder writes Huffman tables for each scan) and up to the
/// marker after its data; `eoi` becomes the position of the end marker (or
/// the file's end).
std::vector<Segment> scans_of(QByteArrayView jpeg, qsizetype* eoi) {
    std::vector<Segment> scans;
    qsizetype i = 2;
    qsizetype tables = -1; // where the tables before the next scan begin
    *eoi = jpeg.size();
    while (i + 1 < jpeg.size()) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) {
            break;
        }
        const unsigned char code = static_cast<unsigned char>(jpeg[i + 1]);
        if (code == 0xFF) {
            ++i; // fill byte
            continue;
        }
        if (code == 0xD9) {
            *eoi = i;
            break;
        }
        const qsizetype end = segment_end(jpeg, i);
        if (end < 0) {
            break;
        }
        if (code == 0xDA) {
            scans.push_back({tables >= 0 ? tables : i, end});
            tables = -1;
        } else if (code == 0xC4 && !scans.empty() && tables < 0) {
            tables = i;
        }
        i = end;
    }
    return scans;
}

} // namespace

QImage noisy_picture(QSize size, int seed, int grain) {
    QImage image(size, QImage::Format_RGB32);
    std::uint32_t state = 2654435761u * std::uint32_t(seed + 1);
    const int w = std::max(size.width(), 1), h = std::max(size.height(), 1);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int n = grain > 0 ? int((state >> 8) % unsigned(grain + 1)) : 0;
            line[x] = qRgb(std::min(x * 255 / w + n, 255), std::min(y * 255 / h + n, 255),
                           std::min((x + y) * 255 / (w + h) + n, 255));
        }
    }
    return image;
}

QByteArray encode_jpeg(const QImage& picture, const JpegRecipe& recipe) {
    // The pixels are read here rather than converted by Qt: Qt spreads the
    // conversion of a large picture over the threads of its global pool,
    // whose hand-offs ThreadSanitizer cannot see (the pictures made here
    // are RGB32 already, so this takes no copy).
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const int width = rgb.width(), height = rgb.height();
    const bool inks = recipe.colour == JpegColour::Cmyk || recipe.colour == JpegColour::Ycck;
    const int components = inks ? 4 : 3;
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * components);
    unsigned char* p = pixels.data();
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const unsigned char in[3] = {static_cast<unsigned char>(qRed(line[x])),
                                         static_cast<unsigned char>(qGreen(line[x])),
                                         static_cast<unsigned char>(qBlue(line[x]))};
            if (!inks) {
                p[0] = in[0];
                p[1] = in[1];
                p[2] = in[2];
                p += 3;
                continue;
            }
            // Inverted inks, as Adobe's programs store them: the brightest
            // channel is the inverted black, the others relative to it, so
            // that red = cyan' x black' / 255 gives the colour back.
            const int k = std::max({in[0], in[1], in[2]});
            for (int c = 0; c < 3; ++c) {
                p[c] = static_cast<unsigned char>(k ? (in[c] * 255 + k / 2) / k : 0);
            }
            p[3] = static_cast<unsigned char>(k);
            if (!recipe.adobe_marker && recipe.colour == JpegColour::Cmyk) {
                for (int c = 0; c < 4; ++c) {
                    p[c] = static_cast<unsigned char>(255 - p[c]);
                }
            }
            p += 4;
        }
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = run_encoder(pixels.data(), width, height, components, inks ? JCS_CMYK : JCS_RGB,
                                recipe, &out, &size);
    QByteArray jpeg;
    if (ok && out) {
        jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    }
    std::free(out);
    return jpeg;
}

QByteArray encode_noisy_jpeg(QSize size, const JpegRecipe& recipe, int seed, int grain) {
    return encode_jpeg(noisy_picture(size, seed, grain), recipe);
}

JpegRecipe jpeg_recipe(JpegColour colour, bool progressive, int quality) {
    JpegRecipe r;
    r.colour = colour;
    r.progressive = progressive;
    r.quality = quality;
    return r;
}

QByteArray encode_flat_jpeg(QSize size, const JpegRecipe& recipe) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(90, 140, 200));
    return encode_jpeg(picture, recipe);
}

int scan_count(QByteArrayView jpeg) {
    qsizetype eoi = 0;
    return int(scans_of(jpeg, &eoi).size());
}

QByteArray with_scan_count(const QByteArray& jpeg, int scans) {
    qsizetype eoi = 0;
    const std::vector<Segment> found = scans_of(jpeg, &eoi);
    if (found.size() < 2 || int(found.size()) >= scans) {
        return jpeg;
    }
    // Every scan after the first (DC) one is an AC scan of one component.
    QByteArray out = jpeg.left(eoi);
    const std::size_t ac_scans = found.size() - 1;
    for (int n = int(found.size()), k = 0; n < scans; ++n, ++k) {
        const Segment& s = found[1 + std::size_t(k) % ac_scans];
        out.append(jpeg.constData() + s.begin, s.end - s.begin);
    }
    out.append(jpeg.mid(eoi));
    return out;
}

QByteArray with_frame_header_midway(const QByteArray& jpeg) {
    qsizetype eoi = 0;
    const std::vector<Segment> scans = scans_of(jpeg, &eoi);
    // The frame header: the first start-of-frame marker (baseline,
    // extended or progressive) before the first scan.
    qsizetype frame = -1;
    for (qsizetype i = 2; !scans.empty() && i + 3 < scans.front().begin;) {
        const auto code = static_cast<unsigned char>(jpeg[i + 1]);
        if (code >= 0xC0 && code <= 0xC2) {
            frame = i;
            break;
        }
        const qsizetype end = segment_end(jpeg, i);
        if (end < 0) {
            break;
        }
        i = end;
    }
    if (frame < 0) {
        return jpeg;
    }
    const qsizetype frame_end = segment_end(jpeg, frame);
    const Segment& scan = scans.front();
    qsizetype cut = (scan.begin + scan.end) / 2;
    while (cut > scan.begin && static_cast<unsigned char>(jpeg[cut - 1]) == 0xFF) {
        --cut; // not between a marker's two bytes
    }
    QByteArray out = jpeg.left(cut);
    out.append(jpeg.mid(frame, frame_end - frame));
    out.append(QByteArray("\xFF\xD9", 2));
    return out;
}

QByteArray empty_jpeg() {
    return QByteArray("\xFF\xD8\xFF\xD9", 4);
}

} // namespace spotwarden::testing
