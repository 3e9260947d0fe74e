/*
 * Drives an on-demand scan service over its pipe: writes the scan parameter file, sends commands
 * and gathers the replies. OnReceive stores each message undecoded in m_received and wakes
 * WaitFor. The typed getters copy that list and keep the messages their decoder accepts, in order
 * of arrival. Nothing is removed from the list, so results of earlier scans on the same object
 * stay in it.
 */
#include "OndemandClient.h"

#include <chrono>

#include "platform/archive/Archive.h"
#include "platform/shell/Shell.h"

namespace tovagent {

OndemandClient::~OndemandClient() { Disconnect(); }

bool OndemandClient::Open() {
  PipeClientConfig c;
  c.strPipeName = kOndemandScanPipeName;
  c.nRecvBufferSize = 10240;
  c.nReconnect = 0;
  return Connect(c);
}

bool OndemandClient::StartScan(const CString& paramPath) {
  // Only the path of the parameter file travels in the message, so WriteScanParam must have
  // written that file before.
  const auto b = ondemand_msg::EncodeScanStart(paramPath);
  return Send(b.data());
}

bool OndemandClient::ChangeStatus(int32_t change) {
  const auto b = ondemand_msg::EncodeInt(DEF_PMID_SCAN_STATUS_CHANG, change);
  return Send(b.data());
}

bool OndemandClient::Treat(uint32_t number, uint32_t action) {
  ScanTreatMessage m;
  m.no = number;
  m.treatType = action;
  const auto b = m.Encode();
  return Send(b.data());
}

bool OndemandClient::Restore(const CString& aqiPath, bool recordOnly, bool writeLog) {
  ondemand_msg::RestoreFile m;
  m.path = aqiPath;
  m.recordOnly = recordOnly ? 1 : 0;
  m.writeLog = writeLog ? 1 : 0;
  const auto b = m.Encode();
  return Send(b.data());
}

bool OndemandClient::Reset() {
  const auto b = ondemand_msg::EncodeReset();
  return Send(b.data());
}

bool OndemandClient::HandBack(const MalInfoMessage& m) {
  // Encodes a detection again from its decoded fields and sends it back to the service.
  const auto b = m.Encode();
  return Send(b.data());
}

bool OndemandClient::WriteScanParam(const CString& path, int32_t mode, int32_t options,
                                    const std::vector<Target>& targets) {
  // The archive has no field names, so the order of writes is the format. Two targets give the
  // count 2, two groups of isFile, recursive and path, then mode, options and four folder paths.
  CArchive ar;
  ar.WriteLong(static_cast<LONG>(targets.size()));
  for (const Target& t : targets) {
    ar.WriteBool(t.isFile);
    ar.WriteBool(t.recursive);
    ar.WriteString(t.path);
  }
  ar.WriteLong(mode);
  ar.WriteLong(options);
  for (int csidl : {0x0000, 0x0015, 0x0002, 0x0007}) {
    // A new string for each folder keeps one path from carrying over into the next.
    CString folder;
    shell::GetFolderPath(csidl, u"", folder);
    ar.WriteString(folder);
  }
  return ar.StoreToFile(path);
}

int OndemandClient::OnReceive(const PipeMessage& msg) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.emplace_back(msg.Data(), msg.Data() + msg.Size());
  }
  m_cv.notify_all();
  return 0;
}

std::vector<std::vector<uint8_t>> OndemandClient::Received() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_received;
}

bool OndemandClient::WaitFor(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& pred,
                             uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  // The predicate runs with m_lock held, so it must work on the list it is given. Calling Received
  // or a typed getter from it would lock the same mutex twice.
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_received); });
}

std::vector<int32_t> OndemandClient::StartResults() {
  std::vector<int32_t> out;
  for (const auto& b : Received()) {
    int32_t v;
    // v has no initial value and is used only when the decoder accepts the message.
    if (ondemand_msg::DecodeInt(b.data(), b.size(), DEF_PMID_SCAN_START_RESULT, v)) out.push_back(v);
  }
  return out;
}

std::vector<ondemand_msg::ScanInfo> OndemandClient::ScanInfos() {
  std::vector<ondemand_msg::ScanInfo> out;
  for (const auto& b : Received()) {
    ondemand_msg::ScanInfo m;
    if (ondemand_msg::ScanInfo::Decode(b.data(), b.size(), m)) out.push_back(m);
  }
  return out;
}

std::vector<MalInfoMessage> OndemandClient::Detections() {
  std::vector<MalInfoMessage> out;
  for (const auto& b : Received()) {
    MalInfoMessage m;
    if (MalInfoMessage::Decode(b.data(), b.size(), m)) out.push_back(m);
  }
  return out;
}

std::vector<TreatResultMessage> OndemandClient::TreatResults() {
  std::vector<TreatResultMessage> out;
  for (const auto& b : Received()) {
    TreatResultMessage m;
    if (TreatResultMessage::Decode(b.data(), b.size(), m)) out.push_back(m);
  }
  return out;
}

std::vector<CString> OndemandClient::UninstallCommands() {
  std::vector<CString> out;
  for (const auto& b : Received()) {
    ondemand_msg::UninstallCommand m;
    if (ondemand_msg::UninstallCommand::Decode(b.data(), b.size(), m)) out.push_back(m.command);
  }
  return out;
}

std::vector<ondemand_msg::RestoreResult> OndemandClient::RestoreResults() {
  std::vector<ondemand_msg::RestoreResult> out;
  for (const auto& b : Received()) {
    ondemand_msg::RestoreResult m;
    if (ondemand_msg::RestoreResult::Decode(b.data(), b.size(), m)) out.push_back(m);
  }
  return out;
}

bool OndemandClient::WaitEnd(uint32_t timeoutMs) {
  return WaitFor(
      [](const std::vector<std::vector<uint8_t>>& all) {
        for (const auto& b : all) {
          ondemand_msg::ScanInfo m;
          // Statuses 2, 3 and 4 count as the end; a ScanInfo with 1 or 5 keeps the wait going. The
          // whole history is searched, so an end that has already arrived returns true at once.
          if (ondemand_msg::ScanInfo::Decode(b.data(), b.size(), m) && m.status >= 2 && m.status <= 4) return true;
        }
        return false;
      },
      timeoutMs);
}

}  // namespace tovagent
