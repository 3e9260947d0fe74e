/*
 * Exercises the security-center monitor against the fixture's registry and a simulated provider.
 * Each test first calls in with the registry value missing and expects E_FAIL, then writes the
 * value and expects the same call to succeed, so the order of the calls is part of the check.
 */
#include <gtest/gtest.h>

#include "HostFixture.h"
#include "common/Registry.h"
#include "host/WscMonitor.h"

namespace {

class WscMonitorTest : public hosttest::HostFixture {};

constexpr const char16_t* kClientActive = u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\wscclientactive";

TEST_F(WscMonitorTest, StateFollowsTheServiceNotTheStatusValue) {
  CWscMonitor m;
  EXPECT_EQ(DiscoverTovAgentRunning(&m), win::E_FAIL);  // no "wscclientactive"
  ASSERT_TRUE(CRegistry::SetDwordValue(kClientActive, u"Status", 0));
  // Present but 0 is still a readable status; with TovService not running the
  // product is reported off, as it is.
  EXPECT_EQ(DiscoverTovAgentRunning(&m), win::S_OK);
  EXPECT_EQ(m.m_avState, wsc::WSC_SECURITY_PRODUCT_STATE_OFF);
  EXPECT_EQ(m.m_asState, wsc::WSC_SECURITY_PRODUCT_STATE_OFF);
  EXPECT_EQ(m.m_bRealTimeEnabled, 0);
  EXPECT_TRUE(Logged("WSC: 4: m_avState = WSC_SECURITY_PRODUCT_STATE_OFF"));
}

TEST_F(WscMonitorTest, RegistrationNeedsItsKeyAndRecordsTheOutcome) {
  CWscMonitor m;
  ASSERT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &m.m_pAvStatus), win::S_OK);
  EXPECT_EQ(RegisterAVStatusProvider(&m), win::E_FAIL);  // "WSC" with "WSCRegistered" must exist beforehand
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\WSC", u"WSCRegistered", 0));
  EXPECT_EQ(RegisterAVStatusProvider(&m), win::S_OK);
  // The last argument, 7, differs from both values expected in this test, 1 after registering and
  // 0 after unregistering, so neither check can pass on it.
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\WSC", u"WSCRegistered", 7), 1u);
  const auto st = wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel");
  EXPECT_TRUE(st.registered);
  EXPECT_EQ(st.path, u"C:\\Prog\\Vantrel.exe");
  EXPECT_EQ(UnregisterWSCInReg(), win::S_OK);
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\WSC", u"WSCRegistered", 7), 0u);
  // The test created this provider itself, so it gives the reference back, and clears the member
  // so that no stale pointer stays in the monitor.
  m.m_pAvStatus->Release();
  m.m_pAvStatus = nullptr;
}

}  // namespace
