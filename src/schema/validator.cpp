/*
 * Turns a JSON Schema of one of five dialects into a flat graph of nodes and checks JSON values
 * against that graph. Compilation first measures the schema, picks its dialect and evaluates it
 * against the compiled meta-schema. Compiler then indexes identifiers and anchors and compiles
 * nodes from a work queue. The resulting Impl is const and shared, while each check builds an
 * Evaluator holding the mutable state: path, dynamic scope, reference stack and work counter.
 * References resolve only within the schema and the embedded meta-schemas; nothing is fetched.
 */
#include "schema/validator.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <tuple>

#include "embedded.hpp"
#include "schema/format_check.hpp"
#include "schema/pattern_regex.hpp"
#include "schema/validator_json.hpp"
#include "schema/validator_uri.hpp"

namespace corvane::schema {

using nlohmann::json;

namespace {

using NodeId = std::uint32_t;
// Marks an absent subschema. A NodeId is an index into Impl::nodes, so this value must be tested
// for before it is used as an index.
constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

// Base of a schema without `$id`: a URI that can never be retrieved.
constexpr std::string_view kDefaultBase = "urn:corvane:schema";
// Bounds the recursion of Evaluator::eval, so a deeply nested value or a long reference chain ends
// in a reported violation instead of using up the call stack.
constexpr unsigned kMaxEvalDepth = 512;

// Dialect differences are settled at compile time where possible, so these kinds don't map one to
// one to keyword names. The array form of `items` in older dialects, for example, compiles to
// PrefixItems, just as `prefixItems` does in 2020-12.
enum class Kind : std::uint8_t {
  Type, Const, Enum, Ref, DynamicRef, RecursiveRef, AdditionalItems, AdditionalProperties, AllOf, AnyOf, Contains,
  Dependencies, DependentRequired, DependentSchemas, Format, IfThenElse, Items, MaxItems, MaxLength, MaxProperties,
  Maximum, ExclusiveMaximum, MinItems, MinLength, MinProperties, Minimum, ExclusiveMinimum, MultipleOf, Not, OneOf,
  Pattern, PatternProperties, PrefixItems, Properties, PropertyNames, Required, UniqueItems, UnevaluatedItems,
  UnevaluatedProperties,
};

// The bits are OR-ed into Keyword::types. An integer instance carries kNumber and kInteger
// together (16 + 64 = 80), so it meets both "number" (80 & 16) and "integer" (80 & 64).
enum TypeBit : std::uint8_t {
  kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64,
};

// Holds one of two forms, told apart by `node`: names that must also be present, or a schema that
// the whole object must match.
struct Dependency {
  std::string name;
  std::vector<std::string> required;
  NodeId node = kNoNode;  // kNoNode: a list of required names
};

// One flat record serves every kind, and `kind` decides which fields mean something. Compiler
// fills them once; Evaluator only reads them.
struct Keyword {
  Kind kind{};
  std::string name;
  std::string location;
  NodeId node = kNoNode;
  NodeId then_node = kNoNode;
  NodeId else_node = kNoNode;
  std::vector<NodeId> nodes;
  std::vector<std::pair<std::string, NodeId>> named;
  std::vector<std::pair<detail::Pattern, NodeId>> patterned;
  std::vector<std::string> strings;       // required names; additionalProperties: sibling `properties`
  std::vector<detail::Pattern> patterns;  // additionalProperties: sibling `patternProperties`
  std::vector<Dependency> deps;
  std::optional<detail::Pattern> pattern;
  // A copy of the operand for const, enum, format and the numeric limits, so evaluation doesn't
  // need the source schema.
  json value;
  std::uint8_t types = 0;
  // The single limit of the size keywords, including the upper ones: `maxItems: 5` stores min = 5.
  // Only `contains` uses min and max as a pair.
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // For maximum and minimum, the limit itself is excluded (draft 4 booleans). For $recursiveRef,
  // the target is looked up in the dynamic scope.
  bool flag = false;
  // Index of the first array item that `items` or `additionalItems` applies to; the items before
  // it belong to PrefixItems.
  std::size_t prefix = 0;
  // Non-empty only when a $dynamicRef first resolved to a $dynamicAnchor. When empty, the
  // reference acts like a plain $ref.
  std::string anchor;
  std::string min_location;  // contains: where minContains / maxContains are
  std::string max_location;
  // Evaluation order within a node: type 0, const 1, enum 2, others 3, unevaluatedItems 4,
  // unevaluatedProperties 5.
  int rank = 3;
};

// One compiled schema location. A default-constructed node has no keywords and would accept any
// value, which is why run() has to drain its queue before the graph is used.
struct Node {
  bool is_bool = false;
  bool bool_value = true;
  // Set when the node has an unevaluated keyword. eval() then gathers annotations for it even if
  // the caller asked for none.
  bool needs_ann = false;
  SchemaDialect dialect = SchemaDialect::Draft2020_12;
  // Index into Impl::resources. eval() pushes it on the dynamic scope that $dynamicRef and
  // $recursiveRef search.
  std::uint32_t resource = 0;
  std::string location;
  std::vector<Keyword> keywords;
};

// A schema with its own base URI: a document root, or a subschema whose identifier gives it a new
// one.
struct Resource {
  std::string uri;
  std::uint32_t doc = 0;
  // Location of the resource root inside its document. A pointer fragment is relative to the
  // resource, so resolve_ref appends the fragment to this.
  std::string pointer;
  bool recursive_anchor = false;
  // Filled in by Compiler::run, and only for resources that set recursive_anchor.
  NodeId root_node = kNoNode;
  // Names and pointers collected while indexing. Compiler::run turns each into an entry of
  // dynamic_anchors once the work queue is empty.
  std::map<std::string, std::string> dynamic_anchor_ptrs;
  std::map<std::string, NodeId> dynamic_anchors;
};

// Escapes one JSON Pointer token: "a/b~c" becomes "a~1b~0c". A single pass over the input means a
// "~" just written is not escaped a second time.
std::string escape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends one raw token: base "/properties" and token "a/b" give "/properties/a~1b". An empty
// base, the document root, gives "/token".
std::string child_ptr(std::string_view base, std::string_view token) {
  std::string out(base);
  out += '/';
  out += escape_token(token);
  return out;
}

}  // namespace

// Nodes refer to each other by index rather than by pointer, so recursive schemas form cycles
// without ownership trouble and the vector may grow during compilation.
struct SchemaValidator::Impl {
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  NodeId root = 0;
  SchemaDialect dialect = SchemaDialect::Draft2020_12;
  bool assert_formats = true;
  // Upper bound on eval() calls per run; 0 means no bound.
  std::uint64_t max_evaluations = 0;
};

namespace {

using Impl = SchemaValidator::Impl;

// ---------------------------------------------------------------------------------------------------------------
// Documents we carry: the meta-schemas, by their URIs.

struct KnownDocuments {
  // Keys from the five dialect files carry no trailing "#", the form resolve_ref and dialect_uri
  // look up. The map also owns the documents: Compiler keeps pointers into it, so entries must
  // stay in place.
  std::map<std::string, json, std::less<>> by_uri;

  // Parsing is told not to throw. An absent or malformed file is skipped, and compilation for that
  // dialect later reports that its meta-schema is unavailable.
  KnownDocuments() {
    for (auto name : {"draft4.json", "draft6.json", "draft7.json", "draft2019-09.json", "draft2020-12.json"}) {
      auto text = corvane::embedded_file(std::string("metaschemas/") + name);
      if (!text) continue;
      auto doc = json::parse(*text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) continue;
      std::string id;
      if (auto it = doc.find("$id"); it != doc.end() && it->is_string()) id = it->get<std::string>();
      // Draft 4 spells the identifier `id`. If a document had both as strings, this later lookup
      // would win.
      if (auto it = doc.find("id"); it != doc.end() && it->is_string()) id = it->get<std::string>();
      // The older meta-schemas end their identifier with an empty fragment, which is cut so that
      // the key equals the URI part of a split reference.
      if (id.ends_with('#')) id.pop_back();
      if (!id.empty()) by_uri.emplace(id, std::move(doc));
    }
    if (auto text = corvane::embedded_file("metaschemas/vocabularies.json")) {
      auto all = json::parse(*text, nullptr, false);
      if (all.is_object()) {
        // These URIs are taken as written, and emplace keeps an entry already loaded above if one
        // has the same URI.
        for (auto& [uri, doc] : all.items()) by_uri.emplace(uri, doc);
      }
    }
  }
};

// Built on first use and kept for the life of the program, which the pointers held by Compiler
// rely on.
const KnownDocuments& known_documents() {
  static const KnownDocuments docs;
  return docs;
}

// Apart from one trailing "#", the match is exact, scheme included. An unknown URI gives nullopt
// and the caller decides: the top-level schema is refused, while an embedded resource keeps the
// dialect it inherited.
std::optional<SchemaDialect> dialect_from_uri(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri == "http://json-schema.org/draft-04/schema") return SchemaDialect::Draft4;
  if (uri == "http://json-schema.org/draft-06/schema") return SchemaDialect::Draft6;
  if (uri == "http://json-schema.org/draft-07/schema") return SchemaDialect::Draft7;
  if (uri == "https://json-schema.org/draft/2019-09/schema") return SchemaDialect::Draft2019_09;
  if (uri == "https://json-schema.org/draft/2020-12/schema") return SchemaDialect::Draft2020_12;
  return std::nullopt;
}

// The spelling without "#", so the result can be used directly as a key of KnownDocuments::by_uri.
std::string_view dialect_uri(SchemaDialect d) {
  switch (d) {
    case SchemaDialect::Draft4: return "http://json-schema.org/draft-04/schema";
    case SchemaDialect::Draft6: return "http://json-schema.org/draft-06/schema";
    case SchemaDialect::Draft7: return "http://json-schema.org/draft-07/schema";
    case SchemaDialect::Draft2019_09: return "https://json-schema.org/draft/2019-09/schema";
    case SchemaDialect::Draft2020_12: break;
  }
  return "https://json-schema.org/draft/2020-12/schema";
}

// ---------------------------------------------------------------------------------------------------------------
// Compilation.

struct LocInfo {
  // The context in force at one schema location. Subschemas inherit it unless an identifier of
  // their own changes it.
  std::string base;
  SchemaDialect dialect{};
  std::uint32_t resource = 0;
};

struct Document {
  // Not owned. It points at the caller's schema or into KnownDocuments, and both outlive the
  // Compiler.
  const json* root = nullptr;
  std::map<std::string, LocInfo, std::less<>> locs;
};

// external_uri is filled only when a reference names a document that is neither part of this
// schema nor carried here, so callers can tell that case from a plain mistake.
struct CompileFailure {
  std::string detail;
  std::string external_uri;
};

// Works in two phases. index_walk visits a whole document first and records bases, dialects,
// resources and anchors; compile_node then handles one location at a time from pending_. This lets
// a reference point forward to an anchor that appears later in the document. Errors go into
// failure_ rather than being thrown, so each step must check it.
class Compiler {
 public:
  Compiler(Impl& impl, const ValidatorOptions& options) : im_(impl), options_(options) {}

