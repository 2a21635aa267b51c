/*
 * Turns options and a JSON schema into a keyed 64-bit hash and uses it to store and find finished
 * normalisations in a mutex-guarded table. A caller tries memo_lookup_recent first, then memo_key
 * and memo_lookup; after a miss it does the work itself and hands the result to memo_insert. The
 * hash only picks a slot: a hit also needs equal options and an exactly equal input, so a
 * collision costs a miss, not a wrong result. Slots carry a logical time for eviction. An
 * exception while the table is in use switches the memo off for good, and lookups then return
 * nothing.
 */
#include "schema/memo.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "model/usage.hpp"

namespace corvane::schema {
namespace {

using Json = nlohmann::json;
using model::add_saturating;

// The hashing limits equal the normaliser's, so every schema it accepts has a key.
constexpr std::uint64_t kMemoHashMaxDepth = kNormalizeMaxDepth;
constexpr std::uint64_t kMemoHashMaxValues = kNormalizeMaxNodes;
constexpr std::uint64_t kMemoHashMaxStringBytes = kNormalizeMaxBytes;
// Flat charge per slot, added in memo_insert to the estimates of the input and of the normalised
// schema.
constexpr std::uint64_t kMemoSlotOverhead = 512;

// Same estimate as the budget's measure.
constexpr std::uint64_t kMemoStringEstimate = 96;
// An object costs this much, plus 32 and the name's length per member, plus its values:
// {"type":"string"} comes to 640 + (32 + 4) + (96 + 6) = 778.
constexpr std::uint64_t kMemoObjectEstimate = 640;
constexpr std::uint64_t kMemoMemberEstimate = 32;
constexpr std::uint64_t kMemoScalarEstimate = 64;

// The tag is fed before a value's payload, so values of different kinds cannot be mistaken for
// each other. True and False have tags of their own and need no payload.
enum class HashTag : std::uint8_t { Null = 1, False, True, Number, String, Array, Object, Other };
// Ends each string and member name, so that the names "ab", "c" and "a", "bc" are fed differently.
// The byte does not occur in valid UTF-8.
constexpr std::uint8_t kMemoTerminator = 0xFF;

// One SipHash round. The order of the additions, rotations and xors is fixed by the algorithm;
// changing any of it gives a different hash function.
constexpr void sip_round(std::array<std::uint64_t, 4>& v) noexcept {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

std::uint64_t random_key() {
  std::uint64_t key = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key) != 1) {
    // Without the generator the keys still differ per process; the memo's exact comparison keeps it correct.
    std::random_device device;
    // The first draw is widened before the shift, which would otherwise be done in the narrower
    // type of the device's result.
    key = (std::uint64_t{device()} << 32) ^ device();
  }
  return key;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1) noexcept
    : v_{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
         key1 ^ 0x7465646279746573ULL} {}

void SipHasher13::compress(std::uint64_t block) noexcept {
  v_[3] ^= block;
  sip_round(v_);
  v_[0] ^= block;
}

// Works as a stream: cutting the same bytes into different calls gives the same state. Bytes that
// do not fill a block wait in tail_, lowest byte first. After 3 bytes, a call with 7 more uses 5
// of them to complete and compress a block and leaves 2 in tail_.
void SipHasher13::write(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Read before length_ grows, because it must count only the bytes already waiting.
  std::size_t filled = length_ % 8;
  length_ += size;
  std::size_t i = 0;
  if (filled != 0) {
    for (; i < size && filled < 8; ++i, ++filled) tail_ |= std::uint64_t{bytes[i]} << (8 * filled);
    if (filled < 8) return;
    compress(tail_);
    tail_ = 0;
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, bytes + i, 8);
    // SipHash reads blocks as little-endian; the swap makes whole blocks agree with the bytes
    // shifted into tail_ one at a time.
    if constexpr (std::endian::native == std::endian::big) block = std::byteswap(block);
    compress(block);
  }
  for (std::size_t shift = 0; i < size; ++i, shift += 8) tail_ |= std::uint64_t{bytes[i]} << shift;
}

// Finishes on a copy of the state, so the hasher itself is left as it was.
std::uint64_t SipHasher13::finish() const noexcept {
  std::array<std::uint64_t, 4> v = v_;
  // The top byte is the total length modulo 256 and the lower seven hold the waiting bytes. The
  // length keeps one zero byte (1 << 56) apart from two (2 << 56).
  const std::uint64_t last = (length_ << 56) | tail_;
  v[3] ^= last;
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xFF;
  sip_round(v);
  sip_round(v);
  sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

SchemaMemo::SchemaMemo() : key0_(random_key()), key1_(random_key()) {}

std::uint64_t SchemaMemo::stamp() const {
  std::lock_guard lock(mutex_);
  return stamp_;
}

std::size_t SchemaMemo::entries() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

std::uint64_t SchemaMemo::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_memo_bytes_;
}

