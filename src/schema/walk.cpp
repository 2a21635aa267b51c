/*
 * Rewrites a JSON Schema recursively for one target and looks up the nodes that references name.
 * Walker::walk takes a node by value, charges it to the budgets, expands a "$ref", normalises
 * keywords, infers a type and drops what the target lacks before walk_subschemas descends into the
 * rest. A nested walk that gives nothing makes the enclosing ones give nothing too. WalkContext
 * carries the counters and the open references through the recursion, and resolve_schema_ref
 * depends on an index filled beforehand.
 */
#include "schema/walk.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/pointer.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "schema/node_rewrites.hpp"

namespace corvane::schema {

namespace {

using Json = nlohmann::json;

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view keyword) {
  return std::ranges::find(table, keyword) != table.end();
}

// Compares `amount` with the room left instead of adding first, since a wrapped sum would look
// small and slip under max_bytes. With 2 left and an amount of 5, the total stays at the maximum.
void charge(std::uint64_t& total, std::uint64_t amount) {
  total = amount > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + amount;
}

// The JSON type name used for type inference; nothing for arrays and objects.
std::optional<std::string_view> json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    default: return std::nullopt;
  }
}

bool is_string(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// Takes the member out of the object; nothing when absent.
std::optional<Json> take(Json& object, std::string_view key) {
  // A member whose value is null still gives an engaged optional, so callers can tell it from an
  // absent one.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Json value = std::move(*it);
  object.erase(it);
  return value;
}

// Every "%XX" decoded; nothing for a '%' without two hexadecimal digits or a result that is not UTF-8.
std::optional<std::string> percent_decode_strict(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist, so "%4" fails just as "%zz" does.
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 2;
  }
  if (!json::is_valid_utf8(out)) return std::nullopt;
  return out;
}

class Walker {
 public:
  explicit Walker(WalkContext& context) : ctx_(context), options_(context.options) {}

