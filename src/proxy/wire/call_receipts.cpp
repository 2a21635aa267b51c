/*
 * Decides which form of an echoed tool call goes into the converted history, and builds the JSON
 * forms and tokens used for receipts. verify_call_receipt looks the call up by its id; if a
 * receipt is found, the stored call and the echo both pass through call_comparison_form and must
 * agree, and the stored one is returned. If none is found, an id of the gateway's own form is
 * refused, while a foreign call is reduced by client_tool_call.
 */
#include "proxy/wire/call_receipts.hpp"

#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/strict_equal.hpp"
#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "streaming/toolcall/owned_calls.hpp"

namespace corvane::proxy::wire {
namespace {

using corvane::json::member_or_null;
using corvane::json::object_member;
using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The result can refer into `call`, so it must not outlive it.
const json& function_member(const json& call, std::string_view name) {
  return member_or_null(member_or_null(call, "function"), name);
}

bool is_owned(const json& id) {
  // The type test has to come first, since get_ref throws on a value that is not a string.
  return id.is_string() && streaming::toolcall::is_owned_call_id(id.get_ref<const std::string&>());
}

}  // namespace

// Absent members are written as null, so {"content":"hi"} and {"content":"hi","reasoning":null}
// give the same identity.
json reasoning_receipt_identity(const json& message) {
  json identity = json::object();
  for (std::string_view name :
       {"content", "reasoning", "reasoning_content", "reasoning_details", "thinking_blocks"}) {
    identity[std::string(name)] = member_or_null(message, name);
  }
  return identity;
}

std::string reasoning_block_token(const json& block) {
  std::string digest = platform::sha256_hex(corvane::json::to_json_string(block));
  // Returned without the prefix, so a caller can test for failure with empty().
  if (digest.empty()) return digest;
  return "cvr_" + digest;
}

json client_tool_call(const json& call) {
  json function = json::object();
  function["name"] = function_member(call, "name");
  function["arguments"] = function_member(call, "arguments");
  json out = json::object();
  out["id"] = member_or_null(call, "id");
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

std::expected<json, std::string> call_comparison_form(const json& call) {
  const json& text = function_member(call, "arguments");
  if (!text.is_string()) return refuse(kArgumentsNotText);
  // Comparing parsed values makes spacing irrelevant: {"a": 1} and {"a":1} give the same form. The
  // parse is bounded because the text comes from the client.
  auto arguments = corvane::json::json_from_str_bounded(text.get_ref<const std::string&>(),
                                                        corvane::json::REQUEST_JSON_BUDGET);
  if (!arguments) {
    return refuse(arguments.error().exceeds_complexity_limit() ? kArgumentsTooComplex : kArgumentsInvalid);
  }
  json form = json::object();
  form["id"] = member_or_null(call, "id");
  form["name"] = function_member(call, "name");
  form["arguments"] = std::move(*arguments);
  return form;
}

std::expected<json, std::string> verify_call_receipt(const json& call, receipts::ReceiptStoreState& store,
                                                     std::string_view scope, receipts::ReplayReadBudget& budget) {
  const json& id = member_or_null(call, "id");
  auto receipt = receipts::load_receipt(store, scope, kCallReceiptKind, id, &budget);
  if (!receipt) return refuse(receipts::receipt_error_text(receipt.error()));
  // The lookup worked but found nothing, which is distinct from the store error above.
  if (!*receipt) {
    if (is_owned(id)) return refuse(kOwnedCallWithoutReceipt);
    return client_tool_call(call);
  }
  auto issued = call_comparison_form(**receipt);
  if (!issued) return std::unexpected(std::move(issued.error()));
  auto echoed = call_comparison_form(call);
  if (!echoed) return std::unexpected(std::move(echoed.error()));
  // Clients that read numbers as doubles send back 2 for 2.0 and round integers past 2^53; the issued call
  // replaces what they sent, so the upstream still gets the original numbers.
  if (!corvane::json::json_equal_as_doubles(*issued, *echoed)) return refuse(kIssuedCallModified);
  // The whole stored call is returned, not its comparison form, so the arguments stay text as
  // issued. Members of the echo that were not compared are dropped with it.
  return std::move(**receipt);
}

}  // namespace corvane::proxy::wire
