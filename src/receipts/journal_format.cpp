/*
 * Turns journal records and headers into single JSON lines and back. Writing picks the operation
 * name by the variant's index and lets RecordWriter add the members. Reading takes two passes over
 * the same text: find_operation checks the JSON and finds the operation, then read_operation reads
 * that operation's members through its mapping. A record's member names therefore stand in two
 * places, the mapping and the writer, and must agree. Reading checks shape only; the value rules
 * are a separate step, journal_record_values_valid, which callers run before they apply a record.
 */
#include "receipts/journal_format.hpp"

#include <array>
#include <optional>

#include "json/record.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"

namespace corvane::receipts {
namespace {

using json::member;
using json::Presence;
using Put = JournalRecord::Put;
using Remove = JournalRecord::Remove;
using ShadowLegacy = JournalRecord::ShadowLegacy;
using Baseline = JournalRecord::Baseline;
using Prepare = JournalRecord::Prepare;
using Abort = JournalRecord::Abort;

// Operation names in the order of the variant's alternatives.
constexpr std::array<std::string_view, 6> kOperations = {"put", "remove", "shadow_legacy", "baseline", "prepare",
                                                         "abort"};
// Catches a missing or extra name but not a wrong order. The position in this array is the variant
// index on writing and the case number in read_journal_record, so all three must change together.
static_assert(kOperations.size() == std::variant_size_v<JournalRecord::Operation>);

// Each record is an object only; "operation" is not among the members, so the readers skip it.
constexpr std::array kPendingMembers = {
    member<&PendingWrite::key>("key", Presence::required),
    member<&PendingWrite::bytes>("bytes", Presence::required),
    member<&PendingWrite::issued_at>("issued_at", Presence::required),
    member<&PendingWrite::content_digest>("content_digest", Presence::required),
    member<&PendingWrite::shadows_legacy>("shadows_legacy", Presence::required),
};
constexpr json::RecordMapping<PendingWrite> kPendingMapping{
    .name = "PendingWrite", .members = kPendingMembers, .array_form = false};
static_assert(json::record_mapping_is_valid(kPendingMapping));

// These names must match those RecordWriter writes for the same type. If they drift apart, a line
// could be appended and synced that the next load cannot read.
constexpr std::array kPutMembers = {
    member<&Put::key>("key", Presence::required),
    member<&Put::bytes>("bytes", Presence::required),
    member<&Put::issued_at>("issued_at", Presence::required),
    member<&Put::shadows_legacy>("shadows_legacy", Presence::required),
};
constexpr json::RecordMapping<Put> kPutMapping{.name = "Put", .members = kPutMembers, .array_form = false};
static_assert(json::record_mapping_is_valid(kPutMapping));

// The key is enough: the bytes to give back and the issue time are taken from the index entry when
// the record is applied.
constexpr std::array kRemoveMembers = {member<&Remove::key>("key", Presence::required)};
constexpr json::RecordMapping<Remove> kRemoveMapping{.name = "Remove", .members = kRemoveMembers,
                                                     .array_form = false};
static_assert(json::record_mapping_is_valid(kRemoveMapping));

constexpr std::array kShadowMembers = {member<&ShadowLegacy::key>("key", Presence::required)};
constexpr json::RecordMapping<ShadowLegacy> kShadowMapping{.name = "ShadowLegacy", .members = kShadowMembers,
                                                           .array_form = false};
static_assert(json::record_mapping_is_valid(kShadowMapping));

// These are whole totals, not differences, so applying the same baseline twice gives the same
// result.
constexpr std::array kBaselineMembers = {
    member<&Baseline::legacy_count>("legacy_count", Presence::required),
    member<&Baseline::legacy_bytes>("legacy_bytes", Presence::required),
    member<&Baseline::legacy_complete>("legacy_complete", Presence::required),
};
constexpr json::RecordMapping<Baseline> kBaselineMapping{.name = "Baseline", .members = kBaselineMembers,
                                                         .array_form = false};
static_assert(json::record_mapping_is_valid(kBaselineMapping));

// The pending write is an object nested under "pending", read through its own mapping, which is
// why kPendingMapping has to be declared first.
constexpr std::array kPrepareMembers = {
    member<&Prepare::pending, json::RecordCodec<PendingWrite, kPendingMapping>>("pending", Presence::required),
};
constexpr json::RecordMapping<Prepare> kPrepareMapping{.name = "Prepare", .members = kPrepareMembers,
                                                       .array_form = false};
static_assert(json::record_mapping_is_valid(kPrepareMapping));

// First pass over the line: the whole text is well-formed JSON, an object, with exactly one string member
// "operation". Gives the index of the operation.
std::optional<std::size_t> find_operation(std::string_view line) {
  json::Tokenizer tok(line);
  if (tok.peek() != json::ValueStart::object || !tok.begin_object()) return std::nullopt;
  // Empty until "operation" has been seen, which tells a missing member from one that holds an
  // empty string.
  std::optional<std::string> operation;
  std::string scratch;
  for (;;) {
    std::string_view name;
    const json::Step step = tok.next_member(name, scratch);
    if (step == json::Step::error) return std::nullopt;
    if (step == json::Step::end) break;
    if (name == "operation") {
      // A second "operation" is refused instead of letting the first or last win. A line with both
      // "put" and "remove" is ambiguous and must not be applied as either.
      if (operation || tok.peek() != json::ValueStart::string) return std::nullopt;
      std::string value;
      if (!tok.read_string(value)) return std::nullopt;
      operation = std::move(value);
    } else if (!tok.skip_value()) {
      return std::nullopt;
    }
  }
  // The line still carries its line feed here, which JSON allows as white space after the object.
  if (!tok.finish() || !operation) return std::nullopt;
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i] == *operation) return i;
  }
  // An unknown name fails the line. Skipping it would leave the index without a change that the
  // journal holds.
  return std::nullopt;
}

