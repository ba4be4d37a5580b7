#pragma once

#include "poll/Server.h"
#include "poll/Trend.h"

#include <QString>

#include <array>
#include <vector>

// When people play, drawn from the trends: inline SVG images like the
// players graphs, each with a title (and text inside) so that they read
// without colour. Titles are plain text (they may hold server text); they
// are escaped here.

// Mean players per local weekday and hour (Monday first); a value below 0
// means no answered poll there.
using TWeekMeans = std::array<double, 7 * 24>;
// One server's: the mean over its answered polls.
TWeekMeans WeekMeans(const TServerTrend& trend);
// All servers together: the mean of the players on all of them at a poll,
// a server that did not answer counting 0.
TWeekMeans WeekTotals(const TServerList& servers);

// The week map: a row per weekday, a cell per hour shaded by the mean and
// showing it rounded; its description names the busiest hour. Classes
// "weekmap", "cell" and "none".
QString WeekMapSvg(const TWeekMeans& means, const QString& title);

// The players of one UTC day of the last 30 days, oldest first.
struct TDayPlayers
{
    qint64 Start = 0; // seconds since the epoch
    bool Known = false; // an answered poll that day
    double Mean = 0;
    double Peak = 0;
};
std::vector<TDayPlayers> MonthDays(const TServerTrend& trend, qint64 now);
// All servers together: the mean total (a server that did not answer
// counting 0) and the servers' own peaks added up.
std::vector<TDayPlayers> MonthTotals(const TServerList& servers, qint64 now);

// The 30-day graph: a bar of the day's mean and a mark at its peak, every
// bar with its own title. Classes "graph month", "players", "peak", "grid".
QString MonthGraphSvg(const std::vector<TDayPlayers>& days, const QString& title);

// A small line of the players over the last 24 hours (the most of each half
// hour), gaps where the server did not answer, the peak written beside it.
// Class "line24h".
QString DayLineSvg(const TServerTrend& trend, qint64 now, const QString& title);

// How much of a span a server answered, from its trend: the last 24 hours
// and 7 days by hour, the last 30 days by UTC day, the present one
// included. An hour (day) without a poll was not observed (the program was
// not running, or the server not listed then): it counts neither as up
// nor as down.
enum class TUptimeSpan
{
    Day,
    Week,
    Month
};
struct TUptime
{
    qint64 Polls = 0, Answered = 0; // over the observed hours (days)
    int Observed = 0, Units = 0;    // hours (days) with a poll, of all in the span
};
TUptime UptimeOver(const TServerTrend& trend, qint64 now, TUptimeSpan span);
// "99.2 %", "99.2 % (observed 21 of 24 h)" or "not observed".
QString UptimeText(const TUptime& uptime, TUptimeSpan span);

// What that line draws: the most players of each half hour of the last 24
// hours, oldest first, -1 where the server did not answer or was not
// polled. The light feed carries these, so a page draws the same line.
inline constexpr int DayLineSteps = 48;
std::array<int, DayLineSteps> DayLineBuckets(const TServerTrend& trend, qint64 now);
