/*
 * Folds a backend event stream into one complete JSON answer under a memory budget. The read loop
 * takes events one at a time, races each wait against a time limit, and hands finished items and
 * texts to the fold, which keeps them in maps ordered by index. A terminal event moves the fold
 * into the finishing step, which fills in a missing output list and charges the result as a whole.
 * Every charge is booked twice, in the shared budget and in the fold's own totals. The two must
 * move together, because the finishing step hands the totals back to the budget as the charge to
 * replace.
 */
#include "providers/chatgpt/fold.hpp"

#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include "json/lookup.hpp"
#include "model/usage.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "runtime/select.hpp"
#include "usage/usage.hpp"

namespace corvane::providers::chatgpt {

using gateway::GatewayError;
using streaming::RetainedSize;
using Json = nlohmann::json;

namespace {

namespace asio = boost::asio;

using corvane::json::object_member;
using corvane::json::text_member;
using model::add_checked;
using model::add_saturating;
using model::sub_floor;

// What a text-part group costs beside its parts.
constexpr RetainedSize kFoldGroupCharge{96, 1};
// What a kept entry costs beside its value.
constexpr std::uint64_t kFoldEntryBytes = 72;

// Lowers only the fold's own totals. Callers pair it with a release or a replacing charge on the
// budget.
void take_off_totals(ChatgptAnswerFold& fold, RetainedSize charge) {
  fold.charged_bytes = sub_floor(fold.charged_bytes, charge.bytes);
  fold.charged_items = sub_floor(fold.charged_items, charge.items);
}

// Totals after `previous` was replaced by `next`.
void replace_in_totals(ChatgptAnswerFold& fold, RetainedSize previous, RetainedSize next) {
  // The old charge comes off first, so the saturating addition never sees the sum of both and
  // cannot clip on a replacement that fits.
  take_off_totals(fold, previous);
  fold.charged_bytes = add_saturating(fold.charged_bytes, next.bytes);
  fold.charged_items = add_saturating(fold.charged_items, next.items);
}

// The charge of a kept value: its retained size plus the entry's own part.
std::expected<RetainedSize, GatewayError> entry_charge(const Json& value) {
  auto size = streaming::json_retained_size(value);
  if (!size) return std::unexpected(std::move(size.error()));
  RetainedSize charge = *size;
  // The fixed part covers the map entry: a value measured at 100 bytes and 3 items is charged as
  // 172 bytes and 4 items.
  if (!add_checked(charge.bytes, kFoldEntryBytes) || !add_checked(charge.items, 1)) {
    return std::unexpected(streaming::retained_state_limit_error());
  }
  return charge;
}

// An index as the backend writes it: a JSON integer that is not negative and fits 64 bits.
std::optional<std::uint64_t> event_index(const Json& event, std::string_view name) {
  const Json* index = object_member(event, name);
  // The JSON parser stores only non-negative integers as unsigned, so -1, 1.0 and "1" all give
  // nothing, and so does an integer too large for 64 bits, which it stores as a float.
  if (index == nullptr || !index->is_number_unsigned()) return std::nullopt;
  return index->get<std::uint64_t>();
}

// What the fold reads of an event; the rest is read and checked but not built.
constexpr corvane::json::JsonMemberSelection kFoldEventMembers[] = {
    {"content_index", nullptr}, {"item", nullptr}, {"output_index", nullptr},
    {"response", nullptr},      {"text", nullptr}, {"type", nullptr},
};
// A member that the read loop starts to use must be added to the list above, or the loop will find
// it absent.
constexpr corvane::json::JsonSelection kFoldEventSelection{false, kFoldEventMembers, false, nullptr};

// The generator is seeded once per thread, so concurrent reads share no state and need no lock. It
// only breaks ties and is not fit for secrets.
bool fold_coin_flip() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1U) != 0;
}

std::optional<Json> usage_wrapper(const Json& response) {
  return usage::chatgpt_usage_to_chat(model::WireFormat::openai_responses, response);
}

