/*
 * Tests the refresh of the public catalog against a small local HTTP server. A refresh decides
 * from the settings and the last fetch time whether to ask at all, sends the stored entity tag if
 * there is one, checks the answer, writes the body and its metadata to the cache and then hands
 * the records to the handle. Failures come back as a stale outcome with a reason and leave the
 * handle as it was. The last refresh tests run it on a background runtime; the file ends with the
 * rules for entity tags and outcome texts.
 */
#include "catalog/refresh.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/cache.hpp"
#include "catalog/http_fetch.hpp"
#include "catalog/import.hpp"
#include "catalog_cache/support.hpp"
#include "json/time.hpp"
#include "runtime/background.hpp"
#include "runtime/runtime.hpp"
#include "platform/sha256.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;
using corvane::test_support::write_file;

namespace fs = std::filesystem;
using testing::catalog_document;
using testing::http_answer;
using testing::http_answer_until_close;
using testing::HttpRequest;
using testing::TestHttpServer;

// gtest makes a new fixture for each test, so each has its own folder and starts without a cache.
// Handles made within one test share that cache path and nothing else, which lets a second handle
// stand for a later process.
class Refresh : public ::testing::Test {
 protected:
  CatalogHandle handle_for(const TestHttpServer& server) { return handle_for(server.url()); }
  CatalogHandle handle_for(std::string url) {
    CatalogSettings s;
    s.source_url = std::move(url);
    s.cache_path = cache_path();
    return catalog_handle_with_overrides(std::move(s), {});
  }
  fs::path cache_path() const { return dir_.path() / "cache/corvane/public-catalog.json"; }
  // Reads the metadata back from disk, so the tests compare what a later process would find and
  // not what the handle remembers.
  std::optional<CacheMetadata> metadata() const {
    return cache_metadata_from_json(read_file(cache_metadata_path(cache_path())));
  }
  // A cache as an earlier process would have left it.
  void seed_cache(std::string_view body, std::optional<CacheMetadata> metadata) {
    // Without metadata the cache has a body but no tag, fetch time or digest, a state that
    // NotModifiedNeedsAValidatedTag relies on.
    write_file(cache_path(), body);
    if (metadata) write_file(cache_metadata_path(cache_path()), cache_metadata_to_json(*metadata));
  }

  test_support::TempDir dir_;
};

// Two models, which is why successful refreshes below report RefreshUpdated{2}.
const std::string kDoc = catalog_document({"alpha", "beta"});

TEST_F(Refresh, DownloadThenConditionalRequest) {
  TestHttpServer server([](const HttpRequest& request) {
    // Answers 304 only to the tag it gave out itself, so a request with a missing or altered tag
    // would get the full document and a different outcome.
    if (request.header("If-None-Match") == "\"v1\"") return http_answer(304, "Not Modified", "");
    return http_answer(200, "OK", kDoc, {"ETag: \"v1\""});
  });
  auto handle = handle_for(server);

  EXPECT_EQ(refresh_catalog(handle, false), RefreshOutcome(RefreshUpdated{2}));
  ASSERT_EQ(server.request_count(), 1u);
  const auto first = server.requests()[0];
  EXPECT_EQ(first.path, "/api.json");
  EXPECT_EQ(first.header("If-None-Match"), std::nullopt);
  EXPECT_EQ(first.header("User-Agent"), "corvane-catalog/0.3.3");
  EXPECT_EQ(read_file(cache_path()), kDoc);
  auto stored = metadata();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->etag, "\"v1\"");
  EXPECT_EQ(stored->sha256, platform::sha256_hex(kDoc));
  // The stored time was parsed back from the metadata file, so equality also requires that writing
  // it loses no precision.
  EXPECT_EQ(handle.refreshed_at(), stored->fetched_at);
  EXPECT_TRUE(handle_snapshot(handle)->models.contains("testprov/alpha"));

  // Within a day nothing is fetched.
  EXPECT_EQ(refresh_catalog(handle, false), RefreshOutcome(RefreshFresh{}));
  EXPECT_EQ(server.request_count(), 1u);

  // Forced: a conditional request; the body stays byte for byte and its fetch time is renewed.
  auto before = handle_snapshot(handle);
  EXPECT_EQ(refresh_catalog(handle, true), RefreshOutcome(RefreshNotModified{}));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(read_file(cache_path()), kDoc);
  auto renewed = metadata();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->etag, "\"v1\"");
  // Not strictly later, because both refreshes may fall on the same clock reading.
  EXPECT_GE(renewed->fetched_at, stored->fetched_at);
  // before is still held, so a different pointer can only be a new snapshot, although the records
  // are the same.
  EXPECT_NE(handle_snapshot(handle), before);  // handed to the handle again
}

