#pragma once
// Record mapping: one set of rules by which every record is read from JSON and written back.
//
// A record declares its members once, as a table of MemberMapping (JSON name, presence rule, and the codec that
// reads and writes the member's type, see record_codec.hpp), and a RecordMapping (its name for errors, whether it
// has an array form, what happens to unknown members). The readers here do the rest:
//
// Object form. Members are visited in the order they come: document order for text, ascending byte order of the
// names for a JSON value (that is how the value holds them). Names match exactly (no case folding, no aliases;
// escapes are decoded first). An unknown name is skipped with its value (still checked for well-formed JSON in
// text), refused with the unknown-field error, or kept in the record's extra map, as the record says. A name met
// twice fails with the duplicate-field error (in a text reader; a JSON value holds each name once, and for kept
// extra members the later value wins). After the last member the first required member not met, in declared
// order, fails with the missing-field error.
//
// Array form. Elements stand for the members in declared order. When the elements run out, a defaulted member
// keeps its default and reading goes on; a required or optional member fails with the invalid-length error
// reporting its position. A further element after the last member fails: from a value with the invalid-length
// error for the whole length, from text with the trailing-characters error.
//
// Presence rules: required (missing: error; null: read by the type), defaulted (missing: the record's default
// member value; null: read by the type) and optional (missing or null: absent; the array form still needs its
// element). A nullable type (std::optional) takes null as absent in every presence rule.
//
// Defaults are the record's own default member values: a reader starts from a default-constructed record. The
// first fault ends the reading; the caller gets the error and no record. Text readers read straight from the
// tokenizer into the record, so the tokenizer's nesting limit, positions and member paths apply.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record_codec.hpp"
#include "json/record_error.hpp"
#include "json/tokenizer.hpp"

