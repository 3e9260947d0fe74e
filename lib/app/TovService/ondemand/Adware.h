#pragma once
// The quick scan's own check for three outside adware products: traces in the places
// that start programs, reported through the session's result callback like an engine
// detection.
#include "platform/process/Session.h"
#include "platform/text/Text.h"

class CScanMgr;

void ScanAdware(CScanMgr& session);

// Product words (case-sensitive substrings).
bool ContainsBabylon(WStr text);
bool ContainsHao123(WStr text);
bool ContainsBaidu(WStr text);
bool ContainsAdwareWord(WStr text);
// The operating system's own vendor names, which exempt a program (any case).
bool IsMicrosoftCompany(WStr name);

// "CompanyName" of the first translation of a program's version resource; "" when
// the file, its resource or the entry is missing.
CString GetFileCompanyName(const CString& path);
// The target path of a shell link; false for anything that is not one (".url" files
// included).
bool ResolveShortcutTarget(CString& target, const CString& shortcut);

// Quick Launch and desktop folders of the service's own account and of all users,
// from the "Shell Folders" values; false (and "") when the value cannot be read.
bool GetUserQuickLaunchFolder(CString& out);
bool GetCommonQuickLaunchFolder(CString& out);
bool GetUserDesktopFolder(CString& out);
bool GetCommonDesktopFolder(CString& out);

// The account the running agent "TovAgent.exe" acts as; false when no agent runs or
// its token cannot be had.
bool OpenAgentProcessToken(sess::UserToken& token);
// The SID (text form) of an account name.
bool GetAccountSid(WStr accountName, CString& sid);