  std::optional<Json> walk(Json schema, std::uint64_t depth, const Url& base) {
    // Budget: counted before any work on the node.
    ++ctx_.nodes_visited;
    // A node exactly at either limit still passes. The count isn't given back on failure or on
    // return, so it measures total work, not the size of the result.
    if (ctx_.nodes_visited > options_.max_nodes || depth > options_.max_depth) return std::nullopt;

    if (schema.is_boolean()) {
      if (options_.strict || options_.target == SchemaTarget::Responses || options_.target == SchemaTarget::Gemini)
        return std::nullopt;
      return schema;
    }

    std::optional<Url> own_base;
    if (schema.is_object()) {
      if (const auto id = schema.find("$id"); id != schema.end() && id->is_string()) {
        auto parsed = Url::parse(id->get_ref<const std::string&>(), &base);
        if (!parsed) return std::nullopt;
        own_base = std::move(*parsed);
        // Relative references below this node resolve against the document its "$id" names, so a
        // fragment in the "$id" has no place in the base.
        own_base->clear_fragment();
      }
    }
    const Url& b = own_base ? *own_base : base;

    if (!schema.is_object()) return std::nullopt;
    Json& s = schema;

    // Keyword text is paid for before the node is edited or its children visited.
    for (const auto& [key, value] : s.items()) {
      if (in_table(UNCHARGED_KEYWORDS, key)) continue;
      charge(ctx_.bytes_charged, key.size());
      charge(ctx_.bytes_charged, json::json_text_length(value));
    }
    if (ctx_.bytes_charged > options_.max_bytes) return std::nullopt;

    for (const auto& [snake, camel] : SNAKE_CASE_ALIASES) {
      // Done before the steps below, which look for the camelCase names only.
      if (auto value = take(s, snake)) s[std::string(camel)] = std::move(*value);
    }

    // Leaves early with the remaining members as siblings. They get the steps below when
    // expand_target walks them merged with the target.
    if (auto ref = take(s, "$ref")) return expand_reference(std::move(s), *ref, depth, b);

    s.erase("$defs");
    s.erase("definitions");
    if (s.contains("$schema")) {
      if (options_.target == SchemaTarget::Neutral) {
        s["$schema"] = std::string(kDraft2020MetaSchema);
      } else {
        s.erase("$schema");
      }
    }
    s.erase("$id");
    s.erase("$anchor");
    s.erase("$comment");

    if (const auto items = s.find("items"); items != s.end() && items->is_array()) {
      // Upgrades the older tuple form: "items": [A, B] with "additionalItems": false becomes
      // "prefixItems": [A, B] with "items": false. The array is moved out before the erase, which
      // invalidates the iterator.
      Json tuple = std::move(*items);
      s.erase(items);
      s["prefixItems"] = std::move(tuple);
      if (auto additional = take(s, "additionalItems")) s["items"] = std::move(*additional);
    } else {
      s.erase("additionalItems");
    }

    if (auto dependencies = take(s, "dependencies")) {
      if (!dependencies->is_object()) return std::nullopt;
      for (auto& [name, value] : dependencies->items()) {
        const char* destination = value.is_array() ? "dependentRequired" : "dependentSchemas";
        // Indexing creates a null member when the keyword is absent, which the next line turns
        // into an object. An existing object is extended, and an entry of the same name is
        // replaced.
        auto& target = s[destination];
        if (target.is_null()) target = Json::object();
        if (!target.is_object()) return std::nullopt;
        target[name] = std::move(value);
      }
    }

    if ((options_.one_of_as_any_of || options_.strict) && s.contains("oneOf")) {
      Json one_of = *take(s, "oneOf");
      // One "anyOf" can't hold two independent choices. With both "anyOf": [A] and "oneOf": [B],
      // "allOf" gains {"anyOf": [A]} and {"anyOf": [B]}, so both must still hold. It then has at
      // least two members, and the single-member merge below leaves it alone.
      if (auto any_of = take(s, "anyOf")) {
        auto& all_of = s["allOf"];
        if (all_of.is_null()) all_of = Json::array();
        if (!all_of.is_array()) return std::nullopt;
        all_of.push_back(Json::object({{"anyOf", std::move(*any_of)}}));
        all_of.push_back(Json::object({{"anyOf", std::move(one_of)}}));
      } else {
        s["anyOf"] = std::move(one_of);
      }
    }

    if (const auto all_of = s.find("allOf"); all_of != s.end() && all_of->is_array() && all_of->size() == 1) {
      Json member = std::move((*all_of)[0]);
      s.erase(all_of);
      // The member is walked by itself and its keywords then replace the parent's of the same
      // name. What it brings in, such as "properties", is walked again with the parent's children
      // and counts against the budgets twice. A boolean member fails.
      auto walked = walk(std::move(member), depth + 1, b);
      if (!walked || !walked->is_object()) return std::nullopt;
      for (auto& [key, value] : walked->items()) s[key] = std::move(value);
    }

    // Must follow the merge, which may supply a type, and precede the dropping of keywords: Gemini
    // doesn't keep "const", yet a type can be inferred from it.
    if (!s.contains("type") && !infer_type(s)) return std::nullopt;

    std::vector<std::string> dropped;
    // Names are collected first because erasing members during the loop would invalidate its
    // iterator.
    for (const auto& [key, value] : s.items())
      if (!schema_keyword_kept(options_, key)) dropped.push_back(key);
    for (const auto& key : dropped) {
      Json value = *take(s, key);
      fold_constraint_into_description(s, key, value);
    }

    if (options_.rewrite_patterns) {
      if (const auto pattern = s.find("pattern"); pattern != s.end() && pattern->is_string()) {
        auto stripped = strip_lookaround(pattern->get_ref<const std::string&>());
        if (!stripped) return std::nullopt;
        if (*stripped != pattern->get_ref<const std::string&>()) {
          // The client's pattern is kept in the description.
          Json original = std::exchange(*pattern, Json(std::move(*stripped)));
          fold_constraint_into_description(s, "pattern", original);
        }
      }
    }

    // Runs before the split below, so under the Gemini style ["string", "null"] becomes a nullable
    // string instead of an "anyOf".
    if (options_.nullable_style == NullableStyle::Gemini) collapse_type_list(s);

    if (options_.strict || options_.target == SchemaTarget::Gemini) {
      // Returns at once because each branch goes through a full walk of its own.
      if (const auto type = s.find("type"); type != s.end() && type->is_array()) return split_type_list(s, depth, b);
    }

    std::set<std::string, std::less<>> required;
    if (const auto it = s.find("required"); it != s.end()) {
      if (!it->is_array()) return std::nullopt;
      for (const auto& name : *it) {
        if (!name.is_string()) return std::nullopt;
        required.insert(name.get<std::string>());
      }
    }

    // Children are rewritten before close_object, which inspects the finished properties and adds
    // null branches that need no walk.
    if (!walk_subschemas(s, depth, b)) return std::nullopt;

    if (const auto type = s.find("type"); type != s.end() && is_string(*type, "object") && !close_object(s, required))
      return std::nullopt;

    if (options_.target == SchemaTarget::Gemini) {
      if (collapse_nullable_any_of(s, options_.nullable_style == NullableStyle::Gemini)) return std::nullopt;
      // One value that isn't a string moves the whole "enum" into the description. Nulls that
      // collapse_type_list has already removed don't count: ["a", null] under type ["string",
      // "null"] arrives here as ["a"].
      if (const auto e = s.find("enum"); e != s.end() && e->is_array() &&
          std::ranges::any_of(*e, [](const Json& v) { return !v.is_string(); })) {
        Json value = *take(s, "enum");
        fold_constraint_into_description(s, "enum", value);
      }
    }
    return schema;
  }