std::uint64_t SchemaMemo::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

bool SchemaMemo::usable() const {
  std::lock_guard lock(mutex_);
  return !unusable_;
}

// Called with the mutex held. The stamp stops at its maximum, since wrapping to 0 would make the
// newest slots look like the oldest.
void SchemaMemo::bump_stamp() noexcept {
  if (stamp_ != std::numeric_limits<std::uint64_t>::max()) ++stamp_;
}

SchemaMemo& process_schema_memo() {
  // The language runs this initialisation once, even when several threads arrive together.
  static SchemaMemo memo;
  return memo;
}

// Walks the schema with an explicit stack, so nesting does not use up the call stack. Feeding and
// size estimate happen in the same pass. When a limit is passed, part of the encoding has already
// gone into the hasher, which is then of no further use to the caller.
std::optional<std::uint64_t> hash_schema_value(SipHasher13& hasher, const Json& value) {
  struct Item {
    const Json* value;
    std::uint64_t depth;
  };
  // The encoding is gathered in a small buffer and handed over in large pieces: tags, lengths and terminators
  // alone would otherwise reach the hasher a byte or eight at a time.
  class Feed {
   public:
    explicit Feed(SipHasher13& hasher) noexcept : hasher_(hasher) {}
    // Hands over the last bytes when the walk returns, so the caller may call finish() only after
    // hash_schema_value is done.
    ~Feed() { flush(); }
    void byte(std::uint8_t value) noexcept {
      if (used_ == sizeof buffer_) flush();
      buffer_[used_++] = value;
    }
    void u64(std::uint64_t value) noexcept {
      if (used_ + sizeof value > sizeof buffer_) flush();
      std::memcpy(buffer_ + used_, &value, sizeof value);
      used_ += sizeof value;
    }
    void text(const std::string& value) noexcept {
      // Text above 512 bytes skips the buffer, but what is buffered must go first to keep the byte
      // order. Shorter text fits once the buffer is flushed.
      if (value.size() > sizeof buffer_ / 2) {
        flush();
        hasher_.write(value.data(), value.size());
      } else {
        if (used_ + value.size() > sizeof buffer_) flush();
        std::memcpy(buffer_ + used_, value.data(), value.size());
        used_ += value.size();
      }
      byte(kMemoTerminator);
    }
    void flush() noexcept {
      hasher_.write(buffer_, used_);
      used_ = 0;
    }

   private:
    SipHasher13& hasher_;
    unsigned char buffer_[1024];
    std::size_t used_ = 0;
  };

  Feed feed(hasher);
  std::vector<Item> stack;
  stack.reserve(64);
  stack.push_back({&value, 0});
  std::uint64_t processed = 0;
  std::uint64_t string_bytes = 0;
  std::uint64_t size = 0;
  // Counts values done, values waiting and the new children together, so an oversized container is
  // refused before its children are pushed. With a limit of 32768, a root array of 32767 elements
  // passes and one of 32768 does not, as the root counts too.
  const auto children_fit = [&](std::uint64_t children) {
    return add_saturating(add_saturating(processed, stack.size()), children) <= kMemoHashMaxValues;
  };
  const auto count_text = [&](std::uint64_t length) {
    string_bytes = add_saturating(string_bytes, length);
    return string_bytes <= kMemoHashMaxStringBytes;
  };
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.depth > kMemoHashMaxDepth) return std::nullopt;
    if (++processed > kMemoHashMaxValues) return std::nullopt;
    const Json& node = *item.value;
    switch (node.type()) {
      case Json::value_t::null:
        feed.byte(static_cast<std::uint8_t>(HashTag::Null));
        size = add_saturating(size, kMemoScalarEstimate);
        break;
      case Json::value_t::boolean:
        feed.byte(static_cast<std::uint8_t>(node.get<bool>() ? HashTag::True : HashTag::False));
        size = add_saturating(size, kMemoScalarEstimate);
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        feed.byte(static_cast<std::uint8_t>(HashTag::Number));
        // The three number kinds are hashed as doubles, so 1 and 1.0 share a hash, as do integers
        // that round to the same double. memo_schemas_equal tells them apart.
        feed.u64(std::bit_cast<std::uint64_t>(node.get<double>()));
        size = add_saturating(size, kMemoScalarEstimate);
        break;
      case Json::value_t::string: {
        const auto& text = node.get_ref<const std::string&>();
        if (!count_text(text.size())) return std::nullopt;
        feed.byte(static_cast<std::uint8_t>(HashTag::String));
        feed.text(text);
        size = add_saturating(size, add_saturating(kMemoStringEstimate, text.size()));
        break;
      }
      case Json::value_t::array: {
        const auto& elements = node.get_ref<const Json::array_t&>();
        if (!children_fit(elements.size())) return std::nullopt;
        feed.byte(static_cast<std::uint8_t>(HashTag::Array));
        feed.u64(elements.size());
        size = add_saturating(size, kMemoScalarEstimate);
        // Pushed last to first so elements are fed in order.
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) stack.push_back({&*it, item.depth + 1});
        break;
      }
      case Json::value_t::object: {
        const auto& members = node.get_ref<const Json::object_t&>();
        if (!children_fit(members.size())) return std::nullopt;
        feed.byte(static_cast<std::uint8_t>(HashTag::Object));
        feed.u64(members.size());
        size = add_saturating(size, kMemoObjectEstimate);
        const std::size_t first = stack.size();
        // The member names are fed first, all together, and the values follow as the stack is
        // popped. The count fed above marks where the names end.
        for (const auto& [name, member] : members) {
          if (!count_text(name.size())) return std::nullopt;
          feed.text(name);
          size = add_saturating(size, add_saturating(kMemoMemberEstimate, name.size()));
          stack.push_back({&member, item.depth + 1});
        }
        // Only the members just pushed are reversed, so the first one is popped first and the
        // older items below stay in place.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
        break;
      }
      default:
        feed.byte(static_cast<std::uint8_t>(HashTag::Other));
        size = add_saturating(size, kMemoScalarEstimate);
        break;
    }
  }
  return size;
}

