/*
 * Tests how a catalog handle builds, shares and drops its snapshots. The first read builds a
 * snapshot behind a shared pointer, later reads return the same one, and a publish or an
 * invalidate makes the next read build anew. Snapshots are compared by pointer here, so equality
 * means the same object, not equal contents. The later tests cover what goes into a snapshot, with
 * cached or refreshed records below and local overrides on top, and what a bad cache or override
 * file does.
 */
#include "catalog/handle.hpp"

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/cache.hpp"
#include "catalog/import.hpp"
#include "catalog/lookup.hpp"
#include "catalog/overrides.hpp"
#include "catalog_cache/support.hpp"
#include "json/time.hpp"
#include "platform/sha256.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

namespace fs = std::filesystem;
using testing::catalog_document;

// Puts the cache path inside the test's own folder. No file is there until a test writes one, so
// by default a snapshot is built without a cache.
CatalogSettings settings_in(const test_support::TempDir& dir) {
  CatalogSettings s;
  s.cache_path = dir.path() / "cache/corvane/public-catalog.json";
  return s;
}

TEST(CatalogHandle, ConcurrentFirstReadersShareOneBuild) {
  test_support::TempDir dir;
  auto handle = catalog_handle_with_overrides(settings_in(dir), {});
  constexpr int kThreads = 4;
  // The barrier releases all four threads together so that their first reads can overlap; started
  // one by one, the first could finish its build before the others ask.
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<const CatalogSnapshot>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector already at full size, so no lock is
      // needed.
      seen[i] = handle_snapshot(handle);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handle.snapshot_builds(), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_FALSE(seen[0]->models.empty());
}

TEST(CatalogHandle, InvalidateKeepsHandedOutSnapshots) {
  test_support::TempDir dir;
  auto handle = catalog_handle_with_overrides(settings_in(dir), {});
  auto old = handle_snapshot(handle);
  const std::size_t old_size = old->models.size();
  EXPECT_EQ(handle_snapshot(handle), old);

  handle_publish_refresh(handle, *import_catalog_json(catalog_document({"fresh-model"}), json::utc_now()),
                         json::utc_now());
  EXPECT_EQ(old->models.size(), old_size);
  EXPECT_FALSE(old->models.contains("testprov/fresh-model"));

  auto rebuilt = handle_snapshot(handle);
  EXPECT_NE(rebuilt, old);
  // One build for the first read and one after the publish; the repeated read in between added
  // none.
  EXPECT_EQ(handle.snapshot_builds(), 2u);
  EXPECT_TRUE(rebuilt->models.contains("testprov/fresh-model"));
  EXPECT_TRUE(handle.refreshed_at());

  handle_invalidate(handle);
  EXPECT_TRUE(rebuilt->models.contains("testprov/fresh-model"));
  // rebuilt is still held, so its memory cannot be reused and a different pointer proves a new
  // build.
  EXPECT_NE(handle_snapshot(handle), rebuilt);
}

TEST(CatalogHandle, ReadersOnOtherThreadsSeeTheRebuiltSnapshot) {
  test_support::TempDir dir;
  auto handle = catalog_handle_with_overrides(settings_in(dir), {});
  // One worker reads before and after the refresh, as a proxy worker does between requests.
  std::shared_ptr<const CatalogSnapshot> before, after;
  std::mutex step;
  std::condition_variable cv;
  int phase = 0;
  std::thread worker([&] {
    before = handle_snapshot(handle);
    std::unique_lock lock(step);
    phase = 1;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the main thread in to publish; the second read
    // therefore follows the publish.
    cv.wait(lock, [&] { return phase == 2; });
    after = handle_snapshot(handle);
  });
  {
    std::unique_lock lock(step);
    // The predicate is tested before sleeping, so a notify sent before this thread gets here is
    // not lost.
    cv.wait(lock, [&] { return phase == 1; });
    handle_publish_refresh(handle, *import_catalog_json(catalog_document({"fresh-model"}), json::utc_now()),
                           json::utc_now());
    phase = 2;
    cv.notify_all();
  }
  worker.join();
  EXPECT_FALSE(before->models.contains("testprov/fresh-model"));
  EXPECT_TRUE(after->models.contains("testprov/fresh-model"));
  EXPECT_EQ(handle_snapshot(handle), after);
}

