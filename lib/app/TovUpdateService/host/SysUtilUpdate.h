#pragma once
// The update service's own system helpers: its product folders, folder creation
// and copying, a hidden command run, the console user's names, a random number and
// the virtual-machine tests.
#include "platform/text/Text.h"

namespace SysUtil {

// <active signature folder>\Plugins.
CString GetPluginsDir(bool backslash);
// <module>\Skin.
CString GetSkinDir();
// <module>\Log\UserFile.
CString GetUserFileDir(bool backslash);

// Creates each missing folder of a path of at least two parts, from the top down;
// false at the first folder that cannot be made, and for a bare drive.
bool CreateDirectoryPath(const CString& path);
// Whether the folder exists; with create, the missing folders below the drive are
// made first. False for an empty path and whenever the folder is missing in the end.
bool EnsureDirectory(const CString& path, bool create);
// Copies the files of source into target (made when missing), replacing, and
// recurses into sub-folders. Links in the source are skipped, and so are the
// platform's write-beside leftovers (names beginning with ".~"). In the target a
// link or file standing where a file or folder goes is removed first and files are
// made new, so no copy ever goes through a link. False when the source is missing,
// is the target or contains it, or when any folder or file could not be listed,
// made or copied (the rest is copied all the same).
bool CopyDirectoryTree(const CString& source, const CString& target);
// A real folder at `path` (its parent must exist): a link or file standing there is
// removed first. True when it exists as a real folder.
bool MakeRealFolder(const CString& path);
// The platform's own leftovers of a write beside a file: names beginning with ".~".
bool IsWriteBesideLeftover(const CString& name);
// How long RunCommandHiddenWait waits for its command.
constexpr unsigned kRunCommandWaitMs = 10 * 60 * 1000;
// Runs "cmd.exe /C <command>" hidden and waits for it, at most kRunCommandWaitMs.
void RunCommandHiddenWait(const CString& command);

// The user at the console, "" when nobody is.
CString GetConsoleUserName();
// The local account's full name, "" when it has none or cannot be read.
CString GetUserFullName(const CString& userName);

// Virtual-machine tests from the hardware facts (platform/system/Hardware.h).
bool IsVirtualPC();
bool IsVMware();
bool IsVirtualBox();

}  // namespace SysUtil

// A number from 0 to n inclusive, uniformly; 0 when n is not above 0. The
// generator is seeded from the process clock at the first call.
int Random(int n);
