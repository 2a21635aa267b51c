#pragma once
// One record that a stream state hands to the attempt policy through its admission hook, by reference and with its
// type erased: which records exist is the stream state's business, and the in-memory policy reads none of them.
#include <typeinfo>

namespace corvane::dispatch {

class StreamRecordRef {
 public:
  template <class Record>
  static StreamRecordRef of(const Record& record) noexcept {
    return StreamRecordRef(&record, &typeid(Record));
  }

  // The record when it is a `Record`, else nothing; valid only during the call that received it.
  template <class Record>
  const Record* get() const noexcept {
    return *type_ == typeid(Record) ? static_cast<const Record*>(record_) : nullptr;
  }

 private:
  StreamRecordRef(const void* record, const std::type_info* type) noexcept : record_(record), type_(type) {}
  const void* record_;
  const std::type_info* type_;
};

}  // namespace corvane::dispatch
