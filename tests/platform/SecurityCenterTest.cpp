/*
 * Checks two ways a security product announces itself to Windows: a status provider that registers
 * and reports its state, and WMI AntiVirusProduct instances found by their key. The tests write
 * through an interface and read back through separate query functions, so results are seen outside
 * the object that made them. A provider acts for the calling program, which the tests choose by
 * overriding the module file name before they create it.
 */
#include <gtest/gtest.h>

#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "platform/wsc/SecurityCenter.h"
#include "support/MachineRoot.h"

namespace {

class SecurityCenterTest : public testsupport::MachineRootTest {
 protected:
  void TearDown() override {
    mod::SetModuleFileNameOverride(u"");
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
};

TEST_F(SecurityCenterTest, ProviderRegistersReportsAndIsUnregisteredByAnyProgramOfItsFolder) {
  mod::SetModuleFileNameOverride(u"C:\\Prog\\TovService.exe");
  wsc::IWscStatus* av = nullptr;
  ASSERT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &av), win::S_OK);
  EXPECT_EQ(av->UpdateStatus(wsc::WSC_SECURITY_PRODUCT_STATE_ON, TRUE), win::E_UNEXPECTED);  // not registered yet
  ASSERT_EQ(av->Register(u"C:\\Prog\\Vantrel.exe", u"Tovin Vantrel", FALSE, FALSE), win::S_OK);
  ASSERT_EQ(av->UpdateStatus(wsc::WSC_SECURITY_PRODUCT_STATE_ON, TRUE), win::S_OK);
  // The registration has to outlive the provider object: the queries below run after its release.
  av->Release();

  auto st = wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel");
  EXPECT_TRUE(st.registered);
  EXPECT_EQ(st.path, u"C:\\Prog\\Vantrel.exe");
  EXPECT_EQ(st.state, wsc::WSC_SECURITY_PRODUCT_STATE_ON);
  EXPECT_TRUE(st.upToDate);
  // Same name, other kind: registrations are kept apart by kind.
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiSpyware, u"Tovin Vantrel").registered);

  // Another product's program cannot remove it; the product's other service can.
  mod::SetModuleFileNameOverride(u"C:\\Other\\Tool.exe");
  ASSERT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &av), win::S_OK);
  // S_FALSE is a success code, so a caller testing only for failure would not notice that nothing
  // was removed. C:\Other does not match the folder of the registered C:\Prog\Vantrel.exe.
  EXPECT_EQ(av->Unregister(), win::S_FALSE);
  av->Release();
  EXPECT_TRUE(wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel").registered);
  // This program neither made the registration nor is the registered path; it shares just the
  // folder C:\Prog with them.
  mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
  ASSERT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &av), win::S_OK);
  EXPECT_EQ(av->Unregister(), win::S_OK);
  av->Release();
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel").registered);
}

TEST_F(SecurityCenterTest, MissingProviderClassAndNamespaceAreReported) {
  ASSERT_TRUE(machine::SetSetting("wsc.present", "0"));
  ASSERT_TRUE(machine::SetSetting("wsc.wmi", "0"));
  wsc::IWscStatus* av = nullptr;
  EXPECT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiSpyware, &av), win::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(av, nullptr);
  wsc::SecurityCenterWmi* wmi = nullptr;
  EXPECT_EQ(wsc::ConnectNamespace(u"\\\\.\\root\\SecurityCenter", &wmi), win::WBEM_E_INVALID_NAMESPACE);
}

TEST_F(SecurityCenterTest, WmiInstanceIsWrittenUpdatedAndDeletedByObjectPath) {
  wsc::SecurityCenterWmi* wmi = nullptr;
  EXPECT_EQ(wsc::ConnectNamespace(u"\\\\.\\root\\CIMV2", &wmi), win::WBEM_E_INVALID_NAMESPACE);
  ASSERT_EQ(wsc::ConnectNamespace(u"\\\\.\\root\\SecurityCenter", &wmi), win::S_OK);
  wsc::AntiVirusProduct p;
  p.instanceGuid = u"{11111111-2222-3333-4444-555555555555}";
  p.displayName = u"Tovin Vantrel";
  p.companyName = u"Tovin";
  p.productUptoDate = true;
  p.onAccessScanningEnabled = true;
  ASSERT_EQ(wmi->PutAntiVirusProduct(p), win::S_OK);
  // A second put with the same instanceGuid replaces the stored instance instead of failing.
  p.onAccessScanningEnabled = false;
  ASSERT_EQ(wmi->PutAntiVirusProduct(p), win::S_OK);
  wsc::AntiVirusProduct got;
  ASSERT_TRUE(wsc::QueryAntiVirusProduct(p.instanceGuid, got));
  EXPECT_EQ(got.companyName, u"Tovin");
  EXPECT_EQ(got.versionNumber, u"");
  EXPECT_TRUE(got.productUptoDate);
  EXPECT_FALSE(got.onAccessScanningEnabled);
  // The key value in the object path must stand in double quotes. Without them the path is refused
  // as malformed and the instance stays, as the next delete shows.
  EXPECT_EQ(wmi->DeleteInstance(u"AntiVirusProduct.instanceGuid={11111111-2222-3333-4444-555555555555}"),
            win::E_INVALIDARG);
  EXPECT_EQ(wmi->DeleteInstance(u"AntiVirusProduct.instanceGuid=\"{11111111-2222-3333-4444-555555555555}\""),
            win::S_OK);
  EXPECT_FALSE(wsc::QueryAntiVirusProduct(p.instanceGuid, got));
  EXPECT_EQ(wmi->DeleteInstance(u"AntiVirusProduct.instanceGuid=\"{11111111-2222-3333-4444-555555555555}\""),
            win::WBEM_E_NOT_FOUND);
  wmi->Release();
}

}  // namespace
