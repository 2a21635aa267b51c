// Client formats under load, through the built binary: 32 connections for 5 seconds of mixed requests (Chat
// Completions, Messages, Responses and Gemini clients against Chat, Anthropic, Responses and Gemini upstreams, whole
// and streamed), a third of the answers with two tool calls (and a signed reasoning block where the upstream's wire
// signs one), a third second turns that send such an answer's calls and reasoning back as a client library rebuilds
// them. Nothing may be refused or end on an error event, every answer must say what the mock sent for it, and the
// request log must hold exactly one "ok" line per answer received complete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/client_formats.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

enum class Wire { chat, messages, responses, gemini };
// Connections pick their client format from this array by index, so its length has to agree with
// the modulus of 4 used in the load test.
constexpr Wire kWires[] = {Wire::chat, Wire::messages, Wire::responses, Wire::gemini};

// What one answer says, in any wire: its text, its calls (name and parsed arguments, in order) and how it ended.
struct Said {
  // The default comparison covers the three members. Arguments are held as parsed JSON, so a
  // different key order or spacing in the argument text doesn't count as a difference, while the
  // order of the calls does.
  std::string text;
  std::vector<std::pair<std::string, Json>> calls;
  bool calls_end = false;  // the answer ended to call tools
  bool operator==(const Said&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Said& said) {
  out << "text " << Json(said.text) << ", calls";
  for (const auto& [name, args] : said.calls) out << ' ' << name << args.dump();
  return out << (said.calls_end ? ", ends for calls" : ", ends");
}

// The answer the mock gives request `n`: text only, or two calls; a request that carries tool results gets the
// final text.
Said expected_answer(long n, bool tools, bool second_turn) {
  // The second turn has to be tested first, because its request still contains the original
  // question with its "[tools]" marker. For n = 7 the results are "final 7", "answer 7", or the
  // calls get_a {"k":7} and get_b {"k":7,"x":[1,2]}.
  if (second_turn) return Said{"final " + std::to_string(n), {}, false};
  if (!tools) return Said{"answer " + std::to_string(n), {}, false};
  return Said{"", {{"get_a", Json{{"k", n}}}, {"get_b", Json{{"k", n}, {"x", {1, 2}}}}}, true};
}

// The number after "[n:" in a request body, and what the request asks for.
struct Asked {
  long n = -1;
  bool tools = false;
  bool second_turn = false;
};

// Searches the raw body text instead of parsing it, so the same code works for the four upstream
// wires, wherever the translated request puts the question and the tool results.
Asked asked_of(const std::string& body) {
  Asked asked;
  const auto at = body.find("[n:");
  // The offset of 3 skips "[n:", and strtol stops at the closing bracket, so "[n:42]" gives 42.
  // Without the marker `n` stays -1, and the answer then can't match what a client expects.
  if (at != std::string::npos) asked.n = std::strtol(body.c_str() + at + 3, nullptr, 10);
  asked.tools = body.find("[tools]") != std::string::npos;
  asked.second_turn = body.find("tool-result-") != std::string::npos;
  return asked;
}

// A whole answer states its length. A streamed one has no length header, so its end is marked by
// the connection closing, as the `connection: close` header announces.
std::string http_answer(const std::string& body, bool stream) {
  std::string head = "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-type: ";
  head += stream ? "text/event-stream\r\n\r\n"
                 : "application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

// The Messages and Responses wires name their events, while the Chat and Gemini mocks leave `name`
// empty and send bare data lines. The blank line at the end is what closes an event.
std::string data_event(const Json& data, const std::string& name = "") {
  std::string out = name.empty() ? "" : "event: " + name + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Built from the request number and the position of the call, so n = 7 gives "call_7_0" and
// "call_7_1". Requests with different numbers therefore never share an id.
std::string call_id(long n, int i) { return "call_" + std::to_string(n) + "_" + std::to_string(i); }

// ---- the mock upstream, one wire per path ----------------------------------------------------------------------

std::string chat_upstream(const Said& said, long n, bool stream) {
  // An answer made up of calls has null content rather than an empty string.
  Json message = {{"role", "assistant"}, {"content", said.text.empty() ? Json() : Json(said.text)}};
  Json calls = Json::array();
  for (std::size_t i = 0; i < said.calls.size(); ++i) {
    calls.push_back({{"id", call_id(n, static_cast<int>(i))},
                     {"type", "function"},
                     {"function", {{"name", said.calls[i].first}, {"arguments", said.calls[i].second.dump()}}}});
  }
  // The member is added only when there are calls, so a text answer has no `tool_calls` at all.
  if (!calls.empty()) message["tool_calls"] = calls;
  const std::string finish = said.calls_end ? "tool_calls" : "stop";
  const Json usage = {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}};
  if (!stream) {
    return http_answer(Json{{"id", "up"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                            {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                            {"usage", usage}}.dump(),
                       false);
  }
  const auto chunk = [](const Json& delta, const Json& finish_reason) {
    return data_event({{"id", "up"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                       {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}});
  };
  std::string body = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  if (!said.text.empty()) body += chunk({{"content", said.text}}, nullptr);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json call = calls[i];
    // A streamed call needs its position in `index`, which the whole answer doesn't carry. Each
    // call goes out complete in a chunk of its own, with id, name and full arguments together.
    call["index"] = i;
    body += chunk({{"tool_calls", {call}}}, nullptr);
  }
  // The finish reason comes with an empty delta once the text and calls are out. The usage follows
  // in a chunk whose `choices` is empty, so a reader has to check for that before taking the first
  // choice.
  body += chunk(Json::object(), finish);
  body += data_event({{"id", "up"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                      {"choices", Json::array()}, {"usage", usage}});
  return http_answer(body + "data: [DONE]\n\n", true);
}

std::string messages_upstream(const Said& said, long n, bool stream) {
  Json content = Json::array();
  // The signed thinking block is sent just for answers that end in calls, and it stands before
  // them. This gives the second turn a signature to carry back.
  if (said.calls_end) {
    content.push_back({{"type", "thinking"}, {"thinking", "think " + std::to_string(n)},
                       {"signature", "sig-" + std::to_string(n)}});
  }
  if (!said.text.empty()) content.push_back({{"type", "text"}, {"text", said.text}});
  for (std::size_t i = 0; i < said.calls.size(); ++i) {
    content.push_back({{"type", "tool_use"}, {"id", call_id(n, static_cast<int>(i))},
                       {"name", said.calls[i].first}, {"input", said.calls[i].second}});
  }
  const std::string stop = said.calls_end ? "tool_use" : "end_turn";
  Json message = {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
                  {"content", content}, {"stop_reason", stop}, {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 5}, {"output_tokens", 4}}}};
  if (!stream) return http_answer(message.dump(), false);
  // The opening event reuses the finished message with its content emptied and its stop reason set
  // to null. The blocks then arrive one by one, and the reason comes in `message_delta`.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  std::string body = data_event({{"type", "message_start"}, {"message", start}}, "message_start");
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string type = block["type"];
    // The block opens with its id and name in place but its payload blanked, and the deltas supply
    // the payload. Leaving the payload in as well would deliver it twice to a reader that adds
    // deltas to the opening block.
    Json opened = block;
    Json delta;
    if (type == "thinking") {
      opened["thinking"] = "";
      opened["signature"] = "";
    } else if (type == "text") {
      opened["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block["text"]}};
    } else {
      opened["input"] = Json::object();
      // Tool input is streamed as a piece of JSON text, not as an object. Here the whole input
      // goes in a single piece.
      delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
    }
    body += data_event({{"type", "content_block_start"}, {"index", i}, {"content_block", opened}},
                       "content_block_start");
    // A thinking block needs two deltas, the text and then the signature, so it is written out
    // here. The other block types send the one `delta` prepared above.
    if (type == "thinking") {
      body += data_event({{"type", "content_block_delta"}, {"index", i},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", block["thinking"]}}}},
                         "content_block_delta");
      body += data_event({{"type", "content_block_delta"}, {"index", i},
                          {"delta", {{"type", "signature_delta"}, {"signature", block["signature"]}}}},
                         "content_block_delta");
    } else {
      body += data_event({{"type", "content_block_delta"}, {"index", i}, {"delta", delta}}, "content_block_delta");
    }
    body += data_event({{"type", "content_block_stop"}, {"index", i}}, "content_block_stop");
  }
  body += data_event({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", 4}}}},
                     "message_delta");
  return http_answer(body + data_event({{"type", "message_stop"}}, "message_stop"), true);
}

std::string responses_upstream(const Said& said, long n, bool stream) {
  Json output = Json::array();
  if (!said.text.empty()) {
    output.push_back({{"type", "message"}, {"id", "msg_" + std::to_string(n)}, {"status", "completed"},
                      {"role", "assistant"},
                      {"content", {{{"type", "output_text"}, {"text", said.text}, {"annotations", Json::array()}}}}});
  }
  for (std::size_t i = 0; i < said.calls.size(); ++i) {
    output.push_back({{"type", "function_call"}, {"id", "fc_" + call_id(n, static_cast<int>(i))},
                      {"call_id", call_id(n, static_cast<int>(i))}, {"name", said.calls[i].first},
                      {"arguments", said.calls[i].second.dump()}, {"status", "completed"}});
  }
  // Builds the response object for both ends of a stream and for the whole answer. The opening
  // event uses it with no items and null usage, the completed one with the full output and the
  // token counts.
  const auto response = [&](const std::string& status, const Json& items, bool usage) {
    return Json{{"id", "resp_" + std::to_string(n)}, {"object", "response"}, {"created_at", 1}, {"status", status},
                {"error", nullptr}, {"model", "gpt-5"}, {"output", items},
                {"usage", usage ? Json{{"input_tokens", 5}, {"output_tokens", 4}, {"total_tokens", 9}} : Json()}};
  };
  if (!stream) return http_answer(response("completed", output, true).dump(), false);
  int sequence = 0;
  // Takes `data` by value so that it can add the type and the next sequence number. The numbers
  // start at 0 and follow the order of the calls to this lambda, so events have to be built in the
  // order they are sent.
  const auto event = [&](const std::string& type, Json data) {
    data["type"] = type;
    data["sequence_number"] = sequence++;
    return data_event(data, type);
  };
  std::string body = event("response.created", {{"response", response("in_progress", Json::array(), false)}});
  for (std::size_t i = 0; i < output.size(); ++i) {
    const Json& item = output[i];
    // The item is announced with its content already filled in. Text is sent again as one delta,
    // while a function call gets no argument deltas and is complete in the added and done events.
    body += event("response.output_item.added", {{"output_index", i}, {"item", item}});
    if (item["type"] == "message") {
      body += event("response.output_text.delta", {{"item_id", item["id"]}, {"output_index", i},
                                                    {"content_index", 0}, {"delta", said.text}});
    }
    body += event("response.output_item.done", {{"output_index", i}, {"item", item}});
  }
  body += event("response.completed", {{"response", response("completed", output, true)}});
  return http_answer(body, true);
}

std::string gemini_upstream(const Said& said, long n, bool stream) {
  Json parts = Json::array();
  // The thought part is plain text flagged with `thought`, and it comes before the calls. A reader
  // that ignored the flag would take "think 7" for part of the answer.
  if (said.calls_end) {
    parts.push_back({{"text", "think " + std::to_string(n)}, {"thought", true}});
  }
  if (!said.text.empty()) parts.push_back({{"text", said.text}});
  for (std::size_t i = 0; i < said.calls.size(); ++i) {
    Json part = {{"functionCall", {{"name", said.calls[i].first}, {"args", said.calls[i].second}}}};
    // The signature is attached to the first call and to no other part. A client has to send that
    // part back with the member intact to keep the signature.
    if (i == 0) part["thoughtSignature"] = "gsig-" + std::to_string(n);
    parts.push_back(part);
  }
  const Json usage = {{"promptTokenCount", 5}, {"candidatesTokenCount", 4}, {"totalTokenCount", 9}};
  // Used for both shapes: a whole answer is one chunk with `last` set, and a stream sends one
  // chunk per part followed by a last one with no parts. Finish reason and usage appear on the
  // last chunk alone.
  const auto chunk = [&](const Json& some, bool last) {
    Json candidate = {{"content", {{"role", "model"}, {"parts", some}}}, {"index", 0}};
    if (last) candidate["finishReason"] = "STOP";
    Json out = {{"candidates", {candidate}}, {"modelVersion", "gemini-3.5-flash"}, {"responseId", "g"}};
    if (last) out["usageMetadata"] = usage;
    return out;
  };
  if (!stream) return http_answer(chunk(parts, true).dump(), false);
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) body += data_event(chunk(Json::array({parts[i]}), false));
  return http_answer(body + data_event(chunk(Json::array(), true)), true);
}

// ---- the clients ---------------------------------------------------------------------------------------------

std::vector<Json> event_data(const std::string& body, bool* error_event) {
  std::vector<Json> out;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("event: error") || line.starts_with("event: response.failed")) *error_event = true;
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    Json data = Json::parse(line.substr(6), nullptr, false);
    // An `error` member beside `choices` is not counted as a failure, but one without `choices`
    // is. This catches errors sent as bare data, with no event name to recognise them by.
    if (data.is_object() && (data.contains("error") && !data.contains("choices"))) *error_event = true;
    out.push_back(std::move(data));
  }
  return out;
}

// Arguments that come as JSON text are parsed so that they compare by value with the expected
// ones. Text that isn't valid JSON becomes a discarded value and so fails the comparison.
Json parsed_arguments(const Json& text) {
  return text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : text;
}

// What the client got, and what it sends back for a second turn.
struct Got {
  Said said;
  Json echo;  // the assistant turn as the client would send it back (its own wire)
  // What each tool result has to refer to, in the order of the calls. For the Gemini client these
  // are function names, since its results are matched by name here.
  std::vector<std::string> call_ids;
};

// Brings the whole and streamed forms to one `message` and one finish reason, and the code after
// the branch treats both alike. `error` can be set only for a stream; a whole answer has its
// status checked by the caller.
Got chat_got(const std::string& body, bool stream, bool* error) {
  Got got;
  Json message = Json::object();
  std::string finish;
  if (!stream) {
    const Json answer = Json::parse(body, nullptr, false);
    message = answer["choices"][0]["message"];
    finish = answer["choices"][0]["finish_reason"];
  } else {
    std::string text;
    for (const Json& chunk : event_data(body, error)) {
      if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
      const Json& choice = chunk["choices"][0];
      const Json& delta = choice["delta"];
      if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
      // Text is added up over the chunks, but the calls are replaced by the latest list seen. The
      // proxy therefore has to deliver both calls in one chunk: if they came in two, just the
      // later one would be kept and the comparison would fail.
      if (delta.contains("tool_calls")) message["tool_calls"] = delta["tool_calls"];
      if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    }
    message["content"] = text;
  }
  if (message["content"].is_string()) got.said.text = message["content"];
  // Rebuilds the turn from id, type and function alone, as a client library would, so a streamed
  // `index` or any extra member is dropped. Content is null because second turns follow answers
  // that consist of calls.
  Json echo = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}};
  for (const Json& call : message.value("tool_calls", Json::array())) {
    got.said.calls.emplace_back(call["function"]["name"], parsed_arguments(call["function"]["arguments"]));
    got.call_ids.push_back(call["id"]);
    echo["tool_calls"].push_back({{"id", call["id"]}, {"type", "function"}, {"function", call["function"]}});
  }
  got.said.calls_end = finish == "tool_calls";
  got.echo = echo;
  return got;
}

