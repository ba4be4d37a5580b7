/*
 * Turns the poll records of servers into the figures and SVG drawings of the pages: a week map, a
 * month graph, a 24-hour line and an uptime text. The work goes in two steps: a reducer boils
 * trend buckets down to one value per hour, day or step, and a drawing function scales those
 * values and writes the markup. Gaps travel between the steps as -1 or as a day not Known, so that
 * "no data" stays apart from "no players". For one server a mean is taken over answered polls, for
 * a total over all polls. Fixed markup is built once, and the month's dates are kept per thread.
 */
#include "pages/Charts.h"

#include "pages/Graph.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Appends a whole number; the drawings write hundreds of them, and
// QString::number costs a string each.
void AppendInt(QString& out, qint64 value)
{
    // Enough for any qint64: the longest text, that of the smallest value, has 20 characters, so
    // to_chars cannot run out of room.
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += QLatin1String(digits, qsizetype(end - digits));
}

// Appends a value to one decimal, the decimal left out when it is 0;
// written from whole tenths, as a double's own formatting costs many times
// more.
void AppendNumber(QString& out, double value)
{
    // For example 12.34 gives 123 tenths and is written "12.3", while 5.96 gives 60 and is written
    // "6".
    const qint64 tenths = qRound64(value * 10);
    const qint64 whole = tenths / 10, rest = qAbs(tenths % 10);
    // The whole part of -0.4 is 0, which has no sign, so the minus is written by hand here.
    if (tenths < 0 && whole == 0)
        out += u"-0";
    else
        AppendInt(out, whole);
    if (rest != 0) {
        out += u'.';
        out += QChar(u'0' + int(rest));
    }
}

QString Number(double value)
{
    QString text;
    AppendNumber(text, value);
    return text;
}

// A drawing's text written straight into its room, grown when it is full:
// a drawing appends thousands of short pieces, and QString's append costs
// several times the copy for each.
class TSvgText
{
public:
    // The room starts with undefined characters. Only what lies before mAt has been written, and
    // Take cuts off the rest.
    explicit TSvgText(qsizetype room) : mText(room, Qt::Uninitialized)
    {
        mAt = Begin();
        mEnd = mAt + room;
    }

    void Put(char16_t c)
    {
        Room(1);
        *mAt++ = c;
    }
    // N counts the literal's closing zero, which must not end up in the drawing, hence N - 1.
    template <size_t N>
    void Put(const char16_t (&text)[N])
    {
        Put(QStringView(text, qsizetype(N - 1)));
    }
    void Put(QStringView text)
    {
        Room(text.size());
        std::memcpy(mAt, text.utf16(), size_t(text.size()) * sizeof(char16_t));
        mAt += text.size();
    }
    void Put(QLatin1String text)
    {
        Room(text.size());
        // Latin-1 bytes equal the UTF-16 units of the same value. The step through uchar keeps
        // bytes above 127 from being sign-extended where char is signed.
        for (const char c : text)
            *mAt++ = char16_t(uchar(c));
    }
    // As AppendInt writes it.
    void Int(qint64 value)
    {
        char digits[24];
        const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Put(QLatin1String(digits, qsizetype(end - digits)));
    }
    // As AppendNumber writes it.
    void Number(double value)
    {
        const qint64 tenths = qRound64(value * 10);
        const qint64 whole = tenths / 10, rest = qAbs(tenths % 10);
        if (tenths < 0 && whole == 0)
            Put(u"-0");
        else
            Int(whole);
        if (rest != 0) {
            // One check covers both the point and the digit written below.
            Room(2);
            *mAt++ = u'.';
            *mAt++ = char16_t(u'0' + int(rest));
        }
    }
    // Hands the text over and ends the object's use: mAt and mEnd still point at the buffer that
    // has been moved out.
    QString Take()
    {
        mText.truncate(mAt - Begin());
        return std::move(mText);
    }

private:
    char16_t* Begin() { return reinterpret_cast<char16_t*>(mText.data()); }
    // Makes sure that size more characters fit. Each Put calls it before writing, since the writes
    // themselves check nothing.
    void Room(qsizetype size)
    {
        if (mEnd - mAt >= size)
            return;
        // The resize may move the buffer, so the position is kept as an offset and both pointers
        // are set anew afterwards.
        const qsizetype used = mAt - Begin();
        // Doubling keeps the number of copies low, and the second term serves a piece too long
        // even for that. With 8000 of 8192 used, a piece of 300 grows the room to 16384.
        mText.resize(std::max(2 * mText.size(), used + size));
        mAt = Begin() + used;
        mEnd = Begin() + mText.size();
    }

