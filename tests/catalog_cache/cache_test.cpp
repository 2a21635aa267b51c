#include "catalog/cache.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "json/time.hpp"
#include "platform/file_lock.hpp"
#include "platform/sha256.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;
using corvane::test_support::write_file;

namespace fs = std::filesystem;

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

UtcTime at(std::string_view text) { return *json::parse_rfc3339(text); }

CatalogSettings settings_for(const fs::path& cache_path) {
  CatalogSettings s;
  s.cache_path = cache_path;
  return s;
}

TEST(CacheFiles, SiblingNames) {
  EXPECT_EQ(cache_metadata_path("/c/corvane/public-catalog.json"), fs::path("/c/corvane/public-catalog.metadata.json"));
  EXPECT_EQ(cache_lock_path("/c/corvane/public-catalog.json"), fs::path("/c/corvane/public-catalog.lock"));
  EXPECT_EQ(cache_lock_path("/c/catalog"), fs::path("/c/catalog.lock"));
  EXPECT_EQ(cache_lock_path("/c/.catalog"), fs::path("/c/.catalog.lock"));
}

TEST(CacheFiles, MetadataJsonForm) {
  CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05Z"), std::string(64, 'a')};
  EXPECT_EQ(cache_metadata_to_json(m),
            R"({"etag":null,"fetched_at":"2025-01-02T03:04:05Z","sha256":")" + std::string(64, 'a') + "\"}");
  m.etag = "W/\"x\"";
  m.fetched_at = at("2025-01-02T03:04:05.120Z");
  EXPECT_EQ(cache_metadata_to_json(m),
            R"({"etag":"W/\"x\"","fetched_at":"2025-01-02T03:04:05.120Z","sha256":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(cache_metadata_from_json(cache_metadata_to_json(m)), m);
}

TEST(CacheFiles, MetadataReading) {
  const CacheMetadata expected{std::nullopt, at("2025-01-02T03:04:05Z"), "d"};
  const std::pair<const char*, bool> cases[] = {
      {R"({"sha256":"d","fetched_at":"2025-01-02T03:04:05Z"})", true},
      {R"( {"fetched_at":"2025-01-02T05:04:05+02:00","sha256":"d","etag":null,"extra":[1,{"a":2}]} )", true},
      {R"([null,"2025-01-02T03:04:05Z","d"])", true},
      {R"({"fetched_at":"2025-01-02T03:04:05Z","sha256":"d","sha256":"d"})", false},
      {R"({"fetched_at":"2025-01-02T03:04:05Z"})", false},
      {R"({"fetched_at":"yesterday","sha256":"d"})", false},
      {R"({"fetched_at":"2025-01-02T03:04:05Z","sha256":"d","etag":5})", false},
      {R"([null,"2025-01-02T03:04:05Z"])", false},
      {R"([null,"2025-01-02T03:04:05Z","d",1])", false},
      {R"({"fetched_at":"2025-01-02T03:04:05Z","sha256":"d"} x)", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto read = cache_metadata_from_json(text);
    EXPECT_EQ(read.has_value(), ok) << text;
    if (ok && read) {
      EXPECT_EQ(*read, expected) << text;
    }
  }
}

TEST(CacheFiles, MetadataMustMatchTheBody) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "corvane/public-catalog.json";
  write_file(cache, "{}");
  CacheMetadata m{"\"e\"", at("2025-01-02T03:04:05Z"), platform::sha256_hex("{}")};
  write_file(cache_metadata_path(cache), cache_metadata_to_json(m));

  auto read_back = read_catalog_cache(settings_for(cache));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->body, "{}");
  EXPECT_EQ(read_back->metadata, m);

  // The right digest in upper case is a different digest.
  m.sha256 = platform::sha256_hex("{}");
  std::transform(m.sha256.begin(), m.sha256.end(), m.sha256.begin(), [](char c) { return std::toupper(c); });
  write_file(cache_metadata_path(cache), cache_metadata_to_json(m));
  read_back = read_catalog_cache(settings_for(cache));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->metadata, std::nullopt);

  // Offline, or without a path, there is no cache.
  auto offline = settings_for(cache);
  offline.offline = true;
  EXPECT_FALSE(read_catalog_cache(offline));
  EXPECT_FALSE(read_catalog_cache(CatalogSettings{}));

  write_file(cache, "{\"x\":\"\xc3\x28\"}");
  EXPECT_FALSE(read_catalog_cache(settings_for(cache)));
}

TEST(CacheFiles, SizeLimit) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "public-catalog.json";
  std::string body(kCatalogSizeLimit, ' ');
  write_file(cache, body);
  auto at_limit = read_catalog_cache(settings_for(cache));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body.size(), 33'554'432u);

  body.push_back(' ');
  write_file(cache, body);
  EXPECT_FALSE(read_catalog_cache(settings_for(cache)));
}

TEST(CacheFiles, WriteLeavesOnlyTheThreeFiles) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "a/b/corvane/public-catalog.json";
  const CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05.5Z"), platform::sha256_hex("{\"doc\":1}")};
  ASSERT_TRUE(write_catalog_cache(cache, "{\"doc\":1}", m));
  ASSERT_TRUE(write_catalog_cache(cache, "{\"doc\":1}", m));  // replacing works too

  EXPECT_EQ(folder_names(cache.parent_path()),
            (std::vector<std::string>{"public-catalog.json", "public-catalog.lock", "public-catalog.metadata.json"}));
  EXPECT_EQ(read_file(cache), "{\"doc\":1}");
  EXPECT_EQ(read_file(cache_lock_path(cache)), "");
  EXPECT_TRUE(read_file(cache_metadata_path(cache)).starts_with(R"({"etag":null,)"));
  auto read_back = read_catalog_cache(settings_for(cache));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->metadata, m);
}

TEST(CacheFiles, WriteFailures) {
  test_support::TempDir dir;
  const CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05Z"), platform::sha256_hex("{}")};
  auto no_parent = write_catalog_cache("/", "{}", m);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(catalog_error_display(no_parent.error()), "invalid catalog: cache path has no parent");

  write_file(dir.path() / "file", "x");
  auto blocked = write_catalog_cache(dir.path() / "file/corvane/public-catalog.json", "{}", m);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, CatalogError::Kind::Io);
  EXPECT_TRUE(catalog_error_display(blocked.error()).starts_with("catalog I/O: "));
}

TEST(CacheFiles, WriterWaitsForTheLockHolder) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "public-catalog.json";
  // flock locks belong to the open file, so a second open in this process contends like another process would.
  auto held = platform::FileLock::lock(cache_lock_path(cache));
  ASSERT_TRUE(held);

  const CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05Z"), platform::sha256_hex("{}")};
  auto writer = std::async(std::launch::async, [&] { return write_catalog_cache(cache, "{}", m); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(cache));

  held->unlock();
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(cache_metadata_path(cache)));
}

}  // namespace
}  // namespace corvane::catalog
