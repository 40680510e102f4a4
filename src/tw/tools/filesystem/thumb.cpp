/*
 * Builds thumbnails with libvips from a memory buffer or a file path. Make parses the size, opens
 * only the image header to refuse images over the pixel limit, then picks one of four resize
 * strategies. It encodes the result in a format chosen from the source's stored content type.
 * Source hides the buffer-or-file difference, and ImageRef releases each image on scope exit.
 */
#include "tw/tools/filesystem/thumb.h"

#include <vips/vips.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace tw::filesystem {

namespace {

void InitOnce() {
  // std::call_once runs the initialisation once even when threads make thumbnails at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] {
    VIPS_INIT("kelpford");
    // Every thumbnail is of another image: an operation cache only holds
    // memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
  });
}

// Owns one reference to a VipsImage and drops it on scope exit, so every early return in Make
// releases its images.
struct ImageRef {
  VipsImage* p = nullptr;
  ~ImageRef() {
    if (p) g_object_unref(p);
  }
};

Error VipsError(std::string_view what) {
  // Takes and clears libvips' error text so it does not reappear in a later error; trailing
  // newlines are removed.
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  return Error(fmt::format("{}: {}", what, detail));
}

bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be consumed and the value must be non-negative; a number too big for int
  // makes from_chars fail.
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

Result<ThumbSize> ParseThumbSize(std::string_view size) {
  const auto bad = [] { return Fail("thumb size must be in WxH, WxHt, WxHb or WxHf format"); };
  ThumbSize t;
  // An optional last letter is the mode: "100x50t" gives width 100, height 50 and mode 't'.
  if (!size.empty() && (size.back() == 't' || size.back() == 'b' || size.back() == 'f')) {
    t.mode = size.back();
    size.remove_suffix(1);
  }
  auto x = size.find('x');
  // The first 'x' splits width from height, and both sides must be non-empty, so "x50" and "100x"
  // are refused.
  if (x == std::string_view::npos || x == 0 || x + 1 == size.size()) return bad();
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(size.substr(0, x)) || !digits(size.substr(x + 1))) return bad();
  if (!ParseInt(size.substr(0, x), t.width) || !ParseInt(size.substr(x + 1), t.height)) return bad();
  if (t.width == 0 && t.height == 0) return Fail("thumb width and height cannot be zero at the same time");
  return t;
}

namespace {

// Where the image comes from: bytes in memory or a file.
struct Source {
  std::string_view bytes;
  const std::string* path = nullptr;

  VipsImage* Header() const {
    if (path) return vips_image_new_from_file(path->c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    return vips_image_new_from_buffer(const_cast<char*>(bytes.data()), bytes.size(), "", "access",
                                      VIPS_ACCESS_SEQUENTIAL, nullptr);
  }
  // vips_thumbnail or vips_thumbnail_buffer with the same options.
  template <class... Opts>
  int Thumbnail(VipsImage** out, int width, Opts... opts) const {
    if (path) return vips_thumbnail(path->c_str(), out, width, opts...);
    return vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), out, width, opts...);
  }
};

Result<Thumb> Make(const Source& src, std::string_view sourceType, std::string_view size, int64_t maxSourcePixels) {
  auto ts = ParseThumbSize(size);
  if (!ts) return Fail(ts.error());
  InitOnce();

  // The header alone: the pixels are only decoded below.
  ImageRef header;
  header.p = src.Header();
  if (!header.p) return Fail(Errorf("image headers decoding failed: {}", VipsError("reading the image header")));
  // The product is taken in int64_t so it cannot overflow before the comparison.
  const int64_t w0 = vips_image_get_width(header.p), h0 = vips_image_get_height(header.p);
  if (w0 * h0 > maxSourcePixels) {
    return Fail(fmt::format("the original image is too large ({}x{}) and exceeds the total max allowed {} pixels",
                            w0, h0, maxSourcePixels));
  }
  // Width and height as shown, after the EXIF orientation.
  const bool swap = vips_image_get_orientation_swap(header.p);
  const int64_t sw = swap ? h0 : w0, sh = swap ? w0 : h0;
  constexpr int kUnbounded = VIPS_MAX_COORD;

  ImageRef out;
  int rc = 0;
  const int W = ts->width, H = ts->height;
  // A zero side gets VIPS_MAX_COORD, so only the other side sets the scale: "200x0" is 200 wide at
  // whatever height follows.
  if (W == 0 || H == 0) {
    rc = src.Thumbnail(&out.p, W == 0 ? kUnbounded : W, "height", H == 0 ? kUnbounded : H, nullptr);
  } else if (ts->mode == 'f') {
    rc = src.Thumbnail(&out.p, W, "height", H, nullptr);
  } else if (ts->mode == 0) {
    rc = src.Thumbnail(&out.p, W, "height", H, "crop", VIPS_INTERESTING_CENTRE, nullptr);
  } else {
    // Cover W x H, then cut W x H out at the top or the bottom (centred
    // across).
    double s = std::max(double(W) / double(sw), double(H) / double(sh));
    // For a 1000x500 image at "100x100t": s = max(0.1, 0.2) = 0.2, and the cover is forced to
    // 200x100. Then left = (200 - 100) / 2 = 50, top = 0, and a 100x100 area is cut. At 500x1000
    // with 'b', the cover is 100x200 and top = 100. Taking max with W and H keeps rounding from
    // making the cover smaller than the target.
    int cw = std::max(W, int(std::lround(double(sw) * s))), ch = std::max(H, int(std::lround(double(sh) * s)));
    ImageRef cover;
    rc = src.Thumbnail(&cover.p, cw, "height", ch, "size", VIPS_SIZE_FORCE, nullptr);
    if (rc == 0) {
      int left = (vips_image_get_width(cover.p) - W) / 2;
      int top = ts->mode == 't' ? 0 : vips_image_get_height(cover.p) - H;
      rc = vips_extract_area(cover.p, &out.p, std::max(0, left), std::max(0, top), W, H, nullptr);
    }
  }
  if (rc != 0) return Fail(VipsError("making the thumbnail"));

  Thumb t;
  void* data = nullptr;
  size_t len = 0;
  // Only JPEG (either spelling), GIF and TIFF keep their format; any other type, including an
  // empty one, is saved as PNG.
  if (sourceType == "image/jpeg" || sourceType == "image/jpg") {
    t.contentType = "image/jpeg";
    rc = vips_jpegsave_buffer(out.p, &data, &len, nullptr);
  } else if (sourceType == "image/gif") {
    t.contentType = "image/gif";
    rc = vips_gifsave_buffer(out.p, &data, &len, nullptr);
  } else if (sourceType == "image/tiff") {
    t.contentType = "image/tiff";
    rc = vips_tiffsave_buffer(out.p, &data, &len, nullptr);
  } else {
    t.contentType = "image/png";
    rc = vips_pngsave_buffer(out.p, &data, &len, nullptr);
  }
  if (rc != 0) return Fail(VipsError("encoding the thumbnail"));
  // The encoder's buffer is copied into the string and then released with g_free.
  t.bytes.assign(static_cast<const char*>(data), len);
  g_free(data);
  return t;
}

}  // namespace

Result<Thumb> MakeThumb(std::string_view source, std::string_view sourceType, std::string_view size,
                        int64_t maxSourcePixels) {
  return Make(Source{source, nullptr}, sourceType, size, maxSourcePixels);
}

Result<Thumb> MakeThumbFromFile(const std::string& path, std::string_view sourceType, std::string_view size,
                                int64_t maxSourcePixels) {
  return Make(Source{{}, &path}, sourceType, size, maxSourcePixels);
}

}  // namespace tw::filesystem
