/*
 * Fills small template texts with the values of hand-made servers and compares the results
 * exactly, then checks the page file names and the score order those values rest on. Most tests
 * start from Settings() and either FullServer() or a bare TServer, change the few fields under
 * test, and pass the template through Fill(), which uses it as both the item text and the page
 * text. Tests that look for images on disk do so inside a TWorkDir, so the working directory is
 * shared state that is put back at the end of each row. Where braces that came from a server
 * matter, the result goes through UnsealText before it is compared. The last test sets the
 * single-pass TPageFill against the step-by-step filling and requires the same text from both.
 */
#include "base/LocalZone.h"
#include "ZoneGuard.h"
#include "base/TextUtil.h"
#include "pages/Country.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/Server.h"

#include "TestPlayers.h"
#include <QRegularExpression>
#include <QtTest>

#include "TestFiles.h"

#include <algorithm>
#include <ctime>
#include <random>

namespace {

// The tail of each expected link: it closes the href's quote, sets the target and ends the opening
// tag. The link text and "</a>" follow it in the rows.
const QString End = QStringLiteral("\" target=\"_blank\">");
// A fixed moment handed to each fill, so that "{year}" is 2031 on whatever day the tests run. The
// date matters too: seenMoments() needs one in Berlin's summer time.
const QDateTime Now(QDate(2031, 4, 5), QTime(6, 7, 8));
// Differs from Now in every part, so a "{last}" filled from the page's moment instead of the
// server's would show.
const QDateTime ServerLast(QDate(2030, 1, 2), QTime(3, 4, 5));

// Returns a new object on each call, so a test may change its copy freely. Codes and Preview are
// left empty, which keeps the disk out of the tests that don't set them.
TPageSettings Settings()
{
    TPageSettings settings;
    settings.Type = 1;
    // The two lists separate name and address differently, "|" here and a blank in MapURL. The
    // gameurl and mapurl rows of fullServer() expect both forms to be understood.
    settings.GameURL = QStringList{"baseq2|http://q2/base"};
    settings.MapURL = QStringList{"q2dm1 http://m/q2dm1"};
    settings.Online = QStringLiteral("<b>Online</b>");
    settings.Offline = QStringLiteral("Offline");
    settings.BadHost = QStringLiteral("Bad host");
    settings.Codes = QString();
    settings.BadCode = QStringLiteral("unknown");
    settings.Preview = QString();
    settings.BadMap = QStringLiteral("nomap");
    settings.NA = QStringLiteral("N/A");
    settings.Gray = QStringLiteral("class=\"gray\"");
    settings.PageOut = QStringLiteral("{host}.html");
    return settings;
}

// A server as it stands after a reply, with a value in every field.
TServer FullServer()
{
    // The texts carry "&", "<" and ">" on purpose, so that a value written without escaping fails
    // under HTML. Numbers that stand side by side in a template differ from each other, so swapped
    // fields are noticed.
    TServer server;
    server.mHost = QStringLiteral("Q2&Co.Example");
    // One above 27910, the port that "{host}" leaves out, so the full server's host is expected
    // with ":27911" behind it.
    server.mPort = 27911;
    server.mAddr = QStringLiteral("10.0.0.1");
    server.mName = QStringLiteral("Frag <Zone>");
    // "{ver}" is expected to stop before the "~" and give "q2pro r1234", while "{vers}" gives the
    // whole text, escaped.
    server.mVers = QStringLiteral("q2pro r1234~abc & more");
    server.mMap = QStringLiteral("q2dm1");
    server.mAdmin = QStringLiteral("Bob & Alice");
    server.mMail = QStringLiteral("admin@q2.example");
    server.mSite = QStringLiteral("http://q2.example/?a=1&b=2");
    server.mGame = QStringLiteral("baseq2");
    server.mCode = QString();
    server.mRun = QStringLiteral("1 day, 2:03");
    server.mPlays = 2;
    server.mLimit = 16;
    server.mTime = 20;
    server.mPing = 40;
    server.mPong = 45;
    // 3 sets the two lowest bits, so "{fist}" lists two names and "{flagnum}" is 2, while
    // "{flags}" shows the number itself.
    server.mFlag = 3;
    // Given worst player first, so the expected order comes about only by sorting. The tops hold
    // one player more than the list, which tells "{tops}" from "{list}".
    server.mList = PlayersOf({"low: 1 / 10 ms", "<hi>: 9 / 20 ms"});
    server.mTops = PlayersOf({"low: 1 / 10 ms", "mid: 5 / 30 ms", "<hi>: 9 / 20 ms"});
    // Local times: the pages show them as they were.
    server.mHist = {{QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)).toSecsSinceEpoch(), 2},
                    {QDateTime(QDate(2030, 1, 2), QTime(2, 59, 5)).toSecsSinceEpoch(), 1}};
    server.mStatus = statusOnline;
    server.mStage = stageDone;
    server.mCheat = true;
    server.mLast = ServerLast;
    return server;
}

// Fills a template that is used as both the item and the page text.
QPair<QString, QString> Fill(const TPageSettings& settings, const TServer& server, const QString& text,
                             bool gray = true, const QString& pageFileName = QStringLiteral("pages\\x&y.html"))
{
    // The filling works on the strings in place, so item and page each need their own copy.
    // Comparing both afterwards shows which placeholders belong to the item alone, to the page
    // alone, or to both.
    QString item = text;
    QString page = text;
    // 3 is the server's id, and is what the rows expect for "{id}".
    FillServerTexts(settings, server, 3, gray, pageFileName, item, page, Now);
    return {item, page};
}

// Runs the test body with the working directory inside a fresh temporary
// folder, so relative image paths are checked there.
class TWorkDir
{
public:
    // mOld is read in the initialiser list, before the body moves into the new folder; read later,
    // it would name the temporary folder itself.
    TWorkDir() : mOld(QDir::currentPath()) { QDir::setCurrent(mDir.path()); }
    // Leaves the folder before it is deleted: mDir's own destructor runs only after this body, and
    // some systems refuse to remove a directory that is still the current one.
    ~TWorkDir() { QDir::setCurrent(mOld); }
    // Creates the missing parent folders first. A path such as "flags/de.png/x" therefore leaves a
    // folder named "de.png", which the country rows use. For a bare file name the parent is ".",
    // which already exists.
    void Touch(const QString& relative)
    {
        QDir().mkpath(QFileInfo(relative).path());
        // The content is no real image; the rows only depend on a file of that name being there.
        WriteBytes(relative, "png");
    }

private:
    QTemporaryDir mDir;
    QString mOld;
};

} // namespace

// Qt Test calls each "_data" slot once to fill a table, then the slot of the same name without the
// suffix once per row. The names must therefore stay in pairs, and the column names and types must
// match the QFETCH lines. Slots without a "_data" partner run once.
class TestVariables : public QObject
{
    Q_OBJECT

private slots:
    void fullServer_data();
    void fullServer();
    void historyTimes_data();
    void historyTimes();
    void utcMoments();
    void seenMoments_data();
    void seenMoments();
    void emptyServer_data();
    void emptyServer();
    void players_data();
    void players();
    void highLetters_data();
    void highLetters();
    void status_data();
    void status();
    void plainOutput();
    void order_data();
    void order();
    void operatorValuesFilledLater_data();
    void operatorValuesFilledLater();
    void gray_data();
    void gray();
    void links_data();
    void links();
    void joinLink_data();
    void joinLink();
    void country_data();
    void country();
    void preview_data();
    void preview();
    void topsCut_data();
    void topsCut();
    void compareTops_data();
    void compareTops();
    void sortByScore();
    void pageFileName_data();
    void pageFileName();
    void pagePart_data();
    void pagePart();
    void onePassMatchesSteps_data();
    void onePassMatchesSteps();
};

