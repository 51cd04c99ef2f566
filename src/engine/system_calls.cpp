// The fault plan of the system-call seam. Invariant: counts and faults change only while a
// plan is armed, so the program itself never pays more than the flag test; the counts are
// atomic, since helper threads make calls through the seam too.
#include "engine/system_calls.hpp"

#include <array>
#include <atomic>
#include <cerrno>

namespace mordavine {

namespace system_calls_detail {
std::atomic<bool> armed{false};
}  // namespace system_calls_detail

namespace {

SystemCallFault plan;
std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(SystemCall::Count)> counts{};

}  // namespace

void plan_system_call_fault(const SystemCallFault& fault) {
    plan = fault;
    for (std::atomic<std::uint64_t>& count : counts) count.store(0, std::memory_order_relaxed);
    system_calls_detail::armed.store(true, std::memory_order_release);
}

void clear_system_call_fault() {
    system_calls_detail::armed.store(false, std::memory_order_release);
    plan = {};
}

std::uint64_t system_call_count(SystemCall call) {
    return counts.at(static_cast<std::size_t>(call)).load(std::memory_order_relaxed);
}

bool system_call_fault_planned(SystemCall call) {
    return system_calls_detail::armed.load(std::memory_order_acquire) && plan.call == call &&
           plan.nth != 0;
}

bool system_calls_detail::fails(SystemCall call) {
    const std::uint64_t n =
        counts.at(static_cast<std::size_t>(call)).fetch_add(1, std::memory_order_relaxed) + 1;
    if (call != plan.call || plan.nth == 0) return false;
    if (n != plan.nth && !(plan.from_then_on && n > plan.nth)) return false;
    errno = plan.error;
    return true;
}

}  // namespace mordavine
