// The storage pieces that need no server: local keys and their escaping,
// the local System end to end on a real folder, S3 URLs and settings
// checks, and thumbnail size parsing.
#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"
#include "tw/tools/filesystem/local_driver.h"
#include "tw/tools/filesystem/s3_client.h"
#include "tw/tools/filesystem/system.h"
#include "tw/tools/filesystem/thumb.h"

namespace fsys = tw::filesystem;

TEST(Storage, EscapeKey) {
  // Each pair is a storage key and its path on disk. Special bytes become their hex code, e.g. ':'
  // gives __0x3a__ and a tab gives __0x9__. A slash is escaped where it would make an empty or
  // ".." segment, as in "a//b" giving "a/__0x2f__b". An underscore that starts an escape-like run
  // is escaped too, so "x.__0x3a__" still maps back to itself.
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a:b*c?.txt", "a__0x3a__b__0x2a__c__0x3f__.txt"},
      {"back\\slash", "back__0x5c__slash"},
      {"../up", "..__0x2f__up"},
      {"a//b", "a/__0x2f__b"},
      {"dir/", "dir__0x2f__"},
      {"tab\there", "tab__0x9__here"},
      {"<q>|\"", "__0x3c__q__0x3e____0x7c____0x22__"},
      {"x.__0x3a__", "x.__0x5f___0x3a__"},
  };
  for (const auto& c : cases) {
    // Both directions are checked, so escaping must be reversible for every case.
    EXPECT_EQ(fsys::EscapeKey(c.key), c.path) << c.key;
    EXPECT_EQ(fsys::UnescapeKey(c.path), c.key) << c.key;
  }
}

