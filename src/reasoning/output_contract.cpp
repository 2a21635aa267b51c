/*
 * Turns a chat request into an OutputContract: the request to send on, the way structured output
 * and tools are to be produced, and the schemas and validators that go with them.
 * build_output_contract looks up the model's capabilities and hands over to
 * contract_from_capabilities, which draws on one schema budget from start to end and stops at the
 * first error. The remaining functions serve answers and failures: they test whether a contract
 * applies and whether a completion finished, rewrite error texts, add up usage, and recast a whole
 * completion as a stream chunk.
 */
#include "reasoning/output_contract.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <string_view>
#include <utility>

#include "catalog/global.hpp"
#include "catalog/lookup.hpp"
#include "catalog/snapshot_memo.hpp"
#include "json/lookup.hpp"
#include "json/pointer.hpp"
#include "json/write.hpp"
#include "model/chat_request.hpp"
#include "model/shim_cache.hpp"
#include "model/usage.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/normalize.hpp"

namespace corvane::reasoning {

// Member names as views: a map search then compares lengths and bytes inline.
using namespace std::string_view_literals;

using Json = nlohmann::json;
using gateway::GatewayError;

namespace {

GatewayError contract_request_error(std::string_view text) { return GatewayError::provider_error(400, std::string(text)); }

bool response_format_type_is(const Json& request, std::string_view type) {
  const Json* format = json::object_member(request, "response_format");
  return format != nullptr && json::type_is(*format, type);
}

// A null `required`, as a schema without that array gives, lists nothing, so each of its
// properties counts as optional. Entries that are not strings are passed over, because get_ref
// would throw on them.
bool listed_as_required(const Json* required, std::string_view name) {
  if (required == nullptr) return false;
  return std::any_of(required->begin(), required->end(), [&](const Json& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == name;
  });
}

// Some element of `tools` is named `name`, at its top level or under `function`.
bool declares_tool(const Json& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const Json& tool) {
    const std::string* own = json::text_member(tool, "name");
    if (own != nullptr && *own == name) return true;
    // A different top-level name does not settle the matter: the nested one can still match.
    const Json* function = json::object_member(tool, "function");
    const std::string* nested = function != nullptr ? json::text_member(*function, "name") : nullptr;
    return nested != nullptr && *nested == name;
  });
}

// The capabilities of "provider/model" in `snapshot`; all "unknown" when it has no such model.
catalog::ModelCapabilities snapshot_capabilities(std::shared_ptr<const catalog::CatalogSnapshot> snapshot,
                                                 std::string_view provider, std::string_view model) {
  // One memo per thread, so lookups share nothing between threads. The snapshot goes into the
  // lookup beside the two names.
  thread_local catalog::SnapshotMemo<catalog::ModelCapabilities> memo;
  if (const auto* kept = memo.find(snapshot, provider, model)) return *kept;
  catalog::ModelCapabilities capabilities;
  std::string key;
  key.reserve(provider.size() + 1 + model.size());
  key.append(provider).append("/").append(model);
  if (const catalog::CatalogModel* entry = catalog::snapshot_resolve(*snapshot, key)) {
    // Copied out before the snapshot is moved into the memo below, so nothing depends on `entry`
    // after that. A model that was not found is kept too, with the default capabilities.
    capabilities = entry->capabilities;
  }
  return memo.keep(std::move(snapshot), provider, model, capabilities);
}

}  // namespace

// Binary search, so `members` must be sorted by name. build_optional_null_tree gets that order
// from the JSON object, which iterates its keys sorted; appending a member out of order would make
// lookups miss. The returned pointer is good only while `members` stays unchanged.
const OptionalNullTree::Member* OptionalNullTree::member(std::string_view name) const {
  const auto found = std::lower_bound(members.begin(), members.end(), name,
                                      [](const Member& held, std::string_view wanted) { return held.name < wanted; });
  // lower_bound yields the first name not less than the wanted one: looking for "b" among "a" and
  // "c" lands on "c", so the name has to be compared as well.
  if (found == members.end() || found->name != name) return nullptr;
  return &*found;
}

