#include "app/TovService/ondemand/Adware.h"

#include "common/LogFile.h"

void ScanAdware(CScanMgr& /*session*/) { CLogFile::Print(u"ScanAdware() Start\n"); }
