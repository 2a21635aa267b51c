#pragma once
// Clients resend the same tools and response formats every turn, so the result of normalising a schema under given
// options is remembered process-wide: a repeat costs one keyed hash (none for the schema met last), one exact comparison and a rewrite instead of a
// walk, a rewrite and a compilation. Bounded by count and by an estimate of its memory; least recently used goes.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "schema/budget.hpp"
#include "schema/normalize_options.hpp"

namespace corvane::schema {

// SipHash-1-3 over a byte stream fed piece by piece.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t key0, std::uint64_t key1) noexcept;
  void write(const void* data, std::size_t size) noexcept;
  void write_u64(std::uint64_t value) noexcept { write(&value, sizeof value); }
  void write_u8(std::uint8_t value) noexcept { write(&value, 1); }
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t block) noexcept;

  std::array<std::uint64_t, 4> v_{};
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

// Immutable and shared, so a hit is handed out under the lock and copied into the request after it.
struct SchemaMemoEntry {
  nlohmann::json schema;  // normalised
  SchemaMeasure measure;  // of `schema`
  NormalizeOutcome outcome;
  bool unchanged = false;  // `schema` is exactly the input
};

struct SchemaMemoKey {
  std::uint64_t hash = 0;
  std::uint64_t size = 0;  // the input's size estimate
};

class SchemaMemo {
 public:
  static constexpr std::uint64_t kMaxEntries = 512;
  static constexpr std::uint64_t kMaxMemoBytes = 16777216;

  // Draws the two hash keys.
  SchemaMemo();
  SchemaMemo(const SchemaMemo&) = delete;
  SchemaMemo& operator=(const SchemaMemo&) = delete;

  // Observers for tests and diagnostics.
  std::uint64_t stamp() const;
  std::size_t entries() const;
  std::uint64_t used_bytes() const;
  std::uint64_t hits() const;
  bool usable() const;

 private:
  struct Slot {
    nlohmann::json input;
    SchemaNormalizeOptions options;
    std::uint64_t last_used = 0;
    std::uint64_t cost = 0;
    std::shared_ptr<const SchemaMemoEntry> entry;
  };

  friend std::optional<SchemaMemoKey> memo_key(const SchemaMemo&, const SchemaNormalizeOptions&,
                                               const nlohmann::json&);
  friend std::shared_ptr<const SchemaMemoEntry> memo_lookup(SchemaMemo&, const SchemaMemoKey&,
                                                            const SchemaNormalizeOptions&, const nlohmann::json&);
  friend std::shared_ptr<const SchemaMemoEntry> memo_lookup_recent(SchemaMemo&, const SchemaNormalizeOptions&,
                                                                   const nlohmann::json&);
  friend void memo_insert(SchemaMemo&, const SchemaMemoKey&, const SchemaNormalizeOptions&, nlohmann::json&&,
                          const nlohmann::json&, const NormalizeOutcome&);
  void bump_stamp() noexcept;

  std::uint64_t key0_ = 0;
  std::uint64_t key1_ = 0;
  std::uint64_t max_entries_ = kMaxEntries;
  std::uint64_t max_memo_bytes_ = kMaxMemoBytes;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Slot> table_;
  std::uint64_t stamp_ = 0;
  std::uint64_t used_memo_bytes_ = 0;
  std::uint64_t hits_ = 0;
  bool unusable_ = false;
  std::optional<std::uint64_t> recent_hash_;  // the slot last hit or stored
};

// The one memo of the process, made on first use.
SchemaMemo& process_schema_memo();

// The key of (options, schema), or none when the schema passes the hashing limits (it then bypasses the memo).
std::optional<SchemaMemoKey> memo_key(const SchemaMemo& memo, const SchemaNormalizeOptions& options,
                                      const nlohmann::json& schema);

// The entry stored for exactly these options and this schema, or none.
std::shared_ptr<const SchemaMemoEntry> memo_lookup(SchemaMemo& memo, const SchemaMemoKey& key,
                                                   const SchemaNormalizeOptions& options,
                                                   const nlohmann::json& schema);

// The same for the slot last hit or stored, found without hashing: a client resending one schema meets it first.
// None when these options and this schema are not exactly that slot's; nothing is counted then.
std::shared_ptr<const SchemaMemoEntry> memo_lookup_recent(SchemaMemo& memo, const SchemaNormalizeOptions& options,
                                                          const nlohmann::json& schema);
// Stores a normalisation; one that cannot be sized, measured or fitted is dropped silently.
void memo_insert(SchemaMemo& memo, const SchemaMemoKey& key, const SchemaNormalizeOptions& options,
                 nlohmann::json&& input, const nlohmann::json& normalized, const NormalizeOutcome& outcome);

// Exact equality: numbers must share their representation (unsigned, signed, floating) and value, doubles bit
// for bit; objects member by member in key order.
bool memo_schemas_equal(const nlohmann::json& a, const nlohmann::json& b);

// Feeds the structural encoding of `value` into `hasher`; its size estimate, or none past 96 levels, 32768 values
// or 8 MiB of strings and member names.
std::optional<std::uint64_t> hash_schema_value(SipHasher13& hasher, const nlohmann::json& value);

}  // namespace corvane::schema