namespace corvane::json {

enum class Presence : std::uint8_t { required, defaulted, optional };

enum class UnknownMembers : std::uint8_t { skip, reject, keep };

// How a record writer treats a nullable member that holds nothing.
enum class WhenAbsent : std::uint8_t { omit, write_null };

// Members of a JSON object that a record keeps without naming them: each name once, in byte order of the names.
using ExtraMembers = nlohmann::json::object_t;

template <class R>
struct MemberMapping {
  std::string_view name;
  Presence presence;
  WhenAbsent when_absent;
  bool nullable;
  bool (*read_value)(R&, nlohmann::json&, std::string&);
  bool (*read_text)(R&, Tokenizer&);                 // null when the member type has no text reader
  bool (*write)(const R&, nlohmann::json& out);      // false: absent; null when the type has no writer
};

template <class R>
struct RecordMapping {
  std::string_view name;  // errors say "struct <name>" and "struct <name> with <n> elements"
  std::span<const MemberMapping<R>> members;
  bool array_form = true;
  UnknownMembers unknown = UnknownMembers::skip;
  ExtraMembers R::*extra = nullptr;  // where kept members go (UnknownMembers::keep)
};

namespace record_detail {

template <class M>
struct member_pointer;
template <class R, class T>
struct member_pointer<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
inline constexpr bool is_nullable = false;
template <class T>
inline constexpr bool is_nullable<std::optional<T>> = true;

template <auto Field, class C>
bool read_value_member(typename member_pointer<decltype(Field)>::record& r, nlohmann::json& v, std::string& e) {
  return C::read(v, r.*Field, e);
}

template <auto Field, class C>
bool read_text_member(typename member_pointer<decltype(Field)>::record& r, Tokenizer& tok) {
  return C::read(tok, r.*Field);
}

template <auto Field, class C>
bool write_member(const typename member_pointer<decltype(Field)>::record& r, nlohmann::json& out) {
  const auto& value = r.*Field;
  if constexpr (is_nullable<std::remove_cvref_t<decltype(value)>>) {
    if (!value) return false;
  }
  out = C::to_json(value);
  return true;
}

template <class R>
int find_member(const RecordMapping<R>& mapping, std::string_view name) {
  for (std::size_t i = 0; i < mapping.members.size(); ++i) {
    if (mapping.members[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

template <class R>
std::string unknown_member_error(const RecordMapping<R>& mapping, std::string_view name) {
  std::string_view names[64];
  for (std::size_t i = 0; i < mapping.members.size(); ++i) names[i] = mapping.members[i].name;
  return unknown_field_error(name, std::span<const std::string_view>(names, mapping.members.size()));
}

// The missing-field error for the first required member not in `seen`, or nothing.
template <class R>
std::optional<std::string> missing_member(const RecordMapping<R>& mapping, std::uint64_t seen) {
  for (std::size_t i = 0; i < mapping.members.size(); ++i) {
    if (mapping.members[i].presence == Presence::required && (seen & (std::uint64_t{1} << i)) == 0) {
      return missing_field_error(mapping.members[i].name);
    }
  }
  return std::nullopt;
}

// A member type that is only ever read from JSON values met in text: a fault of the record's declaration, reported
// rather than misread.
inline bool fail_no_text_reader(Tokenizer& tok, std::string_view name) {
  tok.fail(fmt::format("field `{}` cannot be read from text", name));
  return false;
}

// May an array stop before member i?
template <class R>
bool may_leave_off(const MemberMapping<R>& m) {
  return m.presence == Presence::defaulted;
}

}  // namespace record_detail

// One member of a record: `member<&Record::field>("name", Presence::required)`. The codec defaults to the field
// type's Codec; pass another where the JSON form differs (USizeCodec for a position, say).
template <auto Field, class C = Codec<typename record_detail::member_pointer<decltype(Field)>::type>>
constexpr MemberMapping<typename record_detail::member_pointer<decltype(Field)>::record> member(
    std::string_view name, Presence presence, WhenAbsent when_absent = WhenAbsent::omit) {
  using R = typename record_detail::member_pointer<decltype(Field)>::record;
  using T = typename record_detail::member_pointer<decltype(Field)>::type;
  MemberMapping<R> m{name, presence, when_absent, record_detail::is_nullable<T>,
                     &record_detail::read_value_member<Field, C>, nullptr, nullptr};
  if constexpr (requires(Tokenizer& tok, T& out) { C::read(tok, out); }) {
    m.read_text = &record_detail::read_text_member<Field, C>;
  }
  if constexpr (requires(const T& value) { C::to_json(value); }) {
    m.write = &record_detail::write_member<Field, C>;
  }
  return m;
}

// Checked at compile time by each record: at most 64 members, each name once, optional members nullable, a
// place for kept members.
template <class R>
constexpr bool record_mapping_is_valid(const RecordMapping<R>& mapping) {
  if (mapping.name.empty() || mapping.members.size() > 64) return false;
  if ((mapping.unknown == UnknownMembers::keep) != (mapping.extra != nullptr)) return false;
  if (mapping.unknown == UnknownMembers::keep && mapping.array_form) return false;
  for (std::size_t i = 0; i < mapping.members.size(); ++i) {
    const auto& m = mapping.members[i];
    if (m.presence == Presence::optional && !m.nullable) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (mapping.members[j].name == m.name) return false;
    }
  }
  return true;
}

// Reads a record from a JSON value, moving texts, lists and values out of it.
template <class R>
bool read_record(const RecordMapping<R>& mapping, nlohmann::json& value, R& out, std::string& error) {
  using namespace record_detail;
  if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    std::uint64_t seen = 0;
    // When kept members far outnumber the named ones (and nothing is kept yet), they stay where they are and the
    // whole map goes over at the end, less the named members, instead of a node at a time.
    const bool keep_whole = mapping.unknown == UnknownMembers::keep && members.size() > 2 * mapping.members.size() &&
                            (out.*mapping.extra).empty();
    for (auto it = members.begin(); it != members.end();) {
      const int i = find_member(mapping, it->first);
      if (i < 0) {
        switch (mapping.unknown) {
          case UnknownMembers::skip: ++it; continue;
          case UnknownMembers::reject: error = unknown_member_error(mapping, it->first); return false;
          case UnknownMembers::keep: {
            if (keep_whole) {
              ++it;
              continue;
            }
            auto next = std::next(it);
            (out.*mapping.extra).insert(members.extract(it));
            it = next;
            continue;
          }
        }
      }
      seen |= std::uint64_t{1} << i;
      if (!mapping.members[static_cast<std::size_t>(i)].read_value(out, it->second, error)) return false;
      ++it;
    }
    if (auto missing = missing_member(mapping, seen)) {
      error = std::move(*missing);
      return false;
    }
    if (keep_whole) {
      auto& extra = out.*mapping.extra;
      extra.swap(members);
      for (std::size_t i = 0; i < mapping.members.size(); ++i) {
        if ((seen & (std::uint64_t{1} << i)) == 0) continue;
        if (const auto named = extra.find(mapping.members[i].name); named != extra.end()) extra.erase(named);
      }
    }
    return true;
  }
  if (value.is_array() && mapping.array_form) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    for (std::size_t i = 0; i < mapping.members.size(); ++i) {
      if (i >= items.size()) {
        if (may_leave_off(mapping.members[i])) continue;
        error = invalid_length_error(i, struct_length_description(mapping.name, mapping.members.size()));
        return false;
      }
      if (!mapping.members[i].read_value(out, items[i], error)) return false;
    }
    if (items.size() > mapping.members.size()) {
      error = too_long_error(items.size());
      return false;
    }
    return true;
  }
  error = invalid_type_error(describe_value(value), struct_description(mapping.name));
  return false;
}

// Reads a record from text at the reader's position; errors go to the reader.
template <class R>
bool read_record(const RecordMapping<R>& mapping, Tokenizer& tok, R& out) {
  using namespace record_detail;
  const ValueStart start = tok.peek();
  if (start == ValueStart::object) {
    if (!tok.begin_object()) return false;
    std::string scratch;
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view name;
      switch (tok.next_member(name, scratch)) {
        case Step::end: {
          if (auto missing = missing_member(mapping, seen)) {
            tok.fail(std::move(*missing));
            return false;
          }
          return true;
        }
        case Step::error: return false;
        case Step::item: break;
      }
      const int i = find_member(mapping, name);
      if (i < 0) {
        switch (mapping.unknown) {
          case UnknownMembers::skip:
            if (!tok.skip_value()) return false;
            continue;
          case UnknownMembers::reject: tok.fail(unknown_member_error(mapping, name)); return false;
          case UnknownMembers::keep: {
            std::string key(name);  // `name` may live in `scratch`, which reading the value reuses
            nlohmann::json kept;
            if (!read_json_value(tok, kept)) return false;
            (out.*mapping.extra).insert_or_assign(std::move(key), std::move(kept));
            continue;
          }
        }
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) {
        tok.fail(duplicate_field_error(name));
        return false;
      }
      seen |= bit;
      const auto& m = mapping.members[static_cast<std::size_t>(i)];
      if (m.read_text == nullptr) return fail_no_text_reader(tok, m.name);
      if (!m.read_text(out, tok)) return false;
    }
  }
  if (start == ValueStart::array && mapping.array_form) {
    if (!tok.begin_array()) return false;
    bool ended = false;
    for (std::size_t i = 0; i < mapping.members.size(); ++i) {
      if (!ended) {
        switch (tok.next_element()) {
          case Step::error: return false;
          case Step::end: ended = true; break;
          case Step::item: break;
        }
      }
      if (ended) {
        if (may_leave_off(mapping.members[i])) continue;
        tok.fail(invalid_length_error(i, struct_length_description(mapping.name, mapping.members.size())));
        return false;
      }
      const auto& m = mapping.members[i];
      if (m.read_text == nullptr) return fail_no_text_reader(tok, m.name);
      if (!m.read_text(out, tok)) return false;
    }
    if (ended) return true;
    switch (tok.next_element()) {
      case Step::end: return true;
      case Step::error: return false;
      case Step::item: tok.fail("trailing characters"); return false;
    }
    return false;
  }
  if (start == ValueStart::error) return false;
  return fail_invalid_type(tok, struct_description(mapping.name));
}

// Writes a record as a JSON object value: members that are present (and absent nullable members marked
// write_null, as null), then the kept extra members. The object orders its members by name.
template <class R>
nlohmann::json write_record(const RecordMapping<R>& mapping, const R& record) {
  nlohmann::json out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  for (const auto& m : mapping.members) {
    if (m.write == nullptr) continue;
    nlohmann::json value;
    if (m.write(record, value)) {
      members.insert_or_assign(std::string(m.name), std::move(value));
    } else if (m.when_absent == WhenAbsent::write_null) {
      members.insert_or_assign(std::string(m.name), nullptr);
    }
  }
  if (mapping.extra != nullptr) {
    for (const auto& [name, value] : record.*mapping.extra) members.emplace(name, value);
  }
  return out;
}

// The codec of a record described by `Mapping`, for nesting it in another record or a list.
template <class R, const RecordMapping<R>& Mapping>
struct RecordCodec {
  static bool read(nlohmann::json& value, R& out, std::string& error) { return read_record(Mapping, value, out, error); }
  static bool read(Tokenizer& tok, R& out) { return read_record(Mapping, tok, out); }
  static nlohmann::json to_json(const R& record) { return write_record(Mapping, record); }
};

// Entry points: a whole read with the codec of T, giving the value or the reader's error. Value readers' errors
// carry no position (line 0); text readers' errors carry the line and column where reading stopped.
inline constexpr std::string_view kReaderOutOfMemory = "out of memory while reading JSON";

template <class T, class C = Codec<T>>
std::expected<T, JsonError> read_value_as(nlohmann::json& value) {
  try {
    T out{};
    std::string error;
    if (C::read(value, out, error)) return out;
    return std::unexpected(JsonError{std::move(error), 0, 0});
  } catch (const std::exception&) {
    return std::unexpected(JsonError{std::string(kReaderOutOfMemory), 0, 0});
  }
}

// read_text_as into the caller's freshly made `out`, for a large record that is not to be moved afterwards: false
// when it fails, with the reader's error set (`out` is then unspecified).
template <class T, class C = Codec<T>>
bool read_text_into(Tokenizer& tok, T& out) {
  try {
    if (C::read(tok, out)) return true;
  } catch (const std::exception&) {
    tok.fail(std::string(kReaderOutOfMemory));
  }
  if (!tok.failed()) tok.fail("invalid JSON");
  return false;
}

// One value at the reader's position; what follows it is the caller's business.
template <class T, class C = Codec<T>>
std::expected<T, JsonError> read_text_as(Tokenizer& tok) {
  try {
    T out{};
    if (read_text_into<T, C>(tok, out)) return out;
  } catch (const std::exception&) {
    tok.fail(std::string(kReaderOutOfMemory));
  }
  return std::unexpected(tok.error());
}

// A whole document: the value, then only white space.
template <class T, class C = Codec<T>>
std::expected<T, JsonError> read_document_as(std::string_view text) {
  Tokenizer tok(text);
  auto out = read_text_as<T, C>(tok);
  if (out && !tok.finish()) return std::unexpected(tok.error());
  return out;
}

}  // namespace corvane::json
