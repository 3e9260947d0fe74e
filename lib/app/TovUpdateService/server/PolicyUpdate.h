#pragma once
// CPolicyUpdate: the policy the management server keeps for this PC. One object per
// fetch attempt of the update pass: the answer (a zlib stream of UTF-8 JSON) is
// inflated, parsed and walked into the PolicyRecord, and WriteRegistry later writes
// the record into the settings key and the record files.
//
// A policy that cannot be read whole (it does not inflate, does not parse, has no
// object at its root or nests too deep) is refused: the record stays empty and the
// caller writes nothing, so a damaged answer never resets the settings to defaults.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/ServerConnectionTable.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"
#include "server/Json.h"
#include "server/PolicyRecord.h"

class CPolicyUpdate {
 public:
  // The largest answer accepted, in compressed bytes.
  static constexpr size_t kAnswerBufferSize = 10000;

  CPolicyUpdate() = default;

  // Fetches the policy: posts the user key and account id to the policy-check URL
  // (WinHTTP, then WinInet) and reads the answer. True when a policy was received and
  // read whole; the record then holds every key it carried. m_nError holds the
  // exchange's error code, m_nReceivedSize the size of an answer that decoded. An
  // answer over kAnswerBufferSize fails on either transport.
  bool Update(const ClientRequestSettings& settings);

  // The part of the fetch after the transfer: the received bytes decoded, parsed and
  // walked into the record. True when the policy was read whole; m_nReceivedSize is
  // set once the answer decoded, whether or not it then parses.
  bool ReadAnswer(const uint8_t* data, size_t size);
  // Inflates the answer and turns it into text (UTF-8, white space trimmed at both
  // ends); false when it does not inflate or holds 2 bytes or less.
  bool DecodeAnswer(size_t size, const uint8_t* data, CString& text);
  // Hands every string of the tree to SetPolicyValue: an array's strings under the
  // array's key, an object's members under their own names, in key order.
  void WalkTree(const json::value& value, const CString& key);

  // Stores one value by the key table; false (and a log line) for an unknown key.
  bool SetPolicyValue(const CString& key, const CString& value);
  // Writes the whole record: every value, a missing key as its default. The settings
  // values go to the registry in one transaction, all or none, also when the process
  // is killed on the way. False (and a log line) when a settings value or one of the
  // policy's files could not be written (a full disk): the settings then keep the
  // former policy, and the caller must not act on it. A file that could not be
  // written keeps its former content, and the user's exclusion list is dropped only
  // when everything else was written.
  bool WriteRegistry();
  // Writes or deletes "Schedule.dat" and the four auto-clean values.
  void WriteSchedule();

  // Tests: called after every write of the policy step (each settings value, each of
  // the policy's files, the user list's removal) and after each notice of the pass,
  // so a test can kill the process there. Set while no pass runs.
  static void SetStepHookForTests(std::function<void()> hook);
  static void Step();

  int32_t m_nError = 0;
  // The policy-check record as the exchange left it (its proxy scheme after an NTLM retry).
  ClientRequestSettings m_settings;
  // Set by another thread to end the exchange under way (the service stops); null: none.
  const std::atomic<bool>* m_pAbort = nullptr;
  PolicyRecord m_record;
  int32_t m_nReceivedSize = 0;

 private:
  int m_nWriteFailures = 0;
  // True when the record was written as a policy of its own (the user's list may
  // then give way to it).
  bool WriteAll();
  // Settings writes that count their failures.
  void Track(bool written);
  void PutDword(WStr name, DWORD value);
  void PutString(WStr name, WStr value);
  // Writes the value by every table row that names it.
  void WriteValue(WStr name);
  void WriteLaunchProgram();
  void WriteServerExclusions();
  void WriteRansomExclusions();
  void DropUserExclusions();
};
