/*
 * Keeps an in-memory index of receipts in step with an append-only file of JSON lines.
 * load_journal replays the lines past index.journal_offset, while the append functions check
 * records against the index, write and sync their lines, and only then apply them. Both ways end
 * in apply_journal_record, so replay enforces the same rules as appending. An append moves
 * journal_offset to the end of the file, so the index must already have been loaded under the same
 * lock. compact_journal replaces the whole file under a new generation, which makes an index built
 * from the old file start over.
 */
#include "receipts/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/sha256.hpp"
#include "platform/uuid.hpp"

namespace corvane::receipts {
namespace {

// Bytes asked of the file in one read. It does not limit a line, since next() joins the pieces of
// a line across reads.
constexpr std::size_t kReadBuffer = 8192;

// Lines of the journal through one buffer. A line longer than kMaxJournalLine fails as soon as that is certain.
class LineReader {
 public:
  enum class Kind { line, end, torn };

  // Borrows the file, which must outlive the reader, and starts from the file's current position.
  explicit LineReader(File& file) : file_(file) {}

  // `line` gets the next line with its line feed (line), nothing (end), or the bytes after the last line feed
  // when the file ends without one (torn).
  ReceiptResult<Kind> next(std::string& line) {
    line.clear();
    for (;;) {
      const char* begin = buffer_.data() + pos_;
      const char* end = buffer_.data() + len_;
      const char* lf = std::find(begin, end, '\n');
      if (lf != end) {
        line.append(begin, lf + 1);
        pos_ += static_cast<std::size_t>(lf + 1 - begin);
        if (line.size() > kMaxJournalLine) return receipts_unavailable();
        return Kind::line;
      }
      // No line feed in the buffer, so its bytes are only the start or middle of a line. They are
      // kept in `line` before the buffer is refilled.
      line.append(begin, end);
      pos_ = len_;
      // Reaching the limit is already too much here, because the line feed still to come would
      // push the line past it. A whole line may be exactly kMaxJournalLine bytes with its line
      // feed.
      if (line.size() >= kMaxJournalLine) return receipts_unavailable();
      auto n = file_.read_some(buffer_.data(), buffer_.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return line.empty() ? Kind::end : Kind::torn;
      pos_ = 0;
      len_ = *n;
    }
  }

 private:
  File& file_;
  std::array<char, kReadBuffer> buffer_{};
  // The bytes in [pos_, len_) are read from the file but not yet handed out. Both start at 0, so
  // the first next() finds nothing and reads.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Each new or rewritten journal gets a fresh random id. load_journal compares it with the index's
// generation to learn whether a byte offset taken earlier still belongs to this file.
ReceiptResult<std::string> new_generation() {
  auto id = platform::uuid_v4();
  if (!id) return receipts_unavailable();
  return id->hex();
}

// Adds without wrapping round and leaves `out` alone on failure. `a` and `b` are copies, so `out`
// may be the same variable as an operand, as it is for scan.bytes.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  out = a + b;
  return true;
}

// Writes a whole new journal beside the old one and renames it over it, then syncs the folder so that the
// rename is on disk before anyone builds on the new journal.
template <class Body>
ReceiptResult<void> rewrite_journal(const std::filesystem::path& dir, const model::JournalHeader& header,
                                    Body&& body) {
  // Until replace_file runs, a failure leaves the old journal in place. A pending file left behind
  // does no harm, as the next rewrite truncates it.
  const auto pending = receipts_journal_pending_path(dir);
  auto file = create_truncate(pending);
  if (!file) return std::unexpected(file.error());
  BufferedFileWriter out(*file);
  if (auto r = write_journal_header(out, header); !r) return r;
  if (auto r = body(out); !r) return r;
  // The size is taken after the flush because bytes still in the writer's buffer would not be
  // counted. A journal over the cap must not replace the old one, since load_journal would refuse
  // it.
  if (auto r = out.flush(); !r) return r;
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxJournalBytes) return receipts_unavailable();
  // The content must be on disk before the rename. Otherwise a crash could leave the journal's
  // name on a file whose bytes never arrived.
  if (auto r = file->sync(); !r) return r;
  if (auto r = file->close(); !r) return r;
  if (auto r = replace_file(pending, receipts_journal_path(dir)); !r) return r;
  if (!platform::sync_dir(dir)) return receipts_unavailable();
  return {};
}

ReceiptResult<void> create_journal(const ReceiptStoreState& state) {
  const auto& config = state.config();
  // A scan that stopped at a limit still makes a journal. Its partial counts go into the header
  // with legacy_complete false, which is what later lets rescan_baseline count again.
  auto scan = scan_legacy_receipts(config.dir, config.max_entries, config.max_bytes);
  if (!scan) return std::unexpected(scan.error());
  auto generation = new_generation();
  if (!generation) return std::unexpected(generation.error());
  const model::JournalHeader header{kJournalVersion, std::move(*generation), scan->count, scan->bytes,
                                    scan->complete};
  return rewrite_journal(config.dir, header, [](BufferedFileWriter&) -> ReceiptResult<void> { return {}; });
}

// Cuts a last line that a crash left without its line feed. Every line before it was written and synced whole
// before anyone applied it, so nothing that was ever in force is lost; the cut change is re-derived by recovery.
ReceiptResult<void> cut_torn_tail(const std::filesystem::path& journal, std::uint64_t keep) {
  // Without the cut, the next append would continue the half line and turn two records into one
  // unreadable line. The sync puts the cut on disk before anything is appended after it.
  auto file = open_append_create(journal);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->truncate(keep); !r) return r;
  if (auto r = file->sync(); !r) return r;
  return file->close();
}

// Whether the index takes the record: the value rules, the fixed caps, the counters and the single pending
// write. Checked in full before anything changes.
bool record_applies(const ReceiptIndex& index, const JournalRecord& record) {
  if (!journal_record_values_valid(record)) return false;
  return std::visit(
      [&](const auto& op) -> bool {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, JournalRecord::Put>) {
          const auto old = index.entries.find(op.key);
          // The cap concerns new keys only. With the index full, replacing the receipt of a known
          // key is still allowed.
          if (old == index.entries.end() && index.entries.size() >= kMaxIndexKeys) return false;
          if (op.shadows_legacy && !index.shadowed.contains(op.key) && index.shadowed.size() >= kMaxIndexKeys) {
            return false;
          }
          // A replaced receipt gives its bytes back before the new ones are added. With 1000 bytes
          // retained, putting 500 over an old 300 gives a base of 700 and a sum of 1200. An old
          // size above the total would make the subtraction wrap, so it is refused.
          std::uint64_t base = index.retained_bytes;
          if (old != index.entries.end()) {
            if (old->second.bytes > base) return false;
            base -= old->second.bytes;
          }
          std::uint64_t sum = 0;
          return checked_add(base, op.bytes, sum);
        } else if constexpr (std::is_same_v<T, JournalRecord::Remove>) {
          const auto old = index.entries.find(op.key);
          // Removing an unknown key is accepted and changes nothing. For a known key, this keeps
          // the subtraction in apply_checked from going below zero.
          return old == index.entries.end() || old->second.bytes <= index.retained_bytes;
        } else if constexpr (std::is_same_v<T, JournalRecord::ShadowLegacy>) {
          return index.shadowed.contains(op.key) || index.shadowed.size() < kMaxIndexKeys;
        } else if constexpr (std::is_same_v<T, JournalRecord::Prepare>) {
          // A second prepare would overwrite the first, and recovery could then no longer settle
          // that write. A put or an abort has to come in between.
          return !index.pending.has_value();
        } else {
          // Baseline and abort are left. Neither adds keys or touches retained_bytes, and an abort
          // with nothing pending is harmless.
          return true;
        }
      },
      record.operation);
}