void TestVariables::fullServer_data()
{
    // Item and page have separate columns because a few placeholders are filled in only one of the
    // two; in the other the placeholder itself is expected to remain.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("page");

    // Adds a row for a placeholder that must give the same value in the item and in the page.
    const auto both = [](const char* name, const QString& text, const QString& value) {
        QTest::newRow(name) << text << value << value;
    };
    // Only the item's text gets the gray setting. The blank before "class" comes from the filling,
    // not from the template or the setting.
    QTest::newRow("gray") << "<tr{gray}>" << "<tr class=\"gray\">" << "<tr{gray}>";
    both("id", "{id}", "3");
    // The status text is the operator's own markup and goes in unescaped, unlike the server's
    // texts below.
    both("stat", "{stat}", "<b>Online</b>");
    both("host with port", "{host}", "Q2&amp;Co.Example:27911");
    both("addr", "{addr}", "10.0.0.1");
    both("numbers", "{port} {ping} {pong} {flags} {plays} {limit} {time}", "27911 40 45 3 2 16 20");
    both("server last", "{last}", "2030-01-02 03:04:05");
    both("admin", "{admin}", "Bob &amp; Alice");
    both("cheat", "{cheat}", "Yes");
    both("fist", "{fist}", "DF_NO_HEALTH\r\nDF_NO_ITEMS");
    both("fistbr", "{fistbr}", "DF_NO_HEALTH<br />\r\nDF_NO_ITEMS");
    both("mail", "{mail}", "<a href=\"mailto:admin@q2.example" + End + "admin@q2.example</a>");
    both("game", "{game}", "baseq2");
    both("gameurl", "{gameurl}", "<a href=\"http://q2/base" + End + "baseq2</a>");
    both("name", "{name}", "Frag &lt;Zone&gt;");
    both("map", "{map}", "q2dm1");
    both("mapurl", "{mapurl}", "<a href=\"http://m/q2dm1" + End + "q2dm1</a>");
    // Sorted by score, 9 before 1, though FullServer() gives them the other way round. Names are
    // escaped, and the entries are joined with "\r\n".
    both("list sorted", "{list}", "&lt;hi&gt;: 9 / 20 ms\r\nlow: 1 / 10 ms");
    both("listbr", "{listbr}", "&lt;hi&gt;: 9 / 20 ms<br />\r\nlow: 1 / 10 ms");
    both("topnum", "{topnum}", "3");
    both("tops sorted", "{tops}", "&lt;hi&gt;: 9 / 20 ms\r\nmid: 5 / 30 ms\r\nlow: 1 / 10 ms");
    both("topsbr", "{topsbr}", "&lt;hi&gt;: 9 / 20 ms<br />\r\nmid: 5 / 30 ms<br />\r\nlow: 1 / 10 ms");
    both("histnum", "{histnum}", "2");
    // The shown time is local and the datetime attribute is in UTC, yet both read 03:04:05 here.
    // These rows therefore need a local zone without an offset from UTC on that date.
    both("hist kept in order", "{hist}",
         "<time datetime=\"2030-01-02T03:04:05Z\">2030-01-02 03:04:05</time>: 2\r\n"
         "<time datetime=\"2030-01-02T02:59:05Z\">2030-01-02 02:59:05</time>: 1");
    both("histbr", "{histbr}",
         "<time datetime=\"2030-01-02T03:04:05Z\">2030-01-02 03:04:05</time>: 2<br />\r\n"
         "<time datetime=\"2030-01-02T02:59:05Z\">2030-01-02 02:59:05</time>: 1");
    both("ver", "{ver}", "q2pro r1234");
    both("vers", "{vers}", "q2pro r1234~abc &amp; more");
    // The "&" is escaped both inside the href and in the link's text.
    both("site", "{site}",
         "<a href=\"http://q2.example/?a=1&amp;b=2" + End + "http://q2.example/?a=1&amp;b=2</a>");
    both("uptime", "{uptime}", "1 day, 2:03");
    // Three values write the same players differently: "{who}" joins the names with commas,
    // "{whoall}" with a plain "\n", and "{playrows}" makes table rows with score and ping in cells
    // of their own.
    both("who, best first", "{who}", "&lt;hi&gt;, low");
    both("whoall", "{whoall}", "&lt;hi&gt;\nlow");
    both("not full", "[{full}]", "[]");
    both("connect", "{connect}", "connect Q2&amp;Co.Example:27911");
    both("playrows", "{playrows}",
         "<tr><td class=\"pname\">&lt;hi&gt;</td><td class=\"num\">9</td><td class=\"num\">20</td></tr>\r\n"
         "<tr><td class=\"pname\">low</td><td class=\"num\">1</td><td class=\"num\">10</td></tr>");
    both("flagnum", "{flagnum}", "2");
    both("found", "{found}", "listed");
    // The zone and the year are filled in the page only, so the item keeps the placeholder. The
    // expected zone comes from FormatZone, since it depends on the machine.
    QTest::newRow("zone") << "{zone}"
                          << "{zone}" << FormatZone(Now);
    QTest::newRow("year") << "{year}" << "{year}" << "2031";
    // The reverse of the rows above: filled in the item only. The default "pages\x&y.html" is cut
    // to its last part and then escaped.
    QTest::newRow("page") << "{page}" << "x&amp;y.html" << "{page}";
    // Placeholder names are matched by exact case, so these three are ordinary text.
    both("capitals stay", "{NAME}{Map}{ID}", "{NAME}{Map}{ID}");
    both("unlisted stays", "{embed}{foo}", "{embed}{foo}");
    both("every occurrence", "{id}{id}-{id}", "33-3");
}

void TestVariables::fullServer()
{
    QFETCH(QString, text);
    QFETCH(QString, item);
    QFETCH(QString, page);

    TServer server = FullServer();
    const auto filled = Fill(Settings(), server, text);
    QCOMPARE(filled.first, item);
    QCOMPARE(filled.second, page);
}

// The history's times carry their moment in UTC only under HTML, where a
// page's script may show them in the visitor's zone; plain text and JSON
// keep the lines as they were.
void TestVariables::historyTimes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("value");

    QTest::newRow("text") << 0 << false << "2030-01-02 03:04:05: 2\r\n2030-01-02 02:59:05: 1";
    // Type is 1 as in the HTML row, so this shows the JSON flag winning over the HTML markup. Line
    // ends become the two characters "\" and "n", with no "\r".
    QTest::newRow("json") << 1 << true << "2030-01-02 03:04:05: 2\\n2030-01-02 02:59:05: 1";
    QTest::newRow("html") << 1 << false
                          << "<time datetime=\"2030-01-02T03:04:05Z\">2030-01-02 03:04:05</time>: 2\r\n"
                             "<time datetime=\"2030-01-02T02:59:05Z\">2030-01-02 02:59:05</time>: 1";
}

void TestVariables::historyTimes()
{
    QFETCH(int, type);
    QFETCH(bool, json);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Type = type;
    settings.Json = json;
    TServer server = FullServer();
    QCOMPARE(Fill(settings, server, "{hist}").first, value);
}

// The history's moments in UTC are reckoned from the seconds: the same
// text as QDateTime writes, across leap days, centuries, the epoch and the
// ends of the years it writes; a moment beyond them (a damaged store) too.
void TestVariables::utcMoments()
{
    // Chosen around the edges of the calendar: the first and last second of 29 February 2000, the
    // second before 1 March 2100 and that midnight itself (2100 has no leap day), the last second
    // of February 1900, the first second of year 1 and the one before it, the last second of 9999
    // and the one after it.
    const QList<qint64> times = {0, -1, 59, 951782400, 951868799, 4107542399, 4107542400, -2203891201,
                                 -62135596800, -62135596801, 253402300799, 253402300800, 1LL << 40};
    TServer server;
    for (const qint64 time : times)
        server.mHist.append({time, 1});
    const QString filled = Fill(Settings(), server, "{hist}").first;
    // The captured part may be empty: QDateTime writes no ISO text for years it can't express, and
    // such an entry must still count, or the two lists would no longer line up.
    static const QRegularExpression moment(QStringLiteral("<time datetime=\"([^\"]*)\">"));
    QStringList written, expected;
    for (const auto& match : moment.globalMatch(filled))
        written << match.captured(1);
    // QDateTime itself supplies the expected texts, one for each moment in the same order, so a
    // missing or extra entry fails the comparison as well.
    for (const qint64 time : times)
        expected << QDateTime::fromSecsSinceEpoch(time, Qt::UTC).toString(Qt::ISODate);
    QCOMPARE(written, expected);
}