// The content blocks go into the echo unchanged, including thinking blocks with their signatures,
// while `said` takes in just the text and the tool calls.
Got messages_got(const std::string& body, bool stream, bool* error) {
  Got got;
  Json content = Json::array();
  std::string stop;
  if (!stream) {
    const Json answer = Json::parse(body, nullptr, false);
    content = answer["content"];
    stop = answer["stop_reason"];
  } else {
    const std::vector<Json> events = event_data(body, error);
    content = corvane::test_support::messages_stream_blocks(events);
    for (const Json& event : events) {
      // In a stream the stop reason isn't part of any content block, so it is read separately from
      // `message_delta`.
      if (event.value("type", "") == "message_delta") stop = event["delta"]["stop_reason"];
    }
  }
  for (const Json& block : content) {
    if (block["type"] == "text") got.said.text += block["text"].get<std::string>();
    if (block["type"] == "tool_use") {
      got.said.calls.emplace_back(block["name"], block["input"]);
      got.call_ids.push_back(block["id"]);
    }
  }
  got.said.calls_end = stop == "tool_use";
  got.echo = {{"role", "assistant"}, {"content", content}};
  return got;
}

Got responses_got(const std::string& body, bool stream, bool* error) {
  Got got;
  Json response;
  if (!stream) {
    response = Json::parse(body, nullptr, false);
  } else {
    for (const Json& event : event_data(body, error)) {
      // The closing event repeats the whole response, so the reader takes the output from there
      // and doesn't assemble the deltas.
      if (event.value("type", "") == "response.completed") response = event["response"];
    }
  }
  // Unlike the other readers, this one can raise the flag for a whole answer too: a status other
  // than "completed" counts as an error even when the HTTP status was 200.
  if (!response.is_object() || response["status"] != "completed") *error = true;
  got.echo = Json::array();
  for (const Json& item : response.value("output", Json::array())) {
    const std::string type = item.value("type", "");
    if (type == "message") {
      for (const Json& part : item["content"]) got.said.text += part.value("text", "");
    } else if (type == "function_call") {
      got.said.calls.emplace_back(item["name"], parsed_arguments(item["arguments"]));
      got.call_ids.push_back(item["call_id"]);
      // This wire gives no finish reason for tool calls, so the presence of a `function_call` item
      // is what says that the answer ended for calls.
      got.said.calls_end = true;
    }
    // Items other than messages are echoed untouched, so a reasoning item goes back in its place
    // ahead of the calls it belongs to.
    if (type != "message") got.echo.push_back(item);
  }
  return got;
}

