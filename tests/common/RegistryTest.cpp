/*
 * Checks the CRegistry statics and the held-key object against the registry of a fresh machine
 * root, down to the stored bytes. Put plants bytes of a chosen type, malformed ones included, and
 * Raw fetches bytes through the lower-level calls, so that reads and writes are judged apart from
 * each other. The last two tests change the machine's settings before their first registry access,
 * because those settings decide which registry view a path leads to.
 */
#include "common/Registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/MachineRoot.h"

namespace {

using namespace win;
using Bytes = std::vector<uint8_t>;

class CRegistryTest : public testsupport::MachineRootTest {
 protected:
  static constexpr const char16_t* kKey = u"SOFTWARE\\Tovin\\Test";
  // An ASSERT here ends only the helper, so a failed Put is recorded but the calling test goes on.
  // With no data the pointer may be null and the size is 0.
  static void Put(WStr sub, WStr name, DWORD type, const Bytes& data) {
    ASSERT_TRUE(CRegistry::SetValue(HKEY_LOCAL_MACHINE, sub, name, type, data.data(), static_cast<DWORD>(data.size())));
  }
  // A key that does not open gives no bytes and type 0. The path is copied so that the call gets a
  // zero-terminated string.
  static Bytes Raw(WStr sub, WStr name, DWORD* type = nullptr) {
    HKEY h;
    Bytes d;
    DWORD t = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::u16string(sub).c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
      reg::QueryValue(h, name, t, d);
      RegCloseKey(h);
    }
    if (type) *type = t;
    return d;
  }
};

TEST_F(CRegistryTest, StringReadsGiveDefaultOnlyWhenNothingIsThere) {
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"v", u"def"), u"def");
  // Creates the key first, so the next read meets a present key without the value rather than a
  // missing key.
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kKey, u"empty", u""));
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"missing", u"def"), u"def");
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"empty", u"def"), u"");

  const struct {
    Bytes stored;
    CString expected;
  } cases[] = {
      {{'a', 0, 'b', 0}, u"ab"},                      // no terminator: taken whole
      {{'a', 0, 0, 0, 'b', 0, 0, 0}, u"a"},           // cut at the embedded zero
      {{'a', 0, 'b'}, u"a"},                          // an odd last byte is no unit
      {{}, u""},                                      // no bytes at all
  };
  for (const auto& c : cases) {
    Put(kKey, u"s", REG_SZ, c.stored);
    EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"s", u"def"), c.expected);
  }
  // The type is not checked.
  Put(kKey, u"bin", REG_BINARY, {'x', 0, 0, 0});
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"bin", u"def"), u"x");
}

// The size decides, not the type: up to four bytes are taken low byte first and padded with zeros,
// so FF 01 reads as 0x01FF. The text "12" takes six bytes with its terminator and falls back to
// 77.
TEST_F(CRegistryTest, DwordReadTakesUpToFourBytesOfAnyType) {
  const struct {
    DWORD type;
    Bytes stored;
    DWORD expected;
  } cases[] = {
      {REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {REG_SZ, {'1', 0, 0, 0}, 0x31},           // "1" with its terminator: 4 bytes
      {REG_SZ, {'1', 0, '2', 0, 0, 0}, 77},     // longer than 4 bytes: the default
      {REG_BINARY, {0xFF, 0x01}, 0x01FF},       // shorter: the rest is zero
  };
  for (const auto& c : cases) {
    Put(kKey, u"d", c.type, c.stored);
    EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, kKey, u"d", 77), c.expected);
  }
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, kKey, u"none", 77), 77u);
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"d", 78), 78u);
}

TEST_F(CRegistryTest, WritesCreateTheKeyAndStoreWindowsBytes) {
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C", u"empty", u""));
  DWORD type = 0;
  // Even an empty text stores its terminator, one 16-bit unit.
  EXPECT_EQ(Raw(u"SOFTWARE\\A\\B\\C", u"empty", &type), (Bytes{0, 0}));
  EXPECT_EQ(type, REG_SZ);
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"s", u"hi"));
  EXPECT_EQ(Raw(u"SOFTWARE\\A", u"s"), (Bytes{'h', 0, 'i', 0, 0, 0}));
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\D", u"n", 0xA0B0C0D0));
  EXPECT_EQ(Raw(u"SOFTWARE\\D", u"n", &type), (Bytes{0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_EQ(type, REG_DWORD);
  // HKEY_CURRENT_USER leads to the .DEFAULT branch here, as it does for a Windows service running
  // as LocalSystem.
  ASSERT_TRUE(CRegistry::SetDwordValue(HKEY_USERS, u".DEFAULT\\X", u"n", 5));
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_CURRENT_USER, u"X", u"n", 0), 5u);

  EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B"));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\Z"));
  // Value names ignore case: this one was written as "s".
  EXPECT_TRUE(CRegistry::ValueExists(u"SOFTWARE\\A", u"S"));
  EXPECT_TRUE(CRegistry::DeleteValue(u"SOFTWARE\\A", u"s"));
  EXPECT_FALSE(CRegistry::ValueExists(u"SOFTWARE\\A", u"s"));
  EXPECT_FALSE(CRegistry::DeleteValue(u"SOFTWARE\\A", u"s"));
  EXPECT_FALSE(CRegistry::DeleteValue(u"SOFTWARE\\Nowhere", u"s"));
}