  // Drains the queue, adds the targets reachable only through the dynamic scope, and repeats until
  // a pass adds nothing. It terminates because node_at queues each location once.
  std::optional<CompileFailure> run(const json& schema, SchemaDialect dialect) {
    auto doc = add_document(schema, std::string(kDefaultBase), dialect);
    im_.dialect = dialect;
    im_.assert_formats = options_.assert_formats;
    im_.max_evaluations = options_.max_evaluations;
    im_.root = node_at(doc, "");
    while (!failure_) {
      if (!pending_.empty()) {
        // Moved out before the pop, so the entry stays alive while compile_node appends more work
        // to the same queue.
        auto [id, d, ptr] = std::move(pending_.front());
        pending_.pop_front();
        compile_node(id, d, ptr);
        continue;
      }
      // Targets that only the dynamic scope can reach.
      bool added = false;
      // Compiling a node can load a meta-schema and with it new resources, so this scan is
      // repeated each time the queue runs empty.
      for (std::size_t r = 0; r < im_.resources.size(); ++r) {
        auto& res = im_.resources[r];
        if (res.recursive_anchor && res.root_node == kNoNode) {
          auto id = node_at(res.doc, res.pointer);
          im_.resources[r].root_node = id;
          added = true;
        }
        for (const auto& [name, ptr] : im_.resources[r].dynamic_anchor_ptrs) {
          // Names already compiled are skipped; without this `added` would stay true and the outer
          // loop would not end.
          if (im_.resources[r].dynamic_anchors.contains(name)) continue;
          auto id = node_at(im_.resources[r].doc, ptr);
          im_.resources[r].dynamic_anchors.emplace(name, id);
          added = true;
        }
      }
      if (!added) break;
    }
    return failure_;
  }

 private:
  // Keeps the first failure, since later ones may merely follow from it. Control returns to the
  // caller, which has to stop by itself.
  void fail(std::string detail, std::string external = {}) {
    if (!failure_) failure_ = CompileFailure{std::move(detail), std::move(external)};
  }

  // The resource must exist before the walk, because index_walk writes anchors into
  // im_.resources[resource]. `root` is kept by pointer and has to outlive the Compiler.
  std::uint32_t add_document(const json& root, std::string uri, SchemaDialect dialect) {
    auto index = static_cast<std::uint32_t>(docs_.size());
    docs_.push_back(Document{&root, {}});
    auto resource = add_resource(uri, index, "");
    index_walk(index, root, "", uri, dialect, resource);
    return index;
  }

  // The same URI at the same place gives the existing id. At another place it is a duplicate and
  // fails, yet an id is still returned so the caller can run on to its next failure_ check.
  std::uint32_t add_resource(const std::string& uri, std::uint32_t doc, const std::string& ptr) {
    if (auto it = resource_by_uri_.find(uri); it != resource_by_uri_.end()) {
      const auto& existing = im_.resources[it->second];
      if (existing.doc != doc || existing.pointer != ptr) fail("duplicate schema identifier " + uri);
      return it->second;
    }
    auto id = static_cast<std::uint32_t>(im_.resources.size());
    im_.resources.push_back(Resource{uri, doc, ptr, false, kNoNode, {}, {}});
    resource_by_uri_.emplace(uri, id);
    return id;
  }

  // Keywords whose value is one schema. The >= tests need SchemaDialect to be declared from oldest
  // to newest, as do the other dialect comparisons here.
  static std::vector<std::string_view> single_keywords(SchemaDialect d) {
    std::vector<std::string_view> k = {"additionalItems", "additionalProperties", "not", "items"};
    if (d >= SchemaDialect::Draft6) {
      k.push_back("contains");
      k.push_back("propertyNames");
    }
    if (d >= SchemaDialect::Draft7) {
      k.push_back("if");
      k.push_back("then");
      k.push_back("else");
    }
    if (d >= SchemaDialect::Draft2019_09) {
      k.push_back("unevaluatedItems");
      k.push_back("unevaluatedProperties");
      k.push_back("contentSchema");
    }
    return k;
  }

  // Keywords whose value maps names to schemas. `definitions` and `$defs` are walked for the
  // identifiers inside them, though compile_node makes no keyword from them: their entries are
  // compiled only when something refers to them.
  static std::vector<std::string_view> map_keywords(SchemaDialect d) {
    std::vector<std::string_view> k = {"properties", "patternProperties", "definitions", "dependencies"};
    if (d >= SchemaDialect::Draft2019_09) {
      k.push_back("$defs");
      k.push_back("dependentSchemas");
    }
    return k;
  }

  // `base`, `d` and `resource` are passed by value, so a change made by one schema's identifier
  // reaches its own subschemas but not its siblings.
  void index_walk(std::uint32_t doc, const json& v, const std::string& ptr, std::string base, SchemaDialect d,
                  std::uint32_t resource) {
    if (failure_) return;
    if (v.is_object()) {
      const char* id_key = d == SchemaDialect::Draft4 ? "id" : "$id";
      // Up to draft 7 a $ref hides its sibling keywords, so an identifier next to it must not
      // change the base.
      const bool ref_hides_id = d <= SchemaDialect::Draft7 && v.contains("$ref");
      if (auto it = v.find(id_key); it != v.end() && it->is_string() && !ref_hides_id) {
        auto resolved = detail::resolve_uri(base, it->get_ref<const std::string&>());
        auto [uri, fragment] = detail::split_fragment(resolved);
        // An identifier such as "#item" only names this place. It leaves the base and the resource
        // as they were, and counts as an anchor up to draft 7.
        const bool anchor_only = it->get_ref<const std::string&>().starts_with('#');
        if (anchor_only) {
          if (d <= SchemaDialect::Draft7 && !fragment.empty()) anchors_[uri + "#" + fragment] = {doc, ptr};
        } else {
          // From 2019-09 on, an embedded resource with its own identifier may switch dialect. The
          // root is left out because its dialect was chosen before the walk. An unrecognised
          // $schema keeps the inherited dialect.
          if (d >= SchemaDialect::Draft2019_09 && !ptr.empty()) {
            if (auto s = v.find("$schema"); s != v.end() && s->is_string()) {
              if (auto nd = dialect_from_uri(s->get_ref<const std::string&>())) d = *nd;
            }
          }
          // Must precede the anchor handling below: an $anchor beside an $id belongs to the new
          // base, not the enclosing one.
          base = uri;
          if (ptr.empty()) {
            // The document's own identifier names the same resource as its retrieval URI.
            if (!resource_by_uri_.contains(uri)) resource_by_uri_.emplace(uri, resource);
          } else {
            resource = add_resource(uri, doc, ptr);
          }
          // An identifier like "part.json#x" does two things up to draft 7: it opens the resource
          // "part.json" and names the anchor "x" in it.
          if (d <= SchemaDialect::Draft7 && !fragment.empty()) anchors_[uri + "#" + fragment] = {doc, ptr};
        }
      }
      if (d >= SchemaDialect::Draft2019_09) {
        if (auto it = v.find("$anchor"); it != v.end() && it->is_string()) {
          anchors_[base + "#" + it->get<std::string>()] = {doc, ptr};
        }
      }
      if (d == SchemaDialect::Draft2020_12) {
        if (auto it = v.find("$dynamicAnchor"); it != v.end() && it->is_string()) {
          // A dynamic anchor is also an ordinary one, so a plain $ref finds it in anchors_. The
          // separate key set lets resolve_ref tell the two apart, and the pointer kept on the
          // resource is compiled later by run().
          auto key = base + "#" + it->get<std::string>();
          anchors_[key] = {doc, ptr};
          dynamic_anchor_keys_.insert(key);
          im_.resources[resource].dynamic_anchor_ptrs.emplace(it->get<std::string>(), ptr);
        }
      }
      if (d == SchemaDialect::Draft2019_09) {
        // The flag counts only at the root of its resource; deeper down it is ignored.
        if (auto it = v.find("$recursiveAnchor"); it != v.end() && it->is_boolean() && it->get<bool>() &&
            im_.resources[resource].pointer == ptr) {
          im_.resources[resource].recursive_anchor = true;
        }
      }
    }
    // Stored after the identifier was applied, so a reference in this very schema resolves against
    // the schema's new base.
    docs_[doc].locs[ptr] = LocInfo{base, d, resource};
    // A boolean schema has a location to record but no subschemas.
    if (!v.is_object()) return;
    for (auto kw : single_keywords(d)) {
      if (auto it = v.find(kw); it != v.end() && (it->is_object() || it->is_boolean())) {
        index_walk(doc, *it, child_ptr(ptr, kw), base, d, resource);
      }
    }
    // `items` is also in single_keywords. The object form is walked there and the array form here,
    // so each is visited once.
    for (std::string_view kw : {"allOf", "anyOf", "oneOf", "items", "prefixItems"}) {
      if (kw == "prefixItems" && d != SchemaDialect::Draft2020_12) continue;
      if (auto it = v.find(kw); it != v.end() && it->is_array()) {
        std::size_t i = 0;
        for (const auto& e : *it) index_walk(doc, e, child_ptr(ptr, kw) + "/" + std::to_string(i++), base, d, resource);
      }
    }
    for (auto kw : map_keywords(d)) {
      if (auto it = v.find(kw); it != v.end() && it->is_object()) {
        for (const auto& [name, e] : it->items()) {
          // Entries of `dependencies` may be lists of names, which are not schemas and are passed
          // over.
          if (e.is_object() || e.is_boolean()) index_walk(doc, e, child_ptr(child_ptr(ptr, kw), name), base, d, resource);
        }
      }
    }
  }

