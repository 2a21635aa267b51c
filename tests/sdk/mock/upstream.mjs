// A mock of four provider wires on 127.0.0.1, with no dependencies. It checks each request the way the
// provider would and answers a broken one with that provider's status and error body, so a lane fails
// when corvane (or a client) sends something the real service would refuse.
//
// The scenario comes from a marker in the last user text: "[scenario:<name>]" with <name> one of
// text, tool, signed (a tool call after signed thinking, which must come back with the call), numbers (a tool
// call whose arguments hold 2.0 and 2^53+1, which must reach the upstream unchanged on replay), on the Chat wire
// reasoned (a tool call after reasoning_content), on the Anthropic wire parallel (two calls in one turn, answered
// with every result in order) and noargs (a call of NOARG_TOOL, streamed with one empty input_json_delta), schema (JSON
// text after a response schema that must keep its properties), rate-limit, bad-request, server-error, on the
// Gemini wire structured (a JSON answer when the request's schema asks for it, prose otherwise), and on the
// Anthropic and Responses wires hidden (a tool call after reasoning without text, asked with thinking on: a
// redacted_thinking block, or a reasoning item with only its encrypted content, which must come back with the call), on
// the Anthropic wire steps (a tool loop of one call a step over LOOP_ARGS, asked with thinking on: only the first step
// thinks, as without interleaved thinking) and on the Responses wire rounds (the same loop, each call after a reasoning
// item with a summary and encrypted content, each of which must come back before its call). Streaming follows
// the request's own flag. Content goes by each service's rules: no assistant turn without content where the service
// wants it, no part of a type the wire does not have. Declared tools must keep the properties and required list of
// TOOL_SCHEMA, as a real model would need them.

import http from 'node:http';
import { randomBytes } from 'node:crypto';

export const MOCK_KEY = 'mock-key';
export const TOOL_NAME = 'get_weather';
export const TOOL_ARGS = { city: 'Paris' };
export const TEXT_ANSWER = 'Hello from the mock.';
export const TOOL_RESULT_PREFIX = 'Tool said: ';
// The structured scenario: the answer the schema asks for, and the schema (JSON Schema; Gemini's own form differs
// only in the case of its type names).
export const STRUCTURED_ANSWER = { city: 'Paris', temperature: 21 };
export const STRUCTURED_SCHEMA = {
  type: 'object', properties: { city: { type: 'string' }, temperature: { type: 'integer' } }, required: ['city', 'temperature'],
};
// Pieces of '{"city": "Paris"}' cut inside a key and inside a value.
const ARG_PIECES = ['{"ci', 'ty": "Pa', 'ris"}'];
// Arguments a JavaScript client cannot echo byte for byte: JSON.parse reads them as {x: 2, big: 9007199254740992}.
export const NUMBER_ARGS_TEXT = '{"x": 2.0, "big": 9007199254740993}';
const NUMBER_ARG_PIECES = ['{"x": 2.', '0, "big": 90071992547', '40993}'];
export const NUMBER_ARGS = JSON.parse(NUMBER_ARGS_TEXT);
export const THINKING_TEXT = 'The user wants the weather; I will call the tool.';
export const SCHEMA_ANSWER = '{"city":"Paris"}';
// The parallel scenario's two calls, each with its argument pieces; the answer lists the results in order.
export const PARALLEL_ARGS = [TOOL_ARGS, { city: 'London' }];
const PARALLEL_PIECES = [ARG_PIECES, ['{"ci', 'ty": "Lon', 'don"}']];
export const RESULT_SEPARATOR = '; ';
// The calls of a tool loop of several steps (the steps and rounds scenarios), one a step, before the answer.
export const LOOP_ARGS = [TOOL_ARGS, { city: 'London' }, { city: 'Rome' }];
// A call's arguments streamed in three pieces, cut wherever they fall.
const pieces_of = (args) => {
  const text = JSON.stringify(args);
  const third = Math.floor(text.length / 3);
  return [text.slice(0, third), text.slice(third, 2 * third), text.slice(2 * third)];
};
// A tool without parameters, as the noargs scenario calls it.
export const NOARG_TOOL = 'get_time_now';
const TEXT_PIECES = ['Hello', ' from the', ' mock.'];

const ids = (prefix) => `${prefix}${randomBytes(12).toString('hex')}`;

