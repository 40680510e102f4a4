// Upload names and storage keys from arbitrary bytes: a multipart body is
// parsed into a form, each upload's storage name is made from the name the
// client sent, and that name must stay one plain path segment whose local
// key escaping round-trips.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tw/tools/filesystem/file.h"
#include "tw/tools/filesystem/local_driver.h"
#include "tw/tools/http/body.h"
#include "tw/tools/router/multipart.h"

namespace {

void CheckName(const std::string& original) {
  std::string name = tw::filesystem::NormalizeName(original);
  if (name.empty() || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." ||
      name == "..") {
    std::abort();
  }
  std::string key = "c/r/" + name;
  if (tw::filesystem::UnescapeKey(tw::filesystem::EscapeKey(key)) != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  CheckName(input);
  tw::http::StringBodyReader body(input);
  auto form = tw::router::ReadMultipartForm(body, "xyz", 1 << 16);
  if (form) {
    for (const auto& [key, files] : (*form)->files) {
      for (const auto& f : tw::router::FormFiles(*form, key)) {
        CheckName(f->OriginalName);
        if (f->Name != f->Name.substr(0, f->Name.find('/'))) std::abort();
      }
    }
  }
  return 0;
}
