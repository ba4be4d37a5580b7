/*
 * Checks the JSON feed that PlayersFeed builds from the polled servers, the stored sightings and a
 * given moment. Each case fills those inputs by hand, calls PlayersFeed and reads the result back
 * through Qt's JSON parser; one also measures the raw bytes. A player comes out as an array: name,
 * last seen in seconds, server last seen on, servers seen on most, server on now or -1. Servers
 * appear there as indexes into the feed's own server list, so the order of that list matters to
 * the expected rows. Times are offsets from Made, which keeps the real clock out of the results.
 */
#include "pages/PlayersFeed.h"
#include "pages/Variables.h"
#include "poll/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "TestPlayers.h"

namespace {

// Month, day, hour, minute and second have one digit each, so the expected
// "2031-04-05T06:07:08+00:00" also proves the zero padding.
const QDateTime Made(QDate(2031, 4, 5), QTime(6, 7, 8), QTimeZone::utc());

// Status and player list are set independently, so an offline server can still carry players. The
// port stays at the TServer default, which the expected ids show as 27910.
std::unique_ptr<TServer> Listed(const char* host, TServerStatus status, const QStringList& players)
{
    auto server = std::make_unique<TServer>();
    server->mHost = QString::fromLatin1(host);
    server->mName = QStringLiteral("Server ") + server->mHost;
    server->mStatus = status;
    server->mList = PlayersOf(players);
    return server;
}

} // namespace

class TestPlayersFeed : public QObject
{
    Q_OBJECT

private slots:
    void whereAndWhen();
    void eachPlayerSmall();
    void sameMomentByName();
    void mostSeenThree();
};

// Every player of the last 30 days, most recently seen first: where last
// seen and when, the servers seen on most, where now (this cycle's replies,
// even before the store knows them), each server once with its page.
void TestPlayersFeed::whereAndWhen()
{
    TPageSettings settings;
    settings.PageOut = QStringLiteral("pages/{host}.html");
    TServerList listed;
    listed.push_back(Listed("Alpha.example", statusOnline, {"joe: 3 / 20 ms", "new: 1 / 9 ms"}));
    // An offline server's list does not count as being on now: "stale" must not appear in the
    // feed.
    listed.push_back(Listed("bravo.example", statusOffline, {"stale: 1 / 1 ms"}));
    const qint64 now = Made.toSecsSinceEpoch();
    // "joe" has three servers, one of them no longer listed. "old" lies one second outside the
    // 30-day window, so its 99 polls must not bring it in.
    const std::vector<TSeenPlayer> seen = {
        {"joe", "alpha.example", 27910, "Server Alpha.example", now, 10},
        {"joe", "gone.example", 27910, "Gone", now - 86400, 50},
        {"joe", "bravo.example", 27910, "Server bravo.example", now - 3600, 10},
        {"ann", "bravo.example", 27910, "Server bravo.example", now - 7200, 3},
        {"old", "bravo.example", 27910, "Server bravo.example", now - PlayersSeconds - 1, 99},
    };
    QJsonParseError error{};
    const QJsonObject feed =
        QJsonDocument::fromJson(PlayersFeed(settings, listed, seen, Made), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(feed.value("generated").toString(), QStringLiteral("2031-04-05T06:07:08+00:00"));
    QCOMPARE(feed.value("days").toInt(), 30);

    QStringList servers;
    for (const QJsonValue& server : feed.value("servers").toArray()) {
        const QJsonObject each = server.toObject();
        servers << each.value("id").toString() + u'|' + each.value("name").toString() + u'|' +
                       each.value("page").toString();
    }
    // The id keeps the host's spelling while the page name is in lower case. A server known only
    // from the store follows the listed ones and has an empty page.
    QCOMPARE(servers, QStringList({"Alpha.example:27910|Server Alpha.example|alpha.example.html",
                                   "bravo.example:27910|Server bravo.example|bravo.example.html",
                                   "gone.example:27910|Gone|"}));
    const QJsonArray players = feed.value("players").toArray();
    QStringList shown;
    for (const QJsonValue& player : players)
        shown << QString::fromUtf8(QJsonDocument(player.toArray()).toJson(QJsonDocument::Compact));
    const QString at = QString::number(now);
    // For joe the polls are 10, 10 and 50 at indexes 0, 1 and 2, giving [2,0,1]: the 50 first,
    // then the tie in list order. "new" has no store row, so its time and servers come from this
    // cycle alone.
    QCOMPARE(shown, QStringList({"[\"joe\"," + at + ",0,[2,0,1],0]", "[\"new\"," + at + ",0,[0],0]",
                                 "[\"ann\"," + QString::number(now - 7200) + ",1,[1],-1]"}));
}

// However long or hostile a name, a player takes at most 200 bytes and the
// feed stays JSON without a "<".
void TestPlayersFeed::eachPlayerSmall()
{
    TPageSettings settings;
    TServerList listed;
    QStringList names;
    for (const QString& name :
         {QString(600, u'<'), QString(300, u'\u00e9'), QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100),
          QStringLiteral("\"\\\u2028{name}")})
        names << name + QStringLiteral(": 1 / 2 ms");
    listed.push_back(Listed("a.example", statusOnline, names));
    std::vector<TSeenPlayer> seen;
    // Each name takes over 600 bytes in UTF-8 and differs from the others only in its last digit,
    // far beyond what fits in a row. All five must still come out as separate players.
    for (int i = 0; i < 5; ++i)
        seen.push_back({QString(200, u'\u4e2d') + QString::number(i), QStringLiteral("s%1.example").arg(i),
                        27910 + i, QStringLiteral("S"), Made.toSecsSinceEpoch() - 60 * i, 100000 + i});
    const QByteArray bytes = PlayersFeed(settings, listed, seen, Made);
    QVERIFY(!bytes.contains('<'));
    // 11 is the length of the searched text, so the slice begins just after the bracket. The count
    // below relies on the feed putting each player on its own line.
    const QByteArray list = bytes.mid(bytes.indexOf("\"players\":[") + 11);
    int counted = 0;
    for (const QByteArray& line : list.split('\n')) {
        if (!line.startsWith('['))
            continue;
        QVERIFY2(line.size() <= PlayerFeedBytes, line.constData());
        ++counted;
    }
    QCOMPARE(counted, 9); // four on now, five from the store
    QJsonParseError error{};
    const QJsonArray players = QJsonDocument::fromJson(bytes, &error).object().value("players").toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(players.size(), 9);
    bool sawBrace = false;
    for (const QJsonValue& player : players) {
        const QString name = player.toArray().at(0).toString();
        // A shortened name ends in an ellipsis; the only one short enough to stay whole has 9
        // units.
        QVERIFY(name.endsWith(u'\u2026') || name.size() < 30);
        QVERIFY(!name.contains(QChar(0xFFFD))); // no pair cut in two
        sawBrace = sawBrace || name == QStringLiteral("\"\\\u2028{name}");
    }
    QVERIFY(sawBrace); // as sent, the brace included
}