  // The node for the schema at `ptr` in document `doc`, queued for compilation on first use.
  NodeId node_at(std::uint32_t doc, const std::string& ptr) {
    // The memo gives each location a single node. It is also what makes recursive schemas finish:
    // a "$ref" to "#" gets the id of the root node that is already there.
    auto key = std::make_pair(doc, ptr);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto id = static_cast<NodeId>(im_.nodes.size());
    // Adds a placeholder for compile_node to overwrite. The vector may reallocate here, so
    // references to its elements must not be held across this call.
    im_.nodes.emplace_back();
    memo_.emplace(std::move(key), id);
    pending_.emplace_back(id, doc, ptr);
    return id;
  }

  // A reference may point into a place index_walk doesn't visit, such as "/extra/a". Tokens are
  // then cut from the end ("/extra", then "") until an indexed ancestor supplies the base and
  // dialect. The root entry "" ends the search.
  LocInfo info_for(std::uint32_t doc, std::string_view ptr) {
    const auto& locs = docs_[doc].locs;
    std::string_view p = ptr;
    while (true) {
      if (auto it = locs.find(p); it != locs.end()) return it->second;
      auto slash = p.rfind('/');
      if (slash == std::string_view::npos) break;
      p = p.substr(0, slash);
    }
    return locs.at("");
  }

  const json* value_at(std::uint32_t doc, const std::string& ptr) {
    // Both a malformed pointer and one that leads nowhere throw, and both become a null result, so
    // callers can report the problem in their own terms.
    try {
      return &docs_[doc].root->at(json::json_pointer(ptr));
    } catch (const json::exception&) {
      return nullptr;
    }
  }

  // Splits the resolved reference into URI and fragment, finds the resource, then treats the
  // fragment as a pointer (empty or starting with "/") or as an anchor name. The two out
  // parameters are set only for anchor names, so a $dynamicRef through a pointer stays static.
  std::optional<NodeId> resolve_ref(const LocInfo& info, const std::string& ref, std::string* anchor_name = nullptr,
                                    bool* is_dynamic_anchor = nullptr) {
    auto resolved = detail::resolve_uri(info.base, ref);
    auto [uri, raw_fragment] = detail::split_fragment(resolved);
    // Decoded before use as a pointer, so "/$defs/a%20b" reaches the member "a b". The "~0" and
    // "~1" escapes stay in place for json_pointer.
    auto fragment = detail::percent_decode(raw_fragment);
    auto rit = resource_by_uri_.find(uri);
    if (rit == resource_by_uri_.end()) {
      const auto& known = known_documents().by_uri;
      auto kit = known.find(uri);
      // The URI is passed to fail() as well, which is how the caller learns which document was
      // wanted.
      if (kit == known.end()) {
        // Never fetched: the only documents are this schema and the meta-schemas we carry.
        auto refused = NoRemoteRetriever{}.retrieve(uri);
        fail(fmt::format("reference to another document {}: {}", uri, refused.error()), uri);
        return std::nullopt;
      }
      // A carried document without a recognised $schema is read as 2020-12.
      SchemaDialect d = SchemaDialect::Draft2020_12;
      if (auto s = kit->second.find("$schema"); s != kit->second.end() && s->is_string()) {
        d = dialect_from_uri(s->get_ref<const std::string&>()).value_or(d);
      }
      add_document(kit->second, uri, d);
      // add_document has registered the URI, so the lookup is repeated. It may also have failed
      // while indexing, in which case there is no usable target.
      rit = resource_by_uri_.find(uri);
      if (rit == resource_by_uri_.end() || failure_) return std::nullopt;
    }
    // This reference is taken only after add_document may have run, since that call can grow
    // im_.resources and move its elements.
    const auto& res = im_.resources[rit->second];
    std::string target_ptr;
    if (fragment.empty() || fragment.front() == '/') {
      // For a resource at "/$defs/x", the fragment "/items" gives "/$defs/x/items". An empty
      // fragment gives the resource root.
      target_ptr = res.pointer + fragment;
      if (!value_at(res.doc, target_ptr)) {
        fail("unresolved reference " + ref);
        return std::nullopt;
      }
      return node_at(res.doc, target_ptr);
    }
    auto key = uri + "#" + fragment;
    auto ait = anchors_.find(key);
    if (ait == anchors_.end()) {
      fail("unresolved anchor " + ref);
      return std::nullopt;
    }
    if (anchor_name) *anchor_name = fragment;
    if (is_dynamic_anchor) *is_dynamic_anchor = dynamic_anchor_keys_.contains(key);
    return node_at(ait->second.first, ait->second.second);
  }

  // Compiling here turns a bad expression into a schema error instead of a surprise during
  // validation. The match and depth limits travel with the pattern, so a later search can answer
  // Error as well as match or no match.
  std::optional<detail::Pattern> compile_pattern(const std::string& source) {
    auto p = detail::Pattern::compile(source, detail::PatternLimits{options_.pattern_match_limit,
                                                                    options_.pattern_depth_limit, 16 * 1024});
    if (!p) fail("invalid regular expression " + source);
    return p;
  }

