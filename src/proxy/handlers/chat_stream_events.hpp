#pragma once
// The native event stream: the body of every streamed chat answer, and the internal stream the client wire layer
// re-encodes. Each canonical chunk of the upstream stream becomes its native events ("reasoning", "content",
// "tool_call", "usage", "done", "error"), one event per body frame. A failure, before the stream existed or while
// it ran, becomes one "error" event and ends the body; the body itself never fails.
#include <expected>
#include <memory>

#include "client/chunk_stream.hpp"
#include "gateway/gateway_error.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::handlers {

// The opened upstream stream, or the error that ended the attempt before a stream existed.
using UpstreamStream = std::expected<client::ChunkStreamPtr, gateway::GatewayError>;

// With `response_identity` the first chunk's "response_identity" event goes first (once per stream). The next
// upstream item is read only once every event of the previous one has been taken; dropping the body drops the
// upstream stream, and so does the end of the body.
std::unique_ptr<server::BodySource> chat_stream_sse_events(UpstreamStream upstream, bool response_identity);

// Status 200, "content-type" "text/event-stream", "cache-control" "no-cache", the body as it stands.
server::Response event_stream_response(std::unique_ptr<server::BodySource> body);

}  // namespace corvane::proxy::handlers
