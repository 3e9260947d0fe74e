/*
 * Exports an id-to-UTF-16-text table, ended by a zero id with null text.
 */
#include "platform/module/Module.h"

extern "C" __attribute__((visibility("default"))) const mod::StringResource TovStringTable[] = {
    {100, u"Fixture"},
    {3000, u"Cookie scan"},
    {4000, u"%s found %d item(s) in %S"},
    {4001, u"%d%%"},
    {0, nullptr},
};
