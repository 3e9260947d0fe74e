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
// readable by root only when that was not recorded). Before a file is staged, the
// item it belongs to is recorded beside it, so that a process cut short at any step
// loses nothing: the next start finishes the job or undoes it (TidyAtStart).
#include <functional>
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

// The item stands whole: its record reads and its content is there.
bool ItemWhole(const CString& aqiPath, const CString& aqzPath);
// The item stands whole and its content is the file's bytes, scrambled.
bool ItemHolds(const CString& aqiPath, const CString& aqzPath, const CString& file);

// Copies a file into quarantine as the content of an item: scrambled under a temporary
// name, synced, then given the item's content name (replacing an earlier try's copy
// that no record claims yet) and the folder synced. False when any step failed.
bool EnterQuarantine(const CString& from, const CString& aqzPath);

// Start-up, before the quarantine check: every staged file a process cut short left
// is kept until it is an item or back in place. Where the item stands whole, the
// staged copy goes (a quarantine that went through also takes the name it was made
// from, when that still holds what the item holds); a quarantine's file
// that never left its place goes; any other staged file goes back to its place when
// that is free, else becomes the item its record names; what neither can be done for
// stays, logged. Files the machine's restart or the reboot move list still wait for
// are left alone. A quarantine the journal shows cut short after its item was made
// takes the file it was made from, when that still holds what the item holds. Then
// the owner records of items no longer in the quarantine folder go.
void TidyAtStart();

// Tests: called at every step of a staged quarantine or restore and of the start's
// finishing of them, so a test can kill the process there.
void SetStepHookForTests(std::function<void()> hook);
void Step();

}  // namespace PinnedQuarantine
