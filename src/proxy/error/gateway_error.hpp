#pragma once
// The chat library's error as the proxy receives it.
#include "providers/gateway_error.hpp"

namespace corvane::proxy {

using GatewayError = providers::GatewayError;

}  // namespace corvane::proxy