    QString mText;
    char16_t* mAt = nullptr;
    char16_t* mEnd = nullptr;
};

// Monday first, the order of the week cells: cell i is weekday i / 24 and hour i % 24.
const char* const Weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The hour must be 0 to 23. The texts are made at the first call and then shared, 7 giving
// "07:00".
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
    // 2440588 is the Julian day of 1 January 1970, so a start of 86400 gives 1970-01-02.
    return QDate::fromJulianDay(start / 86400 + 2440588).toString(Qt::ISODate);
}

// The week map's cells at whole coordinates: where each cell and its
// number start, the same on every map.
constexpr int MapLeft = 36, MapTop = 16, CellWidth = 18, CellHeight = 20;

// The markup that does not depend on the means. Its pieces are deliberately left open and fit only
// the order in which WeekMapSvg joins them.
struct TWeekMapParts
{
    QString Labels; // the hours over the columns, the weekdays beside the rows
    std::array<QString, 7 * 24> Cells, Numbers;
};

const TWeekMapParts& WeekMapParts()
{
    // A local static is built once even when several threads call at the same time, and it is only
    // read afterwards.
    static const TWeekMapParts parts = [] {
        TWeekMapParts made;
        // Closes the description that WeekMapSvg leaves open. The group opened last in Labels is
        // closed by the end of WeekMapSvg.
        made.Labels = QStringLiteral("</desc><g fill=\"currentColor\" font-size=\"10\">");
        for (int hour = 0; hour < 24; hour += 3) {
            made.Labels += QStringLiteral("<text x=\"%1\" y=\"11\">%2</text>")
                               .arg(Number(MapLeft + hour * CellWidth + 1), HourText(hour).left(2));
        }
        for (int day = 0; day < 7; ++day) {
            made.Labels += QStringLiteral("<text x=\"0\" y=\"%1\">%2</text>")
                               .arg(Number(MapTop + day * CellHeight + 14), QLatin1String(Weekdays[day]));
        }
        made.Labels += QStringLiteral("</g><g fill=\"#2a6db5\" stroke=\"#8888\" text-anchor=\"middle\">");
        for (int i = 0; i < 7 * 24; ++i) {
            // Cell 30 is Tuesday 06:00: x = 36 + 6 * 18 = 144 and y = 16 + 20 = 36. The rectangle
            // is one unit smaller than the cell each way, which leaves a gap between neighbours.
            const int x = MapLeft + (i % 24) * CellWidth, y = MapTop + (i / 24) * CellHeight;
            made.Cells[size_t(i)] =
                QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"17\" height=\"19\"").arg(x).arg(y);
            // The quote after y stays open; WeekMapSvg closes it together with the fill it
            // chooses.
            made.Numbers[size_t(i)] = QStringLiteral("<text x=\"%1\" y=\"%2").arg(x + 9).arg(y + 13);
        }
        return made;
    }();
    return parts;
}

// The dates of the 30-day graph, the same for every graph of a cycle:
// reckoned once for all of them.
struct TMonthDates
{
    // First and Count are the key that tells whether the texts still fit the days to be drawn.
    qint64 First = 0;
    size_t Count = 0;
    QStringList Titles; // a day's date, for its title
    QString Labels;     // a date under every seventh day
};

} // namespace

// One server's mean players per weekday and hour, over its answered polls only: a Sum of 12 from 4
// answers is 3. An hour without an answer is -1.
TWeekMeans WeekMeans(const TServerTrend& trend)
{
    TWeekMeans means;
    for (size_t i = 0; i < means.size(); ++i) {
        const TWeekCell& cell = trend.Week[i];
        means[i] = cell.Online == 0 ? -1 : double(cell.Sum) / cell.Online;
    }
    return means;
}

// Adds up the servers' means per hour. Here each Sum is divided by all polls, answered or not, so
// a server's silent time counts as empty: 12 players over 6 polls add 2, even if only 4 were
// answered. An hour in which no server was polled stays -1.
TWeekMeans WeekTotals(const TServerList& servers)
{
    TWeekMeans totals;
    totals.fill(-1);
    for (const auto& server : servers) {
        for (size_t i = 0; i < totals.size(); ++i) {
            const TWeekCell& cell = server->mTrend.Week[i];
            if (cell.Samples == 0)
                continue;
            // The first server's share must replace the -1 mark, not be added to it.
            totals[i] = std::max(totals[i], 0.0) + double(cell.Sum) / cell.Samples;
        }
    }
    return totals;
}

