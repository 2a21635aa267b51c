#include "proxy/wire/plain_chat_request.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/bounded.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"
#include "model/content.hpp"

namespace corvane::proxy::wire {
namespace {

using corvane::json::Number;
using corvane::json::Step;
using corvane::json::Tokenizer;
using corvane::json::ValueStart;
using namespace std::string_view_literals;

// Nesting this reader takes, far below every limit on the way: anything deeper goes the general way.
constexpr std::size_t kPlainRequestDepth = 16;
// Bounds of what the value of a request of n bytes and its canonical form can be charged: every value but the
// first takes at least two bytes of text (itself and a separator); each is charged at most 32 bytes, 80 and its
// name as a member, and 128 in array slots for itself and as many for its elements; a text at most twice its bytes.
constexpr std::size_t kPlainChatExtraNodes = 32;
constexpr std::size_t kPlainChatNodeCharge = 512;

// Members the general conversion reads for more than copying into provider_config.
bool converted_the_general_way(std::string_view name, NativeWire wire) {
  if (name == "n" || name == "tools" || name == "x-cache" || name == "fallback" || name == "include") return true;
  if (wire == NativeWire::Chat) return name == "system" || name == "tool_choice";
  return name == "tool_choice" || name == "output_config" || name == "output_format" || name == "stop";
}

class PlainChatReader {
 public:
  PlainChatReader(std::string_view body, NativeWire wire, const corvane::json::JsonBudget& budget)
      : body_(body), tok_(body), wire_(wire), budget_(budget) {}

  std::optional<PlainChatText> read(std::size_t converted_bytes) {
    if (tok_.peek() != ValueStart::object || !tok_.begin_object()) return std::nullopt;
    turns_.reserve(body_.size() + 64);
    for (;;) {
      std::string_view name;
      const Step step = tok_.next_member(name, name_scratch_);
      if (step == Step::error) return std::nullopt;
      if (step == Step::end) break;
      if (!member(name)) return std::nullopt;
    }
    if (!tok_.finish() || tok_.deepest() > kPlainRequestDepth || !model_ || !turns_seen_) return std::nullopt;
    return written(converted_bytes);
  }

 private:
  bool member(std::string_view name) {
    if (name == "model") {
      std::string_view text;
      if (model_ || tok_.peek() != ValueStart::string || !tok_.read_string(text, value_scratch_) || text.empty()) {
        return false;
      }
      model_ = std::string(text);
      return true;
    }
    if (name == "messages") return !turns_seen_ && (turns_seen_ = true, turns());
    if (name == "stream") {
      if (stream_seen_ || tok_.peek() != ValueStart::boolean || !tok_.read_bool(stream_)) return false;
      stream_seen_ = true;
      return true;
    }
    if (wire_ == NativeWire::Messages && name == "system") {
      if (system_) return false;
      system_.emplace();
      // A prompt of nothing is the general way's to refuse.
      bool empty = false;
      return render_content(*system_, empty) && !empty;
    }
    if (converted_the_general_way(name, wire_)) return false;
    // Stop sequences of another kind (null, or a list holding anything but texts) are the general way's to read.
    const bool stop = name == (wire_ == NativeWire::Messages ? "stop_sequences"sv : "stop"sv);
    if (stop && tok_.peek() != ValueStart::string && tok_.peek() != ValueStart::array) return false;
    std::string kept(wire_ == NativeWire::Messages && name == "stop_sequences" ? "stop"sv : name);
    for (const auto& [seen, value] : kept_) {
      if (seen == kept) return false;
    }
    std::string& value = kept_.emplace_back(std::move(kept), std::string()).second;
    return stop && tok_.peek() == ValueStart::array ? render_texts(value) : render(value);
  }