void TestVariables::seenMoments_data()
{
    QTest::addColumn<qint64>("seen");
    QTest::addColumn<qint64>("since");
    QTest::addColumn<QString>("value"); // "{seen}|{seenutc}|{sinceutc}"

    // 12:00 UTC in January is 13:00 in Berlin, one hour ahead. With the summer offset of the
    // page's own date it would wrongly read 14:00.
    const qint64 winter = QDateTime(QDate(2030, 1, 15), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("online") << winter << winter - 3600
                            << "2030-01-15 13:00:00|2030-01-15T12:00:00Z|2030-01-15T11:00:00Z";
    // A start of 0 means the server is not online now: "{sinceutc}" is empty, while the time it
    // was last seen stays.
    QTest::newRow("not answering") << winter << qint64(0) << "2030-01-15 13:00:00|2030-01-15T12:00:00Z|";
    // With no moment at all "{seen}" gives words, but "{seenutc}" stays empty instead of showing
    // the epoch.
    QTest::newRow("never seen") << qint64(0) << qint64(0) << "never seen||";
}

// {seenutc} and {sinceutc} give the moments of {seen} and {since} in UTC:
// seen in winter and shown in summer in Berlin (the pages' moment is in
// April), the text and the offset of the page's own time ({zone}) are an
// hour apart, the moment is not.
void TestVariables::seenMoments()
{
    QFETCH(qint64, seen);
    QFETCH(qint64, since);
    QFETCH(QString, value);

    // Must stand before the fill and live through it, because "{seen}" is written in the local
    // zone of that moment.
    const TZoneGuard berlin("Europe/Berlin");

    TServer server;
    server.mTrend.LastSeen = seen;
    server.mTrend.OnlineSince = since;
    const auto filled = Fill(Settings(), server, "{seen}|{seenutc}|{sinceutc}");
    QCOMPARE(filled.first, value);
    QCOMPARE(filled.second, value);
}

void TestVariables::emptyServer_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");

    // The port is left out because a new TServer stands on 27910, as the "numbers" row below
    // shows.
    QTest::newRow("host alone on the standard port") << "{host}" << "h&amp;h";
    QTest::newRow("texts") << "{addr}|{admin}|{mail}|{game}|{gameurl}|{name}|{map}|{mapurl}"
                           << "N/A|N/A|N/A|N/A|N/A|N/A|N/A|N/A";
    QTest::newRow("versions and uptime") << "{ver}|{vers}|{site}|{uptime}" << "N/A|N/A|N/A|N/A";
    QTest::newRow("flags zero") << "{flags}|{fist}|{fistbr}" << "0|N/A|N/A";
    QTest::newRow("cheat") << "{cheat}" << "No";
    QTest::newRow("lists") << "{list}|{listbr}|{topnum}|{tops}|{topsbr}" << "N/A|N/A|0|N/A|N/A";
    QTest::newRow("history") << "{histnum}|{hist}|{histbr}" << "0|N/A|N/A";
    // With no code and no image pattern, the BadCode setting fills both code values, while the
    // name becomes the fixed "Unknown Country".
    QTest::newRow("country") << "{cclow}|{ccode}|{cname}" << "unknown|unknown|Unknown Country";
    // Without a map the preview falls back to the BadMap setting, not to NA.
    QTest::newRow("preview") << "{prev}" << "nomap";
    QTest::newRow("numbers") << "{port}|{ping}|{pong}|{plays}|{limit}|{time}" << "27910|0|0|0|0|0";
    // Empty values differ here: only "{who}" falls back to NA, while the search data, the full
    // mark and the table rows stay empty. "{connect}" names the port even when it is 27910, which
    // "{host}" omits.
    QTest::newRow("visitors") << "{who}|{whoall}|{full}|{playrows}|{flagnum}|{connect}"
                              << "N/A||||0|connect h&amp;h:27910";
}

void TestVariables::players_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");

    // Player pN has score N, so best first means counting down from p7.
    QStringList seven;
    for (int i = 1; i <= 7; ++i)
        seven << QStringLiteral("p%1: %1 / 5 ms").arg(i);
    // Five names are shown and the other two are counted: 7 - 5 = 2.
    QTest::newRow("five and more") << 1 << seven << 0 << "{who}"
                                   << "p7, p6, p5, p4, p3 +2 more";
    // mid(2) drops p1 and p2. Exactly five remain, so there must be no "+0 more" behind them.
    QTest::newRow("exactly five") << 1 << seven.mid(2) << 0 << "{who}"
                                  << "p7, p6, p5, p4, p3";
    QTest::newRow("all for the search") << 1 << seven.mid(4) << 0 << "{whoall}"
                                        << "p7\np6\np5";
    QTest::newRow("full at the limit") << 1 << seven.mid(4) << 3 << "{full}"
                                       << "full";
    QTest::newRow("full above the limit") << 1 << seven << 3 << "{full}"
                                          << "full";
    // Three players with room for four: the same list as in the "full at the limit" row, with a
    // limit one higher.
    QTest::newRow("room left") << 1 << seven.mid(4) << 4 << "[{full}]"
                               << "[]";
    // A limit of 0 means unknown, not zero places; compared plainly, 7 players against 0 would
    // count as full.
    QTest::newRow("no limit is never full") << 1 << seven << 0 << "[{full}]"
                                            << "[]";
    // A name's own markup, quotes and braces stay text in every new value.
    const QStringList hostile{QStringLiteral("<b a=\"{name}\">'x'</b>: 3 / 4 ms"),
                              QStringLiteral("a: b: 1 / 2 ms: 5 / 6 ms")};
    // The second entry comes first, as its score is 5 against 3. In the other name each "{"
    // becomes "&#123;", so the "{name}" inside it is not filled; the "}" needs no change.
    QTest::newRow("hostile who")
        << 1 << hostile << 0 << "{who}"
        << "a: b: 1 / 2 ms, &lt;b a=&quot;&#123;name}&quot;&gt;&apos;x&apos;&lt;/b&gt;";
    QTest::newRow("hostile rows")
        << 1 << hostile.mid(0, 1) << 0 << "{playrows}"
        << "<tr><td class=\"pname\">&lt;b a=&quot;&#123;name}&quot;&gt;&apos;x&apos;&lt;/b&gt;"
           "</td><td class=\"num\">3</td><td class=\"num\">4</td></tr>";
    // An entry is read from its end: the last ": 5 / 6 ms" gives score and ping, and all before it
    // is the name, even where that looks like an entry itself.
    QTest::newRow("name that holds an entry's tail")
        << 1 << hostile.mid(1) << 0 << "{playrows}"
        << "<tr><td class=\"pname\">a: b: 1 / 2 ms</td>"
           "<td class=\"num\">5</td><td class=\"num\">6</td></tr>";
    // Both kinds of "{name}" meet here. The one inside the player's name stays as it is, while the
    // template's own is filled and gives N/A, because this server has no name.
    QTest::newRow("plain keeps the name, braces stay") << 0 << hostile.mid(0, 1) << 0 << "{who}{name}"
                                                       << "<b a=\"{name}\">'x'</b>N/A";
}

// The values for visitors: who plays (best first, a few, then how many
// more), whether the server is full, and the players as table rows.
void TestVariables::players()
{
    QFETCH(int, type);
    QFETCH(QStringList, list);
    QFETCH(int, limit);
    QFETCH(QString, text);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Type = type;
    TServer server;
    server.mList = PlayersOf(list);
    // Count and list are kept in step, as they would be after a reply.
    server.mPlays = int(list.size());
    server.mLimit = limit;
    QString filled = Fill(settings, server, text).first;
    // Under plain output a server's "{" is kept in a sealed form during the fill so that no later
    // step reads it as a placeholder; this turns it back into the brace that the rows expect.
    UnsealText(filled);
    QCOMPARE(filled, value);
}