// Makes the change with no checks of its own, so record_applies must have accepted this record
// against this very index. It keeps entries, by_age and retained_bytes in agreement: one by_age
// pair per entry, and a total equal to the sum of the entries' bytes.
void apply_checked(ReceiptIndex& index, const JournalRecord& record) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, JournalRecord::Put>) {
          auto [it, inserted] = index.entries.try_emplace(op.key);
          // The old pair is found in by_age through the old issued_at, so it must be erased before
          // the entry is overwritten. Otherwise a stale pair would stay behind for the same key.
          if (!inserted) {
            index.retained_bytes -= it->second.bytes;
            index.by_age.erase({it->second.issued_at, op.key});
          }
          it->second = ReceiptEntry{op.bytes, op.issued_at};
          index.retained_bytes += op.bytes;
          index.by_age.emplace(op.issued_at, op.key);
          if (op.shadows_legacy) index.shadowed.insert(op.key);
          // A put closes the pending write, whichever key it names.
          index.pending.reset();
        } else if constexpr (std::is_same_v<T, JournalRecord::Remove>) {
          const auto it = index.entries.find(op.key);
          // Only the entry goes. A key that was in shadowed stays there after its receipt is
          // removed.
          if (it == index.entries.end()) return;
          index.retained_bytes -= it->second.bytes;
          index.by_age.erase({it->second.issued_at, op.key});
          index.entries.erase(it);
        } else if constexpr (std::is_same_v<T, JournalRecord::ShadowLegacy>) {
          index.shadowed.insert(op.key);
        } else if constexpr (std::is_same_v<T, JournalRecord::Baseline>) {
          // A complete count replaces the old one, even with a smaller number. An incomplete one
          // is only a lower bound, so the larger value stays: with 40 on record, a partial count
          // of 25 leaves 40, while a complete count of 25 sets 25.
          if (op.legacy_complete) {
            index.legacy_count = op.legacy_count;
            index.legacy_bytes = op.legacy_bytes;
          } else {
            index.legacy_count = std::max(index.legacy_count, op.legacy_count);
            index.legacy_bytes = std::max(index.legacy_bytes, op.legacy_bytes);
          }
          index.legacy_complete = op.legacy_complete;
        } else if constexpr (std::is_same_v<T, JournalRecord::Prepare>) {
          index.pending = op.pending;
        } else {
          index.pending.reset();
        }
      },
      record.operation);
}