// Second pass: the members of the chosen operation.
template <class T, const json::RecordMapping<T>& Mapping>
ReceiptResult<JournalRecord> read_operation(std::string_view line) {
  // The mapping is a template argument, so each operation gets its own reader with no lookup at
  // run time. A missing member or one of the wrong type ends in the same error as malformed JSON.
  auto value = json::read_document_as<T, json::RecordCodec<T, Mapping>>(line);
  if (!value) return receipts_unavailable();
  return JournalRecord{std::move(*value)};
}

// Appends a complete object to `out`, the text the outer writer is building. It must be finished
// here, before the outer object is closed.
void write_pending(std::string& out, const PendingWrite& p) {
  json::JsonObjectWriter w(out);
  w.string("key", p.key);
  w.number("bytes", p.bytes);
  w.number("issued_at", p.issued_at);
  w.string("content_digest", p.content_digest);
  w.boolean("shadows_legacy", p.shadows_legacy);
  w.finish();
}

// Adds the members of one record to an object that journal_record_json has opened and will finish.
// std::visit needs an overload for each alternative, so a new operation does not compile until it
// is handled here and in ValueCheck.
struct RecordWriter {
  json::JsonObjectWriter& w;
  void operator()(const Put& r) const {
    w.string("key", r.key);
    w.number("bytes", r.bytes);
    w.number("issued_at", r.issued_at);
    w.boolean("shadows_legacy", r.shadows_legacy);
  }
  void operator()(const Remove& r) const { w.string("key", r.key); }
  void operator()(const ShadowLegacy& r) const { w.string("key", r.key); }
  void operator()(const Baseline& r) const {
    w.number("legacy_count", r.legacy_count);
    w.number("legacy_bytes", r.legacy_bytes);
    w.boolean("legacy_complete", r.legacy_complete);
  }
  void operator()(const Prepare& r) const { write_pending(w.key("pending"), r.pending); }
  // An abort has no data: "operation" is its only member, and it refers to whatever write is
  // pending.
  void operator()(const Abort&) const {}
};

