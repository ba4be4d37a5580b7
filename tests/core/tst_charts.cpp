// When to play: the week cells of local times, and the placeholders that
// draw the week map, the 30-day graph, the 24-hour line, the map history,
// the password mark and the rules from a server's record.
#include "pages/Charts.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/Protocol.h"
#include "poll/Server.h"
#include "poll/Trend.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

const QDateTime Now(QDate(2031, 4, 5), QTime(12, 0), Qt::UTC); // a Saturday

// A server that answered every 5 minutes for three days with as many players
// as the hour of the day (UTC), on q2dm1 and then q2dm2, with rules of its own.
TServer Server(const QByteArray& info)
{
    TServer server;
    server.mHost = QStringLiteral("q2.example.org");
    server.mStage = stagePrint;
    ParsePrintReply(server, QByteArray(4, '\xFF') + "print\n" + info + "\n1 20 \"a\"\n", Now);
    const qint64 now = Now.toSecsSinceEpoch();
    for (qint64 time = now - 3 * 86400 + 300; time <= now; time += 300) {
        TTrendSample sample;
        sample.Time = time;
        sample.Status = statusOnline;
        sample.Players = QDateTime::fromSecsSinceEpoch(time, Qt::UTC).time().hour();
        sample.Limit = 32;
        server.mTrend.Add(sample);
        TWeekCell& cell = server.mTrend.Week[size_t(WeekCell(time, 0))];
        ++cell.Samples;
        ++cell.Online;
        cell.Sum += sample.Players;
    }
    server.mTrend.Maps = {{now - 600, QStringLiteral("q2dm2"), 7}, {now - 86400, QStringLiteral("q2dm1"), 3}};
    return server;
}

QString Fill(const TServer& server, const QString& text, int type)
{
    TPageSettings settings = TPageSettings::From(TSettings());
    settings.Type = type;
    QString item = text, page;
    FillServerTexts(settings, server, 1, false, QString(), item, page, Now.toLocalTime());
    return item;
}

} // namespace

class TestCharts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("TZ", "UTC"); }
    void weekCells_data();
    void weekCells();
    void weekCellCounts();
    void placeholders_data();
    void placeholders();
    void allServers();
    void inJsonStrings();
    void wholeBytes_data();
    void wholeBytes();
    void longTitles();
    void uptime_data();
    void uptime();
};

void TestCharts::weekCells_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("cell");

    QTest::newRow("epoch, a Thursday") << QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC) << 0 << 3 * 24;
    QTest::newRow("Monday midnight") << QDateTime(QDate(2031, 4, 7), QTime(0, 0), Qt::UTC) << 0 << 0;
    QTest::newRow("Sunday's last hour") << QDateTime(QDate(2031, 4, 6), QTime(23, 59), Qt::UTC) << 0 << 167;
    QTest::newRow("east of UTC, next day") << QDateTime(QDate(2031, 4, 6), QTime(23, 30), Qt::UTC) << 3600 << 0;
    QTest::newRow("west of UTC, day before")
        << QDateTime(QDate(2031, 4, 7), QTime(1, 0), Qt::UTC) << -5 * 3600 << 6 * 24 + 20;
    QTest::newRow("before the epoch") << QDateTime(QDate(1969, 12, 29), QTime(5, 0), Qt::UTC) << 0 << 5;
}

// The local weekday (Monday first) and hour of a time.
void TestCharts::weekCells()
{
    QFETCH(QDateTime, time);
    QFETCH(int, offset);
    QFETCH(int, cell);
    QCOMPARE(WeekCell(time.toSecsSinceEpoch(), offset), cell);
}