TEST(CatalogHandle, ANewHandleNeverSeesAnEarlierHandlesSnapshot) {
  test_support::TempDir dir;
  // Handles made one after another often reuse the same memory.
  for (int i = 0; i < 4; ++i) {
    auto first = catalog_handle_with_overrides(settings_in(dir), {});
    handle_publish_refresh(first, *import_catalog_json(catalog_document({"model-" + std::to_string(i)}),
                                                       json::utc_now()),
                           json::utc_now());
    ASSERT_TRUE(handle_snapshot(first)->models.contains("testprov/model-" + std::to_string(i)));
  }
  auto fresh = catalog_handle_with_overrides(settings_in(dir), {});
  for (int i = 0; i < 4; ++i) {
    // The fresh handle has the same cache path, so a match would mean a leftover snapshot or
    // records that a publish had put on disk.
    EXPECT_FALSE(handle_snapshot(fresh)->models.contains("testprov/model-" + std::to_string(i)));
  }
}

TEST(CatalogHandle, LayersCachedCatalogAndOverrides) {
  test_support::TempDir dir;
  const auto settings = settings_in(dir);
  const std::string doc = catalog_document({"cached-a", "cached-b"}, "From cache");
  write_file(*settings.cache_path, doc);
  const auto fetched = *json::parse_rfc3339("2025-03-04T05:06:07Z");
  // The digest covers the exact bytes written as the cache body, and this fetch time is the one
  // expected on the cached models below.
  write_file(cache_metadata_path(*settings.cache_path), cache_metadata_to_json({std::nullopt, fetched, platform::sha256_hex(doc)}));

  CatalogSnapshot overrides;
  ASSERT_TRUE(parse_local_overrides(overrides, R"(
[models."testprov/cached-a"]
label = "Mine"
[aliases]
quick = "testprov/cached-b"
)"));
  auto handle = catalog_handle_with_overrides(settings, std::move(overrides));
  auto snapshot = handle_snapshot(handle);
  EXPECT_EQ(snapshot->models.at("testprov/cached-a").label, "Mine");
  EXPECT_EQ(snapshot->models.at("testprov/cached-b").label, "From cache");
  EXPECT_EQ(snapshot->models.at("testprov/cached-b").fetched_at, fetched);
  const auto* quick = snapshot_lookup(*snapshot, "quick");
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(quick->id, "testprov/cached-b");

  // Refreshed records replace the cache as the base; the overrides still apply last.
  handle_publish_refresh(handle, *import_catalog_json(catalog_document({"cached-a", "refreshed"}), fetched), fetched);
  auto after = handle_snapshot(handle);
  // cached-b was in the cache file only; merging old and new records would have kept it.
  EXPECT_FALSE(after->models.contains("testprov/cached-b"));
  EXPECT_TRUE(after->models.contains("testprov/refreshed"));
  EXPECT_EQ(after->models.at("testprov/cached-a").label, "Mine");
}

TEST(CatalogHandle, BadCacheIsIgnored) {
  test_support::TempDir dir;
  const auto settings = settings_in(dir);
  write_file(*settings.cache_path, "{\"no\": \"models\"}");
  auto handle = catalog_handle_with_overrides(settings, {});
  // Default settings and no overrides give the models available without a cache, the count to
  // compare with.
  auto carried_only = catalog_handle_with_overrides(CatalogSettings{}, {});
  EXPECT_EQ(handle_snapshot(handle)->models.size(), handle_snapshot(carried_only)->models.size());
}

TEST(CatalogHandle, CreationFailsWithTheOverrideError) {
  test_support::TempDir dir;
  auto settings = settings_in(dir);
  settings.project_overrides_path = dir.path() / "models.toml";
  write_file(*settings.project_overrides_path, "[aliases]\nx = 1\n");
  // catalog_handle_new reads the override files itself, so a bad file stops creation instead of
  // surfacing at the first read.
  auto handle = catalog_handle_new(settings);
  ASSERT_FALSE(handle);
  EXPECT_EQ(catalog_error_display(handle.error()), "invalid catalog: alias target must be a string");
}

}  // namespace
}  // namespace corvane::catalog