void TestVariables::emptyServer()
{
    QFETCH(QString, text);
    QFETCH(QString, value);

    TServer server;
    server.mHost = QStringLiteral("h&h");
    const auto filled = Fill(Settings(), server, text);
    QCOMPARE(filled.first, value);
    QCOMPARE(filled.second, value);
}

void TestVariables::highLetters_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // One character for each letter of the name. "[KFC]joe" with "10001000" marks letters 0 and 4,
    // the two brackets, and each run gets a span of its own.
    QTest::addColumn<QString>("marks"); // '1' where the game draws the second colour
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");

    QTest::newRow("a run first") << 1 << "DeathBringer"
                                 << "111110000000"
                                 << "{namehi}"
                                 << "<span class=\"hi\">Death</span>Bringer";
    QTest::newRow("runs apart") << 1 << "[KFC]joe"
                                << "10001000"
                                << "{namehi}"
                                << "<span class=\"hi\">[</span>KFC<span class=\"hi\">]</span>joe";
    QTest::newRow("name itself stays unmarked") << 1 << "DeathBringer"
                                                << "111110000000"
                                                << "{name}"
                                                << "DeathBringer";
    // All fourteen letters are marked, so the only markup expected is the span itself; the name's
    // tag and quotes are escaped inside it.
    QTest::newRow("markup in a run is text")
        << 1 << "<b x=\"{name}\">"
        << "11111111111111"
        << "{namehi}"
        << "<span class=\"hi\">&lt;b x=&quot;&#123;name}&quot;&gt;</span>";
    QTest::newRow("plain output has no markup") << 0 << "DeathBringer"
                                                << "111110000000"
                                                << "{namehi}"
                                                << "DeathBringer";
    // Two marks for five letters: the marks are dropped as a whole, rather than colouring the
    // first two letters.
    QTest::newRow("marks that do not fit are ignored") << 1 << "Death"
                                                       << "11"
                                                       << "{namehi}"
                                                       << "Death";
    QTest::newRow("no marks") << 1 << "a<b"
                              << ""
                              << "{namehi}"
                              << "a&lt;b";
    QTest::newRow("no name") << 1 << ""
                             << ""
                             << "{namehi}"
                             << "N/A";
    QTest::newRow("players: who") << 1 << "joe"
                                  << "110"
                                  << "{who}"
                                  << "<span class=\"hi\">jo</span>e";
    QTest::newRow("players: rows") << 1 << "joe"
                                   << "110"
                                   << "{playrows}"
                                   << "<tr><td class=\"pname\"><span class=\"hi\">jo</span>e</td>"
                                      "<td class=\"num\">1</td><td class=\"num\">2</td></tr>";
    QTest::newRow("players: the search data stays text") << 1 << "joe"
                                                         << "110"
                                                         << "{whoall}"
                                                         << "joe";
}

// Letters sent with the high bit, which the game draws in its second
// colour, are wrapped in <span class="hi"> only where a template puts the
// value into element content: the server name's own placeholder and the
// search data never get markup, and the text inside a run is escaped.
void TestVariables::highLetters()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, marks);
    QFETCH(QString, text);
    QFETCH(QString, value);

    // Built from the marks' own length, not the name's, so that the row with marks that don't fit
    // really passes on a shorter array.
    QBitArray high(marks.size());
    for (qsizetype i = 0; i < marks.size(); ++i)
        high.setBit(i, marks.at(i) == u'1');
    TPageSettings settings = Settings();
    settings.Type = type;
    TServer server;
    // The row's tag decides where the name goes: tags starting with "players" put it into the
    // player list, others into the server's name. Renaming a row can thus change what it tests.
    if (QString::fromUtf8(QTest::currentDataTag()).startsWith(QStringLiteral("players"))) {
        server.mList = QList<TPlayer>{{name, 1, 2}};
        // The marks of players are kept apart from the list and are found by the player's name, so
        // both must use the same text.
        server.mPlayersHigh.insert(name, high);
    } else {
        server.mName = name;
        server.mNameHigh = high;
    }
    QCOMPARE(Fill(settings, server, text).first, value);
}

void TestVariables::status_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("value");

    // A server with no result yet reads the same as one that did not answer.
    QTest::newRow("none") << int(statusNone) << "Offline";
    QTest::newRow("online") << int(statusOnline) << "<b>Online</b>";
    QTest::newRow("offline") << int(statusOffline) << "Offline";
    QTest::newRow("bad host") << int(statusBadHost) << "Bad host";
}

void TestVariables::status()
{
    QFETCH(int, status);
    QFETCH(QString, value);

    TServer server;
    server.mStatus = TServerStatus(status);
    QCOMPARE(Fill(Settings(), server, "{stat}").first, value);
}

void TestVariables::plainOutput()
{
    TPageSettings settings = Settings();
    settings.Type = 0;
    TServer server = FullServer();
    const auto filled = Fill(settings, server, "{name}|{mail}|{site}|{host}|{fistbr}|{page}");
    // Plain output drops the escaping and the links, but "{fistbr}" keeps its "<br />", since the
    // tag is part of what that placeholder stands for.
    QCOMPARE(filled.first, "Frag <Zone>|admin@q2.example|http://q2.example/?a=1&b=2|Q2&Co.Example:27911|"
                           "DF_NO_HEALTH<br />\r\nDF_NO_ITEMS|x&y.html");
}

void TestVariables::order_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("page");

    // Text from the server is never taken for a placeholder: under HTML its
    // "{" is written as a character reference, under Plain it stays "{"
    // (once the page is written).
    QTest::newRow("map in name stays") << 1 << "a{map}b" << "m" << "a&#123;map}b|m" << "a&#123;map}b|m";
    // The rows go both ways, name into map and map into name, because whichever is filled first
    // could be read again by the other's step.
    QTest::newRow("name in map stays") << 1 << "n" << "m{name}" << "n|m&#123;name}" << "n|m&#123;name}";
    QTest::newRow("last in name stays") << 1 << "{last}" << "m" << "&#123;last}|m" << "&#123;last}|m";
    QTest::newRow("page in name stays") << 1 << "{page}" << "{year}" << "&#123;page}|&#123;year}"
                                        << "&#123;page}|&#123;year}";
    // If the server's brace were read as a placeholder, the name would become "amb" instead of
    // "a{map}b".
    QTest::newRow("plain, map in name stays") << 0 << "a{map}b" << "m" << "a{map}b|m" << "a{map}b|m";
    QTest::newRow("plain, last and year stay") << 0 << "{last}" << "{year}{page}" << "{last}|{year}{page}"
                                               << "{last}|{year}{page}";
}

void TestVariables::order()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, map);
    QFETCH(QString, item);
    QFETCH(QString, page);

    TPageSettings settings = Settings();
    settings.Type = type;
    TServer server;
    server.mName = name;
    server.mMap = map;
    auto filled = Fill(settings, server, "{name}|{map}", true, QStringLiteral("p.html"));
    UnsealText(filled.first);
    UnsealText(filled.second);
    QCOMPARE(filled.first, item);
    QCOMPARE(filled.second, page);
}

void TestVariables::operatorValuesFilledLater_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");

    // What the operator wrote keeps being read by the later steps.
    QTest::newRow("status text") << 1 << "{stat}" << "<b>Online</b> 7 ms r1 &#123;x}";
    // The setting's "{id}" is filled after the text went in, giving 3. The leading blank again
    // comes from the filling.
    QTest::newRow("gray text") << 1 << "{gray}" << " class=\"gray\" 3";
    // The server has no admin, so the NA setting is used. It is "{vers}", which is read on and
    // gives the version, whose own "{x}" must not be read in turn.
    QTest::newRow("fall-back text") << 1 << "{admin}" << "r1 &#123;x}";
    QTest::newRow("bad map text") << 1 << "{prev}" << "0";
    // The address comes from the operator's list, so its "{vers}" is filled inside the href; the
    // brace that the version brings along is still escaped.
    QTest::newRow("games list address") << 1 << "{gameurl}"
                                        << "<a href=\"http://g/r1 &#123;x}\" target=\"_blank\">baseq2</a>";
    QTest::newRow("plain status text") << 0 << "{stat}" << "<b>Online</b> 7 ms r1 {x}";
    QTest::newRow("plain games list address") << 0 << "{gameurl}"
                                              << "<a href=\"http://g/r1 {x}\" target=\"_blank\">baseq2</a>";
}

