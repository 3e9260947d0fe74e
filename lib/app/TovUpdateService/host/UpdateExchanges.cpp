#include "host/UpdateExchanges.h"

#include "fileset/FilesetUpdate.h"
#include "host/ReportSenders.h"
#include "platform/net/Net.h"
#include "server/PolicyUpdate.h"

namespace {

class DefaultExchanges : public IUpdateExchanges {
 public:
  bool IsNetworkAlive() override { return net::IsNetworkAlive(); }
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