// Whether "put" and "remove" records, applied in turn, would each be taken (record_applies for a sequence),
// without changing the index: the keys the batch changed are followed beside it.
bool batch_applies(const ReceiptIndex& index, std::span<const JournalRecord> records) {
  std::unordered_map<std::string, std::optional<std::uint64_t>> changed;  // key: its bytes now, or removed
  std::unordered_set<std::string> new_shadows;
  std::size_t entries = index.entries.size();
  std::uint64_t retained = index.retained_bytes;
  // The batch's own changes are looked up first. A key found in `changed` with no value was
  // removed earlier in the batch and must not fall back to the entry still in the index.
  const auto bytes_now = [&](const std::string& key) -> std::optional<std::uint64_t> {
    if (const auto c = changed.find(key); c != changed.end()) return c->second;
    if (const auto e = index.entries.find(key); e != index.entries.end()) return e->second.bytes;
    return std::nullopt;
  };
  for (const auto& record : records) {
    if (!journal_record_values_valid(record)) return false;
    if (const auto* put = std::get_if<JournalRecord::Put>(&record.operation)) {
      const std::optional<std::uint64_t> old = bytes_now(put->key);
      // Order within the batch matters. In a full index, a remove of a known key followed by a put
      // of a new one passes, since the remove lowers `entries` first; the same two records the
      // other way round fail.
      if (!old && entries >= kMaxIndexKeys) return false;
      // A shadow counts once against the cap, whether the index already has it or an earlier put
      // of this batch brought it.
      if (put->shadows_legacy && !index.shadowed.contains(put->key) && !new_shadows.contains(put->key)) {
        if (index.shadowed.size() + new_shadows.size() >= kMaxIndexKeys) return false;
        new_shadows.insert(put->key);
      }
      std::uint64_t base = retained;
      if (old) {
        if (*old > base) return false;
        base -= *old;
      } else {
        ++entries;
      }
      if (!checked_add(base, put->bytes, retained)) return false;
      changed[put->key] = put->bytes;
    } else if (const auto* remove = std::get_if<JournalRecord::Remove>(&record.operation)) {
      if (const std::optional<std::uint64_t> old = bytes_now(remove->key)) {
        if (*old > retained) return false;
        retained -= *old;
        --entries;
      }
      changed[remove->key] = std::nullopt;
    } else {
      return false;
    }
  }
  return true;
}

