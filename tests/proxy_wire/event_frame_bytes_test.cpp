// An event written into its own data text (when it has the room) gives the bytes the general writer gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/server/sse_event.hpp"
#include "proxy/wire/stream_encoder.hpp"

namespace CORVANE_UNITY_ID {

using corvane::proxy::server::SseEvent;
namespace server = corvane::proxy::server;

TEST(EventFrameBytes, InPlaceFrameMatchesTheGeneralWriter) {
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"", R"({"a":1})"},
      {"", ""},
      {"response.output_text.delta", R"({"delta":"x"})"},
      {"content_block_delta", std::string(300, 'd')},
      {"e", ""},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  for (const Case& c : cases) {
    const SseEvent event{c.name, c.data};
    std::string expected;
    server::append_sse_event(expected, event);
    // No spare room, too little, exactly enough, and more than enough.
    const std::size_t room = server::sse_frame_room(c.name);
    for (const std::size_t spare : {std::size_t{0}, room - 1, room, room + 40}) {
      for (const bool in_place : {true, false}) {
        SseEvent moved{c.name, {}};
        moved.data.reserve(c.data.size() + spare);
        moved.data += c.data;
        const std::string bytes = in_place ? corvane::proxy::wire::event_frame_bytes(std::move(moved))
                                           : server::sse_event_bytes(std::move(moved));
        EXPECT_EQ(bytes, expected) << c.name << " spare " << spare << " in place " << in_place;
      }
    }
    EXPECT_EQ(server::sse_event_bytes(event), expected) << c.name;
  }
}

}  // namespace CORVANE_UNITY_ID
