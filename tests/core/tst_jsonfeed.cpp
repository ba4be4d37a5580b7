// The JSON feed: valid JSON for any text a server sends, valid against the
// schema in examples/, and the same values the pages of the cycle show.
#include "base/TextUtil.h"
#include "ZoneGuard.h"
#include "pages/JsonFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/ServerInfo.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "base/LocalZone.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QtTest>

#include "CarriedText.h"
#include "JsonSchema.h"
#include "TestFolder.h"
#include "TestFiles.h"

namespace {

const QDateTime Moment(QDate(2031, 4, 5), QTime(6, 7, 8));

QByteArray Reply(const QByteArray& info, const QByteArrayList& players)
{
    QByteArray reply = QByteArray(4, '\xFF') + "print\n" + info + '\n';
    for (const QByteArray& player : players)
        reply += player + '\n';
    return reply;
}

QJsonObject Parse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("%s at %d", qPrintable(error.errorString()), int(error.offset));
    return document.object();
}

QJsonObject Parse(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("%s at %d", qPrintable(error.errorString()), int(error.offset));
    return document.object();
}

QJsonObject Schema(const char* name = "servers.schema.json")
{
    const QString path = qEnvironmentVariable("VEXMOOR_EXAMPLES") + u'/' + QLatin1String(name);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(ReadBytes(path), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qWarning("cannot read %s", qPrintable(path));
    return document.object();
}

// Three servers as a cycle leaves them: one that answered with players, best
// players over several replies and unknown info keys; one that did not; one
// whose host did not resolve.
TServerList Cycle()
{
    TServerList servers;
    auto online = std::make_unique<TServer>();
    online->mHost = QStringLiteral("q2.example.org");
    online->mAddr = QStringLiteral("192.0.2.7");
    online->mPort = 27911;
    online->mCode = QStringLiteral("DE");
    online->mPing = 41;
    online->mPong = 43;
    for (int round = 0; round < 30; ++round) {
        online->mStage = stagePrint;
        online->mList.clear();
        online->mPlays = 0;
        QByteArrayList players;
        for (int p = 0; p < 3; ++p)
            players << QByteArray::number(round + p * 7) + " " + QByteArray::number(20 + p) + " \"p" +
                           QByteArray::number(round * 3 + p) + "\"";
        ParsePrintReply(
            *online,
            Reply("\\hostname\\Frag <Zone> & \"Co\"\\mapname\\q2dm1\\maxclients\\16\\gamename\\baseq2"
                  "\\version\\q2pro r1234~x\\dmflags\\3\\timelimit\\20\\cheats\\1\\admin\\Bob"
                  "\\email\\a@b.test\\website\\http://q2.example/\\uptime\\1 day\\mod\\x\\mod\\y",
                  players),
            Moment.addSecs(round * 60));
    }
    servers.push_back(std::move(online));

    auto offline = std::make_unique<TServer>();
    offline->mHost = QStringLiteral("down.example.org");
    offline->mName = QStringLiteral("Known from before");
    offline->mStatus = statusOffline;
    offline->mCode = QStringLiteral("\"><x");
    offline->mLast = Moment;
    servers.push_back(std::move(offline));

    auto badHost = std::make_unique<TServer>();
    badHost->mHost = QStringLiteral("nowhere.invalid");
    badHost->mStatus = statusBadHost;
    servers.push_back(std::move(badHost));
    return servers;
}

TServerList Copy(const TServerList& servers)
{
    TServerList copy;
    for (const auto& server : servers)
        copy.push_back(std::make_unique<TServer>(*server));
    return copy;
}

QString Player(const QJsonValue& player)
{
    const QJsonArray entry = player.toArray();
    return entry.at(0).toString() + QStringLiteral(": ") + QString::number(entry.at(1).toInteger()) +
           QStringLiteral(" / ") + QString::number(entry.at(2).toInteger()) + QStringLiteral(" ms");
}

// A history entry of the feed as the pages write it: the local time of
// the ISO time, ": " and the count.
QString HistoryEntry(const QJsonValue& entry)
{
    const QJsonArray pair = entry.toArray();
    return pair.at(0).toString().left(19).replace(u'T', u' ') + QStringLiteral(": ") +
           QString::number(pair.at(1).toInt());
}

} // namespace

