/*
 * Builds tool calls out of streamed fragments, one part per key, and reports their progress to an
 * optional observer. A fragment goes through apply_tool_fragment, which notes the visible
 * arguments, lets apply_kind create or change the part, and then sends events by comparing the
 * note with the new text. Growth is charged to the shared retention budget before the text is
 * stored, and the assembler's own totals follow the same charges. A fragment that fails discards
 * the whole assembly, which also returns those totals to the budget.
 */
#include "streaming/toolcall/assembler.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/uuid.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using Kind = ToolFragmentKind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Together with kPartEntry this makes 344 bytes for a part before its texts. create_part and
// size_of must use the same sum, because the first recharge of a part takes back what its creation
// charged.
constexpr std::uint64_t kPartOverhead = 280;
constexpr std::uint64_t kPartEntry = 64;
constexpr std::uint64_t kPartSignatureOverhead = 112;
// Flat price of one completion mark, charged apart from the parts.
constexpr std::uint64_t kCompletionMark = 64;

// Stops at kMax instead of wrapping: kMax - 3 plus 5 gives kMax. The comparison itself cannot
// wrap, since `a` is at most kMax.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

// The text lengths a part's size is made of, so a change can be charged before it is stored.
struct PartLengths {
  std::uint64_t owned_id = 0;
  std::uint64_t name = 0;
  std::uint64_t arguments = 0;
  std::optional<std::uint64_t> correlation_id;
  std::optional<std::uint64_t> item_id;
  std::optional<std::uint64_t> signature_field;
  // Presence matters here, not only length: size_of adds kPartSignatureOverhead even for a length
  // of 0.
  std::optional<std::uint64_t> signature;  // data, origin provider, model and account together
};

// store_signature uses this with the scope's origin to price a signature before it exists, and
// lengths_of uses it on a stored one, so both sums must count the same texts.
std::uint64_t signature_length(std::uint64_t data, std::string_view provider, std::string_view model,
                               const std::optional<std::string>& account) noexcept {
  std::uint64_t total = add_sat(data, provider.size());
  total = add_sat(total, model.size());
  return account ? add_sat(total, account->size()) : total;
}

// Callers change one length in the result and pass it to size_of, which prices an edit before the
// part is touched.
PartLengths lengths_of(const ToolPart& part) noexcept {
  PartLengths lengths{part.owned_id.size(), part.name.size(), part.arguments.size(), std::nullopt, std::nullopt,
                      std::nullopt,         std::nullopt};
  if (part.correlation_id) lengths.correlation_id = part.correlation_id->size();
  if (part.item_id) lengths.item_id = part.item_id->size();
  if (part.signature_field) lengths.signature_field = part.signature_field->size();
  if (part.thought_signature) {
    const auto& signature = *part.thought_signature;
    lengths.signature = signature_length(signature.data.size(), signature.origin.provider, signature.origin.model,
                                         signature.origin.account);
  }
  return lengths;
}

// A key of 5, owned id of 30, name of 8 and arguments of 20 bytes give 344 + 63 = 407. A signature
// of 50 bytes in total adds 112 + 50, making 569.
std::uint64_t size_of(std::uint64_t key_length, const PartLengths& lengths) noexcept {
  std::uint64_t total = add_sat(key_length, kPartOverhead + kPartEntry);
  total = add_sat(total, lengths.owned_id);
  total = add_sat(total, lengths.name);
  total = add_sat(total, lengths.arguments);
  for (const auto& optional : {lengths.correlation_id, lengths.item_id, lengths.signature_field}) {
    if (optional) total = add_sat(total, *optional);
  }
  if (lengths.signature) total = add_sat(total, add_sat(kPartSignatureOverhead, *lengths.signature));
  return total;
}

// The arguments as the observer sees them: a placeholder reads as nothing.
std::string_view visible_arguments(const ToolPart& part) noexcept {
  return part.arguments_provisional ? std::string_view() : std::string_view(part.arguments);
}

