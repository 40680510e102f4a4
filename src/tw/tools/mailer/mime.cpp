/*
 * Builds the text of outgoing mail: encoded headers, quoted-printable bodies, base64 attachments
 * and two message layouts. ComposeMime writes headers through FormatAddress and QEncode, derives a
 * plain-text part from the HTML when none is given, and nests a multipart/alternative inside a
 * multipart/mixed that also carries the attachments. ComposeSendmail writes a short header block
 * and the raw body. StripCRLF is applied to each caller-supplied string that ends up in a header.
 */
#include "tw/tools/mailer/mime.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/mailer/html2text.h"
#include "tw/tools/security/base64.h"
#include "tw/tools/security/random.h"

namespace tw::mailer {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Length of the UTF-8 sequence led by `c` (1 for stray bytes).
size_t SeqLen(unsigned char c) {
  // Example: 0xe2 leads three bytes; continuation bytes (0x80 to 0xbf) and bytes from 0xf8 up
  // count as one.
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

std::string QChar(unsigned char c) {
  if (c == ' ') return "_";
  // Q encoding: space becomes '_', letters, digits and !*+-/ stay, and every other byte becomes
  // =XX, so the bytes 0xc3 0xa9 give =C3=A9.
  if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') return std::string(1, char(c));
  return {'=', kHex[c >> 4], kHex[c & 15]};
}

// A display name that needs quoting as an RFC 5322 quoted string.
bool NeedsQuoting(std::string_view name) {
  return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Header names keep only the characters a field name may hold.
std::string CleanHeaderName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c > 0x20 && c < 0x7f && c != ':') out += c;
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64Lines(std::string_view data) {
  std::string b = security::Base64Encode(data);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  // 76-character lines, each ending in CRLF; empty input gives an empty string.
  for (size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

// filename="x" for ASCII names, RFC 2231 filename*=UTF-8''... otherwise.
std::string FilenameParam(std::string_view raw) {
  std::string name = StripCRLF(raw);
  if (IsPrintableAscii(name)) return "filename=" + Quoted(name);
  std::string out = "filename*=UTF-8''";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      // Percent-encodes byte by byte: a name of the bytes 0xc3 0xbc followed by .pdf gives
      // filename*=UTF-8''%C3%BC.pdf.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string Boundary() { return "tw" + security::PseudorandomString(28); }

std::string AddressList(const std::vector<Address>& list, bool withNames) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ",";
    // Addresses are joined by a bare comma; without names only the address is kept.
    out += withNames ? FormatAddress(a) : StripCRLF(a.address);
  }
  return out;
}

}  // namespace

std::string StripCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string QEncode(std::string_view raw) {
  std::string text = StripCRLF(raw);
  // Printable ASCII passes unchanged, and an empty subject stays empty.
  if (IsPrintableAscii(text)) return text;
  constexpr size_t kMaxEncoded = 75 - 12;  // "=?UTF-8?q?" and "?="
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    // Words after the first go on a folded continuation line, CRLF then a space, so each encoded
    // word stays within 75 characters.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?q?" + word + "?=";
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    // A whole UTF-8 sequence is encoded before the length check, so a character is never split
    // across two encoded words; a truncated sequence at the end is clipped to the bytes left.
    size_t n = std::min(SeqLen(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string enc;
    for (size_t k = 0; k < n; ++k) enc += QChar(static_cast<unsigned char>(text[i + k]));
    if (word.size() + enc.size() > kMaxEncoded) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

std::string FormatAddress(const Address& a) {
  std::string addr = StripCRLF(a.address);
  std::string name = StripCRLF(a.name);
  if (name.empty()) return addr;
  std::string shown;
  // Non-ASCII names are Q-encoded, names with specials are quoted, and plain ones go as they are.
  if (!IsPrintableAscii(name)) {
    shown = QEncode(name);
  } else if (NeedsQuoting(name)) {
    shown = Quoted(name);
  } else {
    shown = name;
  }
  return shown + " <" + addr + ">";
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names keep the date independent of the locale; the time is always UTC, hence
  // +0000.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  size_t lineLen = 0;
  auto put = [&](std::string_view piece) {
    // A soft break '=' CRLF goes before any piece that would take the line past 75 characters, so
    // encoded lines stay at most 76 with the '='.
    if (lineLen + piece.size() > 75) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  size_t start = 0;
  // `<=` lets text ending in a newline run once more on an empty last line; empty text yields an
  // empty result.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // LF and CRLF endings both come out as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      // Printable ASCII except '=' goes literally, and space or tab only when not last on the
      // line, so trailing whitespace is encoded: "a=b " gives a=3Db=20.
      bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      // A soft break may come before this character, so a dot is decided
      // after the break: encode it whenever it could open a line.
      if (c == '.' && (lineLen == 0 || lineLen + 1 > 75)) literal = false;
      if (literal) {
        put(std::string_view(reinterpret_cast<const char*>(&line[i]), 1));
      } else {
        char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(enc, 3));
      }
    }
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    lineLen = 0;
    start = nl + 1;
  }
  return out;
}

std::string DetectContentType(std::string_view b) {
  // Known file signatures are checked first on the leading bytes.
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  // Only the first 512 bytes are examined; HTML and XML are recognized by a leading tag after
  // whitespace, compared without case, so "<P>" counts as HTML.
  std::string_view head = b.substr(0, 512);
  size_t ws = head.find_first_not_of(" \t\r\n");
  std::string_view lead = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  auto leadsWith = [&](std::string_view tag) {
    return lead.size() >= tag.size() && IEquals(lead.substr(0, tag.size()), tag);
  };
  if (leadsWith("<!doctype html") || leadsWith("<html") || leadsWith("<head") || leadsWith("<body") ||
      leadsWith("<p") || leadsWith("<div")) {
    return "text/html; charset=utf-8";
  }
  if (leadsWith("<?xml")) return "text/xml; charset=utf-8";
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control bytes other than tab, LF, CR, form feed and escape mark the content as binary; an
    // empty body is text/plain.
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
  });
  if (!binary) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string ComposeMime(const Message& m, std::chrono::system_clock::time_point now) {
  std::string h;
  auto header = [&](std::string_view name, std::string_view value) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  };
  header("From", FormatAddress(m.from));
  header("MIME-Version", "1.0");
  header("Date", FormatDate(now));
  header("Subject", QEncode(m.subject));
  if (!m.to.empty()) header("To", AddressList(m.to, true));
  if (!m.cc.empty()) header("CC", AddressList(m.cc, true));
  bool hasMessageId = false;
  for (const auto& [name, value] : m.headers) {
    std::string n = CleanHeaderName(name);
    if (n.empty()) continue;
    // A caller's Message-ID in any letter case suppresses the generated one.
    if (IEquals(n, "Message-ID")) hasMessageId = true;
    header(n, QEncode(value));
  }
  if (!hasMessageId) {
    std::string addr = StripCRLF(m.from.address);
    size_t at = addr.find('@');
    // Only a From address with exactly one '@' yields a generated Message-ID, using the part after
    // it as domain; otherwise none is written.
    if (at != std::string::npos && addr.find('@', at + 1) == std::string::npos) {
      header("Message-ID", "<" + security::PseudorandomString(15) + "@" + addr.substr(at + 1) + ">");
    }
  }

  std::string text = m.text;
  if (text.empty() && !m.html.empty()) {
    // A failed conversion leaves the plain part empty rather than failing the message.
    if (auto t = Html2Text(m.html)) text = *t;
  }

  // Two independent random boundaries, one per multipart level.
  const std::string mixed = Boundary(), alt = Boundary();
  // Added last, so it follows the caller's headers in the header block.
  header("Content-Type", "multipart/mixed; boundary=\"" + mixed + "\"");
  std::string body = h + "\r\n";
  body += "--" + mixed + "\r\n";
  body += "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
  body += "--" + alt + "\r\n";
  // Plain text comes before HTML, so clients that pick the last alternative they can show choose
  // the HTML.
  body += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  body += QuotedPrintable(text) + "\r\n";
  body += "--" + alt + "\r\n";
  body += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  body += QuotedPrintable(m.html) + "\r\n";
  body += "--" + alt + "--\r\n";
  auto attach = [&](const std::string& name, const std::string& content, bool isInline) {
    body += "--" + mixed + "\r\n";
    body += "Content-Type: " + DetectContentType(content) + "\r\n";
    body += "Content-Transfer-Encoding: base64\r\n";
    body += std::string("Content-Disposition: ") + (isInline ? "inline" : "attachment") + "; " +
            FilenameParam(name) + "\r\n";
    if (isInline) {
      std::string id;
      // The Content-ID is the file name with CR, LF, angle brackets and double quotes removed.
      for (char c : StripCRLF(name)) {
        if (c != '<' && c != '>' && c != '"') id += c;
      }
      body += "Content-ID: <" + id + ">\r\n";
    }
    body += "\r\n" + Base64Lines(content);
  };
  for (const auto& [name, content] : m.attachments) attach(name, content, false);
  for (const auto& [name, content] : m.inlineAttachments) attach(name, content, true);
  body += "--" + mixed + "--\r\n";
  return body;
}

std::string ComposeSendmail(const Message& m) {
  // Alphabetical: Bcc, Cc, Content-Type, From, Subject, To.
  std::string out;
  auto header = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  // Bcc is written only in this form; ComposeMime leaves it out of the headers.
  if (!m.bcc.empty()) header("Bcc", AddressList(m.bcc, false));
  if (!m.cc.empty()) header("Cc", AddressList(m.cc, false));
  header("Content-Type", "text/html; charset=UTF-8");
  header("From", FormatAddress(m.from));
  header("Subject", QEncode(m.subject));
  header("To", AddressList(m.to, false));
  out += "\r\n";
  // The body goes unencoded: HTML when present, else the text, under an HTML content type either
  // way.
  out += m.html.empty() ? m.text : m.html;
  return out;
}

}  // namespace tw::mailer
