/*
 * Reads a journal line into a JournalHeader through a compile-time table that ties each JSON name
 * to its struct member.
 */
#include "model/journal_header.hpp"

#include "json/record.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

// Since all are required, a line without `legacy_complete` fails instead of reading as the
// struct's default false.
constexpr std::array kJournalHeaderMembers = {
    member<&JournalHeader::version>("version", Presence::required),
    member<&JournalHeader::generation>("generation", Presence::required),
    member<&JournalHeader::legacy_count>("legacy_count", Presence::required),
    member<&JournalHeader::legacy_bytes>("legacy_bytes", Presence::required),
    member<&JournalHeader::legacy_complete>("legacy_complete", Presence::required),
};

constexpr json::RecordMapping<JournalHeader> kJournalHeaderMapping{.name = "JournalHeader",
                                                              .members = kJournalHeaderMembers};
// A mapping that breaks the record rules stops the build here, before any line is read.
static_assert(json::record_mapping_is_valid(kJournalHeaderMapping));

}  // namespace

std::expected<JournalHeader, json::JsonError> journal_header_from_text(std::string_view line) {
  return json::read_document_as<JournalHeader, json::RecordCodec<JournalHeader, kJournalHeaderMapping>>(line);
}

}  // namespace corvane::model