QString WeekMapSvg(const TWeekMeans& means, const QString& title)
{
    double top = 0;
    int busiest = -1;
    for (int i = 0; i < int(means.size()); ++i) {
        // Strictly greater, so among equally busy hours the first of the week is named.
        if (means[size_t(i)] > top) {
            top = means[size_t(i)];
            busiest = i;
        }
    }
    const TWeekMapParts& parts = WeekMapParts();
    TSvgText svg(24000);
    svg.Put(u"<svg class=\"weekmap\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 162\" "
            u"width=\"480\" height=\"162\" role=\"img\" font-family=\"sans-serif\" font-size=\"9\">"
            u"<title>");
    svg.Put(EscapeSvg(title));
    svg.Put(u"</title><desc>");
    if (busiest < 0) {
        svg.Put(u"No answered poll in the last four weeks.");
    } else {
        svg.Put(u"Mean players by weekday and hour over the last four weeks. Busiest: ");
        svg.Put(QLatin1String(Weekdays[busiest / 24]));
        svg.Put(u' ');
        svg.Put(HourText(busiest % 24));
        svg.Put(u", ");
        svg.Number(top);
        svg.Put(u" players.");
    }
    svg.Put(parts.Labels);
    // Each cell: its shade, and its mean rounded written in it; an hour
    // without an answered poll only outlined.
    for (size_t i = 0; i < means.size(); ++i) {
        const double mean = means[i];
        svg.Put(parts.Cells[i]);
        if (mean < 0) {
            svg.Put(u" class=\"none\" fill=\"none\"/>");
            continue;
        }
        // The busiest hour has share 1 and full shade. Number keeps one decimal, so an hour with
        // mean 0 gets 0.05, written as 0.1, and still differs from an outlined one.
        const double share = top > 0 ? mean / top : 0;
        svg.Put(u" class=\"cell\" fill-opacity=\"");
        svg.Number(0.05 + 0.95 * share);
        svg.Put(u"\"/>");
        // A mean below 0.5 would round to 0, so the cell shows only its shade.
        if (qRound(mean) > 0) {
            svg.Put(parts.Numbers[i]);
            // White digits on the darker half of the shades, the page's own text colour on the
            // lighter ones.
            if (share > 0.5)
                svg.Put(u"\" fill=\"#fff\" stroke=\"none\">");
            else
                svg.Put(u"\" fill=\"currentColor\" stroke=\"none\">");
            svg.Int(qRound(mean));
            svg.Put(u"</text>");
        }
    }
    svg.Put(u"</g></svg>");
    return svg.Take();
}

// One entry per day, oldest first and today last. Days without an answered poll keep their place
// but stay not Known.
std::vector<TDayPlayers> MonthDays(const TServerTrend& trend, qint64 now)
{
    const qint64 first = DayStart(now) - (TServerTrend::MonthDays - 1) * TServerTrend::DaySeconds;
    std::vector<TDayPlayers> days(static_cast<size_t>(TServerTrend::MonthDays));
    for (size_t i = 0; i < days.size(); ++i)
        days[i].Start = first + qint64(i) * TServerTrend::DaySeconds;
    for (const TTrendBucket& bucket : trend.Days) {
        const qint64 index = (bucket.Start - first) / TServerTrend::DaySeconds;
        // The start is compared as well as the index, because division cuts toward zero: a bucket
        // one hour before first would get index 0.
        if (bucket.Start < first || index >= qint64(days.size()) || bucket.Online == 0)
            continue;
        TDayPlayers& day = days[size_t(index)];
        day.Known = true;
        day.Mean = double(bucket.Sum) / bucket.Online;
        day.Peak = bucket.Max;
    }
    return days;
}

