// The text-format checks of rules.h: e-mail addresses, URLs and domains.
#include "tw/tools/validation/rules.h"

#include <boost/url/parse.hpp>

namespace tw::validation {

namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks dot-separated labels: each 1-63 bytes of ASCII letters, digits,
// hyphens, plus `extra` characters and, when `utf8`, bytes above 0x7f; no
// hyphen at either end of a label. Returns the number of labels, 0 when the
// text is not such a list.
size_t CountLabels(std::string_view s, bool utf8, std::string_view extra = {}) {
  if (s.empty() || s.size() > 253) return 0;
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return 0;
    if (label.front() == '-' || label.back() == '-') return 0;
    for (unsigned char c : label) {
      bool ok = IsAsciiAlnum(c) || c == '-' || (utf8 && c >= 0x80) || extra.find(static_cast<char>(c)) != std::string_view::npos;
      if (!ok) return 0;
    }
    ++labels;
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

bool IsAtext(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return IsAsciiAlnum(c) || c >= 0x80 || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!IsAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

Check IsEmail(std::string_view value) {
  if (value.empty()) return std::nullopt;
  size_t at = value.rfind('@');
  if (value.size() > 254 || at == std::string_view::npos) return ErrIsEmail();
  std::string_view local = value.substr(0, at), domain = value.substr(at + 1);
  if (local.size() > 64 || !IsDotAtom(local) || CountLabels(domain, true) == 0) return ErrIsEmail();
  return std::nullopt;
}

Check IsURL(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = boost::urls::parse_uri(boost::core::string_view(value.data(), value.size()));
  if (!u || !u->has_authority()) return ErrIsURL();
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return std::nullopt;
    case boost::urls::host_type::name:
      // Host names may carry underscores (service records) and IDN text.
      if (CountLabels(u->host(), true, "_") > 0) return std::nullopt;
      return ErrIsURL();
    default:
      return ErrIsURL();
  }
}

Check IsDomain(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (CountLabels(value, false) < 2) return ErrIsDomain();
  std::string_view tld = value.substr(value.rfind('.') + 1);
  bool allDigits = true;
  for (char c : tld) allDigits = allDigits && c >= '0' && c <= '9';
  if (allDigits) return ErrIsDomain();
  return std::nullopt;
}

}  // namespace tw::validation