std::expected<OutputContract, GatewayError> build_output_contract(std::string_view provider, std::string_view model,
                                                                 model::WireFormat wire, Json request) {
  const auto& handle = catalog::catalog_global();
  if (!handle) return std::unexpected(contract_request_error("model catalog configuration is invalid"));
  catalog::ModelCapabilities capabilities;
  std::shared_ptr<const catalog::CatalogSnapshot> snapshot = catalog::handle_snapshot(*handle);
  // snapshot_capabilities dereferences the snapshot, hence the test. Without a snapshot the
  // request goes on with default capabilities instead of failing.
  if (snapshot) capabilities = snapshot_capabilities(std::move(snapshot), provider, model);
  return contract_from_capabilities(wire, std::move(request), capabilities);
}

// Mirrors the nesting of `properties` and `items` and marks the optional properties whose own
// schema rejects null. With nothing required, {"a": {"type": "string"}, "b": {"type": ["string",
// "null"]}} gives drop_null true for "a" and false for "b". A schema with both `properties` and
// `items` is treated as an object, and one with neither yields a tree of the default kind.
std::expected<OptionalNullTree, GatewayError> build_optional_null_tree(const Json& schema,
                                                                      schema::RequestSchemaBudget& budget) {
  OptionalNullTree tree;
  if (const Json* properties = json::object_member(schema, "properties"); properties != nullptr &&
                                                                          properties->is_object()) {
    tree.kind = OptionalNullTree::Kind::Object;
    const Json* required = json::array_member(schema, "required");
    tree.members.reserve(properties->size());
    for (const auto& [name, property] : properties->items()) {
      OptionalNullTree::Member member;
      member.name = name;
      // A required property keeps its null and costs no validator; for the others the charge comes
      // before the compile, so an exhausted budget ends the walk first.
      if (!listed_as_required(required, name)) {
        if (auto charged = schema::charge_schema_validator(budget, property); !charged) {
          return std::unexpected(std::move(charged.error()));
        }
        // A property schema that cannot stand alone (a reference into the whole document, say) keeps its nulls.
        if (auto compiled = schema::compile_schema_validator(property)) member.drop_null = !compiled->is_valid(nullptr);
      }
      // Required properties are descended into as well, since optional ones may sit deeper inside
      // them.
      auto child = build_optional_null_tree(property, budget);
      if (!child) return std::unexpected(std::move(child.error()));
      member.tree = std::move(*child);
      tree.members.push_back(std::move(member));
    }
    return tree;
  }
  if (const Json* items = json::object_member(schema, "items"); items != nullptr && items->is_object()) {
    auto child = build_optional_null_tree(*items, budget);
    if (!child) return std::unexpected(std::move(child.error()));
    tree.kind = OptionalNullTree::Kind::Array;
    // `item` holds a single tree that stands for all elements of the array.
    tree.item.push_back(std::move(*child));
  }
  return tree;
}

