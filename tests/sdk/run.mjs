// Runs the official client libraries against our mock upstream, straight and (lane by lane, as each
// client format and upstream lands) through `corvane proxy`. One line per lane and scenario, then a
// summary; any FAIL makes the exit status 1. Exit status 77 means the libraries are not installed.
//
//   node tests/sdk/run.mjs [--corvane build/corvane] [--only <text in the lane name>]

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { request as https_request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', 'openai'))) {
  console.log('SKIP all lanes: the client libraries are not installed (scripts/setup runs `npm ci` in tests/sdk; it needs node and npm 20 or later)');
  process.exit(77);
}
// Nothing may leave 127.0.0.1: keep the Google library from probing for a cloud metadata server.
process.env.METADATA_SERVER_DETECTION = 'none';

const { default: OpenAI } = await import('openai');
const { default: Anthropic } = await import('@anthropic-ai/sdk');
const { GoogleGenAI } = await import('@google/genai');
const mock = await import('./mock/upstream.mjs');
const { MockUpstream, MOCK_KEY, TOOL_NAME, TOOL_ARGS, TEXT_ANSWER, TOOL_RESULT_PREFIX, ERROR_MESSAGES, STRUCTURED_ANSWER,
  STRUCTURED_SCHEMA, NUMBER_ARGS, SCHEMA_ANSWER } = mock;
const { Type, ThinkingLevel } = await import('@google/genai');

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const only = option('--only');
const LANE_TIME_BOUND_MS = 30_000;
const TOOL_RESULT = 'sunny';
const TOOL_SCHEMA = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
// The tool the drivers declare unless a lane names another (`options.tool`).
const WEATHER_TOOL = { name: TOOL_NAME, description: 'Weather for a city', schema: TOOL_SCHEMA };
const TIME_TOOL = { name: mock.NOARG_TOOL, description: 'The current time', schema: { type: 'object', properties: {} } };
// What the weather tool answers per city, for turns that call it more than once.
const WEATHER = { Paris: TOOL_RESULT, London: 'rainy', Rome: 'windy' };
// The most requests a tool loop of several steps may take before its answer.
const LOOP_REQUESTS = mock.LOOP_ARGS.length + 1;
const weather = (args) => WEATHER[args?.city] ?? `no weather for ${JSON.stringify(args)}`;

// ---- one driver per client library: the same questions asked in each library's own words -----------

// `options.body`: members the proxy reads beside the library's own (such as `fallback`), sent as given;
// `options.tool`: the tool declared instead of the weather tool; `options.result`: the tool result's content.
function openai_chat(baseURL, model, options = {}) {
  const extra = options.body ?? {};
  const client = new OpenAI({ apiKey: MOCK_KEY, baseURL, maxRetries: 0, timeout: LANE_TIME_BOUND_MS });
  const tool = options.tool ?? WEATHER_TOOL;
  const tools = [{ type: 'function', function: { name: tool.name, description: tool.description, parameters: tool.schema } }];
  // `over`: members of this turn's body that replace the lane's (another model).
  async function turn(messages, stream, withTools, over = {}) {
    const body = { model, messages, ...(withTools ? { tools } : {}), ...extra, ...over };
    if (!stream) {
      const r = await client.chat.completions.create(body);
      const m = r.choices[0].message;
      return { text: m.content ?? '', calls: (m.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })) };
    }
    const s = await client.chat.completions.create({ ...body, stream: true, stream_options: { include_usage: true } });
    let text = '';
    const calls = [];
    for await (const chunk of s) {
      const delta = chunk.choices[0]?.delta ?? {};
      text += delta.content ?? '';
      for (const c of delta.tool_calls ?? []) {
        calls[c.index] ??= { id: '', name: '', arguments: '' };
        if (c.id) calls[c.index].id = c.id;
        if (c.function?.name) calls[c.index].name += c.function.name;
        calls[c.index].arguments += c.function?.arguments ?? '';
      }
    }
    return { text, calls };
  }
  // The assistant message exactly as the library hands it over, whole or rebuilt from the stream.
  async function library_message(messages, stream) {
    const body = { model, messages, tools };
    if (!stream) return (await client.chat.completions.create(body)).choices[0].message;
    return (await client.chat.completions.stream(body).finalChatCompletion()).choices[0].message;
  }
  return {
    async ask(prompt, stream) {
      return (await turn([{ role: 'user', content: prompt }], stream, false)).text;
    },
    async signed_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const message = await library_message([user], stream);
      const call = message.tool_calls?.[0];
      if (!call) throw new Error(`no tool call in the first turn: ${JSON.stringify(message)}`);
      expect(Array.isArray(message.reasoning_details) && message.reasoning_details.length > 0, `no reasoning in ${JSON.stringify(message)}`);
      const result = { role: 'tool', tool_call_id: call.id, content: TOOL_RESULT };
      const second = await library_message([user, message, result], stream);
      return { name: call.function.name, args: JSON.parse(call.function.arguments), text: second.content ?? '' };
    },
    // A stream without stream_options: the gateway's closing chunk carries the usage all the same.
    async usage(prompt) {
      const s = await client.chat.completions.create({ model, messages: [{ role: 'user', content: prompt }], stream: true });
      let usage = null;
      for await (const chunk of s) usage = chunk.usage ?? usage;
      return { input: usage?.prompt_tokens, output: usage?.completion_tokens };
    },
    // A stream cut by the token limit: its text and its finish reason ("length" when cut).
    async cut(prompt, limit) {
      const s = await client.chat.completions.create({ model, messages: [{ role: 'user', content: prompt }], stream: true,
        max_completion_tokens: limit });
      let text = '';
      let finish = null;
      for await (const chunk of s) {
        text += chunk.choices[0]?.delta?.content ?? '';
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      return { text, finish };
    },
    async tool_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no tool call in the first turn (text ${JSON.stringify(first.text)})`);
      const assistant = { role: 'assistant', content: null,
        tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }] };
      const result = { role: 'tool', tool_call_id: call.id, content: options.result ?? TOOL_RESULT };
      const second = await turn([user, assistant, result], stream, true);
      return { name: call.name, args: JSON.parse(call.arguments), text: second.text };
    },
    // Every call of the first turn answered, one tool message each.
    async parallel_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const calls = first.calls.map((c) => ({ id: c.id, name: c.name, args: JSON.parse(c.arguments) }));
      const assistant = { role: 'assistant', content: null,
        tool_calls: first.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })) };
      const results = calls.map((c) => ({ role: 'tool', tool_call_id: c.id, content: weather(c.args) }));
      const second = await turn([user, assistant, ...results], stream, true);
      return { calls: calls.map(({ name, args }) => ({ name, args })), text: second.text };
    },
    // A tool loop begun on the lane's model and answered on `then`; then a plain turn after it closed.
    async switch_round(prompt, stream, then) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no tool call in the first turn (text ${JSON.stringify(first.text)})`);
      const history = [user, { role: 'assistant', content: null,
        tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }] },
      { role: 'tool', tool_call_id: call.id, content: TOOL_RESULT }];
      const second = await turn(history, stream, true, { model: then });
      const closed = [...history, { role: 'assistant', content: second.text }, { role: 'user', content: 'Thanks. [scenario:text]' }];
      const third = await turn(closed, stream, true, { model: then });
      return { name: call.name, args: JSON.parse(call.arguments), text: second.text, after: third.text };
    },
    // A tool loop on the lane's model, each assistant message handed back as the library gives it, each call answered.
    async loop_round(prompt, stream) {
      const history = [{ role: 'user', content: prompt }];
      const calls = [];
      for (let step = 0; step < LOOP_REQUESTS; step++) {
        const body = { model, messages: history, tools, ...extra };
        const message = stream ? (await client.chat.completions.stream(body).finalChatCompletion()).choices[0].message
          : (await client.chat.completions.create(body)).choices[0].message;
        const asked = message.tool_calls ?? [];
        if (asked.length === 0) return { calls, text: message.content ?? '' };
        history.push(message);
        for (const c of asked) {
          const args = JSON.parse(c.function.arguments);
          calls.push({ name: c.function.name, args });
          history.push({ role: 'tool', tool_call_id: c.id, content: weather(args) });
        }
      }
      throw new Error(`no answer after ${LOOP_REQUESTS} requests`);
    },
    // The next turn after the assistant message as the library's stream helper hands it over (with its `parsed`),
    // appended to a history whose user messages carry a `name`, as multi-agent applications keep it.
    async handed_back(stream) {
      const user = { role: 'user', content: 'Say hello. [scenario:text]', name: 'alice' };
      const message = await library_message([user], true);
      expect('parsed' in message, `the library's message has no parsed member: ${JSON.stringify(message)}`);
      const next = { role: 'user', content: 'Once more. [scenario:text]', name: 'alice' };
      return (await turn([user, message, next], stream, false)).text;
    },
    async structured(prompt, stream) {
      const body = { model, messages: [{ role: 'user', content: prompt }],
        response_format: { type: 'json_schema', json_schema: { name: 'weather', schema: STRUCTURED_SCHEMA, strict: true } } };
      if (!stream) return (await client.chat.completions.create(body)).choices[0].message.content;
      let text = '';
      for await (const chunk of await client.chat.completions.create({ ...body, stream: true })) text += chunk.choices[0]?.delta?.content ?? '';
      return text;
    },
    error_of: (e) => ({ status: e.status, retry_after: e.headers?.get?.('retry-after') ?? null, message: String(e.message) }),
  };
}

