// The secret mask on 64 KiB texts made to cost (long runs of backslashes, near starts of a key, escapes throughout)
// beside a plain text of the same length, with 1, 10 and 50 keys, and beside the mask's two earlier versions on the
// same texts: each crafted text within 2x the plain one, and none above the earlier versions' cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/secret_mask_before.hpp"
#include "gateway/secret_mask.hpp"

namespace {

namespace gateway = corvane::gateway;
using corvane::bench::mask_before::Masks;

constexpr std::size_t kLength = 64 * 1024;

std::string key(int i) { return "sk-bench" + std::to_string(i) + "-Q7f2Lm9XkP4rT8vW1zY6bN3cJ5hG0dE"; }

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

std::string near_starts() {
  const std::string k = key(0);
  std::string starts;
  for (std::size_t cut = 1; starts.size() < kLength / 2; cut = cut % (k.size() - 1) + 1) {
    starts += k.substr(0, cut);
    starts += cut % 2 == 0 ? R"(\\)" : " ";
  }
  return run_then(kLength / 2, starts);
}

enum Case { kPlain, kJsonEscapes, kBackslashes, kRunThenText, kDoublingRuns, kRunThenNearStarts };

const std::string& text_of(Case c) {
  static const std::vector<std::string> texts = {
      filler(kLength), json_escapes(),   std::string(kLength, '\\'), run_then(kLength / 2, filler(kLength / 2)),
      doubling_runs(), near_starts(),
  };
  return texts[c];
}

// The process's list holds the first `keys` keys; benchmarks run with 1, then 10, then 50.
void remember(int keys) {
  for (int i = 0; i < keys; ++i) gateway::remember_secret(key(i));
}

const Masks& before(int keys) {
  static std::vector<Masks> lists = [] {
    std::vector<Masks> made(51);
    for (int n = 1; n <= 50; ++n) {
      for (int i = 0; i < n; ++i) made[n].add(key(i));
    }
    return made;
  }();
  return lists[keys];
}

enum Which { kNow, kPrevious, kClosedForm };

void BM_Mask(benchmark::State& state, Which which, Case c, int keys) {
  const std::string& text = text_of(c);
  remember(keys);
  const Masks& masks = before(keys);
  for (auto _ : state) {
    std::string out = which == kNow ? gateway::mask_secrets(text)
                                    : which == kPrevious ? masks.previous(text) : masks.current(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

[[maybe_unused]] const bool registered = [] {
  static const char* cases[] = {"plain", "json_escapes", "backslashes", "run_then_text", "doubling_runs",
                                "run_then_near_starts"};
  static const char* whiches[] = {"mask", "previous", "closed_form"};
  for (const int keys : {1, 10, 50}) {
    for (int c = kPlain; c <= kRunThenNearStarts; ++c) {
      for (int w = kNow; w <= kClosedForm; ++w) {
        const std::string name =
            std::string("BM_Mask/") + cases[c] + "/keys:" + std::to_string(keys) + "/" + whiches[w];
        benchmark::RegisterBenchmark(name.c_str(), BM_Mask, static_cast<Which>(w), static_cast<Case>(c), keys)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