// The stages build on each other: the response schema may still change structured_mode, and the
// charges after the tools read the final mode and the collected tools. Moving a stage changes what
// is charged and which error is reported first.
std::expected<OutputContract, GatewayError> contract_from_capabilities(model::WireFormat wire, Json request,
                                                                      const catalog::ModelCapabilities& capabilities) {
  using catalog::Support;
  if (!request.is_object()) return std::unexpected(contract_request_error("request must be an object"));

  schema::RequestSchemaBudget budget;
  // A plain request holds no schema to charge.
  if (!model::is_plain_chat_request(request)) {
    if (auto charged = schema::charge_request_schemas(budget, request, 3); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }

  // Decided before the request is moved and its format rewritten; afterwards the type would read
  // "json_schema".
  const bool json_object = response_format_type_is(request, "json_object");
  if (json_object) {
    // The request carries no schema for this format, so the one written into it below is charged
    // here by hand.
    const Json object_schema = Json{{"type", "object"}};
    for (int pass = 0; pass < 3; ++pass) {
      if (auto charged = schema::measure_and_charge_schema(budget, object_schema); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
    }
  }
  OutputContract contract;
  contract.wire = wire;
  contract.request = std::move(request);
  // `request` has been moved from; from here on the request is read and changed through `copy`.
  Json& copy = contract.request;
  if (json_object) {
    // From here a json_object request is an ordinary non-strict json_schema request, so the schema
    // branch further down handles both and finds a schema in place.
    copy["response_format"] =
        Json{{"type", "json_schema"}, {"json_schema", Json{{"schema", Json{{"type", "object"}}}, {"strict", false}}}};
  }

  model::ShimConfig config;
  if (const auto shim = copy.find("x-shim"sv); shim != copy.end()) {
    auto read = model::shim_config_from_json(*shim);
    if (!read) return std::unexpected(contract_request_error("invalid x-shim configuration"));
    config = *read;
  }
  switch (config.structured_output) {
    case model::StructuredOutput::native: contract.structured_mode = StructuredMode::native; break;
    case model::StructuredOutput::forced_tool: contract.structured_mode = StructuredMode::forced_tool; break;
    case model::StructuredOutput::prompt: contract.structured_mode = StructuredMode::prompt; break;
    case model::StructuredOutput::automatic:
      // Native output needs known support. A forced tool needs tools known to be supported and
      // forced choice not known to be missing. With everything unknown the result is prompt; with
      // tools supported and the other two unknown it is forced_tool.
      if (capabilities.structured_output == Support::supported) {
        contract.structured_mode = StructuredMode::native;
      } else if (capabilities.tools != Support::supported || capabilities.forced_tool_choice == Support::unsupported) {
        contract.structured_mode = StructuredMode::prompt;
      } else {
        contract.structured_mode = StructuredMode::forced_tool;
      }
      break;
  }
  switch (config.tool_calling) {
    case model::ToolCalling::prompt: contract.tools_emulated = true; break;
    case model::ToolCalling::native: contract.tools_emulated = false; break;
    // Unknown tool support counts as native here, while the automatic choice above falls back to
    // prompt on it.
    case model::ToolCalling::automatic: contract.tools_emulated = capabilities.tools == Support::unsupported; break;
  }
  contract.reasoning_capture = config.reasoning_capture == model::ReasoningCapture::forced_tool;
  // Capture stays on even where the think tool cannot be used. Unknown support is enough for the
  // tool; only known lack of support rules it out.
  contract.think_tool = contract.reasoning_capture && capabilities.tools != Support::unsupported &&
                        capabilities.forced_tool_choice != Support::unsupported;
  contract.reasoning_unsupported = capabilities.reasoning == Support::unsupported;

  if (response_format_type_is(copy, "json_schema")) {
    const Json* given = json::evaluate_json_pointer(copy, "/response_format/json_schema/schema");
    if (given == nullptr) {
      return std::unexpected(contract_request_error("response_format.json_schema.schema is required"));
    }
    // Charged before the copy is taken, so a schema over budget fails first. `given` points into
    // `copy`, while client_schema is independent of it.
    if (auto charged = schema::measure_and_charge_schema(budget, *given); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    Json client_schema = *given;
    if (auto charged = schema::charge_schema_validator(budget, client_schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    // Compiled from the schema as the client wrote it, not from either normalized form, so
    // validation follows the client's own rules.
    auto validator = schema::compile_request_validator(client_schema);
    if (!validator) return std::unexpected(std::move(validator.error()));
    if (auto charged = schema::measure_and_charge_schema(budget, client_schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }

    // Normalized in place and used only to build the null tree; client_schema has to stay
    // untouched for the target form and for the contract.
    Json neutral = client_schema;
    schema::SchemaNormalizeOptions options;
    options.max_depth = schema::kNormalizeMaxDepth;
    options.max_nodes = schema::kNormalizeMaxNodes;
    options.max_bytes = schema::kNormalizeMaxBytes;
    options.target = schema::SchemaTarget::Neutral;
    options.strict = false;
    if (auto normalized = schema::normalize_schema_cached(options, neutral, &budget); !normalized) {
      return std::unexpected(std::move(normalized.error()));
    }
    auto null_tree = build_optional_null_tree(neutral, budget);
    if (!null_tree) return std::unexpected(std::move(null_tree.error()));

    // The schema was found under it, so `json_schema` is there.
    const bool strict =
        response_schema_strict(wire, *json::evaluate_json_pointer(copy, "/response_format/json_schema"));
    auto target = schema::normalize_response_schema(schema::schema_target_for_wire(wire), client_schema, strict,
                                                    &budget);
    if (!target) return std::unexpected(std::move(target.error()));

    // Only the automatic setting gives way when the target schema fell back; a mode the client
    // chose explicitly stands.
    if (config.structured_output == model::StructuredOutput::automatic && target->fell_back) {
      contract.structured_mode = StructuredMode::prompt;
    }
    // The locals are moved from here, so later steps must read the schema through
    // contract.response.
    contract.response.emplace(ResponseContract{.null_tree = std::move(*null_tree),
                                               .target_schema = std::move(target->schema),
                                               .changed = target->changed,
                                               .schema_fallback = target->fell_back,
                                               .strict = target->strict,
                                               .wrapped = target->wrapped,
                                               .client_schema = std::move(client_schema),
                                               .validator = std::move(*validator)});
  }

  // With native tools and no capture, contract.tools stays empty and the tool definitions are not
  // checked here.
  if (contract.reasoning_capture || contract.tools_emulated) {
    if (const auto tools = copy.find("tools"sv); tools != copy.end()) {
      if (!tools->is_array()) return std::unexpected(contract_request_error("tools must be an array"));
      for (const Json& tool : *tools) {
        const Json* function = json::object_member(tool, "function");
        // Accepts the nested form {"function": {"name": ...}} as well as a flat {"name": ...}.
        const Json& definition = function != nullptr ? *function : tool;
        const std::string* name = json::nonempty_text_member(definition, "name");
        if (name == nullptr) return std::unexpected(contract_request_error("tool name is required"));
        // A tool without a schema accepts any object. `parameters` wins over `inputSchema` when
        // both are given.
        Json tool_schema = Json{{"type", "object"}};
        if (const Json* parameters = json::object_member(definition, "parameters")) {
          tool_schema = *parameters;
        } else if (const Json* input_schema = json::object_member(definition, "inputSchema")) {
          tool_schema = *input_schema;
        }
        if (auto charged = schema::measure_and_charge_schema(budget, tool_schema); !charged) {
          return std::unexpected(std::move(charged.error()));
        }
        if (auto charged = schema::charge_schema_validator(budget, tool_schema); !charged) {
          return std::unexpected(std::move(charged.error()));
        }
        auto validator = schema::compile_request_validator(tool_schema);
        if (!validator) return std::unexpected(std::move(validator.error()));
        // try_emplace leaves an existing entry alone and reports it, so a second tool called
        // "search" fails the whole request instead of replacing the first.
        const bool inserted =
            contract.tools.try_emplace(*name, ToolContract{std::move(tool_schema), std::move(*validator)}).second;
        if (!inserted) return std::unexpected(contract_request_error("tool names must be unique"));
      }
    }
  }

  // A further charge for each collected tool, with nothing compiled. Tools that passed one by one
  // can still exceed the budget together here.
  for (const auto& [name, tool] : contract.tools) {
    if (auto charged = schema::measure_and_charge_schema(budget, tool.schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    if (auto charged = schema::charge_validator_bytes(budget, tool.schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  // Native and forced_tool modes skip this charge unless capture or tool emulation is on.
  if (contract.response && (contract.structured_mode == StructuredMode::prompt || contract.reasoning_capture ||
                            contract.tools_emulated)) {
    if (auto charged = schema::charge_validator_bytes(budget, contract.response->client_schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  if (contract.think_tool) {
    // Built only to be charged; the contract itself records just the think_tool flag.
    const Json think_schema =
        Json{{"type", "object"}, {"properties", Json{{"text", Json{{"type", "string"}}}}}};
    if (auto charged = schema::measure_and_charge_schema(budget, think_schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }

  std::string forced = contract.reasoning_capture ? "think" : "final_output";
  // The target schema is charged once more only when final_output is to be forced: capture and
  // emulated tools both rule that out.
  if (!contract.reasoning_capture && contract.response && contract.structured_mode == StructuredMode::forced_tool &&
      !(contract.tools_emulated && !contract.tools.empty())) {
    if (auto charged = schema::measure_and_charge_schema(budget, contract.response->target_schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  // Reads the request's own list, because contract.tools is empty for native tools. If the client
  // declares "think" and "think_", the name becomes "think__"; the loop ends because each try is
  // longer and the list is finite.
  if (const Json* declared = json::array_member(copy, "tools")) {
    while (declares_tool(*declared, forced)) forced += '_';
  }
  contract.forced_tool_name = std::move(forced);
  return contract;
}

// Emulation counts only when there are tools to emulate, so a plain request to a model without
// tools stays inactive.
bool contract_is_active(const OutputContract& contract) {
  return contract.response.has_value() || contract.reasoning_capture ||
         (contract.tools_emulated && !contract.tools.empty()) || static_cast<bool>(contract.check);
}

// Finish reasons "stop" and "tool_calls" count as complete; "length", a null or a missing reason
// does not. One unfinished choice makes the whole answer incomplete, while an empty `choices`
// array passes.
bool all_choices_completed(const Json& completion) {
  if (!completion.is_object()) return false;
  const auto choices = completion.find("choices"sv);
  if (choices == completion.end() || !choices->is_array()) return false;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return false;
    const auto finish = choice.find("finish_reason"sv);
    if (finish == choice.end() || !finish->is_string()) return false;
    const auto& reason = finish->get_ref<const std::string&>();
    if (reason != "stop" && reason != "tool_calls") return false;
  }
  return true;
}

GatewayError contract_failure_error(const OutputContract& contract, GatewayError error) {
  if (!contract_is_active(contract)) return error;
  // Only the text is replaced, so kind and the other fields still tell the caller what failed.
  // Errors of other kinds keep their text.
  if (error.kind == GatewayError::Kind::ProviderError || error.kind == GatewayError::Kind::Stream) {
    error.text = std::string(kContractFailedText);
  }
  return error;
}

// Status 502, unlike the 400 of contract_request_error: the request was acceptable, the answer was
// not.
GatewayError contract_unsatisfied_error() { return GatewayError::provider_error(502, std::string(kContractUnsatisfiedText)); }

bool completion_has_usage(const Json& completion) {
  const Json* usage = json::object_member(completion, "usage");
  return usage != nullptr && usage->is_object();
}

// Adds one completion's usage to a running total. `total` becomes an object even when the
// completion has no usage, and members not handled below are ignored.
void merge_usage(Json& total, const Json& completion) {
  if (!total.is_object()) total = Json::object();
  const Json* usage = json::object_member(completion, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  static constexpr std::string_view kCounters[] = {"prompt_tokens",         "completion_tokens",  "total_tokens",
                                                   "cache_read_tokens",     "cache_write_tokens", "uncached_input_tokens",
                                                   "reasoning_tokens"};
  const auto non_negative = [](const Json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Integers built in code may be stored as signed, so both forms are read. -1 and 3.0 give
    // nothing and are skipped.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  // One pass over the usage members, in name order: each total member is found or made with one search, and a
  // total that starts empty is filled from its end without searching at all. A new member reads as null below.
  auto& sums = total.get_ref<Json::object_t&>();
  // The end position is only a hint: an existing member is still found and a new one still lands
  // in order. Call this only once the value is accepted, or a null member stays behind in the
  // total.
  const auto slot = [&sums](const std::string& name) -> Json& { return sums.try_emplace(sums.end(), name)->second; };
  for (const auto& [key, value] : usage->get_ref<const Json::object_t&>()) {
    const std::string_view name = key;
    if (name == "cost") {
      if (!value.is_number()) continue;
      const double add = value.get<double>();
      if (!std::isfinite(add) || add < 0.0) continue;
      Json& held = slot(key);
      // A held 0.25 plus 0.5 gives 0.75; a new or non-numeric member counts as 0.
      held = (held.is_number() ? held.get<double>() : 0.0) + add;
    } else if (name == "is_byok") {
      if (!value.is_boolean()) continue;
      // Not a sum: the latest completion that reports the flag decides.
      slot(key) = value.get<bool>();
    } else if (std::ranges::find(kCounters, name) != std::end(kCounters)) {
      const auto add = non_negative(value);
      if (!add) continue;
      Json& held = slot(key);
      const auto before = non_negative(held);
      // A held 10 and a reported 5 give 15, and a sum too large for 64 bits stops at the limit
      // instead of wrapping. A held value that is no valid count is replaced.
      held = before ? model::add_saturating(*before, *add) : *add;
    }
  }
}

// Yields exactly one item. Anything but an object is serialized as it is, and a choice without
// `message` keeps its form.
std::vector<std::string> completion_to_chunk(Json completion) {
  if (completion.is_object()) {
    completion["object"] = "chat.completion.chunk";
    if (const auto choices = completion.find("choices"sv); choices != completion.end() && choices->is_array()) {
      for (auto& choice : *choices) {
        if (!choice.is_object()) continue;
        const auto message = choice.find("message"sv);
        if (message == choice.end()) continue;
        // Moved out before the erase, which destroys the member and invalidates `message`.
        Json delta = std::move(*message);
        choice.erase("message");
        choice["delta"] = std::move(delta);
      }
    }
  }
  std::vector<std::string> items;
  items.push_back(json::to_json_string(completion));
  return items;
}

}  // namespace corvane::reasoning