TEST_F(Refresh, NewProcessStartsFromTheCache) {
  const auto ten_minutes_ago = json::utc_now() - std::chrono::minutes(10);
  seed_cache(kDoc, CacheMetadata{"\"v7\"", ten_minutes_ago, platform::sha256_hex(kDoc)});
  TestHttpServer server([](const HttpRequest&) { return http_answer(304, "Not Modified", ""); });
  auto handle = handle_for(server);
  // This handle has not refreshed anything yet; the ten-minute-old time in the metadata file is
  // what makes the catalog fresh.
  EXPECT_EQ(refresh_catalog(handle, false), RefreshOutcome(RefreshFresh{}));
  EXPECT_EQ(server.request_count(), 0u);

  // Forcing skips the age check but still sends the tag from disk.
  EXPECT_EQ(refresh_catalog(handle, true), RefreshOutcome(RefreshNotModified{}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("If-None-Match"), "\"v7\"");
  EXPECT_EQ(metadata()->etag, "\"v7\"");  // a 304 without its own ETag keeps ours

  // A day old is no longer fresh.
  seed_cache(kDoc, CacheMetadata{"\"v7\"", json::utc_now() - std::chrono::hours(24), platform::sha256_hex(kDoc)});
  // A new handle is needed, since the old one remembers its own recent refresh.
  EXPECT_EQ(refresh_catalog(handle_for(server), false), RefreshOutcome(RefreshNotModified{}));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Refresh, NotModifiedNeedsAValidatedTag) {
  // With no metadata there is no tag to send, so a 304 confirms nothing about the cached body. The
  // tag in the answer does not make up for that.
  seed_cache(kDoc, std::nullopt);
  TestHttpServer server([](const HttpRequest&) { return http_answer(304, "Not Modified", "", {"ETag: \"v2\""}); });
  auto handle = handle_for(server);
  EXPECT_EQ(refresh_catalog(handle, false),
            RefreshOutcome(RefreshStale{"invalid catalog: 304 without a validated ETag"}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("If-None-Match"), std::nullopt);
  EXPECT_FALSE(handle.refreshed_at());
}

// Each bad answer must give a stale outcome, write no cache file and leave the handle without a
// refresh time. Since no case writes a cache, the next one starts from the same state in the
// shared folder.
TEST_F(Refresh, FailedAnswers) {
  struct Case {
    std::string answer;
    std::string reason;  // exact, or the start when it ends in "..."
  };
  const Case cases[] = {
      {http_answer(302, "Found", "", {"Location: /elsewhere"}), "invalid catalog: catalog redirects are not allowed"},
      {http_answer(404, "Not Found", "missing"), "catalog HTTP: ..."},
      {http_answer(503, "Unavailable", std::string(100'000, 'x')), "catalog HTTP: ..."},
      {http_answer(200, "OK", "{}"), "invalid catalog: catalog contains no models"},
      {http_answer(200, "OK", "not json"), "invalid catalog: catalog JSON is invalid or too complex"},
      {http_answer(200, "OK", "{\"a\":\"\xff\"}"), "invalid catalog: catalog is not UTF-8"},
  };
  for (const auto& c : cases) {
    // The handler captures the case by reference, which holds because the server ends before the
    // loop moves on.
    TestHttpServer server([&](const HttpRequest&) { return c.answer; });
    auto handle = handle_for(server);
    auto outcome = refresh_catalog(handle, false);
    ASSERT_TRUE(std::holds_alternative<RefreshStale>(outcome)) << refresh_outcome_text(outcome);
    const std::string& reason = std::get<RefreshStale>(outcome).reason;
    // Drops the three dots and compares only the start, for answers whose remaining text is not
    // fixed here.
    if (c.reason.ends_with("...")) {
      EXPECT_TRUE(reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    // Reasons must not reveal where the catalog was fetched from, neither host nor port.
    EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(std::to_string(server.port())), std::string::npos) << reason;
    EXPECT_EQ(server.request_count(), 1u) << reason;  // no redirect followed, no retry
    EXPECT_FALSE(fs::exists(cache_path())) << reason;
    EXPECT_FALSE(handle.refreshed_at());
  }
}

TEST_F(Refresh, UnreachableServerNamesNoAddress) {
  int port;
  {
    // The server lives only long enough to yield a port number. After the block it is gone, so the
    // connection is expected to fail.
    TestHttpServer closed([](const HttpRequest&) { return std::string(); });
    port = closed.port();
  }
  auto outcome = refresh_catalog(handle_for("http://127.0.0.1:" + std::to_string(port) + "/api.json"), false);
  ASSERT_TRUE(std::holds_alternative<RefreshStale>(outcome));
  const auto& reason = std::get<RefreshStale>(outcome).reason;
  EXPECT_TRUE(reason.starts_with("catalog HTTP: ")) << reason;
  EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
  EXPECT_EQ(reason.find(std::to_string(port)), std::string::npos) << reason;
}

TEST_F(Refresh, SizeLimit) {
  // A valid catalogue padded with blanks to exactly the limit is accepted.
  std::string exact = kDoc;
  // JSON allows blanks after the document, so the padding changes the size without making the text
  // invalid.
  exact.resize(kCatalogSizeLimit, ' ');
  std::string over = exact + ' ';
  const std::pair<std::string, bool> cases[] = {
      {http_answer(200, "OK", exact), true},
      {http_answer(200, "OK", over), false},   // refused from Content-Length
      {http_answer_until_close(over), false},  // refused while reading
  };
  // The two refusals send the same body, one byte over the limit. The first announces its length;
  // the second does not, so the limit has to be enforced while the bytes arrive.
  for (const auto& [answer, accepted] : cases) {
    TestHttpServer server([&](const HttpRequest&) { return answer; });
    // Otherwise the cache left by the accepted case would still be fresh, and the next refresh
    // would return without a request.
    fs::remove_all(dir_.path() / "cache");
    auto outcome = refresh_catalog(handle_for(server), false);
    if (accepted) {
      EXPECT_EQ(outcome, RefreshOutcome(RefreshUpdated{2}));
      // The padding is stored too: the cache keeps the body as received.
      EXPECT_EQ(fs::file_size(cache_path()), kCatalogSizeLimit);
    } else {
      ASSERT_TRUE(std::holds_alternative<RefreshStale>(outcome)) << refresh_outcome_text(outcome);
      EXPECT_TRUE(std::get<RefreshStale>(outcome).reason.ends_with("catalog exceeds size limit"))
          << std::get<RefreshStale>(outcome).reason;
      EXPECT_FALSE(fs::exists(cache_path()));
    }
  }
}

// Covers both directions: a tag read from the metadata file, and a tag received from the server.
TEST_F(Refresh, EntityTagsThatCannotBeUsed) {
  // A stored tag that would inject a header line is never sent.
  seed_cache(kDoc, CacheMetadata{"\"a\"\r\nX-Injected: 1", json::utc_now() - std::chrono::hours(48), platform::sha256_hex(kDoc)});
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc, {"ETag: \"bad\x01tag\""}); });
  auto outcome = refresh_catalog(handle_for(server), false);
  EXPECT_EQ(outcome, RefreshOutcome(RefreshStale{"catalog HTTP: invalid If-None-Match header value"}));
  // The bad tag ends the refresh before anything is sent; it is not dropped in favour of an
  // unconditional request.
  EXPECT_EQ(server.request_count(), 0u);

  // A received tag with a control byte is not stored.
  fs::remove_all(dir_.path() / "cache");
  // A tag that cannot be stored does not spoil the download: the body is accepted and the metadata
  // holds null for the tag.
  EXPECT_EQ(refresh_catalog(handle_for(server), false), RefreshOutcome(RefreshUpdated{2}));
  auto stored = metadata();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->etag, std::nullopt);
  EXPECT_TRUE(read_file(cache_metadata_path(cache_path())).starts_with(R"({"etag":null,)"));

  // Without a stored tag the next request is unconditional.
  EXPECT_EQ(refresh_catalog(handle_for(server), true), RefreshOutcome(RefreshUpdated{2}));
  EXPECT_EQ(server.requests().back().header("If-None-Match"), std::nullopt);
}

TEST_F(Refresh, CacheWriteFailureLeavesTheHandleAlone) {
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc); });
  // A plain file now has the name of the cache's parent folder, so the cache cannot be written
  // although the download succeeds.
  write_file(dir_.path() / "cache/corvane", "a file where the folder should be");
  auto handle = handle_for(server);
  auto snapshot = handle_snapshot(handle);
  auto outcome = refresh_catalog(handle, false);
  ASSERT_TRUE(std::holds_alternative<RefreshStale>(outcome));
  EXPECT_TRUE(std::get<RefreshStale>(outcome).reason.starts_with("catalog I/O: "));
  EXPECT_FALSE(handle.refreshed_at());
  // The same pointer as before shows that nothing was published. The cache write therefore has to
  // succeed before the handle receives new records.
  EXPECT_EQ(handle_snapshot(handle), snapshot);
}