class TestJsonFeed : public QObject
{
    Q_OBJECT

private slots:
    void stringsOfAnyText_data();
    void stringsOfAnyText();
    void checkerFindsFaults_data();
    void checkerFindsFaults();
    void feedOfACycle();
    void agreesWithThePages();
    void everyByteOfAReply();
    void writtenInPieces();
    void seriesFileNames_data();
    void seriesFileNames();
    void seriesOfATrend();
    void unknownIsNull_data();
    void unknownIsNull();
    void historyTimesInAnyZone_data();
    void historyTimesInAnyZone();
    void playersAsSent();
};

void TestJsonFeed::stringsOfAnyText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("read"); // what a JSON reader gets back

    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls += QChar(c);
    controls += QChar(0x7F);
    QTest::newRow("control characters") << controls << controls;
    QTest::newRow("quotes and backslashes") << QStringLiteral("\"\\\\\"/") << QStringLiteral("\"\\\\\"/");
    QTest::newRow("markup") << QStringLiteral("</script><b>&amp;") << QStringLiteral("</script><b>&amp;");
    QTest::newRow("line separators") << QStringLiteral("a\u2028b\u2029c")
                                     << QStringLiteral("a\u2028b\u2029c");
    QTest::newRow("outside the BMP") << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F600");
    QTest::newRow("lone surrogates") << QString(QChar(0xD800)) + u'x' + QChar(0xDC7B)
                                     << QStringLiteral("\uFFFDx\uFFFD");
    QTest::newRow("braces") << QStringLiteral("{name}") << QStringLiteral("{name}");
}

// A JSON string literal reads back as the text, with nothing raw in it that
// could end a string or a script element it is put into.
void TestJsonFeed::stringsOfAnyText()
{
    QFETCH(QString, text);
    QFETCH(QString, read);

    const QString literal = JsonString(text);
    for (const QChar c : literal) {
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F && c != u'<' && c != u'>' && c != u'&' &&
                     c.unicode() != 0x2028 && c.unicode() != 0x2029,
                 qPrintable(literal));
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + literal.toUtf8() + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), read);

    // The feed writes its strings straight into bytes: the same literal, of
    // the text without what a feed does not carry.
    TServerList servers;
    servers.push_back(std::make_unique<TServer>());
    servers.back()->mHost = QStringLiteral("h");
    servers.back()->mName = text;
    const QByteArray feed = JsonFeedBytes(TPageSettings::From(TSettings()), servers, Moment);
    QVERIFY2(feed.contains("\"name\":" + JsonString(CarriedServerText(text)).toUtf8() + ','), feed.constData());
}

void TestJsonFeed::checkerFindsFaults_data()
{
    QTest::addColumn<QByteArray>("change"); // a JSON object merged over a valid feed's first server
    QTest::addColumn<QString>("fault");

    QTest::newRow("type") << QByteArray(R"({"players":"3"})") << "/servers/0/players: not of type";
    QTest::newRow("enum") << QByteArray(R"({"status":"up"})") << "/servers/0/status: not one of";
    QTest::newRow("extra key") << QByteArray(R"({"extra":1})") << "/servers/0: has no property extra";
    QTest::newRow("integer") << QByteArray(R"({"players":1.5})") << "/servers/0/players: not of type";
    QTest::newRow("pattern") << QByteArray(R"({"country":"DEU"})") << "/servers/0/country: does not match";
    QTest::newRow("time without offset") << QByteArray(R"({"lastSeen":"2031-04-05T06:07:08Z"})")
                                         << "/servers/0/lastSeen: does not match";
    QTest::newRow("short item") << QByteArray(R"({"playerList":[["a",1]]})")
                                << "/servers/0/playerList/0: has too few items";
    QTest::newRow("long item") << QByteArray(R"({"info":[["a","b","c"]]})")
                               << "/servers/0/info/0/2: is an item too many";
    QTest::newRow("item type") << QByteArray(R"({"bestPlayers":[["a","1",2]]})")
                               << "/servers/0/bestPlayers/0/1: not of type";
    QTest::newRow("minimum") << QByteArray(R"({"ping":-1})") << "/servers/0/ping: below the minimum";
}