// The same days summed over the servers, with means over all polls as in WeekTotals. Peak adds the
// servers' own peaks, which may fall at different times: 8 at noon and 6 at night make 14, so it
// is an upper bound for players at one moment.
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
    // Rounded up to an even number so that the middle grid line is whole too: a peak of 7 gives
    // lines at 0, 4 and 8. The least is 2.
    const int axisTop = whole <= 1 ? 2 : whole + (whole % 2);
    // SVG's y grows downward: 0 lies at 136, axisTop at 10.
    const auto y = [axisTop](double value) { return Top + PlotHeight - value * PlotHeight / axisTop; };
    const double slot = days.empty() ? PlotWidth : PlotWidth / double(days.size());

    // One copy per thread, so no lock is needed. It is made again when the first day or the number
    // of days changes, which is enough because the days are consecutive.
    thread_local TMonthDates dates;
    if (days.empty() || dates.First != days.front().Start || dates.Count != days.size()) {
        dates.First = days.empty() ? 0 : days.front().Start;
        dates.Count = days.size();
        dates.Titles.clear();
        for (const TDayPlayers& day : days)
            dates.Titles << DayText(day.Start);
        // A date under every seventh day, the last day's included.
        dates.Labels.clear();
        // Counted back from the last day: 30 days give the indexes 1, 8, 15, 22 and 29. With no
        // days the loop does not run.
        for (size_t i = days.size() % 7 == 0 ? 6 : (days.size() - 1) % 7; i < days.size(); i += 7) {
            // The centre is held at 456 at most so that the last date is not cut off at the right
            // edge; mid(5) drops the year.
            dates.Labels += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
                                .arg(Number(std::min(Left + (double(i) + 0.5) * slot, Width - 24)),
                                     Number(Height - 6), dates.Titles.at(qsizetype(i)).mid(5));
        }
    }

    TSvgText svg(8192);
    svg.Put(u"<svg class=\"graph month\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 160\" "
            u"width=\"480\" height=\"160\" role=\"img\" font-family=\"sans-serif\" font-size=\"14\">"
            u"<title>");
    svg.Put(EscapeSvg(title));
    svg.Put(u"</title><g class=\"grid\" stroke=\"#8888\" stroke-width=\"1\">");
    for (const int value : {0, axisTop / 2, axisTop}) {
        svg.Put(u"<path d=\"M");
        svg.Number(Left);
        svg.Put(u',');
        svg.Number(y(value));
        svg.Put(u'H');
        svg.Number(Width - Right);
        svg.Put(u"\"/>");
    }
    svg.Put(u"</g>");
    for (size_t i = 0; i < days.size(); ++i) {
        const TDayPlayers& day = days[i];
        // Each x comes from the index, so a skipped day leaves its slot empty and the others stay
        // in place.
        if (!day.Known)
            continue;
        const double x = Left + double(i) * slot;
        svg.Put(u"<g><title>");
        svg.Put(dates.Titles.at(qsizetype(i)));
        svg.Put(u": mean ");
        svg.Number(day.Mean);
        svg.Put(u", peak ");
        svg.Number(day.Peak);
        svg.Put(u" players</title><rect class=\"players\" x=\"");
        // One unit is left free on each side of the slot, hence the width of slot - 2.
        svg.Number(x + 1);
        svg.Put(u"\" y=\"");
        svg.Number(y(day.Mean));
        svg.Put(u"\" width=\"");
        svg.Number(slot - 2);
        svg.Put(u"\" height=\"");
        svg.Number(Top + PlotHeight - y(day.Mean));
        svg.Put(u"\" fill=\"#4a90d9\"/><path class=\"peak\" d=\"M");
        svg.Number(x + 1);
        svg.Put(u',');
        svg.Number(y(day.Peak));
        svg.Put(u'h');
        svg.Number(slot - 2);
        svg.Put(u"\" stroke=\"#d9534a\" stroke-width=\"2\"/></g>");
    }
    QString text = svg.Take();
    // AppendGraphLabels works on a QString, so the text is taken out of the buffer first and
    // closed after it.
    AppendGraphLabels(text, axisTop, any, dates.Labels);
    text += u"</svg>";
    return text;
}

// Counts the polls and answers in the span's buckets. Observed is the number of hours or days with
// a poll, Units the number a fully watched span has.
TUptime UptimeOver(const TServerTrend& trend, qint64 now, TUptimeSpan span)
{
    TUptime uptime;
    const bool days = span == TUptimeSpan::Month;
    uptime.Units = span == TUptimeSpan::Day    ? 24
                   : span == TUptimeSpan::Week ? 24 * 7
                                               : TServerTrend::MonthDays;
    const qint64 unit = days ? TServerTrend::DaySeconds : TServerTrend::HourSeconds;
    // The hours (days) that hold the span's seconds, now's own the last: a
    // span that ends on a whole hour holds none of the next.
    const qint64 last = days ? DayStart(now - 1) : HourStart(now - 1);
    // At exactly 10:00 the last hour is 09:00 and a Day span's first is yesterday's 10:00, which
    // makes 24.
    const qint64 first = last - (uptime.Units - 1) * unit;
    for (const TTrendBucket& bucket : days ? trend.Days : trend.Hours) {
        if (bucket.Start < first || bucket.Start > last || bucket.Samples <= 0)
            continue;
        ++uptime.Observed;
        uptime.Polls += bucket.Samples;
        uptime.Answered += bucket.Online;
    }
    uptime.Observed = std::min(uptime.Observed, uptime.Units);
    return uptime;
}

