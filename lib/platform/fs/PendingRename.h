#pragma once
// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT: the move (or deletion) is queued in
// the registry value "PendingFileRenameOperations" under
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, pairs of "\??\<source>" and
// "\??\<target>" ("" to delete, a leading '!' to replace an existing target), as
// Windows keeps them. Nothing runs them but RunPendingRenames, which stands for the
// next start of the machine.
#include <functional>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace wfs {

// Queues the move of `from` to `to`, or its deletion when `to` is empty. False with
// the last error set when `from` does not exist or the queue cannot be written.
bool MoveFileDelayUntilReboot(WStr from, WStr to, bool replaceExisting = false);

struct PendingRename {
  std::u16string from;
  std::u16string to;  // "" for a deletion
  bool replaceExisting = false;
};
std::vector<PendingRename> PendingRenames();

// What the machine's next start does: carries out every queued operation in order,
// each leaving the queue once it is done and synced. Returns how many succeeded.
int RunPendingRenames();
// Tests: called after each operation, before its entry leaves the queue.
void SetPendingRenameStepHookForTests(std::function<void()> hook);

}  // namespace wfs