Got gemini_got(const std::string& body, bool stream, bool* error) {
  Got got;
  std::vector<Json> chunks;
  if (!stream) {
    chunks.push_back(Json::parse(body, nullptr, false));
  } else {
    chunks = event_data(body, error);
  }
  Json parts = Json::array();
  std::string finish;
  for (const Json& chunk : chunks) {
    if (!chunk.contains("candidates")) continue;
    const Json& candidate = chunk["candidates"][0];
    // Parts are collected over the chunks in order and kept whole. A thought part or a
    // `thoughtSignature` therefore reaches the echo exactly as it was received.
    for (const Json& part : candidate["content"].value("parts", Json::array())) parts.push_back(part);
    if (candidate.contains("finishReason")) finish = candidate["finishReason"];
  }
  for (const Json& part : parts) {
    if (part.contains("functionCall")) {
      got.said.calls.emplace_back(part["functionCall"]["name"], part["functionCall"]["args"]);
      got.call_ids.push_back(part["functionCall"]["name"]);
    } else if (part.contains("text") && !part.value("thought", false)) {
      got.said.text += part["text"].get<std::string>();
    }
  }
  // Gemini finishes with STOP for text and for calls alike, so the reason alone can't tell them
  // apart. There must also be at least one call.
  got.said.calls_end = !got.said.calls.empty() && finish == "STOP";
  got.echo = {{"role", "model"}, {"parts", parts}};
  return got;
}

