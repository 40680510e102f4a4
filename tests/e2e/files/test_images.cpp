// Test images for the files e2e tests, made with libvips:
//   kf-test-images make DIR     writes photo.jpg (60x40 with EXIF orientation
//                               6, so it shows as 40x60), image.png (30x20),
//                               anim.gif (30x20), image.webp (30x20),
//                               corrupt.png (a PNG header and noise) and
//                               big.png (1200x1000)
//   kf-test-images info FILE    prints "WIDTHxHEIGHT LOADER" of an image
#include <vips/vips.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

VipsImage* Gradient(int w, int h) {
  VipsImage* x = nullptr;
  VipsImage* rgb = nullptr;
  if (vips_xyz(&x, w, h, nullptr)) return nullptr;
  // Two bands of coordinates plus a constant band, as 8-bit RGB.
  VipsImage* bands[3] = {nullptr, nullptr, nullptr};
  vips_extract_band(x, &bands[0], 0, nullptr);
  vips_extract_band(x, &bands[1], 1, nullptr);
  vips_linear1(bands[0], &bands[2], 0.0, 128.0, nullptr);
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, 3, nullptr);
  vips_cast_uchar(joined, &rgb, nullptr);
  for (auto* b : bands) g_object_unref(b);
  g_object_unref(joined);
  g_object_unref(x);
  rgb->Type = VIPS_INTERPRETATION_sRGB;
  return rgb;
}

bool Save(VipsImage* img, const std::string& path) {
  if (vips_image_write_to_file(img, path.c_str(), nullptr)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), vips_error_buffer());
    return false;
  }
  return true;
}

int Make(const std::string& dir) {
  VipsImage* small = Gradient(30, 20);
  VipsImage* photo = Gradient(60, 40);
  VipsImage* big = Gradient(1200, 1000);
  if (!small || !photo || !big) return 1;
  VipsImage* oriented = nullptr;
  vips_copy(photo, &oriented, nullptr);
  vips_image_set_int(oriented, VIPS_META_ORIENTATION, 6);
  bool ok = Save(oriented, dir + "/photo.jpg") && Save(small, dir + "/image.png") && Save(small, dir + "/anim.gif") &&
            Save(small, dir + "/image.webp") && Save(big, dir + "/big.png");
  std::ofstream corrupt(dir + "/corrupt.png", std::ios::binary);
  corrupt << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 33)
          << "this is not the rest of a png file";
  g_object_unref(small);
  g_object_unref(photo);
  g_object_unref(oriented);
  g_object_unref(big);
  return ok ? 0 : 1;
}

int Info(const std::string& path) {
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  if (!img) {
    std::fprintf(stderr, "%s\n", vips_error_buffer());
    return 1;
  }
  const char* loader = nullptr;
  if (vips_image_get_string(img, VIPS_META_LOADER, &loader)) loader = "unknown";
  std::printf("%dx%d %s\n", vips_image_get_width(img), vips_image_get_height(img), loader);
  g_object_unref(img);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "info") == 0) return Info(argv[2]);
  std::fprintf(stderr, "usage: %s make DIR | info FILE\n", argv[0]);
  return 2;
}
