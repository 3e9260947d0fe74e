#pragma once
// The quarantiner's calls for a path that reached the service from a scan, from the
// agent or from the driver. The engine moves and restores files by path, and the
// service runs as root while the paths run through folders that other accounts
// may change; so the service pins the file first (no link another account could
// have made or changed is followed, and the file must be the one the scan saw) and
// hands the engine only a path nobody else can change: the original one when every
// folder on the way is root's alone, else a second name of the pinned file in the
// root-only staging folder. A restore is made in the staging folder and then moved
// to its place as a new file, owned as the file was at quarantine (root's and
// readable by root only when that was not recorded).
#include <vector>

#include "host/VtEngine.h"
#include "platform/fs/FileSystem.h"
#include "protection/QuarantineInfoRecord.h"

namespace PinnedQuarantine {

// The staging folder, beside the quarantine folder.
CString StagingDir(bool backslash);

// Quarantined content (".aqz") is root's alone; the folder and the ".aqi" records
// stay readable for the agent, which lists them.
constexpr uint32_t kContentMode = 0600;
// Gives a content file that mode (never through a link); logs and answers false when it cannot.
bool SetContentMode(const CString& aqzPath);

// Quarantines the file at item.path into the item's aqiPath and aqzPath: 0 done, 1
// finished at the next restart, -1 failed or refused. `seen` is the file the scan
// saw; null only for a file the service made itself in its own folders.
int Quarantine(CVtQuarantiner* quarantiner, QuarantineInfoRecord& item, const wfs::FileId* seen);

// Restores an item read from the quarantine folder to its path; false when it could
// not be (the item then stays in quarantine).
bool Restore(CVtQuarantiner* quarantiner, const QuarantineInfoRecord& item);

// Puts a staged file that could not enter quarantine back where the item says it
// came from, as a restore places a file; false when that place is refused or taken.
bool MoveBack(const CString& staged, const QuarantineInfoRecord& item);

// Start-up: removes the staging files no queued move waits for, and the owner
// records of items that are no longer in the quarantine folder.
void TidyAtStart();

}  // namespace PinnedQuarantine