void TestCharts::placeholders_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("holds");

    const QByteArray plain = "\\hostname\\Arena\\mapname\\q2dm2\\needpass\\1";
    QTest::newRow("password") << plain << "[{needpass}]" << 1
                              << QStringList{"[<span class=\"needpass\" title=\"A password is needed to play\">"
                                             "password</span>]"};
    QTest::newRow("password, plain") << plain << "[{needpass}]" << 0 << QStringList{"[password]"};
    QTest::newRow("spectators' password only")
        << QByteArray("\\hostname\\Arena\\needpass\\2") << "[{needpass}]" << 1 << QStringList{"[]"};
    QTest::newRow("no password said") << QByteArray("\\hostname\\Arena") << "[{needpass}]" << 1 << QStringList{"[]"};
    QTest::newRow("rules") << plain << "{rules}" << 1
                           << QStringList{"<table class=\"rules\">", "<tr><th>hostname</th><td>Arena</td></tr>",
                                          "<tr><th>needpass</th><td>1</td></tr></table>"};
    QTest::newRow("rules, plain") << plain << "{rules}" << 0
                                  << QStringList{"hostname: Arena\r\nmapname: q2dm2\r\nneedpass: 1"};
    QTest::newRow("map history") << plain << "{maphist}" << 1
                                 << QStringList{"<tr><td><time datetime=\"2031-04-05T11:50:00Z\">2031-04-05 11:50:00"
                                                "</time></td><td>q2dm2</td><td class=\"num\">7</td></tr>\r\n"
                                                "<tr><td><time datetime=\"2031-04-04T12:00:00Z\">2031-04-04 12:00:00"
                                                "</time></td><td>q2dm1</td>"};
    QTest::newRow("week map") << plain << "{weekmap}" << 1
                              << QStringList{"<title>When people play on Arena: mean players by weekday and hour",
                                             // Saturday 11:00, and Monday 11:00 without a poll
                                             "<rect x=\"234\" y=\"116\" width=\"17\" height=\"19\" class=\"cell\" "
                                             "fill-opacity=\"0.5\"/><text x=\"243\" y=\"129\" fill=\"currentColor\" "
                                             "stroke=\"none\">11</text>",
                                             "<rect x=\"234\" y=\"16\" width=\"17\" height=\"19\" class=\"none\"",
                                             "Busiest: Wed 23:00, 23 players."};
    QTest::newRow("30 days") << plain << "{graph30d}" << 1
                             << QStringList{"<title>Players on Arena in the last 30 days",
                                            "<title>2031-04-04: mean 11.5, peak 23 players</title>",
                                            "<title>2031-04-05: mean 5.5, peak 12 players</title>"};
    QTest::newRow("24-hour line") << plain << "{line24h}" << 1
                                  << QStringList{"<title>Players on Arena in the last 24 hours</title>",
                                                 ">max 23</text>"};
}

// Each placeholder shows what the record holds, in text as well as in
// shading, and the same under Plain where it is text.
void TestCharts::placeholders()
{
    QFETCH(QByteArray, info);
    QFETCH(QString, text);
    QFETCH(int, type);
    QFETCH(QStringList, holds);

    const QString filled = Fill(Server(info), text, type);
    for (const QString& part : holds)
        QVERIFY2(filled.contains(part), qPrintable(part + QStringLiteral("\n in \n") + filled));
}

// The main page's drawings add the servers up: two servers with the same
// polls show twice the players of one.
void TestCharts::allServers()
{
    TServerList servers;
    servers.push_back(std::make_unique<TServer>(Server("\\hostname\\A")));
    const QString one = WeekMapSvg(WeekTotals(servers), QStringLiteral("t"));
    QVERIFY2(one.contains(QStringLiteral("Busiest: Wed 23:00, 23 players.")), qPrintable(one));
    servers.push_back(std::make_unique<TServer>(Server("\\hostname\\B")));
    const QString two = WeekMapSvg(WeekTotals(servers), QStringLiteral("t"));
    QVERIFY2(two.contains(QStringLiteral("Busiest: Wed 23:00, 46 players.")), qPrintable(two));
    const QString month = MonthGraphSvg(MonthTotals(servers, Now.toSecsSinceEpoch()), QStringLiteral("t"));
    QVERIFY2(month.contains(QStringLiteral("<title>2031-04-04: mean 23, peak 46 players</title>")), qPrintable(month));
}