void TestVariables::operatorValuesFilledLater()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Type = type;
    settings.Online = QStringLiteral("<b>Online</b> {ping} ms {vers}");
    settings.Gray = QStringLiteral("class=\"gray\" {id}");
    settings.NA = QStringLiteral("{vers}");
    settings.BadMap = QStringLiteral("{plays}");
    settings.GameURL = QStringList{"baseq2|http://g/{vers}"};
    TServer server;
    // Needed for the Online text to be used at all; any other status would pick a different
    // setting.
    server.mStatus = statusOnline;
    server.mPing = 7;
    server.mGame = QStringLiteral("baseq2");
    server.mVers = QStringLiteral("r1 {x}");
    auto filled = Fill(settings, server, text);
    UnsealText(filled.first);
    QCOMPARE(filled.first, value);
}

void TestVariables::gray_data()
{
    QTest::addColumn<bool>("gray");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("value");

    QTest::newRow("on") << true << "class=\"gray\"" << "<tr class=\"gray\">";
    // With gray off the blank goes too, so the template must write "{gray}" directly behind "<tr".
    QTest::newRow("off") << false << "class=\"gray\"" << "<tr>";
    // An empty setting must not leave a lone blank in the tag.
    QTest::newRow("on, empty setting") << true << "" << "<tr>";
    QTest::newRow("setting not escaped") << true << "a&b" << "<tr a&b>";
}

void TestVariables::gray()
{
    QFETCH(bool, gray);
    QFETCH(QString, setting);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Gray = setting;
    TServer server;
    QCOMPARE(Fill(settings, server, "<tr{gray}>", gray).first, value);
}

void TestVariables::links_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("mail");
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("value"); // "{mail}|{site}"

    // An address with a blank or with markup is not made into a mailto link; it stays as escaped
    // text.
    QTest::newRow("mail with a blank")
        << 1 << "a b@x.example" << "" << "a b@x.example|N/A";
    QTest::newRow("mail with markup")
        << 1 << "<a>@x" << "" << "&lt;a&gt;@x|N/A";
    QTest::newRow("site with ampersand")
        << 1 << "" << "http://x/?a&b" << "N/A|<a href=\"http://x/?a&amp;b" + End + "http://x/?a&amp;b</a>";
    // In the href the quotes become "%22" and "%27", so they can't end the attribute, while in the
    // link's text they become character references.
    QTest::newRow("site with quotes")
        << 1 << "" << "http://x/\"'<" << "N/A|<a href=\"http://x/%22%27<" + End + "http://x/&quot;&apos;&lt;</a>";
    // The scheme is recognised in any case but written as the server sent it.
    QTest::newRow("site in capitals")
        << 1 << "" << "HTTP://X.example/" << "N/A|<a href=\"HTTP://X.example/" + End + "HTTP://X.example/</a>";
    QTest::newRow("https site") << 1 << "" << "https://x" << "N/A|<a href=\"https://x" + End + "https://x</a>";
    QTest::newRow("ftp site") << 1 << "" << "FtP://x" << "N/A|<a href=\"FtP://x" + End + "FtP://x</a>";
    // Only http, https and ftp addresses become links in these rows; anything else is shown as
    // text that can't be clicked.
    QTest::newRow("javascript site")
        << 1 << "" << "javascript://x%0aalert(1)" << "N/A|javascript://x%0aalert(1)";
    QTest::newRow("other scheme") << 1 << "" << "data://x" << "N/A|data://x";
    // The scheme has to match as a whole, up to "://"; a test for the beginning "http" alone would
    // let this one through.
    QTest::newRow("scheme that only starts with http") << 1 << "" << "httpx://x" << "N/A|httpx://x";
    QTest::newRow("site with a blank") << 1 << "" << "http://x/a b" << "N/A|http://x/a b";
    QTest::newRow("site without scheme") << 1 << "" << "www.example.com" << "N/A|www.example.com";
    QTest::newRow("plain, matching") << 0 << "a@x" << "http://x/?a&b" << "a@x|http://x/?a&b";
}

void TestVariables::links()
{
    QFETCH(int, type);
    QFETCH(QString, mail);
    QFETCH(QString, site);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Type = type;
    TServer server;
    server.mMail = mail;
    server.mSite = site;
    QCOMPARE(Fill(settings, server, "{mail}|{site}").first, value);
}

void TestVariables::joinLink_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("value");

    const QString link =
        QStringLiteral("<a class=\"join\" href=\"quake2://%1\" title=\"Open in the game\">Join</a>");
    QTest::newRow("online") << 1 << int(statusOnline) << "192.0.2.7" << 27911 << link.arg("192.0.2.7:27911");
    // Written as the client reads it: no leading zero it could take for octal.
    QTest::newRow("leading zeros") << 1 << int(statusOnline) << "010.000.002.007" << 27910
                                   << link.arg("10.0.2.7:27910");
    // Plain output gives the bare address without the link's markup.
    QTest::newRow("plain") << 0 << int(statusOnline) << "192.0.2.7" << 27910 << "quake2://192.0.2.7:27910";
    // Where no link can be made the value is empty, not the NA text, so a template can place
    // "{join}" without a gap filler.
    QTest::newRow("offline") << 1 << int(statusOffline) << "192.0.2.7" << 27910 << "";
    QTest::newRow("bad host") << 1 << int(statusBadHost) << "" << 27910 << "";
    QTest::newRow("a command in the address") << 1 << int(statusOnline) << "192.0.2.7;quit" << 27910 << "";
    QTest::newRow("a name for the address") << 1 << int(statusOnline) << "q2.example.org" << 27910 << "";
    QTest::newRow("IPv6") << 1 << int(statusOnline) << "::1" << 27910 << "";
    QTest::newRow("five parts") << 1 << int(statusOnline) << "1.2.3.4.5" << 27910 << "";
    // With 70000 in the next row this brackets the valid range: a port must lie between 1 and
    // 65535, or there is no link.
    QTest::newRow("port 0") << 1 << int(statusOnline) << "192.0.2.7" << 0 << "";
    QTest::newRow("port too high") << 1 << int(statusOnline) << "192.0.2.7" << 70000 << "";
}

// The join link holds only the poll's own numbers: the looked-up IPv4
// address and the port, never the host name or a server's text.
void TestVariables::joinLink()
{
    QFETCH(int, type);
    QFETCH(int, status);
    QFETCH(QString, addr);
    QFETCH(int, port);
    QFETCH(QString, value);

    TPageSettings settings = Settings();
    settings.Type = type;
    TServer server = FullServer();
    // Host and name hold quotes and tags that would show in the link if either were used. The
    // expected values contain nothing of them.
    server.mHost = QStringLiteral("evil.example\"><script>x</script>");
    server.mName = QStringLiteral("\"+quit");
    server.mStatus = TServerStatus(status);
    server.mAddr = addr;
    server.mPort = port;
    QCOMPARE(Fill(settings, server, "{join}").first, value);
    QCOMPARE(Fill(settings, server, "{join}").second, value);
}

