#include "pages/Charts.h"

#include "pages/Graph.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// A value to one decimal, the decimal left out when it is 0; written from
// whole tenths, as a double's own formatting costs many times more.
QString Number(double value)
{
    const qint64 tenths = qRound64(value * 10);
    const qint64 whole = tenths / 10, rest = qAbs(tenths % 10);
    QString text = tenths < 0 && whole == 0 ? QStringLiteral("-0") : QString::number(whole);
    if (rest != 0) {
        text += u'.';
        text += QChar(u'0' + int(rest));
    }
    return text;
}


const char* const Weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

QString HourText(int hour)
{
    static const QStringList texts = [] {
        QStringList list;
        for (int h = 0; h < 24; ++h)
            list << QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0'));
        return list;
    }();
    return texts.at(hour);
}

// A UTC day's date, yyyy-mm-dd.
QString DayText(qint64 start)
{
    return QDate::fromJulianDay(start / 86400 + 2440588).toString(Qt::ISODate);
}

} // namespace

TWeekMeans WeekMeans(const TServerTrend& trend)
{
    TWeekMeans means;
    for (size_t i = 0; i < means.size(); ++i) {
        const TWeekCell& cell = trend.Week[i];
        means[i] = cell.Online == 0 ? -1 : double(cell.Sum) / cell.Online;
    }
    return means;
}

TWeekMeans WeekTotals(const TServerList& servers)
{
    TWeekMeans totals;
    totals.fill(-1);
    for (const auto& server : servers) {
        for (size_t i = 0; i < totals.size(); ++i) {
            const TWeekCell& cell = server->mTrend.Week[i];
            if (cell.Samples == 0)
                continue;
            totals[i] = std::max(totals[i], 0.0) + double(cell.Sum) / cell.Samples;
        }
    }
    return totals;
}

QString WeekMapSvg(const TWeekMeans& means, const QString& title)
{
    constexpr double Left = 36, Top = 16, CellWidth = 18, CellHeight = 20;
    double top = 0;
    int busiest = -1;
    for (int i = 0; i < int(means.size()); ++i) {
        if (means[size_t(i)] > top) {
            top = means[size_t(i)];
            busiest = i;
        }
    }
    QString svg;
    svg.reserve(24000);
    svg += QStringLiteral("<svg class=\"weekmap\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 162\" "
                          "width=\"480\" height=\"162\" role=\"img\" font-family=\"sans-serif\" font-size=\"9\">"
                          "<title>");
    svg += EscapeSvg(title);
    svg += QStringLiteral("</title><desc>");
    svg += busiest < 0 ? QStringLiteral("No answered poll in the last four weeks.")
                       : QStringLiteral("Mean players by weekday and hour over the last four weeks. Busiest: %1 "
                                        "%2, %3 players.")
                             .arg(QLatin1String(Weekdays[busiest / 24]), HourText(busiest % 24),
                                  Number(top));
    svg += QStringLiteral("</desc><g fill=\"currentColor\" font-size=\"10\">");
    for (int hour = 0; hour < 24; hour += 3) {
        svg += QStringLiteral("<text x=\"%1\" y=\"11\">%2</text>")
                   .arg(Number(Left + hour * CellWidth + 1), HourText(hour).left(2));
    }
    for (int day = 0; day < 7; ++day) {
        svg += QStringLiteral("<text x=\"0\" y=\"%1\">%2</text>")
                   .arg(Number(Top + day * CellHeight + 14), QLatin1String(Weekdays[day]));
    }
    svg += QStringLiteral("</g><g fill=\"#2a6db5\" stroke=\"#8888\" text-anchor=\"middle\">");
    // Each cell at whole coordinates: its shade, and its mean rounded
    // written in it; an hour without an answered poll only outlined.
    for (int i = 0; i < int(means.size()); ++i) {
        const double mean = means[size_t(i)];
        const QString x = QString::number(int(Left + (i % 24) * CellWidth)),
                      y = QString::number(int(Top + (i / 24) * CellHeight));
        svg += QStringLiteral("<rect x=\"") + x + QStringLiteral("\" y=\"") + y +
               QStringLiteral("\" width=\"17\" height=\"19\"");
        if (mean < 0) {
            svg += QStringLiteral(" class=\"none\" fill=\"none\"/>");
            continue;
        }
        const double share = top > 0 ? mean / top : 0;
        svg += QStringLiteral(" class=\"cell\" fill-opacity=\"") + Number(0.05 + 0.95 * share) +
               QStringLiteral("\"/>");
        if (qRound(mean) > 0) {
            svg += QStringLiteral("<text x=\"") + QString::number(int(Left + (i % 24) * CellWidth) + 9) +
                   QStringLiteral("\" y=\"") + QString::number(int(Top + (i / 24) * CellHeight) + 13) +
                   (share > 0.5 ? QStringLiteral("\" fill=\"#fff\" stroke=\"none\">")
                                 : QStringLiteral("\" fill=\"currentColor\" stroke=\"none\">")) +
                   QString::number(qRound(mean)) + QStringLiteral("</text>");
        }
    }
    svg += QStringLiteral("</g>");
    svg += QStringLiteral("</svg>");
    return svg;
}

