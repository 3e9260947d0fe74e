#pragma once
// The scan engine interface. "TovScan.dll" in the program folder exports, by
// name, CreateVtEngine and ReleaseVtEngine; its objects are used through the
// virtual operations below, in this slot order (the Reserved slots keep the
// places of operations the service never calls).
//
// ABI: the objects cross a library boundary as C++ objects with a vtable, and
// the records hold class-library strings (std::u16string). Both sides must be
// built by the same compiler and standard library from these very headers, as
// one build of this project is; the two exports themselves are C functions.
// Objects are created and freed on the engine's side only: scanners through
// ReleaseScanner, the engine through ReleaseVtEngine; a quarantiner belongs to
// its engine and lives until the engine is released.
#include <cstdint>

#include "platform/text/Text.h"

struct DetectionRecord;       // protection/DetectionRecord.h
struct QuarantineInfoRecord;  // protection/QuarantineInfoRecord.h

struct VtEngineOption {
  CString bdEngineDll;   // <BD folder>\scan.dll
  CString tovEngineDll;  // <Tov folder>\TovEngine.dll
  int reserved1 = 0;
  CString bdSigDir;      // the signature folder the engine loads
  int bdEngineOn = 0;
  CString tovEngineDir;
  int tovEngineOn = 0;
  int reserved2 = 0;
};

struct VtScanOption {
  int speed = 0;
  int level = 0;
  uint8_t archive = 0;
  alignas(8) uint64_t maxFileSize = 0;  // bytes; 0 = no limit
  uint8_t realTime = 0;
};

// Status values of VtScanResult.
constexpr int VT_STATUS_CLEAN = 0;
constexpr int VT_STATUS_NOTHING = 1;
constexpr int VT_STATUS_DETECTED = 2;

struct VtScanResult {
  CString path;    // object being scanned
  int status = 0;  // 2 = detection, 0 or 1 = nothing
  int skip = 0;    // the callback sets 1: excluded, not a detection
};

// Called on the scanning thread for each object; the engine has filled the
// record's number, category, malware name and path.
using VtScanCallback = void (*)(VtScanResult* result, DetectionRecord* record, void* context);

// The file a real-time scan reads: an open file descriptor of this process,
// standing for the Windows file handle. The scanner never closes it.
using VtFileHandle = int;

// Results of CVtScanner::Scan.
constexpr int VT_SCAN_ERROR = -1;
constexpr int VT_SCAN_MALWARE = 2;
constexpr int VT_SCAN_SHARING_VIOLATION = 32;
// CVtScanner::SystemScan: the task scheduler did not answer in time.
constexpr int VT_SCAN_TASK_TIMEOUT = -3;

class CVtScanner {
 public:
  virtual void SetOptions(const VtScanOption* option) = 0;
  virtual void GetOptions(VtScanOption* option) = 0;
  // -1 error, 2 malware (its name in *malwareName), 32 sharing violation, else clean.
  virtual int Scan(VtFileHandle file, const CString& path, CString* malwareName) = 0;
  // Path-based scans report detections only through the callback; -1 error.
  virtual int ScanFile(const CString& path, int reserved) = 0;
  virtual int ScanFileBuffer(const CString& path, int reserved) = 0;
  virtual int ScanRegistry(uintptr_t rootKey, const CString& key, const CString& valueName, uint8_t flag,
                           int reserved) = 0;
  virtual void ScanHostsFile(const CString& path) = 0;
  virtual void ScanCookies() = 0;
  virtual void Reserved1() = 0;
  virtual int SystemScan() = 0;
  virtual void Abort() = 0;
  virtual void EndScan() = 0;
  virtual void Reserved2() = 0;
  virtual void SetCallback(VtScanCallback callback, void* context) = 0;

 protected:
  ~CVtScanner() = default;
};

class CVtQuarantiner {
 public:
  // Moves the record's file into quarantine: the scrambled content at aqzPath,
  // the record at aqiPath. 1 = finished at the next restart, 0 = done, -1 = failed.
  virtual int Quarantine(QuarantineInfoRecord* item) = 0;
  virtual void Reserved1() = 0;
  // Puts the quarantined file back where it came from and removes the item.
  virtual bool Restore(QuarantineInfoRecord* item) = 0;

 protected:
  ~CVtQuarantiner() = default;
};

class CVtEngine {
 public:
  virtual bool Initialize(VtEngineOption* option) = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual bool Reload(VtEngineOption* option) = 0;
  virtual void GetOption(VtEngineOption* option) = 0;
  virtual unsigned GetSignatureSize() = 0;
  virtual void Reserved3() = 0;
  virtual void Reserved4() = 0;
  virtual CVtScanner* CreateScanner() = 0;
  virtual void ReleaseScanner(CVtScanner* scanner) = 0;
  virtual CVtQuarantiner* CreateVtQuarantiner() = 0;

 protected:
  ~CVtEngine() = default;
};

// The two exports of "TovScan.dll".
using PFN_CreateVtEngine = CVtEngine* (*)();
using PFN_ReleaseVtEngine = void (*)(CVtEngine* engine);
constexpr const char* VT_EXPORT_CREATE = "CreateVtEngine";
constexpr const char* VT_EXPORT_RELEASE = "ReleaseVtEngine";