// Appends `lines` (the records' lines, each with its line feed) with one write and one sync, then applies the
// records, which the caller has checked.
ReceiptResult<void> append_lines(const ReceiptStoreState& state, ReceiptIndex& index, std::string_view lines,
                                 std::span<const JournalRecord> records) {
  // The size read here is both the start of the new lines and the point to cut back to if the
  // write fails. Nobody else may append in between, which the folder lock ensures.
  auto file = open_append_create(state.journal_path());
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  std::uint64_t end = 0;
  if (!checked_add(*size, lines.size(), end) || end > kMaxJournalBytes) return receipts_unavailable();

  auto written = file->write_all(lines);
  if (written) written = file->sync();
  if (!written) {
    // Take back whatever part of the lines reached the file, so that no half line is left for the next load.
    if (file->truncate(*size)) (void)file->sync();
    return written;
  }
  // Applied only after the sync, so the index does not show a change that a crash could still take
  // away.
  for (const auto& record : records) {
    if (auto r = apply_journal_record(index, record); !r) return r;
  }
  // This skips everything up to the end of the file at the next load. It is right only if the
  // index had applied all the bytes before these lines.
  index.journal_offset = end;
  return file->close();
}

// The header of `line` when it is one this build reads, else null. The header only changes when the journal is
// rewritten, yet every operation reads it again: the last line parsed on this thread is kept with its header.
const model::JournalHeader* supported_header(const std::string& line) {
  struct Parsed {
    std::string line;
    model::JournalHeader header;
  };
  // One slot per thread, so no lock is needed. The returned pointer leads into this slot and holds
  // only until the next call on the same thread that brings a different line.
  thread_local std::optional<Parsed> last;
  if (last && last->line == line) return &last->header;
  last.reset();
  auto header = read_journal_header(line);
  if (!header || !journal_header_is_supported(*header)) return nullptr;
  last.emplace(Parsed{line, std::move(*header)});
  return &last->header;
}

bool is_legacy_name(std::string_view name) {
  // 69 is 64 hex digits plus the five characters of ".json".
  return name.size() == 69 && name.ends_with(".json") && is_hex_key(name.substr(0, 64));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

ReceiptResult<void> load_journal(const ReceiptStoreState& state, ReceiptIndex& index) {
  const std::filesystem::path& journal = state.journal_path();

  auto existing = existing_file_size(journal);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    if (auto r = create_journal(state); !r) return r;
  }

  // A journal just created has to be measured again. Only a file that does not exist is created:
  // one that exists with 0 bytes gets past this point and fails at the header read.
  auto size = *existing ? std::move(existing) : existing_file_size(journal);
  if (!size) return std::unexpected(size.error());
  if (!*size || **size > kMaxJournalBytes) return receipts_unavailable();
  const std::uint64_t journal_size = **size;

  auto opened = open_read(journal);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return receipts_unavailable();
  File& file = **opened;

  std::string line;
  {
    // This reader fills its buffer well past the header, so the file's position afterwards says
    // nothing about where the header ended. That is why the records are read after a seek, with a
    // new reader.
    LineReader reader(file);
    auto kind = reader.next(line);
    if (!kind) return std::unexpected(kind.error());
    // The header is written whole by a rewrite and never cut.
    if (*kind != LineReader::Kind::line) return receipts_unavailable();
  }
  const model::JournalHeader* header = supported_header(line);
  if (header == nullptr) return receipts_unavailable();
  const std::uint64_t header_size = line.size();

  // The index can go on from its offset only if it came from this generation and the offset lies
  // between the end of the header and the end of the file. With a 200-byte header and a 1300-byte
  // journal, an offset of 1000 leaves 300 bytes to read; otherwise the index is rebuilt from the
  // header on.
  if (!(index.generation == header->generation && header_size <= index.journal_offset &&
        index.journal_offset <= journal_size)) {
    index = ReceiptIndex{};
    index.generation = header->generation;
    index.legacy_count = header->legacy_count;
    index.legacy_bytes = header->legacy_bytes;
    index.legacy_complete = header->legacy_complete;
    index.journal_offset = header_size;
  }

  if (index.journal_offset == journal_size) return {};  // nothing appended since
  if (auto r = file.seek(index.journal_offset); !r) return r;
  LineReader reader(file);
  for (;;) {
    auto kind = reader.next(line);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == LineReader::Kind::end) return {};
    // journal_offset is the end of the last whole line applied, which is exactly where the torn
    // bytes begin.
    if (*kind == LineReader::Kind::torn) return cut_torn_tail(journal, index.journal_offset);
    auto record = read_journal_record(line);
    if (!record) return std::unexpected(record.error());
    if (auto r = apply_journal_record(index, *record); !r) return r;
    // Moved on only after the record was applied. When a line fails, the index and its offset
    // still agree, and the next load stops at that same line.
    index.journal_offset += line.size();
  }
}

