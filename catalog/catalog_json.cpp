/*
 * Parses catalogue text into a JSON tree while a callback adds up its estimated cost. The parser
 * calls back at each container start, key and scalar, and crossing a limit throws a private type
 * that unwinds the parse and becomes an empty result, just like malformed text.
 */
#include "catalog/catalog_json.hpp"

namespace corvane::catalog {
namespace {

// The catalogue budget: nesting depth, values and estimated bytes.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxNodes = 262'144;
constexpr std::size_t kMaxBytes = 134'217'728;

struct BudgetExceeded {};

}  // namespace

std::optional<nlohmann::json> parse_catalog_json(std::string_view text) {
  using nlohmann::json;
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  // Charged while the value is built, so an oversized document is refused partway through.
  json::parser_callback_t charge = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Depth is 0 for the outermost container, so 127 nested levels pass and the 128th is
        // refused.
        if (static_cast<std::size_t>(depth) + 1 >= kMaxDepth) throw BudgetExceeded{};
        ++nodes;
        bytes += event == json::parse_event_t::array_start ? 32 + 128 : 32;
        break;
      case json::parse_event_t::key:
        bytes += 80 + (parsed.is_string() ? parsed.get_ref<const std::string&>().size() : 0);
        break;
      case json::parse_event_t::value:
        if (!parsed.is_array() && !parsed.is_object()) {
          ++nodes;
          // For {"a":"xyz"} the charges are 32 for the object, 81 for the key and 67 for the
          // value: 180 bytes and 2 nodes.
          bytes += 32 + 32 + (parsed.is_string() ? parsed.get_ref<const std::string&>().size() : 0);
        }
        break;
      default: break;
    }
    if (nodes > kMaxNodes || bytes > kMaxBytes) throw BudgetExceeded{};
    return true;
  };
  try {
    // Turning exceptions off covers syntax errors only, which yield a discarded value; what the
    // callback throws still passes through.
    json value = json::parse(text.begin(), text.end(), charge, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const BudgetExceeded&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvane::catalog
