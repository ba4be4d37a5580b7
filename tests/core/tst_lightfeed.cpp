#include "pages/LightFeed.h"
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
    QCOMPARE(second.value("full").toBool(), false);
    QCOMPARE(second.value("country").toString(), QString());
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
}

// A hostile or huge server stays JSON text: the document parses, names come
// back as sent or cut with an ellipsis, no "<" reaches the file, and one
// server takes at most about 1 KB however much it sends.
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
    QVERIFY2(written <= 1100, qPrintable(QString::number(written)));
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
    QCOMPARE(WriteLightFeed(fileName, servers, Moment, 5, &unchanged), QString());
    QVERIFY(!unchanged);
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), unsealed.toUtf8());
    file.close();
    QCOMPARE(WriteLightFeed(fileName, servers, Moment, 5, &unchanged), QString());
    QVERIFY(unchanged);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"servers-light.json"});
}

QTEST_GUILESS_MAIN(TestLightFeed)
#include "tst_lightfeed.moc"
