// Issue and lookup of a 2 KiB tool-call receipt, each beside its yardstick on the same folder: issue within 3x an
// atomic file write of the same bytes, lookup within 5x a plain read of the receipt file plus a bounded parse.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "receipts/receipts.hpp"

namespace {

namespace fs = std::filesystem;
namespace receipts = corvane::receipts;
using Json = nlohmann::json;

// A folder of its own under the temporary folder, removed at the end.
struct Folder {
  fs::path path;
  // mkdtemp replaces the X characters in place, so it needs a writable string. The path is set
  // only on success and otherwise stays empty.
  Folder() {
    std::string templ = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  // An empty path means no folder was made, so there is nothing to remove. The error_code overload
  // reports a failed removal without throwing, which in a destructor would end the program.
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const Json& call() {
  static const Json built = [] {
    Json arguments = Json::object();
    // Fields are added until the arguments reach 1900 bytes. They are then stored as a string
    // inside the call, where each quote needs a backslash: four more bytes per field, which helps
    // bring the whole near 2 KiB.
    for (int i = 0; arguments.dump().size() < 1900; ++i) {
      arguments["field_" + std::to_string(i)] = "value " + std::to_string(i);
    }
    return Json{{"id", "call_Xy12Ab34Cd56Ef78Gh90Ij12"},
                {"type", "function"},
                {"function", {{"name", "lookup_customer_record"}, {"arguments", arguments.dump()}}}};
  }();
  return built;
}

void BM_IssueReceipt(benchmark::State& state) {
  // The folder is declared before the store, so it is destroyed after it, and the files are
  // removed only once the store is gone.
  Folder folder;
  receipts::ReceiptStoreState store(receipts::ReceiptStoreConfig{folder.path / "r"});
  // Every pass issues the same call under this one identity, so only the first pass meets an empty
  // store.
  const Json identity = call()["id"];
  for (auto _ : state) {
    if (!receipts::issue_receipt(store, "bench", "call", identity, call())) state.SkipWithError("issue failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corvane::json::to_json_string(call()).size()));
}
BENCHMARK(BM_IssueReceipt)->Unit(benchmark::kMicrosecond);

void BM_WriteFileAtomic(benchmark::State& state) {
  Folder folder;
  // The text is made once, outside the loop, so that only the write is timed. Each pass writes to
  // the same path.
  const std::string text = corvane::json::to_json_string(call());
  const fs::path path = folder.path / "receipt.json";
  for (auto _ : state) {
    if (!corvane::platform::write_file_atomic(path, text, corvane::platform::FileSecrecy::Secret)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMicrosecond);

void BM_LoadReceipt(benchmark::State& state) {
  Folder folder;
  receipts::ReceiptStoreState store(receipts::ReceiptStoreConfig{folder.path / "r"});
  const Json identity = call()["id"];
  // The receipt is issued before timing starts, so every lookup should find it; an empty result
  // therefore counts as a failure, just like an error.
  if (!receipts::issue_receipt(store, "bench", "call", identity, call())) state.SkipWithError("issue failed");
  for (auto _ : state) {
    auto found = receipts::load_receipt(store, "bench", "call", identity);
    if (!found || !*found) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LoadReceipt)->Unit(benchmark::kMicrosecond);

void BM_ReadAndParseFile(benchmark::State& state) {
  Folder folder;
  // This file holds the call's own compact text, not a receipt made by the store. It is written
  // once; the loop only reads and parses it.
  const fs::path path = folder.path / "receipt.json";
  if (!corvane::platform::write_file_atomic(path, corvane::json::to_json_string(call()))) {
    state.SkipWithError("write failed");
  }
  for (auto _ : state) {
    auto bytes = corvane::platform::read_regular_file(path, receipts::kMaxReceiptBytes);
    if (!bytes) state.SkipWithError("read failed");
    auto value = corvane::json::json_parse_bounded(*bytes, corvane::json::REQUEST_JSON_BUDGET);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadAndParseFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