  // Accepts integral floats too: 2.0 gives 2, while 2.5 and -1 are refused. `out` is left
  // untouched when the result is false.
  static bool non_negative_integer(const json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0) return false;
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Written as a negated comparison so that NaN is refused as well.
      if (!(d >= 0) || std::floor(d) != d) return false;
      // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19 up, just
      // below 2^64, are clamped to the maximum.
      out = d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
      return true;
    }
    return false;
  }

  // Compiles one location. Subschemas are only queued through node_at, so this doesn't recurse
  // however deep the schema is. After a failure the placeholder stays in im_.nodes, but run() then
  // returns the failure and the graph is not used.
  void compile_node(NodeId id, std::uint32_t doc, const std::string& ptr) {
    const json* v = value_at(doc, ptr);
    if (!v) {
      fail("no schema at " + ptr);
      return;
    }
    LocInfo info = info_for(doc, ptr);
    // Built locally and stored at the end, because node_at may reallocate im_.nodes while the
    // keywords are being read.
    Node node;
    node.dialect = info.dialect;
    node.resource = info.resource;
    node.location = ptr;
    if (v->is_boolean()) {  // draft 4 allows booleans only where its meta-schema does (additionalItems/Properties)
      node.is_bool = true;
      node.bool_value = v->get<bool>();
      im_.nodes[id] = std::move(node);
      return;
    }
    if (!v->is_object()) {
      fail("schema is not an object at " + ptr);
      return;
    }
    const json& s = *v;
    const SchemaDialect d = info.dialect;
    auto kw_ptr = [&](std::string_view k) { return child_ptr(ptr, k); };
    auto sub = [&](std::string_view k) -> NodeId { return node_at(doc, kw_ptr(k)); };
    // The returned reference points into node.keywords and lasts until the next add(). Each
    // keyword branch below adds at most one, and node_at doesn't touch this vector, so the
    // branches may keep using it while queuing subschemas.
    auto add = [&](Kind kind, std::string_view name) -> Keyword& {
      Keyword& k = node.keywords.emplace_back();
      k.kind = kind;
      k.name = std::string(name);
      k.location = kw_ptr(name);
      return k;
    };
    // Queues the elements under "/name/0", "/name/1" and so on, the same pointers index_walk
    // recorded, so they find their own base and dialect.
    auto schema_list = [&](std::string_view name, const json& list, Keyword& k) {
      if (!list.is_array() || list.empty()) {
        fail(std::string(name) + " must be a non-empty array");
        return;
      }
      for (std::size_t i = 0; i < list.size(); ++i) k.nodes.push_back(node_at(doc, kw_ptr(name) + "/" + std::to_string(i)));
    };

    // Before 2019-09 a reference replaces every other keyword of its schema.
    if (auto it = s.find("$ref"); it != s.end()) {
      if (!it->is_string()) return fail("$ref must be a string");
      auto target = resolve_ref(info, it->get<std::string>());
      if (!target) return;
      add(Kind::Ref, "$ref").node = *target;
      if (d <= SchemaDialect::Draft7) {
        im_.nodes[id] = std::move(node);
        return;
      }
    }

    // Keywords not handled in this chain are ignored. Those that need a sibling look it up in `s`
    // instead of relying on the order of iteration.
    for (auto it = s.begin(); it != s.end() && !failure_; ++it) {
      const std::string& key = it.key();
      const json& val = it.value();
      if (key == "type") {
        Keyword& k = add(Kind::Type, key);
        k.rank = 0;
        auto bit = [&](const json& t) -> std::uint8_t {
          // Zero is no valid bit, so it stands for "not a type name" and the caller turns it into
          // a failure.
          if (!t.is_string()) return 0;
          const auto& n = t.get_ref<const std::string&>();
          if (n == "null") return kNull;
          if (n == "boolean") return kBoolean;
          if (n == "object") return kObject;
          if (n == "array") return kArray;
          if (n == "number") return kNumber;
          if (n == "string") return kString;
          if (n == "integer") return kInteger;
          return 0;
        };
        if (val.is_array()) {
          for (const auto& t : val) {
            auto b = bit(t);
            if (!b) return fail("unknown type");
            k.types |= b;
          }
        } else {
          k.types = bit(val);
          if (!k.types) return fail("unknown type");
        }
      } else if (key == "const" && d >= SchemaDialect::Draft6) {
        Keyword& k = add(Kind::Const, key);
        k.rank = 1;
        k.value = val;
      } else if (key == "enum") {
        if (!val.is_array()) return fail("enum must be an array");
        Keyword& k = add(Kind::Enum, key);
        k.rank = 2;
        k.value = val;
      } else if (key == "$dynamicRef" && d == SchemaDialect::Draft2020_12) {
        if (!val.is_string()) return fail("$dynamicRef must be a string");
        std::string anchor;
        bool dynamic = false;
        auto target = resolve_ref(info, val.get<std::string>(), &anchor, &dynamic);
        if (!target) return;
        Keyword& k = add(Kind::DynamicRef, key);
        k.node = *target;
        // Left empty when the target is a pointer or a plain anchor; the evaluator then skips the
        // scope search.
        if (dynamic) k.anchor = anchor;
      } else if (key == "$recursiveRef" && d == SchemaDialect::Draft2019_09) {
        if (!val.is_string()) return fail("$recursiveRef must be a string");
        auto target = resolve_ref(info, val.get<std::string>());
        if (!target) return;
        Keyword& k = add(Kind::RecursiveRef, key);
        k.node = *target;
        // Only a target that itself sets $recursiveAnchor makes the reference dynamic.
        auto target_info = info_for_node_target(info, val.get<std::string>());
        k.flag = target_info;
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        Keyword& k = add(key == "allOf" ? Kind::AllOf : key == "anyOf" ? Kind::AnyOf : Kind::OneOf, key);
        schema_list(key, val, k);
      } else if (key == "not") {
        add(Kind::Not, key).node = sub(key);
      } else if (key == "if" && d >= SchemaDialect::Draft7) {
        // `then` and `else` are read only from here, so without an `if` beside them they have no
        // effect.
        Keyword& k = add(Kind::IfThenElse, key);
        k.node = sub("if");
        if (s.contains("then")) k.then_node = sub("then");
        if (s.contains("else")) k.else_node = sub("else");
      } else if (key == "properties") {
        if (!val.is_object()) return fail("properties must be an object");
        Keyword& k = add(Kind::Properties, key);
        // The values aren't checked here. An entry that is not a schema fails when its own queued
        // node is compiled.
        for (const auto& [name, _] : val.items()) k.named.emplace_back(name, node_at(doc, child_ptr(kw_ptr(key), name)));
      } else if (key == "patternProperties") {
        if (!val.is_object()) return fail("patternProperties must be an object");
        Keyword& k = add(Kind::PatternProperties, key);
        for (const auto& [name, _] : val.items()) {
          auto p = compile_pattern(name);
          if (!p) return;
          k.patterned.emplace_back(std::move(*p), node_at(doc, child_ptr(kw_ptr(key), name)));
        }
      } else if (key == "additionalProperties") {
        Keyword& k = add(Kind::AdditionalProperties, key);
        k.node = sub(key);
        // The names and patterns of the sibling keywords are copied in, so the evaluator can tell
        // which properties are "additional" from this keyword alone.
        if (auto p = s.find("properties"); p != s.end() && p->is_object()) {
          // nlohmann::json iterates an object in key order, so the list comes out sorted. The
          // binary search in Evaluator::keyword depends on that.
          for (const auto& [name, _] : p->items()) k.strings.push_back(name);
        }
        if (auto p = s.find("patternProperties"); p != s.end() && p->is_object()) {
          for (const auto& [name, _] : p->items()) {
            auto compiled = compile_pattern(name);
            if (!compiled) return;
            k.patterns.push_back(std::move(*compiled));
          }
        }
      } else if (key == "propertyNames" && d >= SchemaDialect::Draft6) {
        add(Kind::PropertyNames, key).node = sub(key);
      } else if (key == "required") {
        if (!val.is_array()) return fail("required must be an array");
        Keyword& k = add(Kind::Required, key);
        for (const auto& n : val) {
          if (!n.is_string()) return fail("required names must be strings");
          k.strings.push_back(n.get<std::string>());
        }
      } else if (key == "dependentRequired" && d >= SchemaDialect::Draft2019_09) {
        if (!val.is_object()) return fail("dependentRequired must be an object");
        Keyword& k = add(Kind::DependentRequired, key);
        for (const auto& [name, list] : val.items()) {
          Dependency dep{name, {}, kNoNode};
          if (!list.is_array()) return fail("dependentRequired values must be arrays");
          for (const auto& n : list) {
            if (!n.is_string()) return fail("dependentRequired names must be strings");
            dep.required.push_back(n.get<std::string>());
          }
          k.deps.push_back(std::move(dep));
        }
      } else if ((key == "dependentSchemas" && d >= SchemaDialect::Draft2019_09) || key == "dependencies") {
        if (!val.is_object()) return fail(key + " must be an object");
        Keyword& k = add(key == "dependencies" ? Kind::Dependencies : Kind::DependentSchemas, key);
        for (const auto& [name, entry] : val.items()) {
          Dependency dep{name, {}, kNoNode};
          if (entry.is_array() && key == "dependencies") {
            for (const auto& n : entry) {
              if (!n.is_string()) return fail("dependencies names must be strings");
              dep.required.push_back(n.get<std::string>());
            }
          } else {
            dep.node = node_at(doc, child_ptr(kw_ptr(key), name));
          }
          k.deps.push_back(std::move(dep));
        }
      } else if (key == "items") {
        // The older array form gives one schema per position, which is what PrefixItems evaluates.
        // Unlike `prefixItems`, it may be empty.
        if (val.is_array() && d <= SchemaDialect::Draft2019_09) {
          Keyword& k = add(Kind::PrefixItems, key);
          for (std::size_t i = 0; i < val.size(); ++i) k.nodes.push_back(node_at(doc, kw_ptr(key) + "/" + std::to_string(i)));
        } else {
          Keyword& k = add(Kind::Items, key);
          k.node = sub(key);
          if (d == SchemaDialect::Draft2020_12) {
            // With two prefixItems, `items` starts at index 2. Without them the prefix stays 0 and
            // it covers the whole array.
            if (auto p = s.find("prefixItems"); p != s.end() && p->is_array()) k.prefix = p->size();
          }
        }
      } else if (key == "prefixItems" && d == SchemaDialect::Draft2020_12) {
        Keyword& k = add(Kind::PrefixItems, key);
        schema_list(key, val, k);
      } else if (key == "additionalItems" && d <= SchemaDialect::Draft2019_09) {
        auto items = s.find("items");
        // additionalItems matters only beside an array of item schemas. Otherwise it is dropped,
        // and its subschema is not queued from here.
        if (items != s.end() && items->is_array()) {
          Keyword& k = add(Kind::AdditionalItems, key);
          k.node = sub(key);
          k.prefix = items->size();
        }
      } else if (key == "contains" && d >= SchemaDialect::Draft6) {
        Keyword& k = add(Kind::Contains, key);
        k.node = sub(key);
        // A plain `contains` needs one match. From 2019-09 on minContains may change that, even to
        // 0, while maxContains replaces the default of no upper bound.
        k.min = 1;
        if (d >= SchemaDialect::Draft2019_09) {
          if (auto m = s.find("minContains"); m != s.end()) {
            if (!non_negative_integer(*m, k.min)) return fail("minContains must be a non-negative integer");
            k.min_location = kw_ptr("minContains");
          }
          if (auto m = s.find("maxContains"); m != s.end()) {
            if (!non_negative_integer(*m, k.max)) return fail("maxContains must be a non-negative integer");
            k.max_location = kw_ptr("maxContains");
          }
        }
      } else if (key == "unevaluatedItems" && d >= SchemaDialect::Draft2019_09) {
        Keyword& k = add(Kind::UnevaluatedItems, key);
        k.node = sub(key);
        k.rank = 4;
        // Without this flag eval() might pass a null collector to the unevaluated keywords, which
        // use it unchecked.
        node.needs_ann = true;
      } else if (key == "unevaluatedProperties" && d >= SchemaDialect::Draft2019_09) {
        Keyword& k = add(Kind::UnevaluatedProperties, key);
        k.node = sub(key);
        k.rank = 5;
        node.needs_ann = true;
      } else if (key == "maxItems" || key == "minItems" || key == "maxLength" || key == "minLength" ||
                 key == "maxProperties" || key == "minProperties") {
        std::uint64_t n = 0;
        if (!non_negative_integer(val, n)) return fail(key + " must be a non-negative integer");
        Kind kind = key == "maxItems"        ? Kind::MaxItems
                    : key == "minItems"      ? Kind::MinItems
                    : key == "maxLength"     ? Kind::MaxLength
                    : key == "minLength"     ? Kind::MinLength
                    : key == "maxProperties" ? Kind::MaxProperties
                                             : Kind::MinProperties;
        add(kind, key).min = n;
      } else if (key == "uniqueItems") {
        if (!val.is_boolean()) return fail("uniqueItems must be a boolean");
        // `uniqueItems: false` asks for nothing, so no keyword is stored.
        if (val.get<bool>()) add(Kind::UniqueItems, key);
      } else if (key == "pattern") {
        if (!val.is_string()) return fail("pattern must be a string");
        auto p = compile_pattern(val.get<std::string>());
        if (!p) return;
        add(Kind::Pattern, key).pattern = std::move(*p);
      } else if (key == "format") {
        // An unknown format name is dropped here and accepts every string.
        if (val.is_string() && detail::is_known_format(val.get_ref<const std::string&>())) {
          add(Kind::Format, key).value = val;
        }
      } else if (key == "multipleOf") {
        if (!val.is_number() || !(val.get<double>() > 0)) return fail("multipleOf must be a positive number");
        add(Kind::MultipleOf, key).value = val;
      } else if (key == "maximum" || key == "minimum") {
        if (!val.is_number()) return fail(key + " must be a number");
        const bool max = key == "maximum";
        Keyword& k = add(max ? Kind::Maximum : Kind::Minimum, key);
        k.value = val;
        // In draft 4 the exclusive keywords are booleans that modify the limit beside them. From
        // draft 6 on they are limits of their own, handled by the next branch.
        if (d == SchemaDialect::Draft4) {
          if (auto e = s.find(max ? "exclusiveMaximum" : "exclusiveMinimum"); e != s.end() && e->is_boolean()) {
            k.flag = e->get<bool>();
          }
        }
      } else if ((key == "exclusiveMaximum" || key == "exclusiveMinimum") && d >= SchemaDialect::Draft6) {
        if (!val.is_number()) return fail(key + " must be a number");
        add(key == "exclusiveMaximum" ? Kind::ExclusiveMaximum : Kind::ExclusiveMinimum, key).value = val;
      }
    }
    if (failure_) return;
    // The unevaluated keywords must come last because they read what the others recorded in the
    // annotations. With type in front, a value of the wrong type is reported as such first. Equal
    // ranks keep the order in which they were added.
    std::stable_sort(node.keywords.begin(), node.keywords.end(), [](const Keyword& a, const Keyword& b) {
      return a.rank < b.rank;
    });
    im_.nodes[id] = std::move(node);
  }

  // Whether the target of a $recursiveRef is a resource root that sets $recursiveAnchor.
  bool info_for_node_target(const LocInfo& info, const std::string& ref) {
    auto resolved = detail::resolve_uri(info.base, ref);
    auto [uri, fragment] = detail::split_fragment(resolved);
    auto it = resource_by_uri_.find(uri);
    if (it == resource_by_uri_.end() || !(fragment.empty())) return false;
    return im_.resources[it->second].recursive_anchor;
  }

  Impl& im_;
  const ValidatorOptions& options_;
  std::deque<Document> docs_;
  // Two URIs may lead to one resource: the one a document was added under and the one it declares
  // for itself.
  std::map<std::string, std::uint32_t, std::less<>> resource_by_uri_;
  // Keyed by "uri#name"; the value is the document index and the pointer of the named schema.
  std::map<std::string, std::pair<std::uint32_t, std::string>, std::less<>> anchors_;
  std::set<std::string, std::less<>> dynamic_anchor_keys_;
  std::map<std::pair<std::uint32_t, std::string>, NodeId> memo_;
  std::deque<std::tuple<NodeId, std::uint32_t, std::string>> pending_;
  std::optional<CompileFailure> failure_;
};