  // A list of texts as render writes it; a list holding anything else is the general way's.
  bool render_texts(std::string& out) {
    const std::size_t from = tok_.offset();
    if (!tok_.skip_value_nested()) return false;
    corvane::json::BoundedJson value =
        corvane::json::json_from_slice_bounded(body_.substr(from, tok_.offset() - from), budget_);
    if (!value || !std::ranges::all_of(*value, [](const nlohmann::json& item) { return item.is_string(); })) {
      return false;
    }
    corvane::json::append_json(out, *value);
    return true;
  }

  // The compact text the value at hand has once read and written: scalars as the shared writer gives them, texts
  // decoded and written again, an array or object read the general way.
  bool render(std::string& out) {
    switch (tok_.peek()) {
      case ValueStart::null:
        if (!tok_.read_null()) return false;
        out += "null"sv;
        return true;
      case ValueStart::boolean: {
        bool flag = false;
        if (!tok_.read_bool(flag)) return false;
        out += flag ? "true"sv : "false"sv;
        return true;
      }
      case ValueStart::number: {
        Number number;
        if (!tok_.read_number(number)) return false;
        corvane::json::append_json(out, corvane::json::json_number_value(number));
        return true;
      }
      case ValueStart::string: {
        std::string_view text;
        if (!tok_.read_string(text, value_scratch_)) return false;
        corvane::json::append_json_string(out, text);
        return true;
      }
      case ValueStart::array:
      case ValueStart::object: {
        const std::size_t start = tok_.offset();
        if (!tok_.skip_value_nested()) return false;
        corvane::json::BoundedJson value =
            corvane::json::json_from_slice_bounded(body_.substr(start, tok_.offset() - start), budget_);
        if (!value) return false;
        corvane::json::append_json(out, *value);
        return true;
      }
      case ValueStart::error: break;
    }
    return false;
  }

  // A content (or a Messages system prompt): a text or null as it is, a list of parts the content reader finds no fault in and
  // no part of which carries the gateway's own mark; anything else is the general way's to refuse. `empty` tells
  // whether it is null or an empty list, which only some roles take.
  bool render_content(std::string& out, bool& empty) {
    const ValueStart start = tok_.peek();
    empty = start == ValueStart::null;
    if (start == ValueStart::string || start == ValueStart::null) return render(out);
    if (start != ValueStart::array) return false;
    const std::size_t from = tok_.offset();
    if (!tok_.skip_value_nested()) return false;
    corvane::json::BoundedJson value =
        corvane::json::json_from_slice_bounded(body_.substr(from, tok_.offset() - from), budget_);
    if (!value || model::content_fault(*value)) return false;
    empty = value->empty();
    for (const nlohmann::json& part : *value) {
      if (part.is_object() && part.contains(model::kFilePartMember)) return false;
    }
    corvane::json::append_json(out, *value);
    return true;
  }

