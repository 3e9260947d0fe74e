#pragma once
// CReportUpdate: the user's problem report to the management server
// (setReportInfo). The agent leaves the title, mail address, message and an
// optional attached file in "ReportTmp" of the report folder (Log\UserFile); the
// report gathers that file, the program's logs and the ApLog tree there, packs the
// folder into "UserFile.cab" and posts the texts and the cabinet as one multipart
// form.
//
// The attached file is copied with the service's rights, so it is opened with the
// file access of the account that asked for the report: a file that account may
// not read, or anything but a regular file, is left out. Its size is taken from the
// opened file before any byte is copied. The report folder is open to users: every
// gathered file is made anew there, never written through what stands in its place,
// and the folder is read, cleaned and written through its held descriptor only
// (wfs::PinnedPath), so a sub-folder swapped for a link leads nowhere.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "platform/archive/Archive.h"
#include "platform/fs/PinnedPath.h"
#include "platform/pipe/Pipe.h"
#include "platform/text/Text.h"

// "ReportTmp": four archive strings, no version.
struct ReportData {
  CString strTitle;
  CString strMail;
  CString strMessage;
  CString strFilePath;

  bool Serialize(CArchive& ar);
  // False when the file cannot be opened, is larger than kMaxFileBytes or is damaged.
  // Loads "ReportTmp" from the held report folder, which every account may write to:
  // only a record the writer's account owns and no other account may write (for no
  // known writer: root's or this process's own) is taken, never through a link.
  bool Load(const wfs::PinnedPath& folder, const npipe::PeerCred& writer);
  static constexpr size_t kMaxFileBytes = 1024 * 1024;
};

struct ReportParams {
  CString strUserKey;
  CString strAccountId;
  CString strOsName;
  CString strProductType;
  ReportData data;
};

constexpr const char* kReportBoundary = "---------------------------9d13a23b368";
constexpr const char16_t* kReportRecordName = u"ReportTmp";
constexpr const char16_t* kReportCabName = u"UserFile.cab";
// A gathered file above this size is left out of the cabinet.
constexpr int64_t kMaxReportFileBytes = 4194304;
// The largest cabinet sent.
constexpr int64_t kMaxReportCabBytes = 20459520;
// The most the gathered files may hold together before they are packed.
constexpr uint64_t kMaxReportSourceBytes = 128ull * 1024 * 1024;
// The most entries of the report folder (files and folders, at any depth) looked at
// for packing; users may write there, and fill it with millions of empty files.
constexpr size_t kMaxReportEntries = 10000;
// Number of text fields of the form.
constexpr int kReportFieldCount = 7;

class CReportUpdate {
 public:
  // Builds and sends the report; true on status 200.
  bool Update(const EndpointSettings& settings);
  // Gathers the files and packs "UserFile.cab"; false when any step fails.
  bool CreateReportData();
  // The multipart body and the transport order.
  bool SendReport();
  // Text field 1 to 7 in UTF-8 ("" for another number).
  std::string MakeFormField(int field) const;
  // The file part: its header and the bytes of the cabinet CreateReportData packed
  // (never what stands at its name in the users' folder); false when none was packed.
  bool MakeFilePart(std::vector<uint8_t>& out) const;
  // The event logs into the report folder (the command interpreter's export).
  void OutputSystemInfo();
  // Deletes everything of the report folder but "UserFile.cab".
  void CleanUserFile();
  void PrintReportInfo();

  int32_t m_nError = 0;
  EndpointSettings m_settings;
  std::string m_strBoundary;
  ReportParams m_params;
  // The account that asked for the report; without one no file is attached.
  npipe::PeerCred m_requester;
  // Set when the service stops: the report ends before it sends, or its upload
  // ends where it stands.
  const std::atomic<bool>* m_pStop = nullptr;

 private:
  bool Stopping() const { return m_pStop && m_pStop->load(); }
  void CopyAttachment(const wfs::PinnedPath& held, const CString& folder);
  std::vector<uint8_t> m_cab;  // "UserFile.cab" as packed and written
};
