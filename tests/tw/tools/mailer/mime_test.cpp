/*
 * Tests the MIME helpers: Q-encoding of header words, address formatting, quoted-printable bodies,
 * content-type sniffing, and the header block and sendmail form of a composed message. Several
 * cases put CR and LF into names, subjects and header values. They show that those bytes are
 * removed, so the text stays on the same header line instead of starting a new header.
 */
#include "tw/tools/mailer/mime.h"

#include <gtest/gtest.h>

namespace tw::mailer {
namespace {

TEST(Mime, QEncodeOnlyTouchesNonAscii) {
  // Pure ASCII passes through untouched, even with '%' and ':'. Once encoding is needed, the next
  // case shows a space written as '_' and '?' escaped as =3F.
  EXPECT_EQ(QEncode("Plain subject: 100% ok"), "Plain subject: 100% ok");
  EXPECT_EQ(QEncode("Caf\xc3\xa9 ok?"), "=?UTF-8?q?Caf=C3=A9_ok=3F?=");
  EXPECT_EQ(QEncode("a\r\nBcc: x@y.z"), "aBcc: x@y.z");
  // Long texts become several words, each at most 75 characters, never
  // splitting a UTF-8 sequence.
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "\xc3\xa9";
  std::string enc = QEncode(longText);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    // Encoded words are folded with CRLF followed by a space, so the next word begins three
    // characters after the separator.
    size_t end = enc.find("\r\n ", start);
    std::string word = enc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?="));
    // The 12 characters subtracted are the "=?UTF-8?q?" prefix (10) and the "?=" suffix (2). Each
    // two-byte sequence encodes as =XX=XX, six characters, so a remainder of zero means no
    // sequence was split.
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;
    ++words;
    if (end == std::string::npos) break;
    start = end + 3;
  }
  // 40 sequences give 240 payload characters, but a 75-character word leaves room for only 63, so
  // more than one word is required.
  EXPECT_GT(words, 1);
}

TEST(Mime, Addresses) {
  struct Case {
    Address a;
    const char* out;
  } cases[] = {
      {{"", "a@b.c"}, "a@b.c"},
      {{"Ann", "a@b.c"}, "Ann <a@b.c>"},
      {{"Doe, John", "j@b.c"}, "\"Doe, John\" <j@b.c>"},
      {{"Say \"hi\"", "j@b.c"}, "\"Say \\\"hi\\\"\" <j@b.c>"},
      {{"J\xc3\xbcrgen", "j@b.c"}, "=?UTF-8?q?J=C3=BCrgen?= <j@b.c>"},
  };
  // An empty name gives the bare address. Names with a comma or quotes are quoted, with inner
  // quotes backslash-escaped. Non-ASCII names are Q-encoded instead of quoted.
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.a), c.out);
  // CR and LF are dropped; the colon left in the name makes it quoted.
  EXPECT_EQ(FormatAddress({"Eve\r\nBcc: x@evil.test", "e@b.c"}), "\"EveBcc: x@evil.test\" <e@b.c>");
}

TEST(Mime, QuotedPrintable) {
  // '=' becomes =3D, LF becomes CRLF, and a space at the end of input becomes =20. In the next
  // case a dot at the start of a line is written as =2E.
  EXPECT_EQ(QuotedPrintable("a=b\nc "), "a=3Db\r\nc=20");
  EXPECT_EQ(QuotedPrintable(".dot\n.x"), "=2Edot\r\n=2Ex");
  std::string line(200, 'x');
  std::string qp = QuotedPrintable(line);
  // The loop walks the CRLF-separated lines; 200 plain 'x' characters must be soft-broken so that
  // no line exceeds 76 characters.
  for (size_t s = 0, e; s < qp.size(); s = e + 2) {
    e = qp.find("\r\n", s);
    if (e == std::string::npos) e = qp.size();
    EXPECT_LE(e - s, 76u);
  }
}

