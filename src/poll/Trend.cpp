#include "poll/Trend.h"

#include "poll/Server.h"

#include <algorithm>

namespace {

// Floor division: times before the epoch still fall into their own hour.
qint64 Floor(qint64 time, qint64 unit)
{
    const qint64 q = time / unit;
    return (time % unit != 0 && time < 0) ? (q - 1) * unit : q * unit;
}

} // namespace

bool TTrendSample::Online() const
{
    return Status == statusOnline;
}

void TTrendBucket::Add(const TTrendSample& sample)
{
    ++Samples;
    if (!sample.Online())
        return;
    Min = Online == 0 ? sample.Players : std::min(Min, sample.Players);
    Max = Online == 0 ? sample.Players : std::max(Max, sample.Players);
    Sum += sample.Players;
    Limit = std::max(Limit, sample.Limit);
    ++Online;
}

void TServerTrend::Add(const TTrendSample& sample)
{
    if (sample.Online()) {
        if (FirstSeen == 0)
            FirstSeen = sample.Time;
        // A run of answers is unbroken while no poll in between went
        // unanswered; the first poll after a start continues a run that was
        // going when the program stopped.
        if (OnlineSince == 0)
            OnlineSince = sample.Time;
        LastSeen = sample.Time;
    } else {
        OnlineSince = 0;
    }
    Recent.push_back(sample);
    const qint64 hour = HourStart(sample.Time);
    if (Hours.empty() || Hours.back().Start != hour) {
        TTrendBucket bucket;
        bucket.Start = hour;
        Hours.push_back(bucket);
    }
    Hours.back().Add(sample);
    const qint64 day = DayStart(sample.Time);
    if (Days.empty() || Days.back().Start != day) {
        TTrendBucket bucket;
        bucket.Start = day;
        Days.push_back(bucket);
    }
    Days.back().Add(sample);
    Trim(sample.Time);
}

void TServerTrend::Trim(qint64 now)
{
    while (!Recent.empty() && Recent.front().Time < now - RecentSeconds)
        Recent.pop_front();
    while (!Hours.empty() && Hours.front().Start + HourSeconds <= now - WeekSeconds)
        Hours.pop_front();
    while (!Days.empty() && Days.front().Start < DayStart(now) - (MonthDays - 1) * DaySeconds)
        Days.pop_front();
}

int WeekCell(qint64 time, int offset)
{
    const qint64 hour = Floor(time + offset, 3600) / 3600;
    const qint64 day = Floor(hour, 24) / 24;
    // 1970-01-01 was a Thursday: Monday is 0.
    const int weekday = int(((day + 3) % 7 + 7) % 7);
    return weekday * 24 + int(hour - day * 24);
}

qint64 HourStart(qint64 time)
{
    return Floor(time, 3600);
}

qint64 DayStart(qint64 time)
{
    return Floor(time, 86400);
}
