/*
 * Reads single values for records from two sources: JSON values in memory, and text as the
 * tokenizer delivers it. On failure the value readers fill an error string, while the text readers
 * leave the fault in the tokenizer. Both sides share the helpers for number ranges and variant
 * names, so they accept the same range and names. Text readers peek at the kind of the coming
 * value before consuming it, which lets fail_invalid_type still read and name an unsuitable one.
 * read_json_value takes whatever kind comes and builds it as a JSON value.
 */
#include "json/record_codec.hpp"

namespace corvane::json {
namespace {

using Json = nlohmann::json;

// Names the value at the reader's position for an error. Scalars are read so that their value can be named.
std::string describe_next(Tokenizer& tok) {
  // Arrays and objects are named without being consumed. An empty result stands for a failed read,
  // which the caller detects through tok.failed() and not through the text.
  switch (tok.peek()) {
    case ValueStart::error: return {};
    case ValueStart::null: return tok.read_null() ? "null" : std::string{};
    case ValueStart::boolean: {
      bool b = false;
      if (!tok.read_bool(b)) return {};
      return b ? "boolean `true`" : "boolean `false`";
    }
    case ValueStart::number: {
      Number n;
      if (!tok.read_number(n)) return {};
      return describe_number(n);
    }
    case ValueStart::string: {
      std::string text;
      if (!tok.read_string(text)) return {};
      return describe_value(Json(std::move(text)));
    }
    case ValueStart::array: return "sequence";
    case ValueStart::object: return "map";
  }
  return {};
}

// A fraction or exponent is the wrong kind of number; an integer out of range is the wrong value.
bool fail_number_kind(const Number& n, std::string_view expected, std::string& error) {
  // With a maximum of 255, 1.5 is reported as an invalid type, while 300 and -1 are reported as
  // invalid values.
  if (n.kind == Number::Kind::floating) {
    error = invalid_type_error(describe_number(n), expected);
  } else {
    error = invalid_value_error(describe_number(n), expected);
  }
  return false;
}

// A number as the text reader would have given it, from a JSON value built anywhere (values built in code may
// hold a non-negative signed integer).
Number number_of(const Json& value) {
  Number n;
  // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
  // those above the int64 maximum would not survive get<std::int64_t>().
  if (value.is_number_unsigned()) {
    n.kind = Number::Kind::unsigned_integer;
    n.u = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    // A signed 5 becomes unsigned 5 here; left signed, unsigned_from_number would refuse it.
    if (i >= 0) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::signed_integer;
      n.i = i;
    }
  } else {
    n.kind = Number::Kind::floating;
    n.d = value.get<double>();
  }
  return n;
}

bool unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                          std::string& error) {
  // The kind is checked before n.u is looked at, since number_of fills just the field that belongs
  // to the kind. On failure `out` keeps its old value.
  if (n.kind == Number::Kind::unsigned_integer && n.u <= max) {
    out = n.u;
    return true;
  }
  return fail_number_kind(n, expected, error);
}

bool variant_index(std::string_view name, std::span<const std::string_view> names, std::size_t& index,
                   std::string& error) {
  // The position in `names` is the result, so callers depend on the order of that list. Without a
  // match `index` is left alone.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  error = unknown_variant_error(name, names);
  return false;
}

constexpr std::string_view kVariantExpected = "string or map";
constexpr std::string_view kSingleKeyExpected = "map with a single key";
constexpr std::string_view kUnitExpected = "unit";

}  // namespace

bool fail_invalid_type(Tokenizer& tok, std::string_view expected) {
  // Describing comes first because it may read a scalar, and that read can fail by itself. Such a
  // fault, say in a malformed string, is then kept instead of being covered by the type error.
  std::string found = describe_next(tok);
  if (!tok.failed()) tok.fail(invalid_type_error(found, expected));
  return false;
}

