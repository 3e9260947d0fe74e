/*
 * Checks how Util::UpdateRegistrySigSize combines a stored signature size with a new one, by
 * seeding settings through CRegSettings and reading them back.
 */
#include <gtest/gtest.h>

#include "common/RegSettings.h"
#include "host/Util.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

namespace {

class HostUtilTest : public testsupport::MachineRootTest {
 protected:
  void TearDown() override {
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
};

TEST_F(HostUtilTest, SignatureSizeRecordsGrowthOnlyOverAKnownSmallerSize) {
  struct Case {
    const char* what;
    DWORD stored, change, fresh;
    DWORD wantTotal, wantRenew, wantChange;
  };
  // Growth from 400 to 500 expects a renew size of 100 and bit 16 added to the 2 already set,
  // giving 18; a stored 0 means no known size, so 500 is not growth.
  const Case cases[] = {
      {"first size", 0, 0, 500, 500, 0, 0},
      {"growth", 400, 2, 500, 500, 100, 2 | 16},
      {"shrink", 600, 0, 500, 500, 0, 0},
      {"zero ignored", 400, 0, 0, 400, 0, 0},
  };
  for (const auto& c : cases) {
    // The rows share one registry, so all three values are seeded again; otherwise the growth
    // row's 100 and 18 would carry into the shrink row.
    CRegSettings::SetSigTotalSize(c.stored);
    CRegSettings::SetSigRenewSize(0);
    CRegSettings::SetConfigChangScheduleOption(c.change);
    Util::UpdateRegistrySigSize(c.fresh);
    EXPECT_EQ(CRegSettings::GetSigTotalSize(), c.wantTotal) << c.what;
    EXPECT_EQ(CRegSettings::GetDword(u"SigRenewSize", 0), c.wantRenew) << c.what;
    EXPECT_EQ(CRegSettings::GetConfigChangScheduleOption(), c.wantChange) << c.what;
  }
}

}  // namespace