// In a notification's JSON body every new value stays inside its string:
// the drawings' quotes and the line breaks of the map history and the rules
// are escaped, and the string reads back as the plain text.
// A cell's counts stay within their fields: what would not fit stays at the
// largest value, and taking away more than was added leaves 0.
void TestCharts::weekCellCounts()
{
    TWeekCell cell;
    cell.Add(3, 2, 40);
    QCOMPARE(cell, (TWeekCell{3, 2, 40}));
    cell.Add(-1, -1, -15);
    QCOMPARE(cell, (TWeekCell{2, 1, 25}));
    cell.Add(100000, 100000, qint64(1) << 40);
    QCOMPARE(cell, (TWeekCell{65535, 65535, 4294967295u}));
    cell.Add(-200000, -200000, -(qint64(1) << 41));
    QCOMPARE(cell, TWeekCell{});
}

void TestCharts::inJsonStrings()
{
    TPageSettings settings = TPageSettings::From(TSettings());
    settings.Json = true;
    const TServer server = Server("\\hostname\\Arena \"{name}\"\\mapname\\q2dm2\\needpass\\1");
    for (const QString& placeholder : {QStringLiteral("{line24h}"), QStringLiteral("{weekmap}"),
                                       QStringLiteral("{graph30d}"), QStringLiteral("{maphist}"),
                                       QStringLiteral("{rules}")}) {
        QString item = QStringLiteral("{\"text\":\"") + placeholder + QStringLiteral("\"}"), page;
        FillServerTexts(settings, server, 1, false, QString(), item, page, Now.toLocalTime());
        UnsealText(item);
        QJsonParseError error;
        const QJsonDocument body = QJsonDocument::fromJson(item.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(placeholder + u' ' + error.errorString() + u'\n' + item));
        const QString text = body.object().value(QStringLiteral("text")).toString();
        QVERIFY2(text.startsWith(u'<') || text.contains(QStringLiteral("\r\n")), qPrintable(placeholder + u' ' + text));
    }
}

using TPolls = QList<QPair<qint64, bool>>; // seconds before now, answered
Q_DECLARE_METATYPE(TPolls)

void TestCharts::uptime_data()
{
    QTest::addColumn<TPolls>("polls");
    QTest::addColumn<int>("span");
    QTest::addColumn<QString>("text");

    TPolls everyHour, sixDown, firstHalf;
    for (int hour = 23; hour >= 0; --hour) {
        everyHour << QPair<qint64, bool>{hour * 3600 + 60, true};
        sixDown << QPair<qint64, bool>{hour * 3600 + 60, hour % 4 != 0};
        if (hour < 12)
            firstHalf << QPair<qint64, bool>{hour * 3600 + 60, true};
    }
    TPolls oneMissed;
    for (int i = 999; i >= 0; --i)
        oneMissed << QPair<qint64, bool>{i + 1, i != 500};
    const int day = int(TUptimeSpan::Day), week = int(TUptimeSpan::Week), month = int(TUptimeSpan::Month);
    QTest::newRow("never polled") << TPolls{} << day << "not observed";
    QTest::newRow("every hour answered") << everyHour << day << "100 %";
    // Hours the program did not run are neither up nor down.
    QTest::newRow("a gap while not running") << firstHalf << day << "100 % (observed 12 of 24 h)";
    QTest::newRow("no answer counts") << sixDown << day << "75 %";
    QTest::newRow("one missed is not 100") << oneMissed << day << "99.9 % (observed 1 of 24 h)";
    QTest::newRow("older than the span")
        << TPolls{{25 * 3600, false}, {60, true}} << day << "100 % (observed 1 of 24 h)";
    QTest::newRow("a week, one hour") << TPolls{{3 * 86400, true}} << week << "100 % (observed 1 of 168 h)";
    QTest::newRow("30 days by day") << TPolls{{20 * 86400, false}, {60, true}} << month
                                    << "50 % (observed 2 of 30 days)";
}

