// Thumbnails: the size forms ("WxH" cover and crop the centre, "WxHt" and
// "WxHb" anchored at the top or bottom, "WxHf" fit inside, "Wx0" and "0xH"
// one side), made with libvips after the EXIF orientation is applied.
// Images over the source-pixel limit are refused before decoding. The only
// place libvips is used; it is initialised once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::filesystem {

inline constexpr int64_t kDefaultMaxSourcePixels = 262144000;

struct ThumbSize {
  int width = 0, height = 0;
  char mode = 0;  // 0 (centre), 't', 'b' or 'f'
};

// Parses "WxH", "WxHt", "WxHb" or "WxHf".
Result<ThumbSize> ParseThumbSize(std::string_view size);

struct Thumb {
  std::string bytes;
  std::string contentType;
};

// A thumbnail of the image in `source`, whose stored type is
// `sourceType`: JPEG and GIF keep their format (BMP and TIFF too, where
// the library can write them), anything else becomes PNG.
Result<Thumb> MakeThumb(std::string_view source, std::string_view sourceType, std::string_view size,
                        int64_t maxSourcePixels = kDefaultMaxSourcePixels);
// The same from the image file at `path`, read by the library itself.
Result<Thumb> MakeThumbFromFile(const std::string& path, std::string_view sourceType, std::string_view size,
                                int64_t maxSourcePixels = kDefaultMaxSourcePixels);

}  // namespace tw::filesystem
