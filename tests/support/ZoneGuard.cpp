#include "ZoneGuard.h"

#include "base/LocalZone.h"

#include <QtGlobal>

#include <ctime>

TZoneGuard::TZoneGuard() : mBefore(qgetenv("TZ")), mHad(qEnvironmentVariableIsSet("TZ")) {}

TZoneGuard::~TZoneGuard()
{
    if (mHad)
        qputenv("TZ", mBefore);
    else
        qunsetenv("TZ");
    tzset();
    ForgetLocalZone();
}

void TZoneGuard::Use(const char* zone)
{
    qputenv("TZ", zone);
    tzset();
    ForgetLocalZone();
}
