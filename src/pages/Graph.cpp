#include "pages/Graph.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The drawing's own units; the page scales it to its width.
constexpr double Width = 480, Height = 160;
constexpr double Left = 32, Right = 8, Top = 10, Bottom = 24;
constexpr double PlotWidth = Width - Left - Right, PlotHeight = Height - Top - Bottom;

// A stretch of time in which the server answered, with what it showed.
struct TSegment
{
    qint64 From = 0, To = 0;
    double Players = 0; // the area
    double Peak = 0;    // the lighter area behind it (a week's hourly peak)
    qint32 Limit = 0;
};

// Numbers reach the graphs from servers and from a store that may be
// damaged: each is held within what a drawing can show where it is used.
constexpr qint32 MostPlayers = 65535;
// About 34 000 years either side of 1970: far beyond any clock, far within
// what the time arithmetic below can add and subtract.
constexpr qint64 FarTime = qint64(1) << 40;

double PlayerValue(qint64 value)
{
    return double(std::clamp<qint64>(value, 0, MostPlayers));
}

qint64 TimeValue(qint64 time)
{
    return std::clamp(time, -FarTime, FarTime);
}

// The most characters a coordinate takes: "-99999.9".
constexpr int NumberSize = 8;

// Writes a coordinate at out and returns the end: a whole value as a whole
// number, any other to one decimal ("0.5", "-0.3", "1.0" for 0.99). One
// decimal is finer than a pixel at any width the pages use; a point far off
// the drawing is drawn at its edge's far side. Written from whole tenths: a
// double's own formatting costs many times more, and the graphs write
// thousands of values a page.
char16_t* WriteNumber(char16_t* out, double value)
{
    value = std::isfinite(value) ? std::clamp(value, -100000.0, 100000.0) : 0.0;
    const int tenths = qRound(value * 10);
    char text[16];
    char* end = text;
    if (value == qRound(value)) {
        end = std::to_chars(text, text + sizeof text, tenths / 10).ptr;
    } else {
        if (tenths < 0)
            *end++ = '-';
        const int size = tenths < 0 ? -tenths : tenths;
        end = std::to_chars(end, text + sizeof text, size / 10).ptr;
        *end++ = '.';
        *end++ = char('0' + size % 10);
    }
    for (const char* c = text; c != end; ++c)
        *out++ = char16_t(*c);
    return out;
}

QString Number(double value)
{
    char16_t text[NumberSize];
    return QString(reinterpret_cast<const QChar*>(text), WriteNumber(text, value) - text);
}


