// The receipt journal loader on any file: the input is the journal as found in a receipts folder. Loading either
// fails or builds an index, recovery of a pending write follows as in every store operation, and a second state
// loading the file as the first one left it builds the same index. Each line read as a record writes back to a
// line that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz/support/fuzz.hpp"
#include "receipts/journal.hpp"
#include "receipts/journal_format.hpp"
#include "receipts/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::receipts;

void check_lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    (void)read_journal_header(line);
    const auto record = read_journal_record(line);
    if (!record) continue;
    (void)journal_record_values_valid(*record);
    const auto again = read_journal_record(journal_record_json(*record) + "\n");
    CORVANE_FUZZ_CHECK(again.has_value() && *again == *record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane::fuzz::as_text(data, size);
  check_lines(text);

  const fs::path dir = corvane::fuzz::private_home() / "receipts";
  std::error_code ec;
  fs::remove_all(dir, ec);
  ReceiptStoreConfig config;
  config.dir = dir;
  ReceiptStoreState state(config);
  CORVANE_FUZZ_CHECK(ensure_receipt_dirs(state).has_value());
  {
    std::ofstream out(receipts_journal_path(dir), std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    CORVANE_FUZZ_CHECK(out.good());
  }
  ReceiptIndex index;
  if (!load_journal(state, index)) return 0;
  if (!recover_pending_write(state, index)) return 0;

  ReceiptStoreState second(config);
  ReceiptIndex again;
  CORVANE_FUZZ_CHECK(load_journal(second, again).has_value());
  CORVANE_FUZZ_CHECK(again == index);
  return 0;
}
