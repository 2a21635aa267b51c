#pragma once
// The JSON model listing: every member of every entry, in declared order, pretty-printed with a two-space indent.
#include <span>
#include <string>

#include "catalog/model.hpp"

namespace corvane::catalog {

// Entries are written in the order given (the listing passes the snapshot's models in id order). Absent values are
// written as null; nothing is omitted. An empty list gives "[]".
std::string write_models_json(std::span<const CatalogModel* const> models);

// Calendar date as YYYY-MM-DD; UTC time as RFC 3339 ending in "Z" with a 3, 6 or 9 digit fraction only when not zero.
std::string format_calendar_date(const CalendarDate& date);
std::string format_utc_time(const UtcTime& time);

}  // namespace corvane::catalog
