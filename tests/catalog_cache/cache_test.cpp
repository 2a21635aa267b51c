/*
 * Tests the on-disk catalog cache: a body file, a metadata file holding its digest, and a lock
 * file beside them. Writing goes through write_catalog_cache, which holds the lock while
 * write_file_atomically places the files by way of temporary names. Reading goes through
 * read_catalog_cache, which pairs the body with its metadata only if the digest fits. The name
 * source is a parameter, and the tests use it to force collisions and to run code in the middle of
 * a write.
 */
#include "catalog/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <future>
#include <memory>
#include <set>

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

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
UtcTime at(std::string_view text) { return *json::parse_rfc3339(text); }

CatalogSettings settings_for(const fs::path& cache_path) {
  CatalogSettings s;
  s.cache_path = cache_path;
  return s;
}

TEST(CacheFiles, SiblingNames) {
  // The last extension is replaced, not appended to. A name without one just gains the suffix, and
  // a leading dot doesn't start an extension, so "/c/.catalog" becomes "/c/.catalog.lock".
  EXPECT_EQ(cache_metadata_path("/c/corvane/public-catalog.json"), fs::path("/c/corvane/public-catalog.metadata.json"));
  EXPECT_EQ(cache_lock_path("/c/corvane/public-catalog.json"), fs::path("/c/corvane/public-catalog.lock"));
  EXPECT_EQ(cache_lock_path("/c/catalog"), fs::path("/c/catalog.lock"));
  EXPECT_EQ(cache_lock_path("/c/.catalog"), fs::path("/c/.catalog.lock"));
}

// The form is compact, with its members in a fixed order, and a missing etag is written as null.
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
  // Members may come in any order, etag may be missing, unknown members are ignored, and an array
  // of exactly three values also works. 05:04:05+02:00 is the same instant as 03:04:05Z. A
  // repeated member is refused even when both values agree, as is text after the closing brace.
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
    // Guards the dereference: a case that wrongly fails to parse is reported above without
    // touching an empty optional.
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
  // Leaves the digest's value unchanged but alters its letters, so the comparison must be
  // case-sensitive. The body is still returned, merely without metadata.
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

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 can't continue one. Unlike a digest mismatch,
  // this discards the whole cache.
  write_file(cache, "{\"x\":\"\xc3\x28\"}");
  EXPECT_FALSE(read_catalog_cache(settings_for(cache)));
}

TEST(CacheFiles, SizeLimit) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "public-catalog.json";
  // The limit is inclusive: 33,554,432 bytes, or 32 MiB, can still be read and one byte more
  // can't. A body of spaces also shows that reading doesn't demand valid JSON.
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
  // None of the folders exist yet, so the write has to create the whole chain.
  ASSERT_TRUE(write_catalog_cache(cache, "{\"doc\":1}", m));
  ASSERT_TRUE(write_catalog_cache(cache, "{\"doc\":1}", m));  // replacing works too

  // No temporary file may remain after either write. The lock file does stay behind, empty.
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
  // std::filesystem gives "/" as its own parent, so this case isn't caught by checking for an
  // empty parent path.
  auto no_parent = write_catalog_cache("/", "{}", m);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(catalog_error_display(no_parent.error()), "invalid catalog: cache path has no parent");

  // A regular file stands where a folder is needed, which makes the system calls below fail with
  // error 20.
  write_file(dir.path() / "file", "x");
  auto blocked = write_catalog_cache(dir.path() / "file/corvane/public-catalog.json", "{}", m);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, CatalogError::Kind::Io);
  EXPECT_EQ(catalog_error_display(blocked.error()), "catalog I/O: Not a directory (os error 20)");

  // Creating the temporary file names it.
  auto no_temp = write_file_atomically(dir.path() / "file/public-catalog.json", "{}", [] { return "abc123"; });
  ASSERT_FALSE(no_temp);
  EXPECT_EQ(no_temp.error(), CatalogError::io("Not a directory (os error 20) at path \"" +
                                              (dir.path() / "file/.tmpabc123").string() + "\""));
}

TEST(CacheFiles, RandomTemporaryNamesAreSixLettersOrDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string suffix = random_temp_suffix();
    ASSERT_EQ(suffix.size(), 6u);
    // The cast matters because std::isalnum is undefined for negative char values.
    for (char c : suffix) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << suffix;
    seen.insert(suffix);
  }
  // Even with letters of one case, six characters allow over two billion names, so repeats among
  // 200 draws are very unlikely. The slack keeps a chance repeat from failing the test.
  EXPECT_GT(seen.size(), 190u);
}

