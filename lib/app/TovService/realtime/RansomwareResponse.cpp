// The driver's suspected-ransomware and shadow-copy notices. The response to them
// is not built yet: the minifilter worker has already answered the driver, so a
// notice is taken and nothing more happens.
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessMgr.h"

void COnAccessMgr::RansomwareMgr(const FilterScanMessage&) {}

void COnAccessMgr::ShadowCopyMgr(const FilterScanMessage&) {}