// How much a server answered, where the program was there to ask: the
// hours (days) without a poll are "not observed", not offline.
void TestCharts::uptime()
{
    QFETCH(TPolls, polls);
    QFETCH(int, span);
    QFETCH(QString, text);

    const qint64 now = Now.toSecsSinceEpoch();
    TServerTrend trend;
    for (const auto& [ago, answered] : polls) {
        TTrendSample sample;
        sample.Time = now - ago;
        sample.Status = answered ? statusOnline : statusOffline;
        sample.Players = answered ? 1 : 0;
        trend.Add(sample);
    }
    QCOMPARE(UptimeText(UptimeOver(trend, now, TUptimeSpan(span)), TUptimeSpan(span)), text);
}

// A title longer than the room a drawing starts with (a server's name may
// be long) comes out whole, the drawing after it too.
void TestCharts::longTitles()
{
    const TServer server = Server("\\hostname\\A");
    const QString title = QString(30000, u'a') + u'&';
    const QString escaped = QString(30000, u'a') + QStringLiteral("&amp;");
    const auto retitled = [&escaped](QString svg) {
        return svg.replace(QStringLiteral("<title>t</title>"), QStringLiteral("<title>") + escaped +
                                                                   QStringLiteral("</title>"));
    };
    const TWeekMeans means = WeekMeans(server.mTrend);
    QCOMPARE(WeekMapSvg(means, title), retitled(WeekMapSvg(means, QStringLiteral("t"))));
    const std::vector<TDayPlayers> days = MonthDays(server.mTrend, Now.toSecsSinceEpoch());
    QCOMPARE(MonthGraphSvg(days, title), retitled(MonthGraphSvg(days, QStringLiteral("t"))));
}



void TestCharts::wholeBytes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("made");

    const TServer server = Server("\\hostname\\Arena & <co> {x}\\mapname\\q2dm2\\needpass\\1");
    TServer silent;
    silent.mHost = QStringLiteral("q2.example.net");
    for (const int type : {1, 0}) {
        const QString kind = type ? QStringLiteral("html") : QStringLiteral("plain");
        for (const char* placeholder : {"weekmap", "graph30d", "line24h", "maphist", "rules"}) {
            const QString text = u'{' + QLatin1String(placeholder) + u'}';
            QTest::newRow(qPrintable(kind + u' ' + QLatin1String(placeholder)))
                << kind + u'-' + QLatin1String(placeholder) << Fill(server, text, type);
            if (type == 1)
                QTest::newRow(qPrintable(QStringLiteral("silent ") + QLatin1String(placeholder)))
                    << QStringLiteral("silent-") + QLatin1String(placeholder) << Fill(silent, text, type);
        }
    }
    TServerList servers;
    servers.push_back(std::make_unique<TServer>(server));
    servers.push_back(std::make_unique<TServer>(Server("\\hostname\\B")));
    servers.back()->mTrend.Week[5] = {3, 2, 7};
    QTest::newRow("week map of all") << QStringLiteral("all-weekmap")
                                     << WeekMapSvg(WeekTotals(servers), QStringLiteral("All \"servers\""));
    QTest::newRow("30 days of all") << QStringLiteral("all-graph30d")
                                    << MonthGraphSvg(MonthTotals(servers, Now.toSecsSinceEpoch()), QStringLiteral("all"));
}

// Every drawing and table, byte for byte as the pages have always carried
// them: any change of their text shows here, not only in a browser.
void TestCharts::wholeBytes()
{
    QFETCH(QString, file);
    QFETCH(QString, made);
    UnsealText(made); // as the pages write it
    QFile expected(qEnvironmentVariable("VEXMOOR_TEST_DATA") + QStringLiteral("/charts/") + file + QStringLiteral(".txt"));
    QVERIFY2(expected.open(QIODevice::ReadOnly), qPrintable(expected.fileName()));
    QCOMPARE(made, QString::fromUtf8(expected.readAll()));
}

QTEST_GUILESS_MAIN(TestCharts)
#include "tst_charts.moc"
