#include "pages/LightFeed.h"
#include "pages/Charts.h"
#include "pages/TextOps.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <QtTest>

#include "CarriedText.h"

namespace {

const QDateTime Moment(QDate(2031, 4, 5), QTime(6, 7, 8), QTimeZone(5400));

// A server that answered with the given info string and player lines.
std::unique_ptr<TServer> Answered(const char* host, const QByteArray& info, const QByteArrayList& players,
                                  TReplyCharset charset = charsetGame)
{
    auto server = std::make_unique<TServer>();
    server->mHost = QString::fromLatin1(host);
    server->mStage = stagePrint;
    server->mCharset = charset;
    QByteArray reply = QByteArray(4, '\xFF') + "print\n" + info + '\n';
    for (const QByteArray& player : players)
        reply += player + '\n';
    ParsePrintReply(*server, reply, Moment);
    server->mPing = 33;
    server->mCode = QStringLiteral("CH");
    return server;
}

QJsonObject Parse(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning() << error.errorString() << text;
    return document.object();
}

} // namespace

class TestLightFeed : public QObject
{
    Q_OBJECT

private slots:
    void writtenInPieces();
    void rowsOfTheList();
    void whatTheServerPageShows();
    void serverTextStaysText_data();
    void serverTextStaysText();
    void carriesNoControls();
};

