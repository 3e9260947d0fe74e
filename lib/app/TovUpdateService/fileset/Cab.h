#pragma once
// CCab: the update service's cabinet wrapper. It extracts the single-file cabinets
// the fileset server sends and packs user reports into one MSZIP cabinet, through
// the platform's cabinet facility. The library is bound once at start-up; until
// then (or after a test unbinds it) every operation fails.
#include <cstdint>
#include <vector>

#include "platform/cab/Cabinet.h"
#include "platform/text/Text.h"

// What Extract hands to the per-file callback; the fileset update passes none.
struct CabExtractContext {
  // Called with the full path of each extracted file; -1 aborts the extraction.
  int (*callback)(const CString& path, void* user) = nullptr;
  void* user = nullptr;
  // The most the extracted files may hold together (0: no bound); a cabinet that
  // would expand past it fails with ERROR_FILE_TOO_LARGE and writes nothing.
  uint64_t maxBytes = 0;
};

class CCab {
 public:
  // Binds the cabinet library. The program folder's "cabinet.dll" is what Windows
  // loads; here the library is built in, so the path only names it.
  static bool LoadCabinetDll(const CString& path);
  // Frees the cabinet library at the service's end: back to the state before
  // LoadCabinetDll.
  static void FreeCabinetDll();
  // Tests: the same, for a test that needs the library unbound.
  static void UnbindForTest() { FreeCabinetDll(); }
  static bool IsBound();

  // Extracts every file of a single cabinet into the folder (created when missing;
  // member subfolders too). Names that would leave the folder fail the whole
  // cabinet before anything is written. names (may be null) receives the extracted
  // names on success. Only one extraction runs at a time in the process.
  static bool Extract(std::vector<CString>* names, const CabExtractContext* context, const CString& cabPath,
                      const CString& destFolder);

  // Packs the files (each must exist and not be a folder) under their own names into
  // one MSZIP cabinet in cabFolder. Its name is the given one, else the last source's
  // name with the extension ".cab"; on success *cabName receives the name used.
  static bool Compress(const std::vector<CString>& sources, const CString& cabFolder, CString* cabName);
  // The same for members already read (each under its own name), into memory: the
  // caller places the cabinet, for a folder that other accounts may change.
  static bool CompressInMemory(const std::vector<cab::MemberData>& members, std::vector<uint8_t>& out);
};