TEST_F(CRegistryTest, HeldKeyEnumeratesInWindowsOrder) {
  for (const char16_t* k : {u"b", u"C", u"a"}) ASSERT_TRUE(CRegistry::SetDwordValue(std::u16string(kKey) + u"\\" + k, u"x", 1));
  for (const char16_t* v : {u"z", u"y", u"x"}) ASSERT_TRUE(CRegistry::SetDwordValue(kKey, v, 1));
  CRegistry r;
  ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ));
  std::vector<CString> keys, values;
  CString name;
  for (DWORD i = 0; r.EnumSubKey(i, name); ++i) keys.push_back(name);
  for (DWORD i = 0; r.EnumValue(i, name); ++i) values.push_back(name);
  // Subkeys come sorted without regard to case (by plain code units C would lead), while values
  // keep the order they were written in.
  EXPECT_EQ(keys, (std::vector<CString>{u"a", u"b", u"C"}));
  EXPECT_EQ(values, (std::vector<CString>{u"z", u"y", u"x"}));
  EXPECT_EQ(r.Close(), 0);
  EXPECT_EQ(r.Close(), 0);  // nothing open
  EXPECT_FALSE(r.EnumSubKey(0, name));

  // A name of 260 units does not fit the 260-unit buffer with its terminator.
  const std::u16string n259(259, u'n');
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Long", n259, 1));
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Long", std::u16string(260, u'o'), 1));
  ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Long", KEY_READ));
  EXPECT_TRUE(r.EnumValue(0, name));
  EXPECT_EQ(name, n259);
  // The 260-unit name is there, yet the answer is the same false as past the end, so a loop like
  // those above stops at it.
  EXPECT_FALSE(r.EnumValue(1, name));
}

TEST_F(CRegistryTest, DeleteKeyTreeRemovesEveryLevel) {
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tree\\One\\Two\\Three", u"v", 1));
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tree\\One\\Side", u"v", 1));
  EXPECT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\One", true));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\One"));
  EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"));
  EXPECT_FALSE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\One", true));
  // An empty path would mean the root itself; it is refused, and the next check shows that the
  // parent key still stands.
  EXPECT_FALSE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"", true));
  EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"));
}

// A 32-bit service on 64-bit Windows 7: the statics use its own (32-bit) view, Open
// reaches the 64-bit one unless asked for its own, and a tree goes view by view.
TEST_F(CRegistryTest, ViewsOfAThirtyTwoBitProcess) {
  // These come before any registry write, since they make the first write below land under
  // Wow6432Node.
  for (const auto& [k, v] : {std::pair{"os.wow64", "1"}, {"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "1"},
                             {"os.build", "7601"}, {"os.arch", "9"}})
    ASSERT_TRUE(machine::SetSetting(k, v));
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tovin\\V", u"own", 32));
  EXPECT_EQ(Raw(u"SOFTWARE\\Wow6432Node\\Tovin\\V", u"own"), reg::DwordBytes(32));
  HKEY h;
  // Fills the 64-bit view under the same path: a Sub key here and a text value "native" below. The
  // process's own view holds only "own", so a read of "native" tells which view was opened.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V\\Sub", 0, nullptr, 0,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(h, u"native", REG_SZ, reg::SzBytes(u"64")), ERROR_SUCCESS);
  RegCloseKey(h);

  CRegistry r;
  // The last argument picks the view: false opens the 64-bit one, true the process's own. The
  // second Open replaces the key still held by r.
  ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", KEY_READ, false));
  EXPECT_EQ(r.QueryString(u"native", u"none"), u"64");
  ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", KEY_READ, true));
  EXPECT_EQ(r.QueryString(u"native", u"none"), u"none");
  r.Close();

  // Gives the own view a nested branch too, so the delete must go down several levels there while
  // the other view keeps a Sub of the same name.
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tovin\\V\\Sub\\Deep", u"own", 1));
  EXPECT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", true));
  // KeyExists looks only in the process's own view, so it takes an Open with false to show that
  // the 64-bit tree is still there.
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V"));
  ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V\\Sub", KEY_READ, false));  // the 64-bit one stays
  r.Close();
  EXPECT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", false));
  EXPECT_FALSE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", KEY_READ, false));
}

// Where Windows is not known to be 64-bit and newer than XP (here: not Windows at
// all), a tree is deleted in the process's own view whatever the caller asks.
TEST_F(CRegistryTest, TreeDeleteElsewhereUsesTheOwnView) {
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  ASSERT_TRUE(CRegistry::SetDwordValue(u"SOFTWARE\\Tovin\\W\\Sub", u"own", 1));
  HKEY h;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\W", 0, nullptr, 0,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  // Asks for the 64-bit view with false, yet the own tree is the one that goes, and the 64-bit key
  // can still be opened afterwards.
  EXPECT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\W", false));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\W"));
  CRegistry r;
  EXPECT_TRUE(r.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\W", KEY_READ, false));
}

}  // namespace
