#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <deque>

// One poll of a server as its graphs show it. Times are seconds since the
// epoch (UTC); the pages turn them into local time.
struct TTrendSample
{
    qint64 Time = 0;
    qint32 Players = 0; // 0 when it did not answer
    qint32 Limit = 0;   // the player limit it reported; 0 when it did not answer
    qint32 Ping = 0;
    quint8 Status = 0; // a TServerStatus value

    bool Online() const;
    bool operator==(const TTrendSample&) const = default;
};

// The polls of one hour (or one day): how many, how many answered, and the
// players over those that answered.
struct TTrendBucket
{
    qint64 Start = 0;   // seconds since the epoch, a whole hour (day) in UTC
    qint32 Samples = 0; // polls in the bucket
    qint32 Online = 0;  // polls that were answered
    qint32 Min = 0, Max = 0; // players, over the answered polls
    qint64 Sum = 0;
    qint32 Limit = 0; // the highest player limit reported

    void Add(const TTrendSample& sample);
    bool operator==(const TTrendBucket&) const = default;
};

// The polls of one hour of the week (local weekday and hour) over the last
// four weeks: how many, how many answered, and the players over those.
struct TWeekCell
{
    quint32 Samples = 0;
    quint32 Online = 0;
    qint64 Sum = 0;

    bool operator==(const TWeekCell&) const = default;
};

// A new map on the server: when it was first seen, and the players then.
struct TMapChange
{
    qint64 Time = 0;
    QString Map;
    qint32 Players = 0;

    bool operator==(const TMapChange&) const = default;
};

// What a server's graphs and its "seen" times need, kept from poll to poll:
// the polls of the last day and the hours of the last week, oldest first.
struct TServerTrend
{
    static constexpr qint64 RecentSeconds = 24 * 3600;
    static constexpr qint64 HourSeconds = 3600;
    static constexpr qint64 WeekSeconds = 7 * 24 * 3600;
    static constexpr qint64 DaySeconds = 24 * 3600;
    static constexpr int MonthDays = 30;

    std::deque<TTrendSample> Recent;
    std::deque<TTrendBucket> Hours;
    std::deque<TTrendBucket> Days; // the UTC days of the last 30, today's included
    // By local weekday (Monday 0) * 24 + local hour: the polls of the last
    // four weeks (WeekCell gives the index).
    std::array<TWeekCell, 7 * 24> Week{};
    std::deque<TMapChange> Maps; // the last MapChanges map changes, newest first
    static constexpr int MapChanges = 20;
    static constexpr int WeekMapWeeks = 4;
    qint64 FirstSeen = 0;   // first answered poll; 0 never
    qint64 LastSeen = 0;    // last answered poll; 0 never
    qint64 OnlineSince = 0; // first poll of the unbroken answered run up to now; 0 when not answering

    // Takes one poll (not older than the last one taken) and lets go of
    // what is older than the graphs show.
    void Add(const TTrendSample& sample);
    // Lets go of polls older than a day, hours older than a week and days
    // older than 30 before now.
    void Trim(qint64 now);

    bool operator==(const TServerTrend&) const = default;
};

// The cell of TServerTrend::Week for a time, given the offset of local
// time from UTC at that time (seconds).
int WeekCell(qint64 time, int offset);

// The start of the hour (day) that holds a time, in UTC.
qint64 HourStart(qint64 time);
qint64 DayStart(qint64 time);
