#pragma once
// What a catalogue snapshot says of a model never changes, and requests ask about the same few models over and
// over: a thread keeps its last few answers together with the snapshot they came from (which keeps that snapshot,
// and so any pointer into it, alive). Meant as a thread_local; not shared between threads.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/snapshot.hpp"

namespace corvane::catalog {

template <class Value, std::size_t Size = 4>
class SnapshotMemo {
 public:
  // The answer kept for (snapshot, first, second), or nullptr.
  const Value* find(const std::shared_ptr<const CatalogSnapshot>& snapshot, std::string_view first,
                    std::string_view second = {}) const {
    for (const Entry& entry : entries_) {
      if (entry.snapshot == snapshot && entry.first == first && entry.second == second) return &entry.value;
    }
    return nullptr;
  }

  // Keeps `value` in place of the oldest answer and returns it.
  const Value& keep(std::shared_ptr<const CatalogSnapshot> snapshot, std::string_view first, std::string_view second,
                    Value value) {
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % Size;
    slot = Entry{std::move(snapshot), std::string(first), std::string(second), std::move(value)};
    return slot.value;
  }

 private:
  struct Entry {
    std::shared_ptr<const CatalogSnapshot> snapshot;
    std::string first;
    std::string second;
    Value value{};
  };
  std::array<Entry, Size> entries_{};
  std::size_t next_ = 0;
};

}  // namespace corvane::catalog
