/*
 * Checks, in a private settings root, how gps_updivl becomes the report period and the GGA lead,
 * with empty, zero and negative values falling back to 5 s.
 */
#include "gnssd/config.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

namespace {

TEST(Config, ReportPeriodAndGgaLead)
{
    rtest::PrivateRoot root;
    root.enter();
    const struct {
        const char* updivl;
        int period_s;
        int lead_s;
    } cases[] = {{"", 5, 2}, {"0", 5, 2}, {"-3", 5, 2}, {"1", 1, 1}, {"2", 2, 2}, {"7", 7, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updivl);
        root.nvram_set("gps_updivl", c.updivl);
        // A new config for each case, so no value carries over from the last.
        gnss_config cfg;
        gnss_config_read(&cfg);
        EXPECT_EQ(cfg.period_s, c.period_s);
        EXPECT_EQ(cfg.gga_lead_s, c.lead_s);
    }
    root.leave();
}

}  // namespace