TEST_F(Refresh, WithoutACachePath) {
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc); });
  CatalogSettings s;
  s.source_url = server.url();
  auto handle = catalog_handle_with_overrides(s, {});
  EXPECT_EQ(refresh_catalog(handle, false), RefreshOutcome(RefreshUpdated{2}));
  EXPECT_TRUE(handle_snapshot(handle)->models.contains("testprov/beta"));
  // No metadata file exists to give an age, so the handle's own refresh time is what keeps the
  // second call from fetching.
  EXPECT_EQ(refresh_catalog(handle, false), RefreshOutcome(RefreshFresh{}));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Refresh, AddressMustBeSafe) {
  // Three ways to be refused: plain http to a host that is not loopback, a loopback host with a
  // scheme that is neither http nor https, and https with a user name and password in the address.
  for (const char* url : {"http://198.51.100.7/api.json", "ftp://127.0.0.1/api.json", "https://u:p@h.example/x"}) {
    auto outcome = refresh_catalog(handle_for(url), false);
    ASSERT_TRUE(std::holds_alternative<RefreshStale>(outcome)) << url;
    EXPECT_EQ(std::get<RefreshStale>(outcome).reason,
              "invalid catalog: catalog address must use https (plain http only for a loopback host)");
  }
}

TEST_F(Refresh, OfflineTouchesNothing) {
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc); });
  CatalogSettings s;
  s.source_url = server.url();
  s.cache_path = cache_path();
  s.offline = true;
  auto handle = catalog_handle_with_overrides(s, {});
  // Offline wins over force, which elsewhere skips the freshness check.
  EXPECT_EQ(refresh_catalog(handle, true), RefreshOutcome(RefreshOffline{}));
  EXPECT_FALSE(spawn_catalog_refresh(handle));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