// UTF-8 continuation bytes have the top bits 10. In "é", bytes C3 A9, position 0 begins a
// character and position 1 does not. A position at or past the end gives false.
bool begins_character(std::string_view text, std::size_t at) noexcept {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The event carries the whole visible arguments in any case. Leaving out the delta tells the
// observer that the change cannot be given as appended text.
void send(const ToolCallObserver& observer, ToolCallEvent::Kind kind, const ToolPart& part,
          std::optional<std::string_view> delta = std::nullopt) {
  ToolCallEvent event;
  event.kind = kind;
  event.name = part.name;
  event.delta = delta;
  event.arguments = visible_arguments(part);
  event.owned_id = part.owned_id;
  event.choice = part.choice;
  event.tool_index = part.tool_index;
  observer.on_tool_call_event(event);
}

// Started, then the arguments so far as one delta when there are any.
void announce(ToolCallObserver& observer, const std::string& key, const ToolPart& part) {
  // Marked as started before the events go out; reset_tool_assembler later sends Aborted only for
  // marked keys.
  observer.started_keys.insert(key);
  send(observer, ToolCallEvent::Kind::Started, part);
  const std::string_view arguments = visible_arguments(part);
  if (!arguments.empty()) send(observer, ToolCallEvent::Kind::Arguments, part, arguments);
}

// What was noted of the arguments before a fragment changed them.
struct ArgumentsNote {
  // Length of the visible text, so 0 for a new part and for one that holds a placeholder.
  std::size_t old_length = 0;
  // False when the new text does not continue what the observer has already seen, so no delta can
  // describe the change.
  bool extends = true;
  bool not_name_delta = true;
};

// Has to run before the fragment is applied, because the old text it compares with is overwritten
// then.
ArgumentsNote note_before(const ToolCallAssembler& assembler, const ToolFragment& fragment) {
  ArgumentsNote note;
  const auto found = assembler.parts.find(fragment.part_key);
  if (found != assembler.parts.end()) note.old_length = visible_arguments(found->second).size();
  if (fragment.kind == Kind::FinalArguments) {
    const std::string_view old_text = found != assembler.parts.end() ? found->second.arguments : std::string_view();
    // With {"a" visible, a final {"a":1} extends it, while {"b":1} or a shorter text does not. A
    // placeholder has a visible length of 0, so anything extends it.
    note.extends = fragment.text.size() >= note.old_length &&
                   std::string_view(fragment.text).substr(0, note.old_length) == old_text.substr(0, note.old_length);
  } else if (fragment.kind == Kind::ProvisionalArguments) {
    // A placeholder reads as empty afterwards, so it takes back any text that was already visible.
    note.extends = note.old_length == 0;
  }
  note.not_name_delta = fragment.kind != Kind::NameDelta;
  return note;
}

void send_progress(ToolCallAssembler& assembler, const std::string& key, const ArgumentsNote& note) {
  auto& observer = *assembler.observer;
  const auto found = assembler.parts.find(key);
  if (found == assembler.parts.end()) return;
  const ToolPart& part = found->second;
  const std::string_view arguments = visible_arguments(part);
  if (observer.started_keys.contains(key)) {
    if (!note.extends) {
      // The visible text was replaced, not continued, so the observer gets it whole and without a
      // delta.
      send(observer, ToolCallEvent::Kind::Arguments, part);
    } else if (arguments.size() != note.old_length) {
      std::optional<std::string_view> delta;
      // If the old text ended in the middle of a UTF-8 character, the rest would not be valid text
      // alone, so the delta is left out. Otherwise growth from 5 to 9 bytes sends the last 4.
      if (note.old_length == 0 || begins_character(arguments, note.old_length)) {
        delta = arguments.substr(std::min(note.old_length, arguments.size()));
      }
      send(observer, ToolCallEvent::Kind::Arguments, part, delta);
    }
    return;
  }
  // Pieces of a name do not start a part, since more may follow: after "get_" and "weather", the
  // next fragment of another kind announces "get_weather".
  if (note.not_name_delta && !part.name.empty()) announce(observer, key, part);
}

// Creates the part under the fragment's key, charged before it is inserted.
std::expected<ToolPart*, GatewayError> create_part(ToolCallAssembler& assembler, const ToolFragment& fragment) {
  // Made first because its length is part of the charge.
  auto owned_id = new_owned_call_id();
  if (!owned_id) return std::unexpected(std::move(owned_id.error()));
  const std::uint64_t bytes = add_sat(add_sat(fragment.part_key.size(), kPartOverhead + kPartEntry), owned_id->size());
  // Rules out wrapping beforehand, which is why the plain additions below are enough. A value of
  // kMax in `bytes` means that add_sat hit its limit.
  if (assembler.charged_items == kMax || bytes == kMax || bytes > kMax - assembler.charged_bytes) {
    return std::unexpected(retained_state_limit_error());
  }
  if (auto charged = retention_charge(*assembler.budget, 0, 0, bytes, 1); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  assembler.charged_bytes += bytes;
  assembler.charged_items += 1;
  // If the insertion throws, the charge stays in the totals. The failure reaches
  // apply_tool_fragment, whose reset releases it.
  try {
    ToolPart part;
    part.owned_id = std::move(*owned_id);
    part.choice = fragment.choice;
    part.tool_index = fragment.tool_index;
    return &assembler.parts.emplace(fragment.part_key, std::move(part)).first->second;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(retained_state_limit_error());
}

// Sets one optional or plain text of the part to a copy of `text`, charging the new size first.
std::expected<void, GatewayError> replace_text(ToolCallAssembler& assembler, const std::string& key, ToolPart& part,
                                               const ToolFragment& fragment) {
  PartLengths lengths = lengths_of(part);
  const std::uint64_t length = fragment.text.size();
  switch (fragment.kind) {
    case Kind::Name: lengths.name = length; break;
    case Kind::CorrelationId: lengths.correlation_id = length; break;
    case Kind::ItemId: lengths.item_id = length; break;
    case Kind::SignatureField: lengths.signature_field = length; break;
    default: lengths.arguments = length; break;  // ProvisionalArguments, FinalArguments
  }
  // Both sizes differ only in the one text: a name going from 8 to 12 bytes raises the charge by
  // 4.
  const std::uint64_t before = tool_part_size(key.size(), part);
  const std::uint64_t after = size_of(key.size(), lengths);
  if (auto charged = recharge_part(assembler, before, after, 1); !charged) return charged;
  // The copy is made before the part is changed, so a failure leaves the old text in place and
  // only the charge has to be put back.
  auto copy = retained_text_copy(fragment.text);
  if (!copy) {
    (void)recharge_part(assembler, after, before, 1);  // only lowers the charge, so it cannot fail
    return std::unexpected(std::move(copy.error()));
  }
  switch (fragment.kind) {
    case Kind::Name: part.name = std::move(*copy); break;
    case Kind::CorrelationId: part.correlation_id = std::move(*copy); break;
    case Kind::ItemId: part.item_id = std::move(*copy); break;
    case Kind::SignatureField: part.signature_field = std::move(*copy); break;
    case Kind::ProvisionalArguments:
      part.arguments = std::move(*copy);
      // The placeholder is stored and charged like real arguments, but observers see nothing of it
      // and the next delta replaces it.
      part.arguments_provisional = true;
      break;
    default:  // FinalArguments: a different text is no longer the one declared complete
      if (*copy != part.arguments) part.arguments_complete = false;
      part.arguments = std::move(*copy);
      part.arguments_provisional = false;
      break;
  }
  return {};
}

std::expected<void, GatewayError> store_signature(ToolCallAssembler& assembler, const std::string& key, ToolPart& part,
                                                  std::string_view text) {
  PartLengths lengths = lengths_of(part);
  lengths.signature =
      signature_length(text.size(), assembler.scope.provider, assembler.scope.model, assembler.scope.account);
  const std::uint64_t before = tool_part_size(key.size(), part);
  // Only an estimate, since the origin is not stamped yet and is assumed to have the lengths found
  // in the scope.
  const std::uint64_t estimate = size_of(key.size(), lengths);
  if (auto charged = recharge_part(assembler, before, estimate, 1); !charged) return charged;
  auto data = retained_text_copy(text);
  if (!data) {
    (void)recharge_part(assembler, estimate, before, 1);
    return std::unexpected(std::move(data.error()));
  }
  part.thought_signature = model::ThoughtSignature{std::move(*data), gateway::stamp_origin(assembler.scope)};
  const std::uint64_t stored = tool_part_size(key.size(), part);
  // Settles any difference between the estimate and the stored origin. Without it, a later
  // recharge would take back an amount that was never charged.
  if (stored != estimate) return recharge_part(assembler, estimate, stored, 1);
  return {};
}

// The first fragment for a key creates its part, whatever its kind, so an id or a signature may
// come before the name.
std::expected<void, GatewayError> apply_kind(ToolCallAssembler& assembler, const ToolFragment& fragment) {
  ToolPart* part = nullptr;
  if (const auto found = assembler.parts.find(fragment.part_key); found != assembler.parts.end()) {
    part = &found->second;
  } else {
    auto created = create_part(assembler, fragment);
    if (!created) return std::unexpected(std::move(created.error()));
    part = *created;
  }
  const std::string& key = fragment.part_key;
  switch (fragment.kind) {
    case Kind::NameDelta: return grow_part_text(assembler, key, PartTextField::name, fragment.text, false);
    case Kind::CorrelationIdDelta:
      return grow_part_text(assembler, key, PartTextField::correlation_id, fragment.text, false);
    case Kind::ArgumentsDelta:
      if (part->arguments_complete) {
        return std::unexpected(upstream_tool_call_error("argument delta followed a completed tool part"));
      }
      // The first real delta replaces a placeholder instead of growing it: "{}" followed by {"a"
      // gives {"a", not {}{"a".
      return grow_part_text(assembler, key, PartTextField::arguments, fragment.text, part->arguments_provisional);
    case Kind::Signature: return store_signature(assembler, key, *part, fragment.text);
    case Kind::Complete:
      // apply_tool_fragment has settled the arguments by now, so an existing part with none is
      // checked as "{}".
      if (auto checked = check_tool_arguments_json(part->arguments, true); !checked) return checked;
      part->arguments_complete = true;
      return {};
    // replace_text treats a kind it does not list as final arguments, so a new kind needs its own
    // case here or there.
    default: return replace_text(assembler, key, *part, fragment);
  }
}

}  // namespace

// The budget is dereferenced as soon as a part is created, so it must not be null once fragments
// are applied.
std::expected<ToolCallAssembler, GatewayError> tool_call_assembler_new(gateway::ReplayScope scope,
                                                                       std::shared_ptr<RetentionBudget> budget) {
  const auto uuid = platform::uuid_v4();
  if (!uuid) return std::unexpected(id_generator_error());
  ToolCallAssembler assembler;
  assembler.scope = std::move(scope);
  assembler.stream_id = uuid->hyphenated();
  assembler.budget = std::move(budget);
  return assembler;
}

// The new observer begins with no started keys, so a part already under way is announced to it
// again, with its arguments so far.
void set_tool_call_observer(ToolCallAssembler& assembler, std::function<void(const ToolCallEvent&)> callback) {
  assembler.observer = ToolCallObserver{std::move(callback), {}};
}

std::expected<void, GatewayError> apply_tool_fragment(ToolCallAssembler& assembler, const ToolFragment& fragment) {
  if (fragment.kind == Kind::Complete) {
    // Calls back into this function with a FinalArguments fragment, which does not settle again,
    // so the nesting ends there. If it fails, that inner call has already reset the assembler.
    if (auto settled = settle_part_arguments(assembler, fragment.part_key); !settled) return settled;
  }
  std::optional<ArgumentsNote> note;
  // Taken after settling, so arguments reported by the inner call are not sent a second time.
  if (assembler.observer) note = note_before(assembler, fragment);

  std::expected<void, GatewayError> applied;
  // Checked before a part is created, so late data cannot open a new part in a completed choice.
  if (assembler.completed_choices.contains(fragment.choice)) {
    applied = std::unexpected(upstream_tool_call_error("tool data arrived after completion"));
  } else {
    applied = apply_kind(assembler, fragment);
  }
  if (!applied) {
    // One bad fragment drops the parts of all choices, not only its own. Callers must not expect
    // earlier parts to survive an error.
    reset_tool_assembler(assembler);
    return applied;
  }
  // Events go out only once the change is stored, so the observer does not hear of text that was
  // refused.
  if (note) send_progress(assembler, fragment.part_key, *note);
  return {};
}

std::expected<void, GatewayError> apply_block_fragment(ToolCallAssembler& assembler, std::string_view part_key,
                                                       std::uint64_t tool_index, ToolFragmentKind kind,
                                                       std::string_view text) {
  ToolFragment fragment;
  fragment.kind = kind;
  fragment.text = std::string(text);
  fragment.part_key = std::string(part_key);
  // Parts fed through here all belong to choice 0, so once that choice is completed any further
  // block fragment fails.
  fragment.choice = 0;
  fragment.tool_index = tool_index;
  return apply_tool_fragment(assembler, fragment);
}

std::expected<void, GatewayError> settle_part_arguments(ToolCallAssembler& assembler, const std::string& part_key) {
  const auto found = assembler.parts.find(part_key);
  if (found == assembler.parts.end()) return {};
  const ToolPart& part = found->second;
  // Real, non-empty arguments are left alone. Empty ones become "{}", and a placeholder is stored
  // again with the same text as final, which makes it visible to the observer.
  if (!part.arguments_provisional && !part.arguments.empty()) return {};
  // Copies the text and key, because a failing fragment clears the parts that `part` refers to.
  ToolFragment fragment{Kind::FinalArguments, part.arguments.empty() ? std::string("{}") : part.arguments, part_key,
                        part.choice, part.tool_index};
  return apply_tool_fragment(assembler, fragment);
}

std::expected<void, GatewayError> grow_part_text(ToolCallAssembler& assembler, const std::string& part_key,
                                                 PartTextField field, std::string_view text, bool replace) {
  const auto found = assembler.parts.find(part_key);
  if (found == assembler.parts.end()) return std::unexpected(retained_state_limit_error());
  ToolPart& part = found->second;

  // Stands in for a correlation id that is not set yet. It is moved into the part only after the
  // append succeeds, so a failure leaves the id unset rather than empty.
  std::string empty;
  std::string* target = nullptr;
  switch (field) {
    case PartTextField::name: target = &part.name; break;
    case PartTextField::arguments: target = &part.arguments; break;
    case PartTextField::correlation_id: target = part.correlation_id ? &*part.correlation_id : &empty; break;
  }
  const std::uint64_t current = target->size();
  // Keeps the sum on the next line from wrapping to a small length that would be charged too
  // cheaply.
  if (!replace && text.size() > kMax - current) return std::unexpected(retained_state_limit_error());
  const std::uint64_t length = replace ? text.size() : current + text.size();

  PartLengths lengths = lengths_of(part);
  switch (field) {
    case PartTextField::name: lengths.name = length; break;
    case PartTextField::arguments: lengths.arguments = length; break;
    case PartTextField::correlation_id: lengths.correlation_id = length; break;
  }
  const std::uint64_t before = tool_part_size(part_key.size(), part);
  const std::uint64_t after = size_of(part_key.size(), lengths);
  if (auto charged = recharge_part(assembler, before, after, 1); !charged) return charged;

  try {
    if (replace) {
      // The copy may throw, and the old text is still whole at that point; the move then replaces
      // it.
      std::string copy(text);
      *target = std::move(copy);
    } else {
      // Allocation happens here, before the text changes, so the append has its room and a failure
      // leaves the old text as it was.
      target->reserve(length);
      target->append(text);
    }
  } catch (const std::bad_alloc&) {
    (void)recharge_part(assembler, after, before, 1);
    return std::unexpected(retained_state_limit_error());
  } catch (const std::length_error&) {
    (void)recharge_part(assembler, after, before, 1);
    return std::unexpected(retained_state_limit_error());
  }
  if (field == PartTextField::correlation_id && !part.correlation_id) part.correlation_id = std::move(empty);
  // Text that replaced a placeholder is real, so it becomes visible and later deltas append to it.
  if (field == PartTextField::arguments && replace) part.arguments_provisional = false;
  return {};
}

// Must equal what the part is charged at the moment, since callers pass it as the old size when
// they recharge.
std::uint64_t tool_part_size(std::uint64_t key_length, const ToolPart& part) noexcept {
  return size_of(key_length, lengths_of(part));
}

// Swaps one part's charge for another, counting the old part as one item. With totals of 1000
// bytes and 3 items, going from 400 to 450 bytes with one new item gives 1050 and 3. The budget
// goes first, so a refusal leaves the totals unchanged.
std::expected<void, GatewayError> recharge_part(ToolCallAssembler& assembler, std::uint64_t old_bytes,
                                                std::uint64_t new_bytes, std::uint64_t new_items) {
  if (auto charged = retention_charge(*assembler.budget, old_bytes, 1, new_bytes, new_items); !charged) {
    return charged;
  }
  // The std::min keeps the subtraction from going below zero and wrapping.
  assembler.charged_bytes = add_sat(assembler.charged_bytes - std::min(old_bytes, assembler.charged_bytes), new_bytes);
  assembler.charged_items = add_sat(assembler.charged_items == 0 ? 0 : assembler.charged_items - 1, new_items);
  return {};
}

// This charge belongs to no part, so recharging parts does not give it back; it stays in the
// totals until the assembler is reset.
std::expected<void, GatewayError> charge_completion_mark(ToolCallAssembler& assembler) {
  if (assembler.charged_items == kMax || assembler.charged_bytes > kMax - kCompletionMark) {
    return std::unexpected(retained_state_limit_error());
  }
  if (auto charged = retention_charge(*assembler.budget, 0, 0, kCompletionMark, 1); !charged) return charged;
  assembler.charged_bytes += kCompletionMark;
  assembler.charged_items += 1;
  return {};
}

void notify_part_completed(ToolCallAssembler& assembler, const std::string& part_key, const ToolPart& part) {
  if (!assembler.observer) return;
  auto& observer = *assembler.observer;
  // A part that was never announced, such as one whose name came only in pieces, gets its Started
  // first, so Completed does not arrive alone.
  if (!observer.started_keys.contains(part_key)) announce(observer, part_key, part);
  // With the key gone, a later reset will not send Aborted for a part that was completed.
  observer.started_keys.erase(part_key);
  send(observer, ToolCallEvent::Kind::Completed, part);
}

void reset_tool_assembler(ToolCallAssembler& assembler) {
  if (assembler.observer) {
    auto& observer = *assembler.observer;
    // Runs before the parts are cleared, because the events are built from them. The callback must
    // not add or remove parts while this loop walks them.
    for (const auto& [key, part] : assembler.parts) {
      if (observer.started_keys.erase(key) != 0) send(observer, ToolCallEvent::Kind::Aborted, part);
    }
    // Keys of parts already gone must not hide the Started of a later part under the same key.
    observer.started_keys.clear();
  }
  assembler.parts.clear();
  assembler.gemini_last_part.clear();
  assembler.gemini_call_keys.clear();
  assembler.gemini_part_counters.clear();
  assembler.completed_choices.clear();
  // An assembler that was never given a budget can still be reset. The totals are zeroed right
  // after, so a second reset does not release the same charges again.
  if (assembler.budget) retention_release(*assembler.budget, assembler.charged_bytes, assembler.charged_items);
  assembler.charged_bytes = 0;
  assembler.charged_items = 0;
}

}  // namespace corvane::streaming::toolcall