// Builds the value in place, so after a failure `out` may hold the part read so far.
bool read_json_value(Tokenizer& tok, Json& out) {
  switch (tok.peek()) {
    case ValueStart::error: return false;
    case ValueStart::null:
      out = nullptr;
      return tok.read_null();
    case ValueStart::boolean: {
      bool b = false;
      if (!tok.read_bool(b)) return false;
      out = b;
      return true;
    }
    case ValueStart::number: {
      Number n;
      if (!tok.read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_integer: out = n.u; break;
        case Number::Kind::signed_integer: out = n.i; break;
        case Number::Kind::floating: out = n.d; break;
      }
      return true;
    }
    case ValueStart::string: {
      std::string text;
      if (!tok.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case ValueStart::array: {
      // Depth is bounded by the reader's nesting limit, so this recursion is too.
      if (!tok.begin_array()) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      for (;;) {
        switch (tok.next_element()) {
          case Step::end: return true;
          case Step::error: return false;
          case Step::item: break;
        }
        // The new element starts as null and is filled where it stands. The reference to it is
        // used just until the nested call returns, so later growth of the array cannot leave it
        // dangling.
        if (!read_json_value(tok, items.emplace_back())) return false;
      }
    }
    case ValueStart::object: {
      if (!tok.begin_object()) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      std::string scratch;
      for (;;) {
        std::string_view name;
        switch (tok.next_member(name, scratch)) {
          case Step::end: return true;
          case Step::error: return false;
          case Step::item: break;
        }
        // Settle the entry before reading the value: `name` may live in `scratch`.
        auto it = members.lower_bound(name);
        // A repeated name reuses its entry and the later value replaces the earlier: {"a":1,"a":2}
        // gives a = 2. For a new name the position just found serves as the hint, which saves a
        // second search.
        if (it == members.end() || it->first != name) it = members.emplace_hint(it, std::string(name), nullptr);
        if (!read_json_value(tok, it->second)) return false;
      }
    }
  }
  return false;
}

bool StringCodec::read(Json& value, std::string& out, std::string& error) {
  if (!value.is_string()) {
    error = invalid_type_error(describe_value(value), expected);
    return false;
  }
  // The text is moved out, so `value` remains a string but its content must not be relied on
  // afterwards.
  out = std::move(value.get_ref<std::string&>());
  return true;
}

bool StringCodec::read(Tokenizer& tok, std::string& out) {
  if (tok.peek() != ValueStart::string) return fail_invalid_type(tok, expected);
  return tok.read_string(out);
}

bool BoolCodec::read(Json& value, bool& out, std::string& error) {
  if (!value.is_boolean()) {
    error = invalid_type_error(describe_value(value), expected);
    return false;
  }
  out = value.get<bool>();
  return true;
}

bool BoolCodec::read(Tokenizer& tok, bool& out) {
  if (tok.peek() != ValueStart::boolean) return fail_invalid_type(tok, expected);
  return tok.read_bool(out);
}

// `max` is inclusive, and `out` is written just on success, so a caller can narrow it to a smaller
// type without a further range check.
bool read_unsigned(Json& value, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   std::string& error) {
  if (!value.is_number()) {
    error = invalid_type_error(describe_value(value), expected);
    return false;
  }
  return unsigned_from_number(number_of(value), max, expected, out, error);
}

bool read_unsigned(Tokenizer& tok, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (tok.peek() != ValueStart::number) return fail_invalid_type(tok, expected);
  Number n;
  if (!tok.read_number(n)) return false;
  std::string error;
  // The shared check reports into a string, which is then handed to the tokenizer, where text
  // readers leave their faults.
  if (unsigned_from_number(n, max, expected, out, error)) return true;
  tok.fail(std::move(error));
  return false;
}

bool F64Codec::read(Json& value, double& out, std::string& error) {
  if (!value.is_number()) {
    error = invalid_type_error(describe_value(value), expected);
    return false;
  }
  // Integers are accepted too and converted; beyond 2^53 they may be rounded, as 9007199254740993
  // becomes 9007199254740992.
  out = value.get<double>();
  return true;
}

bool F64Codec::read(Tokenizer& tok, double& out) {
  if (tok.peek() != ValueStart::number) return fail_invalid_type(tok, expected);
  Number n;
  if (!tok.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
    case Number::Kind::signed_integer: out = static_cast<double>(n.i); break;
    case Number::Kind::floating: out = n.d; break;
  }
  return true;
}

bool Rfc3339Codec::read(Json& value, UtcTime& out, std::string& error) {
  if (!value.is_string()) {
    error = invalid_type_error(describe_value(value), expected);
    return false;
  }
  auto time = read_rfc3339(value.get_ref<const std::string&>());
  if (!time) {
    error = std::move(time.error());
    return false;
  }
  out = *time;
  return true;
}

bool Rfc3339Codec::read(Tokenizer& tok, UtcTime& out) {
  if (tok.peek() != ValueStart::string) return fail_invalid_type(tok, expected);
  std::string scratch;
  std::string_view text;
  // `text` may point into `scratch`, so `scratch` has to outlive the parsing below.
  if (!tok.read_string(text, scratch)) return false;
  auto time = read_rfc3339(text);
  if (!time) {
    tok.fail(std::move(time.error()));
    return false;
  }
  out = *time;
  return true;
}

// Accepts "name" or {"name": null}. The member count is checked first, then the name, then the
// null, and the first fault found is the one reported. `index` may already be set when the null
// check fails.
bool read_variant(Json& value, std::span<const std::string_view> names, std::size_t& index, std::string& error) {
  if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), names, index, error);
  if (value.is_object()) {
    if (value.size() != 1) {
      error = invalid_value_error("map", kSingleKeyExpected);
      return false;
    }
    const auto it = value.begin();
    if (!variant_index(it.key(), names, index, error)) return false;
    if (!it.value().is_null()) {
      error = invalid_type_error(describe_value(it.value()), kUnitExpected);
      return false;
    }
    return true;
  }
  error = invalid_type_error(describe_value(value), kVariantExpected);
  return false;
}