// The next item of the stream, or nothing when `limit` came first. Neither side is preferred when both are ready.
asio::awaitable<std::optional<ChatgptStreamItem>> next_before(ChatgptSseStream& stream, client::SteadyTime limit) {
  std::optional<ChatgptStreamItem> item;
  // The coin decides which wait is passed first, so the index that means "item arrived" changes
  // with it: 0 in this branch, 1 in the other. When the timer wins the result stays empty, and the
  // caller ends the read then instead of using the stream again.
  if (fold_coin_flip()) {
    auto waiting = stream.next();
    auto sleeping = runtime::sleep_until(limit);
    auto outcome = co_await runtime::first_of(std::move(waiting), std::move(sleeping));
    if (outcome.index() == 0) item.emplace(std::move(std::get<0>(outcome)));
  } else {
    auto sleeping = runtime::sleep_until(limit);
    auto waiting = stream.next();
    auto outcome = co_await runtime::first_of(std::move(sleeping), std::move(waiting));
    if (outcome.index() == 1) item.emplace(std::move(std::get<1>(outcome)));
  }
  co_return item;
}

ChatgptRead read_failure(GatewayError error, std::optional<Json> usage = std::nullopt) {
  return ChatgptRead{std::unexpected(std::move(error)), std::move(usage)};
}

}  // namespace

ChatgptAnswerFold chatgpt_answer_fold_new(const gateway::RetentionLimits& limits) {
  ChatgptAnswerFold fold;
  fold.budget = std::make_shared<streaming::RetentionBudget>(limits.retained_bytes, limits.retained_items);
  return fold;
}

std::expected<void, GatewayError> fold_output_item(ChatgptAnswerFold& fold, std::uint64_t output_index, Json item) {
  if (const auto group = fold.text_parts.find(output_index); group != fold.text_parts.end()) {
    RetainedSize held = kFoldGroupCharge;
    // The whole group is added up before anything is released, so an overflow here leaves budget,
    // totals and map as they were. Parts charged 172 bytes/4 items and 200 bytes/4 items, plus the
    // group's 96/1, give 468 bytes and 9 items.
    for (const auto& [content_index, part] : group->second.parts) {
      if (!add_checked(held.bytes, part.charge.bytes) || !add_checked(held.items, part.charge.items)) {
        return std::unexpected(streaming::retained_state_limit_error());
      }
    }
    fold.budget->release(held);
    take_off_totals(fold, held);
    fold.text_parts.erase(group);
  }

  const auto found = fold.items.find(output_index);
  // A first item replaces a zero charge. A repeated index passes its old charge, so only the
  // difference weighs on the budget.
  const RetainedSize previous = found != fold.items.end() ? found->second.charge : RetainedSize{};
  auto charge = entry_charge(item);
  if (!charge) return std::unexpected(std::move(charge.error()));
  if (auto charged = fold.budget->charge(previous, *charge); !charged) return charged;
  replace_in_totals(fold, previous, *charge);
  // The item is moved only here, after it was measured and its charge accepted.
  fold.items.insert_or_assign(output_index, FoldEntry{std::move(item), *charge});
  return {};
}