// ---------------------------------------------------------------------------------------------------------------
// Evaluation.

// What a successful schema evaluated of the instance, for unevaluatedProperties / unevaluatedItems.
struct Annotations {
  bool all_props = false;
  // Addresses of the instance's own keys, compared by identity. This works because each keyword
  // looks at the same unmodified object.
  std::vector<const std::string*> props;
  bool all_items = false;
  // Items with an index below this count as evaluated; `contains` lists single matches beyond it.
  std::size_t prefix = 0;
  std::vector<std::size_t> contains;

  // Forms the union of both sets. Once all_props or all_items is set the single entries no longer
  // affect any answer, so they are not copied.
  void merge(const Annotations& o) {
    all_props = all_props || o.all_props;
    if (!all_props) props.insert(props.end(), o.props.begin(), o.props.end());
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    if (!all_items) contains.insert(contains.end(), o.contains.begin(), o.contains.end());
  }
  bool has_prop(const std::string* key) const {
    return all_props || std::find(props.begin(), props.end(), key) != props.end();
  }
  bool has_item(std::size_t i) const {
    return all_items || i < prefix || std::find(contains.begin(), contains.end(), i) != contains.end();
  }
};

// Names a value for messages by how it is stored: a float such as 1.0 reads "number", even where
// the type check accepts it as an integer.
std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    default: return "number";
  }
}