TEST(Mime, ContentTypes) {
  // Known leading bytes select the image and PDF types. Readable text falls back to text/plain
  // with utf-8, and control bytes give application/octet-stream.
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(DetectContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(DetectContentType("hello\nworld"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// Adding 2 to the blank-line position keeps the CRLF of the last header, so every header can be
// searched as "Name: value\r\n".
std::string HeaderBlock(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n") + 2); }

TEST(Mime, HeadersOfComposedMessage) {
  Message m;
  m.from = {"Support", "support@example.com"};
  m.to = {{"", "a@example.com"}, {"Bob", "b@example.com"}};
  m.cc = {{"", "c@example.com"}};
  m.bcc = {{"", "hidden@example.com"}};
  m.subject = "Hi\r\nBcc: injected@evil.test";
  m.headers = {{"X-Tag", "v\r\nX-Evil: 1"}, {"Bad Name\r\n:", "x"}};
  m.html = "<p>x</p>";
  // Passing the epoch as the send time fixes the Date header to the 1970 value checked below.
  std::string h = HeaderBlock(ComposeMime(m, std::chrono::system_clock::from_time_t(0)));
  EXPECT_NE(h.find("From: Support <support@example.com>\r\n"), std::string::npos);
  EXPECT_NE(h.find("MIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(h.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(h.find("Subject: HiBcc: injected@evil.test\r\n"), std::string::npos);
  // Recipients are joined by a bare comma. Cc is written as "CC:", and Bcc recipients never appear
  // in the header block.
  EXPECT_NE(h.find("To: a@example.com,Bob <b@example.com>\r\n"), std::string::npos);
  EXPECT_NE(h.find("CC: c@example.com\r\n"), std::string::npos);
  EXPECT_NE(h.find("X-Tag: vX-Evil: 1\r\n"), std::string::npos);
  // The space, CR, LF and colon are all removed from the custom header name, so "Bad Name\r\n:"
  // becomes "BadName".
  EXPECT_NE(h.find("BadName: x\r\n"), std::string::npos);
  EXPECT_EQ(h.find("hidden@"), std::string::npos);
  EXPECT_EQ(h.find("\r\nBcc"), std::string::npos);
  EXPECT_NE(h.find("Message-ID: <"), std::string::npos);
  EXPECT_NE(h.find("@example.com>\r\n"), std::string::npos);
}

// A Message-ID is generated from the domain of the From address only when that address holds
// exactly one '@'. A caller-supplied message-id, in any letter case, is kept and not duplicated.
TEST(Mime, MessageIdRules) {
  struct Case {
    std::string from;
    std::map<std::string, std::string> headers;
    int expected;  // Message-ID lines
    const char* contains;
  } cases[] = {
      {"a@example.com", {}, 1, "@example.com>"},
      {"a@example.com", {{"message-id", "<mine@x>"}}, 1, "message-id: <mine@x>"},
      {"no-at-sign", {}, 0, ""},
      {"a@b@c", {}, 0, ""},
  };
  for (const auto& c : cases) {
    Message m;
    m.from = {"", c.from};
    m.to = {{"", "t@example.com"}};
    m.headers = c.headers;
    std::string h = HeaderBlock(ComposeMime(m, std::chrono::system_clock::now()));
    int n = 0;
    // Each header after a CRLF is checked case-insensitively for "message-id:". The first header
    // line has no CRLF before it, so it is checked separately below.
    for (size_t p = 0; (p = h.find("\r\n", p)) != std::string::npos; p += 2) {
      std::string next = h.substr(p + 2, 11);
      for (auto& ch : next) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (next == "message-id:") ++n;
    }
    if (h.substr(0, 11) == "Message-ID:") ++n;
    EXPECT_EQ(n, c.expected) << c.from;
    EXPECT_NE(h.find(c.contains), std::string::npos) << c.from;
  }
}

TEST(Mime, SendmailForm) {
  Message m;
  m.from = {"S", "s@example.com"};
  m.to = {{"A", "a@example.com"}, {"", "b@example.com"}};
  m.bcc = {{"", "z@example.com"}};
  m.subject = "\xc3\xa9";
  m.text = "text body";
  m.headers = {{"X-Not-Sent", "1"}};
  // In the sendmail form, headers appear in name order and Bcc is included. Custom headers are
  // left out, and Content-Type says text/html even for a text-only body, which is used when html
  // is empty.
  EXPECT_EQ(ComposeSendmail(m),
            "Bcc: z@example.com\r\nContent-Type: text/html; charset=UTF-8\r\nFrom: S <s@example.com>\r\n"
            "Subject: =?UTF-8?q?=C3=A9?=\r\nTo: a@example.com,b@example.com\r\n\r\ntext body");
  m.html = "<b>html</b>";
  EXPECT_TRUE(ComposeSendmail(m).ends_with("\r\n\r\n<b>html</b>"));
}

}  // namespace
}  // namespace tw::mailer