// The markers are how the mock learns what to answer, since the question text travels through the
// proxy in any wire. For n = 7 with tools this gives "question [n:7] [tools]", which `asked_of`
// reads back.
std::string user_text(long n, bool tools) {
  return "question [n:" + std::to_string(n) + "]" + (tools ? " [tools]" : "");
}

// The request of one turn in the client's wire: the question, and for a second turn the earlier answer sent back
// with a result for each of its calls.
std::pair<std::string, std::string> client_request(Wire wire, const std::string& model, long n, bool tools,
                                                   bool stream, const Got* earlier) {
  const std::string question = user_text(n, tools);
  // Both tools are declared in every request, including those that expect plain text. Whether
  // calls come back depends on the "[tools]" marker in the question, not on this list.
  const Json tool_list = {{"get_a", "first"}, {"get_b", "second"}};
  switch (wire) {
    case Wire::chat: {
      Json messages = {{{"role", "user"}, {"content", question}}};
      if (earlier) {
        // The order is fixed: question, then the assistant's calls, then one tool message per
        // call, each tied to its call by id. The "tool-result-" prefix also tells the mock that
        // this is a second turn.
        messages.push_back(earlier->echo);
        for (const auto& id : earlier->call_ids) {
          messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "tool-result-" + id}});
        }
      }
      Json tools_json = Json::array();
      for (const auto& [name, text] : tool_list.items()) {
        tools_json.push_back({{"type", "function"}, {"function", {{"name", name}, {"description", text},
                                                                  {"parameters", {{"type", "object"}}}}}});
      }
      return {"/v1/chat/completions",
              Json{{"model", model}, {"messages", messages}, {"stream", stream}, {"tools", tools_json}}.dump()};
    }
    case Wire::messages: {
      Json messages = {{{"role", "user"}, {"content", question}}};
      if (earlier) {
        messages.push_back(earlier->echo);
        Json results = Json::array();
        for (const auto& id : earlier->call_ids) {
          results.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "tool-result-" + id}});
        }
        // The results for both calls travel as blocks of one user message, where the Chat wire
        // uses a message for each.
        messages.push_back({{"role", "user"}, {"content", results}});
      }
      Json tools_json = Json::array();
      for (const auto& [name, text] : tool_list.items()) {
        tools_json.push_back({{"name", name}, {"description", text}, {"input_schema", {{"type", "object"}}}});
      }
      return {"/v1/messages", Json{{"model", model}, {"max_tokens", 256}, {"messages", messages},
                                   {"stream", stream}, {"tools", tools_json}}.dump()};
    }
    case Wire::responses: {
      Json input = {{{"role", "user"}, {"content", question}}};
      if (earlier) {
        // The echo is an array of items here, so its elements are appended one by one; pushing it
        // whole would nest an array inside `input`. With `store` false the request carries the
        // earlier turn itself.
        for (const Json& item : earlier->echo) input.push_back(item);
        for (const auto& id : earlier->call_ids) {
          input.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", "tool-result-" + id}});
        }
      }
      Json tools_json = Json::array();
      for (const auto& [name, text] : tool_list.items()) {
        tools_json.push_back({{"type", "function"}, {"name", name}, {"description", text},
                              {"parameters", {{"type", "object"}}}});
      }
      return {"/v1/responses", Json{{"model", model}, {"input", input}, {"stream", stream}, {"store", false},
                                    {"tools", tools_json}}.dump()};
    }
    case Wire::gemini: {
      Json contents = {{{"role", "user"}, {"parts", {{{"text", question}}}}}};
      if (earlier) {
        contents.push_back(earlier->echo);
        Json results = Json::array();
        for (const auto& name : earlier->call_ids) {
          const Json result = {{"result", "tool-result-" + name}};
          results.push_back({{"functionResponse", {{"name", name}, {"response", result}}}});
        }
        contents.push_back({{"role", "user"}, {"parts", results}});
      }
      Json declarations = Json::array();
      for (const auto& [name, text] : tool_list.items()) {
        declarations.push_back({{"name", name}, {"description", text}, {"parameters", {{"type", "object"}}}});
      }
      // Streaming is chosen by the method name in the path and not by a body member, which is why
      // the mock looks at the request line as well as at `stream`.
      const std::string action = stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
      return {"/v1beta/models/" + model + action,
              Json{{"contents", contents}, {"tools", {{{"functionDeclarations", declarations}}}}}.dump()};
    }
  }
  return {};
}