// The refresh that comes second has to wait for the first and then check the age again. If it
// decided before waiting, it would fetch a second time.
TEST_F(Refresh, ConcurrentRefreshesFetchOnce) {
  TestHttpServer server([](const HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // keep the first refresh busy
    return http_answer(200, "OK", kDoc, {"ETag: \"c\""});
  });
  auto handle = handle_for(server);
  // Each thread writes one of these, and they are read only after both joins.
  RefreshOutcome a, b;
  std::thread first([&] { a = refresh_catalog(handle, false); });
  std::thread second([&] { b = refresh_catalog(handle, false); });
  first.join();
  second.join();
  // Either thread may get in first, so both orders are accepted.
  const bool one_each = (a == RefreshOutcome(RefreshUpdated{2}) && b == RefreshOutcome(RefreshFresh{})) ||
                        (b == RefreshOutcome(RefreshUpdated{2}) && a == RefreshOutcome(RefreshFresh{}));
  EXPECT_TRUE(one_each) << refresh_outcome_text(a) << " / " << refresh_outcome_text(b);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Refresh, BackgroundRefresh) {
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc); });
  auto handle = handle_for(server);
  auto rt = runtime::Runtime::create(1, 4);
  ASSERT_TRUE(rt.has_value());
  (*rt)->make_current();
  // The runtime must be current before this call; without one no task is started, as the next test
  // shows.
  auto task = spawn_catalog_refresh(handle);
  ASSERT_TRUE(task);
  // The bound turns a hang into a failure, and the assertion keeps get from blocking when the task
  // is not ready.
  ASSERT_EQ(task->wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(task->get(), RefreshOutcome(RefreshUpdated{2}));
  EXPECT_TRUE(handle_snapshot(handle)->models.contains("testprov/alpha"));
}