class Refusal {
  constructor(status, body, headers = {}) {
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

// ---- helpers shared by the wires -------------------------------------------------------------------

function scenario_of(text) {
  const m = /\[scenario:([a-z-]+)\]/.exec(text ?? '');
  return m ? m[1] : 'text';
}

function send_json(res, status, body, headers = {}) {
  const bytes = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': bytes.length, ...headers });
  res.end(bytes);
}

function start_sse(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
}

// Starts a Responses-wire stream; the writer it gives numbers the events in order.
function responses_sse(res) {
  start_sse(res);
  let seq = 0;
  return (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...data })}\n\n`);
}

// A tool schema that lost what the model needs, or null when it is whole. NOARG_TOOL needs only its object type.
function schema_loss(schema, name) {
  if (schema === null || typeof schema !== 'object') return `schema ${JSON.stringify(schema)} is not an object`;
  if (name === NOARG_TOOL) return String(schema.type).toLowerCase() === 'object' ? null : `schema ${JSON.stringify(schema)} is not of type object`;
  if (typeof schema.properties?.city !== 'object') return `schema ${JSON.stringify(schema)} lost its properties`;
  if (!Array.isArray(schema.required) || !schema.required.includes('city')) return `schema ${JSON.stringify(schema)} lost its required list`;
  return null;
}

// The numbers of a replayed numbers call must arrive as they were issued, not as a JavaScript client reads them.
function check_number_replay(raw, scenario, refuse) {
  if (scenario === 'numbers' && raw.includes('9007199254740992')) refuse('the replayed tool arguments lost their numbers');
}

// Error scenarios are the same on every wire; only the body differs.
function scenario_refusal(name, bodies) {
  if (name === 'rate-limit') return new Refusal(429, bodies.rate_limit, { 'retry-after': '2' });
  if (name === 'bad-request') return new Refusal(400, bodies.bad_request);
  if (name === 'server-error') return new Refusal(500, bodies.server_error);
  return null;
}

// ---- OpenAI (Chat Completions and Responses) -------------------------------------------------------

const openai_error = (message, type, param = null, code = null) => ({ error: { message, type, param, code } });
const OPENAI_BODIES = {
  rate_limit: openai_error('Rate limit reached for requests', 'requests', null, 'rate_limit_exceeded'),
  bad_request: openai_error("Invalid value for 'temperature'.", 'invalid_request_error', 'temperature', 'invalid_value'),
  server_error: openai_error('The server had an error while processing your request.', 'server_error'),
};

function check_bearer(req) {
  const auth = req.headers.authorization ?? '';
  if (auth !== `Bearer ${MOCK_KEY}`) {
    const message = auth === '' ? "You didn't provide an API key." : 'Incorrect API key provided.';
    throw new Refusal(401, openai_error(message, 'invalid_request_error', null, auth === '' ? null : 'invalid_api_key'));
  }
}

// The service refuses an empty content list: in an assistant message (Chat Completions) or a message item (Responses).
const is_empty_list = (content) => Array.isArray(content) && content.length === 0;
const empty_content = (at, param) => new Refusal(400, openai_error(
  `Invalid '${at}.content': empty array. Expected an array with minimum length 1, but got an empty array instead.`,
  'invalid_request_error', param, 'empty_array'));

// The content part types the Chat Completions service knows, in any role; it refuses any other by its type.
const CHAT_PART_TYPES = ['text', 'image_url', 'input_audio', 'refusal', 'audio', 'file'];
const supported = (types) => `${types.slice(0, -1).map((t) => `'${t}'`).join(', ')}${types.length > 2 ? ',' : ''} and '${types.at(-1)}'`;

// An assistant message needs its content unless it calls tools, refers to its audio, or refused (in the member the
// service itself writes).
function check_chat_content(m, i) {
  const calls = (Array.isArray(m.tool_calls) && m.tool_calls.length > 0) || m.function_call != null || m.audio != null;
  const refused = typeof m.refusal === 'string' && m.refusal !== '';
  if (m.role === 'assistant' && !calls && !refused) {
    if (m.content === undefined) {
      throw new Refusal(400, openai_error(`Missing required parameter: 'messages[${i}].content'.`, 'invalid_request_error',
        `messages.[${i}].content`, 'missing_required_parameter'));
    }
    if (m.content === null) {
      throw new Refusal(400, openai_error("Invalid value for 'content': expected a string, got null.", 'invalid_request_error',
        `messages.[${i}].content`));
    }
  }
  if (!Array.isArray(m.content)) return;
  m.content.forEach((part, j) => {
    if (!CHAT_PART_TYPES.includes(part?.type)) {
      throw new Refusal(400, openai_error(`Invalid value: '${part?.type}'. Supported values are: ${supported(CHAT_PART_TYPES)}.`,
        'invalid_request_error', `messages[${i}].content[${j}].type`, 'invalid_value'));
    }
  });
}

function chat_text(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.filter((p) => p?.type === 'text').map((p) => p.text).join('');
  return '';
}

function check_chat(self, body, raw) {
  for (const tool of body.tools ?? []) {
    const loss = schema_loss(tool?.function?.parameters, tool?.function?.name);
    if (loss) throw new Refusal(400, openai_error(`Invalid schema for function '${tool?.function?.name}': ${loss}.`, 'invalid_request_error', 'tools'));
  }
  const format = body.response_format;
  if (format?.type === 'json_schema') {
    const schema = format.json_schema?.schema;
    if (typeof schema?.properties?.city !== 'object') {
      throw new Refusal(400, openai_error(`Invalid schema for response_format: ${JSON.stringify(schema)} lost its properties.`, 'invalid_request_error', 'response_format'));
    }
  }
  if (typeof body.model !== 'string' || body.model === '') {
    throw new Refusal(400, openai_error('you must provide a model parameter', 'invalid_request_error', 'model'));
  }
  if (!Array.isArray(body.messages) || body.messages.length === 0) {
    throw new Refusal(400, openai_error("Invalid 'messages': empty array.", 'invalid_request_error', 'messages'));
  }
  body.messages.forEach((m, i) => {
    if (m.role === 'assistant' && is_empty_list(m.content)) throw empty_content(`messages[${i}]`, `messages.[${i}].content`);
    check_chat_content(m, i);
    for (const call of m.tool_calls ?? []) {
      if (!self.issued.has(call.id)) {
        throw new Refusal(400, openai_error(`Invalid 'messages[${i}].tool_calls': call id '${call.id}' was never issued.`,
          'invalid_request_error', `messages.[${i}].tool_calls`));
      }
    }
    if (m.role === 'tool' && !self.issued.has(m.tool_call_id)) {
      throw new Refusal(400, openai_error(
        `Invalid parameter: 'tool_call_id' of '${m.tool_call_id}' not found in 'tool_calls' of previous message.`,
        'invalid_request_error', `messages.[${i}].tool_call_id`));
    }
  });
}

function chat_completions(self, req, res, body, raw) {
  check_bearer(req);
  check_chat(self, body, raw);
  const last = body.messages.at(-1);
  const lastUser = [...body.messages].reverse().find((m) => m.role === 'user');
  const name = scenario_of(chat_text(lastUser?.content));
  const refusal = scenario_refusal(name, OPENAI_BODIES);
  if (refusal) throw refusal;
  check_number_replay(raw, name, (message) => {
    throw new Refusal(400, openai_error(message, 'invalid_request_error', 'messages'));
  });

  const id = ids('chatcmpl-');
  const created = Math.floor(Date.now() / 1000);
  const usage = { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 };
  const calling = name === 'tool' || name === 'numbers' || name === 'reasoned';
  const wantsCall = calling && last.role !== 'tool';
  const reasoning = wantsCall && name === 'reasoned' ? { reasoning_content: THINKING_TEXT } : {};
  const callId = wantsCall ? self.issue(ids('call_')) : null;
  const argsText = name === 'numbers' ? NUMBER_ARGS_TEXT : JSON.stringify(TOOL_ARGS);
  const argPieces = name === 'numbers' ? NUMBER_ARG_PIECES : ARG_PIECES;
  const finalText = calling ? TOOL_RESULT_PREFIX + chat_text(last.content) : name === 'schema' ? SCHEMA_ANSWER : TEXT_ANSWER;

  if (!body.stream) {
    const message = wantsCall
      ? { role: 'assistant', content: null, refusal: null, ...reasoning,
          tool_calls: [{ id: callId, type: 'function', function: { name: TOOL_NAME, arguments: argsText } }] }
      : { role: 'assistant', content: finalText, refusal: null };
    send_json(res, 200, {
      id, object: 'chat.completion', created, model: body.model,
      choices: [{ index: 0, message, logprobs: null, finish_reason: wantsCall ? 'tool_calls' : 'stop' }],
      usage,
    });
    return;
  }
  start_sse(res);
  const chunk = (delta, finish_reason = null, extra = {}) =>
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model: body.model,
      choices: [{ index: 0, delta, logprobs: null, finish_reason }], ...extra })}\n\n`);
  chunk({ role: 'assistant', content: '' });
  if (wantsCall) {
    if (reasoning.reasoning_content) chunk(reasoning);
    chunk({ tool_calls: [{ index: 0, id: callId, type: 'function', function: { name: TOOL_NAME, arguments: '' } }] });
    for (const piece of argPieces) chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] });
    chunk({}, 'tool_calls');
  } else {
    const pieces = calling ? [TOOL_RESULT_PREFIX, chat_text(last.content)] : name === 'schema' ? [SCHEMA_ANSWER] : TEXT_PIECES;
    for (const piece of pieces) chunk({ content: piece });
    chunk({}, 'stop');
  }
  if (body.stream_options?.include_usage) {
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model: body.model, choices: [], usage })}\n\n`);
  }
  res.end('data: [DONE]\n\n');
}

function responses_input_text(item) {
  if (typeof item.content === 'string') return item.content;
  return (item.content ?? []).filter((p) => p?.type === 'input_text' || p?.type === 'output_text').map((p) => p.text).join('');
}

// The members each input item type takes; the service refuses any other (an item without a type is a message).
const RESPONSES_ITEM_MEMBERS = {
  message: new Set(['type', 'role', 'content', 'id', 'status', 'phase']),
  function_call: new Set(['type', 'id', 'call_id', 'name', 'arguments', 'status']),
  function_call_output: new Set(['type', 'id', 'call_id', 'output', 'status']),
  reasoning: new Set(['type', 'id', 'summary', 'content', 'encrypted_content', 'status']),
};

// The content part types of a message item; an assistant message takes only the service's own output parts.
const RESPONSES_PART_TYPES = ['input_text', 'input_image', 'output_text', 'refusal', 'input_file', 'computer_screenshot', 'summary_text'];
const RESPONSES_ASSISTANT_PART_TYPES = ['output_text', 'refusal'];

function check_message_item(item, i) {
  if (item.content === undefined) {
    throw new Refusal(400, openai_error(`Missing required parameter: 'input[${i}].content'.`, 'invalid_request_error',
      `input[${i}].content`, 'missing_required_parameter'));
  }
  if (item.content === null) {
    throw new Refusal(400, openai_error(`Invalid type for 'input[${i}].content': expected one of a string or array of input content, but got null instead.`,
      'invalid_request_error', `input[${i}].content`, 'invalid_type'));
  }
  if (!Array.isArray(item.content)) return;
  item.content.forEach((part, j) => {
    const types = !RESPONSES_PART_TYPES.includes(part?.type) ? RESPONSES_PART_TYPES
      : item.role === 'assistant' && !RESPONSES_ASSISTANT_PART_TYPES.includes(part.type) ? RESPONSES_ASSISTANT_PART_TYPES : null;
    if (types) {
      throw new Refusal(400, openai_error(`Invalid value: '${part?.type}'. Supported values are: ${supported(types)}.`,
        'invalid_request_error', `input[${i}].content[${j}]`, 'invalid_value'));
    }
  });
}

// A function_call_output's output as the model reads it: the text, or the texts of its input_text parts.
function function_output_text(output) {
  if (typeof output === 'string') return output;
  if (Array.isArray(output)) return output.filter((p) => p?.type === 'input_text').map((p) => p.text).join('\n');
  return JSON.stringify(output);
}

function responses(self, req, res, body) {
  check_bearer(req);
  if (typeof body.model !== 'string' || body.model === '') {
    throw new Refusal(400, openai_error('Missing required parameter: \'model\'.', 'invalid_request_error', 'model', 'missing_required_parameter'));
  }
  const items = typeof body.input === 'string' ? [{ type: 'message', role: 'user', content: body.input }] : body.input ?? [];
  items.forEach((item, i) => {
    const known = RESPONSES_ITEM_MEMBERS[item.type ?? 'message'];
    const unknown = known ? Object.keys(item).find((member) => !known.has(member)) : undefined;
    if (unknown !== undefined) {
      throw new Refusal(400, openai_error(`Unknown parameter: 'input[${i}].${unknown}'.`, 'invalid_request_error',
        `input[${i}].${unknown}`, 'unknown_parameter'));
    }
    if ((item.type === 'message' || item.type === undefined) && is_empty_list(item.content)) {
      throw empty_content(`input[${i}]`, `input[${i}].content`);
    }
    if (item.type === 'message' || item.type === undefined) check_message_item(item, i);
    if ((item.type === 'function_call' || item.type === 'function_call_output') && !self.issued.has(item.call_id)) {
      throw new Refusal(400, openai_error(`No tool call found for function call output with call_id ${item.call_id}.`,
        'invalid_request_error', `input[${i}]`));
    }
  });
  const lastUser = [...items].reverse().find((it) => (it.type === 'message' || it.type === undefined) && it.role === 'user');
  const name = scenario_of(lastUser ? responses_input_text(lastUser) : '');
  const refusal = scenario_refusal(name, OPENAI_BODIES);
  if (refusal) throw refusal;
  if (name === 'hidden' || name === 'rounds') return responses_reasoned(self, res, body, items, name);
  if (name === 'cut') return responses_cut(res, body);

  const last = items.at(-1);
  const wantsCall = name === 'tool' && last?.type !== 'function_call_output';
  const finalText = name === 'tool' ? TOOL_RESULT_PREFIX + function_output_text(last.output) : TEXT_ANSWER;
  const id = ids('resp_');
  const created_at = Math.floor(Date.now() / 1000);
  const usage = { input_tokens: 5, input_tokens_details: { cached_tokens: 0 }, output_tokens: 4,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 9 };
  const item = wantsCall
    ? { type: 'function_call', id: ids('fc_'), call_id: self.issue(ids('call_')), name: TOOL_NAME,
        arguments: JSON.stringify(TOOL_ARGS), status: 'completed' }
    : { type: 'message', id: ids('msg_'), status: 'completed', role: 'assistant',
        content: [{ type: 'output_text', text: finalText, annotations: [] }] };
  const response = (status, output, withUsage) => ({
    id, object: 'response', created_at, status, error: null, incomplete_details: null, instructions: null,
    model: body.model, output, parallel_tool_calls: true, tool_choice: 'auto', tools: body.tools ?? [],
    usage: withUsage ? usage : null,
  });
  if (!body.stream) {
    send_json(res, 200, response('completed', [item], true));
    return;
  }
  const event = responses_sse(res);
  event('response.created', { response: response('in_progress', [], false) });
  event('response.in_progress', { response: response('in_progress', [], false) });
  if (wantsCall) {
    event('response.output_item.added', { output_index: 0, item: { ...item, arguments: '', status: 'in_progress' } });
    for (const delta of ARG_PIECES) event('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta });
    event('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments });
  } else {
    event('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
    const part = { type: 'output_text', text: '', annotations: [] };
    event('response.content_part.added', { item_id: item.id, output_index: 0, content_index: 0, part });
    const pieces = name === 'tool' ? [TOOL_RESULT_PREFIX, finalText.slice(TOOL_RESULT_PREFIX.length)] : TEXT_PIECES;
    for (const delta of pieces) event('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta, logprobs: [] });
    event('response.output_text.done', { item_id: item.id, output_index: 0, content_index: 0, text: finalText, logprobs: [] });
    event('response.content_part.done', { item_id: item.id, output_index: 0, content_index: 0, part: item.content[0] });
  }
  event('response.output_item.done', { output_index: 0, item });
  event('response.completed', { response: response('completed', [item], true) });
  res.end();
}

// The cut scenario on the Responses wire: with `max_output_tokens` set, the answer stops at that limit as the
// service stops it: status "incomplete" with its reason, CUT_TEXT for text, and a stream that ends with
// "response.incomplete" instead of "response.completed". A request without the limit is refused, so a limit lost on
// the way shows.
export const CUT_TEXT = 'Hello from';
const CUT_PIECES = ['Hello', ' from'];

function responses_cut(res, body) {
  if (!Number.isInteger(body.max_output_tokens)) {
    throw new Refusal(400, openai_error('the cut scenario needs max_output_tokens', 'invalid_request_error', 'max_output_tokens'));
  }
  const id = ids('resp_');
  const created_at = Math.floor(Date.now() / 1000);
  const usage = { input_tokens: 5, input_tokens_details: { cached_tokens: 0 }, output_tokens: body.max_output_tokens,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 5 + body.max_output_tokens };
  const item = { type: 'message', id: ids('msg_'), status: 'incomplete', role: 'assistant',
    content: [{ type: 'output_text', text: CUT_TEXT, annotations: [] }] };
  const response = (status, output, withUsage) => ({
    id, object: 'response', created_at, status, error: null,
    incomplete_details: status === 'incomplete' ? { reason: 'max_output_tokens' } : null, instructions: null,
    model: body.model, output, max_output_tokens: body.max_output_tokens, tools: body.tools ?? [],
    usage: withUsage ? usage : null,
  });
  if (!body.stream) {
    send_json(res, 200, response('incomplete', [item], true));
    return;
  }
  const event = responses_sse(res);
  event('response.created', { response: response('in_progress', [], false) });
  event('response.in_progress', { response: response('in_progress', [], false) });
  event('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
  const part = { type: 'output_text', text: '', annotations: [] };
  event('response.content_part.added', { item_id: item.id, output_index: 0, content_index: 0, part });
  for (const delta of CUT_PIECES) event('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta, logprobs: [] });
  event('response.output_text.done', { item_id: item.id, output_index: 0, content_index: 0, text: CUT_TEXT, logprobs: [] });
  event('response.content_part.done', { item_id: item.id, output_index: 0, content_index: 0, part: item.content[0] });
  event('response.output_item.done', { output_index: 0, item });
  event('response.incomplete', { response: response('incomplete', [item], true) });
  res.end();
}

// ---- Anthropic Messages ----------------------------------------------------------------------------

const anthropic_error = (type, message) => ({ type: 'error', error: { type, message } });
const ANTHROPIC_BODIES = {
  rate_limit: anthropic_error('rate_limit_error', 'Number of request tokens has exceeded your per-minute rate limit.'),
  bad_request: anthropic_error('invalid_request_error', 'temperature: Input should be less than or equal to 1'),
  server_error: anthropic_error('api_error', 'Internal server error'),
};

function anthropic_text(content) {
  if (typeof content === 'string') return content;
  return (content ?? []).filter((b) => b?.type === 'text').map((b) => b.text).join('');
}

// A body whose `marker` string stands for raw JSON text (numbers a JavaScript value cannot hold).
function send_raw_json(res, status, body, marker, text) {
  const bytes = Buffer.from(JSON.stringify(body).replace(JSON.stringify(marker), text));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': bytes.length });
  res.end(bytes);
}

const refuse_anthropic = (message) => new Refusal(400, anthropic_error('invalid_request_error', message));
// The service's words when thinking is on and the final assistant turn with tool_use opens with another block.
const thinking_first = (i, found) => refuse_anthropic(
  `messages.${i}.content.0.type: Expected \`thinking\` or \`redacted_thinking\`, but found \`${found}\`. When \`thinking\` is enabled, a final \`assistant\` message must start with a thinking block (preceeding the lastmost set of \`tool_use\` and \`tool_result\` blocks). We recommend you include thinking blocks from previous turns. To avoid this requirement, disable \`thinking\`. Please consult our documentation at https://docs.claude.com/en/docs/build-with-claude/extended-thinking`);

