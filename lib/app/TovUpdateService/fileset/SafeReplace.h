#pragma once
// Replacing a file the way an installer must: the destination is opened
// exclusively first, so a file in use (held open, a running program, a loaded
// library) is refused and stays as it is; the new content is written to a hidden
// name beside it, synced, and renamed over it. A crash at any point leaves either
// the old file or the new one, never half of either.
#include <functional>

#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

namespace fileset {

// writer fills the new file; false from it abandons the replacement. The
// destination's folder must exist. False (win::GetLastError) leaves the
// destination unchanged: ERROR_SHARING_VIOLATION when it is in use.
bool ReplaceFile(const CString& destination, const std::function<bool(wfs::File& out)>& writer);

// Test seam: called with the destination after the new content is complete beside
// it (step 1) and after it was renamed into place (step 2).
void SetReplaceStepHookForTest(void (*hook)(const CString& destination, int step));

// The bytes of `from` (last-write time kept) as the new content of destination.
bool ReplaceFileFrom(const CString& from, const CString& destination);

}  // namespace fileset
