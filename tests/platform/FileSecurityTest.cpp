// Access lists and owners of files, and the process token's privileges.
#include "platform/security/FileSecurity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/security/Privilege.h"
#include "support/MachineRoot.h"

namespace {

using namespace win;

// An owner that is neither the token's user nor Administrators, so a file it owns gives this
// process no rights through ownership.
constexpr const char* kStranger = "S-1-5-21-7-7-7-1001";

// Gives each test a file two folders deep and an open process token. The privileges are state that
// outlives a test, so they are reset before and after each one.
class FileSecurityTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    sec::ResetPrivilegesForTests();
    std::filesystem::create_directories(HostC("d/sub"));
    std::ofstream(HostC("d/sub/f.txt")) << "x";
    ASSERT_TRUE(OpenProcessToken(token_));
  }
  void TearDown() override {
    sec::ResetPrivilegesForTests();
    MachineRootTest::TearDown();
  }
  // The list is marked present even when it has no entries: an empty list is still a list, while a
  // default FileAcl stands for none and removes what is there.
  static FileAcl List(std::vector<Ace> aces, bool isProtected = false) {
    FileAcl a;
    a.present = true;
    a.protectedDacl = isProtected;
    a.aces = std::move(aces);
    return a;
  }
  // Attributes of 0 only disable the privilege, so it can be enabled again later;
  // SE_PRIVILEGE_REMOVED would take it away for good.
  void Privilege(const char16_t* name, bool on) {
    ASSERT_TRUE(AdjustTokenPrivileges(token_, false, {{name, on ? SE_PRIVILEGE_ENABLED : 0u}}));
  }
  Token token_;
  const std::u16string file_ = u"C:\\d\\sub\\f.txt";
};

TEST_F(FileSecurityTest, OwnListsInheritedEntriesAndTheirRemoval) {
  FileAcl acl;
  ASSERT_EQ(GetNamedFileAcl(file_, acl), ERROR_SUCCESS);
  EXPECT_FALSE(acl.present);  // nothing anywhere: everything is allowed
  std::string owner;
  ASSERT_EQ(GetNamedFileOwner(file_, owner), ERROR_SUCCESS);
  EXPECT_EQ(owner, sec::kSidAdministrators);

  // The folder's entries reach files (object-inherit) or folders (container-inherit).
  ASSERT_EQ(SetNamedFileAcl(u"C:\\d", List({{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE, FILE_READ_DATA, "S-1-1-0"},
                                            {ACCESS_DENIED_ACE_TYPE, CONTAINER_INHERIT_ACE, DELETE, "S-1-5-11"}})),
            ERROR_SUCCESS);
  ASSERT_EQ(SetNamedFileAcl(file_, List({{ACCESS_ALLOWED_ACE_TYPE, 0, DELETE, sec::kSidSystem}})), ERROR_SUCCESS);
  ASSERT_EQ(GetNamedFileAcl(file_, acl), ERROR_SUCCESS);
  // One own entry and one inherited: the folder's allow entry is object-inherit and reaches the
  // file, its deny entry is container-inherit and does not. The own entry comes first.
  ASSERT_EQ(acl.aces.size(), 2u);
  EXPECT_EQ(acl.aces[0], (Ace{ACCESS_ALLOWED_ACE_TYPE, 0, DELETE, sec::kSidSystem}));
  EXPECT_EQ(acl.aces[1], (Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERITED_ACE, FILE_READ_DATA, "S-1-1-0"}));
  FileAcl folder;
  ASSERT_EQ(GetNamedFileAcl(u"C:\\d\\sub", folder), ERROR_SUCCESS);
  // The subfolder is the reverse case: only the container-inherit deny entry reaches it.
  ASSERT_EQ(folder.aces.size(), 1u);
  EXPECT_EQ(folder.aces[0].type, ACCESS_DENIED_ACE_TYPE);

  // Writing back what was read keeps the own entries only; a protected list keeps all.
  ASSERT_EQ(SetNamedFileAcl(file_, acl), ERROR_SUCCESS);
  FileAcl again;
  ASSERT_EQ(GetNamedFileAcl(file_, again), ERROR_SUCCESS);
  // Still two entries. Had the inherited one been stored as the file's own, the folder's would
  // have been added to it again and three would come back.
  EXPECT_EQ(again, acl);
  acl.protectedDacl = true;
  ASSERT_EQ(SetNamedFileAcl(file_, acl), ERROR_SUCCESS);
  // Emptying the folder's list shows whether the protected file still depends on it: an entry that
  // was only inherited would vanish and leave one.
  ASSERT_EQ(SetNamedFileAcl(u"C:\\d", List({})), ERROR_SUCCESS);
  ASSERT_EQ(GetNamedFileAcl(file_, again), ERROR_SUCCESS);
  EXPECT_EQ(again.aces.size(), 2u);  // the inherited entry became its own

  FileAcl none;
  ASSERT_EQ(SetNamedFileAcl(file_, none), ERROR_SUCCESS);  // removes the own list
  ASSERT_EQ(GetNamedFileAcl(file_, again), ERROR_SUCCESS);
  EXPECT_TRUE(again.present);  // the folder's (empty) list still applies
  EXPECT_TRUE(again.aces.empty());
}

