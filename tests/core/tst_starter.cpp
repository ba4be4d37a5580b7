#include "base/Settings.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/ServerInfo.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/PlayersFeed.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QtTest>

#include "TestFiles.h"

// The working folder that scripts/working-folder.sh lays out, as the run
// command does, before this test runs; VEXMOOR_STARTER_DIR names it.
static QString StarterFile(const QString& name)
{
    return qEnvironmentVariable("VEXMOOR_STARTER_DIR") + u'/' + name;
}

class TestStarter : public QObject
{
    Q_OBJECT

private slots:
    void readsAsWritten();
    void savedUnchanged();
    void pagesInPublishedFolder();
    void pagesForVisitors();

private:
    QTemporaryDir mTemp;
};

void TestStarter::readsAsWritten()
{
    const QString path = StarterFile(QStringLiteral("Vexmoor.ini"));
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));

    // Every key is in the file: read over values that differ from every
    // starter value, nothing may be left over.
    TSettings read;
    read.Port = 1;
    read.Ping = 6;
    read.Error = true;
    read.ItemIn = read.MainIn = read.MainOut = read.PageIn = read.PageOut = read.BadCode = read.Codes =
        read.BadMap = read.Preview = read.NA = read.Gray = read.Online = read.BadHost = read.Offline =
            QStringLiteral("?");
    read.Type = 0;
    read.Parallel = 1;
    read.Timeout = 30;
    read.Charset = 0;
    read.JsonOut = read.LightOut = read.ClientList = read.PlayersOut = QStringLiteral("?");
    read.Server = read.GameURL = read.MapURL = QStringList{QStringLiteral("?")};
    QString error;
    QVERIFY2(ReadSettings(path, read, &error), qPrintable(error));

    // The starter values, each where the starter templates look for it.
    TSettings expected;
    expected.ItemIn = QStringLiteral("templates/item.html");
    expected.MainIn = QStringLiteral("templates/main.html");
    expected.MainOut = QStringLiteral("pages/servers.html");
    expected.PageIn = QStringLiteral("templates/page.html");
    expected.PageOut = QStringLiteral("pages/{host}.html");
    expected.Codes = QStringLiteral("pages/flags/{cclow}.png");
    expected.Preview = QStringLiteral("pages/maps/{map}.png");
    expected.NA = QStringLiteral("\u2014");
    expected.Online = QStringLiteral("<span class=\"stat on\">Online</span>");
    expected.BadHost = QStringLiteral("<span class=\"stat bad\">Bad host</span>");
    expected.Offline = QStringLiteral("<span class=\"stat off\">Offline</span>");
    // Polled as operators run it: many servers at once, short time-outs.
    expected.Parallel = 64;
    expected.Timeout = 3;
    expected.Charset = 1;
    expected.JsonOut = QStringLiteral("pages/servers.json");
    expected.State = QStringLiteral("vexmoor.db");
    expected.LightOut = QStringLiteral("pages/servers-light.json");
    expected.ClientList = QStringLiteral("pages/servers.txt");
    expected.PlayersOut = QStringLiteral("pages/players.json");
    // The rest are the program's own defaults, the lists included.
    QCOMPARE(read.Port, expected.Port);
    QCOMPARE(read.Ping, expected.Ping);
    QCOMPARE(read.Error, expected.Error);
    QCOMPARE(read.Type, expected.Type);
    QCOMPARE(read.Parallel, expected.Parallel);
    QCOMPARE(read.Timeout, expected.Timeout);
    QCOMPARE(read.Server, expected.Server);
    QCOMPARE(read.GameURL, expected.GameURL);
    QCOMPARE(read.MapURL, expected.MapURL);
    QVERIFY(read == expected);
}

// Saving the values read gives the same bytes: the file is in the program's
// own format (byte-order mark, CR LF, key order, list quoting), so the
// operator's first save changes only what the operator changed.
void TestStarter::savedUnchanged()
{
    const QString path = StarterFile(QStringLiteral("Vexmoor.ini"));
    const QByteArray written = ReadBytes(path);
    QVERIFY(written.startsWith("\xEF\xBB\xBF[Vexmoor]\r\n"));
    QVERIFY(written.endsWith("\r\n\r\n"));

    TSettings read;
    QString error;
    QVERIFY2(ReadSettings(path, read, &error), qPrintable(error));
    QVERIFY(mTemp.isValid());
    const QString saved = mTemp.filePath(QStringLiteral("Vexmoor.ini"));
    SaveSettings(saved, read);
    QCOMPARE(ReadBytes(saved), written);
}

