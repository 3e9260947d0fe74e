#pragma once
// Drives: the letters the mount table gives (C: is the machine root's drive folder,
// Z: the host's root), all fixed disks.
#include <cstdint>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wfs {

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// GetLogicalDrives: bit 0 for A: ... bit 25 for Z:. Only drives A: to the one of index
// `last` are looked at (their folders must exist); the bits above it are 0.
DWORD GetLogicalDrives(int last = 25);
// GetDriveTypeW of a root path such as "C:\"; DRIVE_NO_ROOT_DIR for anything else.
UINT GetDriveType(WStr rootPath);
// GetDiskFreeSpaceExW's bytes free to the caller on the volume that holds the path
// (an existing file or folder); false when it cannot be asked.
bool GetDiskFreeSpaceEx(WStr path, uint64_t* freeToCaller);

}  // namespace wfs