  // The turns, written at once in canonical form: members in name order (content, name, role, tool_call_id). The
  // content goes straight to the text, since it comes first; the others wait for the end of the turn.
  bool turns() {
    if (tok_.peek() != ValueStart::array || !tok_.begin_array()) return false;
    const bool chat = wire_ == NativeWire::Chat;
    bool first = true;
    for (;;) {
      const Step step = tok_.next_element();
      if (step == Step::error) return false;
      if (step == Step::end) return true;
      if (tok_.peek() != ValueStart::object || !tok_.begin_object()) return false;
      turns_ += first ? "{"sv : ",{"sv;
      first = false;
      bool content = false;
      bool says_nothing = true;  // no content, null or an empty list
      std::optional<std::string> role;
      std::optional<std::string> author;
      std::optional<std::string> call_id;
      for (;;) {
        std::string_view name;
        const Step member = tok_.next_member(name, name_scratch_);
        if (member == Step::error) return false;
        if (member == Step::end) break;
        if (name == "content") {
          if (content || (!chat && tok_.peek() != ValueStart::string)) return false;
          content = true;
          turns_ += "\"content\":"sv;
          if (!render_content(turns_, says_nothing)) return false;
        } else if (name == "role") {
          std::string_view text;
          if (role || tok_.peek() != ValueStart::string || !tok_.read_string(text, value_scratch_)) return false;
          role.emplace(text);
        } else if (chat && name == "name") {
          if (author) return false;
          author.emplace();
          if (!render(*author)) return false;
        } else if (chat && name == "tool_call_id") {
          // Any other kind is refused by the general way.
          if (call_id || tok_.peek() != ValueStart::string) return false;
          call_id.emplace();
          if (!render(*call_id)) return false;
        } else {
          return false;
        }
      }
      if (!role) return false;
      // An assistant turn of Chat Completions is looked up in the receipts; Messages knows only two roles. A user,
      // system or developer turn that says nothing is the general way's to refuse.
      if (chat ? *role == "assistant" : ((*role != "user" && *role != "assistant") || !content)) return false;
      if (says_nothing && model::content_need(*role, model::ContentNeed::any) == model::ContentNeed::nonempty) {
        return false;
      }
      if (author) {
        turns_ += content ? ",\"name\":"sv : "\"name\":"sv;
        turns_ += *author;
      }
      turns_ += content || author ? ",\"role\":"sv : "\"role\":"sv;
      corvane::json::append_json_string(turns_, *role);
      if (call_id) {
        turns_ += ",\"tool_call_id\":"sv;
        turns_ += *call_id;
      }
      turns_ += '}';
    }
  }

  std::optional<PlainChatText> written(std::size_t converted_bytes) {
    std::sort(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PlainChatText out;
    std::string& text = out.canonical;
    text.reserve(turns_.size() + (system_ ? system_->size() : 0) + model_->size() + 160);
    // Members in name order, as the value's map writes them.
    text += R"({"fallback":null,"messages":[)"sv;
    if (system_) {
      text += R"({"content":)"sv;
      text += *system_;
      text += turns_.empty() ? R"(,"role":"system"})"sv : R"(,"role":"system"},)"sv;
    }
    text += turns_;
    text += R"(],"model":)"sv;
    corvane::json::append_json_string(text, *model_);
    text += R"(,"provider_config":{)"sv;
    bool first = true;
    for (const auto& [name, value] : kept_) {
      if (!first) text += ',';
      first = false;
      corvane::json::append_json_string(text, name);
      text += ':';
      text += value;
    }
    text += R"(},"stream":)"sv;
    text += stream_ ? "true}"sv : "false}"sv;
    if (text.size() > converted_bytes) return std::nullopt;
    out.model = std::move(*model_);
    return out;
  }

  std::string_view body_;
  Tokenizer tok_;
  NativeWire wire_;
  const corvane::json::JsonBudget& budget_;
  std::string name_scratch_;
  std::string value_scratch_;
  std::optional<std::string> model_;
  bool turns_seen_ = false;
  std::string turns_;
  bool stream_ = false;
  bool stream_seen_ = false;
  std::optional<std::string> system_;
  std::vector<std::pair<std::string, std::string>> kept_;
};

}  // namespace

std::optional<PlainChatText> plain_chat_text(std::string_view body, NativeWire wire,
                                             const PlainResponsesLimits& limits) {
  if (wire != NativeWire::Chat && wire != NativeWire::Messages) return std::nullopt;
  const std::size_t most_nodes = body.size() / 2 + kPlainChatExtraNodes;
  const std::size_t most_bytes = kPlainChatNodeCharge * most_nodes + 2 * body.size();
  if (body.size() > limits.converted_bytes || most_nodes > limits.body.max_nodes ||
      most_bytes > limits.body.max_bytes || limits.body.max_depth <= kPlainRequestDepth + 2 ||
      most_nodes > limits.replay.max_replay_json_nodes || most_bytes > limits.replay.max_replay_json_bytes) {
    return std::nullopt;
  }
  try {
    return PlainChatReader(body, wire, limits.body).read(limits.converted_bytes);
  } catch (...) {
    return std::nullopt;  // out of memory: the general way answers
  }
}

}  // namespace corvane::proxy::wire