Got client_got(Wire wire, const std::string& body, bool stream, bool* error) {
  switch (wire) {
    case Wire::chat: return chat_got(body, stream, error);
    case Wire::messages: return messages_got(body, stream, error);
    case Wire::responses: return responses_got(body, stream, error);
    case Wire::gemini: return gemini_got(body, stream, error);
  }
  return {};
}

// The fixture runs the proxy between test clients and a mock engine that serves the four upstream
// wires on one port. Members are destroyed in reverse order, so the proxy object goes before the
// directory it logs to and the engine it calls.
class LoadMix : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = "http://127.0.0.1:" + std::to_string(engine.port());
    proxy.emplace(std::vector<std::string>{"proxy"}, corvane::test_support::every_wire_env(base, home.path()));
    port = proxy->wait_for_port();
    // A port of 0 means that the proxy never reported one. The process's error output is attached,
    // as it is the best hint to the cause.
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    // The interrupt asks for an orderly shutdown, and exit status 0 is part of what each test
    // checks, even after a heavy load.
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  // The handler works out its answer from the request alone and keeps nothing between calls.
  // Requests can therefore arrive at the same time and in any order without a lock.
  TestServer engine{[](const RecordedRequest& request, int fd) {
    const std::string& line = request.request_line;
    const Asked asked = asked_of(request.body);
    const Json body = Json::parse(request.body, nullptr, false);
    // Three of the wires ask for a stream in the body and Gemini asks in the path. The object
    // check comes first because `value` throws on anything else, such as a body that failed to
    // parse.
    const bool stream = (body.is_object() && body.value("stream", false)) ||
                        line.find("streamGenerateContent") != std::string::npos;
    const Said said = expected_answer(asked.n, asked.tools, asked.second_turn);
    std::string answer;
    if (line.find("/chat/completions") != std::string::npos) {
      answer = chat_upstream(said, asked.n, stream);
    } else if (line.find("/messages") != std::string::npos) {
      answer = messages_upstream(said, asked.n, stream);
    } else if (line.find("/responses") != std::string::npos) {
      answer = responses_upstream(said, asked.n, stream);
    } else {
      answer = gemini_upstream(said, asked.n, stream);
    }
    send_all(fd, answer);
    return false;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

TEST_F(LoadMix, ThirtyTwoConnectionsOfMixedRequestsAreAllAnsweredAndLoggedOnce) {
  constexpr int kConnections = 32;
  const std::string models[] = {"vllm/m", "anthropic/claude-x", "openai/gpt-5", "gemini/gemini-3.5-flash"};
  std::atomic<long> next_n{0};
  std::atomic<long> answers{0};
  std::mutex mutex;
  std::vector<std::string> faults;
  // The deadline is checked between rounds only, so a round under way at that moment still
  // finishes, including its second turn.
  const auto stop_at = std::chrono::steady_clock::now() + 5s;

  // One turn: the answer it got, or nothing after noting what was wrong.
  const auto turn = [&](Wire wire, int upstream, long n, bool tools, bool stream,
                        const Got* earlier) -> std::optional<Got> {
    const std::string& model = models[upstream];
    const auto [path, body] = client_request(wire, model, n, tools, stream, earlier);
    // Each turn asks for the connection to be closed and opens a new one. The 32 "connections" are
    // thus 32 threads, each with one request open at a time.
    std::string raw = "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                      "authorization: Bearer k\r\nanthropic-version: 2023-06-01\r\nconnection: close\r\n"
                      "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Client client(port);
    std::optional<corvane::proxy::server::testing::Reply> reply;
    if (client.send(raw)) reply = client.read_response(60s);
    const auto note = [&](const std::string& what) {
      // Threads share the list, so it is locked here. It is turned into test failures after the
      // join, when no thread can still be adding to it.
      std::lock_guard lock(mutex);
      faults.push_back(path + " " + models[upstream] + (stream ? " streamed" : "") + " #" + std::to_string(n) +
                       ": " + what);
    };
    if (!reply) {
      note("no answer");
      return std::nullopt;
    }
    if (reply->status != 200) {
      note("status " + std::to_string(reply->status) + ": " + reply->body);
      return std::nullopt;
    }
    bool error = false;
    Got got = client_got(wire, reply->body, stream, &error);
    if (error) {
      note("error event: " + reply->body.substr(0, 2000));
      return std::nullopt;
    }
    // Counted before the content is compared: a wrong but complete answer still has its log line,
    // and leaving it out would make the log check fail as well. Answers with another status or an
    // error event don't count.
    answers.fetch_add(1);
    const Said expected = expected_answer(n, tools, earlier != nullptr);
    if (!(got.said == expected)) {
      std::ostringstream what;
      what << "got " << got.said << ", expected " << expected;
      note(what.str());
      return std::nullopt;
    }
    return got;
  };

  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      // Together the two indexes cover the 16 pairs of client and upstream, each pair twice.
      // Connection 6 gives a Responses client on the Anthropic model, and connection 22 gives the
      // same pair again.
      const Wire wire = kWires[c % 4];
      const int upstream = (c / 4) % 4;
      for (int round = 0; std::chrono::steady_clock::now() < stop_at; ++round) {
        const long n = next_n.fetch_add(1);
        const bool stream = (round + c) % 2 == 1;
        // The c / 8 term makes the two connections of a pair start on different kinds: connection
        // 6 starts with text (6 % 3 = 0 after adding 0), connection 22 with tools (24 % 3 = 0 for
        // text applies to neither).
        const int kind = (round + c / 8) % 3;  // text, tools, tools and the second turn
        std::optional<Got> first = turn(wire, upstream, n, kind != 0, stream, nullptr);
        // The second turn keeps the number, so the expected text is "final" with the same n, and
        // it flips the streaming mode. It is skipped when the first turn failed, as there is
        // nothing to send back.
        if (first && kind == 2) (void)turn(wire, upstream, n, true, !stream, &*first);
      }
    });
  }
  for (auto& connection : connections) connection.join();

  for (const auto& fault : faults) ADD_FAILURE() << fault;
  EXPECT_GE(answers.load(), kConnections);  // each connection asks at least once

  // Every line is "ok", one per answer received complete. The last lines may still be on their way.
  const auto log_path = home.path() / "requests.jsonl";
  std::vector<Json> lines;
  // Waits for up to 200 passes of 50 ms, about 10 seconds. Each pass reads the file again from the
  // start, which is why `lines` is cleared first.
  for (int attempt = 0; attempt < 200; ++attempt) {
    lines.clear();
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
    if (static_cast<long>(lines.size()) >= answers.load()) break;
    std::this_thread::sleep_for(50ms);
  }
  std::size_t ok = 0;
  for (const Json& line : lines) {
    if (line.is_object() && line.value("status", "") == "ok" && !line.contains("error")) {
      ++ok;
    } else {
      ADD_FAILURE() << "log line " << line.dump();
    }
  }
  // Equality catches both directions: an answer that was never logged, and one that was logged
  // twice.
  EXPECT_EQ(static_cast<long>(ok), answers.load());
}

