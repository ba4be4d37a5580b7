// The JSON feed: valid JSON for any text a server sends, valid against the
// schema in examples/, and the same values the pages of the cycle show.
#include "pages/JsonFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "JsonSchema.h"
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

QJsonObject Parse(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("%s at %d", qPrintable(error.errorString()), int(error.offset));
    return document.object();
}

QJsonObject Schema()
{
    const QString path = qEnvironmentVariable("VEXMOOR_EXAMPLES") + QStringLiteral("/servers.schema.json");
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
    const QJsonObject object = player.toObject();
    return object.value(QStringLiteral("name")).toString() + QStringLiteral(": ") +
           QString::number(object.value(QStringLiteral("score")).toInteger()) + QStringLiteral(" / ") +
           QString::number(object.value(QStringLiteral("ping")).toInteger()) + QStringLiteral(" ms");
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
}

void TestJsonFeed::checkerFindsFaults_data()
{
    QTest::addColumn<QByteArray>("change"); // a JSON object merged over a valid feed's first server
    QTest::addColumn<QString>("fault");

    QTest::newRow("type") << QByteArray(R"({"port":"27910"})") << "/servers/0/port: not of type";
    QTest::newRow("enum") << QByteArray(R"({"status":"up"})") << "/servers/0/status: not one of";
    QTest::newRow("extra key") << QByteArray(R"({"extra":1})") << "/servers/0: has no property extra";
    QTest::newRow("integer") << QByteArray(R"({"players":1.5})") << "/servers/0/players: not of type";
    QTest::newRow("pattern") << QByteArray(R"({"country":{"code":"DEU","name":"x"}})")
                             << "/servers/0/country/code: does not match";
    QTest::newRow("date-time") << QByteArray(R"({"lastPolled":"2031-04-05 06:07:08"})")
                               << "/servers/0/lastPolled: not a date-time";
    QTest::newRow("item") << QByteArray(R"({"playerList":[{"name":"a","score":1}]})")
                          << "/servers/0/playerList/0: lacks ping";
    QTest::newRow("minimum") << QByteArray(R"({"port":0})") << "/servers/0/port: below the minimum";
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
    QCOMPARE(first.value("id").toInt(), 1);
    QCOMPARE(first.value("host").toString(), QStringLiteral("q2.example.org"));
    QCOMPARE(first.value("port").toInt(), 27911);
    QCOMPARE(first.value("connect").toString(), QStringLiteral("q2.example.org:27911"));
    QCOMPARE(first.value("address").toString(), QStringLiteral("192.0.2.7"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value("name").toString(), QStringLiteral("Frag <Zone> & \"Co\""));
    QCOMPARE(first.value("shortVersion").toString(), QStringLiteral("q2pro r1234"));
    QCOMPARE(first.value("players").toInt(), 3);
    QCOMPARE(first.value("limit").toInt(), 16);
    QCOMPARE(first.value("cheats").toBool(), true);
    QCOMPARE(first.value("flagNames").toArray(), (QJsonArray{"DF_NO_HEALTH", "DF_NO_ITEMS"}));
    QCOMPARE(first.value("country").toObject().value("name").toString(), QStringLiteral("Germany"));
    QCOMPARE(first.value("page").toString(), QStringLiteral("q2.example.org_27911.html"));
    QCOMPARE(first.value("lastPolled").toString().left(19), QStringLiteral("2031-04-05T06:36:08"));
    QStringList players;
    for (const QJsonValue& player : first.value("playerList").toArray())
        players << Player(player);
    QCOMPARE(players, QStringList({"p89: 43 / 22 ms", "p88: 36 / 21 ms", "p87: 29 / 20 ms"}));
    const QJsonArray best = first.value("bestPlayers").toArray();
    QCOMPARE(best.size(), 25);
    QCOMPARE(Player(best.first()), QStringLiteral("p89: 43 / 22 ms"));
    const QJsonArray history = first.value("history").toArray();
    QCOMPARE(history.size(), 15);
    QCOMPARE(history.first().toObject().value("time").toString(), QStringLiteral("2031-04-05 06:36:08"));
    QCOMPARE(history.first().toObject().value("players").toInt(), 3);
    const QJsonArray info = first.value("info").toArray();
    QCOMPARE(info.size(), 14);
    QCOMPARE(info.at(12).toObject().value("key").toString(), QStringLiteral("mod"));
    QCOMPARE(info.at(13).toObject().value("value").toString(), QStringLiteral("y"));
    // The record itself is left as it was: the pages sort and cut it later.
    QCOMPARE(servers.front()->mTops.size(), 89); // a score of 0 never enters

    const QJsonObject second = list.at(1).toObject();
    QCOMPARE(second.value("status").toString(), QStringLiteral("offline"));
    QCOMPARE(second.value("name").toString(), QStringLiteral("Known from before"));
    QCOMPARE(second.value("country").toObject().value("code").toString(), QString());
    QCOMPARE(second.value("country").toObject().value("name").toString(), QStringLiteral("Unknown Country"));
    const QJsonObject third = list.at(2).toObject();
    QCOMPARE(third.value("status").toString(), QStringLiteral("badhost"));
    QVERIFY(third.value("lastPolled").isNull());
    QVERIFY(third.value("playerList").toArray().isEmpty());

    // Without a page file name there is no page.
    settings.PageOut.clear();
    QCOMPARE(
        Parse(JsonFeed(settings, servers, Moment)).value("servers").toArray().at(0).toObject().value("page"),
        QJsonValue(QString()));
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
    for (const QJsonValue& value : list) {
        const QJsonObject server = value.toObject();
        QStringList players, best, history;
        for (const QJsonValue& player : server.value("playerList").toArray())
            players << Player(player);
        for (const QJsonValue& player : server.value("bestPlayers").toArray())
            best << Player(player);
        for (const QJsonValue& entry : server.value("history").toArray())
            history << entry.toObject().value("time").toString() + QStringLiteral(": ") +
                           QString::number(entry.toObject().value("players").toInt());
        const QJsonObject country = server.value("country").toObject();
        const QStringList fields{QString::number(server.value("id").toInt()),
                                 server.value("name").toString(),
                                 server.value("map").toString(),
                                 QString::number(server.value("players").toInt()),
                                 QString::number(server.value("limit").toInt()),
                                 QString::number(server.value("ping").toInt()),
                                 country.value("code").toString().isEmpty()
                                     ? QStringLiteral("unknown")
                                     : country.value("code").toString(),
                                 country.value("name").toString(),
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
// the feed stays valid JSON and gives back each text exactly as the record
// (and so the pages) hold it.
void TestJsonFeed::everyByteOfAReply()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value) {
        if (value != '\n' && value != '\\' && value != '"')
            bytes += char(value);
    }
    for (const TReplyCharset charset : {charsetWindows1252, charsetGame}) {
        for (const QByteArray& text : {bytes, QByteArray("Zo\xC3\xAB \x01\x1F\x7F </script>")}) {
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
            const QJsonObject first = feed.value("servers").toArray().at(0).toObject();
            QCOMPARE(first.value("name").toString(), record.mName);
            const QJsonObject info = first.value("info").toArray().at(1).toObject();
            QCOMPARE(info.value("key").toString(), record.mInfo.at(1).first);
            QCOMPARE(info.value("value").toString(), record.mInfo.at(1).second);
            QCOMPARE(Player(first.value("playerList").toArray().at(0)), record.mList.at(0));
        }
    }
}

QTEST_GUILESS_MAIN(TestJsonFeed)
#include "tst_jsonfeed.moc"
