#include "base/LocalZone.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTimeZone>

#include <cstdlib>
#include <limits>

#include <sys/stat.h>

namespace {

// How long a stretch is trusted before the system's zone is asked again.
constexpr qint64 RecheckMs = 60 * 1000;

struct TStretch
{
    qint64 From = 0; // ms, first moment with this offset (inclusive)
    qint64 To = 0;   // ms, first moment after it (exclusive); From == To: none
    int Offset = 0;
    QElapsedTimer Age;
};

int OffsetFromQt(qint64 utcMs)
{
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime).offsetFromUtc();
}

// The stretch around utcMs in which the local offset stays the one Qt's
// local time gives. Where the zone's transitions are unknown, or the zone
// disagrees with local time at that moment, the stretch is that moment
// alone, so nothing is reused on a guess.
TStretch FindStretch(qint64 utcMs)
{
    TStretch stretch;
    stretch.Offset = OffsetFromQt(utcMs);
    stretch.From = stretch.To = utcMs;
    stretch.Age.start();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    if (!zone.isValid() || !zone.hasTransitions())
        return stretch;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC);
    if (zone.offsetFromUtc(at) != stretch.Offset)
        return stretch;
    const QTimeZone::OffsetData before = zone.previousTransition(at.addMSecs(1));
    const QTimeZone::OffsetData after = zone.nextTransition(at);
    qint64 from = before.atUtc.isValid() ? before.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    qint64 to = after.atUtc.isValid() ? after.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    if (from > utcMs || to <= utcMs)
        return stretch;
    // Both ends checked against local time: a zone file that the C library
    // reads otherwise than Qt's zone data keeps the stretch to one moment.
    if ((before.atUtc.isValid() && OffsetFromQt(from) != stretch.Offset) ||
        (after.atUtc.isValid() && OffsetFromQt(to - 1) != stretch.Offset))
        return stretch;
    stretch.From = from;
    stretch.To = to;
    return stretch;
}

QMutex gMutex;
TStretch gStretch;

} // namespace

int LocalOffsetSeconds(qint64 utcMs)
{
    {
        const QMutexLocker lock(&gMutex);
        if (gStretch.From <= utcMs && utcMs < gStretch.To && gStretch.Age.isValid() &&
            !gStretch.Age.hasExpired(RecheckMs))
            return gStretch.Offset;
    }
    TStretch found = FindStretch(utcMs);
    const int offset = found.Offset;
    if (found.From < found.To) {
        const QMutexLocker lock(&gMutex);
        gStretch = found;
    }
    return offset;
}

qint64 LocalWallMs(qint64 utcMs)
{
    return utcMs + qint64(LocalOffsetSeconds(utcMs)) * 1000;
}

QDateTime LocalFields(qint64 utcMs)
{
    return QDateTime::fromMSecsSinceEpoch(LocalWallMs(utcMs), Qt::UTC);
}

void ForgetLocalZone()
{
    const QMutexLocker lock(&gMutex);
    gStretch = TStretch();
}

namespace {

// What the pinned zone file was at the start; Pinned false: nothing pinned.
struct TPinnedZone
{
    bool Pinned = false;
    QByteArray File;
    struct stat State {};
};

TPinnedZone gPinned;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

bool PinLocalZone(const char* zoneFile)
{
    const char* set = std::getenv("TZ");
    if (set != nullptr)
        return false; // the operator's own, whatever it says
    struct stat state {};
    if (::stat(zoneFile, &state) != 0 || !S_ISREG(state.st_mode))
        return false;
    const QByteArray value = QByteArray(":") + zoneFile;
    if (::setenv("TZ", value.constData(), 1) != 0)
        return false;
    gPinned.Pinned = true;
    gPinned.File = zoneFile;
    gPinned.State = state;
    return true;
}

bool PinnedZoneChanged()
{
    if (!gPinned.Pinned)
        return false;
    struct stat state {};
    return ::stat(gPinned.File.constData(), &state) != 0 || !SameFile(state, gPinned.State);
}
