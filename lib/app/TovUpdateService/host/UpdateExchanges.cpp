#include "host/UpdateExchanges.h"

#include "fileset/FilesetUpdate.h"
#include "host/ReportSenders.h"
#include "server/PolicyUpdate.h"

namespace {

class DefaultExchanges : public IUpdateExchanges {
 public:
  // Loopback and the test server count as a network; a machine without any
  // configured server is still "alive" and fails at the exchange itself.
  bool IsNetworkAlive() override { return true; }
  void UpdateUserKey(UserKeyInfo& info) override { ReportSenders::UpdateUserKey(info); }
  bool SendSysInfo(const SysInfoRequestSettings& s, int& error) override { return ReportSenders::SendSysInfo(s, error); }
  bool FetchPolicy(const ClientRequestSettings& s, CPolicyUpdate& policy) override { return policy.Update(s); }
  void WritePolicy(CPolicyUpdate& policy) override { policy.WriteRegistry(); }
  int UploadLogs(const LogUploadSettings& s, int& error) override { return ReportSenders::UploadLogs(s, error); }
  bool UpdateFileset(CFilesetUpdate& fileset, const EndpointSettings& e) override { return fileset.Update(e); }
  bool SendDbInfo(const ClientRequestSettings& s) override { return ReportSenders::SendDbInfo(s); }
  bool SendUninstallInfo(const ClientRequestSettings& s) override { return ReportSenders::SendUninstallInfo(s); }
};

}  // namespace

std::shared_ptr<IUpdateExchanges> MakeDefaultExchanges() { return std::make_shared<DefaultExchanges>(); }
