// The texts the services take from the string library of the interface language.
#include "platform/module/Module.h"

#if TEXLAN_LANGUAGE == 0
extern "C" __attribute__((visibility("default"))) const mod::StringResource TovStringTable[] = {
    {100, u"Vantrel のアンインストール.lnk"},
    {3000, u"Cookie を検査しています"},
    {3001, u"レジストリを検査しています"},
    {3003, u"システム領域を検査しています"},
    {0, nullptr},
};
#else
extern "C" __attribute__((visibility("default"))) const mod::StringResource TovStringTable[] = {
    {100, u"Uninstall Vantrel.lnk"},
    {3000, u"Scanning cookies"},
    {3001, u"Scanning the registry"},
    {3003, u"Scanning system areas"},
    {0, nullptr},
};
#endif