// A cycle written with the starter settings from the working folder, as the
// program runs there: every page lands in the published folder, and every
// file a page links to (stylesheet, flag, the server's page, the main page)
// lies where the link points.
void TestStarter::pagesInPublishedFolder()
{
    const QString dir = StarterFile(QString());
    TSettings settings;
    QString error;
    QVERIFY2(ReadSettings(StarterFile(QStringLiteral("Vexmoor.ini")), settings, &error), qPrintable(error));
    // A flag as the run command puts it there; scripts do not fetch any here.
    QVERIFY(QFile::copy(StarterFile(QStringLiteral("pages/flags/unknown.png")),
                        StarterFile(QStringLiteral("pages/flags/de.png"))) ||
            QFileInfo::exists(StarterFile(QStringLiteral("pages/flags/de.png"))));

    TServerList servers;
    for (const char* host : {"q2.example.org", "down.example.org"}) {
        auto server = std::make_unique<TServer>();
        server->mHost = QString::fromLatin1(host);
        server->mName = QStringLiteral("Server ") + server->mHost;
        servers.push_back(std::move(server));
    }
    servers[0]->mStatus = statusOnline;
    servers[0]->mPlays = 3;
    servers[0]->mLimit = 16;
    servers[0]->mCode = QStringLiteral("DE");
    servers[0]->mMap = QStringLiteral("q2dm1");
    servers[1]->mStatus = statusOffline;
    servers[1]->mCode = QStringLiteral("BR"); // no flag in the folder

    const QString oldDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    BuildPages(TPageSettings::From(settings), servers, [] { return QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)); });
    QVERIFY(QDir::setCurrent(oldDir));

    const QString pages = StarterFile(QStringLiteral("pages"));
    const QString main = QString::fromUtf8(ReadBytes(pages + QStringLiteral("/servers.html")));
    QVERIFY2(main.contains(QStringLiteral("<b data-total=\"servers\">2</b> Servers")), qPrintable(main));
    QVERIFY(main.contains(QStringLiteral("<b data-total=\"online\">1</b> Online")));
    QVERIFY(main.contains(QStringLiteral("<b data-total=\"players\">3</b> Players")));
    QVERIFY(main.contains(QStringLiteral("<span class=\"stat on\">Online</span>")));
    QVERIFY(main.contains(QStringLiteral("<span class=\"stat off\">Offline</span>")));
    QVERIFY(main.contains(QStringLiteral("src=\"flags/de.png\"")));
    QVERIFY(main.contains(QStringLiteral("src=\"flags/unknown.png\"")));
    QVERIFY(main.contains(u"\u2014")); // the offline server has no map

    // Every relative link of the pages names a file in the published folder.
    static const QRegularExpression link(QStringLiteral("(?:href|src)=\"([^\":]+)\""));
    for (const QString& name : {QStringLiteral("servers.html"), QStringLiteral("q2.example.org.html"),
                                QStringLiteral("down.example.org.html")}) {
        const QString text = QString::fromUtf8(ReadBytes(pages + u'/' + name));
        QVERIFY2(!text.isEmpty(), qPrintable(name));
        int links = 0;
        for (const QRegularExpressionMatch& match : link.globalMatch(text)) {
            const QString target = pages + u'/' + match.captured(1);
            QVERIFY2(QFileInfo(target).isFile(), qPrintable(name + QStringLiteral(" links to ") + match.captured(1)));
            ++links;
        }
        QVERIFY2(links >= 3, qPrintable(name)); // stylesheet, flags, a page
    }
}

