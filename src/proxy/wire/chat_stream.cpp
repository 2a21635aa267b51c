/*
 * Writes the chunks of a chat completion stream as JSON text, placing each delta between a fixed
 * head and a tail that opening builds. opening must therefore run before text or text_piece, which
 * both use that tail. Since the tail belongs to one stream, each stream needs its own object from
 * chat_stream_dialect. end_step later removes the streamed content from the rendered message.
 */
#include "proxy/wire/chat_stream.hpp"

#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"

namespace corvane::proxy::wire {
namespace {

// Every chunk of one stream ends with the same `created`, `id`, `model` and `object`, and members are written in
// name order, so the text around a chunk's delta is made once per stream.
class ChatStreamDialect final : public StreamDialect {
 public:
  void opening(const nlohmann::json& running, std::vector<server::SseEvent>& out) override {
    // The tail begins with the brace that closes the delta, so a head, a value and the tail make
    // one whole object: {"choices":[{"delta":{"content": then "Hi" then },"finish_reason":null and
    // the rest.
    tail_ = R"(},"finish_reason":null,"index":0}],"created":)";
    corvane::json::append_json(tail_, corvane::json::member_or_null(running, "created"));
    tail_ += R"(,"id":)";
    corvane::json::append_json(tail_, corvane::json::member_or_null(running, "id"));
    tail_ += R"(,"model":)";
    corvane::json::append_json(tail_, corvane::json::member_or_null(running, "model"));
    tail_ += R"(,"object":"chat.completion.chunk"})";
    std::string data = R"({"choices":[{"delta":{"role":"assistant")";
    data += tail_;
    out.push_back(server::SseEvent{{}, std::move(data)});
  }

  void text(const nlohmann::json&, const nlohmann::json& text, std::vector<server::SseEvent>& out) override {
    std::string data;
    // The 16 spare bytes cover the quotes and a few escapes; text with more escapes only makes the
    // string grow.
    data.reserve(kContentHead.size() + tail_.size() + 16 +
                 (text.is_string() ? text.get_ref<const std::string&>().size() : 0));
    data += kContentHead;
    corvane::json::append_json(data, text);
    data += tail_;
    out.push_back(server::SseEvent{{}, std::move(data)});
  }

  void text_piece(const nlohmann::json&, std::string& text, std::vector<server::SseEvent>& out) override {
    push_text_event(out, {}, kContentHead, text, tail_);
  }

  std::expected<void, std::string> end_step(nlohmann::json& rendered) override {
    nlohmann::json* message = nullptr;
    if (const nlohmann::json* choices = corvane::json::object_member(rendered, "choices");
        choices != nullptr && choices->is_array() && !choices->empty()) {
      // The checks above make this indexing valid: on a non-const value, [] would otherwise insert
      // a missing member or throw. Only the first choice is looked at.
      nlohmann::json& first = rendered["choices"][0];
      if (first.is_object()) {
        auto found = first.find("message");
        if (found != first.end() && found->is_object()) message = &*found;
      }
    }
    if (message == nullptr) return std::unexpected(std::string(kChatMessageNotObject));
    // Erasing a key that is absent does nothing, so a message without content passes too.
    message->erase("content");
    return {};
  }

 private:
  static constexpr std::string_view kContentHead = R"({"choices":[{"delta":{"content":)";
  std::string tail_;
};

}  // namespace

std::unique_ptr<StreamDialect> chat_stream_dialect() { return std::make_unique<ChatStreamDialect>(); }

}  // namespace corvane::proxy::wire
