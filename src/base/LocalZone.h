#pragma once

#include <QDateTime>
#include <QString>

// Local time without asking the C library for every moment.
//
// Each conversion of a moment to local time through QDateTime ends in the C
// library's localtime_r or mktime, which with no TZ in the environment
// reads the state of /etc/localtime again on every call. Pages and polls
// convert tens of moments per server, so the offset from UTC is reckoned
// once for the whole stretch between two transitions of the system's zone
// and reused for any moment inside it. The stretch is checked against the
// system's zone again at least once a minute, so a zone changed while the
// program runs is seen within that time.

// The offset of local time from UTC at a moment (ms since the epoch), in
// seconds east of UTC, as QDateTime's local time has it.
int LocalOffsetSeconds(qint64 utcMs);

// The moment's local wall-clock reading, counted as if it were UTC, in ms:
// two readings subtract as the wall clock shows them (a daylight-saving jump
// counts as an hour passed).
qint64 LocalWallMs(qint64 utcMs);

// The moment's local date and time as a QDateTime in UTC: its date(),
// time() and toString() give what the local time would, without a
// conversion at each call.
QDateTime LocalFields(qint64 utcMs);

// Forgets the stretch known, so the next conversion asks the system's zone:
// for a process that has just changed TZ itself.
void ForgetLocalZone();

// Names the system's zone file in TZ when TZ is not set and the file is
// there, so that the C library reads it once rather than looking at it
// again at every conversion of a moment to local time (tens per server and
// cycle). Meant for the very start of main, before any thread: the
// environment is not changed once threads may read it. True when TZ was
// set. The zone is then the one of the start; PinnedZoneChanged tells when
// the file has changed since.
bool PinLocalZone(const char* zoneFile = "/etc/localtime");
// Whether the zone file that PinLocalZone named has changed since (another
// file, or new content): the program still shows the zone of its start.
bool PinnedZoneChanged();