// Bursts of Chat Completions answers with tool calls, all at once: every one is 200 (a stream ends with its
// closing chunk carrying the calls), and every call's replay is accepted afterwards.
TEST_F(LoadMix, BurstsOfAnswersWithToolCallsAreAllDeliveredAndReplayable) {
  struct Burst {
    int requests;
    bool stream;
  };
  // Each burst has its own gate and fault list but uses the same running proxy, so the later
  // bursts meet whatever state the earlier ones left in it.
  for (const Burst burst : {Burst{8, false}, Burst{64, false}, Burst{64, true}}) {
    SCOPED_TRACE(std::to_string(burst.requests) + (burst.stream ? " streams" : " whole answers"));
    std::mutex mutex;
    std::vector<std::string> faults;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const auto ask = [&](long n, const Got* earlier) -> std::optional<Got> {
      // Just the first turn follows the burst's mode; replays ask for a whole answer, whichever
      // way the calls were delivered.
      const bool stream = earlier == nullptr && burst.stream;
      const auto [path, body] = client_request(Wire::chat, "vllm/m", n, true, stream, earlier);
      Client client(port);
      std::optional<corvane::proxy::server::testing::Reply> reply;
      if (client.send("POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                      "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
        reply = client.read_response(60s);
      }
      bool error = false;
      std::optional<Got> got;
      if (reply && reply->status == 200) got = chat_got(reply->body, stream, &error);
      if (!got || error || !(got->said == expected_answer(n, true, earlier != nullptr))) {
        std::lock_guard lock(mutex);
        faults.push_back("#" + std::to_string(n) + (earlier ? " replay: " : ": ") +
                         (reply ? std::to_string(reply->status) + " " + reply->body.substr(0, 1000) : "no answer"));
        return std::nullopt;
      }
      return got;
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < burst.requests; ++i) {
      clients.emplace_back([&, i] {
        // Threads report in and then spin until the gate opens. The main thread opens it once the
        // count reaches the burst size, so that thread start-up time doesn't spread the requests
        // out.
        ++ready;
        while (!go.load()) std::this_thread::yield();
        // Numbering restarts for each burst, so thread 3 uses 100003 in all three, and the mock's
        // first call id there is "call_100003_0" each time.
        const long n = 100000 + i;
        // The replay follows at once on the same thread, so it can overlap with first turns of
        // other threads that are still waiting.
        if (std::optional<Got> first = ask(n, nullptr)) (void)ask(n, &*first);
      });
    }
    while (ready.load() < burst.requests) std::this_thread::yield();
    go = true;
    for (auto& client : clients) client.join();
    for (const auto& fault : faults) ADD_FAILURE() << fault;
  }
}

}  // namespace CORVANE_UNITY_ID
