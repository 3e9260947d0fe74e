/*
 * Forwards the steps of an update pass to the code that does the real exchanges. SetAbortFlag
 * comes first: the stored flag is handed on with each later system information, policy, log and
 * version report call.
 */
#include "host/UpdateExchanges.h"

#include "fileset/FilesetUpdate.h"
#include "host/ReportSenders.h"
#include "platform/net/Net.h"
#include "server/PolicyUpdate.h"

namespace {

class DefaultExchanges : public IUpdateExchanges {
 public:
  void SetAbortFlag(const std::atomic<bool>* flag) override { m_pAbort = flag; }
  bool IsNetworkAlive() override { return net::IsNetworkAlive(); }
  void UpdateUserKey(UserKeyInfo& info) override { ReportSenders::UpdateUserKey(info); }
  bool SendSysInfo(const SysInfoRequestSettings& s, int& error) override {
    return ReportSenders::SendSysInfo(s, error, m_pAbort);
  }
  bool FetchPolicy(const ClientRequestSettings& s, CPolicyUpdate& policy) override {
    // The policy takes the flag as a member, not as an argument, so it has to be set before Update
    // runs.
    policy.m_pAbort = m_pAbort;
    return policy.Update(s);
  }
  bool WritePolicy(CPolicyUpdate& policy) override { return policy.WriteRegistry(); }
  int UploadLogs(const LogUploadSettings& s, int& error) override { return ReportSenders::UploadLogs(s, error, m_pAbort); }
  bool UpdateFileset(CFilesetUpdate& fileset, const EndpointSettings& e) override { return fileset.Update(e); }
  bool SendDbInfo(const ClientRequestSettings& s) override { return ReportSenders::SendDbInfo(s, m_pAbort); }
  bool SendUninstallInfo(const ClientRequestSettings& s) override { return ReportSenders::SendUninstallInfo(s); }

 private:
  // Borrowed, not owned. Until SetAbortFlag is called, the exchanges are handed a null pointer.
  const std::atomic<bool>* m_pAbort = nullptr;
};

}  // namespace

std::shared_ptr<IUpdateExchanges> MakeDefaultExchanges() { return std::make_shared<DefaultExchanges>(); }
