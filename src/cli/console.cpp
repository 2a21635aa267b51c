/*
 * Filters outside text for the console and settles how a command or the whole process ends. Both
 * public filters run one decoding loop and differ only in whether tab and line feed pass
 * unchanged. The two ending functions flush first, because buffered text either hides a write
 * error or would be lost.
 */
#include "cli/console.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "cli/config_commands.hpp"
#include "json/utf8.hpp"
#include "runtime/background.hpp"

namespace corvane::cli {
namespace {

std::string escape_controls(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = json::decode_utf8_at(text, 0);
    if (!decoded) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is dropped, so decoding resumes at the very next byte and a valid character
      // after a broken one survives.
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = decoded->code;
    if (keep_line_breaks && (cp == U'\t' || cp == U'\n')) {
      out += static_cast<char>(cp);
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace

std::string escape_control_chars(std::string_view text) { return escape_controls(text, true); }

std::string escape_server_text(std::string_view text) { return escape_controls(text, false); }

int finish_output(Console& console, int status) {
  console.out.flush();
  std::optional<platform::OutputFailure> failure;
  if (console.out_record != nullptr) failure = console.out_record->failure();
  // A stream that keeps no record still shows that it failed.
  if (!failure && !console.out) failure = platform::OutputFailure{false, std::make_error_code(std::errc::io_error)};
  if (!failure) return status;
  if (failure->error != std::errc::broken_pipe) {
    console.err << "cannot write output: " << platform::output_failure_text(*failure) << '\n';
    console.err.flush();
  }
  // A command's own failure status is kept: 2 stays 2, while 0 becomes 1.
  return status != 0 ? status : 1;
}

void exit_now(int status) {
  // A background job may be writing a file: let it stop cleanly first.
  (void)runtime::finish_background(runtime::kBackgroundExitBound);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit flushes nothing itself, so text still buffered here would be lost without the calls
  // above.
  std::_Exit(status);
}

}  // namespace corvane::cli