// The options go in ahead of the schema, so one schema under two sets of options gets two slots.
// The hash depends on this memo's own random keys and means nothing to another memo.
std::optional<SchemaMemoKey> memo_key(const SchemaMemo& memo, const SchemaNormalizeOptions& options,
                                      const Json& schema) {
  SipHasher13 hasher(memo.key0_, memo.key1_);
  hasher.write_u8(options.strict ? 1 : 0);
  hasher.write_u8(static_cast<std::uint8_t>(options.nullable_style));
  hasher.write_u8(options.one_of_as_any_of ? 1 : 0);
  hasher.write_u8(options.rewrite_patterns ? 1 : 0);
  hasher.write_u8(static_cast<std::uint8_t>(options.target));
  hasher.write_u64(options.max_depth);
  hasher.write_u64(options.max_nodes);
  hasher.write_u64(options.max_bytes);
  const auto size = hash_schema_value(hasher, schema);
  if (!size) return std::nullopt;
  return SchemaMemoKey{hasher.finish(), *size};
}

std::shared_ptr<const SchemaMemoEntry> memo_lookup(SchemaMemo& memo, const SchemaMemoKey& key,
                                                   const SchemaNormalizeOptions& options, const Json& schema) {
  std::lock_guard lock(memo.mutex_);
  if (memo.unusable_) return nullptr;
  try {
    // Advances on a miss too, so the stamp counts keyed lookups and not just hits.
    memo.bump_stamp();
    const auto found = memo.table_.find(key.hash);
    if (found == memo.table_.end()) return nullptr;
    SchemaMemo::Slot& slot = found->second;
    if (!(slot.options == options) || !memo_schemas_equal(slot.input, schema)) return nullptr;
    slot.last_used = memo.stamp_;
    ++memo.hits_;
    memo.recent_hash_ = key.hash;
    return slot.entry;
  } catch (...) {
    // Comparing may allocate and so may throw. The caller sees an ordinary miss and normalises the
    // schema itself.
    memo.unusable_ = true;
    return nullptr;
  }
}

// On a mismatch it leaves the stamp and the hit count alone, because the caller goes on to
// memo_lookup, which does its own counting.
std::shared_ptr<const SchemaMemoEntry> memo_lookup_recent(SchemaMemo& memo, const SchemaNormalizeOptions& options,
                                                          const Json& schema) {
  std::lock_guard lock(memo.mutex_);
  if (memo.unusable_ || !memo.recent_hash_) return nullptr;
  try {
    const auto found = memo.table_.find(*memo.recent_hash_);
    if (found == memo.table_.end()) return nullptr;
    SchemaMemo::Slot& slot = found->second;
    // Equal options and an equal schema have that slot's key: this is the hit the keyed lookup would make, counted
    // the same way.
    if (!(slot.options == options) || !memo_schemas_equal(slot.input, schema)) return nullptr;
    memo.bump_stamp();
    slot.last_used = memo.stamp_;
    ++memo.hits_;
    return slot.entry;
  } catch (...) {
    memo.unusable_ = true;
    return nullptr;
  }
}

