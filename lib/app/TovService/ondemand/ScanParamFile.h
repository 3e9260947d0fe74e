#pragma once
// "ScanParam.dat" in the program folder: what one on-demand scan does. The agent
// (or the schedule scan server) writes it, the scan session reads and deletes it.
// Plain archive strings, no version string; each target stores isFile before
// recursive.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/pipe/Pipe.h"
#include "platform/text/Text.h"

struct ScanTarget {
  bool recursive = false;
  bool isFile = false;
  CString path;
};

// What starts a scan: the parameter file, whether the scan thread treats its
// detections itself with the given action, and who asks. The file has one name that
// every account can ask for, so a start takes it only from the account that wrote it
// (its owner): the requesting peer's, or the service's own for its own runs (the
// schedule's); a peer that answers for the machine takes any. Nobody named: no file.
struct ScanStartRequest {
  CString paramPath;
  bool autoTreat = false;
  int autoAction = 1;
  bool serviceRun = false;
  npipe::PeerCred requester;
  bool answersForMachine = false;
};

struct ScanParamFile {
  int32_t mode = 0;     // bit 0 quick, bit 1 detail, 4 right-click
  int32_t options = 0;  // bit 2: delete cookies
  std::vector<ScanTarget> targets;
  CString desktopDir;    // CSIDL 0
  CString templatesDir;  // CSIDL 21
  CString programsDir;   // CSIDL 2
  CString startupDir;    // CSIDL 7

  static constexpr const char16_t* kFileName = u"ScanParam.dat";
  // The one parameter file a scan may name: "ScanParam.dat" in the program folder.
  static CString DefaultPath();
  // True only for that file, however the path is spelled (case, "..", "\\.\").
  static bool IsAcceptedPath(WStr path);

  // Fills the four folders with the service account's and writes the file.
  bool Save(WStr path);
  // Reads the request's file and deletes it, whatever the outcome, when the request
  // may take it: another account's file is neither read nor deleted (false). The
  // targets, mode and options must all be there (a file that ends after them still
  // loads); a damaged, missing or oversized file is false, so no scan starts on half
  // its parameters.
  bool Load(const ScanStartRequest& request);
  // Whether the request may take a parameter file that account owns.
  static bool MayTake(const ScanStartRequest& request, uint32_t ownerUid);
  // Far more than any selection of targets an agent writes.
  static constexpr uint64_t kMaxFileBytes = 4u << 20;
  // The same on the bytes, without the file.
  bool Parse(std::span<const uint8_t> bytes);
  // Both directions; loading is false when the targets, mode or options are damaged.
  bool Serialize(CArchive& ar);
};
