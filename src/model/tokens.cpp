/*
 * Reads and writes account tokens through one member table. The codec is private to this file, so
 * the reader names it explicitly instead of relying on a json::Codec specialisation.
 */
#include "model/tokens.hpp"

#include "json/record.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;
using json::WhenAbsent;

// `write_null` keeps every member in the output: with only an access token set, the other four are
// still written, as null. The order also fixes the positions of the array form.
constexpr std::array kTokensMembers = {
    member<&Tokens::access_token>("access_token", Presence::required),
    member<&Tokens::refresh_token>("refresh_token", Presence::defaulted, WhenAbsent::write_null),
    member<&Tokens::id_token>("id_token", Presence::defaulted, WhenAbsent::write_null),
    member<&Tokens::expires_at>("expires_at", Presence::defaulted, WhenAbsent::write_null),
    member<&Tokens::account_id>("account_id", Presence::defaulted, WhenAbsent::write_null),
};

constexpr json::RecordMapping<Tokens> kTokensMapping{.name = "Tokens", .members = kTokensMembers};
static_assert(json::record_mapping_is_valid(kTokensMapping));

using TokensCodec = json::RecordCodec<Tokens, kTokensMapping>;

}  // namespace

std::expected<Tokens, json::JsonError> tokens_from_json(nlohmann::json value) {
  return json::read_value_as<Tokens, TokensCodec>(value);
}

nlohmann::json tokens_to_json(const Tokens& tokens) { return json::write_record(kTokensMapping, tokens); }

}  // namespace corvane::model