void TestVariables::country_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("codes");
    QTest::addColumn<QString>("badCode");
    QTest::addColumn<QString>("file"); // created in the working folder, unless empty
    QTest::addColumn<QString>("low");
    QTest::addColumn<QString>("upper");
    QTest::addColumn<bool>("named"); // the country's name, else "Unknown Country"

    // The backslash serves as a folder separator on every platform: the rows create "flags/de.png"
    // and expect this pattern to find it.
    const QString pattern = QStringLiteral("flags\\{cclow}.png");
    QTest::newRow("flag present") << "DE" << pattern << "unknown" << "flags/de.png" << "de" << "DE" << true;
    // A valid code without its image is replaced as a whole: code, lower-case code and country
    // name all change to the unknown ones.
    QTest::newRow("flag missing") << "DE" << pattern << "unknown" << "" << "unknown" << "unknown" << false;
    // With no bad code to fall back on, the real code stays although the image is missing.
    QTest::newRow("flag missing, no bad code") << "DE" << pattern << "" << "" << "de" << "DE" << true;
    QTest::newRow("other flag present") << "DE" << pattern << "unknown" << "flags/fr.png" << "unknown"
                                        << "unknown" << false;
    // Touch() makes "flags/de.png" a folder here. The path exists, but it is no file, so it counts
    // as missing.
    QTest::newRow("folder is no flag") << "DE" << pattern << "unknown" << "flags/de.png/x" << "unknown"
                                       << "unknown" << false;
    QTest::newRow("upper-case pattern") << "DE" << "img/{ccode}-{cclow}.gif" << "unknown" << "img/DE-de.gif"
                                        << "de" << "DE" << true;
    QTest::newRow("no pattern") << "DE" << "" << "unknown" << "" << "de" << "DE" << true;
    QTest::newRow("pattern without placeholder") << "DE" << "flag.png" << "unknown" << "flag.png" << "de"
                                                 << "DE" << true;
    // "{ccode}" gives the setting as written and "{cclow}" its lower-case form.
    QTest::newRow("bad code lowered A to Z") << "DE" << pattern << "Bad-CODE" << "" << "bad-code" << "Bad-CODE"
                                             << false;
    QTest::newRow("private range") << "P1" << "" << "unknown" << "" << "p1" << "P1" << true;
    QTest::newRow("no code") << "" << pattern << "Unknown" << "" << "unknown" << "Unknown" << false;
    // When the bad code is empty as well, the NA text steps in, and is lowered for "{cclow}" like
    // a code.
    QTest::newRow("no code, no bad code") << "" << pattern << "" << "" << "n/a" << "N/A" << false;
    // A code that is not two ASCII letters (nor this system's "L1" or "P1")
    // counts as no code, even when an image of its name exists.
    QTest::newRow("code with a quote") << "D\"" << "" << "unknown" << "" << "unknown" << "unknown" << false;
    // The image "deu.png" exists, so only the check of the code itself can lead to "unknown" here.
    QTest::newRow("code of three letters") << "DEU" << pattern << "unknown" << "flags/deu.png" << "unknown"
                                           << "unknown" << false;
    QTest::newRow("code with a brace, no bad code") << "{s" << "" << "" << "" << "n/a" << "N/A" << false;
    QTest::newRow("code of non-ASCII letters") << QString::fromUtf8("\xC3\x84\xC3\x96") << "" << "unknown" << ""
                                               << "unknown" << "unknown" << false;
    // A lower-case code is accepted, and "{ccode}" does not raise it to capitals.
    QTest::newRow("lower-case code") << "de" << "" << "unknown" << "" << "de" << "de" << true;
}

void TestVariables::country()
{
    QFETCH(QString, code);
    QFETCH(QString, codes);
    QFETCH(QString, badCode);
    QFETCH(QString, file);
    QFETCH(QString, low);
    QFETCH(QString, upper);
    QFETCH(bool, named);

    // Must come before Touch(), which creates its files relative to the working directory, and
    // must outlive the fill, which looks for them there.
    TWorkDir work;
    if (!file.isEmpty())
        work.Touch(file);
    TPageSettings settings = Settings();
    settings.Codes = codes;
    settings.BadCode = badCode;
    TServer server;
    server.mCode = code;
    // The expected name is taken from CountryName, so the rows only say whether a name is due and
    // don't repeat the country table.
    const QString name = named ? EscapeText(settings, CountryName(code), false) : QStringLiteral("Unknown Country");
    const auto filled = Fill(settings, server, "{cclow}|{ccode}|{cname}");
    QCOMPARE(filled.first, low + u'|' + upper + u'|' + name);
    QCOMPARE(filled.second, filled.first);
}

void TestVariables::preview_data()
{
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("badMap");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("value");

    const QString pattern = QStringLiteral("maps\\{map}.png");
    QTest::newRow("present") << "q2dm1" << pattern << "nomap" << "maps/q2dm1.png" << "q2dm1";
    // The image is looked up under the map's raw name "a&b", while the value written into the page
    // is escaped.
    QTest::newRow("present, escaped") << "a&b" << pattern << "nomap" << "maps/a&b.png" << "a&amp;b";
    QTest::newRow("missing") << "q2dm1" << pattern << "nomap" << "maps/q2dm2.png" << "nomap";
    // The names must agree in case. The row expects the same answer on every platform, including
    // file systems that would open "q2dm1.png" for "Q2DM1.png".
    QTest::newRow("other case") << "Q2DM1" << pattern << "nomap" << "maps/q2dm1.png" << "nomap";
    QTest::newRow("missing, no bad map") << "q2dm1" << pattern << "" << "" << "N/A";
    // Without a pattern nothing is looked up, so the image that lies there doesn't count.
    QTest::newRow("no pattern") << "q2dm1" << "" << "nomap" << "maps/q2dm1.png" << "nomap";
    QTest::newRow("no pattern, no bad map") << "q2dm1" << "" << "" << "" << "N/A";
    QTest::newRow("no map") << "" << pattern << "nomap" << "maps/.png" << "nomap";
    // A backslash in the pattern separates folders, but one in a map's name must not, though
    // "maps/sub/m.png" exists.
    QTest::newRow("map with a backslash") << "sub\\m" << pattern << "nomap" << "maps/sub/m.png" << "nomap";
    // The image is created where "maps/../secret.png" would lead, so the expected "nomap" can only
    // come from refusing such a name.
    QTest::newRow("map climbing out") << "../secret" << pattern << "nomap" << "secret.png" << "nomap";
}

void TestVariables::preview()
{
    QFETCH(QString, map);
    QFETCH(QString, pattern);
    QFETCH(QString, badMap);
    QFETCH(QString, file);
    QFETCH(QString, value);

    TWorkDir work;
    if (!file.isEmpty())
        work.Touch(file);
    TPageSettings settings = Settings();
    settings.Preview = pattern;
    settings.BadMap = badMap;
    TServer server;
    server.mMap = map;
    const auto filled = Fill(settings, server, "{prev}");
    QCOMPARE(filled.first, value);
    QCOMPARE(filled.second, value);

    // One fill serves a cycle's servers and asks for each image once: every
    // map keeps its own answer, asked again after another map's.
    TServer other;
    // No row creates an image of this name, so this server gets the fall-back text in each of
    // them.
    other.mMap = QStringLiteral("elsewhere");
    const QString missing = badMap.isEmpty() ? QStringLiteral("N/A") : badMap;
    TPageFill fill(settings, QStringLiteral("{prev}"), QStringLiteral("{prev}"));
    // The first server comes again after the other one, so an answer kept for the wrong map, or
    // overwritten by the second, would show in the third round.
    for (const TServer* each : {&server, &other, &server}) {
        QString item, page;
        fill.Fill(*each, 1, false, QString(), item, page, Now);
        UnsealText(item);
        QCOMPARE(item, each == &server ? value : missing);
    }
}

void TestVariables::topsCut_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("kept");

    // At most 25 entries are kept. The rows lie well above, one above, exactly at and well below
    // that limit.
    QTest::newRow("30 entries") << 30 << 25;
    QTest::newRow("26 entries") << 26 << 25;
    QTest::newRow("25 entries") << 25 << 25;
    QTest::newRow("3 entries") << 3 << 3;
}

