#pragma once
// JPEG files made at run time with the library's own encoder, for tests,
// benchmarks and fuzz seeds: every colour space the stream may carry (grey,
// YCbCr, CMYK with or without Adobe's marker, YCCK), baseline or
// progressive, and hostile variants built from them (a progressive file whose
// scans are repeated thousands of times, a file without a picture, a file
// that fails half-way).

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace spotwarden::testing {

enum class JpegColour { Grey, YCbCr, Cmyk, Ycck };

struct JpegRecipe {
    JpegColour colour = JpegColour::YCbCr;
    bool progressive = false;
    int quality = 85;
    /// Colour pictures: chroma at half size both ways (4:2:0), else 4:4:4.
    bool subsampled = true;
    /// CMYK and YCCK: whether the file carries Adobe's marker. A CMYK file
    /// without it stores the ink values plainly instead of inverted, as
    /// Adobe's programs write them; a YCCK file without it is read as CMYK.
    bool adobe_marker = true;
    /// Progressive files: the library's own script (6 scans grey, 10
    /// colour, 18 for four components, as encoders write them) instead of
    /// the repeatable one described at encode_jpeg().
    bool library_script = false;
    /// Baseline files: one scan per component instead of one interleaved
    /// scan.
    bool scan_per_component = false;
    /// Restart markers after every so many rows of blocks (0: none).
    int restart_rows = 0;
};

/// A recipe of the library's defaults besides these three.
JpegRecipe jpeg_recipe(JpegColour colour, bool progressive, int quality = 85);

/// `picture` encoded as `recipe` says. CMYK and YCCK files carry the inks
/// that give the picture's colours back. A progressive file has one DC scan
/// and then one AC scan per component, each at full precision, so that any
/// of its AC scans can be repeated without changing the picture.
QByteArray encode_jpeg(const QImage& picture, const JpegRecipe& recipe);

/// A picture of `size`: gradients with up to `grain` levels of random grain
/// (the same `seed` gives the same pixels).
QImage noisy_picture(QSize size, int seed = 1, int grain = 12);

/// noisy_picture() encoded as `recipe` says.
QByteArray encode_noisy_jpeg(QSize size, const JpegRecipe& recipe, int seed = 1, int grain = 12);

/// A picture of `size` in one colour, encoded as `recipe` says: its AC scans
/// are end-of-block runs only, a few bytes each, yet each costs the decoder
/// a pass over every block.
QByteArray encode_flat_jpeg(QSize size, const JpegRecipe& recipe);

/// The number of scans (SOS markers) in `jpeg`.
int scan_count(QByteArrayView jpeg);

/// `jpeg`, a progressive file from encode_jpeg(), with its AC scans repeated
/// in turn until it holds `scans` scans. Each repetition decodes to the same
/// coefficients, so the picture stays the same while every scan costs the
/// decoder a pass over its component.
QByteArray with_scan_count(const QByteArray& jpeg, int scans);

/// `jpeg` with its first scan cut off half-way and a second frame header in
/// the place of the rest: a file that fails half-way. The library fills in
/// the rows the cut-off scan leaves out, then gives up with an error when it
/// meets the second header (after the last row of a baseline file; while
/// gathering the scans of a progressive one).
QByteArray with_frame_header_midway(const QByteArray& jpeg);

/// A file with the start and end markers only: no picture at all.
QByteArray empty_jpeg();

} // namespace spotwarden::testing
