/*
 * Gathers what one streamed attempt leaves behind into a single `RelayInputs` and starts the relay
 * with it, after deciding from the output contract whether the admission also gets a hook.
 */
#include "dispatch/attempt_relay.hpp"

#include <utility>

#include "dispatch/relay_translation.hpp"

namespace corvane::dispatch {

std::optional<send::AdmissionHook> relay_admission_hook(const reasoning::OutputContract& contract,
                                                        const send::AdmissionRef& admission) {
  if (!admission) return std::nullopt;
  if (contract.reasoning_capture) return std::nullopt;
  // Both halves must hold: a contract with a response schema in any other structured mode passes
  // this test and can still get a hook.
  if (contract.response && contract.structured_mode == reasoning::StructuredMode::forced_tool) return std::nullopt;
  // Emulation with an empty tool list does not drop the hook.
  if (contract.tools_emulated && !contract.tools.empty()) return std::nullopt;
  return send::admission_hook_new(admission);
}

std::unique_ptr<relay::RelayStream> start_attempt_relay(boost::asio::any_io_executor ex,
                                                        const providers::Provider& provider, std::string_view model,
                                                        const reasoning::OutputContract& contract,
                                                        const client::UpstreamClient& client,
                                                        send::DispatchedResponse dispatched,
                                                        const gateway::ReplayScope& scope,
                                                        client::PolicyFailureSlot cell) {
  relay::RelayInputs inputs;
  // Must come before the admission is moved out below: the hook is built from
  // `dispatched.admission`, and a moved-from reference could test as empty and silently yield no
  // hook.
  inputs.hook = relay_admission_hook(contract, dispatched.admission);
  inputs.response = std::move(dispatched.response);
  inputs.admission = std::move(dispatched.admission);
  inputs.scope = scope;
  inputs.failure_cell = std::move(cell);
  inputs.timeouts = static_cast<const client::UpstreamSettings&>(client);
  // Still valid after the moves above, which took only the `response` and `admission` members.
  inputs.attempt_deadline = dispatched.deadline;
  inputs.limits = client.retention_limits;
  inputs.translation = relay_translation_for(provider, model);
  return relay::start_stream_relay(std::move(ex), std::move(inputs));
}

}  // namespace corvane::dispatch
