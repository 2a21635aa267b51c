/*
 * Checks an image request, builds the OpenAI images call from it, and turns the answer into
 * decoded images with a priced usage object. On the way out, image_request runs
 * image_request_fields before it reads anything from the request. On the way back, image_response
 * settles one media type for the whole answer, openai_image_items puts each element through
 * check_generated_image_media, and image_usage_cost adds the cost. Refusals of the caller's input
 * carry status 400, refusals of the provider's answer 502. No state is kept between calls.
 */
#include "providers/images.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "json/lookup.hpp"
#include "json/text.hpp"
#include "model/usage.hpp"
#include "platform/base64.hpp"
#include "providers/openai_family.hpp"
#include "usage/cost.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;

namespace {

// Compared byte for byte, so "PNG" and "jpg" do not match. The same list judges the format asked
// for and the format the answer names.
constexpr std::array<std::string_view, 3> kImageOutputFormats = {"png", "jpeg", "webp"};
// Passed on as they came when present; any other request member except the prompt is left out of
// the body. Only `n` and `output_format` are checked here.
constexpr std::array<std::string_view, 8> kCopiedImageMembers = {
    "n", "size", "quality", "background", "output_format", "output_compression", "moderation", "user"};

GatewayError image_refusal(std::uint16_t status, std::string_view message) {
  return GatewayError::provider_error(status, std::string(message));
}

bool is_image_output_format(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const std::string_view format : kImageOutputFormats) {
    if (text == format) return true;
  }
  return false;
}

// A JSON integer that is not negative; 10.0 is a floating-point number and does not count.
std::optional<std::uint64_t> token_count(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The JSON parser stores a non-negative integer as unsigned, but a value built in code from a
  // signed integer stays signed, so that form counts too unless it is below zero.
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// The member is absent or the integer 0.
bool absent_or_zero(const nlohmann::json* value) {
  if (value == nullptr) return true;
  const auto count = token_count(value);
  // A present value that is no count, such as "0" or 0.0, gives false, so malformed usage ends up
  // unpriced instead of being read as zero.
  return count && *count == 0;
}

const nlohmann::json* usage_detail(const nlohmann::json& usage, std::string_view outer, std::string_view inner) {
  const nlohmann::json* parent = json::object_member(usage, outer);
  return parent == nullptr ? nullptr : json::object_member(*parent, inner);
}

// Counts that passed the checks of their provider's usage shape: all input is text and all output
// is image, so one price fits each.
struct ImageTokenCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// The sum of a Gemini details list whose entries of any modality other than `priced` count nothing; it must
// equal the total.
std::optional<std::uint64_t> gemini_modality_sum(const nlohmann::json& usage, std::string_view details_name,
                                                 std::string_view total_name, std::string_view priced) {
  const nlohmann::json* details = json::array_member(usage, details_name);
  if (details == nullptr) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& entry : *details) {
    const auto count = token_count(json::object_member(entry, "tokenCount"));
    const std::string* modality = json::text_member(entry, "modality");
    if (!count || modality == nullptr) return std::nullopt;
    // Another modality may be listed as long as its count is 0. With "TEXT" priced, TEXT 12 and
    // IMAGE 0 against a total of 12 give 12; TEXT 12 and IMAGE 5 give nothing, even if the total
    // is 17.
    if (*modality != priced && *count != 0) return std::nullopt;
    if (!model::add_checked(sum, *count)) return std::nullopt;
  }
  // The total must be present as well: an empty list sums to 0 and passes only against a total of
  // 0.
  const auto total = token_count(json::object_member(usage, total_name));
  if (!total || *total != sum) return std::nullopt;
  return sum;
}

std::optional<ImageTokenCounts> gemini_image_tokens(const nlohmann::json& usage) {
  // Cached and thinking tokens have no place in a sum of one input and one output price, so a
  // nonzero count of either leaves the usage unpriced.
  if (!absent_or_zero(json::object_member(usage, "cachedContentTokenCount")) ||
      !absent_or_zero(json::object_member(usage, "thoughtsTokenCount"))) {
    return std::nullopt;
  }
  const auto input = gemini_modality_sum(usage, "promptTokensDetails", "promptTokenCount", "TEXT");
  if (!input) return std::nullopt;
  const auto output = gemini_modality_sum(usage, "candidatesTokensDetails", "candidatesTokenCount", "IMAGE");
  if (!output) return std::nullopt;
  return ImageTokenCounts{*input, *output};
}