std::expected<void, GatewayError> fold_output_text(ChatgptAnswerFold& fold, std::uint64_t output_index,
                                                   std::uint64_t content_index, std::string text) {
  // A late text for a finished item is not an error: success lets the read go on.
  if (fold.items.contains(output_index)) return {};
  Json part = Json::object();
  part["type"] = "output_text";
  part["text"] = std::move(text);

  const auto group = fold.text_parts.find(output_index);
  RetainedSize previous;
  if (group != fold.text_parts.end()) {
    if (const auto held = group->second.parts.find(content_index); held != group->second.parts.end()) {
      previous = held->second.charge;
    }
  }
  // The charge is for the whole part object, not just the bare text.
  auto charge = entry_charge(part);
  if (!charge) return std::unexpected(std::move(charge.error()));

  // The group's own charge is taken once, with the first part of an output index.
  const bool new_group = group == fold.text_parts.end();
  if (new_group) {
    if (auto charged = fold.budget->charge(RetainedSize{}, kFoldGroupCharge); !charged) return charged;
    // The sums are made in copies, so an overflow in either one changes neither total. The budget
    // was already charged by then and has to be given its group charge back.
    std::uint64_t bytes = fold.charged_bytes;
    std::uint64_t items = fold.charged_items;
    if (!add_checked(bytes, kFoldGroupCharge.bytes) || !add_checked(items, kFoldGroupCharge.items)) {
      fold.budget->release(kFoldGroupCharge);
      return std::unexpected(streaming::retained_state_limit_error());
    }
    fold.charged_bytes = bytes;
    fold.charged_items = items;
  }
  if (auto charged = fold.budget->charge(previous, *charge); !charged) {
    // A refused part must not leave a charge for a group that was never created. An existing group
    // keeps its charge, since its other parts still stand.
    if (new_group) {
      fold.budget->release(kFoldGroupCharge);
      take_off_totals(fold, kFoldGroupCharge);
    }
    return charged;
  }
  replace_in_totals(fold, previous, *charge);
  // The index operator creates the group if needed. Doing this only after both charges succeeded
  // keeps the map free of groups nobody paid for.
  fold.text_parts[output_index].parts.insert_or_assign(content_index, FoldEntry{std::move(part), *charge});
  return {};
}

