#include "common/IntervalAllowance.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock/Clock.h"

namespace {

class AllowanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clk::FakeClock>(1700000000);
    clk::Set(clock_);
  }
  void TearDown() override { clk::Set(nullptr); }
  std::shared_ptr<clk::FakeClock> clock_;
};

// One start per interval: the next comes once the whole interval has passed since
// the last start, however often it was asked for meanwhile.
TEST_F(AllowanceTest, OneStartPerInterval) {
  IntervalAllowance a(1000);
  const struct {
    uint64_t advanceMs;
    bool taken;
  } steps[] = {{0, true}, {0, false}, {999, false}, {1, true}, {500, false}, {500, true}};
  int n = 0;
  for (const auto& s : steps) {
    clock_->Advance(s.advanceMs);
    EXPECT_EQ(a.Take(), s.taken) << "step " << n++;
  }
}

// Each source has its own count per window, from its first take; a full table of
// sources takes a new one only once another's window has passed.
TEST_F(AllowanceTest, SoManyPerSourcePerWindow) {
  SourceAllowance a(2, 1000, 2);
  EXPECT_TRUE(a.Take(7));
  EXPECT_TRUE(a.Take(7));
  EXPECT_FALSE(a.Take(7));
  clock_->Advance(500);
  EXPECT_TRUE(a.Take(8));  // a source of its own
  EXPECT_FALSE(a.Take(9));  // no room for a third source yet
  clock_->Advance(500);
  EXPECT_TRUE(a.Take(7));  // its window has passed
  EXPECT_TRUE(a.Take(8));
  EXPECT_FALSE(a.Take(8));
  EXPECT_FALSE(a.Take(9));  // both windows are open again
  clock_->Advance(1000);
  EXPECT_TRUE(a.Take(9));
}

}  // namespace
