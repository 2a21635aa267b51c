#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/chat_images.hpp"
#include "platform/env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

using nlohmann::json;

json image_part(std::string_view media_type, std::string_view base64) {
  return json{{"type", "image_url"},
              {"image_url", {{"url", std::string("data:") + std::string(media_type) + ";base64," + std::string(base64)}}}};
}

// Runs each test in a fresh folder holding a.png ("abc"), b.gif ("ab") and notes.txt ("a"), with HOME there too.
class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    write_file("a.png", "abc");
    write_file("b.gif", "ab");
    write_file("notes.txt", "a");
    old_home_ = platform::env_get("HOME");
    platform::env_set("HOME", dir_.path().string());
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    if (old_home_) platform::env_set("HOME", *old_home_);
  }

  test_support::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_;
};

TEST_F(ImagesTest, BuildMessageContentTable) {
  const json a = image_part("image/png", "YWJj");
  const json b = image_part("image/gif", "YWI=");
  struct Case {
    std::string line;
    json expected;
  };
  const std::vector<Case> cases{
      {"look at a.png please", json::array({{{"type", "text"}, {"text", "look at please"}}, a})},
      {"a.png", json::array({a})},  // no text part for empty text
      {"two  spaces\tand\ttabs\n", "two spaces and tabs"},
      {"missing.png stays", "missing.png stays"},  // no such file: kept as text
      {"notes.txt is text", "notes.txt is text"},  // not an image ending
      {"'a.png' \"b.gif\"", json::array({a, b})},  // quotes around a path are removed
      {"\"'a.png'\"", json::array({a})},           // double, then single quotes
      {"'\"a.png\"'", "'\"a.png\"'"},               // single quotes outside keep the double quotes
      {"~/a.png", json::array({a})},                // home expansion
      {"A.PNG", "A.PNG"},                          // recognised, but no such file on a case-sensitive disk
      {"", ""},
      {"\xE3\x80\x80x\xC2\xA0y", "x y"},  // ideographic space and no-break space are white space
  };
  for (const Case& c : cases) {
    std::vector<json> pending;
    EXPECT_EQ(build_message_content(c.line, pending), c.expected) << c.line;
    EXPECT_TRUE(pending.empty());
  }
}

TEST_F(ImagesTest, PendingPartsComeFirstAndAreTaken) {
  std::vector<json> pending{image_part("image/jpeg", "eA==")};
  const json content = build_message_content("see b.gif", pending);
  EXPECT_EQ(content, json::array({{{"type", "text"}, {"text", "see"}}, image_part("image/jpeg", "eA=="),
                                  image_part("image/gif", "YWI=")}));
  EXPECT_TRUE(pending.empty());
  // Written out, the members of a part come in name order.
  EXPECT_EQ(content[0].dump(), R"({"text":"see","type":"text"})");
  EXPECT_EQ(content[1].dump(), R"({"image_url":{"url":"data:image/jpeg;base64,eA=="},"type":"image_url"})");
}

TEST(ImagePaths, MediaTypesAndEndings) {
  struct Case {
    std::string path;
    std::string media_type;
    bool image;
  };
  for (const Case& c : {Case{"x.png", "image/png", true}, Case{"X.PNG", "image/png", true},
                        Case{"x.gif", "image/gif", true}, Case{"x.webp", "image/webp", true},
                        Case{"x.svg", "image/svg+xml", true}, Case{"x.bmp", "image/bmp", true},
                        Case{"x.jpg", "image/jpeg", true}, Case{"PHOTO.JPG", "image/jpeg", true},
                        Case{"x.jpeg", "image/jpeg", true}, Case{".png", "image/png", true},
                        Case{"a.pn", "image/jpeg", false}, Case{"png", "image/jpeg", false},
                        Case{"notes.txt", "image/jpeg", false}, Case{"dir.png/file", "image/jpeg", false}}) {
    EXPECT_EQ(image_media_type(c.path), c.media_type) << c.path;
    EXPECT_EQ(is_image_path(c.path), c.image) << c.path;
  }
}

TEST_F(ImagesTest, LoadImagePart) {
  EXPECT_EQ(load_image_part("  \"a.png\"  "), image_part("image/png", "YWJj"));
  EXPECT_EQ(load_image_part("notes.txt"), image_part("image/jpeg", "YQ=="));  // any readable file
  write_file("empty.webp", "");
  EXPECT_EQ(load_image_part("empty.webp"), image_part("image/webp", ""));
  EXPECT_EQ(load_image_part("~/b.gif"), image_part("image/gif", "YWI="));
  EXPECT_EQ(load_image_part("missing.png"), std::nullopt);
  std::filesystem::create_directory("folder.png");
  EXPECT_EQ(load_image_part("folder.png"), std::nullopt);
}

TEST_F(ImagesTest, LoadRefusesFifoWithoutBlocking) {
  ASSERT_EQ(::mkfifo("pipe.png", 0600), 0);
  EXPECT_EQ(load_image_part("pipe.png"), std::nullopt);
  std::vector<json> pending;
  EXPECT_EQ(build_message_content("pipe.png", pending), "pipe.png");
}

TEST_F(ImagesTest, Base64OfEveryRemainderAndALargeFile) {
  // Lengths around the 3-byte groups, and one above the encoder's slice size.
  std::string bytes;
  for (int i = 0; i < 3 * 1024 * 1024 + 5; ++i) bytes += static_cast<char>(i * 7);
  write_file("big.bmp", bytes);
  const auto part = load_image_part("big.bmp");
  ASSERT_TRUE(part);
  const std::string url = (*part)["image_url"]["url"];
  const std::string prefix = "data:image/bmp;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_EQ(url.size() - prefix.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_TRUE(url.ends_with("=")) << "padding of a length that is not a multiple of 3";
  EXPECT_EQ(url.find('\n'), std::string::npos);
  // A slice boundary must not introduce padding in the middle.
  EXPECT_EQ(url.find('='), url.size() - ((bytes.size() % 3 == 1) ? 2 : 1));

  write_file("four.png", "abcd");
  EXPECT_EQ(load_image_part("four.png"), image_part("image/png", "YWJjZA=="));
}

}  // namespace
}  // namespace corvane::cli
