#pragma once
// Background jobs: blocking work that nobody awaits (the catalogue refresh). They run on the blocking pool of the
// process's runtime, and the process does not end while one may still be writing: at exit they are asked to stop
// and waited for within a bound.
#include <atomic>
#include <chrono>
#include <functional>

namespace corvane::runtime {

class Runtime;

// `job` gets a flag that turns true when the process is about to end; it should then stop soon, leaving nothing
// half done. Returns false, without running the job, when no runtime has been made current (as in a library or a
// test without one) or the process is already finishing.
bool spawn_background(std::function<void(const std::atomic<bool>& stop)> job);

// Asks every background job to stop and waits up to `bound` for all of them to end; true when they did. Later
// spawn_background calls start nothing.
bool finish_background(std::chrono::milliseconds bound);

// How long the process waits at exit for its background jobs.
inline constexpr std::chrono::milliseconds kBackgroundExitBound{3000};

namespace detail {
void set_background_runtime(Runtime* runtime);
void clear_background_runtime(Runtime* runtime);
}  // namespace detail

}  // namespace corvane::runtime
