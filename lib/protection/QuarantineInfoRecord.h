#pragma once
// The quarantine item record (".aqi" beside the quarantined ".aqz" content), its
// file names, and the byte scramble applied to copies of pending item records.
#include <cstdint>
#include <span>
#include <utility>

#include "protection/DetectionRecord.h"

struct QuarantineInfoRecord : DetectionHead {
  _DATE_TIME quarTime = DateUtil::kUnsetDate;
  CString aqiPath;
  CString aqzPath;
  _DATE_TIME detectTime = DateUtil::kUnsetDate;
  uint8_t flag = 0;  // the detection's engineFlag
  CString version = u"6.001";

  QuarantineInfoRecord() = default;

  // Every field except the version.
  void CopyFields(const QuarantineInfoRecord& other);
  static QuarantineInfoRecord CopyConstruct(const QuarantineInfoRecord& other);

  // Stores the record into the file at aqiPath (replaced through a temporary name).
  bool Write() const;
  // Loads the current layout, else the older one without the version string
  // (version "6.000"); true only when malwareName, path, aqiPath and aqzPath are all set.
  bool Read(WStr path);
  // The same on the file's bytes.
  bool Parse(std::span<const uint8_t> bytes);
  // Current layout, both directions; false when loading failed.
  bool Serialize(CArchive& ar);

  TreatmentRecord ToTreatmentRecord() const;

 private:
  bool SerializeBody(CArchive& ar);
};

// "<date>_<seq %04d>.aqi" and ".aqz"; the date as "%Y-%m-%d_%H%M%S", the current
// local time when none is given. No folder.
std::pair<CString, CString> MakeQuarantineNames(const _DATE_TIME* date, int sequence);
// Names for a new item in the quarantine folder (with its trailing backslash), now:
// the sequence is one counter for the whole process, and a pair of which either
// file exists is skipped, so no item is ever written over another.
std::pair<CString, CString> MakeFreeQuarantineNames(const CString& quarantineDir);

// The scramble counter's start value, shared by every component that writes or
// reads scrambled item records.
constexpr uint32_t kScrambleStartValue = 0x7A5C;

// XORs every byte of the file, in place, with the low byte of a running counter;
// applying it twice restores the file. False when the file cannot be had exclusively.
bool ScrambleFile(WStr path);
// The same on bytes in memory: `counter` starts at kScrambleStartValue and runs on
// from one block of a file to the next.
void ScrambleBytes(uint8_t* data, size_t size, uint32_t& counter);
