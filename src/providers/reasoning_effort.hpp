#pragma once
// Reasoning effort words as the gateway reads them, with the one-step raise of the "pro" reasoning mode.
#include <string_view>

namespace corvane::providers {

// "none", "minimal", "low", "medium", "high", "xhigh" or "max". The word is compared byte for byte; any other word
// (the empty one and other letter cases included) reads as "medium". With `raise` each level goes one step up,
// except that "none" stays "none" and "max" stays "max".
std::string_view parse_reasoning_effort(std::string_view word, bool raise);

}  // namespace corvane::providers
