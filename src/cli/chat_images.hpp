#pragma once
// Images in chat messages: an image file becomes an "image_url" content part holding a base64 data URL, and a
// line to be sent becomes the message content, with image paths written among its words attached.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::cli {

// The media type by the lower-cased path's ending; "image/jpeg" for anything unknown.
std::string_view image_media_type(std::string_view path);

// True when the lower-cased path ends with .jpg, .jpeg, .png, .gif, .webp, .bmp or .svg.
bool is_image_path(std::string_view path);

// A leading "~" replaced by the home folder; the path unchanged when there is none.
std::string expand_home(std::string_view path);

// {"image_url":{"url":"data:<type>;base64,<file>"},"type":"image_url"} for the file at `path` (trimmed of white
// space, then of double quotes, then of single quotes at either end; "~" expanded). Nothing when the path is not a
// regular file that can be read whole.
std::optional<nlohmann::json> load_image_part(std::string_view path);

// The content of a user message: the line's words joined by single spaces, without the words that name readable
// image files, which are appended to `pending`. With no pending image, a JSON string; otherwise an array of a text
// part (when the text is not empty) and every pending part, oldest first; `pending` is then empty.
nlohmann::json build_message_content(std::string_view text, std::vector<nlohmann::json>& pending);

}  // namespace corvane::cli