// Sizing, measuring, comparing and copying are done before the lock is taken, so other threads
// wait only for the table update. `input` is moved from only when the slot is built; the early
// returns leave it intact.
void memo_insert(SchemaMemo& memo, const SchemaMemoKey& key, const SchemaNormalizeOptions& options, Json&& input,
                 const Json& normalized, const NormalizeOutcome& outcome) {
  std::shared_ptr<const SchemaMemoEntry> entry;
  std::uint64_t cost = 0;
  try {
    // Sized with a throwaway hasher: only the estimate is wanted.
    SipHasher13 sizer(0, 0);
    const auto normalized_size = hash_schema_value(sizer, normalized);
    if (!normalized_size) return;
    auto measure = measure_schema(normalized);
    if (!measure) return;
    cost = add_saturating(add_saturating(key.size, *normalized_size), kMemoSlotOverhead);
    // Refusing what could not fit even in an empty table is what lets the eviction loop below end
    // with enough room.
    if (memo.max_entries_ == 0 || cost > memo.max_memo_bytes_) return;
    const bool unchanged = memo_schemas_equal(input, normalized);
    entry = std::make_shared<const SchemaMemoEntry>(SchemaMemoEntry{normalized, *measure, outcome, unchanged});
  } catch (...) {
    // The table has not been touched yet, so the memo stays usable and only this result is lost.
    return;
  }

  std::lock_guard lock(memo.mutex_);
  if (memo.unusable_) return;
  try {
    // Another thread may have stored the same schema meanwhile, or a different one may share the
    // hash. emplace would keep the old slot, so it is removed and its cost given back first.
    if (const auto same = memo.table_.find(key.hash); same != memo.table_.end()) {
      memo.used_memo_bytes_ -= same->second.cost;
      memo.table_.erase(same);
    }
    // Evicts the slot with the lowest stamp, found by a full scan, until both limits hold. With
    // 16777000 bytes used and a limit of 16777216, a cost of 2068 forces at least one out.
    // Requests still holding an evicted entry keep it alive through their shared pointer.
    while (!memo.table_.empty() && (memo.table_.size() >= memo.max_entries_ ||
                                    add_saturating(memo.used_memo_bytes_, cost) > memo.max_memo_bytes_)) {
      auto oldest = memo.table_.begin();
      for (auto it = memo.table_.begin(); it != memo.table_.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      memo.used_memo_bytes_ -= oldest->second.cost;
      memo.table_.erase(oldest);
    }
    memo.bump_stamp();
    memo.table_.emplace(key.hash, SchemaMemo::Slot{std::move(input), options, memo.stamp_, cost, std::move(entry)});
    memo.used_memo_bytes_ += cost;
    memo.recent_hash_ = key.hash;
  } catch (...) {
    // The byte count and the table may no longer agree here, so the memo is not used again.
    memo.unusable_ = true;
  }
}

// Compares pairs from an explicit stack and stops at the first difference. The order in which
// pairs are visited does not affect the answer.
bool memo_schemas_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> stack;
  stack.reserve(64);
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    const auto [left, right] = stack.back();
    stack.pop_back();
    if (left->type() != right->type()) return false;
    switch (left->type()) {
      case Json::value_t::null: break;
      case Json::value_t::boolean:
        if (left->get<bool>() != right->get<bool>()) return false;
        break;
      case Json::value_t::number_integer:
        if (left->get<std::int64_t>() != right->get<std::int64_t>()) return false;
        break;
      case Json::value_t::number_unsigned:
        if (left->get<std::uint64_t>() != right->get<std::uint64_t>()) return false;
        break;
      case Json::value_t::number_float:
        // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself, neither of which ==
        // on doubles would do.
        if (std::bit_cast<std::uint64_t>(left->get<double>()) != std::bit_cast<std::uint64_t>(right->get<double>())) {
          return false;
        }
        break;
      case Json::value_t::string:
        if (left->get_ref<const std::string&>() != right->get_ref<const std::string&>()) return false;
        break;
      // The containers themselves, walked without the value's own iterators.
      case Json::value_t::array: {
        const auto& l = left->get_ref<const Json::array_t&>();
        const auto& r = right->get_ref<const Json::array_t&>();
        if (l.size() != r.size()) return false;
        for (std::size_t i = 0; i < l.size(); ++i) stack.emplace_back(&l[i], &r[i]);
        break;
      }
      case Json::value_t::object: {
        const auto& l = left->get_ref<const Json::object_t&>();
        const auto& r = right->get_ref<const Json::object_t&>();
        if (l.size() != r.size()) return false;
        // Equal sizes were checked above, so the end of one side is enough to stop both iterators.
        for (auto i = l.begin(), j = r.begin(); i != l.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          stack.emplace_back(&i->second, &j->second);
        }
        break;
      }
      default:
        if (*left != *right) return false;
        break;
    }
  }
  return true;
}

}  // namespace corvane::schema