// Takes both arguments by value and uses them up. The response must be an object or null, because
// setting a member on any other JSON type throws.
std::expected<Json, GatewayError> finish_chatgpt_answer(ChatgptAnswerFold fold, Json response) {
  const Json* sent = object_member(response, "output");
  // A missing, non-array or empty list counts as not sent, and only then do the kept entries
  // matter.
  if (sent == nullptr || !sent->is_array() || sent->empty()) {
    for (auto& [output_index, group] : fold.text_parts) {
      if (fold.items.contains(output_index)) continue;
      Json content = Json::array();
      for (auto& [content_index, part] : group.parts) content.push_back(std::move(part.value));
      Json message = Json::object();
      message["type"] = "message";
      message["role"] = "assistant";
      message["content"] = std::move(content);
      // Charged below, with the whole answer.
      fold.items.emplace(output_index, FoldEntry{std::move(message), RetainedSize{}});
    }
    Json output = Json::array();
    // The map's order decides the place in the list, not arrival: items finished as 2, 0, 5 come
    // out as 0, 2, 5, and gaps close up.
    for (auto& [output_index, entry] : fold.items) output.push_back(std::move(entry.value));
    response["output"] = std::move(output);
  }
  // Only the maps are emptied. The totals stay, because they are the charge that the next step
  // trades in.
  fold.items.clear();
  fold.text_parts.clear();

  auto size = streaming::json_retained_size(response);
  if (!size) return std::unexpected(std::move(size.error()));
  // With 5000 bytes held by the fold and an answer of 6000, the 5000 are swapped for 6000. The
  // limit is thus tested against 6000, not 11000.
  if (auto charged = fold.budget->charge(RetainedSize{fold.charged_bytes, fold.charged_items}, *size); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return response;
}

asio::awaitable<ChatgptRead> read_chatgpt_stream(client::HttpResponse response, client::Nanos idle_timeout,
                                                 gateway::RetentionLimits limits,
                                                 client::SteadyTime attempt_deadline) {
  auto reading = read_chatgpt_events(response_body_pieces(std::move(response)), idle_timeout, limits,
                                     attempt_deadline);
  ChatgptRead read = co_await std::move(reading);
  co_return read;
}

asio::awaitable<ChatgptRead> read_chatgpt_events(BodyPieces body, client::Nanos idle_timeout,
                                                 gateway::RetentionLimits limits,
                                                 client::SteadyTime attempt_deadline) {
  // The stream gets a pointer to the selection, which is a constant with static lifetime and so
  // outlasts it.
  auto stream = std::make_unique<ChatgptSseStream>(std::move(body), &kFoldEventSelection);
  std::optional<ChatgptAnswerFold> fold(chatgpt_answer_fold_new(limits));

  for (;;) {
    // Checked before the timeout is added to the current time. A value out of range ends the read
    // like an expired wait.
    if (!runtime::deadline_in_range(idle_timeout)) co_return read_failure(upstream_body_timeout_error());
    const client::SteadyTime idle_at = std::chrono::steady_clock::now() + idle_timeout;
    // The idle limit is computed anew on each pass while the attempt deadline stands still: with
    // 30 s of idle time and 10 s left of the attempt, the wait ends after 10 s.
    const client::SteadyTime limit = std::min(idle_at, attempt_deadline);
    // Most events are already in the body read so far: they need no race, unless a timer has run out as well.
    std::optional<ChatgptStreamItem> item = stream->try_next();
    if (item) {
      // Without this look at the clock, a body with many buffered events could run far past the
      // deadline. The coin treats a ready event and an expired timer as the race would, so about
      // one in eight reads gets three events past it.
      if (std::chrono::steady_clock::now() >= limit && fold_coin_flip()) {
        co_return read_failure(upstream_body_timeout_error());
      }
    } else {
      auto waiting = next_before(*stream, limit);
      item = co_await std::move(waiting);
      if (!item) co_return read_failure(upstream_body_timeout_error());
    }
    // The item is unwrapped in layers: an empty outer optional was the timer, an empty inner one
    // is the end of the stream, then comes the stream's error or the event itself.
    if (!*item) co_return read_failure(GatewayError::stream("ChatGPT: missing terminal response"));
    if (!**item) co_return read_failure(std::move((*item)->error()));
    Json& event = ***item;

    const std::string* type = text_member(event, "type");
    // Skipped events, like unknown types further down, still start a new idle period.
    if (type == nullptr) continue;
    if (*type == "error" || *type == "response.failed") {
      std::optional<Json> usage;
      // Usage is picked up from a failed response too, so that the caller can still account for
      // it. The error text is fixed and carries nothing from the event.
      if (const Json* failed = object_member(event, "response"); failed != nullptr && failed->is_object()) {
        usage = usage_wrapper(*failed);
      }
      co_return read_failure(chatgpt_error(502, "upstream response failed"), std::move(usage));
    }
    if (*type == "response.completed" || *type == "response.incomplete") {
      // The check needs the whole event, so it runs before the response is moved out. Usage is
      // then read before the answer moves on into the finishing step, and is returned even when
      // the check or that step fails.
      const auto terminal = check_terminal_event(event);
      Json answer;
      if (const auto found = event.find("response"); found != event.end()) answer = std::move(*found);
      std::optional<Json> usage = usage_wrapper(answer);
      if (!terminal) co_return read_failure(std::move(terminal.error()), std::move(usage));
      auto finished = finish_chatgpt_answer(std::move(*fold), std::move(answer));
      fold.reset();
      co_return ChatgptRead{std::move(finished), std::move(usage)};
    }
    if (*type == "response.output_item.done") {
      const auto index = event_index(event, "output_index");
      const auto found = event.find("item");
      // An event with a bad index or no item object is passed over rather than failing the whole
      // read.
      if (!index || found == event.end() || !found->is_object()) continue;
      if (auto folded = fold_output_item(*fold, *index, std::move(*found)); !folded) {
        co_return read_failure(std::move(folded.error()));
      }
    } else if (*type == "response.output_text.done") {
      const auto index = event_index(event, "output_index");
      const auto content_index = event_index(event, "content_index");
      const auto found = event.find("text");
      if (!index || !content_index || found == event.end() || !found->is_string()) continue;
      // Taking the string by reference lets it be moved out of the event without a copy.
      if (auto folded = fold_output_text(*fold, *index, *content_index, std::move(found->get_ref<std::string&>()));
          !folded) {
        co_return read_failure(std::move(folded.error()));
      }
    }
  }
}

}  // namespace corvane::providers::chatgpt