// The block types a message takes, and those a tool_result's content takes; the service refuses any other by its tag.
const ANTHROPIC_BLOCK_TYPES = ['text', 'image', 'document', 'search_result', 'thinking', 'redacted_thinking', 'tool_use',
  'tool_result', 'server_tool_use', 'web_search_tool_result', 'web_fetch_tool_result', 'code_execution_tool_result',
  'bash_code_execution_tool_result', 'text_editor_code_execution_tool_result', 'tool_search_tool_result', 'container_upload',
  'mcp_tool_use', 'mcp_tool_result'];
const ANTHROPIC_RESULT_BLOCK_TYPES = ['text', 'image', 'document', 'search_result', 'tool_reference', 'browser_state'];
const unknown_tag = (at, type, tags) => refuse_anthropic(
  `${at}: Input tag '${type}' found using 'type' does not match any of the expected tags: ${tags.map((t) => `'${t}'`).join(', ')}`);

// A message's content as the service takes it: a string or a list of known blocks, never empty (but for a final
// assistant message, which the model goes on from), no empty text block; and at most a cache breakpoint beside it.
function check_anthropic_content(m, i, last) {
  if (m === null || typeof m !== 'object' || Array.isArray(m)) throw refuse_anthropic(`messages.${i}: Input should be a valid dictionary`);
  if (m.cache_control !== undefined && m.cache_control?.type !== 'ephemeral') {
    throw refuse_anthropic(`messages.${i}.cache_control.type: Input should be 'ephemeral'`);
  }
  if (m.content === undefined) throw refuse_anthropic(`messages.${i}.content: Field required`);
  if (typeof m.content !== 'string' && !Array.isArray(m.content)) throw refuse_anthropic(`messages.${i}.content: Input should be a valid list`);
  const prefill = last && m.role === 'assistant';
  if (m.content.length === 0 && !prefill) {
    throw refuse_anthropic(`messages.${i}: all messages must have non-empty content except for the optional final assistant message`);
  }
  if (!Array.isArray(m.content)) return;
  m.content.forEach((b, j) => {
    if (!ANTHROPIC_BLOCK_TYPES.includes(b?.type)) throw unknown_tag(`messages.${i}.content.${j}`, b?.type, ANTHROPIC_BLOCK_TYPES);
    if (b.type === 'text' && b.text === '' && !prefill) throw refuse_anthropic('messages: text content blocks must be non-empty');
    if (b.type !== 'tool_result' || !Array.isArray(b.content)) return;
    b.content.forEach((inner, k) => {
      if (!ANTHROPIC_RESULT_BLOCK_TYPES.includes(inner?.type)) {
        throw unknown_tag(`messages.${i}.content.${j}.tool_result.content.${k}`, inner?.type, ANTHROPIC_RESULT_BLOCK_TYPES);
      }
    });
  });
}

