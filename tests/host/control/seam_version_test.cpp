// The control library checks the version of the host's seam table on first
// use. This executable supplies its own ox__control_seam, which the statically
// linked controls take instead of the host library's, so each case can hand
// them a table of another version; each case runs in a child of its own, as
// the controls look at the table only once per process.
#include <cstdlib>

#include <gtest/gtest.h>

#include "control-seam.h"
#include "ombrix/control.h"

namespace {

ox_host_seam fake{};

void fake_counts(ox_seam_counts *c) {
    *c = {1, 2, 3, 4, 5};
}

// The controls' count of streams through a table of `version`: exits 0 when
// it is the table's.
[[noreturn]] void count_through(uint32_t version) {
    fake.version = version;
    fake.get_counts = fake_counts;
    ox_control_counts c{};
    ox_control_get_counts(&c);
    exit(c.streams == 3 ? 0 : 1);
}

} // namespace

OX_API const ox_host_seam *ox__control_seam(void) {
    return &fake;
}

TEST(ControlSeamVersion, OlderTableStopsWithAMessage) {
    uint32_t version = OX_VERSION_HOST_SEAM - 1;
    std::string message = "control seam is version " + std::to_string(version) +
                          ", these controls need version " + std::to_string(OX_VERSION_HOST_SEAM) +
                          " or later";
    EXPECT_DEATH(count_through(version), message);
}

TEST(ControlSeamVersion, SameOrNewerTableIsUsed) {
    for (uint32_t version : {uint32_t(OX_VERSION_HOST_SEAM), uint32_t(OX_VERSION_HOST_SEAM + 1)})
        EXPECT_EXIT(count_through(version), testing::ExitedWithCode(0), "")
            << "version " << version;
}