// Lists the names alphabetically whatever order the schema used: kString | kInteger gives
// "integer, string".
std::string type_list(std::uint8_t types) {
  std::string out;
  static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {kArray, "array"}, {kBoolean, "boolean"}, {kInteger, "integer"}, {kNull, "null"},
      {kNumber, "number"}, {kObject, "object"}, {kString, "string"}};
  for (auto [bit, name] : kNames) {
    if (!(types & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9
  // count as one character. Malformed input is not detected.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Serves a single run: the work counter and the exhausted flag are not reset. A false result means
// failure, and out_ decides whether failures are also recorded. When out_ is null no paths or
// messages are built and evaluation stops at the first failure.
class Evaluator {
 public:
  // `max` must be at least 1 when `out` is given, because run() may need room for the entry saying
  // that the work limit was exceeded.
  Evaluator(const Impl& im, std::vector<SchemaViolation>* out, std::size_t max)
      : im_(im), out_(out), sink_(out), max_(max) {}

  bool run(const json& instance) {
    const bool ok = eval(im_.root, instance, nullptr);
    if (!exhausted_) return ok;
    if (sink_ != nullptr) {
      // What keywords made of the evaluations cut short is not a finding: keep what was found before.
      sink_->resize(std::min(sink_->size(), found_before_exhausted_));
      // Makes room for the marker without going over the maximum: with max_ = 1 and one finding
      // already stored, the marker replaces it.
      if (sink_->size() >= max_) sink_->pop_back();
      sink_->push_back(SchemaViolation{"", "", "", std::string(kValidationWorkExceeded)});
    }
    return false;
  }

 private:
  // Whether evaluation may stop at the first failure.
  bool done() const { return exhausted_ || out_ == nullptr || out_->size() >= max_; }

  template <typename MakeMessage>
  bool report(std::string_view keyword, const std::string& location, MakeMessage&& make) {
    // The message is produced by a callable so that quiet evaluation and a full list don't pay for
    // formatting. The result is always false, which lets callers return or assign it as the
    // outcome.
    if (out_ && out_->size() < max_) out_->push_back(SchemaViolation{path_, location, std::string(keyword), make()});
    return false;
  }

  template <typename MakeMessage>
  bool report(const Keyword& k, MakeMessage&& make) {
    return report(k.name, k.location, std::forward<MakeMessage>(make));
  }

  // Extends path_ for one child and cuts it back on scope exit: "/a" with token "b/c" becomes
  // "/a/b~1c", then "/a" again. Constructor and destructor both test out_, so it must have the
  // same value at both; quiet() ensures that by restoring it before returning.
  struct PathGuard {
    Evaluator& e;
    std::size_t size;
    PathGuard(Evaluator& ev, std::string_view token) : e(ev), size(ev.path_.size()) {
      if (!e.out_) return;
      e.path_ += '/';
      for (char c : token) {
        if (c == '~') {
          e.path_ += "~0";
        } else if (c == '/') {
          e.path_ += "~1";
        } else {
          e.path_ += c;
        }
      }
    }
    PathGuard(Evaluator& ev, std::size_t index) : e(ev), size(ev.path_.size()) {
      if (!e.out_) return;
      e.path_ += '/';
      e.path_ += std::to_string(index);
    }
    ~PathGuard() {
      if (e.out_) e.path_.resize(size);
    }
  };

  // Evaluates without reporting: for keywords that fail as a whole.
  bool quiet(NodeId id, const json& inst, Annotations* ann) {
    // A null out_ also makes done() true, so the nested evaluation stops at its first failure.
    // sink_ still points to the real list.
    auto* saved = out_;
    out_ = nullptr;
    bool ok = eval(id, inst, ann);
    out_ = saved;
    return ok;
  }

  // Lets callers report which property or item is forbidden, in place of the general message
  // eval() gives for a false schema.
  bool is_false_schema(NodeId id) const { return im_.nodes[id].is_bool && !im_.nodes[id].bool_value; }

  // Counts the call, extends the dynamic scope and runs the node's keywords in rank order. Without
  // a reason to stop, it goes on after a failure to collect further violations.
  bool eval(NodeId id, const json& inst, Annotations* ann) {
    if (exhausted_) return false;
    // Boolean schemas count too. With a limit of 3, the fourth call sets exhausted_, and from then
    // on each call fails at once so the whole run unwinds quickly.
    if (im_.max_evaluations != 0 && ++evaluations_ > im_.max_evaluations) {
      exhausted_ = true;
      // Remembers how many findings came before the limit, since enclosing keywords may still add
      // some on the strength of evaluations that were cut short; run() removes those.
      found_before_exhausted_ = sink_ != nullptr ? sink_->size() : 0;
      return false;
    }
    const Node& n = im_.nodes[id];
    if (n.is_bool) {
      if (n.bool_value) return true;
      return report("false", n.location, [] { return std::string("no value is allowed here"); });
    }
    // Tested before depth_ and scope_ change, so this early return has nothing to undo.
    if (depth_ >= kMaxEvalDepth) {
      return report("$ref", n.location, [] { return std::string("value or schema nested too deeply to validate"); });
    }
    ++depth_;
    // Consecutive nodes of one resource share a single entry. This keeps scope_ short and doesn't
    // alter which resource is found first.
    const bool pushed = scope_.empty() || scope_.back() != n.resource;
    if (pushed) scope_.push_back(n.resource);
    Annotations local;
    // A node with unevaluated keywords must see only what its own keywords evaluated, so it gets a
    // fresh collector. Others write straight into the caller's, where a failure may leave partial
    // entries; anyOf, oneOf and `if` therefore pass a separate one and merge it on success.
    Annotations* a = n.needs_ann ? &local : ann;
    bool ok = true;
    for (const Keyword& k : n.keywords) {
      if (!keyword(k, n, inst, a)) {
        ok = false;
        if (done()) break;
      }
    }
    if (ok && n.needs_ann && ann) ann->merge(local);
    if (pushed) scope_.pop_back();
    --depth_;
    return ok;
  }

  // Stops references that return to the same schema with the same value. For {"$ref": "#"} the
  // second visit finds the root and the same instance address on the stack. A recursive tree
  // schema passes, because each level looks at a different child value.
  bool follow(const Keyword& k, NodeId target, const json& inst, Annotations* ann) {
    for (const auto& [node, value] : ref_stack_) {
      if (node == target && value == &inst) {
        return report(k, [] { return std::string("reference cycle makes no progress"); });
      }
    }
    ref_stack_.emplace_back(target, &inst);
    bool ok = eval(target, inst, ann);
    ref_stack_.pop_back();
    return ok;
  }

  // The sign of the comparison decides. For 5 against `maximum: 5` it is 0, which passes unless
  // flag excludes the limit. Values that are not numbers pass.
  bool numeric_limit(const Keyword& k, const json& inst) {
    if (!inst.is_number()) return true;
    const int c = detail::compare_numbers(inst, k.value);
    bool ok = true;
    std::string_view relation;
    switch (k.kind) {
      case Kind::Maximum:
        ok = k.flag ? c < 0 : c <= 0;
        relation = k.flag ? "less than" : "at most";
        break;
      case Kind::Minimum:
        ok = k.flag ? c > 0 : c >= 0;
        relation = k.flag ? "greater than" : "at least";
        break;
      case Kind::ExclusiveMaximum:
        ok = c < 0;
        relation = "less than";
        break;
      default:
        ok = c > 0;
        relation = "greater than";
        break;
    }
    if (ok) return true;
    return report(k, [&] { return fmt::format("{} is not {} {}", inst.dump(), relation, k.value.dump()); });
  }

  // A keyword passes for instance types it doesn't concern. Those that apply to the same value
  // hand on `ann`, while those that descend into a child pass null, because annotations describe
  // the current object or array only. `ann` may be null when no enclosing schema asked for them.
  bool keyword(const Keyword& k, const Node& n, const json& inst, Annotations* ann) {
    switch (k.kind) {
      case Kind::Type: {
        std::uint8_t have = 0;
        switch (inst.type()) {
          case json::value_t::null: have = kNull; break;
          case json::value_t::boolean: have = kBoolean; break;
          case json::value_t::object: have = kObject; break;
          case json::value_t::array: have = kArray; break;
          case json::value_t::string: have = kString; break;
          case json::value_t::number_integer:
          case json::value_t::number_unsigned: have = kNumber | kInteger; break;
          case json::value_t::number_float: {
            have = kNumber;
            const double v = inst.get<double>();
            // Draft 4 counts "1.0" as a number only; an integral value beyond 64 bits was written as an integer.
            if (std::isfinite(v) && std::floor(v) == v && (n.dialect != SchemaDialect::Draft4 || std::fabs(v) >= 0x1p64)) {
              have |= kInteger;
            }
            break;
          }
          default: break;
        }
        if (have & k.types) return true;
        return report(k, [&] { return fmt::format("expected {}, got {}", type_list(k.types), type_name(inst)); });
      }
      case Kind::Const:
        if (detail::json_equal(inst, k.value)) return true;
        return report(k, [&] { return fmt::format("value must be {}", k.value.dump()); });
      case Kind::Enum:
        for (const auto& e : k.value) {
          if (detail::json_equal(inst, e)) return true;
        }
        return report(k, [] { return std::string("value is not one of the allowed values"); });
      case Kind::Ref:
        return follow(k, k.node, inst, ann);
      case Kind::DynamicRef: {
        NodeId target = k.node;
        if (!k.anchor.empty()) {
          // scope_ runs from the outermost resource inwards, so the outermost one that declares
          // the anchor wins. If none does, the statically resolved target remains.
          for (auto r : scope_) {
            const auto& anchors = im_.resources[r].dynamic_anchors;
            if (auto it = anchors.find(k.anchor); it != anchors.end()) {
              target = it->second;
              break;
            }
          }
        }
        return follow(k, target, inst, ann);
      }
      case Kind::RecursiveRef: {
        NodeId target = k.node;
        if (k.flag) {
          // Also searched from the outside in, but the match is a resource root instead of a named
          // anchor.
          for (auto r : scope_) {
            if (im_.resources[r].recursive_anchor && im_.resources[r].root_node != kNoNode) {
              target = im_.resources[r].root_node;
              break;
            }
          }
        }
        return follow(k, target, inst, ann);
      }
      case Kind::AllOf: {
        bool ok = true;
        for (NodeId c : k.nodes) {
          if (!eval(c, inst, ann)) {
            ok = false;
            if (done()) break;
          }
        }
        return ok;
      }
      case Kind::AnyOf: {
        bool any = false;
        for (NodeId c : k.nodes) {
          Annotations sub;
          if (quiet(c, inst, ann ? &sub : nullptr)) {
            any = true;
            // Without a collector one match is enough. With one, the remaining branches must run
            // too, since each that matches adds to the evaluated properties and items.
            if (!ann) break;
            ann->merge(sub);
          }
        }
        if (any) return true;
        return report(k, [] { return std::string("value does not match any of the anyOf schemas"); });
      }
      case Kind::OneOf: {
        std::size_t first = 0, matches = 0, second = 0;
        Annotations chosen;
        // Stops at the second match, which already decides the result and supplies both indexes
        // for the message.
        for (std::size_t i = 0; i < k.nodes.size() && matches < 2; ++i) {
          Annotations sub;
          if (quiet(k.nodes[i], inst, ann ? &sub : nullptr)) {
            if (matches == 0) {
              first = i;
              chosen = std::move(sub);
            } else {
              second = i;
            }
            ++matches;
          }
        }
        if (matches == 1) {
          // Annotations are handed on only once the match is known to be the sole one.
          if (ann) ann->merge(chosen);
          return true;
        }
        if (matches == 0) return report(k, [] { return std::string("value does not match any of the oneOf schemas"); });
        return report(k, [&] { return fmt::format("value matches oneOf schemas {} and {}, but must match exactly one", first, second); });
      }
      case Kind::Not:
        // An evaluation cut short by the work limit also returns false and would look like a pass
        // here. run() overrides the outcome through exhausted_.
        if (!quiet(k.node, inst, nullptr)) return true;
        return report(k, [] { return std::string("value must not match the schema in not"); });
      case Kind::IfThenElse: {
        Annotations sub;
        if (quiet(k.node, inst, ann ? &sub : nullptr)) {
          // A matching condition contributes annotations even without a `then`. A failing one
          // contributes nothing and is not a violation.
          if (ann) ann->merge(sub);
          return k.then_node == kNoNode || eval(k.then_node, inst, ann);
        }
        return k.else_node == kNoNode || eval(k.else_node, inst, ann);
      }
      case Kind::Properties: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& [name, child] : k.named) {
          auto it = inst.find(name);
          if (it == inst.end()) continue;
          // Stores the address of the instance's key, not of the schema's name, because has_prop
          // compares addresses.
          if (ann) ann->props.push_back(&it.key());
          PathGuard g(*this, name);
          if (!eval(child, *it, nullptr)) {
            ok = false;
            if (done()) break;
          }
        }
        return ok;
      }
      case Kind::PatternProperties: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (auto it = inst.begin(); it != inst.end(); ++it) {
          for (const auto& [pattern, child] : k.patterned) {
            auto m = pattern.search(it.key());
            PathGuard g(*this, it.key());
            // A search that hit its limits counts as a failure, so a name that could not be
            // checked isn't silently accepted.
            if (m == detail::PatternMatch::Error) {
              ok = report(k, [&] { return fmt::format("pattern \"{}\" could not be checked within its limits", pattern.source()); });
            } else if (m == detail::PatternMatch::Match) {
              if (ann) ann->props.push_back(&it.key());
              if (!eval(child, it.value(), nullptr)) ok = false;
            }
            if (!ok && done()) return false;
          }
        }
        return ok;
      }
      case Kind::AdditionalProperties: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (auto it = inst.begin(); it != inst.end(); ++it) {
          const std::string& key = it.key();
          // Properties named in the sibling `properties` were handled there. The list is sorted,
          // as compile_node notes.
          if (std::binary_search(k.strings.begin(), k.strings.end(), key)) continue;
          bool matched = false;
          for (const auto& p : k.patterns) {
            auto m = p.search(key);
            if (m != detail::PatternMatch::NoMatch) {
              matched = true;  // a pattern that hit its limit was reported by patternProperties
              break;
            }
          }
          if (matched) continue;
          if (ann) ann->props.push_back(&key);
          PathGuard g(*this, key);
          if (is_false_schema(k.node)) {
            ok = report(k, [&] { return fmt::format("property \"{}\" is not allowed", key); });
          } else if (!eval(k.node, it.value(), nullptr)) {
            ok = false;
          }
          if (!ok && done()) return false;
        }
        // After success each property has been covered by this keyword or one of its two siblings,
        // so the whole object counts as evaluated.
        if (ann) ann->all_props = ann->all_props || ok;
        return ok;
      }
      case Kind::PropertyNames: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (auto it = inst.begin(); it != inst.end(); ++it) {
          // Schemas evaluate JSON values, so the name is wrapped as a string. Details stay quiet
          // and one message is reported at the object itself.
          const json name = it.key();
          if (!quiet(k.node, name, nullptr)) {
            ok = report(k, [&] { return fmt::format("property name \"{}\" is not allowed", it.key()); });
            if (done()) return false;
          }
        }
        return ok;
      }
      case Kind::Required: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& name : k.strings) {
          if (inst.contains(name)) continue;
          ok = report(k, [&] { return fmt::format("required property \"{}\" is missing", name); });
          if (done()) return false;
        }
        return ok;
      }
      case Kind::DependentRequired:
      case Kind::DependentSchemas:
      case Kind::Dependencies: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& dep : k.deps) {
          if (!inst.contains(dep.name)) continue;
          if (dep.node != kNoNode) {
            // The dependent schema applies to the whole object, not to the property that triggers
            // it, so path and collector stay the same.
            if (!eval(dep.node, inst, ann)) ok = false;
          } else {
            for (const auto& name : dep.required) {
              if (inst.contains(name)) continue;
              ok = report(k, [&] { return fmt::format("property \"{}\" is required when \"{}\" is present", name, dep.name); });
              if (done()) return false;
            }
          }
          if (!ok && done()) return false;
        }
        return ok;
      }
      case Kind::MinProperties:
        if (!inst.is_object() || inst.size() >= k.min) return true;
        return report(k, [&] { return fmt::format("object has fewer than {} properties", k.min); });
      case Kind::MaxProperties:
        if (!inst.is_object() || inst.size() <= k.min) return true;
        return report(k, [&] { return fmt::format("object has more than {} properties", k.min); });
      case Kind::PrefixItems: {
        if (!inst.is_array()) return true;
        // Missing items are no failure: an array of two against three schemas checks the first
        // two.
        const std::size_t count = std::min(inst.size(), k.nodes.size());
        if (ann) ann->prefix = std::max(ann->prefix, count);
        bool ok = true;
        for (std::size_t i = 0; i < count; ++i) {
          PathGuard g(*this, i);
          if (!eval(k.nodes[i], inst[i], nullptr)) {
            ok = false;
            if (done()) break;
          }
        }
        return ok;
      }
      case Kind::Items:
      case Kind::AdditionalItems: {
        if (!inst.is_array()) return true;
        if (ann) ann->all_items = true;
        bool ok = true;
        for (std::size_t i = k.prefix; i < inst.size(); ++i) {
          PathGuard g(*this, i);
          if (is_false_schema(k.node)) {
            ok = report(k, [&] { return fmt::format("item {} is not allowed", i); });
          } else if (!eval(k.node, inst[i], nullptr)) {
            ok = false;
          }
          if (!ok && done()) break;
        }
        return ok;
      }
      case Kind::Contains: {
        if (!inst.is_array()) return true;
        // Only in 2020-12 do items matched by `contains` count as evaluated for unevaluatedItems.
        const bool collect = ann && n.dialect == SchemaDialect::Draft2020_12;
        std::uint64_t matches = 0;
        for (std::size_t i = 0; i < inst.size(); ++i) {
          // Quiet because an item that doesn't match is not a violation; only the number of
          // matches matters.
          if (quiet(k.node, inst[i], nullptr)) {
            ++matches;
            if (collect) ann->contains.push_back(i);
            // Counting may stop early when nobody needs the indexes and there is no upper bound.
            // With a maxContains each item has to be counted.
            if (!collect && matches >= k.min && k.max == std::numeric_limits<std::uint64_t>::max()) break;
          }
        }
        if (matches < k.min) {
          // An empty location means the minimum is the default of 1, so the failure belongs to
          // `contains`. Otherwise minContains is named together with its own place in the schema.
          if (k.min_location.empty()) return report(k, [] { return std::string("array contains no matching item"); });
          return report("minContains", k.min_location,
                        [&] { return fmt::format("array contains {} matching items, fewer than {}", matches, k.min); });
        }
        if (matches > k.max) {
          return report("maxContains", k.max_location,
                        [&] { return fmt::format("array contains {} matching items, more than {}", matches, k.max); });
        }
        return true;
      }
      case Kind::MinItems:
        if (!inst.is_array() || inst.size() >= k.min) return true;
        return report(k, [&] { return fmt::format("array has fewer than {} items", k.min); });
      case Kind::MaxItems:
        if (!inst.is_array() || inst.size() <= k.min) return true;
        return report(k, [&] { return fmt::format("array has more than {} items", k.min); });
      case Kind::UniqueItems: {
        if (!inst.is_array()) return true;
        auto dup = detail::find_duplicate(inst);
        if (!dup) return true;
        return report(k, [&] { return fmt::format("items {} and {} are equal", dup->first, dup->second); });
      }
      case Kind::MinLength:
        // Lengths are counted in code points, not bytes.
        if (!inst.is_string() || code_points(inst.get_ref<const std::string&>()) >= k.min) return true;
        return report(k, [&] { return fmt::format("string is shorter than {} characters", k.min); });
      case Kind::MaxLength:
        if (!inst.is_string() || code_points(inst.get_ref<const std::string&>()) <= k.min) return true;
        return report(k, [&] { return fmt::format("string is longer than {} characters", k.min); });
      case Kind::Pattern: {
        if (!inst.is_string()) return true;
        auto m = k.pattern->search(inst.get_ref<const std::string&>());
        if (m == detail::PatternMatch::Match) return true;
        // A limit hit is reported apart from a mismatch, yet it still fails the string.
        if (m == detail::PatternMatch::Error) {
          return report(k, [&] { return fmt::format("pattern \"{}\" could not be checked within its limits", k.pattern->source()); });
        }
        return report(k, [&] { return fmt::format("string does not match pattern \"{}\"", k.pattern->source()); });
      }
      case Kind::Format: {
        // With assertion turned off the keyword places no demand on the string.
        if (!im_.assert_formats || !inst.is_string()) return true;
        const auto& name = k.value.get_ref<const std::string&>();
        if (detail::check_format(name, inst.get_ref<const std::string&>(), n.dialect >= SchemaDialect::Draft7)) return true;
        return report(k, [&] { return fmt::format("string is not a valid {}", name); });
      }
      case Kind::MultipleOf:
        if (!inst.is_number() || detail::is_multiple_of(inst, k.value)) return true;
        return report(k, [&] { return fmt::format("{} is not a multiple of {}", inst.dump(), k.value.dump()); });
      case Kind::Maximum:
      case Kind::Minimum:
      case Kind::ExclusiveMaximum:
      case Kind::ExclusiveMinimum:
        return numeric_limit(k, inst);
      case Kind::UnevaluatedProperties: {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (auto it = inst.begin(); it != inst.end(); ++it) {
          // `ann` is not null here: compile_node set needs_ann for this node, so eval() passed its
          // local collector, which the lower-ranked keywords have filled by now.
          if (ann->has_prop(&it.key())) continue;
          PathGuard g(*this, it.key());
          if (is_false_schema(k.node)) {
            ok = report(k, [&] { return fmt::format("property \"{}\" is not allowed", it.key()); });
          } else if (!eval(k.node, it.value(), nullptr)) {
            ok = false;
          }
          if (!ok && done()) return false;
        }
        // The remaining properties have just been checked, so if this node succeeds an enclosing
        // unevaluatedProperties sees the object as fully covered.
        ann->all_props = true;
        return ok;
      }
      case Kind::UnevaluatedItems: {
        if (!inst.is_array()) return true;
        bool ok = true;
        for (std::size_t i = 0; i < inst.size(); ++i) {
          // Skips items covered by a prefix, by `items`, or by single `contains` matches. Only the
          // rest meet this schema.
          if (ann->has_item(i)) continue;
          PathGuard g(*this, i);
          if (is_false_schema(k.node)) {
            ok = report(k, [&] { return fmt::format("item {} is not allowed", i); });
          } else if (!eval(k.node, inst[i], nullptr)) {
            ok = false;
          }
          if (!ok && done()) return false;
        }
        ann->all_items = true;
        return ok;
      }
    }
    return true;
  }

  const Impl& im_;
  std::vector<SchemaViolation>* out_;  // null while a keyword evaluates without reporting
  // Fixed for the whole run, unlike out_, so the number of findings is known even when the work
  // limit strikes inside quiet().
  std::vector<SchemaViolation>* const sink_;
  std::size_t max_;
  std::uint64_t evaluations_ = 0;
  bool exhausted_ = false;
  std::size_t found_before_exhausted_ = 0;
  // JSON Pointer to the value being evaluated, empty for the root. It is kept up to date only
  // while reporting.
  std::string path_;
  // Resource indexes entered so far, outermost first: the dynamic scope.
  std::vector<std::uint32_t> scope_;
  // Target and instance of each reference being followed. The instance is identified by address,
  // not compared by content.
  std::vector<std::pair<NodeId, const json*>> ref_stack_;
  unsigned depth_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------