void TestVariables::topsCut()
{
    QFETCH(int, count);
    QFETCH(int, kept);

    // Scores 1..count, shuffled, so the kept entries are the highest ones.
    QStringList entries;
    for (int score = 1; score <= count; ++score)
        entries << QStringLiteral("p%1: %1 / 10 ms").arg(score);
    // Seeded with the row's count, so a row that fails will fail the same way when run again.
    std::mt19937 random(count);
    std::shuffle(entries.begin(), entries.end(), random);

    TServer server;
    server.mTops = PlayersOf(entries);
    const auto filled = Fill(Settings(), server, "{topnum}|{tops}");

    QStringList expected;
    // With 30 entries this runs from p30 down to p6, which makes 25. The loop ends at count -
    // kept, the highest score that was cut.
    for (int score = count; score > count - kept; --score)
        expected << QStringLiteral("p%1: %1 / 10 ms").arg(score);
    QCOMPARE(filled.first, QString::number(kept) + u'|' + expected.join("\r\n"));
    // The page is made from a copy, so it can be made off the poll's thread;
    // the server keeps what its page showed once its cycle is closed.
    QCOMPARE(EntriesOf(server.mTops), entries);
    // Only now are the server's own tops sorted and cut; after the fill alone they were still
    // complete and in their shuffled order.
    CloseServerCycle(server);
    QCOMPARE(EntriesOf(server.mTops), expected);
}

void TestVariables::compareTops_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("result");

    // -1 means that the first player goes before the second. The higher score goes first, so the
    // sign is the reverse of a plain comparison of the numbers.
    QTest::newRow("higher first") << "a: 9 / 1 ms" << "b: 2 / 1 ms" << -1;
    QTest::newRow("lower first") << "a: 2 / 1 ms" << "b: 9 / 1 ms" << 1;
    QTest::newRow("equal") << "a: 5 / 1 ms" << "b: 5 / 99 ms" << 0;
    QTest::newRow("negative") << "a: -3 / 1 ms" << "b: 0 / 1 ms" << 1;
    // The name takes in "7 / 1 ms", so the score is the last one, 1. That is below 2, and the
    // first player goes behind.
    QTest::newRow("name like an entry, last score counts") << "a: 7 / 1 ms: 1 / 2 ms"
                                                           << "b: 2 / 1 ms" << 1;
    // A score that doesn't fit 32 bits is read as 0, which still beats -1. The next row shows that
    // it is 0 and not some large value.
    QTest::newRow("beyond 32 bits reads 0") << "a: 99999999999 / 1 ms" << "b: -1 / 1 ms" << -1;
    QTest::newRow("beyond 32 bits equals 0") << "a: 99999999999 / 1 ms" << "b: 0 / 1 ms" << 0;
    // The difference of these two scores is 4294967295, too large for an int, so a comparison made
    // by subtracting would give the wrong sign.
    QTest::newRow("largest") << "a: 2147483647 / 1 ms" << "b: -2147483648 / 1 ms" << -1;
}

void TestVariables::compareTops()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, result);

    const TPlayer a = PlayerOf(first), b = PlayerOf(second);
    QCOMPARE(CompareTops(a, b), result);
    // Swapping the players must turn the sign round, and a player must equal itself; sorting needs
    // both to give a definite order.
    QCOMPARE(CompareTops(b, a), -result);
    QCOMPARE(CompareTops(a, a), 0);
}

void TestVariables::sortByScore()
{
    // Many equal scores: the order is the scores from high to low, and
    // players of one score keep the order they came in.
    std::mt19937 random(7);
    QList<TPlayer> players;
    // Scores run from -10 to 39. With 2000 players and only 50 scores, about 40 share each one, so
    // an unstable sort would hardly go unnoticed. The cast comes before the subtraction because
    // the random value is unsigned.
    for (int i = 0; i < 2000; ++i)
        players << TPlayer{QStringLiteral("p%1").arg(i), int(random() % 50) - 10, 5};
    QList<TPlayer> sorted = players;
    SortTops(sorted);
    QCOMPARE(sorted.size(), players.size());
    for (qsizetype i = 1; i < sorted.size(); ++i) {
        const TPlayer& before = sorted.at(i - 1);
        const TPlayer& after = sorted.at(i);
        // indexOf gives the place where a player came in, which is definite because each name
        // occurs once. It is a linear search, made only for neighbours with equal scores.
        QVERIFY2(before.Score > after.Score ||
                     (before.Score == after.Score && players.indexOf(before) < players.indexOf(after)),
                 qPrintable(before.Name + " / " + after.Name));
    }
}

void TestVariables::pageFileName_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("expected");

    QTest::newRow("standard port") << "{host}.html" << "Q2.Example" << 27910 << "q2.example.html";
    // The port is added with "_" only when it isn't 27910. The host is lowered, so "Q2.Example"
    // gives "q2.example_27911".
    QTest::newRow("other port") << "{host}.html" << "Q2.Example" << 27911 << "q2.example_27911.html";
    QTest::newRow("id") << "srv{id}-{id}.html" << "h" << 27910 << "srv3-3.html";
    // The separator stays a backslash as the operator wrote it. Port 1 is not the standard one and
    // is therefore added.
    QTest::newRow("folder kept as written") << "pages\\{host}.html" << "h" << 1 << "pages\\h_1.html";
    // The result is a name on disk, so "&" stays as it is; escaping comes only when "{page}" puts
    // the name into a page.
    QTest::newRow("not escaped") << "{host}.html" << "A&B" << 27910 << "a&b.html";
    // Only "{host}" and "{id}" in lower case are replaced in file names.
    QTest::newRow("other placeholders stay") << "{name}{HOST}.html" << "h" << 27910 << "{name}{HOST}.html";
    QTest::newRow("empty pattern") << "" << "h" << 27910 << "";
}

void TestVariables::pageFileName()
{
    QFETCH(QString, pattern);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, expected);

    TPageSettings settings = Settings();
    settings.PageOut = pattern;
    TServer server;
    server.mHost = host;
    server.mPort = port;
    QCOMPARE(PageFileName(settings, server, 3), expected);
}

void TestVariables::pagePart_data()
{
    QTest::addColumn<QString>("pageFileName");
    QTest::addColumn<QString>("value");

    QTest::newRow("bare name") << "a.html" << "a.html";
    QTest::newRow("backslash folders") << "c:\\www\\q2\\a.html" << "a.html";
    QTest::newRow("slash folders") << "www/q2/a.html" << "a.html";
    // A drive's colon ends the folder part as well, even with no separator behind it.
    QTest::newRow("drive only") << "c:a.html" << "a.html";
    QTest::newRow("escaped") << "w\\a&b.html" << "a&amp;b.html";
    QTest::newRow("empty") << "" << "";
}

void TestVariables::pagePart()
{
    QFETCH(QString, pageFileName);
    QFETCH(QString, value);

    TServer server;
    const auto filled = Fill(Settings(), server, "{page}", true, pageFileName);
    QCOMPARE(filled.first, value);
    QCOMPARE(filled.second, QStringLiteral("{page}"));
}

