/*
 * Serves scan clients over a named pipe, pairing a connection with a CScanMgr session found by its
 * pipe id. OnConnect adds the session, OnReceive checks and decodes a message and passes it on,
 * and OnDisconnect removes and stops the session; the Send methods carry answers back to the same
 * id. m_csList guards the session list and the refused counts, and is released before a session is
 * stopped or asked for its state. Sessions are handed out as shared pointers, so one removed from
 * the list survives a call still using it.
 */
#include "ondemand/OndemandScanServer.h"

#include "common/LogFile.h"
#include "common/MalInfoMessage.h"
#include "common/OndemandMessages.h"
#include "common/TovUtil.h"

// Stops the pipe server while this class's members and overrides still exist; left to the base
// destructor, a late callback could reach a list already destroyed.
COndemandScanServer::~COndemandScanServer() { CPipeServer::Stop(); }

bool COndemandScanServer::Initialize() {
  // Cleared before the server starts, or an early connection would get no session.
  m_bStopping = false;
  PipeConfig config;
  config.strPipeName = kOndemandScanPipeName;
  config.nMaxConnections = 20;
  config.nInBufferSize = 10240;
  config.nOutBufferSize = 10240;
  config.nDefaultTimeOut = 0;
  CPipeServer::Start(config);
  return true;
}

void COndemandScanServer::Uninitialize() {
  std::list<std::shared_ptr<CScanMgr>> taken;
  {
    thr::ScopedLock g(m_csList);
    CLogFile::Print(u"** COndemandScanServer::Uninitialize Start \n");
    CLogFile::Print(u"  Scanner Size = %d \n", static_cast<int>(m_sessions.size()));
    // The flag is set and the list emptied under one lock. OnConnect tests the flag under the same
    // lock, so no session can slip in after the swap.
    m_bStopping = true;
    taken.swap(m_sessions);
  }
  // Stopping happens outside the lock, so threads that need the list are not held up while a
  // session winds down.
  for (const auto& s : taken) s->Stop();
  CLogFile::Print(u"** COndemandScanServer::Uninitialize End \n");
  CPipeServer::Stop();
  // The sessions go once no dispatch thread can still hold them.
  taken.clear();
}

size_t COndemandScanServer::SessionCount() {
  thr::ScopedLock g(m_csList);
  return m_sessions.size();
}

// A cancelled scan still counts. With one ordinary client scanning, another idle, and one idle
// client that answers for the machine, the result is 2.
int COndemandScanServer::DeferringClientCount() {
  std::vector<std::shared_ptr<CScanMgr>> sessions;
  {
    thr::ScopedLock g(m_csList);
    sessions.assign(m_sessions.begin(), m_sessions.end());
  }
  int count = 0;
  for (const auto& s : sessions) {
    const int state = s->GetState();
    npipe::PeerCred peer;
    if (state == SCAN_STATE_SCANNING || state == SCAN_STATE_CANCELLED ||
        (GetPeer(s->PipeId(), peer) && TovUtil::AnswersForMachine(peer)))
      ++count;
  }
  return count;
}

std::shared_ptr<CScanMgr> COndemandScanServer::FindSession(int nPipeId) {
  thr::ScopedLock g(m_csList);
  for (const auto& s : m_sessions)
    if (s->PipeId() == nPipeId) return s;
  return nullptr;
}

void COndemandScanServer::OnConnect(PipeConnection* pConn) {
  const int id = pConn->PipeId();
  CLogFile::Print(u"Pipe Connect Ondemand Scan Server (PipeID=%d, Count=%d) \n", id, GetConnectionCount());
  thr::ScopedLock g(m_csList);
  // A connection made during shutdown stays without a session, and OnReceive answers its messages
  // with a refusal.
  if (m_bStopping) return;
  auto s = std::make_shared<CScanMgr>();
  s->Bind(id, this);  // a failed bind keeps the session; its starts are refused
  m_sessions.push_back(std::move(s));
}