// The checker used below must be able to fail: each change breaks a valid
// feed in one way, and the checker names it.
void TestJsonFeed::checkerFindsFaults()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, fault);

    const TServerList servers = Cycle();
    QJsonObject feed = Parse(JsonFeed(TPageSettings::From(TSettings()), servers, Moment));
    QVERIFY(ValidateJson(feed, Schema()).isEmpty());
    QJsonArray list = feed.value(QStringLiteral("servers")).toArray();
    QJsonObject first = list.at(0).toObject();
    const QJsonObject changes = QJsonDocument::fromJson(change).object();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        first.insert(it.key(), it.value());
    list.replace(0, first);
    feed.insert(QStringLiteral("servers"), list);
    const QStringList faults = ValidateJson(feed, Schema());
    QVERIFY2(faults.size() == 1 && faults.first().startsWith(fault), qPrintable(faults.join(u'\n')));
}

// The feed of a cycle is valid against the schema and holds what the
// record held, with the lists sorted and cut as the pages show them.
void TestJsonFeed::feedOfACycle()
{
    const TServerList servers = Cycle();
    TPageSettings settings = TPageSettings::From(TSettings());
    const QString text = JsonFeed(settings, servers, Moment);
    QVERIFY(text.endsWith(u"}\n"));
    const QJsonObject feed = Parse(text);
    QVERIFY(!feed.isEmpty());
    const QStringList faults = ValidateJson(feed, Schema());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));

    QCOMPARE(feed.value("version").toInt(), 2);
    QCOMPARE(feed.value("generated").toString().left(19), QStringLiteral("2031-04-05T06:07:08"));
    const QJsonObject totals = feed.value("totals").toObject();
    QCOMPARE(totals.value("servers").toInt(), 3);
    QCOMPARE(totals.value("online").toInt(), 1);
    QCOMPARE(totals.value("offline").toInt(), 1);
    QCOMPARE(totals.value("badHost").toInt(), 1);
    QCOMPARE(totals.value("players").toInt(), 3);

    const QJsonArray list = feed.value("servers").toArray();
    QCOMPARE(list.size(), 3);
    const QJsonObject first = list.at(0).toObject();
    QCOMPARE(first.value("id").toString(), QStringLiteral("q2.example.org:27911"));
    QCOMPARE(first.value("address").toString(), QStringLiteral("192.0.2.7"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value("name").toString(), QStringLiteral("Frag <Zone> & \"Co\""));
    QCOMPARE(first.value("version").toString(), QStringLiteral("q2pro r1234~x"));
    QCOMPARE(first.value("players").toInt(), 3);
    QCOMPARE(first.value("limit").toInt(), 16);
    QCOMPARE(first.value("full"), QJsonValue(false));
    QCOMPARE(first.value("needpass"), QJsonValue(QJsonValue::Null)); // not sent
    QCOMPARE(first.value("timeLimit").toInt(), 20);
    QCOMPARE(first.value("cheats").toBool(), true);
    QCOMPARE(first.value("flags").toInt(), 3);
    QCOMPARE(first.value("country").toString(), QStringLiteral("DE"));
    QCOMPARE(first.value("countryName").toString(), QStringLiteral("Germany"));
    QCOMPARE(first.value("page").toString(), QStringLiteral("q2.example.org_27911.html"));
    QCOMPARE(first.value("lastPolled").toString().left(19), QStringLiteral("2031-04-05T06:36:08"));
    QCOMPARE(first.value("series"), QJsonValue(QJsonValue::Null)); // none named
    QStringList players;
    for (const QJsonValue& player : first.value("playerList").toArray())
        players << Player(player);
    QCOMPARE(players, QStringList({"p89: 43 / 22 ms", "p88: 36 / 21 ms", "p87: 29 / 20 ms"}));
    const QJsonArray best = first.value("bestPlayers").toArray();
    QCOMPARE(best.size(), 25);
    QCOMPARE(Player(best.first()), QStringLiteral("p89: 43 / 22 ms"));
    const QJsonArray history = first.value("history").toArray();
    QCOMPARE(history.size(), 15);
    QCOMPARE(HistoryEntry(history.first()), QStringLiteral("2031-04-05 06:36:08: 3"));
    // Only what no named field gives: the unknown key, sent twice.
    QCOMPARE(first.value("info").toArray(), (QJsonArray{QJsonArray{"mod", "x"}, QJsonArray{"mod", "y"}}));
    // The record itself is left as it was: the pages sort and cut it later.
    QCOMPARE(servers.front()->mTops.size(), 89); // a score of 0 never enters

    // Not known is null, not zero.
    const QJsonObject second = list.at(1).toObject();
    QCOMPARE(second.value("status").toString(), QStringLiteral("offline"));
    QCOMPARE(second.value("id").toString(), QStringLiteral("down.example.org:27910"));
    QCOMPARE(second.value("name").toString(), QStringLiteral("Known from before"));
    QCOMPARE(second.value("country").toString(), QString());
    QCOMPARE(second.value("countryName").toString(), QStringLiteral("Unknown Country"));
    for (const char* unknown : {"players", "limit", "ping", "pong", "timeLimit", "full", "needpass", "cheats",
                                "flags", "lastSeen", "onlineSince", "firstSeen"})
        QVERIFY2(second.value(QLatin1String(unknown)).isNull(), unknown);
    const QJsonObject third = list.at(2).toObject();
    QCOMPARE(third.value("status").toString(), QStringLiteral("badhost"));
    QVERIFY(third.value("lastPolled").isNull());
    QVERIFY(third.value("playerList").toArray().isEmpty());

    // Without a page file name there is no page.
    settings.PageOut.clear();
    QCOMPARE(
        Parse(JsonFeed(settings, servers, Moment)).value("servers").toArray().at(0).toObject().value("page"),
        QJsonValue(QString()));
    // Compact: one line, no blank after a colon or comma outside a string.
    QVERIFY(!text.chopped(1).contains(u'\n'));
    QVERIFY(!text.contains(QStringLiteral("\": ")) && !text.contains(QStringLiteral(", \"")));
}

