#pragma once
// The keys and tokens this process holds, and their replacement in error text that came from an upstream: an
// upstream may echo the credential it was sent, and that text goes on to clients, the console and the request log.
#include <string>
#include <string_view>

namespace corvane::gateway {

// "****" below 9 bytes; else the first and last 4 bytes around "...", each cut back to a character boundary.
std::string mask_key(std::string_view key);

// Adds a credential (ASCII white space around it ignored) to the process's list; one shorter than 8 bytes is too
// likely to occur in ordinary text and is left out. Safe from any thread.
void remember_secret(std::string_view secret);

// `text` with every remembered credential replaced by its mask_key form, longest credentials first. A credential is
// found as it is and as JSON may spell it, at any depth of quoting (an error quoted inside another), each level read
// as JSON string content, whatever its writer escaped: each character itself, as its short escape or as "\uXXXX"
// in either case; its mask goes in spelt at that depth. Each byte is read a bounded number of times, however the
// text runs its backslashes.
std::string mask_secrets(std::string text);

}  // namespace corvane::gateway
