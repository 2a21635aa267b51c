// The secret mask on 64 KiB texts made to cost (long runs of backslashes, near starts of a key, escapes throughout,
// near spellings of a key escaped once) beside a plain text of the same length, with 1, 10 and 50 keys of three
// kinds (plain; holding "/", "+" and '"'; holding "\\" as well), and beside the mask's two earlier versions on the
// same texts: each crafted text within 2x the plain one of the same keys, and none far above the earlier versions'
// cost.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/secret_mask_before.hpp"
#include "gateway/secret_mask.hpp"

namespace {

namespace gateway = corvane::gateway;
using corvane::bench::mask_before::Masks;

constexpr std::size_t kLength = 64 * 1024;

enum Keys { kPlainKeys, kSlashKeys, kBackslashKeys };

std::string key(int i, Keys kind = kPlainKeys) {
  switch (kind) {
    case kPlainKeys: break;
    case kSlashKeys: return "sk-bench" + std::to_string(i) + "/Q7f2+Lm9\"XkP4rT8/vW1zY6bN3cJ5hG0dE";
    case kBackslashKeys: return "sk-bench" + std::to_string(i) + "\\Q7f2/Lm9+XkP4\"rT8vW1zY6bN3cJ5hG0dE";
  }
  return "sk-bench" + std::to_string(i) + "-Q7f2Lm9XkP4rT8vW1zY6bN3cJ5hG0dE";
}

// Text as a JSON writer puts it in a string.
std::string escaped_once(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string filler(std::size_t length) {
  static const std::string words = "the upstream answered with an error about the request it was sent ";
  std::string text;
  while (text.size() < length) text += words;
  text.resize(length);
  return text;
}

std::string run_then(std::size_t run, std::string rest) {
  std::string text(run, '\\');
  text += rest;
  text.resize(kLength, ' ');
  return text;
}

std::string json_escapes() {
  static const char* escapes[] = {R"(\")", R"(\n)", R"(\\)", R"(\u00e9)", R"(\/)"};
  std::string text;
  for (int i = 0; text.size() < kLength; ++i) {
    text += filler(38);
    text += escapes[i % 5];
  }
  text.resize(kLength, ' ');
  return text;
}

std::string doubling_runs() {
  std::string text;
  for (std::size_t run = 1; run <= (1u << 14); run *= 2) {
    text += std::string(run, '\\');
    text += "sk-b text after a run";
  }
  text += filler(kLength > text.size() ? kLength - text.size() : 0);
  text.resize(kLength, ' ');
  return text;
}

std::string near_starts(Keys kind) {
  const std::string k = key(0, kind);
  std::string starts;
  for (std::size_t cut = 1; starts.size() < kLength / 2; cut = cut % (k.size() - 1) + 1) {
    starts += k.substr(0, cut);
    starts += cut % 2 == 0 ? R"(\\)" : " ";
  }
  return run_then(kLength / 2, starts);
}

// Prefixes of the first key, each escaped as a JSON writer escapes it (every one of them a near spelling one
// level down), then a space: near starts throughout the text.
std::string near_spellings(Keys kind) {
  const std::string k = key(0, kind);
  std::string text;
  for (std::size_t cut = 1; text.size() < kLength; cut = cut % (k.size() - 1) + 1) {
    text += escaped_once(k.substr(0, cut));
    text += ' ';
  }
  text.resize(kLength, ' ');
  return text;
}

enum Case { kPlain, kJsonEscapes, kBackslashes, kRunThenText, kDoublingRuns, kRunThenNearStarts, kNearSpellings };

const std::string& text_of(Case c, Keys kind) {
  static const std::vector<std::vector<std::string>> texts = [] {
    std::vector<std::vector<std::string>> made;
    for (const Keys k : {kPlainKeys, kSlashKeys, kBackslashKeys}) {
      made.push_back({filler(kLength), json_escapes(), std::string(kLength, '\\'),
                      run_then(kLength / 2, filler(kLength / 2)), doubling_runs(), near_starts(k),
                      near_spellings(k)});
    }
    return made;
  }();
  return texts[kind][c];
}

struct Lists {
  gateway::SecretMask now;
  Masks before;
};

// The first `keys` keys of a kind, in the mask and in its earlier versions; each list made when first measured.
const Lists& lists(int keys, Keys kind) {
  static std::array<std::unique_ptr<Lists>, 3 * 51> made;
  auto& list = made[static_cast<std::size_t>(kind) * 51 + static_cast<std::size_t>(keys)];
  if (!list) {
    list = std::make_unique<Lists>();
    for (int i = 0; i < keys; ++i) {
      list->now.remember(key(i, kind));
      list->before.add(key(i, kind));
    }
  }
  return *list;
}

enum Which { kNow, kPrevious, kClosedForm };

void BM_Mask(benchmark::State& state, Which which, Case c, int keys, Keys kind) {
  const std::string& text = text_of(c, kind);
  const Lists& list = lists(keys, kind);
  for (auto _ : state) {
    std::string out = which == kNow ? list.now.mask(text)
                                    : which == kPrevious ? list.before.previous(text) : list.before.current(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

[[maybe_unused]] const bool registered = [] {
  static const char* cases[] = {"plain", "json_escapes", "backslashes", "run_then_text", "doubling_runs",
                                "run_then_near_starts", "near_spellings"};
  static const char* whiches[] = {"mask", "previous", "closed_form"};
  static const char* kinds[] = {"plain_keys", "slash_keys", "backslash_keys"};
  for (int kind = kPlainKeys; kind <= kBackslashKeys; ++kind) {
    for (const int keys : {1, 10, 50}) {
      for (int c = kPlain; c <= kNearSpellings; ++c) {
        // The earliest version costs seconds a text with many keys: it is measured with one.
        for (int w = kNow; w <= (keys == 1 ? kClosedForm : kPrevious); ++w) {
          const std::string name = std::string("BM_Mask/") + kinds[kind] + "/" + cases[c] + "/keys:" +
                                   std::to_string(keys) + "/" + whiches[w];
          benchmark::RegisterBenchmark(name.c_str(), BM_Mask, static_cast<Which>(w), static_cast<Case>(c), keys,
                                       static_cast<Keys>(kind))
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
