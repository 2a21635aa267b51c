#pragma once
// The chat library's error, as the streaming code makes it.
#include "providers/gateway_error.hpp"

namespace corvane::streaming {

using GatewayError = providers::GatewayError;

}  // namespace corvane::streaming
