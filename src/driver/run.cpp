// Scaffolding of the run sequence until the command line lands.
#include "driver/run.hpp"

namespace mordavine {

int run_main(int, char**) { return static_cast<int>(ExitStatus::Success); }

}  // namespace mordavine