// Only text in and only image tokens out have one price each; anything else (input images, cached input, text
// output) could not be priced right, so it is not priced at all.
std::optional<ImageTokenCounts> openai_image_tokens(const nlohmann::json& usage) {
  const auto input = token_count(json::object_member(usage, "input_tokens"));
  const auto text_in = token_count(usage_detail(usage, "input_tokens_details", "text_tokens"));
  const auto image_in = token_count(usage_detail(usage, "input_tokens_details", "image_tokens"));
  // `image_tokens` must be present and 0, while `cached_tokens` may be absent. Input 50 with text
  // 50 and image 0 passes; text 40 and image 10 does not.
  if (!input || !text_in || *text_in != *input || !image_in || *image_in != 0 ||
      !absent_or_zero(usage_detail(usage, "input_tokens_details", "cached_tokens"))) {
    return std::nullopt;
  }
  const auto output = token_count(json::object_member(usage, "output_tokens"));
  const auto image_out = token_count(usage_detail(usage, "output_tokens_details", "image_tokens"));
  if (!output || !image_out || *image_out != *output ||
      !absent_or_zero(usage_detail(usage, "output_tokens_details", "text_tokens"))) {
    return std::nullopt;
  }
  return ImageTokenCounts{*input, *output};
}

// The charge stated in the answer's own usage. Anything but a finite number of at least 0 counts
// as no charge, which lets the catalogue price be tried.
std::optional<double> provider_image_cost(const nlohmann::json& usage) {
  const nlohmann::json* cost = json::object_member(usage, "cost");
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double value = cost->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value == 0 ? 0.0 : value;  // -0.0 is written as 0.0
}

std::optional<double> catalog_image_cost(const nlohmann::json& usage, std::string_view provider,
                                         std::string_view model) {
  const auto counts = provider == "gemini" ? gemini_image_tokens(usage) : openai_image_tokens(usage);
  // Two zero counts would price to 0 and make the image look free, so they are treated as no
  // usable usage.
  if (!counts || (counts->input == 0 && counts->output == 0)) return std::nullopt;
  const auto prices = usage::catalog_cost_for(provider, model);
  if (!prices || !prices->input || !prices->output) return std::nullopt;
  // Prices are per million tokens: 1000 in at 5 and 4000 out at 40 give (5000 + 160000) / 1000000
  // = 0.165. The counts become doubles before multiplying, so the products cannot wrap around.
  return (static_cast<double>(counts->input) * *prices->input + static_cast<double>(counts->output) * *prices->output) /
         1000000.0;
}

nlohmann::json cost_number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

GatewayResult<void> image_request_fields(const nlohmann::json& request) {
  const std::string* prompt = json::text_member(request, "prompt");
  // Trimming serves the test only; the prompt is sent with its white space as given.
  if (prompt == nullptr || json::trim_unicode_space(*prompt).empty()) {
    return std::unexpected(image_refusal(400, "image prompt must be a nonempty string"));
  }
  if (const nlohmann::json* n = json::object_member(request, "n")) {
    const auto count = token_count(n);
    // As token_count takes JSON integers only, 3.0 and "3" are refused along with 0 and 11.
    if (!count || *count < 1 || *count > 10) {
      return std::unexpected(image_refusal(400, "image count must be an integer from 1 to 10"));
    }
  }
  // Compared with the JSON value false itself, so 0 and "false" are refused just as true is.
  if (const nlohmann::json* stream = json::object_member(request, "stream"); stream != nullptr && *stream != false) {
    return std::unexpected(image_refusal(400, "image streaming is not supported"));
  }
  return {};
}

GatewayResult<GeneratedImage> check_generated_image_media(const std::string* base64, std::string_view media_type,
                                                          std::optional<std::string> revised_prompt) {
  // The type is judged before any decoding, and the bytes are not examined to confirm it.
  if (media_type != "image/png" && media_type != "image/jpeg" && media_type != "image/webp") {
    return std::unexpected(image_refusal(502, "unsupported generated image media type"));
  }
  if (base64 == nullptr) return std::unexpected(image_refusal(502, "missing generated image bytes"));
  auto bytes = platform::decode_base64(*base64, platform::Base64Padding::required);
  if (!bytes) return std::unexpected(image_refusal(502, "invalid generated image base64"));
  if (bytes->empty()) return std::unexpected(image_refusal(502, "empty generated image bytes"));
  return GeneratedImage{std::move(*bytes), std::string(media_type), std::move(revised_prompt)};
}

