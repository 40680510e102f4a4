/*
 * Checks name normalisation and the two ways of building a File: from bytes in memory and from a
 * path on disk, including that both report size and name and can be read more than once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tw/tools/filesystem/file.h"

using namespace tw;
using namespace tw::filesystem;

TEST(File, NormalizeName) {
  struct C {
    std::string original, pattern;  // pattern: a regular expression for the whole name
  };
  // From these cases: the base is lowercased, and spaces and camel case become underscores. A
  // 10-character random run comes before the extension, and very short bases such as "my" get a
  // second run. Edge dots are stripped, unreadable extensions are dropped, extensions keep their
  // case, and over-long parts are cut to 100 base and 20 extension characters.
  const std::vector<C> cases = {
      {"Hello World.txt", "hello_world_[a-z0-9]{10}\\.txt"},
      {"archive.tar.gz", "archive_[a-z0-9]{10}\\.tar\\.gz"},
      {"my.photo.png", "my[a-z0-9]{10}_[a-z0-9]{10}\\.photo\\.png"},
      {"noext", "noext_[a-z0-9]{10}"},
      {"a.b", "a[a-z0-9]{10}_[a-z0-9]{10}\\.b"},
      {"..hidden..", "hidden_[a-z0-9]{10}"},
      {"x.$%^", "x[a-z0-9]{10}_[a-z0-9]{10}"},
      {"fooBar.JPG", "foo_bar_[a-z0-9]{10}\\.JPG"},
      {"f." + std::string(30, 'e'), "f[a-z0-9]{10}_[a-z0-9]{10}\\.e{20}"},
      {std::string(150, 'n') + ".md", "n{100}_[a-z0-9]{10}\\.md"},
  };
  for (const auto& c : cases) {
    std::string got = NormalizeName(c.original);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << c.original << " -> " << got;
  }
}

TEST(File, Sources) {
  auto empty = File::FromBytes("", "e.txt");
  // Empty content is refused at creation rather than producing a zero-size File.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot create an empty file");

  auto bytes = File::FromBytes("content", "c.txt");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)->Size, 7);
  EXPECT_EQ((*bytes)->OriginalName, "c.txt");
  // Each open starts over.
  EXPECT_EQ((*bytes)->ReadAll().value_or(""), "content");
  EXPECT_EQ((*bytes)->ReadAll().value_or(""), "content");
  auto map = (*bytes)->ToMap();
  EXPECT_EQ(map.at("originalName").as_string(), "c.txt");
  EXPECT_EQ(map.at("size").as_int64(), 7);

  std::string path = ::testing::TempDir() + "/file_test_source.bin";
  std::ofstream(path) << "on disk";
  auto disk = File::FromPath(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)->OriginalName, "file_test_source.bin");
  EXPECT_EQ((*disk)->Size, 7);
  EXPECT_EQ((*disk)->ReadAll().value_or(""), "on disk");
  std::remove(path.c_str());
  // Once the file is gone, FromPath fails, so it checks the path when the File is built.
  EXPECT_FALSE(File::FromPath(path));
}
