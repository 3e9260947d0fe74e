/*
 * Checks the registry calls against a database file in the machine root, from single values up to
 * two processes writing at once. Each test opens keys through the small helpers of the fixture,
 * changes them and reads the result back, often through a second handle or another view, so that
 * nothing rests on what one handle remembers. The database's open state and the SIDs used for
 * access checks belong to the whole process, so tests that change them put them back. A test that
 * replaces the database file drops the open state first.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/MachineRoot.h"

// Handed to the spawned helpers, so they run with this process's environment, machine root
// included.
extern char** environ;

namespace {

using namespace win;
using Bytes = std::vector<uint8_t>;

class Registry : public testsupport::MachineRootTest {
 protected:
  // Reports a failure without ending the test and then returns null. The caller has to close the
  // handle.
  HKEY Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, sam, nullptr, &k, disp), ERROR_SUCCESS);
    return k;
  }
  // Returns the error code instead of checking it, because many tests expect the open to fail.
  LONG Open(HKEY root, const char16_t* path, HKEY& k, REGSAM sam = KEY_ALL_ACCESS) {
    return RegOpenKeyEx(root, path, 0, sam, &k);
  }
  static std::vector<std::u16string> SubKeys(HKEY k) {
    std::vector<std::u16string> names;
    // The length is set anew in every round: it goes in as the size of the buffer and comes back
    // as the length of the name without its terminator. Any error ends the walk, not only the end
    // of the list.
    for (DWORD i = 0;; ++i) {
      char16_t buf[260];
      DWORD cch = 260;
      if (RegEnumKeyEx(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(buf, cch);
    }
    return names;
  }
  // Works like the walk over subkeys, but gives value names; the default value shows up as an
  // empty string.
  static std::vector<std::u16string> Values(HKEY k) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      char16_t buf[260];
      DWORD cch = 260;
      if (RegEnumValue(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(buf, cch);
    }
    return names;
  }
  // The test of denying entries narrows the SIDs of the whole process. They are restored here, so
  // this also happens when that test stops early.
  void TearDown() override {
    reg::SetProcessSids({"S-1-5-18", "S-1-5-32-544", "S-1-5-11", "S-1-1-0"});
    testsupport::MachineRootTest::TearDown();
  }
};

TEST_F(Registry, ValuesComeBackByteForByteWithTheirType) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T");
  // The unterminated string and the empty binary matter most: nothing may be added, cut or
  // repaired on the way, even where the data does not fit its type.
  const struct {
    const char16_t* name;
    DWORD type;
    Bytes data;
  } cases[] = {
      {u"sz", REG_SZ, reg::SzBytes(u"abc")},
      {u"unterminated", REG_SZ, {'a', 0, 'b', 0}},
      {u"expand", REG_EXPAND_SZ, reg::SzBytes(u"%SystemRoot%\\x")},
      {u"multi", REG_MULTI_SZ, reg::MultiSzBytes({u"one", u"two"})},
      {u"dword", REG_DWORD, reg::DwordBytes(0x01020304)},
      {u"bin", REG_BINARY, {0, 0xFF, 0, 0x80}},
      {u"empty", REG_BINARY, {}},
      {u"", REG_SZ, reg::SzBytes(u"default")},
  };
  // All values are written before the first is read, so a value that overwrote another would be
  // noticed.
  for (const auto& c : cases) ASSERT_EQ(reg::SetValue(k, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // Starts at a type that none of the cases uses, so a call that leaves it alone fails the
    // comparison.
    DWORD type = 99;
    Bytes data;
    ASSERT_EQ(reg::QueryValue(k, c.name, type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  EXPECT_EQ(reg::MultiSzFromBytes(reg::MultiSzBytes({u"one", u"two"})), (std::vector<std::u16string>{u"one", u"two"}));
  // Size only, and a buffer that is too small.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueEx(k, u"sz", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // Three letters and the terminator are 4 units of 2 bytes each.
  EXPECT_EQ(size, 8u);
  BYTE small[4];
  size = sizeof small;
  // The size goes in as the 4 bytes there is room for and comes back as the 8 that are needed, so
  // a caller can enlarge the buffer and ask again.
  EXPECT_EQ(RegQueryValueEx(k, u"sz", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(RegQueryValueEx(k, u"missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, DatabaseIsTheOwnersOnly) {
  // Dropped before the mask changes, so that the key below opens the database under the mask of 0.
  reg::ResetForTests();
  const mode_t old = ::umask(0);  // the modes must not depend on the caller's mask
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Modes");
  ::umask(old);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(reg::SetValue(k, u"v", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  RegCloseKey(k);
  // The two side files belong to the database and can hold the same data as the main file, so they
  // need the same narrow mode. They are looked at while the database is still open.
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    SCOPED_TRACE(name);
    struct stat sb {};
    ASSERT_EQ(::stat((root_ + "/" + name).c_str(), &sb), 0);
    // The mask keeps the permission bits and leaves out the file type; 0600 is read and write for
    // the owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\MixedCase");
  ASSERT_EQ(reg::SetValue(k, u"ValueName", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  // The second write changes the data of the existing value and leaves its name as it was first
  // spelled.
  ASSERT_EQ(reg::SetValue(k, u"VALUENAME", REG_DWORD, reg::DwordBytes(2)), ERROR_SUCCESS);
  EXPECT_EQ(Values(k), std::vector<std::u16string>{u"ValueName"});
  DWORD type;
  Bytes d;
  ASSERT_EQ(reg::QueryValue(k, u"valuename", type, d), ERROR_SUCCESS);
  EXPECT_EQ(d, reg::DwordBytes(2));
  RegCloseKey(k);

  DWORD disp = 0;
  HKEY again = Create(HKEY_LOCAL_MACHINE, u"software\\TOVIN\\mixedcase", KEY_ALL_ACCESS, &disp);
  // Opening through another spelling must find the old key; a new one would show up here as
  // created.
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);
  HKEY tovin;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\tovin", tovin), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(tovin), std::vector<std::u16string>{u"MixedCase"});
  RegCloseKey(tovin);
}

TEST_F(Registry, CreateMakesEveryMissingParent) {
  DWORD disp = 0;
  // The backslash at the end is accepted and adds no further level.
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C\\", KEY_ALL_ACCESS, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  for (const char16_t* p : {u"SOFTWARE\\A", u"SOFTWARE\\A\\B", u"SOFTWARE\\A\\B\\C"}) {
    HKEY o;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, p, o), ERROR_SUCCESS);
    RegCloseKey(o);
  }
}

TEST_F(Registry, SubkeysEnumerateSortedIgnoringCaseAndValuesInCreationOrder) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Order");
  // "BETA" sorts before "BETA2" and "A" before "ALPHA", since a name that is the start of another
  // comes first.
  for (const char16_t* n : {u"beta", u"_under", u"Alpha", u"gamma", u"Beta2", u"a"}) RegCloseKey(Create(k, n));
  // Upper-cased units: 'A' (0x41) < 'B' < 'G' < '_' (0x5F).
  EXPECT_EQ(SubKeys(k), (std::vector<std::u16string>{u"a", u"Alpha", u"beta", u"Beta2", u"gamma", u"_under"}));

  // The order goes from z, b, y, a through the rewrite of b, which moves nothing, and the removal
  // of y to z, b, a. The new y then joins at the end.
  for (const char16_t* n : {u"z", u"b", u"y", u"a"}) ASSERT_EQ(reg::SetValue(k, n, REG_DWORD, reg::DwordBytes(0)), 0);
  ASSERT_EQ(reg::SetValue(k, u"b", REG_DWORD, reg::DwordBytes(5)), ERROR_SUCCESS);  // keeps its place
  ASSERT_EQ(RegDeleteValue(k, u"y"), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(k, u"y", REG_DWORD, reg::DwordBytes(0)), ERROR_SUCCESS);  // goes last
  EXPECT_EQ(Values(k), (std::vector<std::u16string>{u"z", u"b", u"a", u"y"}));

  // A name longer than the buffer fails like the end of the list, with ERROR_MORE_DATA.
  char16_t buf[3];
  DWORD cch = 3;
  // Index 1 is "Alpha", which needs 6 units with its terminator where the buffer has 3.
  EXPECT_EQ(RegEnumKeyEx(k, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 3;
  // Six subkeys have the indexes 0 to 5, so 6 is the first one past the end. The length had to be
  // set again, because the failed call may have changed it.
  EXPECT_EQ(RegEnumKeyEx(k, 6, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 6u);
  EXPECT_EQ(values, 4u);
  RegCloseKey(k);
}

// Walks carry on from where the last call stood; a change of the key in between sends
// the next call back to counting, so an index always means the same as on a fresh walk.
TEST_F(Registry, EnumerationByIndexHoldsAcrossChangesBetweenCalls) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Walk");
  for (const char16_t* n : {u"a", u"c", u"e", u"g"}) RegCloseKey(Create(k, n));
  // Gives the name at an index, or "#end" past the last one and "#err" for any other failure, so
  // each step can be compared as plain text.
  auto keyAt = [&](DWORD i) {
    char16_t buf[16];
    DWORD cch = 16;
    const LONG rc = RegEnumKeyEx(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::u16string(buf, cch) : u"#" + std::u16string(rc == ERROR_NO_MORE_ITEMS ? u"end" : u"err");
  };
  // The handle has just returned c at index 1 when b is created. Carrying on from c would give e
  // for index 2, but a fresh count over a, b, c, e, g gives c. The step that deletes a checks the
  // same in the other direction.
  struct Step {
    DWORD index;
    const char16_t* change;  // a subkey created (+) or deleted (-) just before the call
    const char16_t* expected;
  } steps[] = {
      {0, nullptr, u"a"}, {1, nullptr, u"c"}, {1, nullptr, u"c"},  // the same index twice
      {2, u"+b", u"c"},                                           // a, b, c, e, g
      {3, nullptr, u"e"}, {1, nullptr, u"b"},                     // backwards
      {2, u"-a", u"e"},                                           // b, c, e, g
      {3, nullptr, u"g"}, {4, nullptr, u"#end"}, {0, nullptr, u"b"},
  };
  for (const Step& s : steps) {
    // The change goes through the full path and not through the handle being walked, so that
    // handle has to notice what others do.
    if (s.change) {
      const std::u16string name(s.change + 1);
      if (s.change[0] == u'+') RegCloseKey(Create(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Walk\\" + name).c_str()));
      else ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Walk\\" + name).c_str()), ERROR_SUCCESS);
    }
    EXPECT_EQ(keyAt(s.index), s.expected) << s.index;
  }

  for (const char16_t* n : {u"z", u"y", u"x", u"w"}) ASSERT_EQ(reg::SetValue(k, n, REG_DWORD, reg::DwordBytes(0)), 0);
  auto valueAt = [&](DWORD i) {
    char16_t buf[16];
    DWORD cch = 16;
    return RegEnumValue(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? std::u16string(buf, cch)
                                                                                                 : std::u16string(u"#");
  };
  EXPECT_EQ(valueAt(0), u"z");
  EXPECT_EQ(valueAt(1), u"y");
  HKEY other = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Walk", other), ERROR_SUCCESS);
  // With z gone the list is y, x, w. A walk that went on after y would return x for index 2, while
  // counting anew gives w.
  ASSERT_EQ(RegDeleteValue(other, u"z"), ERROR_SUCCESS);  // through another handle
  EXPECT_EQ(valueAt(2), u"w");                            // y, x, w
  ASSERT_EQ(reg::SetValue(other, u"x", REG_DWORD, reg::DwordBytes(7)), ERROR_SUCCESS);  // keeps its place
  EXPECT_EQ(valueAt(1), u"x");
  // Three values are left, so index 3 is past the end.
  EXPECT_EQ(valueAt(3), u"#");
  RegCloseKey(other);
  RegCloseKey(k);
}

TEST_F(Registry, KeyWithSubkeysIsDeletedOnlyAsATree) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\One\\Two\\Three"));
  // One still has Two below it. The refusal must leave the whole branch in place, which the
  // successful removal of Three two lines further down confirms.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\One"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\One\\Two\\Three"), ERROR_SUCCESS);

  HKEY one = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\One");
  // Fills the key with subkeys and a value, so that the emptying below has both to remove.
  RegCloseKey(Create(one, u"Two\\Three"));
  ASSERT_EQ(reg::SetValue(one, u"v", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  // Without a subkey name the tree empties the key but keeps it.
  ASSERT_EQ(RegDeleteTree(one, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(one).empty());
  EXPECT_TRUE(Values(one).empty());
  RegCloseKey(Create(one, u"Two\\Three"));
  // The handle to One stays open on purpose while its key goes away with the tree.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), ERROR_SUCCESS);
  // The open handle outlived its key.
  DWORD type;
  Bytes d;
  // The old handle gets an error of its own, different from a value that is merely missing, and it
  // still has to be closed.
  EXPECT_EQ(reg::QueryValue(one, u"v", type, d), ERROR_KEY_DELETED);
  RegCloseKey(one);
  HKEY gone;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del", gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, BadHandlesAndPathsAreRefused) {
  HKEY k = nullptr;
  // A path may not start with a backslash or hold an empty part between two of them.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\X", k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Open(reinterpret_cast<HKEY>(uintptr_t{0x4444}), u"X", k), ERROR_INVALID_HANDLE);
  // This root is a predefined handle, yet no key can be opened below it here.
  EXPECT_EQ(Open(HKEY_PERFORMANCE_DATA, u"X", k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x4444})), ERROR_INVALID_HANDLE);
  HKEY ro = nullptr;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RO"));
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RO", ro, KEY_READ), ERROR_SUCCESS);
  // The rights are fixed when the key is opened; a handle opened for reading cannot write,
  // whatever the user might do otherwise.
  EXPECT_EQ(reg::SetValue(ro, u"x", REG_DWORD, reg::DwordBytes(1)), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
  // An empty name stands for the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, ThirtyTwoBitViewSeesSoftwareUnderWow6432Node) {
  // The 32-bit view puts the key under Wow6432Node, where the 64-bit view finds it by its full
  // path. The plain path stays missing in the 64-bit view.
  HKEY k32 = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(reg::SetValue(k32, u"bits", REG_DWORD, reg::DwordBytes(32)), ERROR_SUCCESS);
  RegCloseKey(k32);
  HKEY k;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tovin\\V", k, KEY_READ | KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", k, KEY_READ | KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND);
  // Non-SOFTWARE keys and the shared classes are the same in both views.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared", k, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
  RegCloseKey(k);
  // The classes root is SOFTWARE\\Classes under the local machine, so the key made here is looked
  // up there in the other view.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, u"exefile", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\exefile", k, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
  RegCloseKey(k);

  // The process's own view: 64-bit unless it is a 32-bit program on 64-bit Windows.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", k, KEY_READ), ERROR_FILE_NOT_FOUND);
  // The setting takes effect at the next open, which names no view and therefore uses the
  // process's own.
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\V", k, KEY_READ), ERROR_SUCCESS);
  // A key opened in a view keeps it for what is opened below it.
  HKEY soft64, child;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", soft64, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
  EXPECT_EQ(Open(soft64, u"Tovin\\V", child, KEY_READ), ERROR_FILE_NOT_FOUND);
  // A view named in the call wins over the one inherited from the parent handle.
  EXPECT_EQ(Open(soft64, u"Tovin\\V", child, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(soft64);
  RegCloseKey(k);
}

TEST_F(Registry, NotificationFiresOnTheWatchedChangeOnly) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch");
  HKEY other = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other");
  auto ev = std::make_shared<thr::Event>(true, false);
  // One watch gives one signal, so it is set again for each part of the test. The event is reset
  // before that, or an old signal would satisfy the next wait.
  ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(other, u"x", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  RegCloseKey(Create(k, u"Sub"));  // a name change, not watched
  // Nothing may arrive, so this wait runs its full 300 ms when the test passes.
  EXPECT_FALSE(ev->Wait(300));
  ASSERT_EQ(reg::SetValue(k, u"x", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  EXPECT_TRUE(ev->Wait(60000));

  // Subtree watch sees a value set two levels down; closing the handle ends a watch.
  ev->Reset();
  ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, ev, TRUE),
            ERROR_SUCCESS);
  // The subkey exists since the first part, so this only opens it and the signal has to come from
  // the value.
  HKEY deep = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch\\Sub");
  ASSERT_EQ(reg::SetValue(deep, u"y", REG_DWORD, reg::DwordBytes(1)), ERROR_SUCCESS);
  EXPECT_TRUE(ev->Wait(60000));
  ev->Reset();
  ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  RegCloseKey(k);
  // A wait of 0 demands that the event is already set when closing the handle returns.
  EXPECT_TRUE(ev->Wait(0));
  RegCloseKey(deep);
  RegCloseKey(other);
}

TEST_F(Registry, DenyingEntryLocksOutUntilTheListIsRepaired) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\Child"));
  KeyAcl acl;
  // The list denies SYSTEM everything and allows the administrators everything, and both entries
  // pass on to subkeys.
  acl.present = true;
  acl.aces = {{ACCESS_DENIED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, "S-1-5-18"},
              {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, "S-1-5-32-544"}};
  ASSERT_EQ(SetNamedKeyAcl(u"MACHINE\\SOFTWARE\\Locked", acl), ERROR_SUCCESS);

  HKEY k;
  // The process carries both SIDs, and the denying entry wins over the allowing one.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", k, KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
  // Child has no list of its own set here; it is locked through the entry inherited from its
  // parent.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\Child", k, KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
  reg::SetProcessSids({"S-1-5-32-544"});  // someone not denied
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", k, KEY_QUERY_VALUE), ERROR_SUCCESS);
  RegCloseKey(k);
  // Back to an identity that the list denies, so that opening the key below proves the repair.
  reg::SetProcessSids({"S-1-5-18", "S-1-5-32-544"});

  // The repair: drop the denying entries, grant, stop inheriting.
  KeyAcl read;
  ASSERT_EQ(GetNamedKeyAcl(u"MACHINE\\SOFTWARE\\Locked", read), ERROR_SUCCESS);
  ASSERT_TRUE(read.present);
  ASSERT_EQ(read.aces.size(), 2u);
  // The new entry for SYSTEM would not help while the denying one remains, so that one has to go
  // first.
  std::erase_if(read.aces, [](const Ace& a) { return a.type == ACCESS_DENIED_ACE_TYPE; });
  read.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, KEY_ALL_ACCESS,
                       "S-1-5-18"});
  // Cuts the key off from its parent's entries; only those in this list count from here on.
  read.protectedDacl = true;
  ASSERT_EQ(SetNamedKeyAcl(u"MACHINE\\SOFTWARE\\Locked", read), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", k, KEY_QUERY_VALUE), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\Child", k, KEY_ALL_ACCESS), ERROR_SUCCESS);
  KeyAcl child;
  ASSERT_EQ(RegGetKeyAcl(k, child), ERROR_SUCCESS);
  // The repaired entries reached Child by inheritance, so one change at the parent frees the whole
  // branch.
  for (const Ace& a : child.aces) EXPECT_TRUE(a.flags & INHERITED_ACE);
  RegCloseKey(k);
  // The first part of the path has to be one of the known root names.
  EXPECT_EQ(GetNamedKeyAcl(u"NOWHERE\\X", read), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, CorruptDatabaseIsReportedAndLeftAsItIs) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Before"));
  // Lets go of the database before its file is replaced, so the next call has to open the damaged
  // file.
  reg::ResetForTests();
  const std::string db = reg::DatabasePath();
  // The side files go as well, since a log left behind could bring back pages of the old database.
  std::remove((db + "-wal").c_str());
  std::remove((db + "-shm").c_str());
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    // The text has no valid database header, so opening it must fail.
    out << std::string(8192, 'x');
  }
  HKEY k = nullptr;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Before", k), ERROR_REGISTRY_CORRUPT);
  // Creating a key must not start a new database over the damaged one; it reports the same error
  // and hands out no handle.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                           nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(k, nullptr);
  std::ifstream in(db, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every byte is still there, so the file can be examined or restored later.
  EXPECT_EQ(content, std::string(8192, 'x'));
  // Drops the state of the damaged database, so the next test opens its own.
  reg::ResetForTests();
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  const std::string helper = std::string(TOV_BINARY_DIR) + "/tests/helpers/reg_writer/reg_writer";
  const int count = 150;
  // A watcher in this process learns of the other processes' writes.
  HKEY watched = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hammer");
  auto ev = std::make_shared<thr::Event>(true, false);
  // The watch is set before the writers start, so none of their changes can come too early for it.
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  std::vector<pid_t> pids;
  // Each writer gets its own tag and the other's, since it also looks for the values the other one
  // wrote.
  for (const auto& [tag, other] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
    std::string n = std::to_string(count);
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(root_.c_str()), const_cast<char*>(tag),
                    const_cast<char*>(other), n.data(), nullptr};
    pid_t pid = 0;
    // Both are started before either is waited for, so they really write at the same time.
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code carries the writer's own verdict, apart from the counts checked below.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "values of the other writer missing";
  }
  EXPECT_TRUE(ev->Wait(60000));
  RegCloseKey(watched);
  HKEY k;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Hammer", k), ERROR_SUCCESS);
  // With a count of 150 this is 302 values in the shared key; a single lost write makes the number
  // fall short. Each tag also has to have its 150 subkeys.
  EXPECT_EQ(Values(k).size(), static_cast<size_t>(2 * count + 2));
  for (const char16_t* tag : {u"A", u"B"}) {
    HKEY t;
    ASSERT_EQ(Open(k, tag, t), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(t).size(), static_cast<size_t>(count));
    RegCloseKey(t);
  }
  RegCloseKey(k);
}

}  // namespace
