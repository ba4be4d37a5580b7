#pragma once

#include "poll/Trend.h"

#include <QString>
#include <QStringView>

// The span a players graph covers, up to the moment of the pages.
enum class TGraphSpan
{
    Day,  // the last 24 hours, every poll
    Week, // the last 7 days, every hour
};

// The players of a server over a span as an inline SVG image: the players
// as an area (over a week the hour's mean, and its peak as a lighter area),
// the player limit as a line, a gap wherever the server did not answer or
// was not polled, ticks at local times, and title as the image's text for
// screen readers. No script, no external file; the stylesheet may restyle
// the classes "graph", "players", "peak", "limit", "grid" and "none".
// title is plain text (it may hold server text); it is escaped here.
QString PlayersGraph(const TServerTrend& trend, qint64 now, TGraphSpan span, const QString& title);

// Text for an SVG element: the markup characters escaped, "{" as a
// character reference, control characters as blanks.
QString EscapeSvg(const QString& text);

// The labels every 480 x 160 graph ends with (the players graphs' and the
// 30-day graph's frame): "No answer in this time" across the plot when
// nothing was answered, then one group with the values 0, axisTop / 2 and
// axisTop beside their lines, and timeLabels (the graph's own) after them.
void AppendGraphLabels(QString& svg, int axisTop, bool answered, QStringView timeLabels);
