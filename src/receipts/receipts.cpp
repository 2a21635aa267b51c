#include "receipts/receipts.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <thread>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/sha256.hpp"
#include "receipts/journal.hpp"

namespace corvane::receipts {
namespace {

// Changing this label changes every key, and with it which receipts are found: keep it.
constexpr std::string_view kReceiptLabel = "corvane-native-receipt-v1";
constexpr std::size_t kReceiptJsonDepth = 128;
constexpr auto kLockRetry = std::chrono::milliseconds(5);
// What receipt_key remembers per thread: at most this many keys, of framings up to this size.
constexpr std::size_t kRememberedKeys = 256;
constexpr std::size_t kRememberedFramingBytes = 1024;

std::unexpected<ReceiptError> fail(ReceiptError error) { return std::unexpected(error); }

std::uint64_t age_at(std::uint64_t now, std::uint64_t issued_at) { return now > issued_at ? now - issued_at : 0; }

// Parses a receipt file's bytes; the depth is the only limit, the file size bounds the rest.
ReceiptResult<nlohmann::json> parse_receipt(std::string_view bytes) {
  constexpr json::JsonBudget kBudget{kReceiptJsonDepth, std::numeric_limits<std::size_t>::max(),
                                     std::numeric_limits<std::size_t>::max()};
  auto value = json::json_parse_bounded(bytes, kBudget);
  if (!value) return receipts_unavailable();
  return std::move(*value);
}

// The prologue every operation shares: folders, folder lock, mutex, then the index brought up to date with the
// journal and any interrupted write closed. `work` runs with both locks held; the mutex is released before the
// folder lock.
template <class Work>
auto with_locked_index(ReceiptStoreState& state, Work&& work) -> std::invoke_result_t<Work, ReceiptIndex&> {
  if (auto r = ensure_receipt_dirs(state); !r) return fail(r.error());
  auto lock = lock_receipts_dir(state.lock_path());
  if (!lock) return fail(lock.error());
  return state.with_index([&](ReceiptIndex& index) -> std::invoke_result_t<Work, ReceiptIndex&> {
    if (auto r = load_journal(state, index); !r) return fail(r.error());
    if (auto r = recover_pending_write(state, index); !r) return fail(r.error());
    if (auto r = rescan_baseline(state, index); !r) return fail(r.error());
    return work(index);
  });
}

ReceiptResult<std::optional<nlohmann::json>> read_receipt(const std::filesystem::path& path,
                                                          ReplayReadBudget* budget) {
  return budget ? read_receipt_file_budgeted(path, *budget) : read_receipt_file(path);
}

// A receipt's file text, refused when too large.
ReceiptResult<std::string> receipt_text(const nlohmann::json& content) {
  if (json::json_text_length(content) > kMaxReceiptBytes) return receipts_unavailable();
  std::string text = json::to_json_string(content);
  if (text.size() > kMaxReceiptBytes) return receipts_unavailable();
  return text;
}

// How a key stands to its legacy receipt: nothing when that receipt already holds `content` and the key is not
// retained (nothing to write), else whether the new receipt shadows a legacy one.
ReceiptResult<std::optional<bool>> legacy_stage(const ReceiptStoreState& state, const ReceiptIndex& index,
                                                const std::string& key, const nlohmann::json& content) {
  if (index.shadowed.contains(key)) {
    if (!index.legacy_complete) return receipts_unavailable();
    return std::optional<bool>(true);
  }
  bool shadows_legacy = false;
  auto legacy = read_file_bounded(legacy_receipt_path(state.config().dir, key));
  if (!legacy) return fail(legacy.error());
  if (*legacy) {
    auto legacy_value = parse_receipt(**legacy);
    if (!legacy_value) return fail(legacy_value.error());
    if (!index.entries.contains(key) && *legacy_value == content) return std::optional<bool>();
    shadows_legacy = true;
  }
  if (!index.legacy_complete) return receipts_unavailable();
  return std::optional<bool>(shadows_legacy);
}

// Whether the index can take one more shadowed key, `added` of them counted already.
ReceiptResult<void> shadow_room(const ReceiptStoreState& state, const ReceiptIndex& index, const std::string& key,
                                bool shadows_legacy, std::size_t added = 0) {
  if (shadows_legacy && !index.shadowed.contains(key) && index.shadowed.size() + added >= state.config().max_entries) {
    return receipts_unavailable();
  }
  return {};
}

// One receipt written under "prepare": its temporary file synced and renamed into place, the rename synced, then
// "put". A crash anywhere leaves the old receipt or the new one, which recovery settles.
ReceiptResult<void> write_announced(const ReceiptStoreState& state, ReceiptIndex& index, const std::string& key,
                                    std::string_view text, std::uint64_t now, bool shadows_legacy) {
  const auto& dir = state.config().dir;
  const PendingWrite pending{key, text.size(), now, platform::sha256_hex(text), shadows_legacy};
  if (auto r = append_journal_record(state, index, JournalRecord{JournalRecord::Prepare{pending}}); !r) return r;
  const auto temporary = receipt_write_pending_path(dir);
  if (auto r = write_file_synced(temporary, text); !r) return r;
  if (auto r = replace_file(temporary, retained_receipt_path(dir, key)); !r) return r;
  // The rename reaches the disk before the "put" that names its file, so no "put" outlives its file in a crash.
  if (!platform::sync_dir(retained_receipts_dir(dir))) return receipts_unavailable();
  const JournalRecord put{JournalRecord::Put{key, text.size(), now, shadows_legacy}};
  return append_journal_record(state, index, put);
}

struct Staged {
  std::string key;
  std::string text;
  const nlohmann::json* content = nullptr;
  bool shadows_legacy = false;
  enum class Write : std::uint8_t { skip, fresh, same, replace } write = Write::skip;
};

// Deletes files a failed batch wrote under names no record gives; nothing reads them either way.
void drop_unrecorded(std::span<const std::filesystem::path> written) {
  for (const auto& path : written) (void)remove_file(path);
}

// Where a changed receipt is written before it is renamed over the one in force.
std::filesystem::path replacement_path(const std::filesystem::path& dir, std::string_view key) {
  std::string name = ".";
  name += key;
  name += ".json.replacing";
  return retained_receipts_dir(dir) / name;
}

// The receipts of one batch, with both locks held, with a number of syncs that does not grow with their number.
// A key the journal does not name yet is written straight to its place: no record names that file until its
// "put", so a crash leaves at most a file nothing reads. A receipt whose content changes is written beside the one
// in force and renamed over it once durable, so a name in force only ever holds a whole receipt. All files reach
// the disk together (one file-system sync), the renames with one folder sync, then every "put" goes in one append
// with one sync. A key whose receipt already holds the same bytes only gets its "put" (its age refreshed).
ReceiptResult<void> issue_staged(const ReceiptStoreState& state, ReceiptIndex& index, std::vector<Staged>& staged) {
  const auto& dir = state.config().dir;
  std::size_t new_shadows = 0;
  for (auto& receipt : staged) {
    auto stage = legacy_stage(state, index, receipt.key, *receipt.content);
    if (!stage) return fail(stage.error());
    if (!*stage) continue;  // Write::skip
    receipt.shadows_legacy = **stage;
    if (auto r = shadow_room(state, index, receipt.key, receipt.shadows_legacy, new_shadows); !r) return r;
    if (receipt.shadows_legacy && !index.shadowed.contains(receipt.key)) ++new_shadows;
    receipt.write = Staged::Write::fresh;
  }

  auto now = unix_now_secs();
  if (!now) return fail(now.error());
  if (auto r = expire_receipts(state, index, *now); !r) return r;

  std::vector<IncomingReceipt> incoming;
  for (auto& receipt : staged) {
    if (receipt.write == Staged::Write::skip) continue;
    incoming.push_back(IncomingReceipt{receipt.key, receipt.text.size()});
    if (!index.entries.contains(receipt.key)) continue;
    auto current = read_file_bounded(retained_receipt_path(dir, receipt.key));
    if (!current) return fail(current.error());
    receipt.write = *current && **current == receipt.text ? Staged::Write::same : Staged::Write::replace;
  }
  if (incoming.empty()) return {};
  if (auto r = make_room(state, index, incoming); !r) return r;

  std::vector<std::filesystem::path> written;  // files under names no record gives yet
  std::optional<File> last;                    // the last file written, still open: one file syncs just itself
  bool replacing = false;
  for (auto& receipt : staged) {
    if (receipt.write != Staged::Write::fresh && receipt.write != Staged::Write::replace) continue;
    replacing = replacing || receipt.write == Staged::Write::replace;
    auto path = receipt.write == Staged::Write::fresh ? retained_receipt_path(dir, receipt.key)
                                                      : replacement_path(dir, receipt.key);
    auto file = create_truncate(path);
    if (file) written.push_back(std::move(path));
    ReceiptResult<void> done = file ? file->write_all(receipt.text) : ReceiptResult<void>(fail(file.error()));
    if (done && last) done = last->close();
    if (!done) {
      drop_unrecorded(written);
      return done;
    }
    last.emplace(std::move(*file));
  }
  if (last) {
    const bool durable = written.size() == 1 ? last->sync() && last->close()
                                             : last->close() && platform::sync_file_system(retained_receipts_dir(dir));
    if (!durable) {
      drop_unrecorded(written);
      return receipts_unavailable();
    }
  }
  if (replacing) {
    for (const auto& receipt : staged) {
      if (receipt.write != Staged::Write::replace) continue;
      const auto from = replacement_path(dir, receipt.key);
      if (auto r = replace_file(from, retained_receipt_path(dir, receipt.key)); !r) {
        drop_unrecorded(written);
        return r;
      }
      std::erase(written, from);  // renamed: now the receipt in force, whole
    }
  }
  // The names reach the disk before the records that give them.
  if ((replacing || written.size() == 1) && !platform::sync_dir(retained_receipts_dir(dir))) {
    drop_unrecorded(written);
    return receipts_unavailable();
  }

  std::vector<JournalRecord> puts;
  for (const auto& receipt : staged) {
    if (receipt.write == Staged::Write::skip) continue;
    puts.push_back(JournalRecord{JournalRecord::Put{receipt.key, receipt.text.size(), *now, receipt.shadows_legacy}});
  }
  if (auto r = append_journal_records(state, index, puts); !r) {
    drop_unrecorded(written);
    return r;
  }
  return compact_journal(state, index);
}

}  // namespace

ReplayReadBudget replay_read_budget(const DefaultReceiptStore& store) {
  ReplayReadBudget budget;
  budget.max_replay_bytes = store.max_replay_bytes;
  budget.max_replay_json_bytes = store.max_replay_json_bytes;
  budget.max_replay_json_nodes = store.max_replay_json_nodes;
  budget.max_replay_receipts = store.max_replay_receipts;
  return budget;
}

std::string receipt_key(std::string_view scope, std::string_view kind, const nlohmann::json& identity) {
  // The bytes sha256_hex_fields would feed, kept so that a framing seen before needs no digest.
  const std::string identity_text = json::to_json_string(identity);
  std::string framed;
  framed.reserve(4 * sizeof(std::uint64_t) + kReceiptLabel.size() + scope.size() + kind.size() + identity_text.size());
  for (const std::string_view field : {kReceiptLabel, scope, kind, std::string_view(identity_text)}) {
    platform::append_sha256_field(framed, field);
  }
  // Clients send their whole history on every turn, so the same messages are looked up again and again: the keys
  // of the last few framings are kept per thread, matched on the whole framing.
  thread_local std::unordered_map<std::string, std::string> recent;
  if (const auto known = recent.find(framed); known != recent.end()) return known->second;
  std::string key = platform::sha256_hex(framed);
  if (key.empty() || framed.size() > kRememberedFramingBytes) return key;
  if (recent.size() >= kRememberedKeys) recent.clear();
  recent.emplace(std::move(framed), key);
  return key;
}

ReceiptResult<platform::FileLock> lock_receipts_dir(const std::filesystem::path& lock_file) {
  const auto timeout = receipt_lock_timeout();
  if (!timeout) {
    auto lock = platform::FileLock::lock(lock_file);
    if (!lock) return receipts_unavailable();
    return std::move(*lock);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lock = platform::FileLock::try_lock(lock_file);
    if (lock) return std::move(*lock);
    if (lock.error() != std::errc::resource_unavailable_try_again) return receipts_unavailable();
    if (std::chrono::steady_clock::now() - start >= *timeout) return fail(ReceiptError::busy);
    std::this_thread::sleep_for(kLockRetry);
  }
}

ReceiptResult<void> remove_receipt(const ReceiptStoreState& state, ReceiptIndex& index, std::string_view key) {
  if (auto removed = remove_file(retained_receipt_path(state.config().dir, key)); !removed) {
    return fail(removed.error());
  }
  return append_journal_record(state, index, JournalRecord{JournalRecord::Remove{std::string(key)}});
}

ReceiptResult<void> remove_receipts(const ReceiptStoreState& state, ReceiptIndex& index,
                                    std::span<const std::string> keys) {
  std::vector<JournalRecord> records;
  records.reserve(keys.size());
  for (const auto& key : keys) {
    if (auto removed = remove_file(retained_receipt_path(state.config().dir, key)); !removed) {
      // The files already deleted are recorded, so no record outlives its file.
      if (auto r = append_journal_records(state, index, records); !r) return r;
      return fail(removed.error());
    }
    records.push_back(JournalRecord{JournalRecord::Remove{key}});
  }
  return append_journal_records(state, index, records);
}

ReceiptResult<void> expire_receipts(const ReceiptStoreState& state, ReceiptIndex& index, std::uint64_t now) {
  const std::uint64_t ttl = state.config().ttl_secs;
  std::vector<std::string> expired;
  for (const auto& [issued_at, key] : index.by_age) {
    if (age_at(now, issued_at) < ttl) break;
    expired.push_back(key);
  }
  return remove_receipts(state, index, expired);
}

ReceiptResult<void> make_room(const ReceiptStoreState& state, ReceiptIndex& index,
                              std::span<const IncomingReceipt> incoming) {
  if (!index.legacy_complete) return receipts_unavailable();
  const auto& config = state.config();
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(index.entries.size()), index.legacy_count, &count) ||
      __builtin_add_overflow(index.retained_bytes, index.legacy_bytes, &bytes)) {
    return receipts_unavailable();
  }
  std::unordered_set<std::string_view> kept;
  for (const auto& receipt : incoming) {
    if (!kept.insert(receipt.key).second) return receipts_unavailable();  // each key once
    const auto current = index.entries.find(std::string(receipt.key));
    if (current == index.entries.end()) {
      if (__builtin_add_overflow(count, 1, &count)) return receipts_unavailable();
    } else {
      if (current->second.bytes > bytes) return receipts_unavailable();
      bytes -= current->second.bytes;
    }
    if (__builtin_add_overflow(bytes, receipt.bytes, &bytes)) return receipts_unavailable();
  }

  std::vector<std::string> victims;
  auto victim = index.by_age.begin();
  while (count > config.max_entries || bytes > config.max_bytes) {
    while (victim != index.by_age.end() && kept.contains(victim->second)) ++victim;
    if (victim == index.by_age.end()) {
      // As removing one at a time would have left it: every other receipt gone, and still no room.
      if (auto r = remove_receipts(state, index, victims); !r) return r;
      return receipts_unavailable();
    }
    const auto entry = index.entries.find(victim->second);
    if (entry == index.entries.end() || entry->second.bytes > bytes || count == 0) return receipts_unavailable();
    count -= 1;
    bytes -= entry->second.bytes;
    victims.push_back(victim->second);
    ++victim;
  }
  return remove_receipts(state, index, victims);
}

