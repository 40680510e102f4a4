/*
 * Wraps an HTML mail body in a fixed XHTML document: a head with content-type and viewport meta
 * tags and an inline stylesheet (body text, links, horizontal rules, a .btn button style and a
 * .hidden class), then the body, then the closing tags.
 */
#include "tw/mails/record_mails.h"

namespace tw::mails {

namespace {

// Ends right after the opening body tag, so whatever is appended next becomes the document's body.
constexpr std::string_view kHead = R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
<meta name="viewport" content="width=device-width,initial-scale=1" />
<style type="text/css">
body {
  font-family: Source Sans Pro, sans-serif, emoji;
  font-size: 14px;
  line-height: 20px;
  color: #16161a;
  background: #fff;
  padding: 20px 30px;
}
p { display: block; margin: 10px 0; }
small { font-size: 12px; line-height: 16px; }
strong { font-weight: bold; }
em, i { font-style: italic; }
hr { display: block; height: 1px; border: 0; width: 100%; background: #e1e6ea; margin: 10px 0; }
a { color: inherit; }
.hidden { display: none !important; }
.btn {
  display: inline-block;
  vertical-align: top;
  border: 0;
  color: #fff !important;
  background: #16161a !important;
  text-decoration: none !important;
  line-height: 40px;
  width: auto;
  min-width: 150px;
  text-align: center;
  padding: 0 20px;
  margin: 5px 0;
  font-family: Source Sans Pro, sans-serif, emoji;
  font-size: 14px;
  font-weight: bold;
  border-radius: 6px;
  box-sizing: border-box;
}
</style>
</head>
<body>
)";

// Closes the body and the html element that kHead opened.
constexpr std::string_view kTail = "\n</body>\n</html>\n";

}  // namespace

std::string Layout(std::string_view body) {
  std::string out;
  // Reserving the exact total lets the three appends share one allocation.
  out.reserve(kHead.size() + body.size() + kTail.size());
  out += kHead;
  out += body;
  out += kTail;
  return out;
}

}  // namespace tw::mails
