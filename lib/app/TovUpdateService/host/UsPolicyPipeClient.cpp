/*
 * Exchanges small messages with TovService over a named pipe: option codes and scan queries go
 * out, and scan replies come back to the update manager. SendOption does not check the server
 * itself, so its callers test IsServerTrusted first.
 */
#include "host/UsPolicyPipeClient.h"

#include <unistd.h>

#include "common/LogFile.h"
#include "common/WireBytes.h"
#include "host/UpdateMgr.h"

namespace {

constexpr const char16_t* kOptionChangePipe = u"\\\\.\\pipe\\tov_proc_option_chang";
constexpr int32_t kPolicyChangeId = 1;
constexpr int32_t kScanQueryId = 2;
constexpr int32_t kScanReplyId = 3;

}  // namespace

void CUsPolicyPipeClient::SetUpdateMgr(std::weak_ptr<CUpdateMgr> mgr) {
  std::lock_guard<std::mutex> g(m_mgrLock);
  m_pUpdateMgr = std::move(mgr);
}

bool CUsPolicyPipeClient::IsServerTrusted() {
  npipe::PeerCred cred;
  return GetServerPeer(cred) && cred.IsPrivileged();
}

int CUsPolicyPipeClient::OnReceive(const PipeMessage& msg) {
  if (msg.Id() == -1) return -1;
  // Nine bytes are the minimum because the answer is read from the byte at offset 8.
  if (msg.Id() == kScanReplyId && msg.Size() >= 9) {
    if (!IsServerTrusted()) return 0;
    // The weak pointer is turned into a strong one under the lock and used outside it: the manager
    // cannot vanish during the call, and SetUpdateMgr is not blocked by it.
    std::shared_ptr<CUpdateMgr> mgr;
    {
      std::lock_guard<std::mutex> g(m_mgrLock);
      mgr = m_pUpdateMgr.lock();
    }
    if (mgr) mgr->OnScanReply(msg.Data()[8] != 0);
  }
  return 0;
}

void CUsPolicyPipeClient::OnConnect() {
  CLogFile::Print(u"Pipe Connect Policy (this <--> TovService) \n");
  // Only the real TovService (a privileged process) learns this process's id.
  if (!IsServerTrusted()) {
    CLogFile::Print(u"Error!! : Option change pipe served by an unprivileged process \n");
    return;
  }
  SendOption(DEF_OPT_ADD_EXCLUDE_PID, true);
}

void CUsPolicyPipeClient::OnDisconnect() {
  CLogFile::Print(u"Pipe Close Policy (this <--> TovService) \n");
  CPipeClient::OnDisconnect();
}

bool CUsPolicyPipeClient::OpenPolicyPipe() {
  PipeClientConfig c;
  c.strPipeName = kOptionChangePipe;
  c.nRecvBufferSize = 1500;
  c.nReconnect = 1;
  c.nRetryInterval = 1000;
  return Connect(c);
}

void CUsPolicyPipeClient::ClosePolicyPipe() {
  // Has to precede Disconnect, while the pipe can still carry the message.
  if (IsConnected() && IsServerTrusted()) SendOption(DEF_OPT_REMOVE_EXCLUDE_PID, true);
  Disconnect();
}

bool CUsPolicyPipeClient::NotifyPolicyChange(int32_t code) {
  if (!IsConnected() || !IsServerTrusted()) return false;
  return SendOption(code, false);
}

bool CUsPolicyPipeClient::SendScanQuery() {
  if (!IsConnected() || !IsServerTrusted()) return false;
  const auto m = MakePipeMessage(kScanQueryId);
  return Send(m.data());
}

// The payload is the code, followed by the process id when asked for: 8 bytes with it, 4 without.
bool CUsPolicyPipeClient::SendOption(int32_t code, bool withPid) {
  uint8_t payload[8] = {};
  wire::StoreI32(payload, code);
  if (withPid) wire::StoreU32(payload + 4, static_cast<uint32_t>(::getpid()));
  const auto m = MakePipeMessage(kPolicyChangeId, payload, withPid ? 8 : 4);
  return Send(m.data());
}