// Gives texts such as "99.9 % (observed 5 of 24 h)"; the bracket appears only when part of the
// span had no polls. The first test also keeps the division from a zero divisor.
QString UptimeText(const TUptime& uptime, TUptimeSpan span)
{
    if (uptime.Observed == 0 || uptime.Polls == 0)
        return QStringLiteral("not observed");
    // Tenths, cut rather than rounded: a server that missed one poll is never "100 %".
    const qint64 tenths = uptime.Answered * 1000 / uptime.Polls;
    QString text = QString::number(tenths / 10);
    if (tenths % 10 != 0 && tenths < 1000)
        text += u'.' + QString::number(tenths % 10);
    text += QStringLiteral(" %");
    if (uptime.Observed < uptime.Units)
        text += QStringLiteral(" (observed %1 of %2 %3)")
                    .arg(uptime.Observed)
                    .arg(uptime.Units)
                    .arg(span == TUptimeSpan::Month ? QStringLiteral("days") : QStringLiteral("h"));
    return text;
}

// The most players seen in each step of the recent span, oldest first, or -1 for a step without an
// answered poll.
std::array<int, DayLineSteps> DayLineBuckets(const TServerTrend& trend, qint64 now)
{
    constexpr qint64 Step = TServerTrend::RecentSeconds / DayLineSteps;
    const qint64 from = now - TServerTrend::RecentSeconds;
    std::array<int, DayLineSteps> most;
    most.fill(-1);
    for (const TTrendSample& sample : trend.Recent) {
        if (!sample.Online() || sample.Time <= from || sample.Time > now)
            continue;
        // The window leaves out from and includes now. The - 1 puts a sample at now into the last
        // step, and one exactly at from + Step still into the first.
        const size_t index = size_t(std::min<qint64>((sample.Time - from - 1) / Step, DayLineSteps - 1));
        most[index] = std::max(most[index], int(sample.Players));
    }
    return most;
}

QString DayLineSvg(const TServerTrend& trend, qint64 now, const QString& title)
{
    constexpr int Steps = DayLineSteps;
    const std::array<int, Steps> most = DayLineBuckets(trend, now);
    const int peak = std::max(0, *std::max_element(most.begin(), most.end()));
    // At least 1, so that a day of empty polls draws a flat line instead of dividing by zero.
    const double top = std::max(peak, 1);
    QString path;
    path.reserve(Steps * 12);
    bool open = false;
    for (int i = 0; i < Steps; ++i) {
        if (most[size_t(i)] < 0) {
            open = false;
            continue;
        }
        // After a gap M starts a new stroke, so the line is not drawn across time without answers.
        path += open ? u'L' : u'M';
        AppendNumber(path, 1 + i * 98.0 / (Steps - 1));
        path += u',';
        // The peak lies at y = 3 and zero at 21, just above the base line. x runs from 1 to 99,
        // leaving the right side for the text.
        AppendNumber(path, 21 - most[size_t(i)] * 18 / top);
        // A lone half hour still shows as a short stroke.
        if (!open && (i + 1 == Steps || most[size_t(i + 1)] < 0))
            path += u"h1";
        open = true;
    }
    QString svg;
    svg.reserve(path.size() + title.size() + 512);
    svg += u"<svg class=\"line24h\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 160 24\" "
           u"width=\"160\" height=\"24\" role=\"img\" font-family=\"sans-serif\" "
           u"font-size=\"10\"><title>";
    svg += EscapeSvg(title);
    svg += u"</title>";
    if (!path.isEmpty()) {
        svg += u"<path d=\"";
        svg += path;
        svg += u"\" fill=\"none\" stroke=\"#2a6db5\" stroke-width=\"1.5\"/>";
    }
    svg += u"<path d=\"M1,21.5H99\" stroke=\"#8888\" stroke-width=\"1\"/>"
           u"<text x=\"102\" y=\"15\" fill=\"currentColor\">";
    // The path is empty only if no step had an answered poll; a server that answered with no
    // players shows "max 0".
    if (path.isEmpty()) {
        svg += u"none";
    } else {
        svg += u"max ";
        AppendInt(svg, peak);
    }
    svg += u"</text></svg>";
    return svg;
}