void TestVariables::onePassMatchesSteps_data()
{
    QTest::addColumn<int>("type"); // 0 Plain, 1 HTML, 2 JSON
    QTest::addColumn<QString>("online");
    QTest::addColumn<QString>("gray");
    QTest::addColumn<QString>("games");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("pageFile");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("page");
    // itemOnce and pageOnce say whether the text is expected to be made in a single pass. They are
    // false where a value could bring or complete a placeholder, so that the text has to be filled
    // step by step.
    QTest::addColumn<bool>("itemOnce");
    QTest::addColumn<bool>("pageOnce");
    QTest::addColumn<QString>("want"); // the filled item, unsealed; null: not checked

    const QString online = QStringLiteral("<b>Online</b>");
    const QString gray = QStringLiteral("class=\"gray\"");
    const QString games = QStringLiteral("baseq2|http://q2/base");
    const QString name = QStringLiteral("Frag <Zone>");
    const QString host = QStringLiteral("Q2&Co.Example");
    const QString file = QStringLiteral("pages\\x&y.html");
    // "{id}" occurs at both ends and twice in a row, so one value has to go into several places.
    // Page-only and item-only names are included, and each text must leave the other's alone.
    const QString many = QStringLiteral(
        "<tr{gray}><td>{id}</td><td>{stat}</td><td>{name}{namehi}</td><td>{host}|{addr}|{port}|{connect}</td>"
        "{map}{mapurl}{prev}{game}{gameurl}{ver}{vers}{who}{whoall}{full}{plays}/{limit} {ping} {pong} {last}"
        "{admin}{mail}{site}{cheat}{flags}{fist}{fistbr}{flagnum}{cclow}{ccode}{cname}{list}{listbr}{tops}"
        "{topsbr}{topnum}{hist}{histbr}{histnum}{time}{uptime}{seen}{since}{playrows}{found}{maphist}{rules}"
        "{needpass}{year}{zone}{page}{id}{id}</tr>");

    // Every value made once and put in its place.
    for (const auto& [tag, type] : {std::pair("html", 1), std::pair("plain", 0), std::pair("json", 2)}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, every placeholder").arg(QLatin1String(tag))))
            << type << online << gray << games << name << host << file << many << many << true << true
            << QString();
        QTest::newRow(qPrintable(QStringLiteral("%1, server text with braces").arg(QLatin1String(tag))))
            << type << online << gray << games << "{map} x} {" << host << file << many << many << true << true
            << QString();
    }
    // Braces of the template that no value can touch.
    QTest::newRow("unknown and empty braces") << 1 << online << gray << games << name << host << file
                                              << "{x} {id} {} {{}} {id}{" << "{nosuch}{id}{" << true << true
                                              << "{x} 3 {} {{}} 3{";
    // The item keeps "{year}" and "{zone}", and the page keeps "{gray}" and "{page}". Leaving a
    // name unfilled is no reason to give up the single pass.
    QTest::newRow("page-only names in the item") << 1 << online << gray << games << name << host << file
                                                 << "{year}{zone}{last}" << "{gray}{page}{year}" << true << true
                                                 << "{year}{zone}2030-01-02 03:04:05";
    // A "{" of the template that a value could complete.
    QTest::newRow("status completes a name") << 1 << "na" << gray << games << name << host << file
                                             << "{{stat}me}" << "{{stat}me}" << false << false
                                             << "Frag &lt;Zone&gt;";
    // An empty value joins "{na" and "me}" into "{name}", which the later name step then fills.
    // The page doesn't fill "{gray}", so its halves stay apart and it can still be made in one
    // pass.
    QTest::newRow("empty value between the halves") << 1 << online << "" << games << name << host << file
                                                    << "{na{gray}me}" << "{na{gray}me}" << false << true
                                                    << "Frag &lt;Zone&gt;";
    // The empty "{full}" also leaves "{name}" behind, but its step comes after the name's, so the
    // result stays unfilled. The order of the steps is part of the expected text.
    QTest::newRow("completed after the name's step") << 1 << online << gray << games << name << host << file
                                                     << "{na{full}me}" << "{na{full}me}" << false << false
                                                     << "{name}";
    // The server's name ends the template's open brace: "{" and "map}" give "{map}", which becomes
    // "q2dm1". Sealing covers only "{", not "}". The page gets "{ map}", which is no placeholder,
    // yet it isn't made in one pass either: an open brace before a value is enough.
    QTest::newRow("server text completes a name") << 1 << online << gray << games << "map}" << host << file
                                                  << "{{name}" << "{ {name}" << false << false << "q2dm1";
    QTest::newRow("plain, server text completes a name") << 0 << online << gray << games << "map}" << host
                                                         << file << "{{name}|" << "{{name}" << false << false
                                                         << "q2dm1|";
    // The open braces are closed by the "}" of "{x}" before any value follows, so the "na" of the
    // status can't complete a name and one pass will do.
    QTest::newRow("brace closed in its own piece") << 1 << "na" << gray << games << name << host << file
                                                   << "{a} {{x}{stat}me}" << "{a}{stat}" << true << true
                                                   << "{a} {{x}name}";
    // Values the operator wrote that hold a placeholder.
    QTest::newRow("status text") << 1 << "up {name}" << gray << games << name << host << file << "{stat}|{id}"
                                 << many << false << false << "up Frag &lt;Zone&gt;|3";
    // The setting holds a placeholder, but only the item takes the gray text, so the page stays
    // with one pass.
    QTest::newRow("gray text, item only") << 1 << online << "g{id}" << games << name << host << file
                                          << "<tr{gray}>" << "<tr{gray}>{id}" << false << true << "<tr g3>";
    QTest::newRow("games list address") << 1 << online << gray << "baseq2|http://q2/{map}" << name << host
                                        << file << "{gameurl}" << "{gameurl}{map}" << false << false
                                        << "<a href=\"http://q2/q2dm1\" target=\"_blank\">baseq2</a>";
    QTest::newRow("json, status text") << 2 << "up {name} \"x\"" << gray << games << name << host << file
                                       << "{stat}" << "{stat}" << false << false
                                       << "up Frag \\u003cZone\\u003e \"x\"";
    // Two "{ping}" with different fates: the one in the operator's status text is filled with 40,
    // the one in the server's name stays.
    QTest::newRow("plain, status text") << 0 << "up {ping}" << gray << games << "a{ping}" << host << file
                                        << "{stat} {name}" << "{name}{stat}" << false << false
                                        << "up 40 a{ping}";
    // Text of the server list and of the page name, which are not sealed.
    QTest::newRow("host holds a placeholder") << 1 << online << gray << games << name << "h{name}" << file
                                              << "{host}" << "{connect}" << false << false
                                              << "hFrag &lt;Zone&gt;:27911";
    // "{page}" is filled after the id, so the "{id}" in the file name stays. The page's text
    // doesn't take "{page}" at all and needs only one pass.
    QTest::newRow("page name holds a placeholder") << 1 << online << gray << games << name << host << "p{id}"
                                                   << "{page}" << "{page}" << false << true << "p{id}";
}

void TestVariables::onePassMatchesSteps()
{
    QFETCH(int, type);
    QFETCH(QString, online);
    QFETCH(QString, gray);
    QFETCH(QString, games);
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, pageFile);
    QFETCH(QString, item);
    QFETCH(QString, page);
    QFETCH(bool, itemOnce);
    QFETCH(bool, pageOnce);
    QFETCH(QString, want);

    TPageSettings settings = Settings();
    // JSON has no Type of its own: it is HTML's Type 1 with the Json flag set in addition.
    settings.Type = type == 0 ? 0 : 1;
    settings.Json = type == 2;
    settings.Online = online;
    settings.Gray = gray;
    settings.GameURL = QStringList{games};
    TServer server = FullServer();
    server.mName = name;
    server.mHost = host;

    // Two servers through one fill, as a cycle's pages are made.
    TPageFill fill(settings, item, page);
    // The second round uses the same fill with gray off and, by the change at the end of the loop,
    // with the server offline. A value kept from the first round would then differ from the
    // stepwise text.
    for (const bool grayRow : {true, false}) {
        QString stepItem = item, stepPage = page;
        // The stepwise filling sets the standard. It changes its strings in place and so starts
        // from new copies of the templates in each round.
        FillServerTextsStepwise(settings, server, 3, grayRow, pageFile, stepItem, stepPage, Now);
        QString onceItem, oncePage;
        const TPageFill::TPaths paths = fill.Fill(server, 3, grayRow, pageFile, onceItem, oncePage, Now);
        // Compared before unsealing, so both ways must also agree on which braces are sealed.
        QCOMPARE(onceItem, stepItem);
        QCOMPARE(oncePage, stepPage);
        // The expected paths and text hold for the first round only: with gray off or the server
        // offline other settings go in, and these may hold no placeholder.
        if (grayRow) {
            QCOMPARE(paths.ItemOnce, itemOnce);
            QCOMPARE(paths.PageOnce, pageOnce);
            // Only a null text means "not checked"; an empty but non-null one would be compared.
            if (!want.isNull()) {
                UnsealText(onceItem);
                QCOMPARE(onceItem, want);
            }
        }
        server.mStatus = statusOffline;
    }
}

QTEST_GUILESS_MAIN(TestVariables)
#include "tst_variables.moc"