function messages(self, req, res, body, raw) {
  // The service takes the key as x-api-key or as a bearer token.
  const bearer = /^Bearer (.*)$/.exec(req.headers.authorization ?? '');
  const key = req.headers['x-api-key'] ?? bearer?.[1] ?? '';
  if (key !== MOCK_KEY) {
    throw new Refusal(401, anthropic_error('authentication_error', key === '' ? 'x-api-key header is required' : 'invalid x-api-key'));
  }
  if (!req.headers['anthropic-version']) {
    throw new Refusal(400, anthropic_error('invalid_request_error', 'anthropic-version: header is required'));
  }
  if (!Number.isInteger(body.max_tokens)) {
    throw new Refusal(400, anthropic_error('invalid_request_error', 'max_tokens: Field required'));
  }
  if (!Array.isArray(body.messages) || body.messages.length === 0) {
    throw new Refusal(400, anthropic_error('invalid_request_error', 'messages: Field required'));
  }
  for (const tool of body.tools ?? []) {
    const loss = schema_loss(tool?.input_schema, tool?.name);
    if (loss) throw new Refusal(400, anthropic_error('invalid_request_error', `tools.0.custom.input_schema: ${loss}`));
  }
  const lastUser = [...body.messages].reverse().find((m) => m?.role === 'user' && anthropic_text(m.content) !== '');
  const name = scenario_of(anthropic_text(lastUser?.content));
  // A conversation begun on another wire (the reasoned scenario) carries calls this wire never issued, under ids of
  // the service's form.
  const foreignCalls = body.messages.some((m) => m?.role === 'user' && scenario_of(anthropic_text(m.content)) === 'reasoned');
  const thinkingOn = body.thinking?.type === 'enabled' || body.thinking?.type === 'adaptive';
  const tool_use_ids = (m) => (m?.role === 'assistant' && Array.isArray(m.content)
    ? m.content.filter((b) => b?.type === 'tool_use').map((b) => b.id) : []);
  const holds_results = (m) => m?.role === 'user' && Array.isArray(m.content) && m.content.some((b) => b?.type === 'tool_result');
  // The tool loop the conversation ends in: assistant turns with calls, each answered by the next message, back to the
  // turn that began it. Thinking is judged by that first turn (without interleaved thinking, later steps have none).
  let loopStart = -1;
  for (let end = body.messages.length; end >= 2 && holds_results(body.messages[end - 1]) && tool_use_ids(body.messages[end - 2]).length > 0; end -= 2) {
    loopStart = end - 2;
  }
  body.messages.forEach((m, i) => {
    // A message takes its role and content (and a cache breakpoint), nothing else.
    const extra = Object.keys(m ?? {}).find((member) => member !== 'role' && member !== 'content' && member !== 'cache_control');
    if (extra !== undefined) throw refuse_anthropic(`messages.${i}.${extra}: Extra inputs are not permitted`);
    check_anthropic_content(m, i, i === body.messages.length - 1);
    if (!Array.isArray(m.content)) return;
    // With thinking on, an assistant turn that called a tool must start with the very thinking block it was given.
    const signedCall = m.role === 'assistant' ? m.content.find((b) => b?.type === 'tool_use' && self.thinking.has(b.id)) : undefined;
    if (signedCall) {
      const first = m.content[0];
      if (first?.type !== 'thinking') throw thinking_first(i, first?.type);
      const issued = self.thinking.get(signedCall.id);
      if (first.signature !== issued.signature || first.thinking !== issued.thinking) {
        throw new Refusal(400, anthropic_error('invalid_request_error', `messages.${i}.content.0: Invalid \`signature\` in \`thinking\` block`));
      }
    }
    // Thinking on: the turn that began the open tool loop opens with a thinking block, whoever issued its calls.
    const opening = m.content[0]?.type;
    if (thinkingOn && i === loopStart && opening !== 'thinking' && opening !== 'redacted_thinking') {
      throw thinking_first(i, opening);
    }
    // Every call of an assistant turn is answered in the very next message.
    const next = body.messages[i + 1];
    const answered = new Set(next?.role === 'user' && Array.isArray(next.content)
      ? next.content.filter((b) => b?.type === 'tool_result').map((b) => b.tool_use_id) : []);
    const unanswered = tool_use_ids(m).filter((id) => !answered.has(id));
    if (unanswered.length > 0) {
      throw refuse_anthropic(`messages.${i}: \`tool_use\` ids were found without \`tool_result\` blocks immediately after: ${unanswered.join(', ')}. Each \`tool_use\` block must have a corresponding \`tool_result\` block in the next message.`);
    }
    const previous = new Set(tool_use_ids(body.messages[i - 1]));
    m.content.forEach((b, j) => {
      if (b?.type === 'tool_use' && !/^[a-zA-Z0-9_-]+$/.test(b.id)) {
        throw refuse_anthropic(`messages.${i}.content.${j}.tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'`);
      }
      if (b?.type === 'tool_use' && !self.issued.has(b.id) && !foreignCalls) {
        throw new Refusal(400, anthropic_error('invalid_request_error', `messages.${i}.content.${j}: tool_use id \`${b.id}\` was never issued`));
      }
      if (b?.type === 'tool_use' && (b.input === null || typeof b.input !== 'object' || Array.isArray(b.input))) {
        throw refuse_anthropic(`messages.${i}.content.${j}.tool_use.input: Input should be a valid dictionary`);
      }
      if (b?.type === 'tool_result' && ((!self.issued.has(b.tool_use_id) && !foreignCalls) || !previous.has(b.tool_use_id))) {
        throw new Refusal(400, anthropic_error('invalid_request_error',
          `messages.${i}.content.${j}: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${b.tool_use_id}. Each \`tool_result\` block must have a corresponding \`tool_use\` block in the previous message.`));
      }
    });
  });
  const refusal = scenario_refusal(name, ANTHROPIC_BODIES);
  if (refusal) throw refusal;

  check_number_replay(raw, name, (message) => {
    throw new Refusal(400, anthropic_error('invalid_request_error', message));
  });
  if (name === 'hidden') return messages_hidden(self, res, body);
  if (name === 'steps' && !thinkingOn) throw refuse_anthropic(`the steps scenario needs thinking on; thinking was ${JSON.stringify(body.thinking)}`);

  const last = body.messages.at(-1);
  // The steps scenario answers once every step of its loop has its result, and reads them all.
  const step = loopStart < 0 ? 0 : (body.messages.length - loopStart) / 2;
  const answered = name === 'steps' ? body.messages.slice(loopStart < 0 ? body.messages.length : loopStart) : [last];
  const results = answered.flatMap((m) => (m.role === 'user' && Array.isArray(m.content) ? m.content.filter((b) => b?.type === 'tool_result') : []));
  const calling = ['tool', 'signed', 'numbers', 'reasoned', 'parallel', 'noargs', 'steps'].includes(name);
  const wantsCall = calling && (name === 'steps' ? step < LOOP_ARGS.length : results.length === 0);
  if (wantsCall && name === 'noargs' && !(body.tools ?? []).some((t) => t?.name === NOARG_TOOL)) {
    throw refuse_anthropic(`the noargs scenario needs the ${NOARG_TOOL} tool; tools were ${JSON.stringify(body.tools)}`);
  }
  const resultText = results.map((r) => (typeof r.content === 'string' ? r.content : anthropic_text(r.content))).join(RESULT_SEPARATOR);
  const finalText = calling ? TOOL_RESULT_PREFIX + resultText : TEXT_ANSWER;
  const id = ids('msg_');
  // Each call: its input, the pieces that input streams in, and its tool.
  const calls = !wantsCall ? []
    : name === 'parallel' ? PARALLEL_ARGS.map((input, k) => [input, PARALLEL_PIECES[k], TOOL_NAME])
    : name === 'noargs' ? [[{}, [''], NOARG_TOOL]]
    : name === 'steps' ? [[LOOP_ARGS[step], pieces_of(LOOP_ARGS[step]), TOOL_NAME]]
    : name === 'numbers' ? [['@number-args@', NUMBER_ARG_PIECES, TOOL_NAME]] : [[TOOL_ARGS, ARG_PIECES, TOOL_NAME]];
  const pieces = new Map();
  const callBlocks = calls.map(([input, argPieces, tool]) => {
    const block = { type: 'tool_use', id: self.issue(ids('toolu_')), name: tool, input };
    pieces.set(block, argPieces);
    return block;
  });
  // Signed thinking before the call; in a loop of steps only the first step thinks, as without interleaved thinking.
  const thinks = name === 'signed' || (name === 'steps' && step === 0);
  const thinking = wantsCall && thinks ? { type: 'thinking', thinking: THINKING_TEXT, signature: randomBytes(32).toString('base64') } : null;
  if (thinking) self.thinking.set(callBlocks[0].id, thinking);
  const blocks = [...(thinking ? [thinking] : []), ...(wantsCall ? callBlocks : [{ type: 'text', text: finalText }])];
  const stop_reason = wantsCall ? 'tool_use' : 'end_turn';
  if (!body.stream) {
    send_raw_json(res, 200, { id, type: 'message', role: 'assistant', model: body.model, content: blocks, stop_reason,
      stop_sequence: null, usage: { input_tokens: 5, output_tokens: 4 } }, '@number-args@', NUMBER_ARGS_TEXT);
    return;
  }
  start_sse(res);
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event('message_start', { message: { id, type: 'message', role: 'assistant', model: body.model, content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } } });
  let pinged = false;
  blocks.forEach((block, index) => {
    if (block.type === 'thinking') {
      event('content_block_start', { index, content_block: { type: 'thinking', thinking: '', signature: '' } });
      event('content_block_delta', { index, delta: { type: 'thinking_delta', thinking: THINKING_TEXT } });
      event('content_block_delta', { index, delta: { type: 'signature_delta', signature: block.signature } });
      event('content_block_stop', { index });
      return;
    }
    // A call opens with an empty input and streams its JSON (a call without arguments: one empty piece).
    event('content_block_start', { index, content_block: block.type === 'tool_use' ? { ...block, input: {} } : { type: 'text', text: '' } });
    if (!pinged) event('ping', {});
    pinged = true;
    if (block.type === 'tool_use') {
      for (const partial_json of pieces.get(block)) event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json } });
    } else {
      const texts = calling ? [TOOL_RESULT_PREFIX, resultText] : TEXT_PIECES;
      for (const text of texts) event('content_block_delta', { index, delta: { type: 'text_delta', text } });
    }
    event('content_block_stop', { index });
  });
  event('message_delta', { delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: 4 } });
  event('message_stop', {});
  res.end();
}

