#include "model/journal_header.hpp"

#include "json/record.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

constexpr std::array kJournalHeaderMembers = {
    member<&JournalHeader::version>("version", Presence::required),
    member<&JournalHeader::generation>("generation", Presence::required),
    member<&JournalHeader::legacy_count>("legacy_count", Presence::required),
    member<&JournalHeader::legacy_bytes>("legacy_bytes", Presence::required),
    member<&JournalHeader::legacy_complete>("legacy_complete", Presence::required),
};

constexpr json::RecordSpec<JournalHeader> kJournalHeaderSpec{.name = "JournalHeader",
                                                              .members = kJournalHeaderMembers};
static_assert(json::record_spec_is_valid(kJournalHeaderSpec));

}  // namespace

std::expected<JournalHeader, json::JsonError> journal_header_from_text(std::string_view line) {
  return json::read_document_as<JournalHeader, json::RecordCodec<JournalHeader, kJournalHeaderSpec>>(line);
}

}  // namespace corvane::model