bool exceeds_limits(const json& schema) {
  // An explicit stack replaces recursion, so the depth of a schema can be measured without the
  // measuring itself running out of call stack. The root has depth 0.
  std::vector<std::pair<const json*, std::size_t>> stack{{&schema, 0}};
  std::size_t taken = 0;
  std::size_t string_bytes = 0;
  auto add_bytes = [&](std::size_t n) {
    // Saturates instead of wrapping round, as a wrapped total would look small and pass the limit.
    string_bytes = n > std::numeric_limits<std::size_t>::max() - string_bytes ? std::numeric_limits<std::size_t>::max()
                                                                              : string_bytes + n;
  };
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    // Containers and scalars each count as one value. A schema exactly at a limit is accepted; one
    // beyond it is not.
    if (depth > kSchemaMaxDepth || ++taken > kSchemaMaxValues) return true;
    if (v->is_string()) add_bytes(v->get_ref<const std::string&>().size());
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        // Keys count towards the string bytes just as string values do.
        add_bytes(it.key().size());
        stack.emplace_back(&it.value(), depth + 1);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) stack.emplace_back(&e, depth + 1);
    }
    if (string_bytes > kSchemaMaxStringBytes) return true;
  }
  return false;
}

std::expected<SchemaValidator, SchemaCompileError> invalid(std::string detail, std::string external = {}) {
  return std::unexpected(SchemaCompileError{SchemaCompileErrc::Invalid, std::move(detail), std::move(external)});
}

}  // namespace