TEST_F(Refresh, BackgroundRefreshNeedsARuntime) {
  TestHttpServer server([](const HttpRequest&) { return http_answer(200, "OK", kDoc); });
  auto handle = handle_for(server);
  EXPECT_FALSE(spawn_catalog_refresh(handle));
  // Gives a refresh started by mistake time to reach the server before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.request_count(), 0u);
}

// Finishing the background work affects the whole process and is not undone here, so a test that
// needs spawn_catalog_refresh must not run after this one in the same process.
TEST_F(Refresh, BackgroundRefreshIsStoppedAtExitAndLeavesNoFileBehind) {
  // Declared before the server so that it outlives the handler, which reads it by reference.
  std::atomic<bool> release{false};
  TestHttpServer server([&](const HttpRequest&) {
    // An answer that is slow to come, as from a stalled server.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return http_answer(200, "OK", kDoc);
  });
  auto handle = handle_for(server);
  auto rt = runtime::Runtime::create(1, 4);
  ASSERT_TRUE(rt.has_value());
  (*rt)->make_current();
  auto task = spawn_catalog_refresh(handle);
  ASSERT_TRUE(task);
  // Waits up to 5 seconds (500 times 10 ms) until the request has arrived, so the stop hits a
  // download in progress and not a task that has yet to begin.
  for (int i = 0; i < 500 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.request_count(), 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime::finish_background(runtime::kBackgroundExitBound));
  // The handler may hold its answer for about 10 seconds, so finishing within 2.5 shows that the
  // download was cut short and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  release = true;
  // A zero wait: the task must already be done when finish_background returns true.
  ASSERT_EQ(task->wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<RefreshStale>(task->get()));
  // Neither the cache nor a temporary file was written.
  std::size_t entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // Folders may remain; only regular files count as left behind.
    if (it->is_regular_file()) ++entries;
  }
  EXPECT_EQ(entries, 0u);
  // Once the process is finishing, nothing new starts.
  EXPECT_FALSE(spawn_catalog_refresh(handle));
}

TEST(EntityTag, AcceptedForms) {
  using namespace std::string_literals;
  // Quotes are not required, and a tab is allowed. Empty tags, the other control bytes listed, DEL
  // and bytes outside ASCII are refused, and the length limit itself still passes. The case with a
  // NUL needs the s suffix, because a plain literal would end at that byte.
  const std::pair<std::string, bool> cases[] = {
      {"\"v1\"", true},
      {"W/\"x\"", true},
      {"\t\"x\"", true},
      {std::string(kMaxEtagBytes, 'a'), true},
      {std::string(kMaxEtagBytes + 1, 'a'), false},
      {"", false},
      {"a\r\nb", false},
      {"a\0b"s, false},
      {"a\nb", false},
      {"\"caf\xc3\xa9\"", false},
      {"a\x7f", false},
  };
  for (const auto& [tag, ok] : cases) EXPECT_EQ(etag_acceptable(tag), ok) << tag;
}

TEST(RefreshOutcomeText, Forms) {
  EXPECT_EQ(refresh_outcome_text(RefreshOffline{}), "Offline");
  EXPECT_EQ(refresh_outcome_text(RefreshFresh{}), "Fresh");
  EXPECT_EQ(refresh_outcome_text(RefreshNotModified{}), "NotModified");
  EXPECT_EQ(refresh_outcome_text(RefreshUpdated{7824}), "Updated { models: 7824 }");
  EXPECT_EQ(refresh_outcome_text(RefreshStale{"a \"b\" \\ c\n\t\x01"}),
            R"(Stale { reason: "a \"b\" \\ c\n\t\u{1}" })");
  // What the console's escaping refuses to print raw: NUL, DEL, C1 controls, and stray bytes (0x9B alone would
  // open a terminal control sequence).
  EXPECT_EQ(refresh_outcome_text(RefreshStale{std::string("n\0ul \x7f \xC2\x9B c1 \x9B\x1B[2J e\xE2\x82", 22)}),
            R"(Stale { reason: "n\0ul \u{7f} \u{9b} c1 \u{fffd}\u{1b}[2J e\u{fffd}\u{fffd}" })");
}

}  // namespace
}  // namespace corvane::catalog