 private:
  std::optional<Json> expand_reference(Json s, const Json& ref, std::uint64_t depth, const Url& base) {
    if (!ref.is_string()) return std::nullopt;
    auto uri = Url::parse(ref.get_ref<const std::string&>(), &base);
    if (!uri) return std::nullopt;
    const std::string key = uri->href();
    // The key is the resolved URL, so a relative and an absolute spelling of one target match. It
    // is erased after the expansion, so the same reference may occur twice side by side but not
    // inside its own expansion.
    if (!ctx_.expanding_refs.insert(key).second) return std::nullopt;  // a reference cycle
    auto result = expand_target(std::move(s), *uri, depth, base);
    ctx_.expanding_refs.erase(key);
    return result;
  }

  std::optional<Json> expand_target(Json siblings, const Url& uri, std::uint64_t depth, const Url& base) {
    auto target = resolve_schema_ref(ctx_.index, uri);
    if (!target) return std::nullopt;
    // The target is walked against its own base, then the siblings override it and the merged node
    // is walked against the referrer's base. A sibling "title" of "T" thus beats the target's "U".
    // The siblings' "$id" is removed first because `base` already reflects it.
    auto walked = walk(std::move(target->schema), depth + 1, *target->base);
    if (!walked || !walked->is_object()) return std::nullopt;
    siblings.erase("$id");
    for (auto& [key, value] : siblings.items()) (*walked)[key] = std::move(value);
    return walk(std::move(*walked), depth + 1, base);
  }

  // A missing "type" from "properties", "const" or "enum"; false means failure.
  bool infer_type(Json& s) {
    // The first of "properties", "const" and "enum" that is present decides. An "enum" of [1, 1.5]
    // mixes "integer" and "number", so it fails in strict mode and stays untyped otherwise. An
    // empty "enum" fails in both modes, while a schema with none of the three passes untyped.
    if (s.contains("properties")) {
      s["type"] = "object";
      return true;
    }
    if (const auto c = s.find("const"); c != s.end()) {
      if (const auto name = json_type_name(*c)) {
        s["type"] = std::string(*name);
        return true;
      }
      return !options_.strict;
    }
    if (const auto e = s.find("enum"); e != s.end() && e->is_array()) {
      if (e->empty()) return false;
      const auto name = json_type_name(e->front());
      if (!name || !enum_all_of_type(*e, *name)) return !options_.strict;
      s["type"] = std::string(*name);
    }
    return true;
  }

  // ["t","null"] becomes "t" with "nullable": true, and "enum" loses its nulls.
  static void collapse_type_list(Json& s) {
    const auto type = s.find("type");
    if (type == s.end() || !type->is_array()) return;
    std::vector<const Json*> rest;
    for (const auto& t : *type)
      if (!is_string(t, "null")) rest.push_back(&t);
    if (rest.size() != 1 || type->size() <= 1) return;
    // Copied before the assignment, which destroys the list that `rest` points into.
    Json single = *rest.front();
    s["type"] = std::move(single);
    s["nullable"] = true;
    if (const auto e = s.find("enum"); e != s.end() && e->is_array()) {
      Json kept = Json::array();
      for (auto& v : *e)
        if (!v.is_null()) kept.push_back(std::move(v));
      *e = std::move(kept);
    }
  }

