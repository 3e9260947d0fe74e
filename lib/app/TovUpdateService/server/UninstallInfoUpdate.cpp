/*
 * Sends the uninstall notice as one exchange with an empty body, then keeps the error code and
 * returns whether it succeeded.
 */
#include "server/UninstallInfoUpdate.h"

#include "common/HttpProfiles.h"
#include "common/HttpSender.h"

bool CUninstallInfoUpdate::Update(const ClientRequestSettings& settings) {
  m_settings = settings;
  m_nError = 0;
  ExchangeTarget target = MakeTarget(m_settings);
  CHttpExchange exchange(kUninstallProfile);
  const bool sent = exchange.Run(target, {});
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  return sent;
}
