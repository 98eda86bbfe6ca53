#pragma once
// Baseline JPEG through libjpeg, for thumbnails: the standard quantisation
// tables scaled for the quality, the standard Huffman tables, one component
// for grey and three for colour, every component sampled 1 x 1 (Qt's own
// writer always halves the colour resolution). Thread-safe.

#include <optional>
#include <string>

class QImage;

namespace varrowick::desktop {

// `image` is Format_Grayscale8 or Format_RGB888; none for any other format
// or an encoder failure.
[[nodiscard]] std::optional<std::string> encode_baseline_jpeg(const QImage& image, int quality);

}  // namespace varrowick::desktop