  // Turns a type list into one branch per type, with the description lifted onto the result. In
  // strict mode for a target other than Gemini, ["string", "null"] gives "anyOf" with a string and
  // a null branch. For Gemini, ["string", "integer", "null"] gives two branches and "nullable":
  // true.
  std::optional<Json> split_type_list(Json& s, std::uint64_t depth, const Url& base) {
    Json types = *take(s, "type");
    if (types.empty()) return std::nullopt;
    auto description = take(s, "description");
    const bool has_null = options_.target == SchemaTarget::Gemini &&
                          std::ranges::any_of(types, [](const Json& t) { return is_string(t, "null"); });
    Json branches = Json::array();
    for (const auto& t : types) {
      if (!t.is_string() || !schema_type_name(t.get_ref<const std::string&>())) return std::nullopt;
      const std::string& name = t.get_ref<const std::string&>();
      if (name == "null" && has_null) continue;
      Json branch;
      if (name == "null") {
        branch = Json::object({{"type", "null"}});
      } else {
        branch = s;
        branch["type"] = name;
        if (name != "object") {
          branch.erase("properties");
          branch.erase("required");
          branch.erase("additionalProperties");
        }
        if (name != "array") {
          branch.erase("items");
          branch.erase("prefixItems");
        }
        if (name != "number" && name != "integer") {
          for (const char* k : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"})
            branch.erase(k);
        }
      }
      // The branch now has a single type name, so its walk can't come back to this split.
      auto walked = walk(std::move(branch), depth + 1, base);
      if (!walked) return std::nullopt;
      branches.push_back(std::move(*walked));
    }
    Json result = Json::object({{"anyOf", std::move(branches)}});
    if (has_null) result["nullable"] = true;
    if (description) result["description"] = std::move(*description);
    return result;
  }

  bool walk_in_place(Json& value, std::uint64_t depth, const Url& base) {
    // On failure `value` is left moved-from, so the caller has to give up the whole schema.
    auto walked = walk(std::move(value), depth + 1, base);
    if (!walked) return false;
    value = std::move(*walked);
    return true;
  }

  bool walk_subschemas(Json& s, std::uint64_t depth, const Url& base) {
    for (const auto keyword : SCHEMA_MAP_KEYWORDS) {
      const auto it = s.find(keyword);
      if (it == s.end()) continue;
      if (!it->is_object()) return false;
      for (auto& [name, member] : it->items())
        if (!walk_in_place(member, depth, base)) return false;
    }
    for (const auto keyword : SUBSCHEMA_KEYWORDS) {
      const auto it = s.find(keyword);
      if (it == s.end()) continue;
      // These booleans are settings that walk would refuse in strict mode and for some targets, so
      // they stay as they are and don't count as nodes.
      if (it->is_boolean() && (keyword == "additionalProperties" || (keyword == "items" && s.contains("prefixItems"))))
        continue;
      if (!walk_in_place(*it, depth, base)) return false;
    }
    for (const auto keyword : SCHEMA_ARRAY_KEYWORDS) {
      const auto it = s.find(keyword);
      if (it == s.end()) continue;
      if (!it->is_array() || it->empty()) return false;
      for (auto& member : *it)
        if (!walk_in_place(member, depth, base)) return false;
    }
    return true;
  }

  // "properties" defaults to {}; strict mode makes every property required (nullable when it was optional) and
  // closes the object.
  bool close_object(Json& s, const std::set<std::string, std::less<>>& required) {
    auto& properties = s["properties"];
    if (properties.is_null()) properties = Json::object();
    if (!options_.strict) return true;
    if (!properties.is_object()) return false;
    // With "additionalProperties" false, a required name that has no property could never be
    // satisfied.
    if (required_missing_from_properties(required, properties)) return false;
    Json names = Json::array();
    for (auto& [name, property] : properties.items()) {
      names.push_back(name);
      // An optional {"type": "string"} becomes {"anyOf": [{"type": "string"}, {"type": "null"}]},
      // with any description moved to the wrapper. On a second walk the name is already in
      // "required", unless a sibling replaced that list, so no further wrapper is added.
      if (required.contains(name) || schema_allows_null(property)) continue;
      auto description = property.is_object() ? take(property, "description") : std::nullopt;
      Json wrapper = Json::object(
          {{"anyOf", Json::array({std::move(property), Json::object({{"type", "null"}})})}});
      if (description) wrapper["description"] = std::move(*description);
      property = std::move(wrapper);
    }
    s["required"] = std::move(names);
    s["additionalProperties"] = false;
    return true;
  }

  // Held by reference, so the context must outlive the walker and nested walks share its counters
  // and open references.
  WalkContext& ctx_;
  const SchemaNormalizeOptions& options_;
};

}  // namespace