// ---- reasoning without text (scenario hidden) ------------------------------------------------------

function messages_hidden(self, res, body) {
  const refuse = (message) => new Refusal(400, anthropic_error('invalid_request_error', message));
  if (body.thinking?.type !== 'enabled' && body.thinking?.type !== 'adaptive') {
    throw refuse(`the hidden scenario needs thinking on; thinking was ${JSON.stringify(body.thinking)}`);
  }
  const issued = self.hidden;
  body.messages.forEach((m, i) => {
    if (m.role !== 'assistant' || !Array.isArray(m.content)) return;
    const call = m.content.find((b) => b?.type === 'tool_use' && issued.has(b.id));
    if (!call) return;
    // With thinking on, the turn that carries the call must start with the block it was given, unchanged.
    const first = m.content[0];
    if (first?.type !== 'redacted_thinking') throw thinking_first(i, first?.type);
    if (first.data !== issued.get(call.id).data) throw refuse(`messages.${i}.content.0: Invalid \`data\` in \`redacted_thinking\` block`);
  });
  const last = body.messages.at(-1);
  const result = Array.isArray(last.content) ? last.content.find((b) => b?.type === 'tool_result') : undefined;
  const id = ids('msg_');
  let blocks;
  if (result) {
    const resultText = typeof result.content === 'string' ? result.content : anthropic_text(result.content);
    blocks = [{ type: 'text', text: TOOL_RESULT_PREFIX + resultText }];
  } else {
    const call = { type: 'tool_use', id: self.issue(ids('toolu_')), name: TOOL_NAME, input: TOOL_ARGS };
    const redacted = { type: 'redacted_thinking', data: randomBytes(48).toString('base64') };
    issued.set(call.id, redacted);
    blocks = [redacted, call];
  }
  const stop_reason = result ? 'end_turn' : 'tool_use';
  const usage = { input_tokens: 5, output_tokens: 4 };
  if (!body.stream) {
    send_json(res, 200, { id, type: 'message', role: 'assistant', model: body.model, content: blocks, stop_reason, stop_sequence: null, usage });
    return;
  }
  start_sse(res);
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event('message_start', { message: { id, type: 'message', role: 'assistant', model: body.model, content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } } });
  blocks.forEach((block, index) => {
    // A redacted block comes whole in its start event; the others stream their content.
    const empty = block.type === 'tool_use' ? { ...block, input: {} } : block.type === 'text' ? { ...block, text: '' } : block;
    event('content_block_start', { index, content_block: empty });
    if (block.type === 'tool_use') {
      for (const partial_json of ARG_PIECES) event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json } });
    }
    if (block.type === 'text') event('content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
    event('content_block_stop', { index });
  });
  event('message_delta', { delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: 4 } });
  event('message_stop', {});
  res.end();
}

