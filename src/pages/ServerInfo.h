#pragma once

#include "poll/Server.h"

#include <QString>
#include <QStringView>

#include <limits>
#include <optional>

// The value of an info key of the server's last reply, as sent (the last
// one when the key came twice); null when the key was not sent.
const QString* InfoValue(const TServer& server, QStringView key);

// Whether the server's last reply says a player needs a password to join:
// "needpass" with its lowest bit set (the next bit is the spectators'
// password). No value when it did not answer or did not send the key.
std::optional<bool> NeedsPassword(const TServer& server);

// Whether the server holds as many players as its limit; no value when it
// did not answer or sent no limit.
std::optional<bool> ServerFull(const TServer& server);

// Where a game client joins the server, from this cycle's poll only:
// the looked-up IPv4 address in plain dotted decimal (no leading zeros)
// and the port, 1..65535. No value when the server did not answer or its
// address is no IPv4 address. Never taken from the host name or from
// anything the server sent, so the join links and the game clients' list
// hold only these numbers.
struct TJoinAddress
{
    quint32 Address = 0;
    quint16 Port = 0;
    QString Text() const; // "a.b.c.d:port"
};
std::optional<TJoinAddress> JoinAddress(const TServer& server);

// A moment as ISO 8601 with the local offset from UTC
// ("2031-04-05T06:07:08+02:00"). The offsets are looked up once per hour
// of time and kept, so many times of the same hours cost no time-zone
// lookups; an hour in which the offset changes is looked up by the second.
class TIsoTimes
{
public:
    QString Format(qint64 secondsSinceEpoch);
    // The offset from UTC of local time at that moment, in seconds.
    int Offset(qint64 secondsSinceEpoch);
    // A local time as the pages write it ("yyyy-mm-dd hh:nn:ss", whatever
    // the time separator) as seconds since the epoch; no value when it
    // does not read as one.
    std::optional<qint64> FromLocalStamp(QStringView stamp);

    // "yyyy-mm-dd hh:nn:ss" in local time, as FormatStamp writes it.
    QString Stamp(qint64 secondsSinceEpoch);

private:
    // The last hours looked up, by the hour modulo their number.
    static constexpr int Kept = 8;
    // The offset kept for an hour in which the offset changes.
    static constexpr int MixedHour = std::numeric_limits<int>::min();
    qint64 mHours[Kept] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int mOffsets[Kept] = {};
};