// Takes the same two forms as the value reader, but meets an object's members one by one. An
// unknown first name is therefore reported before a second member is noticed, where the value
// reader would complain of the count.
bool read_variant(Tokenizer& tok, std::span<const std::string_view> names, std::size_t& index) {
  std::string error;
  switch (tok.peek()) {
    case ValueStart::error: return false;
    case ValueStart::string: {
      std::string scratch;
      std::string_view name;
      if (!tok.read_string(name, scratch)) return false;
      if (variant_index(name, names, index, error)) return true;
      tok.fail(std::move(error));
      return false;
    }
    case ValueStart::object: {
      if (!tok.begin_object()) return false;
      std::string scratch;
      std::string_view name;
      switch (tok.next_member(name, scratch)) {
        case Step::error: return false;
        // An empty object has no name to look up and gets the same error as in the value reader.
        case Step::end:
          tok.fail(invalid_value_error("map", kSingleKeyExpected));
          return false;
        case Step::item: break;
      }
      if (!variant_index(name, names, index, error)) {
        tok.fail(std::move(error));
        return false;
      }
      // The name is settled by now, so `name` and `scratch` are free to be reused for the next
      // member.
      if (tok.peek() != ValueStart::null) return fail_invalid_type(tok, kUnitExpected);
      if (!tok.read_null()) return false;
      // A second member is not part of the form: the reader wanted the closing brace there.
      switch (tok.next_member(name, scratch)) {
        case Step::end: return true;
        case Step::error: return false;
        case Step::item:
          tok.fail("expected value");
          return false;
      }
      return false;
    }
    default:
      // Neither form can start here.
      tok.fail("expected value");
      return false;
  }
}

}  // namespace corvane::json