// The hidden scenario (one call after reasoning without text) and the rounds scenario (a call after summarised
// reasoning in each of LOOP_ARGS.length rounds, then the answer): each issued reasoning item must come back, with its
// encrypted content, before its call.
function responses_reasoned(self, res, body, items, name) {
  const refuse = (message, param = null) => new Refusal(400, openai_error(message, 'invalid_request_error', param));
  if (typeof body.reasoning?.effort !== 'string') {
    throw refuse(`the ${name} scenario needs reasoning on; reasoning was ${JSON.stringify(body.reasoning)}`, 'reasoning');
  }
  if (!(body.include ?? []).includes('reasoning.encrypted_content')) {
    throw refuse(`the ${name} scenario needs include ["reasoning.encrypted_content"] (store is off)`, 'include');
  }
  const issued = self.hidden;
  items.forEach((item, i) => {
    if (item.type !== 'function_call' || !issued.has(item.call_id)) return;
    // Without the stored response, the call's reasoning goes back in the input before the call, in the same turn
    // (no user message or tool output between them).
    let at = i - 1;
    while (at >= 0 && items[at].type !== 'reasoning' && items[at].role !== 'user' && items[at].type !== 'function_call_output') at -= 1;
    const reasoning = issued.get(item.call_id);
    if (items[at]?.type !== 'reasoning' || items[at].encrypted_content !== reasoning.encrypted_content) {
      throw refuse(`Item '${item.id ?? item.call_id}' of type 'function_call' was provided without its required 'reasoning' item: '${reasoning.id}'.`, `input[${i}]`);
    }
  });
  const last = items.at(-1);
  // The tool outputs of this turn, since its user message.
  const outputs = items.slice(items.findLastIndex((it) => it.role === 'user') + 1).filter((it) => it.type === 'function_call_output');
  const answering = name === 'rounds' ? outputs.length >= LOOP_ARGS.length : last?.type === 'function_call_output';
  const id = ids('resp_');
  const created_at = Math.floor(Date.now() / 1000);
  const usage = { input_tokens: 5, input_tokens_details: { cached_tokens: 0 }, output_tokens: 4,
    output_tokens_details: { reasoning_tokens: 2 }, total_tokens: 9 };
  const pieces = new Map();
  let output;
  if (answering) {
    const read = name === 'rounds' ? outputs : [last];
    const text = TOOL_RESULT_PREFIX + read.map((o) => function_output_text(o.output)).join(RESULT_SEPARATOR);
    output = [{ type: 'message', id: ids('msg_'), status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text, annotations: [] }] }];
  } else {
    const summary = name === 'rounds' ? [{ type: 'summary_text', text: THINKING_TEXT }] : [];
    const reasoning = { type: 'reasoning', id: ids('rs_'), summary, encrypted_content: randomBytes(48).toString('base64') };
    const args = name === 'rounds' ? LOOP_ARGS[outputs.length] : TOOL_ARGS;
    const call = { type: 'function_call', id: ids('fc_'), call_id: self.issue(ids('call_')), name: TOOL_NAME,
      arguments: JSON.stringify(args), status: 'completed' };
    pieces.set(call, name === 'rounds' ? pieces_of(args) : ARG_PIECES);
    issued.set(call.call_id, reasoning);
    output = [reasoning, call];
  }
  const response = (status, out, withUsage) => ({
    id, object: 'response', created_at, status, error: null, incomplete_details: null, instructions: null,
    model: body.model, output: out, parallel_tool_calls: true, tool_choice: 'auto', tools: body.tools ?? [],
    usage: withUsage ? usage : null,
  });
  if (!body.stream) {
    send_json(res, 200, response('completed', output, true));
    return;
  }
  const event = responses_sse(res);
  event('response.created', { response: response('in_progress', [], false) });
  event('response.in_progress', { response: response('in_progress', [], false) });
  output.forEach((item, output_index) => {
    if (item.type === 'function_call') {
      event('response.output_item.added', { output_index, item: { ...item, arguments: '', status: 'in_progress' } });
      for (const delta of pieces.get(item)) event('response.function_call_arguments.delta', { item_id: item.id, output_index, delta });
      event('response.function_call_arguments.done', { item_id: item.id, output_index, arguments: item.arguments });
    } else if (item.type === 'message') {
      event('response.output_item.added', { output_index, item: { ...item, status: 'in_progress', content: [] } });
      const part = item.content[0];
      event('response.content_part.added', { item_id: item.id, output_index, content_index: 0, part: { ...part, text: '' } });
      event('response.output_text.delta', { item_id: item.id, output_index, content_index: 0, delta: part.text, logprobs: [] });
      event('response.output_text.done', { item_id: item.id, output_index, content_index: 0, text: part.text, logprobs: [] });
      event('response.content_part.done', { item_id: item.id, output_index, content_index: 0, part });
    } else if (item.summary.length > 0) {
      // A summary streams part by part; the encrypted content comes with the finished item.
      event('response.output_item.added', { output_index, item: { type: 'reasoning', id: item.id, summary: [] } });
      item.summary.forEach((part, summary_index) => {
        const at = { item_id: item.id, output_index, summary_index };
        event('response.reasoning_summary_part.added', { ...at, part: { ...part, text: '' } });
        event('response.reasoning_summary_text.delta', { ...at, delta: part.text });
        event('response.reasoning_summary_text.done', { ...at, text: part.text });
        event('response.reasoning_summary_part.done', { ...at, part });
      });
    } else {
      event('response.output_item.added', { output_index, item });
    }
    event('response.output_item.done', { output_index, item });
  });
  event('response.completed', { response: response('completed', output, true) });
  res.end();
}

