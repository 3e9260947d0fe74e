#pragma once
// What the two settings suites share: a row per value of the settings key with its
// accessors, a fixture over a fresh machine root, and the checks every row gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/RegSettings.h"
#include "common/Registry.h"
#include "support/MachineRoot.h"

namespace regsettingstest {

// One value: its name as stored, its form and the accessors that exist for it.
struct Row {
  const char16_t* name;
  char form;  // 'D' number, 'B' switch, 'S' text
  std::function<uint64_t()> getNumber;
  std::function<CString()> getText;
  std::function<bool(DWORD)> setNumber;
  std::function<bool(WStr)> setText;
};

class Fixture : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    testsupport::MachineRootTest::SetUp();
    CRegSettings::CreateInstance();
  }
  static CString Key() { return CRegSettings::kKeyPath; }
  // The registry type stored under the name; 0 when missing.
  static DWORD StoredType(WStr name) {
    HKEY h;
    DWORD type = 0;
    if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, win::KEY_READ, &h) != win::ERROR_SUCCESS)
      return 0;
    std::vector<uint8_t> d;
    reg::QueryValue(h, name, type, d);
    win::RegCloseKey(h);
    return type;
  }

  // A getter of a missing value reads 0 or the empty text.
  static void ExpectDefault(const Row& r) {
    if (r.getNumber) {
      EXPECT_EQ(r.getNumber(), 0u);
    }
    if (r.getText) {
      EXPECT_EQ(r.getText(), u"");
    }
  }

  // A value written through the row's setter is stored under its name with its type;
  // one written straight to the registry where there is no setter; either way the
  // getter reads it back. Numbers differ per name, so two rows on one value show.
  static void ExpectRoundTrip(const Row& r) {
    if (r.form == 'S') {
      const CString v = CString(u"text of ") + r.name;
      if (r.setText) {
        ASSERT_TRUE(r.setText(v));
        EXPECT_EQ(StoredType(r.name), win::REG_SZ);
        EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, Key(), r.name, u"-"), v);
      } else {
        ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, Key(), r.name, v));
      }
      if (r.getText) {
        EXPECT_EQ(r.getText(), v);
      }
      return;
    }
    const DWORD v = r.form == 'B' ? 1 : 0xC0DE0000u + static_cast<DWORD>(CString(r.name).size());
    if (r.setNumber) {
      ASSERT_TRUE(r.setNumber(v));
      EXPECT_EQ(StoredType(r.name), win::REG_DWORD);
      EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, Key(), r.name, 7), v);
    } else {
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), r.name, v));
    }
    if (r.getNumber) {
      EXPECT_EQ(r.getNumber(), v);
    }
  }
};

}  // namespace regsettingstest
