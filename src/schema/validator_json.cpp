/*
 * Gives JSON values equality, numeric order, a divisibility test and duplicate detection. Equality
 * and hashing share one widening of numbers to long double, while is_multiple_of treats integer
 * pairs apart and uses doubles for the rest. find_duplicate compares short arrays pair by pair;
 * longer ones are grouped by hash_value first, and json_equal decides within a group. A change to
 * what json_equal accepts therefore needs a matching change in hash_value.
 */
#include "schema/validator_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::schema::detail {
namespace {

using nlohmann::json;

// long double holds every int64, uint64 and double exactly on the platforms we build for.
static_assert(std::numeric_limits<long double>::digits >= 64);

long double as_long_double(const json& v) {
  // The unsigned test comes first because is_number_integer is true for unsigned values too; read
  // as int64, 18446744073709551615 would become -1.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// Consistent with json_equal: equal values hash equally.
std::size_t hash_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return 0x1234;
    case json::value_t::boolean: return v.get<bool>() ? 0x55 : 0x66;
    case json::value_t::string: return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Adding 0.0 turns -0.0 into 0.0, as the two compare equal and must hash alike. Distinct
      // integers that round to one double, such as 9007199254740992 and 9007199254740993, merely
      // share a hash; json_equal still tells them apart.
      const double d = static_cast<double>(as_long_double(v)) + 0.0;
      return std::hash<double>{}(d);
    }
    case json::value_t::array: {
      std::size_t h = 0x77;
      for (const auto& e : v) h = mix(h, hash_value(e));
      return h;
    }
    case json::value_t::object: {
      std::size_t h = 0x99;
      for (auto it = v.begin(); it != v.end(); ++it) {
        h = mix(h, std::hash<std::string>{}(it.key()));
        h = mix(h, hash_value(it.value()));
      }
      return h;
    }
    default: return 0;
  }
}

}  // namespace

int compare_numbers(const json& a, const json& b) {
  const long double x = as_long_double(a);
  const long double y = as_long_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool json_equal(const json& a, const json& b) {
  // Comes before the type check, which 1 and 1.0 would fail because they are stored as different
  // types.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both are kept sorted by name, so equal objects line up member by member.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !json_equal(i.value(), j.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool is_multiple_of(const json& value, const json& divisor) {
  const bool int_value = value.is_number_integer();  // true for unsigned too
  if (int_value && divisor.is_number_integer()) {
    std::uint64_t d = divisor.is_number_unsigned() ? divisor.get<std::uint64_t>()
                                                   : static_cast<std::uint64_t>(divisor.get<std::int64_t>());
    if (d == 0) return false;
    std::uint64_t magnitude;
    if (value.is_number_unsigned()) {
      magnitude = value.get<std::uint64_t>();
    } else {
      const std::int64_t i = value.get<std::int64_t>();
      // Negating the lowest int64 directly would overflow. For -9223372036854775808, -(i + 1) is
      // 9223372036854775807, and adding 1 as unsigned gives 9223372036854775808.
      magnitude = i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
    }
    return magnitude % d == 0;
  }
  const double x = static_cast<double>(as_long_double(value));
  const double d = static_cast<double>(as_long_double(divisor));
  if (!(d > 0) || !std::isfinite(x)) return false;
  if (std::floor(d) == d && std::floor(x) == x) return std::fmod(x, d) == 0;
  const double q = x / d;
  if (!std::isfinite(q)) {
    // Too large to divide; fmod is exact.
    return std::fmod(x, d) == 0;
  }
  const double nearest = std::nearbyint(q);
  // For 0.3 and 0.1, q is 2.9999999999999996 and nearest is 3, a gap of about 4e-16 that passes.
  // The relative part exceeds 1e-9 once q is above roughly a million, because the rounding error
  // of the quotient grows with q.
  const double tolerance = std::max(1e-9, std::fabs(q) * 4 * std::numeric_limits<double>::epsilon());
  return std::fabs(q - nearest) <= tolerance;
}

std::optional<std::pair<std::size_t, std::size_t>> find_duplicate(const json& array) {
  const std::size_t n = array.size();
  if (n < 2) return std::nullopt;
  if (n <= 16) {
    // The later index drives the outer loop, so the first hit already has the smallest later index
    // and, for it, the smallest earlier one.
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (json_equal(array[i], array[j])) return std::make_pair(i, j);
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::size_t, std::size_t>> hashed;  // (hash, index)
  hashed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) hashed.emplace_back(hash_value(array[i]), i);
  std::sort(hashed.begin(), hashed.end());
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && hashed[b].first == hashed[a].first) ++b;
    for (std::size_t j = a + 1; j < b; ++j) {
      for (std::size_t i = a; i < j; ++i) {
        if (!json_equal(array[hashed[i].second], array[hashed[j].second])) continue;
        auto pair = std::minmax(hashed[i].second, hashed[j].second);
        // Groups come in hash order, not array order, so a hit can't end the search. With equal
        // pairs (0, 9) and (3, 5), the second wins because 5 is less than 9, as in the short-array
        // loop.
        if (!best || pair.second < best->second || (pair.second == best->second && pair.first < best->first)) {
          best = std::make_pair(pair.first, pair.second);
        }
      }
    }
    a = b;
  }
  return best;
}

}  // namespace corvane::schema::detail