// ---- Gemini generateContent ------------------------------------------------------------------------

const gemini_error = (code, status, message) => ({ error: { code, message, status } });
const GEMINI_BODIES = {
  rate_limit: gemini_error(429, 'RESOURCE_EXHAUSTED', 'Resource has been exhausted (e.g. check quota).'),
  bad_request: gemini_error(400, 'INVALID_ARGUMENT', 'Invalid value at \'generation_config.temperature\' (TYPE_FLOAT), "hot"'),
  server_error: gemini_error(500, 'INTERNAL', 'An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting'),
};

// The fields of the service's Schema object; it refuses any other name, as its JSON reader does.
const GEMINI_SCHEMA_FIELDS = new Set(['type', 'format', 'title', 'description', 'nullable', 'enum', 'maxItems', 'minItems',
  'properties', 'required', 'minProperties', 'maxProperties', 'minLength', 'maxLength', 'pattern', 'example', 'anyOf',
  'propertyOrdering', 'default', 'items', 'minimum', 'maximum']);

function check_gemini_schema(schema, path) {
  if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', `Invalid value at '${path}': a Schema object is required`));
  }
  for (const [name, value] of Object.entries(schema)) {
    if (!GEMINI_SCHEMA_FIELDS.has(name)) {
      throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT',
        `Invalid JSON payload received. Unknown name "${name}" at '${path}': Cannot find field.`));
    }
    if (name === 'properties') for (const [key, child] of Object.entries(value)) check_gemini_schema(child, `${path}.properties[${key}].value`);
    if (name === 'items') check_gemini_schema(value, `${path}.items`);
    if (name === 'anyOf') value.forEach((child, i) => check_gemini_schema(child, `${path}.any_of[${i}]`));
  }
}

// Whether the schema asks for the structured answer: its two members with their types (either case).
function asks_structured_answer(schema) {
  const type = (s) => String(s?.type ?? '').toLowerCase();
  const props = schema?.properties ?? {};
  return type(schema) === 'object' && type(props.city) === 'string' && type(props.temperature) === 'integer' &&
    Object.keys(props).length === 2;
}

// A call's key for its signature: members in name order, as a gateway may reorder them.
const sorted = (value) => (value === null || typeof value !== 'object' || Array.isArray(value) ? value
  : Object.fromEntries(Object.keys(value).sort().map((k) => [k, sorted(value[k])])));
const call_key = (name, args) => JSON.stringify([name, sorted(args ?? {})]);

// The fields of the service's Part (it reads each by its JSON name or its proto name) and those that hold its data, of
// which a part has one.
const GEMINI_DATA_FIELDS = ['text', 'inlineData', 'fileData', 'functionCall', 'functionResponse', 'executableCode',
  'codeExecutionResult', 'toolCall', 'toolResponse'];
const GEMINI_PART_FIELDS = [...GEMINI_DATA_FIELDS, 'thought', 'thoughtSignature', 'videoMetadata', 'partMetadata',
  'mediaResolution', 'audioTranscription', 'mediaProcessing', 'speechMetadata', 'documentMetadata', 'spreadsheetMetadata',
  'audioMetadata'];
const proto_name = (name) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const GEMINI_PART_NAMES = new Set([...GEMINI_PART_FIELDS, ...GEMINI_PART_FIELDS.map(proto_name)]);
const GEMINI_DATA_NAMES = [...GEMINI_DATA_FIELDS, ...GEMINI_DATA_FIELDS.map(proto_name)];