// What the pages of the same cycle show, the feed holds: every value of a
// plain-text row template against the feed's value of the same server.
void TestJsonFeed::agreesWithThePages()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteBytes(dir.filePath("item.tpl"),
               "{id}\t{name}\t{map}\t{plays}\t{limit}\t{ping}\t{ccode}\t{cname}\t{game}"
               "\t{vers}\t{list}\t{tops}\t{hist}\t{page}");
    WriteBytes(dir.filePath("main.tpl"), "{servers} {online} {players}\n{embed}");
    TPageSettings settings = TPageSettings::From(TSettings());
    settings.Type = 0;
    settings.NA.clear();
    settings.Codes.clear();
    settings.ItemIn = dir.filePath("item.tpl");
    settings.MainIn = dir.filePath("main.tpl");
    settings.MainOut = dir.filePath("servers.txt");
    settings.PageIn.clear();

    TServerList servers = Cycle();
    const TServerList snapshot = Copy(servers);
    const QDateTime last = BuildPages(settings, servers, [] { return Moment; });
    const QJsonObject feed = Parse(JsonFeed(settings, snapshot, last));

    const QStringList lines = QString::fromUtf8(ReadBytes(settings.MainOut)).split(QStringLiteral("\r\n"));
    const QStringList head = lines.first().section(u'\n', 0, 0).split(u' ');
    const QJsonObject totals = feed.value("totals").toObject();
    QCOMPARE(head, QStringList({QString::number(totals.value("servers").toInt()),
                                QString::number(totals.value("online").toInt()),
                                QString::number(totals.value("players").toInt())}));
    // Rows hold CR LF between list entries themselves; the feed's lists join
    // the same way.
    const QString rows = QString::fromUtf8(ReadBytes(settings.MainOut)).section(u'\n', 1);
    const QJsonArray list = feed.value("servers").toArray();
    QString expected;
    int position = 0;
    for (const QJsonValue& value : list) {
        const QJsonObject server = value.toObject();
        QStringList players, best, history;
        for (const QJsonValue& player : server.value("playerList").toArray())
            players << Player(player);
        for (const QJsonValue& player : server.value("bestPlayers").toArray())
            best << Player(player);
        for (const QJsonValue& entry : server.value("history").toArray())
            history << HistoryEntry(entry);
        ++position;
        const QStringList fields{QString::number(position),
                                 server.value("name").toString(),
                                 server.value("map").toString(),
                                 QString::number(server.value("players").toInt()),
                                 QString::number(server.value("limit").toInt()),
                                 QString::number(server.value("ping").toInt()),
                                 server.value("country").toString().isEmpty()
                                     ? QStringLiteral("unknown")
                                     : server.value("country").toString(),
                                 server.value("countryName").toString(),
                                 server.value("game").toString(),
                                 server.value("version").toString(),
                                 players.join(QStringLiteral("\r\n")),
                                 best.join(QStringLiteral("\r\n")),
                                 history.join(QStringLiteral("\r\n")),
                                 server.value("page").toString()};
        if (!expected.isEmpty())
            expected += QStringLiteral("\r\n");
        expected += fields.join(u'\t');
    }
    QCOMPARE(rows, expected);
}