std::vector<TDayPlayers> MonthDays(const TServerTrend& trend, qint64 now)
{
    const qint64 first = DayStart(now) - (TServerTrend::MonthDays - 1) * TServerTrend::DaySeconds;
    std::vector<TDayPlayers> days(static_cast<size_t>(TServerTrend::MonthDays));
    for (size_t i = 0; i < days.size(); ++i)
        days[i].Start = first + qint64(i) * TServerTrend::DaySeconds;
    for (const TTrendBucket& bucket : trend.Days) {
        const qint64 index = (bucket.Start - first) / TServerTrend::DaySeconds;
        if (bucket.Start < first || index >= qint64(days.size()) || bucket.Online == 0)
            continue;
        TDayPlayers& day = days[size_t(index)];
        day.Known = true;
        day.Mean = double(bucket.Sum) / bucket.Online;
        day.Peak = bucket.Max;
    }
    return days;
}

std::vector<TDayPlayers> MonthTotals(const TServerList& servers, qint64 now)
{
    const qint64 first = DayStart(now) - (TServerTrend::MonthDays - 1) * TServerTrend::DaySeconds;
    std::vector<TDayPlayers> days(static_cast<size_t>(TServerTrend::MonthDays));
    for (size_t i = 0; i < days.size(); ++i)
        days[i].Start = first + qint64(i) * TServerTrend::DaySeconds;
    for (const auto& server : servers) {
        for (const TTrendBucket& bucket : server->mTrend.Days) {
            const qint64 index = (bucket.Start - first) / TServerTrend::DaySeconds;
            if (bucket.Start < first || index >= qint64(days.size()) || bucket.Samples == 0)
                continue;
            TDayPlayers& day = days[size_t(index)];
            day.Known = true;
            day.Mean += double(bucket.Sum) / bucket.Samples;
            day.Peak += bucket.Max;
        }
    }
    return days;
}

