#include "pages/Graph.h"
#include "poll/Server.h"

#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <climits>
#include <ctime>
#include <limits>

namespace {

const qint64 Now = QDateTime(QDate(2026, 6, 10), QTime(18, 7, 0)).toSecsSinceEpoch();

TTrendSample Poll(qint64 ago, int players, int limit = 8)
{
    TTrendSample sample;
    sample.Time = Now - ago;
    sample.Status = players < 0 ? statusOffline : statusOnline;
    sample.Players = std::max(players, 0);
    sample.Limit = players < 0 ? 0 : limit;
    return sample;
}

// The d attribute of the path with the class.
QString PathOf(const QString& svg, const QString& kind)
{
    const QRegularExpression path(QStringLiteral("<path class=\"%1\"[^>]* d=\"([^\"]*)\"").arg(kind));
    return path.match(svg).captured(1);
}

} // namespace

class TestGraph : public QObject
{
    Q_OBJECT

private slots:
    void gapsWhereItDidNotAnswer_data();
    void gapsWhereItDidNotAnswer();
    void weekByHour();
    void localTimeTicks();
    void titleIsText();
    void labelsCarryTheirMoment_data();
    void labelsCarryTheirMoment();
    void ticksFollowTheMoment_data();
    void ticksFollowTheMoment();
    void hostileNumbers_data();
    void hostileNumbers();
};

void TestGraph::gapsWhereItDidNotAnswer_data()
{
    QTest::addColumn<QList<int>>("players"); // every 5 minutes, oldest first; -1 no answer
    QTest::addColumn<int>("runs");

    QTest::newRow("one poll") << QList<int>{3} << 1;
    QTest::newRow("all answered") << QList<int>{3, 4, 0, 2} << 1;
    QTest::newRow("one silent poll between") << QList<int>{3, -1, 2} << 2;
    QTest::newRow("two gaps") << QList<int>{1, -1, 2, 2, -1, -1, 5} << 3;
    QTest::newRow("never answered") << QList<int>{-1, -1} << 0;
}

// Every run of answered polls is one area and one limit line; a poll
// without an answer leaves a gap, and with no answer at all the drawing
// says so.
void TestGraph::gapsWhereItDidNotAnswer()
{
    QFETCH(QList<int>, players);
    QFETCH(int, runs);

    TServerTrend trend;
    for (qsizetype i = 0; i < players.size(); ++i)
        trend.Add(Poll((players.size() - i) * 300, players[i]));
    const QString svg = PlayersGraph(trend, Now, TGraphSpan::Day, QStringLiteral("t"));
    QVERIFY(svg.startsWith(QStringLiteral("<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\"")));
    QVERIFY(svg.endsWith(QStringLiteral("</svg>")));
    QVERIFY(!svg.contains(QStringLiteral("<script")));
    QCOMPARE(PathOf(svg, QStringLiteral("players")).count(u'M'), runs);
    QCOMPARE(PathOf(svg, QStringLiteral("limit")).count(u'M'), runs);
    QCOMPARE(svg.contains(QStringLiteral("No answer in this time")), runs == 0);
    // The axis reaches the limit.
    QVERIFY(svg.contains(QStringLiteral(">%1</text>").arg(runs == 0 ? 2 : 8)));
}