// Every content has parts, and every part is one of the service's kinds.
function check_gemini_parts(content, i) {
  if (!Array.isArray(content?.parts) || content.parts.length === 0) {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.contents[${i}].parts: contents.parts must not be empty.\n`));
  }
  content.parts.forEach((p, j) => {
    const unknown = Object.keys(p ?? {}).find((name) => !GEMINI_PART_NAMES.has(name));
    if (unknown !== undefined) {
      throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT',
        `Invalid JSON payload received. Unknown name "${unknown}" at 'contents[${i}].parts[${j}]': Cannot find field.`));
    }
    if (!GEMINI_DATA_NAMES.some((name) => p?.[name] !== undefined && p?.[name] !== null)) {
      throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT',
        `* GenerateContentRequest.contents[${i}].parts[${j}].data: required oneof field 'data' must have one initialized field`));
    }
  });
}

const gemini_text = (content) => (content?.parts ?? []).filter((p) => typeof p.text === 'string' && !p.thought).map((p) => p.text).join('');

function generate_content(self, req, res, body, model, stream, raw) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const key = req.headers['x-goog-api-key'] ?? url.searchParams.get('key') ?? '';
  if (key === '') {
    throw new Refusal(403, gemini_error(403, 'PERMISSION_DENIED',
      'Method doesn\'t allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.'));
  }
  if (key !== MOCK_KEY) throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', 'API key not valid. Please pass a valid API key.'));
  if (stream && url.searchParams.get('alt') !== 'sse') {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', 'This mock streams only with alt=sse.'));
  }
  if (!Array.isArray(body.contents) || body.contents.length === 0) {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', '* GenerateContentRequest.contents: contents is not specified'));
  }
  for (const tool of body.tools ?? []) {
    for (const declaration of tool.functionDeclarations ?? []) {
      const loss = schema_loss(declaration.parametersJsonSchema ?? declaration.parameters, declaration.name);
      if (loss) throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.tools[0].function_declarations[0].parameters: ${loss}`));
    }
  }
  const generation = body.generationConfig ?? {};
  const responseSchema = generation.responseJsonSchema ?? generation.responseSchema;
  if (responseSchema !== undefined && typeof responseSchema?.properties?.city !== 'object') {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.generation_config.response_schema: ${JSON.stringify(responseSchema)} lost its properties`));
  }
  const signed = /gemini-3/.test(model);
  body.contents.forEach((c, i) => {
    check_gemini_parts(c, i);
    (c.parts ?? []).forEach((p, j) => {
      if (p.functionCall) {
        const issued = self.signatures.get(call_key(p.functionCall.name, p.functionCall.args));
        if (signed && (issued === undefined || !issued.has(p.thoughtSignature))) {
          throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT',
            `Function call is missing a thought_signature in functionCall parts. This is required for tools to work correctly, and missing thought_signature may lead to degraded model performance. Additional data, function call \`default_api:${p.functionCall.name}\` , position ${i + 1}. Please refer to https://ai.google.dev/gemini-api/docs/thought-signatures for more details.`));
        }
      }
      if (p.functionResponse && !self.called.has(p.functionResponse.name)) {
        throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT',
          `* GenerateContentRequest.contents[${i}].parts[${j}].function_response.name: no function call named ${p.functionResponse.name} was issued`));
      }
    });
  });
  const lastUser = [...body.contents].reverse().find((c) => (c.role ?? 'user') === 'user' && gemini_text(c) !== '');
  const name = scenario_of(gemini_text(lastUser));
  const refusal = scenario_refusal(name, GEMINI_BODIES);
  if (refusal) throw refusal;

  check_number_replay(raw, name, (message) => {
    throw new Refusal(400, gemini_error(400, 'INVALID_ARGUMENT', message));
  });

  const lastParts = body.contents.at(-1).parts ?? [];
  const response = lastParts.find((p) => p.functionResponse)?.functionResponse;
  const calling = name === 'tool' || name === 'signed' || name === 'numbers';
  const wantsCall = calling && !response;
  const resultText = response ? (typeof response.response?.result === 'string' ? response.response.result : JSON.stringify(response.response)) : '';
  const usageMetadata = { promptTokenCount: 5, candidatesTokenCount: 4, totalTokenCount: 9 };
  const responseId = ids('');
  const candidate = (parts, finishReason) => ({ content: { role: 'model', parts }, ...(finishReason ? { finishReason } : {}), index: 0 });
  if (generation.responseSchema !== undefined) check_gemini_schema(generation.responseSchema, 'generation_config.response_schema');
  let parts;
  if (name === 'structured') {
    // Without the schema the model answers in prose, as the service's models do.
    const json = generation.responseMimeType === 'application/json' && asks_structured_answer(generation.responseSchema);
    const text = json ? JSON.stringify(STRUCTURED_ANSWER) : 'It is 21 degrees in Paris.';
    parts = stream ? [[{ text: text.slice(0, 9) }], [{ text: text.slice(9) }]] : [[{ text }]];
  } else if (wantsCall) {
    const args = name === 'numbers' ? NUMBER_ARGS : TOOL_ARGS;
    const call = { functionCall: { name: TOOL_NAME, args: name === 'numbers' ? '@number-args@' : args } };
    if (signed) {
      call.thoughtSignature = randomBytes(24).toString('base64');
      // Every signature issued for the call stays good: concurrent requests each send back their own.
      const key = call_key(TOOL_NAME, args);
      if (!self.signatures.has(key)) self.signatures.set(key, new Set());
      self.signatures.get(key).add(call.thoughtSignature);
    }
    self.called.add(TOOL_NAME);
    // Signed thinking comes as a thought summary before the signed call.
    parts = name === 'signed' ? [[{ text: THINKING_TEXT, thought: true }], [call]] : [[call]];
    if (!stream) parts = [parts.flat()];
  } else {
    const pieces = calling ? [TOOL_RESULT_PREFIX, resultText] : name === 'schema' ? [SCHEMA_ANSWER] : TEXT_PIECES;
    parts = stream ? pieces.map((text) => [{ text }]) : [[{ text: pieces.join('') }]];
  }
  const text_of = (value) => JSON.stringify(value).replace(JSON.stringify('@number-args@'), NUMBER_ARGS_TEXT);
  if (!stream) {
    const bytes = Buffer.from(text_of({ candidates: [candidate(parts[0], 'STOP')], usageMetadata, modelVersion: model, responseId }));
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': bytes.length });
    res.end(bytes);
    return;
  }
  start_sse(res);
  parts.forEach((p, i) => {
    const last = i === parts.length - 1;
    const chunk = { candidates: [candidate(p, last ? 'STOP' : null)], ...(last ? { usageMetadata } : {}), modelVersion: model, responseId };
    res.write(`data: ${text_of(chunk)}\r\n\r\n`);
  });
  res.end();
}

// ---- the server ------------------------------------------------------------------------------------

const WRONG_JSON = {
  openai: () => openai_error('We could not parse the JSON body of your request.', 'invalid_request_error'),
  anthropic: () => anthropic_error('invalid_request_error', 'Invalid JSON in request body'),
  gemini: () => gemini_error(400, 'INVALID_ARGUMENT', 'Invalid JSON payload received.'),
};

export class MockUpstream {
  constructor() {
    this.issued = new Set();     // tool call ids handed out (OpenAI and Anthropic)
    this.called = new Set();     // Gemini function names called
    this.signatures = new Map(); // Gemini call -> every thought signature issued for it
    this.thinking = new Map();   // Anthropic tool_use id -> the signed thinking block issued before it
    this.hidden = new Map();     // hidden- and rounds-scenario call id -> the reasoning item issued before it
    this.seen = [];              // requests, newest last, for failure reports
    this.received = 0;           // requests since the start (seen keeps only the last 64)
    this.server = http.createServer((req, res) => this.#handle(req, res));
  }

  issue(id) {
    this.issued.add(id);
    return id;
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // The last request that reached a path ending in `suffix`, for a failing lane's report.
  last_seen(suffix = '') {
    return [...this.seen].reverse().find((r) => r.path.includes(suffix));
  }

  #handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      this.seen.push({ method: req.method, path, headers: { ...req.headers }, body: raw });
      this.received += 1;
      if (this.seen.length > 64) this.seen.shift();
      let wire = null;
      let route = null;
      const gm = /\/models\/([^/:]+):(generateContent|streamGenerateContent)$/.exec(path);
      if (req.method === 'POST' && path.endsWith('/chat/completions')) [wire, route] = ['openai', (b) => chat_completions(this, req, res, b, raw)];
      else if (req.method === 'POST' && path.endsWith('/responses')) [wire, route] = ['openai', (b) => responses(this, req, res, b)];
      else if (req.method === 'POST' && path.endsWith('/messages')) [wire, route] = ['anthropic', (b) => messages(this, req, res, b, raw)];
      else if (req.method === 'POST' && gm) {
        [wire, route] = ['gemini', (b) => generate_content(this, req, res, b, decodeURIComponent(gm[1]), gm[2] === 'streamGenerateContent', raw)];
      }
      if (!route) {
        send_json(res, 404, { error: { message: `no route for ${req.method} ${path}`, type: 'not_found' } });
        return;
      }
      try {
        let body;
        try {
          body = JSON.parse(raw);
        } catch {
          throw new Refusal(400, WRONG_JSON[wire]());
        }
        if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Refusal(400, WRONG_JSON[wire]());
        route(body);
      } catch (e) {
        if (!(e instanceof Refusal)) {
          send_json(res, 500, { error: { message: `mock failed: ${e.stack}`, type: 'mock_error' } });
          return;
        }
        send_json(res, e.status, e.body, e.headers);
      }
    });
  }
}

// The messages of the scripted error answers, per wire, for clients to check what reached them.
export const ERROR_MESSAGES = Object.fromEntries(Object.entries({ openai: OPENAI_BODIES, anthropic: ANTHROPIC_BODIES, gemini: GEMINI_BODIES })
  .map(([wire, bodies]) => [wire, Object.fromEntries(Object.entries(bodies).map(([k, b]) => [k, b.error.message]))]));