ReceiptResult<void> evict_receipts(const ReceiptStoreState& state, ReceiptIndex& index, std::string_view key,
                                   std::uint64_t new_size) {
  const IncomingReceipt incoming{key, new_size};
  return make_room(state, index, std::span<const IncomingReceipt>(&incoming, 1));
}

ReceiptResult<std::optional<nlohmann::json>> read_receipt_file(const std::filesystem::path& path) {
  auto bytes = read_file_bounded(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<nlohmann::json>();
  auto value = parse_receipt(**bytes);
  if (!value) return fail(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

ReceiptResult<std::optional<nlohmann::json>> read_receipt_file_budgeted(const std::filesystem::path& path,
                                                                        ReplayReadBudget& budget) {
  auto file = platform::open_regular_file(path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<nlohmann::json>();
    return receipts_unavailable();
  }
  const std::uint64_t n = file->size_at_open();
  if (n > kMaxReceiptBytes) return receipts_unavailable();

  const auto over_limit = fail(ReceiptError::over_limit);
  std::uint64_t receipts = 0;
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(budget.used_receipts, 1, &receipts) || receipts > budget.max_replay_receipts ||
      __builtin_add_overflow(budget.used_bytes, n, &bytes) || bytes > budget.max_replay_bytes ||
      budget.used_json_nodes >= budget.max_replay_json_nodes) {
    return over_limit;
  }
  const std::uint64_t json_bytes_left =
      budget.max_replay_json_bytes > budget.used_json_bytes ? budget.max_replay_json_bytes - budget.used_json_bytes : 0;
  if (n > json_bytes_left) return over_limit;
  // Charged for the read itself, whatever the parse says.
  budget.used_receipts = receipts;
  budget.used_bytes = bytes;

  auto text = file->read_all(n);
  if (!text || text->size() != n) return receipts_unavailable();

  const json::JsonBudget parse_budget{kReceiptJsonDepth,
                                      static_cast<std::size_t>(budget.max_replay_json_nodes - budget.used_json_nodes),
                                      static_cast<std::size_t>(json_bytes_left)};
  auto value = json::json_parse_bounded(*text, parse_budget);
  if (!value) return value.error().exceeds_complexity_limit() ? over_limit : receipts_unavailable();
  const auto charge = json::json_value_within_budget(*value, parse_budget);
  if (!charge) return over_limit;
  std::uint64_t nodes = 0;
  std::uint64_t json_bytes = 0;
  if (__builtin_add_overflow(budget.used_json_nodes, charge->nodes, &nodes) || nodes > budget.max_replay_json_nodes ||
      __builtin_add_overflow(budget.used_json_bytes, charge->bytes, &json_bytes) ||
      json_bytes > budget.max_replay_json_bytes) {
    return over_limit;
  }
  budget.used_json_nodes = nodes;
  budget.used_json_bytes = json_bytes;
  return std::optional<nlohmann::json>(std::move(*value));
}

ReceiptResult<void> issue_receipt(ReceiptStoreState& state, std::string_view scope, std::string_view kind,
                                  const nlohmann::json& identity, const nlohmann::json& content) try {
  // Too large content fails before any file, the folders included, is touched.
  auto text = receipt_text(content);
  if (!text) return fail(text.error());
  const std::string key = receipt_key(scope, kind, identity);

  return with_locked_index(state, [&](ReceiptIndex& index) -> ReceiptResult<void> {
    auto staged = legacy_stage(state, index, key, content);
    if (!staged) return fail(staged.error());
    if (!*staged) return {};  // the legacy receipt already says it
    if (auto r = shadow_room(state, index, key, **staged); !r) return r;

    auto now = unix_now_secs();
    if (!now) return fail(now.error());
    if (auto r = expire_receipts(state, index, *now); !r) return r;
    if (auto r = evict_receipts(state, index, key, text->size()); !r) return r;
    if (auto r = write_announced(state, index, key, *text, *now, **staged); !r) return r;
    return compact_journal(state, index);
  });
} catch (...) {
  return receipts_unavailable();
}

ReceiptResult<void> issue_receipts(ReceiptStoreState& state, std::string_view scope,
                                   std::span<const ReceiptToIssue> receipts) try {
  if (receipts.empty()) return {};
  // One slot per key: a key given again takes the later content, as issuing in turn would leave it.
  std::vector<Staged> staged;
  std::unordered_map<std::string, std::size_t> slot_of;
  for (const auto& receipt : receipts) {
    auto text = receipt_text(receipt.content);
    if (!text) return fail(text.error());
    std::string key = receipt_key(scope, receipt.kind, receipt.identity);
    const auto [slot, fresh] = slot_of.try_emplace(key, staged.size());
    if (fresh) {
      staged.push_back(Staged{std::move(key), std::move(*text), &receipt.content});
    } else {
      staged[slot->second].text = std::move(*text);
      staged[slot->second].content = &receipt.content;
    }
  }
  return with_locked_index(state, [&](ReceiptIndex& index) -> ReceiptResult<void> {
    return issue_staged(state, index, staged);
  });
} catch (...) {
  return receipts_unavailable();
}

ReceiptResult<std::optional<nlohmann::json>> load_receipt(ReceiptStoreState& state, std::string_view scope,
                                                          std::string_view kind, const nlohmann::json& identity,
                                                          ReplayReadBudget* budget) try {
  const std::string key = receipt_key(scope, kind, identity);
  using Result = ReceiptResult<std::optional<nlohmann::json>>;
  return with_locked_index(state, [&](ReceiptIndex& index) -> Result {
    const auto& config = state.config();
    if (const auto entry = index.entries.find(key); entry != index.entries.end()) {
      auto now = unix_now_secs();
      if (!now) return fail(now.error());
      if (age_at(*now, entry->second.issued_at) < config.ttl_secs) {
        return read_receipt(retained_receipt_path(config.dir, key), budget);
      }
      if (auto r = remove_receipt(state, index, key); !r) return fail(r.error());
      if (auto r = compact_journal(state, index); !r) return fail(r.error());
      return std::optional<nlohmann::json>();
    }
    if (index.shadowed.contains(key)) return std::optional<nlohmann::json>();
    return read_receipt(legacy_receipt_path(config.dir, key), budget);
  });
} catch (...) {
  return receipts_unavailable();
}

}  // namespace corvane::receipts
