#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of the test.
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::test_support {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& parent) {
    std::string templ = (parent / "corvane-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// /dev/shm when it is there with `need_bytes` free, else the temporary folder. For tests whose many fsyncs would
// only measure the disk: a killed process loses nothing that a memory-backed folder would keep.
inline std::filesystem::path memory_temp_root(std::uint64_t need_bytes) {
  struct statvfs st{};
  if (::statvfs("/dev/shm", &st) == 0 && ::access("/dev/shm", W_OK) == 0 &&
      static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= need_bytes) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace corvane::test_support
