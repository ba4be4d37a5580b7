#pragma once

#include <QByteArray>

// The process's time zone (TZ) for a test: set to a zone on Use, and put
// back as it was, set or not, when the guard goes. The program's own
// cache of the local zone is forgotten at each change.
class TZoneGuard
{
public:
    TZoneGuard();
    explicit TZoneGuard(const char* zone) : TZoneGuard() { Use(zone); }
    ~TZoneGuard();
    TZoneGuard(const TZoneGuard&) = delete;
    TZoneGuard& operator=(const TZoneGuard&) = delete;

    void Use(const char* zone);

private:
    QByteArray mBefore;
    bool mHad = false;
};