// Players seen at the same moment (all of this cycle's) come in the order
// of their names' UTF-16 units, wherever the names differ: in the first
// units, after eight alike, one the start of another, above the Basic
// Multilingual Plane.
void TestPlayersFeed::sameMomentByName()
{
    TPageSettings settings;
    const QStringList names = {
        "[SoB] Kazo",  "[SoB] Kazoa", "[SoB] Kaz",   "[SoB] Kazo2", "[SoB] Kazm", "[SoB]",     "[SoB",
        "[SoB] KazoKazoX", "[SoB] KazoKazoA", "b",   "B",           "\u00e9t\u00e9",
        "\u00e9",     "\uff21",     QString::fromUtf8("\xF0\x9F\x98\x80x"), QString::fromUtf8("\xF0\x9F\x98\x80"),
        "a\u4e2d",    "a\u4e2c\uffff", "zzzzzzzzz", "zzzzzzzz",  "zzzzzzzzy"};
    QStringList lines;
    for (const QString& name : names)
        lines << name + QStringLiteral(": 1 / 2 ms");
    TServerList listed;
    listed.push_back(Listed("a.example", statusOnline, lines));
    QJsonParseError error{};
    const QJsonArray players =
        QJsonDocument::fromJson(PlayersFeed(settings, listed, {}, Made), &error).object().value("players").toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QStringList shown;
    for (const QJsonValue& player : players)
        shown << player.toArray().at(0).toString();
    QStringList expected = names;
    // Comparing units differs from comparing code points: the emoji starts with the surrogate
    // 0xD83D and so sorts before U+FF21, although its code point is higher.
    std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
        return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
    });
    QCOMPARE(shown, expected);
}

// The servers a player was seen on most: three at most, most polls first,
// a tie to the server listed first.
void TestPlayersFeed::mostSeenThree()
{
    TPageSettings settings;
    const qint64 now = Made.toSecsSinceEpoch();
    std::vector<TSeenPlayer> seen;
    // The two 9s tie at indexes 1 and 3, then comes the 7 at index 4, giving [1,3,4]. Index 0 is
    // the latest sighting, yet its 5 polls leave it out of the three.
    const int polls[] = {5, 9, 1, 9, 7, 2};
    for (int i = 0; i < 6; ++i)
        seen.push_back({"joe", QStringLiteral("s%1.example").arg(i), 27910, "S", now - 60 * i, polls[i]});
    QJsonParseError error{};
    const QJsonArray players = QJsonDocument::fromJson(PlayersFeed(settings, {}, seen, Made), &error)
                                   .object()
                                   .value("players")
                                   .toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(players.size(), 1);
    QCOMPARE(QString::fromUtf8(QJsonDocument(players.at(0).toArray()).toJson(QJsonDocument::Compact)),
             "[\"joe\"," + QString::number(now) + ",0,[1,3,4],-1]");
}

QTEST_GUILESS_MAIN(TestPlayersFeed)
#include "tst_playersfeed.moc"
