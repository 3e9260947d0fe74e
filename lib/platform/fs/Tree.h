#pragma once
// Deleting a folder tree without ever leaving it: the walk holds each folder open
// and works relative to it (openat/unlinkat, no link followed), so a link inside
// the tree, or a folder swapped for a link while the walk runs, is removed as a
// link and its target is never touched.
#include <functional>
#include <string>

#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

namespace wfs {

enum class WalkAction { Continue, SkipContent, Stop };

// Visits a folder tree the same way: each folder is held open and read relative to
// its parent, so no link is ever followed, and FIFOs, sockets and devices are never
// listed or opened. Entries come in name order (case-insensitive), a folder before its
// content; `path` is the parent's path as given here, a backslash and the entry's name.
// A real folder's content is visited when `recursive` and visit answered Continue for
// it; links are entries of their own, never entered (FILE_ATTRIBUTE_REPARSE_POINT, with
// FILE_ATTRIBUTE_DIRECTORY when the link names a folder, as a junction). An entry
// carries its name and kind only (FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE for
// a file): the folder's own record says that much without a look at each entry. Stop
// ends the walk. False with the last error set when `folder` is not a real folder.
bool WalkTree(WStr folder, bool recursive,
              const std::function<WalkAction(const std::u16string& path, const FindData& entry)>& visit);

// A tree just copied is done: every file's data and every folder synced, the tree's
// own name in its parent last. False when one of them could not be synced.
bool SyncTree(WStr folder);

// The content of `path` (itself a real folder, not a link): every non-folder entry is
// deleted (files made writable first; links, FIFOs and sockets removed as they are, never
// opened); subfolders are deleted with their content when `recursive`. Failures of
// single entries are skipped. With `removeFolder` the folder itself is removed last and
// the result is whether that worked; otherwise true once the folder could be opened.
// False with the last error set when `path` is not a real folder.
bool DeleteTree(WStr path, bool recursive, bool removeFolder);

}  // namespace wfs