// What a row of the list shows, per server in list order, with the time it
// was made, its offset and the poll interval; a server that did not answer
// has no counts.
void TestLightFeed::rowsOfTheList()
{
    TServerList servers;
    servers.push_back(Answered("alpha.example.org", "\\hostname\\Z\xC3\xBCrich FFA\\mapname\\q2dm1\\maxclients\\2"
                                                    "\\gamename\\baseq2\\version\\R1Q2 b8012 i386",
                               {"3 20 \"low\"", "9 40 \"high\""}));
    auto offline = std::make_unique<TServer>();
    offline->mHost = QStringLiteral("down.example.org");
    offline->mPort = 27911;
    offline->mName = QStringLiteral("Down");
    offline->mStatus = statusOffline;
    offline->mPlays = 4; // from an earlier cycle
    servers.push_back(std::move(offline));

    const QString text = LightFeed(servers, Moment, 5);
    const QJsonObject feed = Parse(text);
    QCOMPARE(feed.value("version").toInt(), 1);
    QCOMPARE(feed.value("generated").toString(), QStringLiteral("2031-04-05T06:07:08+01:30"));
    QCOMPARE(feed.value("interval").toInt(), 300);
    QCOMPARE(feed.value("totals").toObject().value("online").toInt(), 1);
    QCOMPARE(feed.value("totals").toObject().value("players").toInt(), 2);

    const QJsonArray rows = feed.value("servers").toArray();
    QCOMPARE(rows.size(), 2);
    const QJsonObject first = rows.at(0).toObject();
    QCOMPARE(first.value("id").toString(), QStringLiteral("alpha.example.org:27910"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value("name").toString(), QStringLiteral("Z\u00FCrich FFA"));
    QCOMPARE(first.value("version").toString(), ShortVersion(QStringLiteral("R1Q2 b8012 i386"))); // as the list shows it
    QCOMPARE(first.value("map").toString(), QStringLiteral("q2dm1"));
    QCOMPARE(first.value("game").toString(), QStringLiteral("baseq2"));
    QCOMPARE(first.value("players").toInt(), 2);
    QCOMPARE(first.value("limit").toInt(), 2);
    QCOMPARE(first.value("ping").toInt(), 33);
    QCOMPARE(first.value("full").toBool(), true);
    QCOMPARE(first.value("country").toString(), QStringLiteral("CH"));
    QCOMPARE(first.value("names").toArray(), QJsonArray({QStringLiteral("high"), QStringLiteral("low")}));
    QCOMPARE(first.value("named").toInt(), 2);
    const QJsonObject second = rows.at(1).toObject();
    QCOMPARE(second.value("id").toString(), QStringLiteral("down.example.org:27911"));
    QCOMPARE(second.value("status").toString(), QStringLiteral("offline"));
    for (const char* key : {"players", "limit", "ping"})
        QVERIFY2(second.value(QLatin1String(key)).isNull(), key);
    QVERIFY(second.value("full").isNull()); // not known, as in the JSON feed
    QCOMPARE(second.value("country").toString(), QString());
}

// Beside the row: the scores and pings of the players, the 24-hour line,
// where a client joins (the poll's numbers only), and the map's and game's
// links, flag and picture as the pages would show them now.
void TestLightFeed::whatTheServerPageShows()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("flags")));
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("maps")));
    for (const char* name : {"flags/ch.png", "maps/q2dm1.png"})
        QFile(folder.filePath(QLatin1String(name))).open(QIODevice::WriteOnly);
    TPageSettings links;
    links.Codes = folder.filePath(QStringLiteral("flags/{cclow}.png"));
    links.Preview = folder.filePath(QStringLiteral("maps/{map}.png"));
    links.BadCode = links.BadMap = QStringLiteral("unknown");
    links.MapURL = QStringList{"q2dm1 http://maps.example/q2dm1", "constructor http://maps.example/c"};
    links.GameURL = QStringList{"baseq2|http://games.example/baseq2"};

    TServerList servers;
    servers.push_back(Answered("alpha.example.org",
                               "\\hostname\\A\\mapname\\q2dm1\\maxclients\\8\\gamename\\baseq2x",
                               {"3 20 \"low\"", "99999999999 40 \"high\""}));
    servers.back()->mAddr = QStringLiteral("192.000.2.1");
    servers.back()->mPort = 27911;
    const qint64 now = Moment.toSecsSinceEpoch();
    for (const auto& [ago, players] :
         {std::pair{23 * 3600 + 100, 4}, std::pair{1200, 2}, std::pair{600, 5}}) {
        TTrendSample sample;
        sample.Time = now - ago;
        sample.Players = players;
        sample.Status = statusOnline;
        servers.back()->mTrend.Add(sample);
    }
    // A host name and an address that are no IPv4 address: no join numbers.
    servers.push_back(Answered("hostile.example.org", "\\hostname\\B\\mapname\\__proto__", {}));
    servers.back()->mAddr = QStringLiteral("1.2.3.4;quit");
    servers.back()->mCode = QStringLiteral("L1");
    auto offline = std::make_unique<TServer>();
    offline->mHost = QStringLiteral("down.example.org");
    offline->mAddr = QStringLiteral("192.0.2.9");
    offline->mStatus = statusOffline;
    offline->mMap = QStringLiteral("q2dm1");
    servers.push_back(std::move(offline));

    const QJsonArray rows = Parse(LightFeed(servers, Moment, 5, &links)).value("servers").toArray();
    QCOMPARE(rows.size(), 3);
    const QJsonObject alpha = rows.at(0).toObject();
    // A score beyond 32 bits sorts as 0, and is given as sent, as servers.json gives it.
    QCOMPARE(alpha.value("names").toArray(), QJsonArray({"low", "high"}));
    QCOMPARE(alpha.value("scores").toArray(), QJsonArray({QJsonArray{3, 20}, QJsonArray{99999999999LL, 40}}));
    QCOMPARE(alpha.value("address").toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(alpha.value("port").toInt(), 27911);
    QCOMPARE(alpha.value("mapUrl").toString(), QStringLiteral("http://maps.example/q2dm1"));
    QCOMPARE(alpha.value("gameUrl").toString(), QStringLiteral("http://games.example/baseq2"));
    QCOMPARE(alpha.value("flag").toString(), QStringLiteral("ch"));
    QCOMPARE(alpha.value("preview").toString(), QStringLiteral("q2dm1"));
    const QJsonArray line = alpha.value("line24h").toArray();
    QCOMPARE(line.size(), DayLineSteps);
    QJsonArray expected;
    for (int i = 0; i < DayLineSteps; ++i)
        expected.append(i == 1 ? QJsonValue(4) : i == 47 ? QJsonValue(5) : QJsonValue());
    QCOMPARE(line, expected);

    const QJsonObject hostile = rows.at(1).toObject();
    QCOMPARE(hostile.value("address").toString(), QString());
    QCOMPARE(hostile.value("mapUrl").toString(), QString()); // no prototype's "constructor" either
    QCOMPARE(hostile.value("flag").toString(), QStringLiteral("unknown")); // no l1.png
    QCOMPARE(hostile.value("preview").toString(), QStringLiteral("unknown"));
    QCOMPARE(hostile.value("line24h").toArray(), QJsonArray());

    const QJsonObject down = rows.at(2).toObject();
    QCOMPARE(down.value("address").toString(), QString()); // only from an answer of this cycle
    QCOMPARE(down.value("mapUrl").toString(), QString());
    QCOMPARE(down.value("preview").toString(), QString());
}

void TestLightFeed::serverTextStaysText_data()
{
    QTest::addColumn<QByteArray>("name");   // as the server sends it
    QTest::addColumn<QString>("expected");  // as the feed gives it back
    QTest::addColumn<int>("players");       // how many player lines, named as the server

    const QString markup = QStringLiteral("<img src=x onerror=document.title=1337>\"</script>&amp;\u2028");
    QTest::newRow("markup, quotes, separators") << markup.toUtf8() << markup << 2;
    QTest::newRow("long name is cut") << QByteArray(600, 'n') << QString(LightNameBytes - 5, u'n') + u'\u2026'
                                      << 1;
    // Every character escaped as \u003c: six bytes each, cut at whole ones.
    QTest::newRow("long markup is cut")
        << QByteArray(400, '<') << QString((LightNameBytes - 5) / 6, u'<') + u'\u2026' << 1;
    QTest::newRow("many long names") << QByteArray(200, '>') << QString() << 64;
    // Four bytes a character, two UTF-16 units: cut between pairs, never inside one.
    QTest::newRow("long name of pairs")
        << QByteArray("\xF0\x9F\x98\x80").repeated(100)
        << QString::fromUtf8("\xF0\x9F\x98\x80").repeated((LightNameBytes - 5) / 4) + u'\u2026' << 1;
}