// Every byte a server may send in every text, under both character sets:
// the feed stays valid JSON, carries no control other than tab and line
// feed and no bidirectional override, and gives back each text as the
// pages show it, the carriage return dropped.
void TestJsonFeed::everyByteOfAReply()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value) {
        if (value != '\n' && value != '\\' && value != '"')
            bytes += char(value);
    }
    for (const TReplyCharset charset : {charsetWindows1252, charsetGame}) {
        for (const QByteArray& text : {bytes, QByteArray("Zo\xC3\xAB \x01\x1F\x7F </script>"),
                                       QByteArray("\xE2\x80\xAE" "evil\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9 \x1B[31m\r.")}) {
            TServerList servers;
            auto server = std::make_unique<TServer>();
            server->mHost = QStringLiteral("h");
            server->mStage = stagePrint;
            server->mCharset = charset;
            ParsePrintReply(
                *server, Reply("\\hostname\\" + text + "\\" + text + "\\" + text, {"1 2 \"" + text + "\""}),
                Moment);
            const TServer record = *server;
            servers.push_back(std::move(server));
            const QJsonObject feed = Parse(JsonFeed(TPageSettings::From(TSettings()), servers, Moment));
            QVERIFY(ValidateJson(feed, Schema()).isEmpty());
            const QString forbidden = ForbiddenCharIn(feed);
            QVERIFY2(forbidden.isEmpty(), qPrintable(forbidden));
            const QJsonObject first = feed.value("servers").toArray().at(0).toObject();
            QCOMPARE(first.value("name").toString(), CarriedServerText(record.mName));
            // The name is given once, as "name"; the other key stays in "info".
            const QJsonArray info = first.value("info").toArray();
            QCOMPARE(info.size(), 1);
            QCOMPARE(info.at(0).toArray().at(0).toString(), CarriedServerText(record.mInfo.at(1).first));
            QCOMPARE(info.at(0).toArray().at(1).toString(), CarriedServerText(record.mInfo.at(1).second));
            QCOMPARE(Player(first.value("playerList").toArray().at(0)), CarriedServerText(PlayerText(record.mList.at(0))));
        }
    }
}

// The feed of many servers is written piece by piece: the same bytes as the
// document made whole, and a feed that did not change is left as it was.
void TestJsonFeed::writtenInPieces()
{
    TServerList servers;
    for (int round = 0; round < 400; ++round) {
        for (auto& server : Cycle()) {
            server->mPort += round;
            servers.push_back(std::move(server));
        }
    }
    const TPageSettings settings = TPageSettings::From(TSettings());
    const QByteArray whole = JsonFeedBytes(settings, servers, Moment, QStringLiteral("servers-series"));
    QVERIFY(whole.size() > 1024 * 1024); // several pieces
    TFolder folder;
    const QString name = folder.File("out/servers.json");
    bool unchanged = true;
    QCOMPARE(WriteJsonFeed(name, settings, servers, Moment, QStringLiteral("servers-series"), &unchanged), QString());
    QVERIFY(!unchanged);
    QCOMPARE(folder.Read("out/servers.json"), whole);
    QCOMPARE(WriteJsonFeed(name, settings, servers, Moment, QStringLiteral("servers-series"), &unchanged), QString());
    QVERIFY(unchanged);
    QCOMPARE(WriteJsonFeed(name, settings, servers, Moment.addSecs(1), QStringLiteral("servers-series"), &unchanged),
             QString());
    QVERIFY(!unchanged);
    QCOMPARE(folder.Read("out/servers.json"), JsonFeedBytes(settings, servers, Moment.addSecs(1),
                                                             QStringLiteral("servers-series")));
}

