#pragma once
// SHA-256 digests as lowercase hexadecimal text: of a byte string, and over several fields framed so that no two
// different field lists feed the digest the same bytes.
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::platform {

// 64 lowercase hexadecimal digits of the digest of `bytes`. Empty only when OpenSSL cannot allocate, and an empty
// text never matches a stored digest.
std::string sha256_hex(std::string_view bytes);

// The same over the fields in order, each preceded by its length in bytes as an unsigned 64-bit big-endian integer.
std::string sha256_hex_fields(std::initializer_list<std::string_view> fields);

// Appends `field` to `out` framed as sha256_hex_fields frames it, so that sha256_hex over the framed fields gives
// the same digest: for a caller that keeps the framing, e.g. to remember digests it has made.
void append_sha256_field(std::string& out, std::string_view field);

}  // namespace corvane::platform