ReceiptResult<void> append_journal_record(const ReceiptStoreState& state, ReceiptIndex& index,
                                          const JournalRecord& record) {
  std::string line = journal_record_json(record);
  // Measured before the line feed is added. LineReader counts the line feed, so the text has to be
  // at least one byte below the limit.
  if (line.size() >= kMaxJournalLine) return receipts_unavailable();
  line.push_back('\n');
  // A line the index refuses would stop every later load at it: never write one.
  if (!record_applies(index, record)) return receipts_unavailable();
  return append_lines(state, index, line, std::span<const JournalRecord>(&record, 1));
}

ReceiptResult<void> append_journal_records(const ReceiptStoreState& state, ReceiptIndex& index,
                                           std::span<const JournalRecord> records) {
  if (records.empty()) return {};
  std::string lines;
  for (const auto& record : records) {
    const std::string line = journal_record_json(record);
    if (line.size() >= kMaxJournalLine) return receipts_unavailable();
    lines += line;
    lines.push_back('\n');
  }
  // Every line is built and measured and the whole batch checked before the file is opened, so a
  // refused batch leaves no trace.
  if (!batch_applies(index, records)) return receipts_unavailable();
  return append_lines(state, index, lines, records);
}

ReceiptResult<void> apply_journal_record(ReceiptIndex& index, const JournalRecord& record) {
  if (!record_applies(index, record)) return receipts_unavailable();
  apply_checked(index, record);
  return {};
}

ReceiptResult<void> compact_journal(const ReceiptStoreState& state, ReceiptIndex& index) {
  // The rewrite writes no prepare record, so compacting during a pending write would lose what
  // recover_pending_write needs to settle it.
  if (index.pending || index.journal_offset < kCompactJournalBytes) return {};
  const auto& dir = state.config().dir;
  auto generation = new_generation();
  if (!generation) return std::unexpected(generation.error());
  // The header takes over the current legacy totals, so earlier baseline records need no line in
  // the new journal. The generation is copied, not moved, because the index takes it once the
  // rewrite has succeeded.
  const model::JournalHeader header{kJournalVersion, *generation, index.legacy_count, index.legacy_bytes,
                                    index.legacy_complete};
  auto written = rewrite_journal(dir, header, [&](BufferedFileWriter& out) -> ReceiptResult<void> {
    // Sorted so that the output does not depend on the set's own order. The views point into
    // index.shadowed, which stays unchanged during the rewrite.
    std::vector<std::string_view> shadowed(index.shadowed.begin(), index.shadowed.end());
    std::sort(shadowed.begin(), shadowed.end());
    for (const auto key : shadowed) {
      if (auto r = write_journal_record(out, JournalRecord{JournalRecord::ShadowLegacy{std::string(key)}}); !r) {
        return r;
      }
    }
    for (const auto& [issued_at, key] : index.by_age) {
      const auto entry = index.entries.find(key);
      // A pair in by_age without its entry means the index contradicts itself. Failing here
      // happens before the rename, so the old journal stays.
      if (entry == index.entries.end()) return receipts_unavailable();
      // shadows_legacy is false because the shadows already have lines of their own above.
      const JournalRecord put{JournalRecord::Put{key, entry->second.bytes, issued_at, false}};
      if (auto r = write_journal_record(out, put); !r) return r;
    }
    return {};
  });
  if (!written) return written;
  auto size = existing_file_size(receipts_journal_path(dir));
  if (!size) return std::unexpected(size.error());
  if (!*size) return receipts_unavailable();
  // The new file describes the index as it stands, so only generation and offset change. If an
  // error returned before this, the old generation no longer matches a replaced file and the next
  // load rebuilds the index.
  index.generation = std::move(*generation);
  index.journal_offset = **size;
  return {};
}