// Names that are taken `taken` times in a row, then a free one; it counts the draws.
struct CollidingNames {
  std::size_t taken = 0;
  // Shared so that copies of the functor add to one count, and so that the const call operator can
  // still raise it.
  std::shared_ptr<std::size_t> draws = std::make_shared<std::size_t>(0);
  // Compares before incrementing: with taken = 3, draws 0, 1 and 2 collide and the fourth is free.
  std::string operator()() const { return (*draws)++ < taken ? "TAKEN0" : "free00"; }
};

TEST(CacheFiles, TemporaryNamesAreDrawnUntilOneIsFreeWithinTheLimit) {
  test_support::TempDir dir;
  write_file(dir.path() / ".tmpTAKEN0", "someone else's");
  const fs::path target = dir.path() / "public-catalog.json";

  // One collision fewer than the limit, so the last permitted draw succeeds.
  const CollidingNames last_chance{kTempNameAttempts - 1};
  ASSERT_TRUE(write_file_atomically(target, "{}", last_chance));
  EXPECT_EQ(*last_chance.draws, kTempNameAttempts);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{".tmpTAKEN0", "public-catalog.json"}));

  // One more collision uses up the limit. The write must then fail naming the folder, and leave
  // both the old target and the foreign temporary file as they were.
  const CollidingNames never{kTempNameAttempts};
  auto refused = write_file_atomically(target, "{\"new\":1}", never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*never.draws, kTempNameAttempts);
  EXPECT_EQ(refused.error(),
            CatalogError::io("too many temporary files exist at path \"" + dir.path().string() + "\""));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(read_file(dir.path() / ".tmpTAKEN0"), "someone else's");
}

// The descriptor this process has open on `path`, or -1.
int open_descriptor_of(const fs::path& path) {
  // Links under /proc/self/fd show resolved paths, so the wanted path is resolved too before
  // comparing.
  const fs::path wanted = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code overload lets an unreadable entry be skipped instead of ending the search
    // with an exception.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == wanted) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(CacheFiles, FailingToReleaseTheLockIsAnIoError) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "public-catalog.json";
  const CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05Z"), platform::sha256_hex("{}")};
  // While the lock is held, its descriptor is swapped for one that cannot be unlocked (opened with O_PATH).
  bool swapped = false;
  // The writer asks for a temporary name while it holds the lock, which makes this the moment to
  // swap. The flag keeps later calls from repeating it.
  auto names = [&] {
    if (!swapped) {
      const int lock_fd = open_descriptor_of(cache_lock_path(cache));
      const int path_only = ::open(cache_lock_path(cache).c_str(), O_PATH | O_CLOEXEC);
      // dup2 closes the lock's own descriptor and puts the O_PATH one under the same number, so
      // the later unlock reaches a descriptor that flock rejects with error 9.
      swapped = lock_fd >= 0 && path_only >= 0 && ::dup2(path_only, lock_fd) == lock_fd;
      if (path_only >= 0) ::close(path_only);
    }
    return random_temp_suffix();
  };
  auto written = write_catalog_cache(cache, "{}", m, names);
  // Checked first, since without the swap the result of the write would prove nothing about the
  // release.
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), CatalogError::io("Bad file descriptor (os error 9)"));
  // Both files were in place before the release failed.
  EXPECT_EQ(read_file(cache), "{}");
  EXPECT_TRUE(fs::exists(cache_metadata_path(cache)));
}

TEST(CacheFiles, WriterWaitsForTheLockHolder) {
  test_support::TempDir dir;
  const fs::path cache = dir.path() / "public-catalog.json";
  // flock locks belong to the open file, so a second open in this process contends like another process would.
  auto held = platform::FileLock::lock(cache_lock_path(cache));
  ASSERT_TRUE(held);

  const CacheMetadata m{std::nullopt, at("2025-01-02T03:04:05Z"), platform::sha256_hex("{}")};
  // std::launch::async forces a separate thread. A deferred task would not start until get(), and
  // wait_for would report deferred instead of timeout.
  auto writer = std::async(std::launch::async, [&] { return write_catalog_cache(cache, "{}", m); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(cache));

  // Must come before get(), which would otherwise wait forever on a writer that is itself waiting
  // for this lock.
  held->unlock();
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(cache_metadata_path(cache)));
}

}  // namespace
}  // namespace corvane::catalog
