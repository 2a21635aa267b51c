#include "proxy/wire/messages_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"

namespace corvane::proxy::wire {
namespace {

class MessagesStreamDialect final : public StreamDialect {
 public:
  void opening(const nlohmann::json& running, std::vector<server::SseEvent>& out) override {
    nlohmann::json message = nlohmann::json::object();
    message["content"] = nlohmann::json::array();
    message["id"] = corvane::json::member_or_null(running, "id");
    message["model"] = corvane::json::member_or_null(running, "model");
    message["role"] = "assistant";
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["type"] = "message";
    message["usage"] = nlohmann::json{{"input_tokens", 0}, {"output_tokens", 0}};
    nlohmann::json start = nlohmann::json::object();
    start["message"] = std::move(message);
    start["type"] = "message_start";
    out.push_back(server::SseEvent{"message_start", corvane::json::to_json_string(start)});
  }

  void text(const nlohmann::json&, const nlohmann::json& text, std::vector<server::SseEvent>& out) override {
    if (!text_open_) {
      text_open_ = true;
      out.push_back(server::SseEvent{
          "content_block_start",
          R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"});
    }
    std::string data;
    data.reserve(kDeltaHead.size() + kDeltaTail.size() + 16 +
                 (text.is_string() ? text.get_ref<const std::string&>().size() : 0));
    data += kDeltaHead;
    corvane::json::append_json(data, text);
    data += kDeltaTail;
    out.push_back(server::SseEvent{"content_block_delta", std::move(data)});
  }

  // The live block is closed before any check, so a client whose render succeeded always sees it closed.
  void close_live(std::vector<server::SseEvent>& out) override {
    if (text_open_) {
      out.push_back(server::SseEvent{"content_block_stop", R"({"index":0,"type":"content_block_stop"})"});
    }
  }

  std::expected<void, std::string> end_step(nlohmann::json& rendered) override {
    nlohmann::json* content = nullptr;
    if (rendered.is_object()) {
      auto found = rendered.find("content");
      if (found != rendered.end() && found->is_array()) content = &*found;
    }
    if (content == nullptr) return std::unexpected(std::string(kMessagesContentNotArray));
    drop_text_type_parts(*content);
    return {};
  }

  bool adjust_closing(server::SseEvent& event) override {
    if (event.name == "message_start") return false;  // the stream opened with its own
    if (!text_open_) return true;
    auto data = corvane::json::parse_json(event.data);
    if (!data || !data->is_object()) return true;
    auto index = data->find("index");
    if (index == data->end()) return true;
    const bool counts = index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0);
    if (!counts) return true;
    *index = model::add_saturating(index->get<std::uint64_t>(), 1);
    event.data = corvane::json::to_json_string(*data);
    return true;
  }

 private:
  static constexpr std::string_view kDeltaHead = R"({"delta":{"text":)";
  static constexpr std::string_view kDeltaTail = R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})";
  bool text_open_ = false;
};

}  // namespace

void drop_text_type_parts(nlohmann::json& parts) {
  if (!parts.is_array()) return;
  auto& items = parts.get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, [](const nlohmann::json& part) { return corvane::json::type_is(part, "text"); });
}

std::unique_ptr<StreamDialect> messages_stream_dialect() { return std::make_unique<MessagesStreamDialect>(); }

}  // namespace corvane::proxy::wire