void TestJsonFeed::seriesFileNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");

    QTest::newRow("name") << "q2.Example.org" << 27910 << "q2.Example.org_27910.json";
    QTest::newRow("address") << "192.0.2.7" << 27911 << "192.0.2.7_27911.json";
    QTest::newRow("folders") << "../etc/x" << 1 << "..~2Fetc~2Fx_1.json";
    QTest::newRow("backslash and drive") << "c:\\x" << 2 << "c~3A~5Cx_2.json";
    QTest::newRow("accents") << "z\u00FCrich" << 3 << "z~C3~BCrich_3.json";
    QTest::newRow("tilde itself") << "a~b" << 4 << "a~7Eb_4.json";
}

// The series file of any listed host stays inside the series folder, and two
// hosts never share one.
void TestJsonFeed::seriesFileNames()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, name);

    TServer server;
    server.mHost = host;
    server.mPort = port;
    QCOMPARE(SeriesFileName(server), name);
    QCOMPARE(SeriesFolder(QStringLiteral("pages/servers.json")), QStringLiteral("servers-series"));
}

// The series of a server: the polls of the last day in 5-minute steps, the
// hours of the week and the days of the month, null where it did not answer,
// valid against its schema.
void TestJsonFeed::seriesOfATrend()
{
    const qint64 now = QDateTime(QDate(2031, 4, 5), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
    TServer server;
    server.mHost = QStringLiteral("q2.example.org");
    // Three days of polls every 5 minutes; players the hour of the day;
    // nothing polled from 09:00 to 10:00 today, and the poll at 11:00 not
    // answered.
    for (qint64 time = now - 3 * 86400 + 300; time <= now; time += 300) {
        const QDateTime at = QDateTime::fromSecsSinceEpoch(time, Qt::UTC);
        if (at.date() == QDate(2031, 4, 5) && at.time().hour() == 9)
            continue;
        TTrendSample sample;
        sample.Time = time;
        sample.Status = at.time() == QTime(11, 0) ? statusOffline : statusOnline;
        sample.Players = sample.Status == statusOnline ? at.time().hour() : 0;
        sample.Limit = 32;
        server.mTrend.Add(sample);
    }
    TIsoTimes times;
    const QJsonObject series = Parse(JsonSeries(server, now, times));
    const QStringList faults = ValidateJson(series, Schema("servers.series.schema.json"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    QCOMPARE(series.value("id").toString(), QStringLiteral("q2.example.org:27910"));

    const QJsonObject day = series.value("day").toObject();
    QCOMPARE(QDateTime::fromString(day.value("start").toString(), Qt::ISODate).toSecsSinceEpoch(), now - 86400);
    const QJsonArray players = day.value("players").toArray();
    QCOMPARE(players.size(), 288);
    QCOMPARE(players.last().toInt(), 12);       // the poll at 12:00
    QVERIFY(players.at(287 - 12).isNull());     // 11:00, not answered
    QCOMPARE(players.at(287 - 11).toInt(), 11); // 11:05
    for (int step = 287 - 36; step < 287 - 24; ++step)
        QVERIFY2(players.at(step).isNull(), qPrintable(QString::number(step))); // 09:05 to 10:00 not polled

    const QJsonObject week = series.value("week").toObject();
    const QJsonArray mean = week.value("mean").toArray(), peak = week.value("peak").toArray();
    QCOMPARE(mean.size(), 168);
    QCOMPARE(peak.last().toInt(), 12); // the hour from 12:00, one poll so far
    QVERIFY(mean.at(167 - 3).isNull()); // 09:00
    QCOMPARE(mean.at(167 - 4).toDouble(), 8.0);
    QVERIFY(mean.first().isNull()); // before the first poll

    const QJsonObject month = series.value("month").toObject();
    const QJsonArray days = month.value("peak").toArray();
    QCOMPARE(days.size(), 30);
    QCOMPARE(days.last().toInt(), 12);
    QCOMPARE(days.at(28).toInt(), 23);
    QVERIFY(days.at(25).isNull()); // before the first poll
    QCOMPARE(days.at(26).toInt(), 23);
    // Today's mean over its answered polls.
    double sum = 0;
    int count = 0;
    for (const TTrendSample& sample : server.mTrend.Recent) {
        if (sample.Online() && sample.Time >= DayStart(now)) {
            sum += sample.Players;
            ++count;
        }
    }
    QCOMPARE(month.value("mean").toArray().last().toDouble(), qRound(sum / count * 10) / 10.0);
}

void TestJsonFeed::unknownIsNull_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("no time limit") << QByteArray("\\maxclients\\8") << "timeLimit" << QJsonValue();
    QTest::newRow("time limit") << QByteArray("\\timelimit\\0") << "timeLimit" << QJsonValue(0);
    QTest::newRow("no limit") << QByteArray("\\timelimit\\0") << "limit" << QJsonValue();
    QTest::newRow("not full") << QByteArray("\\maxclients\\8") << "full" << QJsonValue(false);
    QTest::newRow("full") << QByteArray("\\maxclients\\1") << "full" << QJsonValue(true);
    QTest::newRow("fullness unknown") << QByteArray("\\x\\1") << "full" << QJsonValue();
    QTest::newRow("no password") << QByteArray("\\needpass\\0") << "needpass" << QJsonValue(false);
    QTest::newRow("password") << QByteArray("\\needpass\\1") << "needpass" << QJsonValue(true);
    QTest::newRow("spectators only") << QByteArray("\\needpass\\2") << "needpass" << QJsonValue(false);
    QTest::newRow("both passwords") << QByteArray("\\needpass\\3") << "needpass" << QJsonValue(true);
    QTest::newRow("password unknown") << QByteArray("\\x\\1") << "needpass" << QJsonValue();
    // "3" says more than the mark: it stays in the info as sent.
    QTest::newRow("needpass kept") << QByteArray("\\needpass\\3") << "info"
                                   << QJsonValue(QJsonArray{QJsonArray{"needpass", "3"}});
    QTest::newRow("needpass given") << QByteArray("\\needpass\\1") << "info" << QJsonValue(QJsonArray());
    // A key sent twice: the second is the field, the first stays.
    QTest::newRow("name twice") << QByteArray("\\hostname\\a\\name\\b") << "info"
                                << QJsonValue(QJsonArray{QJsonArray{"hostname", "a"}});
}

// An answered server's values that it did not send are null, and a value
// is never given twice.
void TestJsonFeed::unknownIsNull()
{
    QFETCH(QByteArray, info);
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);

    TServerList servers;
    auto server = std::make_unique<TServer>();
    server->mHost = QStringLiteral("h");
    server->mStage = stagePrint;
    ParsePrintReply(*server, Reply(info, {"1 2 \"a\""}), Moment);
    servers.push_back(std::move(server));
    const QJsonObject feed = Parse(JsonFeed(TPageSettings::From(TSettings()), servers, Moment));
    QVERIFY(ValidateJson(feed, Schema()).isEmpty());
    const QJsonObject first = feed.value("servers").toArray().at(0).toObject();
    QCOMPARE(first.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value(field), value);
}

QTEST_GUILESS_MAIN(TestJsonFeed)
#include "tst_jsonfeed.moc"

void TestJsonFeed::historyTimesInAnyZone_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<QString>("feed");  // the entry's time in the feed
    QTest::addColumn<QString>("pages"); // the entry as {hist} shows it

    const auto utc = [](int month, int day, int hour, int minute, int second) {
        return QDateTime(QDate(2026, month, day), QTime(hour, minute, second), Qt::UTC);
    };
    // St. John's: half an hour off the hour, and its clock jumps at 05:30 UTC,
    // inside an hour of UTC.
    QTest::newRow("St. John's, winter")
        << QByteArray("America/St_Johns") << utc(1, 10, 12, 0, 0) << "2026-01-10T08:30:00-03:30"
        << "2026-01-10 08:30:00: 2";
    QTest::newRow("St. John's, before the jump")
        << QByteArray("America/St_Johns") << utc(3, 8, 5, 29, 59) << "2026-03-08T01:59:59-03:30"
        << "2026-03-08 01:59:59: 2";
    QTest::newRow("St. John's, after the jump")
        << QByteArray("America/St_Johns") << utc(3, 8, 5, 45, 0) << "2026-03-08T03:15:00-02:30"
        << "2026-03-08 03:15:00: 2";
    QTest::newRow("St. John's, the hour twice, first")
        << QByteArray("America/St_Johns") << utc(11, 1, 4, 15, 0) << "2026-11-01T01:45:00-02:30"
        << "2026-11-01 01:45:00: 2";
    QTest::newRow("St. John's, the hour twice, second")
        << QByteArray("America/St_Johns") << utc(11, 1, 4, 45, 0) << "2026-11-01T01:15:00-03:30"
        << "2026-11-01 01:15:00: 2";
    QTest::newRow("Berlin, before the jump")
        << QByteArray("Europe/Berlin") << utc(3, 29, 0, 59, 59) << "2026-03-29T01:59:59+01:00"
        << "2026-03-29 01:59:59: 2";
    QTest::newRow("Berlin, after the jump")
        << QByteArray("Europe/Berlin") << utc(3, 29, 1, 0, 0) << "2026-03-29T03:00:00+02:00"
        << "2026-03-29 03:00:00: 2";
    QTest::newRow("Berlin, the hour twice, first")
        << QByteArray("Europe/Berlin") << utc(10, 25, 0, 30, 0) << "2026-10-25T02:30:00+02:00"
        << "2026-10-25 02:30:00: 2";
    QTest::newRow("Berlin, the hour twice, second")
        << QByteArray("Europe/Berlin") << utc(10, 25, 1, 30, 0) << "2026-10-25T02:30:00+01:00"
        << "2026-10-25 02:30:00: 2";
}