function openai_responses(baseURL, model, options = {}) {
  const extra = options.body ?? {};
  const client = new OpenAI({ apiKey: MOCK_KEY, baseURL, maxRetries: 0, timeout: LANE_TIME_BOUND_MS });
  const tool = options.tool ?? WEATHER_TOOL;
  const tools = [{ type: 'function', name: tool.name, description: tool.description, parameters: tool.schema, strict: false }];
  async function turn(input, stream, withTools) {
    const body = { model, input, ...(withTools ? { tools } : {}) };
    if (!stream) {
      const r = await client.responses.create(body);
      const calls = r.output.filter((o) => o.type === 'function_call').map((o) => ({ id: o.call_id, name: o.name, arguments: o.arguments }));
      return { text: r.output_text, calls };
    }
    const s = await client.responses.create({ ...body, stream: true });
    let text = '';
    const calls = new Map();
    let completed = false;
    for await (const event of s) {
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.output_item.added' && event.item.type === 'function_call') {
        calls.set(event.item.id, { id: event.item.call_id, name: event.item.name, arguments: '' });
      }
      if (event.type === 'response.function_call_arguments.delta') calls.get(event.item_id).arguments += event.delta;
      if (event.type === 'response.completed') completed = true;
    }
    if (!completed) throw new Error('the stream ended without response.completed');
    return { text, calls: [...calls.values()] };
  }
  // The whole response as the library hands it over; streamed, the one response.completed carries.
  async function library_response(input, stream) {
    const body = { model, input, tools, ...extra };
    if (!stream) return client.responses.create(body);
    let completed = null;
    for await (const event of await client.responses.create({ ...body, stream: true })) {
      if (event.type === 'response.completed') completed = event.response;
    }
    if (!completed) throw new Error('the stream ended without response.completed');
    return completed;
  }
  const output_text = (r) => r.output.filter((o) => o.type === 'message').flatMap((o) => o.content)
    .filter((c) => c.type === 'output_text').map((c) => c.text).join('');
  return {
    async ask(prompt, stream) {
      return (await turn(prompt, stream, false)).text;
    },
    async signed_round(prompt, stream) {
      const user = { type: 'message', role: 'user', content: prompt };
      const first = await library_response([user], stream);
      const call = first.output.find((o) => o.type === 'function_call');
      if (!call) throw new Error(`no function call in the first turn: ${JSON.stringify(first.output)}`);
      const output = { type: 'function_call_output', call_id: call.call_id, output: TOOL_RESULT };
      const second = await library_response([user, ...first.output, output], stream);
      return { name: call.name, args: JSON.parse(call.arguments), text: output_text(second) };
    },
    async usage(prompt) {
      let usage = null;
      for await (const event of await client.responses.create({ model, input: prompt, stream: true })) {
        if (event.type === 'response.completed') usage = event.response.usage;
      }
      return { input: usage?.input_tokens, output: usage?.output_tokens };
    },
    // The same for a Responses stream: "length" when it ends with response.incomplete for the token limit.
    async cut(prompt, limit) {
      let text = '';
      let finish = null;
      for await (const event of await client.responses.create({ model, input: prompt, stream: true, max_output_tokens: limit })) {
        if (event.type === 'response.output_text.delta') text += event.delta;
        if (event.type === 'response.completed') finish = 'stop';
        if (event.type === 'response.incomplete') {
          const { status, incomplete_details: details } = event.response;
          finish = status === 'incomplete' && details?.reason === 'max_output_tokens' ? 'length' : `${status} ${JSON.stringify(details)}`;
        }
      }
      return { text, finish };
    },
    async tool_round(prompt, stream) {
      const user = { type: 'message', role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no function call in the first turn (text ${JSON.stringify(first.text)})`);
      const replay = { type: 'function_call', call_id: call.id, name: call.name, arguments: call.arguments };
      const output = { type: 'function_call_output', call_id: call.id, output: TOOL_RESULT };
      const second = await turn([user, replay, output], stream, true);
      return { name: call.name, args: JSON.parse(call.arguments), text: second.text };
    },
    // A tool loop handed back as agent clients do: every output item, each reasoning item with `content: null` added.
    // `added` counts the reasoning items that went back so.
    async loop_round(prompt, stream) {
      const input = [{ type: 'message', role: 'user', content: prompt }];
      const calls = [];
      let added = 0;
      for (let round = 0; round < LOOP_REQUESTS; round++) {
        const r = await library_response(input, stream);
        const asked = r.output.filter((o) => o.type === 'function_call');
        if (asked.length === 0) return { calls, text: output_text(r), added };
        for (const item of r.output) {
          const bare = item.type === 'reasoning' && !('content' in item);
          added += bare ? 1 : 0;
          input.push(bare ? { ...item, content: null } : item);
        }
        for (const c of asked) {
          const args = JSON.parse(c.arguments);
          calls.push({ name: c.name, args });
          input.push({ type: 'function_call_output', call_id: c.call_id, output: weather(args) });
        }
      }
      throw new Error(`no answer after ${LOOP_REQUESTS} requests`);
    },
    async parallel_round(prompt, stream) {
      const user = { type: 'message', role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const calls = first.calls.map((c) => ({ id: c.id, name: c.name, args: JSON.parse(c.arguments) }));
      const replays = first.calls.map((c) => ({ type: 'function_call', call_id: c.id, name: c.name, arguments: c.arguments }));
      const outputs = calls.map((c) => ({ type: 'function_call_output', call_id: c.id, output: weather(c.args) }));
      const second = await turn([user, ...replays, ...outputs], stream, true);
      return { calls: calls.map(({ name, args }) => ({ name, args })), text: second.text };
    },
    async structured(prompt, stream) {
      const body = { model, input: prompt,
        text: { format: { type: 'json_schema', name: 'weather', schema: STRUCTURED_SCHEMA, strict: true } } };
      if (!stream) return (await client.responses.create(body)).output_text;
      let text = '';
      let completed = false;
      for await (const event of await client.responses.create({ ...body, stream: true })) {
        if (event.type === 'response.output_text.delta') text += event.delta;
        if (event.type === 'response.completed') completed = true;
      }
      if (!completed) throw new Error('the stream ended without response.completed');
      return text;
    },
    error_of: (e) => ({ status: e.status, retry_after: e.headers?.get?.('retry-after') ?? null, message: String(e.message) }),
  };
}

function anthropic_messages(baseURL, model, options = {}) {
  const extra = options.body ?? {};
  const client = new Anthropic({ apiKey: MOCK_KEY, baseURL, maxRetries: 0, timeout: LANE_TIME_BOUND_MS });
  const tool = options.tool ?? WEATHER_TOOL;
  const tools = [{ name: tool.name, description: tool.description, input_schema: tool.schema }];
  async function turn(messages, stream, withTools) {
    const body = { model, max_tokens: 256, messages, ...(withTools ? { tools } : {}), ...extra };
    if (!stream) {
      const r = await client.messages.create(body);
      const text = r.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
      const calls = r.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.input }));
      return { text, calls };
    }
    const s = await client.messages.create({ ...body, stream: true });
    let text = '';
    const blocks = [];
    let stopped = false;
    for await (const event of s) {
      if (event.type === 'content_block_start') blocks[event.index] = { ...event.content_block, json: '' };
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
      if (event.type === 'content_block_delta' && event.delta.type === 'input_json_delta') blocks[event.index].json += event.delta.partial_json;
      if (event.type === 'message_stop') stopped = true;
    }
    if (!stopped) throw new Error('the stream ended without message_stop');
    // No input JSON at all is the empty input, as the library reads it.
    const calls = blocks.filter((b) => b?.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.json === '' ? {} : JSON.parse(b.json) }));
    return { text, calls };
  }
  // The message as the library hands it over, whole or accumulated from the stream.
  async function library_message(messages, stream, over = {}) {
    const body = { model, max_tokens: 256, messages, tools, ...extra, ...over };
    if (!stream) return client.messages.create(body);
    return client.messages.stream(body).finalMessage();
  }
  return {
    async ask(prompt, stream) {
      return (await turn([{ role: 'user', content: prompt }], stream, false)).text;
    },
    async signed_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await library_message([user], stream);
      const call = first.content.find((b) => b.type === 'tool_use');
      if (!call) throw new Error(`no tool_use in the first turn: ${JSON.stringify(first.content)}`);
      expect(first.content.some((b) => b.type === 'thinking' && b.signature), `no signed thinking in ${JSON.stringify(first.content)}`);
      const result = { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: TOOL_RESULT }] };
      const second = await library_message([user, { role: 'assistant', content: first.content }, result], stream);
      return { name: call.name, args: call.input, text: second.content.filter((b) => b.type === 'text').map((b) => b.text).join('') };
    },
    async usage(prompt) {
      let input;
      let output;
      const s = await client.messages.create({ model, max_tokens: 256, messages: [{ role: 'user', content: prompt }], stream: true });
      for await (const event of s) {
        if (event.type === 'message_start') [input, output] = [event.message.usage.input_tokens, event.message.usage.output_tokens];
        if (event.type === 'message_delta') {
          input = event.usage.input_tokens ?? input;
          output = event.usage.output_tokens ?? output;
        }
      }
      return { input, output };
    },
    async tool_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no tool_use in the first turn (text ${JSON.stringify(first.text)})`);
      const assistant = { role: 'assistant', content: [{ type: 'tool_use', id: call.id, name: call.name, input: call.input }] };
      const result = { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: options.result ?? TOOL_RESULT }] };
      const second = await turn([user, assistant, result], stream, true);
      return { name: call.name, args: call.input, text: second.text };
    },
    // Every result in one user message, as the service asks, and a question after them.
    async parallel_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const assistant = { role: 'assistant', content: first.calls.map((c) => ({ type: 'tool_use', id: c.id, name: c.name, input: c.input })) };
      const results = { role: 'user', content: [
        ...first.calls.map((c) => ({ type: 'tool_result', tool_use_id: c.id, content: weather(c.input) })),
        { type: 'text', text: `And tomorrow? ${/\[scenario:[a-z-]+\]/.exec(prompt)[0]}` }] };
      const second = await turn([user, assistant, results], stream, true);
      return { calls: first.calls.map((c) => ({ name: c.name, args: c.input })), text: second.text };
    },
    // A tool loop on the lane's model, each assistant message handed back as the library gives it, all results of a
    // step in the next user message. With thinking on, the first step must come with its thinking.
    async loop_round(prompt, stream) {
      const history = [{ role: 'user', content: prompt }];
      const calls = [];
      for (let step = 0; step < LOOP_REQUESTS; step++) {
        const message = await library_message(history, stream);
        const uses = message.content.filter((b) => b.type === 'tool_use');
        if (uses.length === 0) return { calls, text: message.content.filter((b) => b.type === 'text').map((b) => b.text).join('') };
        if (step === 0 && extra.thinking) {
          expect(message.content[0]?.type === 'thinking', `the first step opens without thinking: ${JSON.stringify(message.content)}`);
        }
        history.push({ role: 'assistant', content: message.content });
        history.push({ role: 'user', content: uses.map((u) => ({ type: 'tool_result', tool_use_id: u.id, content: weather(u.input) })) });
        calls.push(...uses.map((u) => ({ name: u.name, args: u.input })));
      }
      throw new Error(`no answer after ${LOOP_REQUESTS} requests`);
    },
    // A tool loop begun on the lane's model and answered on `then`, the assistant turn sent back as the library
    // gave it; then a plain turn after the loop closed.
    async switch_round(prompt, stream, then) {
      const user = { role: 'user', content: prompt };
      const first = await library_message([user], stream);
      const call = first.content.find((b) => b.type === 'tool_use');
      if (!call) throw new Error(`no tool_use in the first turn: ${JSON.stringify(first.content)}`);
      const history = [user, { role: 'assistant', content: first.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: TOOL_RESULT }] }];
      const second = await library_message(history, stream, { model: then });
      const closed = [...history, { role: 'assistant', content: second.content }, { role: 'user', content: 'Thanks. [scenario:text]' }];
      const third = await library_message(closed, stream, { model: then });
      const text = (m) => m.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
      return { name: call.name, args: call.input, text: text(second), after: text(third) };
    },
    error_of: (e) => ({ status: e.status, retry_after: e.headers?.get?.('retry-after') ?? null, message: String(e.message) }),
  };
}