TEST(Storage, LocalSystem) {
  TempDir dir;
  auto fs = fsys::System::NewLocal((dir / "storage").string());
  ASSERT_TRUE(fs);
  auto& s = **fs;

  // The explicit length of 13 is needed because the bytes contain NULs, and a std::string built
  // from a plain char pointer would stop at the first one.
  ASSERT_TRUE(s.Upload(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13), "c1/r1/a.png"));
  auto f = fsys::File::FromBytes("hello world", "Hello World.txt");
  ASSERT_TRUE(f);
  ASSERT_TRUE(s.UploadFile(**f, "c1/r1/thumbs_a.png/100x100_a.png"));
  ASSERT_TRUE(s.UploadFile(**f, "c1/r2/b.txt"));

  auto attrs = s.Attributes("c1/r1/a.png");
  ASSERT_TRUE(attrs);
  // The key ends in .png but the type is image/gif, so the content type is taken from the bytes,
  // not the extension.
  EXPECT_EQ(attrs->contentType, "image/gif");
  EXPECT_EQ(attrs->size, 13);
  // The MD5 is held as 16 raw bytes, not as 32 hex characters.
  EXPECT_EQ(attrs->md5.size(), 16u);
  auto txt = s.Attributes("c1/r2/b.txt");
  ASSERT_TRUE(txt);
  // UploadFile stores the File's original name as metadata, next to the escaped key.
  EXPECT_EQ(txt->metadata.at("original-filename"), "Hello World.txt");
  // starts_with allows a charset parameter after the media type.
  EXPECT_TRUE(txt->contentType.starts_with("text/plain"));

  // Errors: a key outside the root, the sidecar extension, a missing key.
  EXPECT_FALSE(s.Upload("x", ".."));
  EXPECT_NE(s.Upload("x", "a.attrs").error().message().find("is reserved"), std::string::npos);
  // A missing key makes Exists return false without error, while Attributes and Delete return a
  // not-found error.
  EXPECT_EQ(*s.Exists("c1/r1/nope"), false);
  EXPECT_TRUE(fsys::IsNotFound(s.Attributes("c1/r1/nope").error()));
  EXPECT_TRUE(fsys::IsNotFound(s.Delete("c1/r1/nope").error()));

  ASSERT_TRUE(s.Copy("c1/r2/b.txt", "c1/r3/b.txt"));
  auto reader = s.GetReader("c1/r3/b.txt");
  ASSERT_TRUE(reader);
  char buf[64];
  // One Read into the 64-byte buffer is enough here because the 11-byte content fits.
  auto n = (*reader)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello world");

  auto all = s.List("c1/");
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& o : *all) keys.push_back(o.key);
  // The expected list is sorted and includes the nested thumbnail key, so List descends into
  // subfolders.
  EXPECT_EQ(keys, (std::vector<std::string>{"c1/r1/a.png", "c1/r1/thumbs_a.png/100x100_a.png", "c1/r2/b.txt",
                                            "c1/r3/b.txt"}));

  EXPECT_EQ(*s.IsEmptyDir("c1/r1"), false);
  // DeletePrefix returns a list of errors, empty on success. It also removes the emptied c1/r1
  // folder, while other folders stay.
  EXPECT_TRUE(s.DeletePrefix("c1/r1/").empty());
  EXPECT_EQ(*s.IsEmptyDir("c1/r1"), true);
  EXPECT_FALSE(std::filesystem::exists(dir / "storage/c1/r1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "storage/c1/r2/b.txt"));
  // An empty prefix is refused rather than deleting everything, with one error in the list.
  ASSERT_EQ(s.DeletePrefix("").size(), 1u);
  EXPECT_EQ(s.DeletePrefix("")[0].message(), "prefix mustn't be empty");
}

TEST(Storage, S3Urls) {
  struct Case {
    const char* endpoint;
    bool pathStyle;
    const char* url;
  } cases[] = {
      {"s3.example.test", false, "https://bkt.s3.example.test/a%20b/c.txt"},
      {"http://127.0.0.1:9000", true, "http://127.0.0.1:9000/bkt/a%20b/c.txt"},
      {"https://store.test/", true, "https://store.test/bkt/a%20b/c.txt"},
  };
  for (const auto& c : cases) {
    // The fields go in this order: bucket, region, endpoint, key, secret, path style; the error
    // checks below confirm the first three.
    auto client = fsys::s3::Client::New({"bkt", "r1", c.endpoint, "k", "s", c.pathStyle});
    ASSERT_TRUE(client);
    // In virtual-host style the bucket goes into the host, and https is used when the endpoint has
    // no scheme. In path style the bucket is the first path segment and a trailing slash on the
    // endpoint is dropped. The space in the key is encoded as %20 either way.
    EXPECT_EQ(client->ObjectURL("a b/c.txt"), c.url) << c.endpoint;
  }
  EXPECT_EQ(fsys::s3::Client::New({"", "r", "e", "k", "s", false}).error().message(), "s3blob.New: missing bucket name");
  EXPECT_EQ(fsys::s3::Client::New({"b", "r", "", "k", "s", false}).error().message(), "s3blob.New: missing endpoint");
  EXPECT_EQ(fsys::s3::Client::New({"b", "", "e", "k", "s", false}).error().message(), "s3blob.New: missing region");
}

TEST(Storage, ThumbSizes) {
  struct Case {
    const char* size;
    int w, h;
    char mode;
    const char* error;
  } cases[] = {
      {"100x100", 100, 100, 0, nullptr},  {"0x50", 0, 50, 0, nullptr},   {"50x0f", 50, 0, 'f', nullptr},
      {"10x20t", 10, 20, 't', nullptr},   {"10x20b", 10, 20, 'b', nullptr},
      {"0x0", 0, 0, 0, "thumb width and height cannot be zero at the same time"},
      {"10x", 0, 0, 0, "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"-1x10", 0, 0, 0, "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"10x10z", 0, 0, 0, "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"", 0, 0, 0, "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
  };
  for (const auto& c : cases) {
    // Accepted forms are WxH with an optional t, b or f mode letter, and mode 0 means none. One
    // side may be 0, but not both. A missing side, a sign, an unknown letter or an empty string
    // fails with the format message.
    auto r = fsys::ParseThumbSize(c.size);
    if (c.error) {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.size;
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->mode, c.mode);
  }
  // Bytes that are no image fail at the header.
  auto bad = fsys::MakeThumb("not an image at all", "image/png", "10x10");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("image headers decoding failed: "));
}
