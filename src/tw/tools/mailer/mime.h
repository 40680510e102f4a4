// Message composition: RFC 2047 encoded words for header texts, address
// formatting, quoted-printable bodies, attachment types from their first
// bytes, and the two wire forms (the MIME message sent over SMTP and the
// single-part message handed to sendmail).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"
#include "tw/tools/mailer/message.h"

namespace tw::mailer {

// `text` without any CR or LF.
std::string StripCRLF(std::string_view text);

// `text` as UTF-8 Q-encoded words when it holds anything outside
// printable ASCII (words of at most 75 characters, folded onto new header
// lines); otherwise `text` itself. CR and LF are removed first.
std::string QEncode(std::string_view text);

// See Address::String.
std::string FormatAddress(const Address& a);

// RFC 5322 date in UTC: "Mon, 02 Jan 2006 15:04:05 +0000".
std::string FormatDate(std::chrono::system_clock::time_point t);

// Quoted-printable with CRLF line ends and lines of at most 76 characters;
// a dot that would start a line is encoded too.
std::string QuotedPrintable(std::string_view text);

// The content type of an attachment from its first bytes (images, PDF,
// archives, text), "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view content);

// The full MIME message for SMTP: headers, then multipart/mixed with a
// multipart/alternative (text, HTML) and the attachments.
std::string ComposeMime(const Message& m, std::chrono::system_clock::time_point now);

// The message for the sendmail program: sorted headers and the HTML (or
// text) body.
std::string ComposeSendmail(const Message& m);

}  // namespace tw::mailer
