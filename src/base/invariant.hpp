// Checks of the search's invariants. Invariant: a broken check never lets a run go on to print
// results; check_always runs in every build, check_debug only where NDEBUG is not set.
#pragma once

#include <stdexcept>
#include <thread>

namespace mordavine {

// For invariants whose breach would corrupt results: the run ends as an internal failure
// (status 101, reported by main) instead of printing a wrong answer.
inline void check_always(bool holds, const char* what) {
    if (!holds) [[unlikely]]
        throw std::logic_error(what);
}

// For invariants that are costly to check or whose breach is caught later anyway.
#ifdef NDEBUG
inline void check_debug(bool, const char*) {}
#else
inline void check_debug(bool holds, const char* what) {
    check_always(holds, what);
}
#endif

// The thread that owns an object's walk-side calls (the one that made it), checked in debug
// builds: helper threads must never make them.
class ThreadOwner {
  public:
    void check(const char* what) const {
#ifndef NDEBUG
        check_always(std::this_thread::get_id() == owner_, what);
#else
        static_cast<void>(what);
#endif
    }

  private:
#ifndef NDEBUG
    const std::thread::id owner_ = std::this_thread::get_id();
#endif
};

}  // namespace mordavine
