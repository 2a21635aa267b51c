#pragma once
// Files from the repository's data/ folder, compiled into the binary.
#include <optional>
#include <string_view>

namespace corvane {
// The bytes of data/<name> (name relative to data/, with "/" separators), or of "metaschemas/<file>" (the JSON
// Schema meta-schemas, e.g. "metaschemas/draft7.json"); nothing when absent.
std::optional<std::string_view> embedded_file(std::string_view name);
}  // namespace corvane