// The tool's parameters as the Gemini API documents them, in the library's Type enum.
const TYPE_ENUM_SCHEMA = { type: Type.OBJECT, properties: { city: { type: Type.STRING, nullable: false } }, required: ['city'], propertyOrdering: ['city'] };

function gemini(baseUrl, model, options = {}) {
  // The generateContent API version corvane serves (the library's own default differs between releases).
  const ai = new GoogleGenAI({ apiKey: MOCK_KEY, httpOptions: { baseUrl, apiVersion: 'v1beta', timeout: LANE_TIME_BOUND_MS } });
  const tool = options.tool ?? WEATHER_TOOL;
  const declaration = options.type_enum
    ? { name: TOOL_NAME, description: 'Weather for a city', parameters: TYPE_ENUM_SCHEMA }
    : { name: tool.name, description: tool.description, parametersJsonSchema: tool.schema };
  const config = { tools: [{ functionDeclarations: [declaration] }] };
  // Thinking as an application asks for it: the level from the library's enum.
  if (options.thinking_level) config.thinkingConfig = { thinkingLevel: ThinkingLevel[options.thinking_level] };
  async function turn(contents, stream, withTools, own = undefined) {
    const body = { model, contents, ...(withTools ? { config } : {}), ...(own ? { config: own } : {}) };
    const responses = [];
    if (!stream) responses.push(await ai.models.generateContent(body));
    else for await (const chunk of await ai.models.generateContentStream(body)) responses.push(chunk);
    // The model's own parts, kept whole so a replay carries their signatures back.
    const parts = responses.flatMap((r) => r.candidates?.[0]?.content?.parts ?? []);
    const text = parts.filter((p) => typeof p.text === 'string' && !p.thought).map((p) => p.text).join('');
    return { text, parts, calls: parts.filter((p) => p.functionCall).map((p) => p.functionCall) };
  }
  const driver = {
    async ask(prompt, stream) {
      return (await turn([{ role: 'user', parts: [{ text: prompt }] }], stream, false)).text;
    },
    async signed_round(prompt, stream) {
      return driver.tool_round(prompt, stream, true);
    },
    async usage(prompt) {
      let usage = null;
      const contents = [{ role: 'user', parts: [{ text: prompt }] }];
      for await (const chunk of await ai.models.generateContentStream({ model, contents })) usage = chunk.usageMetadata ?? usage;
      return { input: usage?.promptTokenCount, output: usage?.candidatesTokenCount };
    },
    // JSON output under a response schema written in the library's Type enum.
    async ask_with_schema(prompt, stream) {
      const schema_config = { responseMimeType: 'application/json', responseSchema: TYPE_ENUM_SCHEMA };
      return (await turn([{ role: 'user', parts: [{ text: prompt }] }], stream, false, schema_config)).text;
    },
    async tool_round(prompt, stream, signed = false) {
      const user = { role: 'user', parts: [{ text: prompt }] };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no functionCall in the first turn (text ${JSON.stringify(first.text)})`);
      if (signed) expect(first.parts.some((p) => p.thoughtSignature), `no signed part in ${JSON.stringify(first.parts)}`);
      const modelTurn = { role: 'model', parts: first.parts };
      const result = { role: 'user', parts: [{ functionResponse: { name: call.name, response: { result: TOOL_RESULT } } }] };
      const second = await turn([user, modelTurn, result], stream, true);
      return { name: call.name, args: call.args, text: second.text };
    },
    // Every call answered in one turn, each response naming its call's id when the call had one.
    async parallel_round(prompt, stream) {
      const user = { role: 'user', parts: [{ text: prompt }] };
      const first = await turn([user], stream, true);
      const responses = first.calls.map((c) => ({ functionResponse: { ...(c.id ? { id: c.id } : {}), name: c.name, response: { result: weather(c.args) } } }));
      const second = await turn([user, { role: 'model', parts: first.parts }, { role: 'user', parts: responses }], stream, true);
      return { calls: first.calls.map((c) => ({ name: c.name, args: c.args })), text: second.text };
    },
    // The schema in its lower-case JSON Schema form, put in the body past the library (which would write its type
    // names in upper case).
    async structured(prompt, stream) {
      const config = { responseMimeType: 'application/json',
        httpOptions: { extraBody: { generationConfig: { responseSchema: STRUCTURED_SCHEMA } } } };
      return (await turn([{ role: 'user', parts: [{ text: prompt }] }], stream, false, config)).text;
    },
    // The library keeps no headers on its error; its message is the error body as text.
    error_of: (e) => {
      let message = String(e.message);
      try {
        message = JSON.parse(message).error.message ?? message;
      } catch {
        // not a JSON body: keep the text
      }
      return { status: e.status, retry_after: undefined, message };
    },
  };
  return driver;
}

// Our own small client on the native routes: /v1/chat answers whole, /v1/chat/stream as named events.
function native(baseURL, model, send = fetch) {
  const tools = [{ type: 'function', function: { name: TOOL_NAME, description: 'Weather for a city', parameters: TOOL_SCHEMA } }];
  async function post(path, body) {
    const r = await send(baseURL + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (r.ok) return r;
    const text = await r.text();
    let message = text;
    try {
      message = JSON.parse(text).error.message ?? text;
    } catch {
      // not a JSON error: keep the text
    }
    throw Object.assign(new Error(`HTTP ${r.status}: ${text}`), { status: r.status, retry_after: r.headers.get('retry-after'), detail: message });
  }
  async function turn(messages, stream, withTools) {
    const body = { model, messages, ...(withTools ? { tools } : {}) };
    if (!stream) {
      const answer = await (await post('/v1/chat', body)).json();
      return { text: answer.message.content ?? '', calls: answer.message.tool_calls ?? [] };
    }
    const raw = await (await post('/v1/chat/stream', body)).text();
    let text = '';
    const calls = [];
    let done = false;
    for (const frame of raw.split('\n\n').filter((f) => f !== '')) {
      const name = /^event: (.*)$/m.exec(frame)?.[1];
      const data = JSON.parse(/^data: (.*)$/m.exec(frame)[1]);
      if (name !== data.type) throw new Error(`event ${name} carries type ${data.type}`);
      if (name === 'content') text += data.text;
      if (name === 'tool_call') {
        const { id, name: fn, arguments: args, type, ...carried } = data; // thought_signature, wire_ids
        calls.push({ id, type: 'function', function: { name: fn, arguments: args }, ...carried });
      }
      if (name === 'error') throw new Error(`error event: ${data.message}`);
      if (name === 'done') done = true;
    }
    if (!done) throw new Error(`the stream ended without a done event: ${raw}`);
    return { text, calls };
  }
  return {
    async ask(prompt, stream) {
      return (await turn([{ role: 'user', content: prompt }], stream, false)).text;
    },
    async tool_round(prompt, stream) {
      const user = { role: 'user', content: prompt };
      const first = await turn([user], stream, true);
      const call = first.calls[0];
      if (!call) throw new Error(`no tool call in the first turn (text ${JSON.stringify(first.text)})`);
      // The call goes back as it came, with the upstream ids it carries.
      const assistant = { role: 'assistant', content: null, tool_calls: [call] };
      const result = { role: 'tool', tool_call_id: call.id, content: TOOL_RESULT };
      const second = await turn([user, assistant, result], stream, true);
      return { name: call.function.name, args: JSON.parse(call.function.arguments), text: second.text };
    },
    error_of: (e) => ({ status: e.status, retry_after: e.retry_after, message: String(e.detail ?? e.message) }),
  };
}

const DRIVERS = {
  'openai-chat': { make: openai_chat, base: (url) => `${url}/v1`, wire: 'openai' },
  'openai-responses': { make: openai_responses, base: (url) => `${url}/v1`, wire: 'openai' },
  'anthropic-messages': { make: anthropic_messages, base: (url) => url, wire: 'anthropic' },
  gemini: { make: gemini, base: (url) => url, wire: 'gemini' },
  native: { make: native, base: (url) => url },
};

// ---- scenarios -------------------------------------------------------------------------------------

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

async function expect_error_event(promise, message) {
  try {
    await promise;
  } catch (e) {
    expect(e?.status === undefined, `status ${e?.status}; expected an error event`);
    expect(String(e?.message).includes(message), `error ${JSON.stringify(String(e?.message))} lacks ${JSON.stringify(message)}`);
    return;
  }
  throw new Error('the call succeeded; expected an error event');
}

async function expect_refusal(driver, promise, status, retryAfter, message) {
  try {
    await promise;
  } catch (e) {
    if (e?.status === undefined) throw e;
    const got = driver.error_of(e);
    expect(got.status === status, `status ${got.status}, expected ${status}`);
    if (retryAfter !== undefined && got.retry_after !== undefined) {
      expect(got.retry_after === retryAfter, `retry-after ${JSON.stringify(got.retry_after)}, expected ${JSON.stringify(retryAfter)}`);
    }
    expect(got.message.includes(message), `error message ${JSON.stringify(got.message)} lacks ${JSON.stringify(message)}`);
    return;
  }
  throw new Error(`the call succeeded; expected status ${status}`);
}

// The tool result as the upstream reads it. A Gemini client answers with an object ({result}); an upstream of
// another wire gets a tool message whose text is that object's compact JSON.
function tool_result_seen(lane, result = TOOL_RESULT) {
  const converted = lane.through && lane.driver === 'gemini' && lane.upstream !== 'gemini';
  return converted ? JSON.stringify({ result }) : result;
}

async function tool_scenario(driver, stream, lane, scenario = 'tool', args = TOOL_ARGS) {
  const prompt = `What is the weather in Paris? [scenario:${scenario}]`;
  const r = scenario === 'signed' ? await driver.signed_round(prompt, stream) : await driver.tool_round(prompt, stream);
  const tool = lane.options?.tool ?? WEATHER_TOOL;
  expect(r.name === tool.name, `tool name ${JSON.stringify(r.name)}`);
  expect(isDeepStrictEqual(r.args, args), `tool arguments ${JSON.stringify(r.args)}`);
  expect(r.text === TOOL_RESULT_PREFIX + tool_result_seen(lane), `second turn text ${JSON.stringify(r.text)}`);
}

// Two calls in one turn (Paris, then London), both answered in the next: the upstream lists the results in order.
async function parallel_scenario(driver, stream, lane) {
  const r = await driver.parallel_round('What is the weather in Paris and in London? [scenario:parallel]', stream);
  const expected = mock.PARALLEL_ARGS.map((args) => ({ name: TOOL_NAME, args }));
  expect(isDeepStrictEqual(r.calls, expected), `calls ${JSON.stringify(r.calls)}, expected ${JSON.stringify(expected)}`);
  const seen = mock.PARALLEL_ARGS.map((args) => tool_result_seen(lane, weather(args)));
  expect(r.text === TOOL_RESULT_PREFIX + seen.join(mock.RESULT_SEPARATOR), `second turn text ${JSON.stringify(r.text)}`);
}

// A tool result of two text parts (`options.result`): the upstream's answer echoes what it read, which must hold both.
async function two_part_scenario(driver, stream) {
  const r = await driver.tool_round('What is the weather in Paris? [scenario:tool]', stream);
  const lost = TWO_PART_RESULT.filter((part) => !r.text.includes(part.text));
  expect(lost.length === 0, `second turn text ${JSON.stringify(r.text)} lacks ${JSON.stringify(lost.map((p) => p.text))}`);
}

// A tool loop begun on a Chat-wire model with reasoning and finished on an Anthropic model with thinking on
// (`options.then`); a plain turn after the loop closed.
async function switch_scenario(driver, stream, lane) {
  const r = await driver.switch_round('What is the weather in Paris? [scenario:reasoned]', stream, lane.options.then);
  expect(r.name === TOOL_NAME && isDeepStrictEqual(r.args, TOOL_ARGS), `call ${r.name} ${JSON.stringify(r.args)}`);
  expect(r.text === TOOL_RESULT_PREFIX + TOOL_RESULT, `second turn text ${JSON.stringify(r.text)}`);
  expect(r.after === TEXT_ANSWER, `third turn text ${JSON.stringify(r.after)}`);
}

// A tool loop of several steps on one model, one call a step (`scenario` steps on the Anthropic wire, rounds on the
// Responses wire): every call as the upstream made it, and an answer that read every result in order.
async function loop_scenario(driver, stream, scenario) {
  const r = await driver.loop_round(`What is the weather in Paris, then London, then Rome? [scenario:${scenario}]`, stream);
  const expected = mock.LOOP_ARGS.map((args) => ({ name: TOOL_NAME, args }));
  expect(isDeepStrictEqual(r.calls, expected), `calls ${JSON.stringify(r.calls)}, expected ${JSON.stringify(expected)}`);
  const text = TOOL_RESULT_PREFIX + mock.LOOP_ARGS.map(weather).join(mock.RESULT_SEPARATOR);
  expect(r.text === text, `answer ${JSON.stringify(r.text)}, expected ${JSON.stringify(text)}`);
  if (scenario === 'rounds') {
    expect(r.added === mock.LOOP_ARGS.length, `${r.added} reasoning items went back with content: null, expected ${mock.LOOP_ARGS.length}`);
  }
}

// A JSON answer asked for by schema; the lane names where the upstream is Gemini (or the Gemini mock straight).
async function structured_scenario(driver, stream) {
  const text = await driver.structured('What is the weather in Paris? [scenario:structured]', stream);
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`the answer is no JSON: ${JSON.stringify(text)}`);
  }
  expect(isDeepStrictEqual(answer, STRUCTURED_ANSWER), `answer ${JSON.stringify(answer)}`);
}
const STRUCTURED_DRIVERS = ['openai-chat', 'openai-responses', 'gemini'];
const structured_lane = (lane) => STRUCTURED_DRIVERS.includes(lane.driver) &&
  (lane.through ? lane.upstream === 'gemini' : lane.driver === 'gemini');
// Through corvane, a model the catalogue lists with structured output, so the schema goes upstream natively.
const structured_model = (lane) => (lane.through ? 'gemini/gemini-3.8-flash' : lane.model);

// Scenarios that only some lanes run, by name.
const NAMED_SCENARIOS = {
  // Signed thinking comes with the call and must go back with it, as each library rebuilds the turn.
  'signed tool call': (d, messages, lane) => tool_scenario(d, false, lane, 'signed'),
  'signed tool call streamed': (d, messages, lane) => tool_scenario(d, true, lane, 'signed'),
  // 2.0 and 2^53+1 read by JSON.parse, echoed back as the library holds them.
  'numbers tool call': (d, messages, lane) => tool_scenario(d, false, lane, 'numbers', NUMBER_ARGS),
  'numbers tool call streamed': (d, messages, lane) => tool_scenario(d, true, lane, 'numbers', NUMBER_ARGS),
  'usage streamed': async (d) => {
    const usage = await d.usage('Say hello. [scenario:text]');
    expect(usage.input === 5 && usage.output === 4, `usage ${JSON.stringify(usage)}, expected 5 in and 4 out`);
  },
  // Asked of a model that does not resolve, answered by the fallback model.
  'text after fallback': async (d) => {
    const text = await d.ask('Say hello. [scenario:text]', false);
    expect(text === TEXT_ANSWER, `text ${JSON.stringify(text)}`);
  },
  'tool call after fallback': (d, messages, lane) => tool_scenario(d, false, lane),
  'Type enum tool call': (d, messages, lane) => tool_scenario(d, false, lane),
  'Type enum tool call streamed': (d, messages, lane) => tool_scenario(d, true, lane),
  'Type enum response schema': async (d) => {
    const text = await d.ask_with_schema('Where? [scenario:schema]', false);
    expect(text === SCHEMA_ANSWER, `text ${JSON.stringify(text)}`);
  },
  'Type enum response schema streamed': async (d) => {
    const text = await d.ask_with_schema('Where? [scenario:schema]', true);
    expect(text === SCHEMA_ANSWER, `text ${JSON.stringify(text)}`);
  },
  // A call after reasoning without text: the next turn must carry that reasoning back to the upstream, in its place.
  'hidden reasoning tool call': (d, messages, lane) => tool_scenario(d, false, lane, 'hidden'),
  'hidden reasoning tool call streamed': (d, messages, lane) => tool_scenario(d, true, lane, 'hidden'),
  'parallel tool calls': (d, messages, lane) => parallel_scenario(d, false, lane),
  'parallel tool calls streamed': (d, messages, lane) => parallel_scenario(d, true, lane),
  'no-argument tool call': (d, messages, lane) => tool_scenario(d, false, lane, 'noargs', {}),
  'no-argument tool call streamed': (d, messages, lane) => tool_scenario(d, true, lane, 'noargs', {}),
  'tool result of two parts': (d) => two_part_scenario(d, false),
  'tool result of two parts streamed': (d) => two_part_scenario(d, true),
  'tool loop finished on another model': (d, messages, lane) => switch_scenario(d, false, lane),
  'tool loop finished on another model streamed': (d, messages, lane) => switch_scenario(d, true, lane),
  'library message handed back': async (d) => {
    const text = await d.handed_back(false);
    expect(text === TEXT_ANSWER, `text ${JSON.stringify(text)}`);
  },
  'library message handed back streamed': async (d) => {
    const text = await d.handed_back(true);
    expect(text === TEXT_ANSWER, `text ${JSON.stringify(text)}`);
  },
  // With thinking on, only the loop's first step thinks; the next steps go on within the turn it began.
  'tool loop of several steps with thinking': (d) => loop_scenario(d, false, 'steps'),
  'tool loop of several steps with thinking streamed': (d) => loop_scenario(d, true, 'steps'),
  // Each round's reasoning item handed back with `content: null`: the upstream must get every one back.
  'reasoning handed back with content null over three rounds': (d) => loop_scenario(d, false, 'rounds'),
  'reasoning handed back with content null over three rounds streamed': (d) => loop_scenario(d, true, 'rounds'),
  // An answer cut by the token limit is a finished answer, not a failure: the library raises no error.
  'answer cut by max_output_tokens streamed': async (d) => {
    const r = await d.cut('Tell a long story. [scenario:cut]', 16);
    expect(r.finish === 'length', `finish ${JSON.stringify(r.finish)}, expected "length"`);
    expect(r.text === mock.CUT_TEXT, `text ${JSON.stringify(r.text)}`);
  },
};

const SCENARIOS = [
  ['text', async (d) => {
    const text = await d.ask('Say hello. [scenario:text]', false);
    expect(text === TEXT_ANSWER, `text ${JSON.stringify(text)}`);
  }],
  ['text streamed', async (d) => {
    const text = await d.ask('Say hello. [scenario:text]', true);
    expect(text === TEXT_ANSWER, `text ${JSON.stringify(text)}`);
  }],
  ['tool call', (d, messages, lane) => tool_scenario(d, false, lane)],
  ['tool call streamed', (d, messages, lane) => tool_scenario(d, true, lane)],
  ['429 retry-after 2', (d, messages) => expect_refusal(d, d.ask('[scenario:rate-limit]', false), 429, '2', messages.rate_limit)],
  // A stream refused before its first byte is refused like the whole request; the native stream reports it as its
  // error event.
  ['429 retry-after 2 streamed', (d, messages, lane) => lane.driver === 'native'
    ? expect_error_event(d.ask('[scenario:rate-limit]', true), ERROR_MESSAGES[lane.upstream].rate_limit)
    : expect_refusal(d, d.ask('[scenario:rate-limit]', true), 429, '2', messages.rate_limit)],
  ['400 provider error', (d, messages) => expect_refusal(d, d.ask('[scenario:bad-request]', false), 400, undefined, messages.bad_request)],
  ['500', (d, messages) => expect_refusal(d, d.ask('[scenario:server-error]', false), 500, undefined, messages.server_error)],
  ['structured output', (d) => structured_scenario(d, false), structured_lane, structured_model],
  ['structured output streamed', (d) => structured_scenario(d, true), structured_lane, structured_model],
];

// Requests a provider would refuse, sent as raw HTTP so no library tidies them up first.
function broken_requests(url) {
  const json = { 'content-type': 'application/json' };
  const openai = { ...json, authorization: `Bearer ${MOCK_KEY}` };
  const anthropic = { ...json, 'x-api-key': MOCK_KEY, 'anthropic-version': '2023-06-01' };
  const gemini = { ...json, 'x-goog-api-key': MOCK_KEY };
  const user = { role: 'user', content: 'hi' };
  const call = (id) => ({ type: 'tool_use', id, name: TOOL_NAME, input: TOOL_ARGS });
  const result = (id) => ({ type: 'tool_result', tool_use_id: id, content: 'x' });
  return [
    ['chat tool result with an id never issued', `${url}/v1/chat/completions`, openai,
      { model: 'm', messages: [user, { role: 'tool', tool_call_id: 'call_never', content: 'x' }] },
      400, "Invalid parameter: 'tool_call_id' of 'call_never' not found"],
    ['responses function output with an id never issued', `${url}/v1/responses`, openai,
      { model: 'm', input: [{ type: 'function_call_output', call_id: 'call_never', output: 'x' }] },
      400, 'No tool call found for function call output with call_id call_never'],
    ['chat assistant message with an empty content list', `${url}/v1/chat/completions`, openai,
      { model: 'm', messages: [user, { role: 'assistant', content: [] }, user] },
      400, "Invalid 'messages[1].content': empty array. Expected an array with minimum length 1"],
    ['responses message item with an empty content list', `${url}/v1/responses`, openai,
      { model: 'm', input: [user, { type: 'message', role: 'assistant', content: [] }, user] },
      400, "Invalid 'input[1].content': empty array. Expected an array with minimum length 1"],
    ['messages without max_tokens', `${url}/v1/messages`, anthropic, { model: 'm', messages: [user] },
      400, 'max_tokens: Field required'],
    ['messages without anthropic-version', `${url}/v1/messages`, { ...json, 'x-api-key': MOCK_KEY },
      { model: 'm', max_tokens: 5, messages: [user] }, 400, 'anthropic-version: header is required'],
    ['messages tool_result with an id never issued', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_never', content: 'x' }] }] },
      400, 'unexpected `tool_use_id` found in `tool_result` blocks: toolu_never'],
    ['messages parallel tool results split over two user messages', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'assistant', content: [call('toolu_1'), call('toolu_2')] },
        { role: 'user', content: [result('toolu_1')] }, { role: 'user', content: [result('toolu_2')] }] },
      400, 'messages.1: `tool_use` ids were found without `tool_result` blocks immediately after: toolu_2. Each `tool_use` block must have a corresponding `tool_result` block in the next message.'],
    ['messages with thinking on and a final tool_use turn without thinking', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 2048, thinking: { type: 'enabled', budget_tokens: 1024 },
        messages: [user, { role: 'assistant', content: [call('toolu_1')] }, { role: 'user', content: [result('toolu_1')] }] },
      400, 'messages.1.content.0.type: Expected `thinking` or `redacted_thinking`, but found `tool_use`.'],
    ['messages with a name on a message', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [{ ...user, name: 'alice' }] }, 400, 'messages.0.name: Extra inputs are not permitted'],
    ['responses message item with a member it does not take', `${url}/v1/responses`, openai,
      { model: 'm', input: [user, { role: 'assistant', content: 'Hello', parsed: null }, user] }, 400, "Unknown parameter: 'input[1].parsed'."],
    ['chat assistant message with null content and no calls', `${url}/v1/chat/completions`, openai,
      { model: 'm', messages: [user, { role: 'assistant', content: null }, user] },
      400, "Invalid value for 'content': expected a string, got null."],
    ['chat content part of a type the wire does not have', `${url}/v1/chat/completions`, openai,
      { model: 'm', messages: [user, { role: 'assistant', content: [{ type: 'server_tool_use', id: 'srvtoolu_1', name: 'web_search', input: {} }] }, user] },
      400, "Invalid value: 'server_tool_use'. Supported values are: 'text', 'image_url', 'input_audio', 'refusal', 'audio', and 'file'."],
    ['responses message item with null content', `${url}/v1/responses`, openai,
      { model: 'm', input: [user, { type: 'message', role: 'assistant', content: null }, user] },
      400, "Invalid type for 'input[1].content'"],
    ['responses assistant message with an input part', `${url}/v1/responses`, openai,
      { model: 'm', input: [user, { type: 'message', role: 'assistant', content: [{ type: 'input_text', text: 'Hello' }] }, user] },
      400, "Invalid value: 'input_text'. Supported values are: 'output_text' and 'refusal'."],
    ['messages assistant turn with empty content', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'assistant', content: '' }, user] },
      400, 'messages.1: all messages must have non-empty content except for the optional final assistant message'],
    ['messages assistant turn with null content', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'assistant', content: null }, user] },
      400, 'messages.1.content: Input should be a valid list'],
    ['messages assistant turn with an empty text block', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'assistant', content: [{ type: 'text', text: '' }] }, user] },
      400, 'messages: text content blocks must be non-empty'],
    ['messages block of a type the wire does not have', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [user, { role: 'assistant', content: [{ type: 'refusal', refusal: 'No.' }] }, user] },
      400, "messages.1.content.0: Input tag 'refusal' found using 'type' does not match any of the expected tags"],
    // The loop's first turn decides, however many steps follow it.
    ['messages with thinking on and a loop of two steps begun without thinking', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 2048, thinking: { type: 'enabled', budget_tokens: 1024 },
        messages: [user, { role: 'assistant', content: [call('toolu_1')] }, { role: 'user', content: [result('toolu_1')] },
          { role: 'assistant', content: [{ type: 'thinking', thinking: 't', signature: 's' }, call('toolu_2')] },
          { role: 'user', content: [result('toolu_2')] }] },
      400, 'messages.1.content.0.type: Expected `thinking` or `redacted_thinking`, but found `tool_use`.'],
    ['messages with a cache breakpoint on a message (taken)', `${url}/v1/messages`, anthropic,
      { model: 'm', max_tokens: 5, messages: [{ ...user, content: 'Say hello. [scenario:text]', cache_control: { type: 'ephemeral' } }] },
      200, TEXT_ANSWER],
    ['gemini model turn without parts', `${url}/v1beta/models/gemini-3-pro:generateContent`, gemini,
      { contents: [{ role: 'user', parts: [{ text: 'hi' }] }, { role: 'model', parts: [] }, { role: 'user', parts: [{ text: 'hi' }] }] },
      400, 'contents[1].parts: contents.parts must not be empty.'],
    ['gemini part of a kind the wire does not have', `${url}/v1beta/models/gemini-3-pro:generateContent`, gemini,
      { contents: [{ role: 'user', parts: [{ type: 'text', text: 'hi' }] }] },
      400, 'Invalid JSON payload received. Unknown name \"type\" at \'contents[0].parts[0]\': Cannot find field.'],
    ['gemini 3 call replayed without its signature', `${url}/v1beta/models/gemini-3-pro:generateContent`, gemini,
      { contents: [{ role: 'user', parts: [{ text: 'hi' }] }, { role: 'model', parts: [{ functionCall: { name: TOOL_NAME, args: TOOL_ARGS } }] }] },
      400, 'Function call is missing a thought_signature'],
    ['chat without a key', `${url}/v1/chat/completions`, json, { model: 'm', messages: [user] }, 401, "You didn't provide an API key."],
    ['messages without a key', `${url}/v1/messages`, { ...json, 'anthropic-version': '2023-06-01' },
      { model: 'm', max_tokens: 5, messages: [user] }, 401, 'x-api-key header is required'],
    ['gemini without a key', `${url}/v1beta/models/gemini-3-pro:generateContent`, json,
      { contents: [{ role: 'user', parts: [{ text: 'hi' }] }] }, 403, "Method doesn't allow unregistered callers"],
  ];
}

// ---- corvane proxy ---------------------------------------------------------------------------------

const corvane_binary = option('--corvane');
// The proxy answers a rate limit in its own words; other upstream errors keep the provider's message.
const PROXY_RATE_LIMIT = 'Upstream provider rate limit reached';

function expected_messages(lane, spec) {
  if (!lane.through) return ERROR_MESSAGES[spec.wire];
  return { ...ERROR_MESSAGES[lane.upstream], rate_limit: PROXY_RATE_LIMIT };
}

// One `corvane proxy` for the whole run: fresh home and XDG folders, the offline catalogue, no retries, a port of
// its choosing read from the banner, and every upstream pointed at the mock with its dummy key.
let running = null;
async function corvane(upstream) {
  running ??= start_corvane(upstream.url);
  return running;
}

// One more, started on first use, whose environment lacks the key named by `variable`.
let keyless = null;
async function corvane_without(upstream, variable) {
  keyless ??= start_corvane(upstream.url, variable);
  return keyless;
}

function proxy_environment(url) {
  const home = mkdtempSync(join(tmpdir(), 'corvane-sdk-'));
  const xdg = Object.fromEntries(['CONFIG', 'CACHE', 'DATA', 'STATE'].map((kind) => {
    const dir = join(home, `xdg-${kind.toLowerCase()}`);
    mkdirSync(dir);
    return [`XDG_${kind}_HOME`, dir];
  }));
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin', LC_ALL: 'C', HOME: home, ...xdg,
    CORVANE_CATALOG_OFFLINE: '1', CORVANE_MAX_RETRIES: '0', CORVANE_HOST: '127.0.0.1', CORVANE_PORT: '0',
    VLLM_BASE_URL: `${url}/v1`, VLLM_API_KEY: MOCK_KEY,
    OPENAI_API_KEY: MOCK_KEY, CORVANE_OPENAI_BASE_URL: `${url}/v1`,
    XAI_API_KEY: MOCK_KEY, CORVANE_XAI_BASE_URL: `${url}/v1`,
    OPENROUTER_API_KEY: MOCK_KEY, CORVANE_OPENROUTER_BASE_URL: `${url}/v1`,
    ANTHROPIC_API_KEY: MOCK_KEY, CORVANE_ANTHROPIC_BASE_URL: `${url}/v1`,
    GEMINI_API_KEY: MOCK_KEY, CORVANE_GEMINI_BASE_URL: `${url}/v1beta`,
    CHATGPT_API_BASE: `${url}/v1`,
  };
  // A ChatGPT sign-in good for a day, so the proxy neither refreshes nor asks for a login.
  const tokens = join(home, '.corvane', 'chatgpt');
  mkdirSync(tokens, { recursive: true, mode: 0o700 });
  const expires_at = Math.floor(Date.now() / 1000) + 86_400;
  writeFileSync(join(tokens, 'auth.json'), JSON.stringify({ tokens: { access_token: MOCK_KEY, account_id: 'acct-sdk', expires_at } }),
    { mode: 0o600 });
  return { env, home };
}

async function start_corvane(url, without = null) {
  const { env, home } = proxy_environment(url);
  if (without !== null) delete env[without];
  const child = spawn(corvane_binary, ['proxy'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`corvane proxy printed no banner within 15 s: ${err}`)), 15_000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /starting on http:\/\/127\.0\.0\.1:(\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`corvane proxy ended (${code ?? signal}) before its banner: ${err}`));
    });
  });
  return { child, home, url: `http://127.0.0.1:${port}` };
}

// `fetch` over HTTPS trusting only `ca`, sending the managed token unless `token` is null.
function pinned_fetch(ca, token) {
  return (url, { method, headers, body }) => new Promise((resolve, reject) => {
    const all = { ...headers, ...(token === null ? {} : { 'x-corvane-managed-token': token }) };
    const req = https_request(url, { method, headers: all, ca, servername: '' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ ok: res.statusCode >= 200 && res.statusCode < 300, status: res.statusCode,
          headers: { get: (name) => res.headers[name.toLowerCase()] ?? null },
          text: async () => text, json: async () => JSON.parse(text) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// One managed proxy for the run: its readiness line read from standard output, standard input held open (its end
// stops the proxy), the certificate written 0600 in a 0700 folder, and a transport that trusts only it.
let managed = null;
async function corvane_managed(upstream) {
  managed ??= (async () => {
    const { env, home } = proxy_environment(upstream.url);
    const child = spawn(corvane_binary, ['proxy', '--managed'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no readiness line within 15 s: ${err}`)), 15_000);
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) {
          clearTimeout(timer);
          resolve(out.slice(0, out.indexOf('\n')));
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`corvane proxy --managed ended (${code ?? signal}) before its readiness line: ${err}`));
      });
    });
    const ready = JSON.parse(line);
    if (ready.protocol !== 'corvane-managed-v1') throw new Error(`readiness line ${line}`);
    const folder = join(home, 'managed');
    mkdirSync(folder, { mode: 0o700 });
    const pem = join(folder, 'certificate.pem');
    writeFileSync(pem, ready.certificate_pem, { mode: 0o600 });
    const modes = [statSync(folder).mode & 0o777, statSync(pem).mode & 0o777];
    if (modes[0] !== 0o700 || modes[1] !== 0o600) throw new Error(`certificate folder and file modes ${modes.map((m) => m.toString(8))}`);
    // Without the token nothing is served.
    const refused = await pinned_fetch(ready.certificate_pem, null)(`${ready.base_url}/health`, { method: 'GET', headers: {} });
    if (refused.status !== 401) throw new Error(`GET /health without the token: ${refused.status}`);
    const health = await pinned_fetch(ready.certificate_pem, ready.auth_token)(`${ready.base_url}/health`, { method: 'GET', headers: {} });
    if (health.status !== 200) throw new Error(`GET /health with the token: ${health.status} ${await health.text()}`);
    return { child, home, url: ready.base_url, send: pinned_fetch(ready.certificate_pem, ready.auth_token) };
  })();
  return managed;
}

// Interrupts the proxy by its id, kills it if it has not drained within 10 s, and removes its home.
async function stop_corvane(started = running) {
  if (!started) return;
  let proxy;
  try {
    proxy = await started;
  } catch {
    return;
  }
  if (proxy.child.exitCode === null && proxy.child.signalCode === null) {
    const ended = new Promise((resolve) => proxy.child.once('exit', resolve));
    process.kill(proxy.child.pid, 'SIGINT');
    const killer = setTimeout(() => process.kill(proxy.child.pid, 'SIGKILL'), 10_000);
    await ended;
    clearTimeout(killer);
  }
  rmSync(proxy.home, { recursive: true, force: true });
}

// Ends the managed proxy the way its parent would, by closing its standard input; kills it by its id if it
// has not ended within 10 s.
async function stop_managed() {
  if (!managed) return;
  let proxy;
  try {
    proxy = await managed;
  } catch {
    return;
  }
  if (proxy.child.exitCode === null && proxy.child.signalCode === null) {
    const ended = new Promise((resolve) => proxy.child.once('exit', resolve));
    proxy.child.stdin.end();
    const killer = setTimeout(() => process.kill(proxy.child.pid, 'SIGKILL'), 10_000);
    await ended;
    clearTimeout(killer);
  }
  rmSync(proxy.home, { recursive: true, force: true });
}

// ---- lanes -----------------------------------------------------------------------------------------

// A lane is a client against an upstream wire; `through` says whether corvane sits between them, and
// `switch_on` names the change that turns a lane on (until then it reports SKIP).
const SDK_CLIENTS = [['openai-chat', 'openai-chat'], ['openai-responses', 'openai-responses'], ['anthropic', 'anthropic-messages'], ['gemini', 'gemini']];
// The upstreams the client libraries reach through corvane: name in the lane, model, upstream wire.
const THROUGH_UPSTREAMS = [
  ['openai-chat (vllm/m)', 'vllm/m', 'openai'],
  ['responses (openai/gpt-5)', 'openai/gpt-5', 'openai'],
  ['xai chat', 'xai/grok-4', 'openai'],
  ['openrouter chat', 'openrouter/openai/gpt-4o', 'openai'],
  ['anthropic messages', 'anthropic/claude-sonnet-4-5', 'anthropic'],
  ['gemini generateContent', 'gemini/gemini-3.5-flash', 'gemini'],
  ['chatgpt responses', 'chatgpt/gpt-6-sol', 'openai'],
];
// Signed reasoning through the upstreams that sign it, on a model the catalogue knows and on one it does not.
const SIGNING_UPSTREAMS = [
  ['anthropic messages (catalogued claude-sonnet-5-5)', 'anthropic/claude-sonnet-5-5', 'anthropic'],
  ['anthropic messages (uncatalogued claude-sonnet-4-5)', 'anthropic/claude-sonnet-4-5', 'anthropic'],
  ['gemini generateContent (catalogued gemini-3.8-flash)', 'gemini/gemini-3.8-flash', 'gemini'],
  ['gemini generateContent (uncatalogued gemini-3-pro)', 'gemini/gemini-3-pro', 'gemini'],
];
const RESPONSES_WIRE_UPSTREAMS = [['responses (openai/gpt-5)', 'openai/gpt-5', 'openai'], ['xai chat', 'xai/grok-4', 'openai']];
const CHAT_WIRE_UPSTREAMS = [['openai-chat (vllm/m)', 'vllm/m', 'openai'], ['openrouter chat', 'openrouter/openai/gpt-4o', 'openai']];
// One upstream of each wire a converted call or schema lands on.
const WIRE_UPSTREAMS = [
  ['openai-chat (vllm/m)', 'vllm/m', 'openai'],
  ['anthropic messages', 'anthropic/claude-sonnet-4-5', 'anthropic'],
  ['gemini generateContent', 'gemini/gemini-3.8-flash', 'gemini'],
];
// Upstreams whose reasoning may come without text: Anthropic's redacted thinking, a Responses reasoning item with only
// its encrypted content.
const HIDDEN_REASONING_UPSTREAMS = [
  ['anthropic messages (catalogued claude-sonnet-5-5)', 'anthropic/claude-sonnet-5-5', 'anthropic'],
  ['responses (openai/gpt-5)', 'openai/gpt-5', 'openai'],
];
const ANTHROPIC_UPSTREAMS = [['anthropic messages', 'anthropic/claude-sonnet-4-5', 'anthropic']];
// A tool result of two text parts, in the Anthropic tool_result's and the Chat tool message's list form.
const TWO_PART_RESULT = [{ type: 'text', text: 'PART-ONE sunny' }, { type: 'text', text: 'PART-TWO 21 C' }];
// Thinking on as each client asks for it (the catalogued model takes adaptive thinking only), for a loop begun on a
// Chat-wire model and answered on an Anthropic one: client, driver, Anthropic upstream, its model, the client's members.
const THINKING_SWITCHES = [
  ['anthropic', 'anthropic-messages', 'anthropic messages (uncatalogued claude-sonnet-4-5)', 'anthropic/claude-sonnet-4-5',
    { max_tokens: 2048, thinking: { type: 'enabled', budget_tokens: 1024 } }],
  ['anthropic', 'anthropic-messages', 'anthropic messages (catalogued claude-sonnet-5-5)', 'anthropic/claude-sonnet-5-5',
    { thinking: { type: 'adaptive' } }],
  ['openai-chat', 'openai-chat', 'anthropic messages (uncatalogued claude-sonnet-4-5)', 'anthropic/claude-sonnet-4-5', { reasoning_effort: 'high' }],
  ['openai-chat', 'openai-chat', 'anthropic messages (catalogued claude-sonnet-5-5)', 'anthropic/claude-sonnet-5-5', { reasoning_effort: 'high' }],
];
// Thinking on for a tool loop of several steps on one Anthropic model, as each client asks for it: upstream, model, the
// Anthropic client's members, the Chat client's.
const LOOP_THINKING_UPSTREAMS = [
  ['anthropic messages (uncatalogued claude-sonnet-4-5)', 'anthropic/claude-sonnet-4-5',
    { max_tokens: 2048, thinking: { type: 'enabled', budget_tokens: 1024 } }],
  ['anthropic messages (catalogued claude-sonnet-5-5)', 'anthropic/claude-sonnet-5-5', { thinking: { type: 'adaptive' } }],
];
const LOOP_THINKING_SCENARIOS = ['tool loop of several steps with thinking', 'tool loop of several steps with thinking streamed'];
// Reasoning as a Responses agent client asks for it with nothing stored.
const ENCRYPTED_REASONING = { reasoning: { effort: 'high' }, include: ['reasoning.encrypted_content'], store: false };
const ROUNDS_SCENARIOS = ['reasoning handed back with content null over three rounds',
  'reasoning handed back with content null over three rounds streamed'];
const through_lanes = (upstreams, clients, suffix, scenarios, options) => upstreams.flatMap(([up, model, upstream]) =>
  clients.map(([client, driver]) => ({ name: `${client} sdk → corvane → ${up}: ${suffix}`, through: true, driver, model, upstream, scenarios, options })));

const LANES = [
  { name: 'openai-chat sdk → mock chat', driver: 'openai-chat', model: 'gpt-4o-mini' },
  { name: 'openai-responses sdk → mock responses', driver: 'openai-responses', model: 'gpt-5' },
  { name: 'anthropic sdk → mock messages', driver: 'anthropic-messages', model: 'claude-sonnet-4-5' },
  { name: 'gemini sdk → mock generateContent', driver: 'gemini', model: 'gemini-3-pro' },
  { name: 'mock broken requests', broken: true },
  { name: 'native → corvane → openai-chat (vllm/m)', through: true, driver: 'native', model: 'vllm/m', upstream: 'openai' },
  { name: 'native → corvane → responses (openai/gpt-5)', through: true, driver: 'native', model: 'openai/gpt-5', upstream: 'openai' },
  { name: 'native → corvane → xai chat', through: true, driver: 'native', model: 'xai/grok-4', upstream: 'openai' },
  { name: 'native → corvane → openrouter chat', through: true, driver: 'native', model: 'openrouter/openai/gpt-4o', upstream: 'openai' },
  { name: 'native → corvane → anthropic messages', through: true, driver: 'native', model: 'anthropic/claude-sonnet-4-5', upstream: 'anthropic' },
  { name: 'native → corvane → gemini generateContent', through: true, driver: 'native', model: 'gemini/gemini-3.5-flash', upstream: 'gemini' },
  { name: 'native → corvane → chatgpt responses', through: true, driver: 'native', model: 'chatgpt/gpt-6-sol', upstream: 'openai' },
  { name: 'native → corvane managed (https) → openai-chat', through: true, managed: true, driver: 'native', model: 'vllm/m', upstream: 'openai' },
  // A first model whose provider has no key is one failed candidate: the request goes on to its fallback.
  { name: 'openai-chat sdk → corvane without an anthropic key → fallback to openai-chat (vllm/m)', through: true,
    without: 'ANTHROPIC_API_KEY', driver: 'openai-chat', model: 'claude-x', options: { body: { fallback: ['vllm/m'] } },
    upstream: 'openai', scenarios: ['text after fallback', 'tool call after fallback'] },
  ...THROUGH_UPSTREAMS.flatMap(([up, model, upstream]) => SDK_CLIENTS.map(([client, driver]) => ({
    name: `${client} sdk → corvane → ${up}`, through: true, driver, model, upstream,
  }))),
  ...through_lanes(SIGNING_UPSTREAMS, SDK_CLIENTS, 'signed reasoning', ['signed tool call', 'signed tool call streamed']),
  ...through_lanes(CHAT_WIRE_UPSTREAMS, SDK_CLIENTS, 'streamed usage', ['usage streamed']),
  ...through_lanes(WIRE_UPSTREAMS, [['anthropic', 'anthropic-messages'], ['gemini', 'gemini']], 'numbers',
    ['numbers tool call', 'numbers tool call streamed']),
  ...through_lanes(WIRE_UPSTREAMS, [['gemini', 'gemini']], 'Type enum declarations',
    ['Type enum tool call', 'Type enum tool call streamed'], { type_enum: true }),
  ...through_lanes(WIRE_UPSTREAMS.filter(([, , wire]) => wire !== 'anthropic'), [['gemini', 'gemini']], 'Type enum response schema',
    ['Type enum response schema', 'Type enum response schema streamed']),
  ...through_lanes(HIDDEN_REASONING_UPSTREAMS, [['gemini', 'gemini']], 'reasoning without text (ThinkingLevel.HIGH)',
    ['hidden reasoning tool call', 'hidden reasoning tool call streamed'], { thinking_level: 'HIGH' }),
  // Two calls in one turn answered together; a tool without parameters, streamed by the service as an empty input
  // and one empty input_json_delta (straight, the mock's own shapes against the library).
  { name: 'anthropic sdk → mock messages: parallel tool calls', driver: 'anthropic-messages', model: 'claude-sonnet-4-5',
    scenarios: ['parallel tool calls', 'parallel tool calls streamed'] },
  { name: 'anthropic sdk → mock messages: tool without arguments', driver: 'anthropic-messages', model: 'claude-sonnet-4-5',
    scenarios: ['no-argument tool call', 'no-argument tool call streamed'], options: { tool: TIME_TOOL } },
  ...through_lanes(ANTHROPIC_UPSTREAMS, SDK_CLIENTS, 'parallel tool calls', ['parallel tool calls', 'parallel tool calls streamed']),
  ...through_lanes(ANTHROPIC_UPSTREAMS, SDK_CLIENTS, 'tool without arguments',
    ['no-argument tool call', 'no-argument tool call streamed'], { tool: TIME_TOOL }),
  ...THINKING_SWITCHES.map(([client, driver, up, then, body]) => ({
    name: `${client} sdk → corvane → openai-chat (vllm/m), then ${up}: tool loop with thinking on`, through: true, driver,
    model: 'vllm/m', upstream: 'openai', options: { body, then },
    scenarios: ['tool loop finished on another model', 'tool loop finished on another model streamed'] })),
  ...through_lanes([...RESPONSES_WIRE_UPSTREAMS, THROUGH_UPSTREAMS[5]], [['anthropic', 'anthropic-messages'], ['openai-chat', 'openai-chat']],
    'tool result of two text parts', ['tool result of two parts', 'tool result of two parts streamed'], { result: TWO_PART_RESULT }),
  ...through_lanes([...ANTHROPIC_UPSTREAMS, ...RESPONSES_WIRE_UPSTREAMS], [['openai-chat', 'openai-chat']],
    'the library\'s streamed message handed back', ['library message handed back', 'library message handed back streamed']),
  { name: 'anthropic sdk → mock messages: tool loop of several steps with thinking on', driver: 'anthropic-messages',
    model: 'claude-sonnet-4-5', scenarios: LOOP_THINKING_SCENARIOS, options: { body: LOOP_THINKING_UPSTREAMS[0][2] } },
  ...LOOP_THINKING_UPSTREAMS.flatMap(([up, model, body]) => [
    ...through_lanes([[up, model, 'anthropic']], [['anthropic', 'anthropic-messages']], 'tool loop of several steps with thinking on',
      LOOP_THINKING_SCENARIOS, { body }),
    ...through_lanes([[up, model, 'anthropic']], [['openai-chat', 'openai-chat']], 'tool loop of several steps with thinking on',
      LOOP_THINKING_SCENARIOS, { body: { reasoning_effort: 'high' } }),
  ]),
  { name: 'openai-responses sdk → mock responses: reasoning handed back with content null', driver: 'openai-responses',
    model: 'gpt-5', scenarios: ROUNDS_SCENARIOS, options: { body: ENCRYPTED_REASONING } },
  // The OpenAI route and the ChatGPT backend, which replays reasoning too.
  ...through_lanes([THROUGH_UPSTREAMS[1], THROUGH_UPSTREAMS[6]], [['openai-responses', 'openai-responses']],
    'reasoning handed back with content null', ROUNDS_SCENARIOS, { body: ENCRYPTED_REASONING }),
  { name: '32 concurrent sdk requests → corvane', through: true, concurrent: 32 },
  // Answers cut by their token limit on the Responses wire, straight and through corvane.
  { name: 'openai-responses sdk → mock responses: cut answer', driver: 'openai-responses', model: 'gpt-5',
    scenarios: ['answer cut by max_output_tokens streamed'] },
  ...through_lanes(RESPONSES_WIRE_UPSTREAMS, [['openai-chat', 'openai-chat'], ['openai-responses', 'openai-responses']],
    'cut answer', ['answer cut by max_output_tokens streamed']),
];

// `count` requests at once through corvane: the four client libraries in turn against the Chat, Anthropic, Gemini
// and Responses upstreams, whole and streamed, every third a tool round (a call, then its result sent back).
async function concurrent_requests(upstream, count) {
  const url = (await corvane(upstream)).url;
  const upstreams = [THROUGH_UPSTREAMS[0], THROUGH_UPSTREAMS[4], THROUGH_UPSTREAMS[5], THROUGH_UPSTREAMS[1]];
  const runs = [];
  for (let i = 0; i < count; i++) {
    const [, driver] = SDK_CLIENTS[i % SDK_CLIENTS.length];
    const [, model, wire] = upstreams[Math.floor(i / SDK_CLIENTS.length) % upstreams.length];
    const spec = DRIVERS[driver];
    const d = spec.make(spec.base(url), model);
    const stream = i % 2 === 1;
    const lane = { through: true, driver, model, upstream: wire };
    runs.push(i % 3 === 0 ? tool_scenario(d, stream, lane) : d.ask('Say hello. [scenario:text]', stream).then((text) => {
      expect(text === TEXT_ANSWER, `request ${i} (${driver} → ${model}): text ${JSON.stringify(text)}`);
    }));
  }
  const settled = await Promise.allSettled(runs);
  const failed = settled.map((s, i) => [s, i]).filter(([s]) => s.status === 'rejected');
  expect(failed.length === 0, failed.map(([s, i]) => `request ${i}: ${s.reason?.message ?? s.reason}`).join('\n'));
}

function within(ms, promise) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

const tally = { passed: 0, failed: 0, skipped: 0 };
function report(verdict, lane, scenario, reason) {
  tally[{ PASS: 'passed', FAIL: 'failed', SKIP: 'skipped' }[verdict]] += 1;
  console.log(`${verdict} ${lane} ${scenario}: ${reason}`);
}

function seen_report(upstream) {
  const r = upstream.last_seen();
  if (!r) return '    the mock saw no request';
  const headers = Object.entries(r.headers).map(([k, v]) => `${k}: ${/key|authorization/i.test(k) ? '<redacted>' : v}`).join('\n      ');
  return `    the mock saw: ${r.method} ${r.path}\n      ${headers}\n      ${r.body.slice(0, 4000)}`;
}

async function run_lane(lane, upstream) {
  const scenarios = lane.broken ? broken_requests(upstream.url).map((row) => [row[0], row])
    : lane.concurrent ? [[`${lane.concurrent} at once`, null]]
    : lane.scenarios ? lane.scenarios.map((name) => [name, NAMED_SCENARIOS[name]]) : SCENARIOS;
  for (const [scenario, body, applies, model_of] of scenarios) {
    if (applies && !applies(lane)) continue;
    if (lane.switch_on) {
      report('SKIP', lane.name, scenario, `switches on with "${lane.switch_on}"`);
      continue;
    }
    if (lane.through && !corvane_binary) {
      report('SKIP', lane.name, scenario, 'no corvane binary given (--corvane)');
      continue;
    }
    const before = upstream.received;
    try {
      if (lane.concurrent) {
        await within(LANE_TIME_BOUND_MS * 4, concurrent_requests(upstream, lane.concurrent));
      } else if (lane.broken) {
        const [, url, headers, payload, status, message] = body;
        await within(LANE_TIME_BOUND_MS, (async () => {
          const r = await fetch(url, { method: 'POST', headers, body: JSON.stringify(payload) });
          const text = await r.text();
          expect(r.status === status, `status ${r.status}, expected ${status}: ${text}`);
          expect(text.includes(JSON.stringify(message).slice(1, -1)), `body ${text} lacks ${JSON.stringify(message)}`);
        })());
      } else {
        const spec = DRIVERS[lane.driver];
        const proxy = () => (lane.without ? corvane_without(upstream, lane.without) : corvane(upstream));
        const driver = lane.managed
          ? native((await corvane_managed(upstream)).url, lane.model, (await corvane_managed(upstream)).send)
          : spec.make(spec.base(lane.through ? (await proxy()).url : upstream.url), model_of ? model_of(lane) : lane.model,
            lane.options);
        await within(LANE_TIME_BOUND_MS, body(driver, expected_messages(lane, spec), lane));
      }
      report('PASS', lane.name, scenario, 'ok');
    } catch (e) {
      const saw = upstream.received > before ? seen_report(upstream) : '    the mock saw no request';
      report('FAIL', lane.name, scenario, `${e?.stack ?? e}\n${saw}`);
    }
  }
}

const upstream = await new MockUpstream().start();
try {
  for (const lane of LANES) {
    if (only && !lane.name.includes(only)) continue;
    await run_lane(lane, upstream);
  }
} finally {
  await stop_corvane();
  await stop_corvane(keyless);
  await stop_managed();
  await upstream.stop();
}
console.log(`${tally.passed} passed, ${tally.failed} failed, ${tally.skipped} skipped`);
process.exit(tally.failed > 0 ? 1 : 0);