QString MonthGraphSvg(const std::vector<TDayPlayers>& days, const QString& title)
{
    constexpr double Width = 480, Height = 160, Left = 32, Right = 8, Top = 10, Bottom = 24;
    constexpr double PlotWidth = Width - Left - Right, PlotHeight = Height - Top - Bottom;
    double top = 1;
    bool any = false;
    for (const TDayPlayers& day : days) {
        top = std::max(top, day.Peak);
        any = any || day.Known;
    }
    const int whole = int(std::ceil(top));
    const int axisTop = whole <= 1 ? 2 : whole + (whole % 2);
    const auto y = [axisTop](double value) { return Top + PlotHeight - value * PlotHeight / axisTop; };
    const double slot = days.empty() ? PlotWidth : PlotWidth / double(days.size());

    QString svg;
    svg.reserve(8192);
    svg += QStringLiteral("<svg class=\"graph month\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 160\" "
                          "width=\"480\" height=\"160\" role=\"img\" font-family=\"sans-serif\" font-size=\"14\">"
                          "<title>");
    svg += EscapeSvg(title);
    svg += QStringLiteral("</title><g class=\"grid\" stroke=\"#8888\" stroke-width=\"1\">");
    for (const int value : {0, axisTop / 2, axisTop})
        svg += QStringLiteral("<path d=\"M%1,%2H%3\"/>").arg(Number(Left), Number(y(value)), Number(Width - Right));
    svg += QStringLiteral("</g>");
    for (size_t i = 0; i < days.size(); ++i) {
        const TDayPlayers& day = days[i];
        if (!day.Known)
            continue;
        const double x = Left + double(i) * slot;
        svg += QStringLiteral("<g><title>%1: mean %2, peak %3 players</title>")
                   .arg(DayText(day.Start), Number(day.Mean), Number(day.Peak));
        svg += QStringLiteral("<rect class=\"players\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                              "fill=\"#4a90d9\"/>")
                   .arg(Number(x + 1), Number(y(day.Mean)), Number(slot - 2),
                        Number(Top + PlotHeight - y(day.Mean)));
        svg += QStringLiteral("<path class=\"peak\" d=\"M%1,%2h%3\" stroke=\"#d9534a\" stroke-width=\"2\"/></g>")
                   .arg(Number(x + 1), Number(y(day.Peak)), Number(slot - 2));
    }
    if (!any) {
        svg += QStringLiteral("<text class=\"none\" x=\"%1\" y=\"%2\" text-anchor=\"middle\" fill=\"currentColor\">"
                              "No answer in this time</text>")
                   .arg(Number(Left + PlotWidth / 2), Number(Top + PlotHeight / 2));
    }
    svg += QStringLiteral("<g fill=\"currentColor\">");
    for (const int value : {0, axisTop / 2, axisTop}) {
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>")
                   .arg(Number(Left - 4), Number(y(value) + 5))
                   .arg(value);
    }
    // A date under every seventh day, the last day's included.
    for (size_t i = days.size() % 7 == 0 ? 6 : (days.size() - 1) % 7; i < days.size(); i += 7) {
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
                   .arg(Number(std::min(Left + (double(i) + 0.5) * slot, Width - 24)), Number(Height - 6),
                        DayText(days[i].Start).mid(5));
    }
    svg += QStringLiteral("</g></svg>");
    return svg;
}

QString DayLineSvg(const TServerTrend& trend, qint64 now, const QString& title)
{
    constexpr int Steps = 48;
    constexpr qint64 Step = TServerTrend::RecentSeconds / Steps;
    const qint64 from = now - TServerTrend::RecentSeconds;
    std::array<int, Steps> most;
    most.fill(-1);
    int peak = 0;
    for (const TTrendSample& sample : trend.Recent) {
        if (!sample.Online() || sample.Time <= from || sample.Time > now)
            continue;
        const size_t index = size_t(std::min<qint64>((sample.Time - from - 1) / Step, Steps - 1));
        most[index] = std::max(most[index], int(sample.Players));
        peak = std::max(peak, int(sample.Players));
    }
    const double top = std::max(peak, 1);
    QString path;
    bool open = false;
    for (int i = 0; i < Steps; ++i) {
        if (most[size_t(i)] < 0) {
            open = false;
            continue;
        }
        const QString point = Number(1 + i * 98.0 / (Steps - 1)) + u',' + Number(21 - most[size_t(i)] * 18 / top);
        path += (open ? u'L' : u'M') + point;
        // A lone half hour still shows as a short stroke.
        if (!open && (i + 1 == Steps || most[size_t(i + 1)] < 0))
            path += QStringLiteral("h1");
        open = true;
    }
    QString svg = QStringLiteral("<svg class=\"line24h\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 132 24\" "
                                 "width=\"132\" height=\"24\" role=\"img\" font-family=\"sans-serif\" "
                                 "font-size=\"10\"><title>");
    svg += EscapeSvg(title);
    svg += QStringLiteral("</title>");
    if (!path.isEmpty()) {
        svg += QStringLiteral("<path d=\"") + path +
               QStringLiteral("\" fill=\"none\" stroke=\"#2a6db5\" stroke-width=\"1.5\"/>");
    }
    svg += QStringLiteral("<path d=\"M1,21.5H99\" stroke=\"#8888\" stroke-width=\"1\"/>"
                          "<text x=\"102\" y=\"15\" fill=\"currentColor\">");
    svg += path.isEmpty() ? QStringLiteral("none") : QStringLiteral("max %1").arg(peak);
    svg += QStringLiteral("</text></svg>");
    return svg;
}