namespace {

// Compiles without the meta-schema check: for the meta-schemas themselves and after that check.
std::expected<std::shared_ptr<const Impl>, SchemaCompileError> compile_unchecked(const json& schema,
                                                                                  SchemaDialect dialect,
                                                                                  const ValidatorOptions& options) {
  auto impl = std::make_shared<Impl>();
  // The compiler refers to `schema` and `options` only until this function returns. Nodes and
  // keywords own their strings and operands.
  Compiler compiler(*impl, options);
  // The JSON library and the containers may throw. Callers expect the error as a value, so it is
  // converted here.
  try {
    if (auto failure = compiler.run(schema, dialect)) {
      return std::unexpected(SchemaCompileError{SchemaCompileErrc::Invalid, std::move(failure->detail),
                                                std::move(failure->external_uri)});
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        SchemaCompileError{SchemaCompileErrc::Invalid, std::string("schema could not be compiled: ") + e.what(), {}});
  }
  return std::shared_ptr<const Impl>(std::move(impl));
}

// Compiled without checking them against a meta-schema, since that check needs these very objects.
// They use the default options apart from the two set below, so a caller's work limit doesn't
// apply to them.
struct MetaValidators {
  std::map<SchemaDialect, std::shared_ptr<const Impl>> by_dialect;
  MetaValidators() {
    ValidatorOptions options;
    options.assert_formats = false;
    options.check_limits = false;
    for (auto d : {SchemaDialect::Draft4, SchemaDialect::Draft6, SchemaDialect::Draft7, SchemaDialect::Draft2019_09,
                   SchemaDialect::Draft2020_12}) {
      const auto& known = known_documents().by_uri;
      auto it = known.find(dialect_uri(d));
      if (it == known.end()) continue;
      // A meta-schema that fails to compile is left out, and meta_validator then returns null for
      // its dialect.
      if (auto compiled = compile_unchecked(it->second, d, options)) by_dialect.emplace(d, std::move(*compiled));
    }
  }
};

// The set is built on first use and kept, so the returned pointer stays valid for the rest of the
// program.
const Impl* meta_validator(SchemaDialect d) {
  static const MetaValidators validators;
  auto it = validators.by_dialect.find(d);
  return it == validators.by_dialect.end() ? nullptr : it->second.get();
}

}  // namespace

// The text depends on the code alone; the specific reason travels separately in the error.
std::string_view SchemaCompileError::message() const {
  return code == SchemaCompileErrc::LimitsExceeded ? "JSON schema exceeds validation limits"
                                                   : "invalid or unresolved JSON schema";
}

// Refuses whatever URI it is given. resolve_ref puts this text into the error for a reference to
// an unavailable document.
std::expected<nlohmann::json, std::string> NoRemoteRetriever::retrieve(std::string_view) const {
  return std::unexpected(std::string(kRefusal));
}

std::expected<SchemaValidator, SchemaCompileError> compile_schema_validator(const json& schema,
                                                                            const ValidatorOptions& options) {
  // Comes first because the steps after it recurse over the schema or copy parts of it.
  if (options.check_limits && exceeds_limits(schema)) {
    return std::unexpected(SchemaCompileError{SchemaCompileErrc::LimitsExceeded, "schema is too large or too deep", {}});
  }
  SchemaDialect dialect = options.default_dialect;
  if (schema.is_object()) {
    if (auto it = schema.find("$schema"); it != schema.end()) {
      if (!it->is_string()) return invalid("$schema must be a string");
      auto d = dialect_from_uri(it->get_ref<const std::string&>());
      // The URI is returned as the external one too, since an unknown dialect amounts to a
      // reference to a document not carried here.
      if (!d) return invalid("unknown dialect " + it->get<std::string>(), it->get<std::string>());
      dialect = *d;
    }
  } else if (!schema.is_boolean() || dialect == SchemaDialect::Draft4) {
    // Boolean schemas exist from draft 6 on.
    return invalid("a schema must be an object or a boolean");
  }
  const Impl* meta = meta_validator(dialect);
  if (!meta) return invalid("meta-schema unavailable");
  std::vector<SchemaViolation> violations;
  // One violation is enough to refuse the schema. The list is consulted rather than the return
  // value, because the error text needs the entry.
  Evaluator(*meta, &violations, 1).run(schema);
  if (!violations.empty()) {
    const auto& v = violations.front();
    return invalid(fmt::format("schema does not match its meta-schema at {}: {} ({})", v.instance_location, v.message,
                               v.schema_location));
  }
  // Passing the meta-schema doesn't settle everything: references, duplicate identifiers and
  // regular expressions can still fail here.
  auto compiled = compile_unchecked(schema, dialect, options);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return SchemaValidator(std::move(*compiled));
}

bool SchemaValidator::is_valid(const json& instance) const {
  // No output list and a maximum of 0 make done() true from the start, so the first failure ends
  // the run. Exceeding the work limit counts as invalid.
  Evaluator e(*impl_, nullptr, 0);
  return e.run(instance);
}

std::vector<SchemaViolation> SchemaValidator::validate(const json& instance, std::size_t max_violations) const {
  std::vector<SchemaViolation> out;
  // Returns before evaluating anything, so an empty list for a maximum of 0 says nothing about the
  // instance. For larger values an empty list means it is valid.
  if (max_violations == 0) return out;
  // A new Evaluator per call keeps the mutable state out of the shared Impl.
  Evaluator e(*impl_, &out, max_violations);
  e.run(instance);
  return out;
}

SchemaDialect SchemaValidator::dialect() const { return impl_->dialect; }

// Built on the first call and then reused; the reference stays valid for the rest of the program.
const SchemaValidator& accepting_validator() {
  // `true` is valid in every dialect, so this compilation cannot fail.
  static const SchemaValidator kAccepting = *compile_schema_validator(json(true));
  return kAccepting;
}

}  // namespace corvane::schema
