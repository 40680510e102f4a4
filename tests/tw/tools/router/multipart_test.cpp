/*
 * Tests the multipart/form-data parser ReadMultipartForm, MultipartBoundary's extraction from a
 * Content-Type, and the request Event's form binding and uploaded-file lookup. Part and End build
 * raw bodies around the boundary kB. Describe flattens a parsed form into one string, so each case
 * compares a single expected text. The case tables pair each body with that text, or with a
 * fragment of the expected error message.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "recorder.h"
#include "tw/tools/json/json.h"
#include "tw/tools/router/api_error.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/router/event.h"
#include "tw/tools/router/multipart.h"
#include "tw/tools/router/rereadable.h"

using namespace tw;
using namespace tw::router;

namespace {

// Boundary shared by every built body and by the ReadMultipartForm call; the raw "--XyZ" strings
// in some cases must match it.
constexpr std::string_view kB = "XyZ";

// Builds one part: the delimiter line, an optional Content-Disposition, the extra header lines
// (each must end in CRLF), a blank line, the content and a CRLF. An empty disposition leaves that
// header out, so parts without one can be tested.
std::string Part(std::string_view disposition, std::string_view content, std::string_view extra = "") {
  std::string p = "--" + std::string(kB) + "\r\n";
  if (!disposition.empty()) p += "Content-Disposition: " + std::string(disposition) + "\r\n";
  p += extra;
  p += "\r\n";
  p += content;
  p += "\r\n";
  return p;
}
// The closing delimiter is the boundary followed by "--".
std::string End() { return "--" + std::string(kB) + "--\r\n"; }

// "k=v;" for values, then "k:[name(size, mem|disk)=content]" for files.
std::string Describe(const MultipartForm& f) {
  std::string out;
  // Values are listed first, then files, so the expected strings are ordered the same way; a key's
  // files keep the order they appear in the body.
  for (const auto& [k, v] : f.values) out += k + "=" + v + ";";
  for (const auto& [k, files] : f.files) {
    out += k + ":[";
    for (const auto& file : files) {
      auto r = file->Open();
      std::string content;
      char buf[64];
      for (auto n = (*r)->Read(buf); n && *n; n = (*r)->Read(buf)) content.append(buf, *n);
      // Size and storage place are part of the text, so the 32-byte memory passed to the parser
      // shows up as mem or disk.
      out += file->Filename() + "(" + std::to_string(file->Size()) + "," + (file->InMemory() ? "mem" : "disk") +
             ")=" + content + " ";
    }
    out += "]";
  }
  return out;
}

}  // namespace

TEST(Multipart, Forms) {
  struct C {
    std::string name, body, want;  // want "" means: fails
    std::string error = {};        // a part of the failure's text
  };
  const std::string big(40, 'z');  // over the 32 bytes of file memory below
  // Worked example for the padding case: index 5 of a part is just after "--XyZ", so insert gives
  // "--XyZ \t\r\n", and blanks after the boundary are accepted. A filename keeps only its last
  // path element ("C:\dir\f.txt" gives "f.txt"). filename* wins over filename. An empty filename
  // turns the part into a plain value.
  const std::vector<C> cases = {
      {"values and a file",
       Part(R"(form-data; name="title")", "Hello") + Part(R"(form-data; name="doc"; filename="a.txt")", "file body") + End(),
       "title=Hello;doc:[a.txt(9,mem)=file body ]"},
      {"several files, repeated keys",
       Part(R"(form-data; name="f"; filename="1.txt")", "one") + Part(R"(form-data; name="f"; filename="2.txt")", "two") +
           Part(R"(form-data; name="g"; filename="3.txt")", "") + End(),
       "f:[1.txt(3,mem)=one 2.txt(3,mem)=two ]g:[3.txt(0,mem)= ]"},
      {"preamble, padding and epilogue",
       "ignored preamble\r\n" + Part("form-data; name=a", "1").insert(5, " \t") + End() + "epilogue text",
       "a=1;"},
      {"boundary text inside content",
       Part(R"(form-data; name="a")", "x\r\n--XyZa\r\n--XyZ-y") + End(), "a=x\r\n--XyZa\r\n--XyZ-y;"},
      {"CRLF kept inside content", Part(R"(form-data; name="a")", "\r\n\r\nz\r\n") + End(), "a=\r\n\r\nz\r\n;"},
      {"quoted names, paths and extended names",
       Part(R"(form-data; name="a\"b"; filename="C:\dir\f.txt")", "q") +
           Part(R"(form-data; name="e"; filename="x.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt)", "w") + End(),
       "a\"b:[f.txt(1,mem)=q ]e:[€ rates.txt(1,mem)=w ]"},
      {"empty file name is a value", Part(R"(form-data; name="v"; filename="")", "text") + End(), "v=text;"},
      {"parts without a form-data name are skipped",
       Part("", "x") + Part(R"(attachment; name="a")", "y") + Part("form-data", "z") + Part("form-data; name=ok", "1") +
           End(),
       "ok=1;"},
      {"folded header line", Part("form-data;", "v", " name=\"fold\"\r\n") + End(), "fold=v;"},
      {"large file goes to disk", Part(R"(form-data; name="f"; filename="big.bin")", big) + End(),
       "f:[big.bin(40,disk)=" + big + " ]"},
      {"missing final boundary", Part("form-data; name=a", "1"), "", "closing boundary is missing"},
      {"missing final boundary, cut in content", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc", "",
       "closing boundary is missing"},
      {"cut inside a part header", "--XyZ\r\nContent-Disposition: form-", "", "part header"},
      {"header too long", Part("form-data; name=a", "1", "X-Long: " + std::string(20000, 'h') + "\r\n") + End(), "",
       "part header too long"},
      {"bad Content-Disposition", Part(R"(form-data; name="a)", "1") + End(), "", "Content-Disposition"},
      {"header line without a colon", Part("form-data; name=a", "1", "no colon here\r\n") + End(), "",
       "malformed part header"},
      {"boundary-like preamble line", "--XyZjunk\r\n" + End(), ""},
      {"text after the boundary's blanks", "--XyZ  x\r\n" + End(), "", "malformed boundary line"},
      {"no parts at all", End(), ""},
  };
  for (const auto& c : cases) {
    http::StringBodyReader body(c.body);
    // 32 is the memory allowed for files; the 40-byte case goes over it and is stored on disk.
    auto form = ReadMultipartForm(body, kB, 32);
    // A parse failure is expected only when an error fragment is given. Cases with an empty want
    // and no error, such as "no parts at all", must parse and describe as the empty string.
    if (c.want.empty() && !c.error.empty()) {
      ASSERT_FALSE(form) << c.name;
      EXPECT_NE(form.error().message().find(c.error), std::string::npos) << c.name << ": " << form.error().message();
      continue;
    }
    ASSERT_TRUE(form) << c.name << ": " << form.error().message();
    EXPECT_EQ(Describe(**form), c.want) << c.name;
  }
}

TEST(Multipart, Boundary) {
  struct C {
    std::string contentType, want;  // want "" means: fails
  };
  // The media type and the parameter name match case-insensitively, and a quoted value may hold
  // spaces and a colon. A missing, empty, unterminated or 201-character boundary, or a
  // non-multipart type, gives no value, which value_or turns into "".
  const std::vector<C> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {R"(Multipart/Form-Data; charset=utf-8; BOUNDARY="a b:c")", "a b:c"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"unterminated", ""},
      {"application/json; boundary=abc", ""},
      {"multipart/form-data; boundary=" + std::string(201, 'b'), ""},
  };
  for (const auto& c : cases) {
    auto b = MultipartBoundary(c.contentType);
    EXPECT_EQ(b.value_or(""), c.want) << c.contentType;
  }
}

// Through the request event: binding, the files of a key, and a file over
// the 16 MiB of parsing memory that lives in a temporary file until the
// last reference to it goes.
TEST(Multipart, EventFilesAndBinding) {
  // Going 1024 bytes over kDefaultMaxMemory forces this file part into a temporary file.
  std::string large(kDefaultMaxMemory + 1024, 'L');
  std::string body = Part(R"(form-data; name="title")", "12") + Part(R"(form-data; name="@jsonPayload")", R"({"n":5})") +
                     Part(R"(form-data; name="doc"; filename="big.bin")", large) +
                     Part(R"(form-data; name="doc"; filename="small.txt")", "s") + End();
  auto req = router::testing::MakeRequest("POST", "/x?q=1");
  req.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  req.SetBody(body);
  // The rereadable wrapper keeps parsing from using up the body, so the whole body can still be
  // read below.
  req.body = std::make_shared<RereadableReadCloser>(req.body);
  router::testing::Recorder rec;
  ResponseWriter rw(rec);
  std::string spilled;
  {
    Event e;
    e.Attach(rw, req);
    boost::json::object dst;
    ASSERT_TRUE(e.BindBody(dst));
    // BindBody merges the query value q, the plain form values and the JSON carried in the
    // @jsonPayload field; the numeric texts "1" and "12" come out as numbers.
    EXPECT_EQ(json::Serialize(dst), R"({"q":1,"title":12,"n":5})");

    auto files = e.FindUploadedFiles("doc");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0]->OriginalName, "big.bin");
    EXPECT_EQ((*files)[0]->Size, int64_t(large.size()));
    // The stored Name keeps the original stem as a "big_" prefix and the ".bin" extension, with
    // something in between.
    EXPECT_TRUE((*files)[0]->Name.starts_with("big_")) << (*files)[0]->Name;
    EXPECT_TRUE((*files)[0]->Name.ends_with(".bin")) << (*files)[0]->Name;
    EXPECT_EQ((*files)[0]->ReadAll().value_or(""), large);
    EXPECT_EQ((*files)[1]->ReadAll().value_or(""), "s");
    auto form = e.Form();
    ASSERT_TRUE(form);
    // The path of the spilled file is kept so that, after the block closes, the test can check the
    // file is gone.
    spilled = (*form)->files["doc"][0]->Path();
    EXPECT_FALSE(spilled.empty());
    EXPECT_TRUE((*form)->files["doc"][1]->InMemory());
    EXPECT_TRUE(std::filesystem::exists(spilled));

    auto none = e.FindUploadedFiles("title");
    ASSERT_FALSE(none);
    // A key that holds only a value, with no file, gives ErrMissingFile.
    EXPECT_TRUE(none.error().Is(ErrMissingFile()));
    EXPECT_EQ(none.error().message(), "no such file");

    // The body itself can still be read whole.
    EXPECT_EQ(http::ReadAll(req.body.get()).value_or("").size(), body.size());
  }
  // Once the Event is destroyed, nothing refers to the parsed form any more, and its temporary
  // file has been removed.
  EXPECT_FALSE(std::filesystem::exists(spilled));
  (void)req.body->Close();
}