void COndemandScanServer::OnDisconnect(PipeConnection* pConn) {
  const int id = pConn->PipeId();
  std::list<std::shared_ptr<CScanMgr>> gone;
  {
    thr::ScopedLock g(m_csList);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if ((*it)->PipeId() == id) {
        gone.push_back(*it);
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : gone) {
    s->Stop();
    CLogFile::Print(u"** Client Close(Uninit) PipeId = %d \n", id);
  }
  // Logs the count still open for this pipe and removes its entry, which would otherwise stay in
  // m_refused.
  EndRefusedRun(id);
  CLogFile::Print(u"Pipe Close Ondemand Scan Server (PipeID=%d, Count=%d) \n", id, GetConnectionCount());
}

void COndemandScanServer::SendStartResult(int nPipeId, int32_t result) {
  const auto b = ondemand_msg::EncodeInt(DEF_PMID_SCAN_START_RESULT, result);
  SendTo(b.data(), nPipeId);
}

// Gives -1 only for a message id of -1; refused and unknown messages return 0 like handled ones. A
// message that fails its size or decoding check is counted and does not reach the session.
int COndemandScanServer::OnReceive(int nPipeId, const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  // The local shared pointer keeps the session alive for this whole call, even if OnDisconnect
  // drops it from the list meanwhile.
  std::shared_ptr<CScanMgr> s = m_bStopping ? nullptr : FindSession(nPipeId);
  if (!s) {
    CLogFile::Print(
        u"Error!! : COndemandScanServer::OnEvent NO Scanner (pip id = %d, ScanMgr count=%d, ConnectClientCount=%d) \n",
        nPipeId, static_cast<int>(SessionCount()), GetConnectionCount());
    SendStartResult(nPipeId, SCAN_START_REFUSED);
    return 0;
  }
  switch (id) {
    case DEF_PMID_SCAN_START: {
      ScanStartRequest req;
      if (!ondemand_msg::DecodeScanStart(msg.Data(), msg.Size(), req.paramPath)) {
        CountRefused(nPipeId);
        SendStartResult(nPipeId, SCAN_START_REFUSED);
        break;
      }
      Received(nPipeId, u"msg : DEF_PMID_SCAN_START (pipe=%d) \n");
      // The writer of the start on the connection it made: its account's parameter file.
      req.requester = LoginWriter(nPipeId, msg);
      req.answersForMachine = IsTrustedSender(nPipeId, msg);
      const int r = s->ScanStart(req);
      // Only busy and refused reach the client as such; any other result of ScanStart is reported
      // as 0.
      SendStartResult(nPipeId, r == SCAN_START_BUSY ? SCAN_START_BUSY : r == SCAN_START_REFUSED ? SCAN_START_REFUSED : 0);
      break;
    }
    case DEF_PMID_SCAN_MAL_INFO: {
      MalInfoMessage m;
      if (!MalInfoMessage::Decode(msg.Data(), msg.Size(), m)) {
        CountRefused(nPipeId);
        break;
      }
      Received(nPipeId, u"msg : DEF_PMID_SCAN_MAL_INFO (pipe=%d) \n");
      s->AddHandedBack(m.GetDetection());
      break;
    }
    case DEF_PMID_SCAN_STATUS_CHANG: {
      // A value other than 0, 1 or 2 is ignored without a log line or an answer. The word stop in
      // the log means a pause, which 2 ends.
      int32_t change = -1;
      if (!ondemand_msg::DecodeInt(msg.Data(), msg.Size(), DEF_PMID_SCAN_STATUS_CHANG, change)) {
        CountRefused(nPipeId);
        break;
      }
      if (change == 0) {
        Received(nPipeId, u"msg : DEF_PMID_SCAN_STATUS_CHANG (stop, pipe=%d) \n");
        CLogFile::Print(u"** Scan Stop \n");
        s->Pause();
      } else if (change == 1) {
        Received(nPipeId, u"msg : DEF_PMID_SCAN_STATUS_CHANG (cancel, pipe=%d) \n");
        s->Cancel();
      } else if (change == 2) {
        Received(nPipeId, u"msg : DEF_PMID_SCAN_STATUS_CHANG (restart, pipe=%d) \n");
        CLogFile::Print(u"** Scan Restart \n");
        s->Resume();
      }
      break;
    }
    case DEF_PMID_SCAN_MAL_TREAT: {
      ScanTreatMessage t;
      if (msg.Size() != ScanTreatMessage::kSize || !ScanTreatMessage::Decode(msg.Data(), msg.Size(), t)) {
        CountRefused(nPipeId);
        break;
      }
      Received(nPipeId, u"msg : DEF_PMID_SCAN_MAL_TREAT(Client Scan) (pipe=%d) \n");
      // Only Exclude needs this test; other treatment types go on to the session for any client.
      // The refusal carries t.no, so it names the detection it is about.
      if (t.treatType == TREAT_EXCLUDE && !IsTrustedSender(nPipeId, msg)) {
        // Answered as a treatment that could not be done; the detection stays listed.
        CLogFile::Print(u"Error!! : Exclude refused, the client does not answer for the machine (No=%d, pipe=%d) \n",
                        static_cast<int>(t.no), nPipeId);
        SendTreatResult(-1, false, static_cast<int>(t.no), nPipeId);
        break;
      }
      s->Quarantine(static_cast<int>(t.no), static_cast<int>(t.treatType));
      break;
    }
    case DEF_PMID_RESTOR_FILE: {
      ondemand_msg::RestoreFile r;
      if (!ondemand_msg::RestoreFile::Decode(msg.Data(), msg.Size(), r)) {
        CountRefused(nPipeId);
        break;
      }
      Received(nPipeId, u"msg : DEF_PMID_RESTOR_FILE (pipe=%d) \n");
      if (!IsTrustedSender(nPipeId, msg)) {
        CLogFile::Print(u"Error!! : Restore refused, the client does not answer for the machine (pipe=%d) \n", nPipeId);
        SendRestoreResult(r.path, nPipeId, -1, false);
        break;
      }
      s->Restore(r.path, r.writeLog != 0, r.recordOnly != 0);
      break;
    }
    case DEF_PMID_SCAN_RESET:
      if (msg.Size() != 8) {
        CountRefused(nPipeId);
        break;
      }
      // Reset writes no receipt line, so it closes the refused run itself instead of through
      // Received.
      EndRefusedRun(nPipeId);
      s->Reset();
      break;
    default:
      break;
  }
  return 0;
}

// A privileged writer passes whichever connection it uses. Any other must both have made the
// connection and answer for the machine; one of the two is not enough.
bool COndemandScanServer::IsTrustedSender(int nPipeId, const PipeMessage& msg) {
  const npipe::PeerCred& sender = msg.Sender();
  if (sender.IsPrivileged()) return true;
  return FromConnector(nPipeId, msg) && TovUtil::AnswersForMachine(sender);
}

// line is used as the format string and needs one %d, for the pipe id. The refused run is closed
// first so that the log keeps the order of events.
void COndemandScanServer::Received(int nPipeId, const char16_t* line) {
  EndRefusedRun(nPipeId);
  CLogFile::Print(line, nPipeId);
}

void COndemandScanServer::CountRefused(int nPipeId) {
  thr::ScopedLock g(m_csList);
  ++m_refused[nPipeId];
}

// The count is taken and its entry erased under one lock, so a run is logged once even if two
// threads get here. Five bad messages followed by a good one give a single line with the number 5.
void COndemandScanServer::EndRefusedRun(int nPipeId) {
  int count = 0;
  {
    thr::ScopedLock g(m_csList);
    const auto it = m_refused.find(nPipeId);
    if (it == m_refused.end()) return;
    count = it->second;
    m_refused.erase(it);
  }
  CLogFile::Print(u"Error!! : COndemandScanServer refused %d messages of the wrong size (pipe=%d) \n", count, nPipeId);
}

bool COndemandScanServer::SendScanInfo(const CString& path, int nPipeId, int status, int count) {
  ondemand_msg::ScanInfo m;
  // A path of 300 characters goes out as its first 260.
  m.path = path.size() > 260 ? path.substr(0, 260) : path;
  m.status = status;
  m.count = count;
  const auto b = m.Encode();
  return SendTo(b.data(), nPipeId);
}

bool COndemandScanServer::SendMalInfo(const DetectionRecord& record, int nPipeId) {
  MalInfoMessage m;
  m.SetDetection(record);
  const auto b = m.Encode();
  return SendTo(b.data(), nPipeId);
}

bool COndemandScanServer::SendTreatResult(int result, bool restart, int no, int nPipeId) {
  TreatResultMessage m;
  m.result = result;
  m.restart = restart ? 1 : 0;
  m.no = no;
  const auto b = m.Encode();
  return SendTo(b.data(), nPipeId);
}

// The path goes to the encoder whole, while SendScanInfo cuts it first.
bool COndemandScanServer::SendRestoreResult(const CString& path, int nPipeId, int result, bool writeLog) {
  ondemand_msg::RestoreResult m;
  m.path = path;
  m.result = result;
  m.writeLog = writeLog ? 1 : 0;
  const auto b = m.Encode();
  return SendTo(b.data(), nPipeId);
}

bool COndemandScanServer::SendUninstallCommand(const CString& command, int nPipeId) {
  ondemand_msg::UninstallCommand m;
  m.command = command;
  const auto b = m.Encode();
  return SendTo(b.data(), nPipeId);
}