std::optional<Json> walk_schema(WalkContext& context, Json schema, std::uint64_t depth, const Url& base) {
  return Walker(context).walk(std::move(schema), depth, base);
}

std::optional<ResolvedSchemaRef> resolve_schema_ref(const SchemaResourceIndex& index, const Url& uri) {
  const auto fragment = percent_decode_strict(uri.fragment().value_or(std::string()));
  if (!fragment) return std::nullopt;
  Url document = uri;
  document.clear_fragment();
  const auto doc = index.documents.find(document.href());
  if (doc == index.documents.end()) return std::nullopt;

  const Json* target = nullptr;
  if (fragment->empty()) {
    target = doc->second;
  } else if (fragment->front() == '/') {
    target = json::evaluate_json_pointer(*doc->second, *fragment);
  } else {
    // Anchors are indexed by full URL, so the decoded name is put back on the document's URL for
    // the lookup.
    Url anchor = document;
    anchor.set_fragment(*fragment);
    const auto it = index.anchors.find(anchor.href());
    if (it != index.anchors.end()) target = it->second;
  }
  if (target == nullptr) return std::nullopt;

  ResolvedSchemaRef resolved{*target, nullptr};
  // Bases are keyed by the node's address, so the lookup uses `target`; the copy in `resolved` has
  // a different one.
  if (const auto base = index.bases.find(target); base != index.bases.end()) {
    resolved.base = base->second;
  } else {
    resolved.base = std::make_shared<const Url>(std::move(document));
  }
  // A walk would apply the "$id" to the base again: with a base already ending in "sub/", a
  // relative "sub/" would give "sub/sub/".
  if (resolved.schema.is_object()) resolved.schema.erase("$id");
  return resolved;
}

// Goes down one level only; to reach deeper schemas, `visit` has to call this again. "items" is in
// two tables: an object is visited by the first loop and a list by the second.
void for_each_written_subschema(Json& schema, const std::function<void(Json&)>& visit) {
  if (!schema.is_object()) return;
  const auto visit_object = [&](Json& value) {
    if (value.is_object()) visit(value);
  };
  for (const std::string_view keyword : WRITTEN_SUBSCHEMA_KEYWORDS) {
    if (const auto found = schema.find(keyword); found != schema.end()) visit_object(*found);
  }
  for (const std::string_view keyword : WRITTEN_SCHEMA_ARRAY_KEYWORDS) {
    if (const auto found = schema.find(keyword); found != schema.end() && found->is_array()) {
      for (Json& each : *found) visit_object(each);
    }
  }
  for (const std::string_view keyword : WRITTEN_SCHEMA_MAP_KEYWORDS) {
    if (const auto found = schema.find(keyword); found != schema.end() && found->is_object()) {
      for (auto& [name, each] : found->items()) visit_object(each);
    }
  }
}

std::optional<std::string_view> schema_type_name(std::optional<std::string_view> text) {
  static constexpr std::array<std::string_view, 7> kNames = {"null",   "boolean", "object", "array",
                                                             "number", "string",  "integer"};
  if (!text) return std::nullopt;
  const auto it = std::ranges::find(kNames, *text);
  if (it == kNames.end()) return std::nullopt;
  // The view points into the static table, not into `text`, so it stays valid after the caller's
  // string is gone.
  return *it;
}

bool enum_all_of_type(const Json& values, std::string_view name) {
  // True for an empty array, which infer_type refuses before it calls this.
  return std::ranges::all_of(values, [&](const Json& v) {
    const auto type = json_type_name(v);
    return type && *type == name;
  });
}

bool required_missing_from_properties(const std::set<std::string, std::less<>>& required, const Json& properties) {
  return std::ranges::any_of(required, [&](const std::string& name) { return !properties.contains(name); });
}

// The two tables add up: for strict Gemini a keyword must be in both, so "const" is dropped
// although the strict table has it. With neither setting, every keyword is kept.
bool schema_keyword_kept(const SchemaNormalizeOptions& options, std::string_view keyword) {
  if (options.strict && !in_table(STRICT_KEPT_KEYWORDS, keyword)) return false;
  if (options.target == SchemaTarget::Gemini && !in_table(GEMINI_KEPT_KEYWORDS, keyword)) return false;
  return true;
}

}  // namespace corvane::schema