// Over a week each hour that was answered is one step: its mean players
// as the area, its peak as the lighter one; hours older than a week are not
// drawn.
void TestGraph::weekByHour()
{
    TServerTrend trend;
    TTrendBucket old;
    old.Start = HourStart(Now) - 8 * 86400;
    old.Samples = old.Online = 1;
    old.Max = old.Sum = 30;
    old.Limit = 32;
    trend.Hours.push_back(old);
    for (int hour = 3; hour >= 1; --hour) {
        TTrendBucket bucket;
        bucket.Start = HourStart(Now) - hour * 3600;
        bucket.Samples = 12;
        bucket.Online = hour == 2 ? 0 : 12;
        bucket.Min = 0;
        bucket.Max = 6;
        bucket.Sum = 36; // a mean of 3
        bucket.Limit = 8;
        trend.Hours.push_back(bucket);
    }
    const QString svg = PlayersGraph(trend, Now, TGraphSpan::Week, QStringLiteral("t"));
    const QString mean = PathOf(svg, QStringLiteral("players"));
    const QString peak = PathOf(svg, QStringLiteral("peak"));
    QCOMPARE(mean.count(u'M'), 2); // the silent hour between
    QCOMPARE(peak.count(u'M'), 2);
    // The old hour's 32 would set the axis; it is gone, so the limit does.
    QVERIFY(svg.contains(QStringLiteral(">8</text>")));
    QVERIFY(!svg.contains(QStringLiteral(">32</text>")));
    // The mean stands at 3 of 8, the peak at 6 of 8: the peak is higher.
    const auto top = [](const QString& d) { return d.section(u'V', 1, 1).section(u'H', 0, 0).toDouble(); };
    QVERIFY(top(peak) < top(mean));
}

// Ticks fall on local times: every third hour over a day, every midnight
// over a week.
void TestGraph::localTimeTicks()
{
    TServerTrend trend;
    trend.Add(Poll(600, 1));
    const QRegularExpression label(QStringLiteral("<text x=\"[0-9.]+\" y=\"154\" text-anchor=\"middle\" data-at=\"[^\"]*\">([^<]*)</text>"));

    QStringList hours;
    for (const auto& match : label.globalMatch(PlayersGraph(trend, Now, TGraphSpan::Day, QStringLiteral("t"))))
        hours.append(match.captured(1));
    // From 18:07 the day before (no daylight-saving change falls in
    // June): 18:00 today would touch the right edge, so it has no label.
    QCOMPARE(hours, QStringList({"21:00", "00:00", "03:00", "06:00", "09:00", "12:00", "15:00"}));

    QStringList days;
    for (const auto& match : label.globalMatch(PlayersGraph(trend, Now, TGraphSpan::Week, QStringLiteral("t"))))
        days.append(match.captured(1));
    // Seven midnights; the first, six hours after the left edge, is too
    // near it for a label.
    QCOMPARE(days.size(), 6);
    QCOMPARE(days.last(), QLocale::c().toString(QDateTime::fromSecsSinceEpoch(Now).date(), u"ddd d"));
}

// The title holds server text: it is text in the drawing, never markup and
// never a placeholder for a later step.
void TestGraph::titleIsText()
{
    TServerTrend trend;
    const QString svg = PlayersGraph(trend, Now, TGraphSpan::Day,
                                     QStringLiteral("Players on </title><script>alert(\"x\")</script>{name} & \x01" "co"));
    QVERIFY(svg.contains(QStringLiteral("<title>Players on &lt;/title&gt;&lt;script&gt;alert(&quot;x&quot;)"
                                        "&lt;/script&gt;&#123;name} &amp;  co</title>")));
    QCOMPARE(svg.count(QStringLiteral("<title>")), 1);
    QVERIFY(!svg.contains(u'{'));
}

void TestGraph::labelsCarryTheirMoment_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("span"); // a TGraphSpan
    QTest::addColumn<qint64>("now");

    // Zones of whole and half hours, one with a daylight-saving change in
    // the week drawn (St. John's, 2026-11-01 at 03:30 UTC).
    const qint64 november = QDateTime(QDate(2026, 11, 3), QTime(17, 50), Qt::UTC).toSecsSinceEpoch();
    for (const char* zone : {"UTC", "Asia/Tokyo", "Asia/Kolkata", "America/St_Johns"}) {
        QTest::addRow("%s, day", zone) << QByteArray(zone) << int(TGraphSpan::Day) << november;
        QTest::addRow("%s, week", zone) << QByteArray(zone) << int(TGraphSpan::Week) << november + 60;
    }
}

