/*
 * Gives the stream encoder its Gemini behaviour. Text is sent at once, spliced between a fixed
 * head and tail without building a JSON value around it. Since the client has that text by the
 * end, end_step takes the plain text parts out of the rendered body, which leaves thoughts and
 * function calls to be sent. The dialect holds no state of its own.
 */
#include "proxy/wire/gemini_stream.hpp"

#include <algorithm>
#include <string>

#include "json/pointer.hpp"
#include "json/write.hpp"

namespace corvane::proxy::wire {
namespace {

// A text chunk is the same text around each piece, with members in name order.
constexpr std::string_view kGeminiTextHead = R"({"candidates":[{"content":{"parts":[{"text":)";
// With the text "Hi" between them, head and tail give
// {"candidates":[{"content":{"parts":[{"text":"Hi"}],"role":"model"},"index":0}]}.
constexpr std::string_view kGeminiTextTail = R"(}],"role":"model"},"index":0}]})";

class GeminiStreamDialect final : public StreamDialect {
 public:
  void text(const nlohmann::json&, const nlohmann::json& text, std::vector<server::SseEvent>& out) override {
    std::string data;
    // The spare bytes cover the quotes and a few escapes; text that needs more merely makes the
    // string grow.
    data.reserve(kGeminiTextHead.size() + kGeminiTextTail.size() + 8 +
                 (text.is_string() ? text.get_ref<const std::string&>().size() : 0));
    data += kGeminiTextHead;
    corvane::json::append_json(data, text);
    data += kGeminiTextTail;
    out.push_back(server::SseEvent{{}, std::move(data)});
  }

  void text_piece(const nlohmann::json&, std::string& text, std::vector<server::SseEvent>& out) override {
    push_text_event(out, {}, kGeminiTextHead, text, kGeminiTextTail);
  }

  std::expected<void, std::string> end_step(nlohmann::json& rendered) override {
    // The pointer only finds the member; the body is ours to change.
    auto* parts = const_cast<nlohmann::json*>(
        corvane::json::evaluate_json_pointer(rendered, "/candidates/0/content/parts"));
    if (parts == nullptr || !parts->is_array()) return std::unexpected(std::string(kGeminiPartsNotArray));
    drop_plain_text_parts(*parts);
    return {};
  }
};

}  // namespace

std::unique_ptr<StreamDialect> gemini_stream_dialect() { return std::make_unique<GeminiStreamDialect>(); }

void drop_plain_text_parts(nlohmann::json& parts) {
  if (!parts.is_array()) return;
  auto& elements = parts.get_ref<nlohmann::json::array_t&>();
  // Thoughts hold a `text` too, so the `thought` member is what keeps them in.
  std::erase_if(elements, [](const nlohmann::json& part) {
    return part.is_object() && part.contains("text") && !part.contains("thought");
  });
}

}  // namespace corvane::proxy::wire
