// Runs fuzz targets without a fuzzing engine, so the sanitizer build with GCC exercises them on every run: each
// input of a target's corpus, then a fixed number of mutations of them drawn from a seeded generator (the same
// inputs on every run). When an input makes the process die, it is written to a file first, to be replayed with
// `fuzz_driver <target> <file>` and added to the target's corpus once the fault is fixed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/targets.hpp"

// The sanitizers' runtime defines it; a build without them (a long search at full speed) has none, and the
// signal handlers below save the input instead.
extern "C" [[gnu::weak]] void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

namespace fs = std::filesystem;
using corvane::fuzz::FuzzTarget;

constexpr std::size_t kMaxInput = 65536;

// The input being run, for the death handlers.
const std::string* g_current = nullptr;
char g_crash_path[4096];

void save_current() {
  if (g_current == nullptr || g_crash_path[0] == 0) return;
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kSaved[] = "fuzz_driver: the failing input was written to ";
  [[maybe_unused]] auto r = ::write(2, kSaved, sizeof kSaved - 1);
  r = ::write(2, g_crash_path, std::strlen(g_crash_path));
  r = ::write(2, "\n", 1);
  g_current = nullptr;
}

void on_signal(int sig) {
  save_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Bytes that mean something to the parsers under test.
constexpr std::string_view kTokens[] = {
    "\r\n", "\n\n", "\r\n\r\n", "{", "}", "[", "]", "\"", ":", ",", "null", "true", "-0", "1e999", "\\u0000",
    "\\ud800", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "data: ", "event: ", "[DONE]", "0\r\n\r\n", "ffffffffffffffff",
    "Content-Length: ", "Transfer-Encoding: chunked", "\"type\"", "\"text\"", "\"role\"", "\"content\"", "$ref",
    "\"#/\"", "\"properties\"", "18446744073709551616", "=", "[[", "]]", "'''",
};

std::string mutate(Rng& rng, const std::vector<std::string>& corpus) {
  std::string s = corpus.empty() ? std::string() : corpus[rng.below(corpus.size())];
  const std::size_t steps = 1 + rng.below(4);
  for (std::size_t i = 0; i < steps; ++i) {
    const std::size_t at = rng.below(s.size() + 1);
    switch (rng.below(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
      case 2:  // insert a byte
        s.insert(at, 1, static_cast<char>(rng.next()));
        break;
      case 3: {  // erase a range
        const std::size_t len = std::min(s.size() - std::min(at, s.size()), 1 + rng.below(16));
        s.erase(std::min(at, s.size()), len);
        break;
      }
      case 4: {  // repeat a range
        if (s.empty()) break;
        const std::size_t from = rng.below(s.size());
        const std::size_t len = std::min(s.size() - from, 1 + rng.below(64));
        const std::string piece = s.substr(from, len);
        const std::size_t times = 1 + rng.below(rng.below(8) == 0 ? 256 : 4);
        std::string repeated;
        for (std::size_t t = 0; t < times && repeated.size() < kMaxInput; ++t) repeated += piece;
        s.insert(at, repeated);
        break;
      }
      case 5: {  // insert a token
        const std::string_view token = kTokens[rng.below(std::size(kTokens))];
        s.insert(at, token);
        break;
      }
      case 6: {  // splice in a piece of another input
        if (corpus.empty()) break;
        const std::string& other = corpus[rng.below(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = rng.below(other.size());
        s.insert(at, other.substr(from, 1 + rng.below(other.size() - from)));
        break;
      }
      default:  // cut the tail
        s.resize(at);
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

std::vector<fs::path> input_files(const std::vector<fs::path>& args) {
  std::vector<fs::path> files;
  for (const auto& arg : args) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(arg);
    }
  }
  return files;
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz_driver <target> [--mutations N] [--seed S] <corpus folder or input file>...\n"
               "       fuzz_driver --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto targets = corvane::fuzz::fuzz_targets();
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const FuzzTarget& t : targets) std::printf("%s\n", t.name);
    return 0;
  }
  if (argc < 2) return usage();
  const FuzzTarget* target = nullptr;
  for (const FuzzTarget& t : targets) {
    if (std::string_view(argv[1]) == t.name) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz_driver: no target \"%s\" (--list names them)\n", argv[1]);
    return 2;
  }
  std::uint64_t mutations = 0;
  std::uint64_t seed = 1;
  std::vector<fs::path> args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--mutations" || arg == "--seed") && i + 1 < argc) {
      const auto value = corvane::platform::parse_decimal_u64(argv[++i]);
      if (!value) return usage();
      (arg == "--mutations" ? mutations : seed) = *value;
    } else {
      args.emplace_back(arg);
    }
  }

  std::vector<std::string> corpus;
  for (const auto& file : input_files(args)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_driver: cannot read %s\n", file.c_str());
      return 2;
    }
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const fs::path crash_dir = corvane::platform::env_get("CORVANE_FUZZ_CRASH_DIR").value_or(".");
  const std::string crash_path =
      (fs::absolute(crash_dir) / (std::string("fuzz-crash-") + target->name)).string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s", crash_path.c_str());
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(save_current);
  } else {
    // Without the sanitizers a bad access is a plain signal (theirs handle it when they are in).
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
  }
  std::signal(SIGABRT, on_signal);

  const auto start = std::chrono::steady_clock::now();
  auto run = [&](const std::string& input) {
    g_current = &input;
    // A buffer of exactly the input's size, so that reading one byte past its end is caught.
    const auto bytes = std::make_unique<std::uint8_t[]>(input.size());
    std::memcpy(bytes.get(), input.data(), input.size());
    target->run(bytes.get(), input.size());
    g_current = nullptr;
  };
  for (const auto& input : corpus) run(input);
  Rng rng{seed ^ corvane::fuzz::fnv1a(target->name)};
  for (std::uint64_t i = 0; i < mutations; ++i) {
    const std::string input = mutate(rng, corpus);
    run(input);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz %s: %zu corpus inputs and %llu mutations in %.1f s\n", target->name, corpus.size(),
              static_cast<unsigned long long>(mutations), secs);
  return 0;
}