// Each time label carries its moment in UTC, and the graph its span's
// ends, so that a page's script can draw the axis in the visitor's zone:
// the moment is the local time the label shows, at the tick it labels.
void TestGraph::labelsCarryTheirMoment()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, span);
    QFETCH(qint64, now);

    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([&before] {
        qputenv("TZ", before);
        tzset();
    });
    // The ticks are kept per moment: a moment of this row's own.
    now += qHash(zone) % 60;
    const bool day = TGraphSpan(span) == TGraphSpan::Day;
    TServerTrend trend;
    const QString svg = PlayersGraph(trend, now, TGraphSpan(span), QStringLiteral("t"));
    const qint64 length = day ? TServerTrend::RecentSeconds : TServerTrend::WeekSeconds;

    const QRegularExpression ends(QStringLiteral("^<svg class=\"graph\" [^>]* data-from=\"([^\"]+)\" data-to=\"([^\"]+)\">"));
    const auto spanMatch = ends.match(svg);
    QVERIFY2(spanMatch.hasMatch(), qPrintable(svg.left(300)));
    const auto utc = [](const QString& text) { return QDateTime::fromString(text, Qt::ISODate); };
    QVERIFY(spanMatch.captured(2).endsWith(u'Z'));
    QCOMPARE(utc(spanMatch.captured(2)).toSecsSinceEpoch(), now);
    QCOMPARE(utc(spanMatch.captured(1)).toSecsSinceEpoch(), now - length);

    const QRegularExpression label(QStringLiteral("<text x=\"([0-9.]+)\" y=\"154\" text-anchor=\"middle\" "
                                                  "data-at=\"([^\"]+)\">([^<]*)</text>"));
    int labels = 0;
    for (const auto& match : label.globalMatch(svg)) {
        ++labels;
        const QDateTime at = utc(match.captured(2));
        QVERIFY2(at.isValid() && at.timeSpec() == Qt::UTC, qPrintable(match.captured(2)));
        const QDateTime local = at.toLocalTime();
        QCOMPARE(local.time().minute(), 0);
        if (day) {
            QCOMPARE(local.time().hour() % 3, 0);
            QCOMPARE(match.captured(3), local.toString(QStringLiteral("HH:00")));
        } else {
            QCOMPARE(local.time().hour(), 0);
            QCOMPARE(match.captured(3), QLocale::c().toString(local.date(), u"ddd d"));
        }
        // At its tick: where the moment falls in the span.
        const double x = 32 + double(at.toSecsSinceEpoch() - (now - length)) * 440 / double(length);
        QVERIFY2(qAbs(match.captured(1).toDouble() - x) <= 0.05, qPrintable(match.captured(0)));
    }
    // Every third hour of a day, every midnight of a week, less those too
    // near an edge for a label.
    QVERIFY2(labels >= 6, qPrintable(svg));
}

void TestGraph::ticksFollowTheMoment_data()
{
    QTest::addColumn<QList<int>>("hoursLater"); // moments drawn one after another, after Now
    QTest::addColumn<QStringList>("firstAndLast"); // the labels of the last graph drawn

    QTest::newRow("now") << QList<int>{0} << QStringList{"21:00", "15:00"};
    QTest::newRow("an hour on") << QList<int>{0, 1} << QStringList{"21:00", "18:00"};
    QTest::newRow("three hours on") << QList<int>{0, 1, 3} << QStringList{"00:00", "18:00"};
    QTest::newRow("back again") << QList<int>{0, 3, 0} << QStringList{"21:00", "15:00"};
}