// A hostile or huge server stays JSON text: the document parses, names come
// back as sent or cut with an ellipsis, no "<" reaches the file, and one
// server takes at most about 1.3 KB however much it sends.
void TestLightFeed::serverTextStaysText()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, expected);
    QFETCH(int, players);

    QByteArray info = "\\hostname\\" + name + "\\mapname\\" + name + "\\gamename\\" + name + "\\version\\" +
                      name + "\\maxclients\\64";
    QByteArrayList lines;
    for (int i = 0; i < players; ++i)
        lines << "1 2 \"" + name + QByteArray::number(i) + '"';
    TServerList servers;
    servers.push_back(Answered("hostile.example.org", info, lines));

    const QString text = LightFeed(servers, Moment, 5);
    QVERIFY(!text.contains(u'<'));
    QVERIFY(!text.contains(u'\u2028'));
    const QJsonObject server = Parse(text).value("servers").toArray().at(0).toObject();
    if (!expected.isEmpty())
        QCOMPARE(server.value("name").toString(), expected);
    const QJsonArray names = server.value("names").toArray();
    QVERIFY(!names.isEmpty());
    QCOMPARE(server.value("named").toInt(), players);
    QVERIFY(server.value("map").toString().size() <= LightTextBytes);
    // The line of this server as written, the comma included.
    const qsizetype written = text.section(u'\n', 1, 1).toUtf8().size();
    QVERIFY2(written <= 1400, qPrintable(QString::number(written)));
}

// Under both character sets, no string of the feed holds a control other
// than tab and line feed, nor a bidirectional override or isolate: the list
// page puts these strings into its cells as they come.
void TestLightFeed::carriesNoControls()
{
    const QByteArray hostile = "\xE2\x80\xAE" "evil\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9 \x1B[31m\r\x7F\x01.";
    for (const TReplyCharset charset : {charsetWindows1252, charsetGame}) {
        TServerList servers;
        servers.push_back(Answered("hostile.example.org",
                                   "\\hostname\\" + hostile + "\\mapname\\" + hostile + "\\gamename\\" + hostile +
                                       "\\version\\" + hostile,
                                   {"1 2 \"" + hostile + '"'}, charset));
        const QJsonObject feed = Parse(LightFeed(servers, Moment, 5));
        const QString forbidden = ForbiddenCharIn(feed);
        QVERIFY2(forbidden.isEmpty(), qPrintable(forbidden));
        const QJsonObject server = feed.value("servers").toArray().at(0).toObject();
        const QString name = server.value("name").toString();
        QVERIFY2(name.contains(QStringLiteral("evil")) && name.endsWith(QStringLiteral(" [31m.")), qPrintable(name));
        QCOMPARE(server.value("names").toArray().size(), 1);
    }
}

// Written to its file piece by piece, the feed has the bytes of its whole
// text, with servers enough for many pieces and text of every kind.
void TestLightFeed::writtenInPieces()
{
    const QByteArray smile = "\xF0\x9F\x98\x80";
    TServerList servers;
    for (int i = 0; i < 400; ++i) {
        const QByteArray name = "srv " + QByteArray::number(i) + ' ' + smile + " {x} \xC3\xA4 " + QByteArray(i % 90, 'n');
        servers.push_back(Answered("h.example.org", "\\hostname\\" + name + "\\mapname\\q2dm1\\maxclients\\16",
                                   {"1 2 \"" + name + '"', "3 4 \"{p}\""}));
    }
    servers.push_back(std::make_unique<TServer>()); // one that never answered
    const QString whole = LightFeed(servers, Moment, 5);
    QVERIFY(whole.size() > 3 * 32 * 1024);
    QString unsealed = whole;
    UnsealText(unsealed);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString fileName = folder.filePath(QStringLiteral("servers-light.json"));
    bool unchanged = true;
    QCOMPARE(WriteLightFeed(fileName, servers, Moment, 5, nullptr, &unchanged), QString());
    QVERIFY(!unchanged);
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), unsealed.toUtf8());
    file.close();
    QCOMPARE(WriteLightFeed(fileName, servers, Moment, 5, nullptr, &unchanged), QString());
    QVERIFY(unchanged);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"servers-light.json"});
}

QTEST_GUILESS_MAIN(TestLightFeed)
#include "tst_lightfeed.moc"
