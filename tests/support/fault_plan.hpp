// Test support: the system-call seam's fault plan and the walk's memory of a kernel without
// statx, held for one scope. Invariant: however the scope ends, the seam is disarmed and statx
// is taken as present again, so no later test inherits a fault.
#pragma once

#include "engine/file_status.hpp"
#include "engine/system_calls.hpp"

namespace mordavine::testing {

class FaultPlan {
  public:
    // Nothing armed yet: plan() or the seam's own calls arm it inside the scope.
    FaultPlan() = default;
    explicit FaultPlan(const SystemCallFault& fault) { plan(fault); }
    ~FaultPlan() {
        clear_system_call_fault();
        file_status_detail::statx_missing = false;
    }
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    // Arms the seam anew, restarting every count.
    void plan(const SystemCallFault& fault) { plan_system_call_fault(fault); }
    // Every status from here on comes from the classic query, as on a kernel without statx.
    void without_statx() { file_status_detail::statx_missing = true; }
};

}  // namespace mordavine::testing