// Rules for a record on its own, which the mappings cannot express. Sizes are inclusive, so a
// receipt of exactly kMaxReceiptBytes passes. Rules that depend on the index, such as key caps and
// the single pending write, are checked where the record is applied.
struct ValueCheck {
  bool operator()(const Put& r) const { return is_hex_key(r.key) && r.bytes <= kMaxReceiptBytes; }
  bool operator()(const Remove& r) const { return is_hex_key(r.key); }
  bool operator()(const ShadowLegacy& r) const { return is_hex_key(r.key); }
  bool operator()(const Baseline&) const { return true; }
  bool operator()(const Prepare& r) const {
    return is_hex_key(r.pending.key) && is_hex_key(r.pending.content_digest) && r.pending.bytes <= kMaxReceiptBytes;
  }
  bool operator()(const Abort&) const { return true; }
};

}  // namespace

// Gives the text without a line feed, which write_journal_header adds. The result has to be
// readable by read_journal_header, so a change to a member here needs the same change there.
std::string journal_header_json(const model::JournalHeader& header) {
  std::string out;
  json::JsonObjectWriter w(out);
  w.number("version", std::uint64_t{header.version});
  w.string("generation", header.generation);
  w.number("legacy_count", header.legacy_count);
  w.number("legacy_bytes", header.legacy_bytes);
  w.boolean("legacy_complete", header.legacy_complete);
  w.finish();
  return out;
}

// Returns no line feed either, so callers can measure the text against the line limit before they
// add one.
std::string journal_record_json(const JournalRecord& record) {
  std::string out;
  json::JsonObjectWriter w(out);
  w.string("operation", kOperations[record.operation.index()]);
  std::visit(RecordWriter{w}, record.operation);
  w.finish();
  return out;
}

ReceiptResult<void> write_journal_header(BufferedFileWriter& out, const model::JournalHeader& header) {
  std::string line = journal_header_json(header);
  // The line feed marks the record as whole: the loader treats last bytes without one as torn.
  // JSON escapes line feeds inside strings, so none can appear earlier in the line.
  line.push_back('\n');
  return out.write(line);
}

ReceiptResult<void> write_journal_record(BufferedFileWriter& out, const JournalRecord& record) {
  std::string line = journal_record_json(record);
  // Only hands the line to the buffered writer. It is on disk once rewrite_journal has flushed and
  // synced the file.
  line.push_back('\n');
  return out.write(line);
}

// Checks that the text is a header but not its version. The caller must still ask
// journal_header_is_supported before it relies on the fields.
ReceiptResult<model::JournalHeader> read_journal_header(std::string_view line) {
  auto header = model::journal_header_from_text(line);
  if (!header) return receipts_unavailable();
  return std::move(*header);
}

ReceiptResult<JournalRecord> read_journal_record(std::string_view line) {
  const auto operation = find_operation(line);
  if (!operation) return receipts_unavailable();
  // The numbers are positions in kOperations. find_operation gives 0 to 5 only, so the default
  // case is 5, "abort", which has no members to read.
  switch (*operation) {
    case 0: return read_operation<Put, kPutMapping>(line);
    case 1: return read_operation<Remove, kRemoveMapping>(line);
    case 2: return read_operation<ShadowLegacy, kShadowMapping>(line);
    case 3: return read_operation<Baseline, kBaselineMapping>(line);
    case 4: return read_operation<Prepare, kPrepareMapping>(line);
    default: return JournalRecord{Abort{}};
  }
}

// 64 digits are the 32 bytes of a SHA-256 digest in hex. Both letter cases pass and nothing is
// folded, so two keys that differ only in case are different keys to the index.
bool is_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The version must be equal, so a newer journal is refused just like an older one and load_journal
// fails without touching the file.
bool journal_header_is_supported(const model::JournalHeader& header) { return header.version == kJournalVersion; }

// Needs no index, so single appends, batches and replay can all run it before their own checks.
bool journal_record_values_valid(const JournalRecord& record) { return std::visit(ValueCheck{}, record.operation); }

}  // namespace corvane::receipts
