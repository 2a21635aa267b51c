/*
 * Turns image files into message parts and a typed line into message content.
 * build_message_content splits the line into words, strips their quotes, checks ending and
 * existence, and hands a match to load_image_part, which expands the path, reads the file and
 * encodes it as a data URL. The parts join the caller's pending list, which may already hold
 * earlier images, and the whole list then moves into the message. An image that cannot be loaded
 * is no error here: its word simply stays in the text.
 */
#include "cli/chat_images.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <new>
#include <system_error>

#include <openssl/evp.h>

#include "cli/chat_text.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"

namespace corvane::cli {

namespace {

struct MediaType {
  std::string_view ending;
  std::string_view type;
};

// The JPEG endings are absent because image_media_type falls back to image/jpeg. A new ending
// needs an entry both here and in kImageEndings, or its files are labelled as JPEG.
constexpr std::array kMediaTypes{
    MediaType{".png", "image/png"},  MediaType{".gif", "image/gif"}, MediaType{".webp", "image/webp"},
    MediaType{".svg", "image/svg+xml"}, MediaType{".bmp", "image/bmp"},
};

constexpr std::array<std::string_view, 7> kImageEndings{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".svg"};

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Double quotes first, then single quotes, so "'a.png'" inside double quotes loses both layers but '"a.png"'
// keeps its double quotes.
std::string_view strip_quotes(std::string_view text) { return trim_char(trim_char(text, '"'), '\''); }

// Standard alphabet with padding, no line breaks. EVP_EncodeBlock takes an int length, so large files go in
// slices of a multiple of three bytes.
void append_base64(std::string& out, std::string_view bytes) {
  // A multiple of three keeps padding out of every slice but the last, so the encoded slices join
  // into one valid base64 text.
  constexpr std::size_t kSlice = 3 * 1024 * 1024;
  const std::size_t start = out.size();
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after its output. Four bytes give (4 + 2) / 3 * 4 = 8 characters, so 9
  // are reserved, and the final resize drops the ninth.
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = start;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - pos);
    written += static_cast<std::size_t>(
        ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                          reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n)));
  }
  out.resize(written);
}

}  // namespace

std::string_view image_media_type(std::string_view path) {
  const std::string lower = unicode_lower(path);
  for (const MediaType& m : kMediaTypes) {
    if (lower.ends_with(m.ending)) return m.type;
  }
  return "image/jpeg";
}

bool is_image_path(std::string_view path) {
  // The shortest endings have four characters, so a shorter word cannot match and need not be
  // lower-cased.
  if (path.size() < 4) return false;
  const std::string lower = unicode_lower(path);
  return std::ranges::any_of(kImageEndings, [&](std::string_view ending) { return lower.ends_with(ending); });
}

std::string expand_home(std::string_view path) {
  if (path.starts_with('~')) {
    if (const auto home = platform::home_dir()) {
      const std::string home_text = home->string();
      if (json::is_valid_utf8(home_text)) return home_text + std::string(path.substr(1));
    }
  }
  return std::string(path);
}

std::optional<nlohmann::json> load_image_part(std::string_view path) {
  const std::string expanded = expand_home(strip_quotes(json::trim_unicode_space(path)));
  // A FIFO, a device or a folder is refused without blocking on it: reading one could hang the chat or never end.
  auto bytes = platform::read_regular_file(expanded);
  if (!bytes) return std::nullopt;
  std::string url = "data:";
  url += image_media_type(expanded);
  url += ";base64,";
  try {
    append_base64(url, *bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return nlohmann::json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

nlohmann::json build_message_content(std::string_view text, std::vector<nlohmann::json>& pending) {
  std::string joined;
  for (std::string_view word : split_unicode_white_space(text)) {
    const std::string_view candidate = strip_quotes(word);
    if (is_image_path(candidate)) {
      std::error_code ec;
      const bool exists = std::filesystem::exists(std::string(candidate), ec) ||
                          std::filesystem::exists(expand_home(candidate), ec);
      if (exists) {
        // A path can exist and still not load, for example a folder named x.png; the word then
        // falls through and is kept as typed, quotes included.
        if (auto part = load_image_part(candidate)) {
          pending.push_back(std::move(*part));
          continue;
        }
      }
    }
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (pending.empty()) return nlohmann::json(std::move(joined));
  nlohmann::json parts = nlohmann::json::array();
  // With a readable a.png, the line: look "a.png" now gives the text "look now" followed by the
  // image part. A line of nothing but loaded images gets no text part.
  if (!joined.empty()) parts.push_back({{"type", "text"}, {"text", std::move(joined)}});
  for (nlohmann::json& part : pending) parts.push_back(std::move(part));
  pending.clear();
  return parts;
}

}  // namespace corvane::cli
