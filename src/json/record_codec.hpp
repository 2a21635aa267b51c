#pragma once
// Member codecs: how one member type of a record is read from a JSON value, read from JSON text and written to a
// JSON value. A codec is a struct of static functions:
//
//   static bool read(nlohmann::json& value, T& out, std::string& error);  // value reader; may move from `value`
//   static bool read(Tokenizer& tok, T& out);                              // text reader; its errors go to `tok`
//   static nlohmann::json to_json(const T& value);                        // writer
//
// Codec<T> names the codec of a type. This header gives texts, booleans, unsigned integers, doubles, any JSON
// value, lists and nullable values; record headers add their records and enumerations. No codec converts
// between JSON kinds: a number is never text, the text "true" never a boolean, one element never a list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record_error.hpp"
#include "json/time.hpp"
#include "json/tokenizer.hpp"

namespace corvane::json {

template <class T>
struct Codec;

// Raises the invalid-type error for the value at the reader's position, naming what is there. A scalar is read
// to be named; an array or object is left unread. Always false.
bool fail_invalid_type(Tokenizer& tok, std::string_view expected);

// Reads any JSON value from text into a JSON value: numbers keep their kind, a repeated object member keeps its
// last value, and the reader's nesting limit applies.
bool read_json_value(Tokenizer& tok, nlohmann::json& out);

struct StringCodec {
  static constexpr std::string_view expected = "a string";
  static bool read(nlohmann::json& value, std::string& out, std::string& error);
  static bool read(Tokenizer& tok, std::string& out);
  static nlohmann::json to_json(const std::string& value) { return value; }
};

struct BoolCodec {
  static constexpr std::string_view expected = "a boolean";
  static bool read(nlohmann::json& value, bool& out, std::string& error);
  static bool read(Tokenizer& tok, bool& out);
  static nlohmann::json to_json(bool value) { return value; }
};

// Unsigned integers: a JSON integer without fraction or exponent, from 0 up to `max`. A negative integer, or
// one above `max`, is an invalid value; a fraction, an exponent or an integer beyond 64 bits is an invalid type
// (a floating point number).
bool read_unsigned(nlohmann::json& value, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   std::string& error);
bool read_unsigned(Tokenizer& tok, std::uint64_t max, std::string_view expected, std::uint64_t& out);

struct U64Codec {
  static constexpr std::string_view expected = "u64";
  static bool read(nlohmann::json& value, std::uint64_t& out, std::string& error) {
    return read_unsigned(value, UINT64_MAX, expected, out, error);
  }
  static bool read(Tokenizer& tok, std::uint64_t& out) { return read_unsigned(tok, UINT64_MAX, expected, out); }
  static nlohmann::json to_json(std::uint64_t value) { return value; }
};

// The same range as U64Codec, under the name a position or count goes by.
struct USizeCodec {
  static constexpr std::string_view expected = "usize";
  static bool read(nlohmann::json& value, std::size_t& out, std::string& error) {
    std::uint64_t n = 0;
    if (!read_unsigned(value, SIZE_MAX, expected, n, error)) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  static bool read(Tokenizer& tok, std::size_t& out) {
    std::uint64_t n = 0;
    if (!read_unsigned(tok, SIZE_MAX, expected, n)) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  static nlohmann::json to_json(std::size_t value) { return static_cast<std::uint64_t>(value); }
};

struct U8Codec {
  static constexpr std::string_view expected = "u8";
  static bool read(nlohmann::json& value, std::uint8_t& out, std::string& error) {
    std::uint64_t n = 0;
    if (!read_unsigned(value, 255, expected, n, error)) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
  }
  static bool read(Tokenizer& tok, std::uint8_t& out) {
    std::uint64_t n = 0;
    if (!read_unsigned(tok, 255, expected, n)) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
  }
  static nlohmann::json to_json(std::uint8_t value) { return static_cast<std::uint64_t>(value); }
};

// Any JSON number; an integer becomes the nearest double.
struct F64Codec {
  static constexpr std::string_view expected = "f64";
  static bool read(nlohmann::json& value, double& out, std::string& error);
  static bool read(Tokenizer& tok, double& out);
  static nlohmann::json to_json(double value) { return value; }
};

// Any JSON value, taken whole and unchecked.
struct JsonValueCodec {
  static bool read(nlohmann::json& value, nlohmann::json& out, std::string&) {
    out = std::move(value);
    return true;
  }
  static bool read(Tokenizer& tok, nlohmann::json& out) { return read_json_value(tok, out); }
  static nlohmann::json to_json(const nlohmann::json& value) { return value; }
};

// A JSON array whose every element the element codec accepts; the first failing element ends the reading.
template <class T, class C = Codec<T>>
struct ListCodec {
  static constexpr std::string_view expected = "a sequence";
  static bool read(nlohmann::json& value, std::vector<T>& out, std::string& error) {
    if (!value.is_array()) {
      error = invalid_type_error(describe_value(value), expected);
      return false;
    }
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (auto& item : items) {
      if (!C::read(item, out.emplace_back(), error)) return false;
    }
    return true;
  }
  static bool read(Tokenizer& tok, std::vector<T>& out)
    requires requires(Tokenizer& t, T& x) { C::read(t, x); }
  {
    if (tok.peek() != ValueStart::array) return fail_invalid_type(tok, expected);
    if (!tok.begin_array()) return false;
    out.clear();
    for (;;) {
      switch (tok.next_element()) {
        case Step::end: return true;
        case Step::error: return false;
        case Step::item: break;
      }
      if (!C::read(tok, out.emplace_back())) return false;
    }
  }
  static nlohmann::json to_json(const std::vector<T>& values)
    requires requires(const T& x) { C::to_json(x); }
  {
    nlohmann::json out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    items.reserve(values.size());
    for (const auto& v : values) items.push_back(C::to_json(v));
    return out;
  }
};

// null is absent; anything else is read by the inner codec. Writes null when absent (a record writer decides
// beforehand whether an absent member is written at all).
template <class T, class C = Codec<T>>
struct NullableCodec {
  static bool read(nlohmann::json& value, std::optional<T>& out, std::string& error) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return C::read(value, out.emplace(), error);
  }
  static bool read(Tokenizer& tok, std::optional<T>& out)
    requires requires(Tokenizer& t, T& x) { C::read(t, x); }
  {
    const ValueStart start = tok.peek();
    if (start == ValueStart::error) return false;
    if (start == ValueStart::null) {
      out.reset();
      return tok.read_null();
    }
    return C::read(tok, out.emplace());
  }
  static nlohmann::json to_json(const std::optional<T>& value)
    requires requires(const T& x) { C::to_json(x); }
  {
    return value ? nlohmann::json(C::to_json(*value)) : nlohmann::json(nullptr);
  }
};

// An instant as RFC 3339 text, any offset, converted to UTC; written in UTC with "Z" and 0, 3, 6 or 9 fraction
// digits. Text that does not parse fails with the date parser's message.
struct Rfc3339Codec {
  static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  static bool read(nlohmann::json& value, UtcTime& out, std::string& error);
  static bool read(Tokenizer& tok, UtcTime& out);
  static nlohmann::json to_json(UtcTime value) { return format_rfc3339(value); }
};

// Text-valued enumerations: the variant's name as a string, or an object whose single member is named after the
// variant and holds null. Variants are numbered in the order of `names`.
bool read_variant(nlohmann::json& value, std::span<const std::string_view> names, std::size_t& index,
                  std::string& error);
bool read_variant(Tokenizer& tok, std::span<const std::string_view> names, std::size_t& index);

// The codec of an enumeration E whose values are 0..N-1 in the order of `Names`.
template <class E, const auto& Names>
struct EnumCodec {
  static bool read(nlohmann::json& value, E& out, std::string& error) {
    std::size_t index = 0;
    if (!read_variant(value, Names, index, error)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read(Tokenizer& tok, E& out) {
    std::size_t index = 0;
    if (!read_variant(tok, Names, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static std::string_view name(E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < std::size(Names) ? Names[index] : std::string_view{};
  }
  static nlohmann::json to_json(E value) { return std::string(name(value)); }
};

template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::uint64_t> : U64Codec {};
template <>
struct Codec<std::uint8_t> : U8Codec {};
template <>
struct Codec<double> : F64Codec {};
template <>
struct Codec<nlohmann::json> : JsonValueCodec {};
template <>
struct Codec<UtcTime> : Rfc3339Codec {};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};
template <class T>
struct Codec<std::optional<T>> : NullableCodec<T> {};

}  // namespace corvane::json
