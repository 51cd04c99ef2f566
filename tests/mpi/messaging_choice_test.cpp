// Open MPI's messaging layer: the shared-memory one for a job whose processes all share one
// machine, unless the user chose one; Open MPI's own choice for a job that spans machines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mpi/messaging_choice.hpp"

namespace mordavine::testing {
namespace {

struct Environment {
    const char* chosen;  // OMPI_MCA_pml
    const char* job;     // OMPI_COMM_WORLD_SIZE
    const char* local;   // OMPI_COMM_WORLD_LOCAL_SIZE
};

TEST(MessagingChoice, SharedMemoryOnlyForAJobOnOneMachineWithoutAChoiceOfTheUsers) {
    const struct {
        Environment env;
        const char* expected;
    } cases[] = {
        {{nullptr, nullptr, nullptr}, "ob1"},  // started without mpirun
        {{nullptr, "1", "1"}, "ob1"},
        {{nullptr, "4", "4"}, "ob1"},
        {{nullptr, "8", "4"}, nullptr},  // half the job on another machine
        {{nullptr, "16", "1"}, nullptr},
        {{"ucx", "4", "4"}, nullptr},  // the user's choice stands
        {{"", nullptr, nullptr}, nullptr},
        {{nullptr, "4", nullptr}, nullptr},  // a launcher that says only half: unknown
        {{nullptr, nullptr, "4"}, nullptr},
        {{nullptr, "", ""}, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = local_messaging_layer([&c](const char* name) -> const char* {
            if (std::strcmp(name, "OMPI_MCA_pml") == 0) return c.env.chosen;
            if (std::strcmp(name, "OMPI_COMM_WORLD_SIZE") == 0) return c.env.job;
            if (std::strcmp(name, "OMPI_COMM_WORLD_LOCAL_SIZE") == 0) return c.env.local;
            return nullptr;
        });
        SCOPED_TRACE(std::string(c.env.job ? c.env.job : "-") + " on " +
                     (c.env.local ? c.env.local : "-"));
        EXPECT_STREQ(got, c.expected);
    }
}

}  // namespace
}  // namespace mordavine::testing