// The usual time between two polls: the median gap, so that a poll after a
// pause does not stretch back over the pause.
qint64 TypicalGap(const TTrendQueue<TTrendSample>& samples)
{
    std::vector<qint64> gaps;
    gaps.reserve(samples.size());
    for (size_t i = 1; i < samples.size(); ++i)
        gaps.push_back(TimeValue(samples[i].Time) - TimeValue(samples[i - 1].Time));
    if (gaps.empty())
        return 300;
    const auto middle = gaps.begin() + qsizetype(gaps.size() / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    return std::clamp<qint64>(*middle, 60, TServerTrend::WeekSeconds);
}

// Each answered poll stands for the time since the poll before it (at most
// twice the usual gap): the players it reported were there then.
std::vector<TSegment> DaySegments(const TServerTrend& trend, qint64 from, qint64 now)
{
    std::vector<TSegment> segments;
    const qint64 reach = 2 * TypicalGap(trend.Recent);
    qint64 previous = std::numeric_limits<qint64>::min();
    for (const TTrendSample& sample : trend.Recent) {
        const qint64 time = TimeValue(sample.Time);
        const qint64 start = std::max({time - reach, previous, from});
        previous = time;
        // A poll after now (a clock set back, a damaged store) is drawn up
        // to the drawing's edge only.
        const qint64 end = std::min(time, now);
        if (!sample.Online() || time <= from || start >= end)
            continue;
        const double players = PlayerValue(sample.Players);
        segments.push_back({start, end, players, players, qint32(PlayerValue(sample.Limit))});
    }
    return segments;
}

std::vector<TSegment> WeekSegments(const TServerTrend& trend, qint64 from, qint64 now)
{
    std::vector<TSegment> segments;
    for (const TTrendBucket& hour : trend.Hours) {
        const qint64 hourStart = TimeValue(hour.Start);
        if (hour.Online <= 0 || hourStart + TServerTrend::HourSeconds <= from)
            continue;
        const qint64 start = std::max(hourStart, from);
        const qint64 end = std::min(hourStart + TServerTrend::HourSeconds, now);
        if (end <= start)
            continue;
        const double mean = std::clamp(double(hour.Sum) / hour.Online, 0.0, double(MostPlayers));
        segments.push_back({start, end, mean, PlayerValue(hour.Max), qint32(PlayerValue(hour.Limit))});
    }
    return segments;
}

// The highest value the axis shows: the limit or the players, whichever is
// higher, rounded up to an even number so the middle line is whole.
int AxisTop(const std::vector<TSegment>& segments)
{
    double top = 1;
    for (const TSegment& segment : segments)
        top = std::max({top, segment.Peak, double(segment.Limit)});
    const int whole = int(std::ceil(top));
    return whole <= 1 ? 2 : whole + (whole % 2);
}

// One path per run of segments that touch: an area down to the base line,
// or a line along the top of each segment.
QString RunsPath(const std::vector<TSegment>& segments, const auto& x, const auto& y, const auto& value,
                 bool area)
{
    // Written in place into room for the longest path: a page draws
    // thousands of coordinates, and appending each costs several times
    // writing it.
    const QString base = Number(Top + PlotHeight);
    const qsizetype most = qsizetype(segments.size()) * (3 * NumberSize + 6 + 2 * base.size());
    QString path(most, Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(path.data());
    char16_t* out = begin;
    const auto put = [&out](QStringView text) {
        for (const QChar c : text)
            *out++ = c.unicode();
    };
    for (size_t i = 0; i < segments.size(); ++i) {
        const TSegment& segment = segments[i];
        const bool starts = i == 0 || segments[i - 1].To != segment.From;
        if (starts) {
            *out++ = u'M';
            out = WriteNumber(out, x(segment.From));
            *out++ = u',';
            if (area) {
                put(base);
                *out++ = u'V';
            }
        } else {
            *out++ = u'V';
        }
        out = WriteNumber(out, y(value(segment)));
        *out++ = u'H';
        out = WriteNumber(out, x(segment.To));
        const bool ends = i + 1 == segments.size() || segments[i + 1].From != segment.To;
        if (ends && area) {
            *out++ = u'V';
            put(base);
            *out++ = u'Z';
        }
    }
    path.truncate(out - begin);
    return path;
}

// A tick of the time axis: its moment and its label.
struct TTick
{
    qint64 At = 0;
    QString Label;
};

// The ticks between from and now, at local times: every third hour of the
// day, every midnight of the week.
std::vector<TTick> LocalTicks(bool day, qint64 from, qint64 now)
{
    std::vector<TTick> ticks;
    QDateTime tick = QDateTime::fromSecsSinceEpoch(from).toLocalTime();
    tick.setTime(QTime(tick.time().hour(), 0));
    if (!day)
        tick.setTime(QTime(0, 0));
    const QLocale english = QLocale::c();
    for (int guard = 0; guard < 200; ++guard) {
        tick = day ? tick.addSecs(3600) : QDateTime(tick.date().addDays(1), QTime(0, 0));
        const qint64 at = tick.toSecsSinceEpoch();
        if (at > now)
            break;
        if (at <= from || (day && tick.time().hour() % 3 != 0))
            continue;
        ticks.push_back({at, day ? tick.toString(QStringLiteral("HH:00")) : english.toString(tick.date(), u"ddd d")});
    }
    return ticks;
}

// A moment in UTC as a page's script reads it: "2030-01-02T03:04:05Z".
QString UtcText(qint64 time)
{
    return QDateTime::fromSecsSinceEpoch(time, Qt::UTC).toString(Qt::ISODate);
}

// The ticks of a span as drawn: their lines in the grid and their labels,
// and the span's own ends for the svg element.
struct TTickMarkup
{
    QString Lines;
    QString Labels;
    QString Span; // data-from and data-to, each a moment in UTC
};

// The ticks of a span, drawn once for all the graphs drawn at the same
// moment: every page of a cycle draws the same ticks, and each reckoning
// converts some thirty local times.
const TTickMarkup& Ticks(bool day, qint64 from, qint64 now)
{
    struct TKnown
    {
        qint64 From = 0, Now = -1;
        TTickMarkup Markup;
    };
    thread_local TKnown known[2];
    TKnown& slot = known[day ? 0 : 1];
    if (slot.From == from && slot.Now == now)
        return slot.Markup;

    const qint64 length = now - from;
    const auto x = [from, length](qint64 time) { return Left + double(time - from) * PlotWidth / double(length); };
    TTickMarkup markup;
    for (const TTick& tick : LocalTicks(day, from, now)) {
        const double at = x(tick.At);
        const QString tx = Number(at);
        markup.Lines += QStringLiteral("<path d=\"M%1,%2V%3\"/>").arg(tx, Number(Top), Number(Top + PlotHeight + 4));
        if (at < Left + 18 || at > Width - 18)
            continue; // a label there would leave the drawing
        markup.Labels += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\" data-at=\"%3\">%4</text>")
                             .arg(tx, Number(Height - 6), UtcText(tick.At), tick.Label);
    }
    markup.Span = QStringLiteral(" data-from=\"%1\" data-to=\"%2\"").arg(UtcText(from), UtcText(now));
    slot.Markup = std::move(markup);
    slot.From = from;
    slot.Now = now;
    return slot.Markup;
}

} // namespace