// A cycle of servers as visitors meet them, written with the starter
// settings into the published folder as visitors.html, v-<host>.html,
// visitors.json and the light feed the list names (servers-light.json):
// names in the game's characters, players on a full server, one that did
// not answer, a hostile name, and an empty server of another country and
// game with an accented name. The scripted browser check
// (scripts/check-page-script.js) sorts, searches, filters and updates
// these pages.
void TestStarter::pagesForVisitors()
{
    const QString dir = StarterFile(QString());
    TSettings settings;
    QString error;
    QVERIFY2(ReadSettings(StarterFile(QStringLiteral("Vexmoor.ini")), settings, &error), qPrintable(error));
    settings.MainOut = QStringLiteral("pages/visitors.html");
    settings.PageOut = QStringLiteral("pages/v-{host}.html");
    settings.JsonOut = QStringLiteral("pages/visitors.json");

    struct TFixture
    {
        const char* Host;
        QByteArray Info;
        QByteArrayList Players;
        int Ping;
    };
    const QList<TFixture> fixtures = {
        {"alpha.example.org",
         "\\hostname\\\xC4\xE5\xE1\xF4\xE8 Arena\\mapname\\q2dm1\\maxclients\\4\\gamename\\baseq2",
         {"12 40 \"\xDB\xCB\xC6\xC3\xDDjoe\"", "7 55 \"Zo\xE3\xE2\"", "3 20 \"x\x90y\x91\""},
         40},
        {"bravo.example.org",
         "\\hostname\\Bravo Full\\mapname\\q2dm8\\maxclients\\2",
         {"1 10 \"anna\"", "2 12 \"bert\""},
         12},
        {"charlie.example.org",
         "\\hostname\\Charlie <b>\"{name}\"</b>\\mapname\\city64\\maxclients\\16",
         {"5 80 \"<img src=x onerror=document.title=1337>\"", "4 81 \"p1\"", "3 82 \"p2\"", "2 83 \"p3\"",
          "1 84 \"p4\"", "0 85 \"p5\"", "0 86 \"zed\""},
         80},
        {"delta.example.org", QByteArray(), {}, 0},
        {"echo.example.org", "\\hostname\\Z\xC3\xBCrich Duel\\mapname\\q2dm1\\maxclients\\8\\gamename\\openffa", {}, 25},
    };
    TServerList servers;
    for (const TFixture& fixture : fixtures) {
        auto server = std::make_unique<TServer>();
        server->mHost = QString::fromLatin1(fixture.Host);
        server->mCharset = TReplyCharset(settings.Charset);
        server->mCode = QString::fromLatin1(fixture.Host).startsWith(u'e') ? QStringLiteral("CH") : QStringLiteral("DE");
        server->mLast = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5));
        if (fixture.Info.isEmpty()) {
            server->mName = QStringLiteral("Delta, known from before");
            server->mStatus = statusOffline;
        } else {
            server->mStage = stagePrint;
            QByteArray reply = QByteArray(4, '\xFF') + "print\n" + fixture.Info + '\n';
            for (const QByteArray& player : fixture.Players)
                reply += player + '\n';
            ParsePrintReply(*server, reply, server->mLast);
            server->mAddr = QStringLiteral("192.0.2.1");
            server->mPing = fixture.Ping;
            TTrendSample sample;
            sample.Time = server->mLast.toSecsSinceEpoch();
            sample.Players = server->mPlays;
            sample.Limit = server->mLimit;
            sample.Status = statusOnline;
            server->mTrend.Add(sample);
            server->mTrend.Maps.push_front({sample.Time, server->mMap, server->mPlays});
        }
        servers.push_back(std::move(server));
    }

    const QString oldDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    TServerList snapshot;
    for (const auto& server : servers)
        snapshot.push_back(std::make_unique<TServer>(*server));
    const TPageSettings pageSettings = TPageSettings::From(settings);
    const QDateTime last =
        BuildPages(pageSettings, servers, [] { return QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)); });
    const QString feedName = LocalPath(settings.JsonOut);
    const QString seriesFolder = SeriesFolder(feedName);
    WriteOutput(feedName, JsonFeed(TPageSettings::From(settings), snapshot, last, seriesFolder));
    WriteOutput(LocalPath(settings.LightOut), LightFeed(snapshot, last, settings.Ping, &pageSettings));
    const QDir seriesDir = QFileInfo(feedName).dir().filePath(seriesFolder);
    QVERIFY(seriesDir.mkpath(QStringLiteral(".")));
    TIsoTimes times;
    for (const auto& server : snapshot)
        WriteBytes(seriesDir.filePath(SeriesFileName(*server)),
                   JsonSeries(*server, last.toSecsSinceEpoch(), times));
    // The players feed beside them, as a store of 30 days gives it: players
    // on now, one seen on a server that is offline now, one on a server no
    // longer listed, one with accents for the search.
    const qint64 at = last.toSecsSinceEpoch();
    const std::vector<TSeenPlayer> seen = {
        {QStringLiteral("[KFC]joe"), QStringLiteral("alpha.example.org"), 27910, QString(), at, 40},
        {QStringLiteral("[KFC]joe"), QStringLiteral("bravo.example.org"), 27910, QString(), at - 2 * 86400,
         90},
        {QStringLiteral("\u00d3lafur"), QStringLiteral("delta.example.org"), 27910, QString(), at - 3600, 5},
        {QStringLiteral("\u00d3lafur"), QStringLiteral("gone.example.org"), 27910,
         QStringLiteral("Gone <b>Server</b>"), at - 10 * 86400, 7},
    };
    WriteBytes(LocalPath(settings.PlayersOut), PlayersFeed(pageSettings, snapshot, seen, last));
    QVERIFY(QDir::setCurrent(oldDir));

    const QString main = QString::fromUtf8(ReadBytes(StarterFile(QStringLiteral("pages/visitors.html"))));
    QVERIFY2(main.contains(QStringLiteral("><span class=\"hi\">Death</span> Arena</a>")), qPrintable(main));
    QVERIFY(
        main.contains(QStringLiteral("<span class=\"hi\">[KFC]</span>joe, Zo<span class=\"hi\">cb</span>, "
                                     "x<span class=\"hi\">[</span>y<span class=\"hi\">]</span>")));
    QVERIFY(main.contains(QStringLiteral("data-who=\"[KFC]joe\nZocb\nx[y]\"")));
    QVERIFY(main.contains(QStringLiteral("<span class=\"full live\">full</span>")));
    QVERIFY(main.contains(QStringLiteral("<code class=\"connect\">connect bravo.example.org:27910</code>")));
    QVERIFY(main.contains(QStringLiteral(" +2 more</span>")));
    QVERIFY(main.contains(QStringLiteral("<script src=\"servers.js\" defer></script>")));
    QVERIFY(!main.contains(QStringLiteral("<img src=x")));
    const QString page =
        QString::fromUtf8(ReadBytes(StarterFile(QStringLiteral("pages/v-alpha.example.org.html"))));
    QVERIFY2(page.contains(QStringLiteral(
                 "<tr><td class=\"pname\"><span class=\"hi\">[KFC]</span>joe</td><td class=\"num\">12</td>"
                 "<td class=\"num\">40</td></tr>")),
             qPrintable(page));
    QVERIFY(QFileInfo(StarterFile(QStringLiteral("pages/visitors.json"))).isFile());
    // The light feed that the list names for its live updates.
    QVERIFY(main.contains(QStringLiteral("data-feed=\"servers-light.json\"")));
    QVERIFY(main.contains(QStringLiteral("<code class=\"connect\">connect echo.example.org:27910</code>")));
    const QByteArray light = ReadBytes(StarterFile(QStringLiteral("pages/servers-light.json")));
    QVERIFY2(light.contains("\"id\":\"echo.example.org:27910\",\"status\":\"online\",\"name\":\"Z\xC3\xBCrich Duel\""),
             light.constData());
    QVERIFY(!light.contains('<'));
    QVERIFY(QFileInfo(StarterFile(QStringLiteral("pages/servers.js"))).isFile());
    QVERIFY(QFileInfo(StarterFile(QStringLiteral("pages/players.html"))).isFile());
    const QByteArray players = ReadBytes(StarterFile(QStringLiteral("pages/players.json")));
    QVERIFY2(players.contains("[\"[KFC]joe\",1893553445,0,[1,0],0]"), players.constData());
    QVERIFY(!players.contains('<'));
}

QTEST_GUILESS_MAIN(TestStarter)
#include "tst_starter.moc"