GatewayResult<std::vector<GeneratedImage>> openai_image_items(const nlohmann::json& items,
                                                              std::string_view media_type) {
  std::vector<GeneratedImage> images;
  // A value that is not a list gives no images rather than an error here; image_usage_cost refuses
  // the empty result.
  if (!items.is_array()) return images;
  images.reserve(items.size());
  for (const auto& item : items) {
    std::optional<std::string> revised;
    if (const std::string* text = json::text_member(item, "revised_prompt")) revised = *text;
    // An element without a textual `b64_json` passes null on, which becomes the "missing generated
    // image bytes" error.
    auto image = check_generated_image_media(json::text_member(item, "b64_json"), media_type, std::move(revised));
    if (!image) return std::unexpected(std::move(image.error()));
    images.push_back(std::move(*image));
  }
  return images;
}

GatewayResult<ImageGeneration> image_usage_cost(std::vector<GeneratedImage> images, nlohmann::json usage,
                                                std::string_view provider, std::string_view model) {
  if (images.empty()) return std::unexpected(image_refusal(502, "provider returned no generated images"));
  // A missing or malformed usage becomes an empty object, so the cost members below can be set and
  // the images are still returned.
  if (!usage.is_object()) usage = nlohmann::json::object();
  // This tests whether a charge was given, not its size: a provider charge of 0 is kept and does
  // not fall through to the catalogue.
  if (const auto charged = provider_image_cost(usage)) {
    usage["cost_usd"] = cost_number(*charged);
    usage["cost_source"] = "provider";
  } else if (const auto priced = catalog_image_cost(usage, provider, model)) {
    usage["cost_usd"] = cost_number(*priced);
    usage["cost_source"] = "catalog";
  } else {
    // An unknown cost is null and not 0, so it cannot be mistaken for a free image.
    usage["cost_usd"] = nullptr;
    usage["cost_source"] = "unknown";
  }
  return ImageGeneration{std::move(images), std::move(usage)};
}

GatewayResult<UpstreamRequest> OpenAiProvider::image_request(std::string_view model,
                                                             const nlohmann::json& request) const {
  if (auto checked = image_request_fields(request); !checked) return std::unexpected(std::move(checked.error()));
  if (!model.starts_with("gpt-image-")) {
    return std::unexpected(image_refusal(400, "OpenAI image generation requires a gpt-image model"));
  }
  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(model);
  // at() throws on a missing member; image_request_fields has already made sure the prompt is
  // there and is a string.
  body["prompt"] = request.at("prompt");
  for (const std::string_view member : kCopiedImageMembers) {
    if (const nlohmann::json* value = json::object_member(request, member)) body[std::string(member)] = *value;
  }
  // Checked only when given; without it the body names no format.
  if (const nlohmann::json* format = json::object_member(body, "output_format");
      format != nullptr && !is_image_output_format(*format)) {
    return std::unexpected(image_refusal(400, "invalid image output format"));
  }
  // Trailing slashes go first, so a base ending in "/v1/" gives "/v1/images/generations" and not
  // "/v1//images/generations".
  std::string_view base = base_url();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/images/generations";
  return UpstreamRequest{std::move(url), {{"Authorization", "Bearer " + api_key().value_or(std::string())}},
                         std::move(body)};
}

GatewayResult<ImageGeneration> OpenAiProvider::image_response(std::string_view model, nlohmann::json answer) const {
  // PNG stands when the answer names no format. The view only ever points at literals, so it does
  // not depend on `answer` staying alive.
  std::string_view media_type = "image/png";
  if (const nlohmann::json* format = json::object_member(answer, "output_format")) {
    if (!is_image_output_format(*format)) {
      return std::unexpected(image_refusal(502, "unsupported generated image format"));
    }
    const auto& text = format->get_ref<const std::string&>();
    // The check above leaves three possible words, so the last branch is reached by "png" alone.
    media_type = text == "jpeg" ? "image/jpeg" : text == "webp" ? "image/webp" : "image/png";
  }
  const nlohmann::json* data = json::array_member(answer, "data");
  // Only an absent or non-list `data` fails here; an empty list goes on and is refused by
  // image_usage_cost.
  if (data == nullptr) return std::unexpected(image_refusal(502, "missing generated images"));
  auto images = openai_image_items(*data, media_type);
  if (!images) return std::unexpected(std::move(images.error()));
  nlohmann::json usage = json::member_or_null(answer, "usage");
  // The name "openai" selects both the usage shape to read and the catalogue entry to price with.
  return image_usage_cost(std::move(*images), std::move(usage), "openai", model);
}

}  // namespace corvane::providers