// Text for an SVG element: the markup characters escaped, and "{" written as
// a character reference so no later placeholder step takes server text for a
// placeholder.
QString EscapeSvg(const QString& text)
{
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QStringLiteral("&amp;"); break;
        case u'<': out += QStringLiteral("&lt;"); break;
        case u'>': out += QStringLiteral("&gt;"); break;
        case u'"': out += QStringLiteral("&quot;"); break;
        case u'{': out += QStringLiteral("&#123;"); break;
        default:
            // Control characters are not allowed in XML text.
            if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
                out += u' ';
            else
                out += c;
        }
    }
    return out;
}

void AppendGraphLabels(QString& svg, int axisTop, bool answered, QStringView timeLabels)
{
    const auto y = [axisTop](double value) { return Top + PlotHeight - value * PlotHeight / axisTop; };
    if (!answered) {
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
    svg += timeLabels;
    svg += QStringLiteral("</g>");
}

QString PlayersGraph(const TServerTrend& trend, qint64 now, TGraphSpan span, const QString& title)
{
    const bool day = span == TGraphSpan::Day;
    now = TimeValue(now);
    const qint64 length = day ? TServerTrend::RecentSeconds : TServerTrend::WeekSeconds;
    const qint64 from = now - length;
    const std::vector<TSegment> segments = day ? DaySegments(trend, from, now) : WeekSegments(trend, from, now);
    const int axisTop = AxisTop(segments);

    const auto x = [from, length](qint64 time) { return Left + double(time - from) * PlotWidth / double(length); };
    const auto y = [axisTop](double value) { return Top + PlotHeight - value * PlotHeight / axisTop; };

    QString svg;
    svg.reserve(2048 + int(segments.size()) * 48);
    // The span's ends and each time label's moment in UTC, so that the
    // page's script can draw the axis again in the visitor's zone.
    const TTickMarkup& ticks = Ticks(day, from, now);
    svg += QStringLiteral("<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 160\" "
                          "width=\"480\" height=\"160\" role=\"img\" font-family=\"sans-serif\" font-size=\"14\"");
    svg += ticks.Span;
    svg += QStringLiteral("><title>");
    svg += EscapeSvg(title);
    svg += QStringLiteral("</title>");

    // The value lines: 0, the middle and the top of the axis.
    svg += QStringLiteral("<g class=\"grid\" stroke=\"#8888\" stroke-width=\"1\">");
    for (const int value : {0, axisTop / 2, axisTop}) {
        const QString at = Number(y(value));
        svg += QStringLiteral("<path d=\"M%1,%2H%3\"/>").arg(Number(Left), at, Number(Width - Right));
    }
    svg += ticks.Lines;
    svg += QStringLiteral("</g>");

    if (!segments.empty()) {
        const auto players = [](const TSegment& s) { return s.Players; };
        const auto peak = [](const TSegment& s) { return s.Peak; };
        const auto limit = [](const TSegment& s) { return double(s.Limit); };
        if (!day) {
            svg += QStringLiteral("<path class=\"peak\" fill=\"#4a90d9\" fill-opacity=\"0.3\" d=\"") +
                   RunsPath(segments, x, y, peak, true) + QStringLiteral("\"/>");
        }
        svg += QStringLiteral("<path class=\"players\" fill=\"#4a90d9\" fill-opacity=\"0.8\" d=\"") +
               RunsPath(segments, x, y, players, true) + QStringLiteral("\"/>");
        svg += QStringLiteral("<path class=\"limit\" fill=\"none\" stroke=\"#d9534a\" stroke-width=\"1.5\" d=\"") +
               RunsPath(segments, x, y, limit, false) + QStringLiteral("\"/>");
    }
    AppendGraphLabels(svg, axisTop, !segments.empty(), ticks.Labels);
    svg += QStringLiteral("</svg>");
    return svg;
}