ReceiptResult<void> recover_pending_write(const ReceiptStoreState& state, ReceiptIndex& index) {
  if (!index.pending) return {};
  const auto& dir = state.config().dir;
  const PendingWrite pending = *index.pending;

  // A temporary file that still exists is taken as a write that did not reach its place, so it is
  // deleted and the write aborted. If a crash comes before the abort is written, the next recovery
  // finds no temporary file and decides by the content check below.
  auto removed = remove_file(receipt_write_pending_path(dir));
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return append_journal_record(state, index, JournalRecord{JournalRecord::Abort{}});

  auto content = read_file_bounded(retained_receipt_path(dir, pending.key));
  if (!content) return std::unexpected(content.error());
  // The file at this path may be an older receipt for the same key, so its presence proves
  // nothing. Size and digest must both match what the prepare recorded; the size comes first and
  // spares a needless hash.
  const bool intact = *content && (*content)->size() == pending.bytes &&
                      platform::sha256_hex(**content) == pending.content_digest;
  if (!intact) return append_journal_record(state, index, JournalRecord{JournalRecord::Abort{}});
  const JournalRecord put{JournalRecord::Put{pending.key, pending.bytes, pending.issued_at, pending.shadows_legacy}};
  return append_journal_record(state, index, put);
}

ReceiptResult<void> rescan_baseline(ReceiptStoreState& state, ReceiptIndex& index) {
  const auto& config = state.config();
  // claim_rescan comes last, so the claim is not used up while the baseline is complete or the
  // switch is off.
  if (index.legacy_complete || !config.rescan_incomplete_baseline || !state.claim_rescan()) return {};
  auto scan = scan_legacy_receipts(config.dir, config.max_entries, config.max_bytes);
  if (!scan) return std::unexpected(scan.error());
  return append_journal_record(state, index,
                               JournalRecord{JournalRecord::Baseline{scan->count, scan->bytes, scan->complete}});
}

ReceiptResult<LegacyScan> scan_legacy_receipts(const std::filesystem::path& dir, std::uint64_t max_entries,
                                               std::uint64_t max_bytes) {
  // An empty path stands for the current folder, which opendir would not accept as an empty
  // string.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!listing) return receipts_unavailable();
  // Stops at the largest value instead of wrapping to a tiny limit. With max_entries 100, 116
  // names are looked at and the 117th ends the scan as incomplete.
  const std::uint64_t max_listed =
      max_entries > std::numeric_limits<std::uint64_t>::max() - 16 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : max_entries + 16;
  LegacyScan scan;
  std::uint64_t listed = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return receipts_unavailable();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++listed > max_listed) return scan;  // incomplete: too many entries to look at
    // Some file systems report no type, so DT_UNKNOWN goes on to the stat below, which decides.
    // Symbolic links are not followed there and so do not count as regular files.
    if (!is_legacy_name(name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return receipts_unavailable();
    }
    if (!S_ISREG(st.st_mode)) continue;
    scan.count += 1;
    if (!checked_add(scan.bytes, static_cast<std::uint64_t>(st.st_size), scan.bytes)) return receipts_unavailable();
    // Reaching a limit exactly is still fine. With max_entries 2, the third file ends the scan
    // with count 3 and complete false.
    if (scan.count > max_entries || scan.bytes > max_bytes) return scan;
  }
  scan.complete = true;
  return scan;
}

}  // namespace corvane::receipts