// A history entry is a moment: the feed gives it with the offset of its own
// time, the pages in local time, whatever the zone and however its clock
// jumps. Both entries of a server of each row are of the same zone's
// moments, so a time read back from local text would be an hour (or the
// zone's offset) off in one of them.
void TestJsonFeed::historyTimesInAnyZone()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, moment);
    QFETCH(QString, feed);
    QFETCH(QString, pages);

    const TZoneGuard guard(zone.constData());

    TServerList servers;
    servers.push_back(std::make_unique<TServer>());
    TServer& server = *servers.back();
    server.mHost = QStringLiteral("h");
    server.mHist = {{moment.toSecsSinceEpoch(), 2}, {moment.toSecsSinceEpoch() - 3600, 1}};
    const TPageSettings settings = TPageSettings::From(TSettings());

    const QJsonArray history = Parse(JsonFeed(settings, servers, moment))
                                   .value("servers")
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value("history")
                                   .toArray();
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0), QJsonValue(QJsonArray{feed, 2}));
    // The hour before, in the offset of its own time.
    const QDateTime earlier = QDateTime::fromString(history.at(1).toArray().at(0).toString(), Qt::ISODate);
    QCOMPARE(earlier.toSecsSinceEpoch(), moment.toSecsSinceEpoch() - 3600);
    QCOMPARE(earlier.offsetFromUtc(), moment.addSecs(-3600).toLocalTime().offsetFromUtc());

    QString item = QStringLiteral("{hist}");
    QString page = item;
    FillServerTexts(settings, server, 1, false, QStringLiteral("h.html"), item, page, moment.toLocalTime());
    // Its text in local time, in a <time> with its moment in UTC.
    QCOMPARE(page.section(QStringLiteral("\r\n"), 0, 0),
             QStringLiteral("<time datetime=\"%1\">%2</time>%3")
                 .arg(moment.toUTC().toString(Qt::ISODate), pages.section(QStringLiteral(": "), 0, 0),
                      QStringLiteral(": ") + pages.section(QStringLiteral(": "), 1)));
}

// The players' numbers as sent, also beyond 32 bits, best score first (one
// beyond 32 bits sorts as 0); a name is a string whatever it holds.
void TestJsonFeed::playersAsSent()
{
    TServerList servers;
    servers.push_back(std::make_unique<TServer>());
    TServer& server = *servers.back();
    server.mHost = QStringLiteral("h");
    server.mStatus = statusOnline;
    ParsePrintReply(
        server, Reply("\\hostname\\H", {R"(-3 7 "a: 1 / 2 ms")", R"(99999999999 20 "Big")", R"(5 0 "Five")"}),
        Moment);
    const QByteArray feed = JsonFeedBytes(TPageSettings::From(TSettings()), servers, Moment);
    QVERIFY2(feed.contains(R"("playerList":[["Five",5,0],["Big",99999999999,20],["a: 1 / 2 ms",-3,7]],)"
                           R"("bestPlayers":[["Five",5,0]],)"),
             feed.constData());
}
