#pragma once
// The user's exclusion list ("TovUExclude.dat" in the program folder) changes under
// one lock: the real-time and on-demand treatments add malware names to it and the
// policy writer deletes it, from two processes. The lock is a process-wide mutex plus
// an exclusive lock file beside the list ("TovUExclude.dat.lock"), root's alone. A list
// at that name that is not root's (another account put it in a program folder open to
// users) is no user's list: it is replaced, and nothing of it is kept.
//
// An existing list that cannot be read whole (unopenable or damaged) is never
// rewritten: writing back what could be read would lose the user's other entries.
#include <functional>
#include <vector>

#include "protection/ExclusionListFile.h"

namespace UserExclude {

// The list's full path in the program folder.
CString DefaultPath();

// Loads the list (a missing file is an empty list), lets `edit` change it and, when
// `edit` returns true, writes it back through a temporary name, all under the lock.
// False when the lock cannot be had, the existing file cannot be read whole, or the
// write fails; the file is then as it was.
bool Update(const CString& path, const std::function<bool(ExclusionListFile&)>& edit);

// Adds a malware-name entry (type 3, value and stored text the name) for every name
// the list does not hold yet (exact comparison).
bool AddMalwareNames(const CString& path, const std::vector<CString>& names);

// Deletes the list under the lock; true when it is gone.
bool Remove(const CString& path);

}  // namespace UserExclude