// The ticks are reckoned once for the graphs drawn at one moment; a graph of
// another moment gets its own.
void TestGraph::ticksFollowTheMoment()
{
    QFETCH(QList<int>, hoursLater);
    QFETCH(QStringList, firstAndLast);

    TServerTrend trend;
    trend.Add(Poll(600, 1));
    const QRegularExpression label(QStringLiteral("<text x=\"[0-9.]+\" y=\"154\" text-anchor=\"middle\" data-at=\"[^\"]*\">([^<]*)</text>"));
    QStringList hours;
    for (const int later : hoursLater) {
        hours.clear();
        const QString svg = PlayersGraph(trend, Now + later * 3600, TGraphSpan::Day, QStringLiteral("t"));
        for (const auto& match : label.globalMatch(svg))
            hours.append(match.captured(1));
        // The week's ticks between them do not take the day's place.
        PlayersGraph(trend, Now + later * 3600, TGraphSpan::Week, QStringLiteral("t"));
    }
    QVERIFY(!hours.isEmpty());
    QCOMPARE((QStringList{hours.first(), hours.last()}), firstAndLast);
}

void TestGraph::hostileNumbers_data()
{
    QTest::addColumn<qint64>("time");    // of the last poll and hour; 0: minutes ago
    QTest::addColumn<qint64>("players"); // reported in the last poll and hour
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("axisTop");

    const qint64 big = std::numeric_limits<qint64>::max();
    const qint64 most = std::numeric_limits<qint32>::max();
    const qint64 least = std::numeric_limits<qint32>::min();
    QTest::newRow("the largest limit") << qint64(0) << qint64(3) << most << 65536;
    QTest::newRow("the smallest limit") << qint64(0) << qint64(3) << least << 4;
    QTest::newRow("the largest player count") << qint64(0) << most << qint64(8) << 65536;
    QTest::newRow("a poll at the end of time") << big << qint64(3) << qint64(8) << 2;
    QTest::newRow("a poll at the start of time") << -big - 1 << qint64(3) << qint64(8) << 2;
}

// Numbers from a hostile server or a damaged store: every coordinate stays
// on the drawing and every axis label within 0 ... 65536.
void TestGraph::hostileNumbers()
{
    QFETCH(qint64, time);
    QFETCH(qint64, players);
    QFETCH(qint64, limit);
    QFETCH(int, axisTop);

    TServerTrend trend;
    TTrendSample last = Poll(300, 0);
    if (time != 0)
        last.Time = time;
    last.Players = qint32(std::clamp<qint64>(players, INT_MIN, INT_MAX));
    last.Limit = qint32(limit);
    trend.Recent.push_back(last);
    TTrendBucket hour;
    hour.Start = time == 0 ? HourStart(Now) - 3600 : time;
    hour.Samples = hour.Online = 1;
    hour.Max = last.Players;
    hour.Sum = players;
    hour.Limit = last.Limit;
    trend.Hours.push_back(hour);

    for (const TGraphSpan span : {TGraphSpan::Day, TGraphSpan::Week}) {
        const QString svg = PlayersGraph(trend, Now, span, QStringLiteral("t"));
        static const QRegularExpression number(QStringLiteral("-?\\d+(\\.\\d+)?"));
        for (const QString& part : {PathOf(svg, QStringLiteral("players")), PathOf(svg, QStringLiteral("limit"))}) {
            QCOMPARE(part.isEmpty(), time != 0); // a poll out of the span is not drawn
            auto it = number.globalMatch(part);
            while (it.hasNext()) {
                const double value = it.next().captured(0).toDouble();
                QVERIFY2(value >= 0 && value <= 480, qPrintable(part));
            }
        }
        static const QRegularExpression label(QStringLiteral("text-anchor=\"end\">(-?\\d+)</text>"));
        QList<int> labels;
        auto it = label.globalMatch(svg);
        while (it.hasNext())
            labels << it.next().captured(1).toInt();
        QCOMPARE(labels, QList<int>({0, axisTop / 2, axisTop}));
    }
}

QTEST_GUILESS_MAIN(TestGraph)
#include "tst_graph.moc"