// Each case tries two changes on a file the stranger owns, first its list and then its owner, and
// compares both codes. The token counts as SYSTEM and as Administrators, so a grant to either one
// helps. Entries are taken in order: a deny for everyone placed before the allow for SYSTEM wins.
TEST_F(FileSecurityTest, ChangesNeedTheRightsOrThePrivileges) {
  struct Case {
    const char* name;
    std::vector<Ace> aces;  // the stranger's file's list, besides the stranger's own entry
    // Enabled only around the owner change, so setList is the result without any privilege; null
    // means none is used.
    const char16_t* privilege;
    const char* newOwner;
    DWORD setList, setOwner;
  } cases[] = {
      {"nothing granted", {}, nullptr, sec::kSidAdministrators, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"write-dac granted", {{ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_DAC, sec::kSidSystem}}, nullptr,
       sec::kSidAdministrators, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {"write-dac denied first", {{ACCESS_DENIED_ACE_TYPE, 0, WRITE_DAC, "S-1-1-0"},
                                  {ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_DAC, sec::kSidSystem}},
       nullptr, sec::kSidAdministrators, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"write-owner granted", {{ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_OWNER, sec::kSidAdministrators}}, nullptr,
       sec::kSidAdministrators, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"take-ownership for oneself", {}, SE_TAKE_OWNERSHIP_NAME, sec::kSidAdministrators, ERROR_ACCESS_DENIED,
       ERROR_SUCCESS},
      {"take-ownership for a stranger", {}, SE_TAKE_OWNERSHIP_NAME, "S-1-5-21-1-1-1-1", ERROR_ACCESS_DENIED,
       ERROR_INVALID_OWNER},
      {"restore for a stranger", {}, SE_RESTORE_NAME, "S-1-5-21-1-1-1-1", ERROR_ACCESS_DENIED, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ace> aces = c.aces;
    // Full access for the stranger gives this process nothing, so the first case really is one
    // with nothing granted.
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, kStranger});
    // Set up under the restore privilege: own the file, write its list, hand it over.
    Privilege(SE_RESTORE_NAME, true);
    // The case before may have left the stranger as owner and a list that grants nothing here, so
    // the file is taken back before its list is written.
    ASSERT_EQ(SetNamedFileOwner(file_, sec::kSidAdministrators), ERROR_SUCCESS);
    ASSERT_EQ(SetNamedFileAcl(file_, List(aces)), ERROR_SUCCESS);
    ASSERT_EQ(SetNamedFileOwner(file_, kStranger), ERROR_SUCCESS);
    // Must be off before the checks: with it on, giving the file to any owner succeeds, as the
    // last case shows.
    Privilege(SE_RESTORE_NAME, false);
    // Writes the list that is already there, so a success changes nothing for the owner check that
    // follows.
    EXPECT_EQ(SetNamedFileAcl(file_, List(aces)), c.setList);
    if (c.privilege) Privilege(c.privilege, true);
    // Taking ownership only allows an owner the token itself can stand for, hence
    // ERROR_INVALID_OWNER for another account; restore allows any.
    EXPECT_EQ(SetNamedFileOwner(file_, c.newOwner), c.setOwner);
    if (c.privilege) Privilege(c.privilege, false);
  }
  EXPECT_EQ(SetNamedFileAcl(u"C:\\d\\missing", List({})), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetNamedFileAcl(u"C:\\d", List({{7, 0, DELETE, "S-1-1-0"}})), ERROR_INVALID_ACL);
}

TEST_F(FileSecurityTest, TokenPrivilegesAreEnabledDisabledAndRemoved) {
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_BACKUP_NAME));  // held, disabled
  ASSERT_TRUE(AdjustTokenPrivileges(token_, false, {{SE_BACKUP_NAME, SE_PRIVILEGE_ENABLED}, {u"SeDebugPrivilege", SE_PRIVILEGE_ENABLED}}));
  // The return value isn't enough: the call also returns true when some privileges were not
  // assigned, and only the last error tells the two apart.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(sec::IsPrivilegeEnabled(SE_BACKUP_NAME));
  // With the flag set the whole token is disabled and the list is not needed; both privileges
  // enabled above must be off afterwards.
  ASSERT_TRUE(AdjustTokenPrivileges(token_, true, {}));
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_BACKUP_NAME));
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_DEBUG_NAME));
  // Removed for good: asking again succeeds but assigns nothing.
  ASSERT_TRUE(AdjustTokenPrivileges(token_, false, {{SE_BACKUP_NAME, SE_PRIVILEGE_REMOVED}}));
  ASSERT_TRUE(AdjustTokenPrivileges(token_, false, {{SE_BACKUP_NAME, SE_PRIVILEGE_ENABLED}, {SE_DEBUG_NAME, SE_PRIVILEGE_ENABLED}}));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_BACKUP_NAME));
  EXPECT_TRUE(sec::IsPrivilegeEnabled(SE_DEBUG_NAME));  // the others are changed all the same
  // An unknown name fails the call itself, unlike a known privilege that the token no longer
  // holds.
  EXPECT_FALSE(AdjustTokenPrivileges(token_, false, {{u"SeMadeUpPrivilege", SE_PRIVILEGE_ENABLED}}));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_EQ(TokenUserSid(token_), sec::kSidSystem);
  // A token that was never opened is refused.
  Token closed;
  EXPECT_FALSE(AdjustTokenPrivileges(closed, false, {{SE_DEBUG_NAME, 0}}));
}

}  // namespace
