#include "base/TextUtil.h"
#include "pages/HookText.h"
#include "session/Notifier.h"
#include "session/Session.h"
#include "CarriedText.h"
#include "CycleRun.h"
#include "FakeQ2Server.h"
#include "HookServer.h"
#include "LoopbackPort.h"
#include "Rigs.h"
#include "TestFiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

const QString Secret = QStringLiteral("/api/webhooks/42/SECRET-TOKEN");

// One cycle of one server: "-" no answer, else "players/limit/map".
TServerList Servers(const QString& cycle)
{
    TServerList servers;
    servers.push_back(std::make_unique<TServer>());
    TServer& server = *servers.back();
    server.mHost = QStringLiteral("127.0.0.1");
    server.mName = QStringLiteral("One");
    if (cycle == u"-") {
        server.mStatus = statusOffline;
        return servers;
    }
    const QStringList parts = cycle.split(u'/');
    server.mStatus = statusOnline;
    server.mPlays = parts.at(0).toInt();
    server.mLimit = parts.at(1).toInt();
    server.mMap = parts.at(2);
    return servers;
}

THookTimings Fast()
{
    THookTimings timings;
    timings.TimeoutMs = 300;
    timings.BackoffMs = {10, 10};
    timings.SecondMs = 20;
    return timings;
}

// The resident memory of this process, in bytes.
qint64 ResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    return status.readAll().split(' ').value(1).toLongLong() * 4096;
}

// A notifier posting "{event} {map}" as text to the test server.
struct TTextHookRig
{
    explicit TTextHookRig(THookServer& hook, const THookTimings& timings = Fast())
    {
        notifier.SetTimings(timings);
        WriteBytes(dir.filePath(QStringLiteral("hook.txt")), "{event} {map}");
        settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
        settings.HookIn = QStringLiteral("hook.txt");
        notifier.Start(settings, dir.path());
        pages = TPageSettings::From(settings);
        notifier.CycleEnded(Servers(QStringLiteral("1/8/a")), settings, pages, StartTime);
    }
    // One cycle on a map: a "map" event, from the second on.
    void Cycle(const char* map)
    {
        notifier.CycleEnded(Servers(QStringLiteral("1/8/") + QLatin1String(map)), settings, pages, StartTime);
    }
    QTemporaryDir dir;
    TNotifier notifier;
    TSettings settings;
    TPageSettings pages;
};

// A notifier keeping a status message of "{servers}|{online}/{total}|
// {players}|{time}" at the test server, and no event posts.
struct TBoardRig
{
    explicit TBoardRig(THookServer& hook, const THookTimings& timings = Fast())
    {
        notifier.SetTimings(timings);
        WriteBytes(dir.filePath(QStringLiteral("board.json")),
                   R"({"content": "{servers}|{online}/{total}|{players}|{time}"})");
        settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
        settings.HookBoard = QStringLiteral("board.json");
        notifier.Start(settings, dir.path());
        pages = TPageSettings::From(settings);
    }
    // One cycle of the server ("players/limit/map" or "-"), a minute after
    // the one before.
    void Cycle(const QString& cycle)
    {
        notifier.CycleEnded(Servers(cycle), settings, pages, now = now.addSecs(60));
    }
    QTemporaryDir dir;
    TNotifier notifier;
    TSettings settings;
    TPageSettings pages;
    QDateTime now = StartTime;
};

// What arrived at the test server, in the test's log (the token's path
// as "HOOK").
void ShowArrived(const THookServer& hook)
{
    for (qsizetype i = 0; i < hook.mBodies.size(); ++i)
        qInfo("%s %s %s", hook.mMethods.value(i).constData(),
              QByteArray(hook.mPaths.value(i)).replace(Secret.toLatin1(), "HOOK").constData(),
              hook.mBodies.at(i).left(300).constData());
}

// The status message's content as posted.
QString BoardContent(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value("content").toString();
}

QStringList Texts(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& call : spy)
        texts << call.at(0).toString();
    return texts;
}

} // namespace

class TestNotify : public QObject
{
    Q_OBJECT

private slots:
    void watch_data();
    void watch();
    void watchFromEarlierPolls_data();
    void watchFromEarlierPolls();
    void nextTryDelay_data();
    void nextTryDelay();
    void hookUrl_data();
    void hookUrl();
    void sessionPostsEachEventOnce();
    void deadHookLosesNothingAfter();
    void playerWatch_data();
    void playerWatch();
    void watchedPlayerPosted();
    void quietTime_data();
    void quietTime();
    void rateLimitWait_data();
    void rateLimitWait();
    void hugeAnswerIsCut();
    void dribblingAnswerEndsInTime();
    void refusedAddressStops_data();
    void refusedAddressStops();
    void rateLimitHeadersHold();
    void exampleTemplate_data();
    void exampleTemplate();
    void hookValues_data();
    void hookValues();
    void plainWords_data();
    void plainWords();
    void boardEditedInPlace();
    void boardPostedAgainWhenGone();
    void boardNewestWaits();
    void boardKeptAcrossRestarts();
    void boardIdFromAnswer_data();
    void boardIdFromAnswer();
    void boardText_data();
    void boardText();
    void boardWithinLimits_data();
    void boardWithinLimits();
};

void TestNotify::watch_data()
{
    QTest::addColumn<QStringList>("cycles");
    QTest::addColumn<int>("fullAt");
    QTest::addColumn<QStringList>("events"); // one per cycle, "" for none

    QTest::newRow("first cycle only learns") << QStringList{"3/8/q2dm1"} << 0 << QStringList{""};
    QTest::newRow("silent at first, then answers")
        << QStringList{"-", "0/8/q2dm1"} << 0 << QStringList{"", "online"};
    QTest::newRow("one lost reply flaps nothing")
        << QStringList{"1/8/a", "-", "1/8/a", "-", "1/8/a"} << 0 << QStringList{"", "", "", "", ""};
    QTest::newRow("offline after two, online once")
        << QStringList{"1/8/a", "-", "-", "-", "1/8/a", "1/8/a"} << 0
        << QStringList{"", "", "offline", "", "online", ""};
    QTest::newRow("full at the limit, once until it empties")
        << QStringList{"7/8/a", "8/8/a", "8/8/a", "7/8/a", "8/8/a"} << 0
        << QStringList{"", "full", "", "", "full"};
    QTest::newRow("full at the count set") << QStringList{"2/16/a", "4/16/a", "5/16/a"} << 4
                                           << QStringList{"", "full", ""};
    QTest::newRow("map change with players on")
        << QStringList{"1/8/a", "1/8/b", "0/8/c", "2/8/c", "2/8/d"} << 0 << QStringList{"", "map", "", "", "map"};
    QTest::newRow("back online on a new map is one event")
        << QStringList{"1/8/a", "-", "-", "1/8/b"} << 0 << QStringList{"", "", "offline", "online"};
}

// The events of one server over its cycles.
void TestNotify::watch()
{
    QFETCH(QStringList, cycles);
    QFETCH(int, fullAt);
    QFETCH(QStringList, events);
    TServerWatch watch;
    QStringList found;
    for (const QString& cycle : cycles) {
        QStringList names;
        for (const TServerWatch::TEvent& event : watch.Cycle(Servers(cycle), fullAt))
            names << event.Name;
        found << names.join(u',');
    }
    QCOMPARE(found, events);
}

void TestNotify::watchFromEarlierPolls_data()
{
    QTest::addColumn<QString>("polls"); // earlier polls, oldest first: "-" none, else players/limit
    QTest::addColumn<QString>("mapBefore"); // the last map change before, or empty
    QTest::addColumn<QString>("cycle");
    QTest::addColumn<QString>("event");

    QTest::newRow("online before, online now") << "3/8 3/8" << "a" << "3/8/a" << "";
    QTest::newRow("offline twice before, online now") << "3/8 - -" << "a" << "3/8/a" << "online";
    QTest::newRow("offline once before, online now") << "3/8 -" << "a" << "3/8/a" << "";
    QTest::newRow("offline once before, offline now") << "3/8 -" << "a" << "-" << "offline";
    QTest::newRow("online before, offline now") << "3/8" << "a" << "-" << "";
    QTest::newRow("fills up") << "7/8" << "a" << "8/8/a" << "full";
    QTest::newRow("was full") << "8/8" << "a" << "8/8/a" << "";
    QTest::newRow("nothing before, offline now") << "" << "" << "-" << "";
    // A run of --once from a timer: each run one poll.
    QTest::newRow("silent before, answers now") << "-" << "" << "0/8/a" << "online";
    QTest::newRow("never seen online, silent again") << "-" << "" << "-" << "";
    QTest::newRow("never seen online, silent long") << "- - -" << "" << "-" << "";
    QTest::newRow("back, then silent twice") << "- - 3/8 -" << "a" << "-" << "offline";
    QTest::newRow("new map with players") << "3/8" << "a" << "3/8/b" << "map";
    QTest::newRow("new map, nobody on") << "3/8" << "a" << "0/8/b" << "";
    QTest::newRow("no map known before") << "3/8" << "" << "3/8/b" << "";
}

// A server whose earlier polls are known (from the store, at a start)
// starts from them instead of only learning, so a run of --once from a
// timer tells the changes since the last run.
void TestNotify::watchFromEarlierPolls()
{
    QFETCH(QString, polls);
    QFETCH(QString, mapBefore);
    QFETCH(QString, cycle);
    QFETCH(QString, event);
    TServerList servers = Servers(cycle);
    qint64 time = 1000;
    for (const QString& poll : polls.split(u' ', Qt::SkipEmptyParts)) {
        TTrendSample sample;
        sample.Time = time += 300;
        if (poll != u"-") {
            sample.Status = statusOnline;
            sample.Players = poll.section(u'/', 0, 0).toInt();
            sample.Limit = poll.section(u'/', 1, 1).toInt();
        } else {
            sample.Status = statusOffline;
        }
        servers.front()->mTrend.Add(sample);
    }
    if (!mapBefore.isEmpty())
        servers.front()->mTrend.Maps.push_front({1000, mapBefore, 1});
    TServerWatch watch;
    QStringList names;
    for (const TServerWatch::TEvent& found : watch.Cycle(servers, 0))
        names << found.Name;
    QCOMPARE(names.join(u','), event);

    // The same when this cycle's poll is already in the trend (and its map
    // among the changes), as it is once the pages have been written while
    // the cycle ran.
    TServer& server = *servers.front();
    TTrendSample own;
    own.Time = time + 300;
    own.Status = server.mStatus;
    own.Players = server.mPlays;
    own.Limit = server.mLimit;
    server.mTrend.Add(own);
    if (server.mStatus == statusOnline && server.mMap != mapBefore)
        server.mTrend.Maps.push_front({own.Time, server.mMap, server.mPlays});
    TServerWatch sampledWatch;
    names.clear();
    for (const TServerWatch::TEvent& found : sampledWatch.Cycle(servers, 0, true))
        names << found.Name;
    QCOMPARE(names.join(u','), event);
}

void TestNotify::nextTryDelay_data()
{
    QTest::addColumn<int>("triesDone");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("delay");

    QTest::newRow("first back-off") << 1 << QByteArray() << 2000;
    QTest::newRow("second back-off") << 2 << QByteArray() << 8000;
    QTest::newRow("no fourth try") << 3 << QByteArray("1") << -1;
    QTest::newRow("Retry-After longer") << 1 << QByteArray(" 30 ") << 30000;
    QTest::newRow("Retry-After shorter keeps the back-off") << 2 << QByteArray("1") << 8000;
    QTest::newRow("Retry-After capped") << 1 << QByteArray("86400") << 300000;
    QTest::newRow("Retry-After as a date") << 1 << QByteArray("Wed, 16 Dec 2026 12:01:00 GMT") << 60000;
    QTest::newRow("Retry-After junk") << 1 << QByteArray("soon") << 2000;
}

void TestNotify::nextTryDelay()
{
    QFETCH(int, triesDone);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, delay);
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0, 0), Qt::UTC);
    QCOMPARE(NextTryDelayMs(THookTimings(), triesDone, retryAfter, now), delay);
}

void TestNotify::hookUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("usable");
    QTest::newRow("https") << "https://chat.example" + Secret << true;
    QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8080" + Secret << true;
    QTest::newRow("http to 127.5.6.7") << "http://127.5.6.7" + Secret << true;
    QTest::newRow("http to ::1") << "http://[::1]:99" + Secret << true;
    QTest::newRow("http elsewhere") << "http://chat.example" + Secret << false;
    QTest::newRow("http to a private address") << "http://192.168.1.2" + Secret << false;
    QTest::newRow("other scheme") << "ftp://chat.example" + Secret << false;
    QTest::newRow("no host") << "https://" + Secret << false;
}

// A refused URL is told with its scheme and host, never its path.
void TestNotify::hookUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, usable);
    const QString problem = HookUrlProblem(QUrl(url, QUrl::StrictMode));
    QCOMPARE(problem.isEmpty(), usable);
    QVERIFY2(!problem.contains(QStringLiteral("SECRET")) && !problem.contains(QStringLiteral("webhooks")),
             qPrintable(problem));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteBytes(dir.filePath(QStringLiteral("hook.json")), "{}");
    TNotifier notifier;
    QSignalSpy log(&notifier, &TNotifier::LogLine);
    TSettings settings;
    settings.HookUrl = url;
    settings.HookIn = QStringLiteral("hook.json");
    notifier.Start(settings, dir.path());
    QCOMPARE(log.count(), usable ? 0 : 1);
    for (const QString& line : Texts(log))
        QVERIFY2(!line.contains(QStringLiteral("SECRET")), qPrintable(line));
}

// A session polling a fake server over eight cycles posts exactly the
// bodies of its events, each once, to the test server: the template's
// placeholders filled, a hostile server name still valid JSON, one lost
// reply nothing, two an "offline". No log line holds the URL's path.
void TestNotify::sessionPostsEachEventOnce()
{
    TSessionRig rig;
    QVERIFY(rig.dir.isValid());
    THookServer hook;
    QSignalSpy summaries(&rig.session, &TSession::CycleSummary);
    QSignalSpy log(&rig.session, &TSession::LogLine);
    WriteBytes(rig.Path("hook.json"),
               R"({"event": "{event}", "name": "{name}", "map": "{map}", "players": {plays}, "page": "{page}"})");
    TFakeQ2Server fake;
    const QByteArray name = "Evil \"}{name}\", <b>&\xe9 {event}";
    const auto answer = [&fake, &name](const char* map, int players) {
        QByteArrayList lines;
        for (int i = 0; i < players; ++i)
            lines << QByteArray::number(i) + R"( 10 "P)" + QByteArray::number(i) + '"';
        fake.SetPrintReply(
            TFakeQ2Server::PrintReply("\\hostname\\" + name + "\\maxclients\\4\\mapname\\" + map, lines));
        fake.SetAnswerPing(true);
    };
    TSettings settings;
    settings.ItemIn.clear();
    settings.MainIn.clear();
    settings.PageIn.clear();
    settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
    settings.HookIn = QStringLiteral("hook.json");
    settings.HookQuiet = 0; // each change as it comes
    settings.Server = {QStringLiteral("127.0.0.1:%1").arg(fake.Port())};
    settings.Port = FreeLoopbackPort();
    rig.session.SetSettings(settings);
    rig.session.Notifier().SetTimings(Fast());
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();

    // What each cycle's server does, and what is posted after it.
    const std::vector<std::tuple<const char*, int, QString>> cycles = {
        {"q2dm1", 1, ""}, {"q2dm2", 1, "map"}, {"q2dm2", 4, "full"}, {nullptr, 0, ""},
        {"q2dm2", 4, ""}, {nullptr, 0, ""},    {nullptr, 0, "offline"}, {"q2dm2", 0, "online"},
    };
    for (const auto& [map, players, event] : cycles) {
        if (map)
            answer(map, players);
        else
            fake.SetAnswerPing(false);
        const qsizetype before = hook.mBodies.size();
        QVERIFY(RunSessionCycle(rig, summaries));
        QCOMPARE(rig.session.WaitForNotifications(5000), 0);
        QCOMPARE(hook.mBodies.size(), before + (event.isEmpty() ? 0 : 1));
        if (event.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonObject body = QJsonDocument::fromJson(hook.mBodies.last(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, hook.mBodies.last().constData());
        const bool up = event != u"offline";
        const QJsonObject expected{
            {"event", event},
            {"name", QString::fromLatin1(name)},
            {"map", up ? QString::fromLatin1(map) : QStringLiteral("N/A")},
            {"players", up ? QJsonValue(players) : QJsonValue()},
            {"page", QStringLiteral("127.0.0.1_%1.html").arg(fake.Port())},
        };
        QCOMPARE(body, expected);
        QCOMPARE(hook.mPaths.last(), Secret.toLatin1());
        QCOMPARE(hook.mTypes.last(), QByteArray("application/json"));
    }
    for (const QString& line : Texts(log))
        QVERIFY2(!line.contains(QStringLiteral("SECRET")) && !line.contains(QStringLiteral("webhooks")),
                 qPrintable(line));
}

// A hook that never answers costs its post three tries, is told once by
// host, and the next event still goes out; a 429 is tried again after its
// Retry-After. Waiting for deliveries tells what is still undelivered.
void TestNotify::deadHookLosesNothingAfter()
{
    THookServer hook;
    hook.SetAnswers({"hang", "hang", "hang", "200", "429 2", "200"});
    TNotifier notifier;
    notifier.SetTimings(Fast());
    QSignalSpy log(&notifier, &TNotifier::LogLine);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteBytes(dir.filePath(QStringLiteral("hook.txt")), "{event} {map}");
    TSettings settings;
    settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
    settings.HookIn = QStringLiteral("hook.txt");
    notifier.Start(settings, dir.path());
    const TPageSettings pages = TPageSettings::From(settings);
    const QDateTime now = StartTime;
    notifier.CycleEnded(Servers(QStringLiteral("1/8/a")), settings, pages, now);

    notifier.CycleEnded(Servers(QStringLiteral("1/8/b")), settings, pages, now);
    QCOMPARE(notifier.WaitForDeliveries(50), 1); // hanging
    QCOMPARE(notifier.WaitForDeliveries(5000), 1); // given up
    QCOMPARE(hook.mBodies.size(), 3);
    QCOMPARE(log.count(), 1);
    const QString host = QStringLiteral("127.0.0.1:%1").arg(hook.Port());
    QVERIFY2(log.last().at(0).toString().startsWith("Notification not delivered to " + host + ": no answer in time"),
             qPrintable(log.last().at(0).toString()));

    notifier.CycleEnded(Servers(QStringLiteral("1/8/c")), settings, pages, now);
    QCOMPARE(notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies.size(), 4);
    QCOMPARE(hook.mBodies.last(), QByteArray("map c"));
    QCOMPARE(hook.mTypes.last(), QByteArray("text/plain; charset=utf-8"));
    QCOMPARE(Texts(log).last(), "Notifications delivered again to " + host);

    notifier.CycleEnded(Servers(QStringLiteral("1/8/d")), settings, pages, now);
    QCOMPARE(notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies.mid(4), QByteArrayList({"map d", "map d"}));
    QCOMPARE(log.count(), 2);

    // While the hook hangs, no more than MaxQueued posts wait: the oldest
    // go, the newest is kept and sent once the hook answers again.
    THookTimings small = Fast();
    small.MaxQueued = 2;
    small.TimeoutMs = 2000;
    small.MinuteMs = 50; // the six posts a minute above are behind it
    notifier.SetTimings(small);
    notifier.Start(settings, dir.path());
    hook.SetAnswers({"hang"});
    const qsizetype before = hook.mBodies.size();
    notifier.CycleEnded(Servers(QStringLiteral("1/8/a")), settings, pages, now);
    for (const char* map : {"1/8/b", "1/8/c", "1/8/d", "1/8/e"})
        notifier.CycleEnded(Servers(QString::fromLatin1(map)), settings, pages, now);
    QTRY_COMPARE(notifier.Pending(), 2);
    QCOMPARE(notifier.WaitForDeliveries(10000), 2); // b is under way, c and d dropped
    QCOMPARE(hook.mBodies.mid(before), QByteArrayList({"map b", "map b", "map e"}));
    QVERIFY2(Texts(log).join(u'\n').contains(QStringLiteral("Notifications dropped: ")), qPrintable(Texts(log).join(u'\n')));
    for (const QString& line : Texts(log))
        QVERIFY2(!line.contains(QStringLiteral("SECRET")), qPrintable(line));
}

void TestNotify::playerWatch_data()
{
    QTest::addColumn<QStringList>("watched");
    QTest::addColumn<QStringList>("cycles"); // the names on, ";" between; "-" no answer
    QTest::addColumn<QStringList>("came");   // per cycle, "," between

    QTest::newRow("case and accents aside")
        << QStringList{"zoe"} << QStringList{"", "ZO\u00cb", "ZO\u00cb", "", "Zoe"}
        << QStringList{"", "ZO\u00cb", "", "", "Zoe"};
    QTest::newRow("a wildcard") << QStringList{"[clan]*", "*bot"}
                                << QStringList{"x", "[CLAN] a;[clan]b;other;Robot", "[clan]b"}
                                << QStringList{"", "[CLAN] a,[clan]b,Robot", ""};
    QTest::newRow("names match whole") << QStringList{"al"} << QStringList{"", "Alice;Al;malice"}
                                       << QStringList{"", "Al"};
    QTest::newRow("a lost reply is no new appearance")
        << QStringList{"bob"} << QStringList{"", "bob", "-", "bob", "", "bob"} << QStringList{"", "bob", "", "", "", "bob"};
    QTest::newRow("on at the start: learnt") << QStringList{"bob"} << QStringList{"bob", "bob"} << QStringList{"", ""};
    QTest::newRow("silent at the start, then on")
        << QStringList{"bob"} << QStringList{"-", "bob"} << QStringList{"", "bob"};
    QTest::newRow("controls and overrides in the name")
        << QStringList{"bob"} << QStringList{"", "\x1b" "B\u202eob\r"} << QStringList{"", "Bob"};
    QTest::newRow("twice in one reply, told once") << QStringList{"bob"} << QStringList{"", "bob;BOB"}
                                                   << QStringList{"", "bob"};
    QTest::newRow("nobody watched") << QStringList{" "} << QStringList{"", "bob"} << QStringList{"", ""};
}

// Watched players are told once per appearance, matched as the list page's
// search compares names.
void TestNotify::playerWatch()
{
    QFETCH(QStringList, watched);
    QFETCH(QStringList, cycles);
    QFETCH(QStringList, came);
    TPlayerWatch watch;
    watch.SetNames(watched);
    QStringList found;
    for (const QString& cycle : cycles) {
        TServerList servers = Servers(cycle == u"-" ? QStringLiteral("-") : QStringLiteral("1/8/a"));
        for (const QString& name : cycle.split(u';', Qt::SkipEmptyParts))
            servers.front()->mList << TPlayer{name, 1, 2};
        QStringList names;
        for (const auto& [index, name] : watch.Cycle(servers)) {
            QCOMPARE(index, 0);
            names << name;
        }
        found << names.join(u',');
    }
    QCOMPARE(found, came);
}

// A watched player's post through the example template: the event, the
// name in the title, whatever HookEvents lists.
void TestNotify::watchedPlayerPosted()
{
    THookServer hook;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::copy(qEnvironmentVariable("VEXMOOR_EXAMPLES") + QStringLiteral("/chat-hook.json"),
                        dir.filePath(QStringLiteral("chat-hook.json"))));
    TNotifier notifier;
    notifier.SetTimings(Fast());
    TSettings settings;
    settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
    settings.HookIn = QStringLiteral("chat-hook.json");
    settings.HookEvents = QStringLiteral("offline");
    settings.HookWatch = {QStringLiteral("zo\u00eb*")};
    notifier.Start(settings, dir.path());
    const TPageSettings pages = TPageSettings::From(settings);
    TServerList servers = Servers(QStringLiteral("1/8/q2dm1"));
    notifier.CycleEnded(servers, settings, pages, StartTime);
    servers.front()->mList = {TPlayer{QStringLiteral("Zoe the Great"), 5, 20}, TPlayer{QStringLiteral("zoey"), 1, 20}};
    servers.front()->mPlays = 2;
    notifier.CycleEnded(servers, settings, pages, StartTime);
    QCOMPARE(notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies.size(), 2);
    QStringList titles;
    for (const QByteArray& body : hook.mBodies)
        titles << QJsonDocument::fromJson(body).object().value("embeds").toArray().at(0).toObject().value("title").toString();
    QCOMPARE(titles, QStringList({"One: player Zoe the Great", "One: player zoey"}));
    QVERIFY2(hook.mBodies.at(0).contains("\"value\": \"Zoe the Great, zoey\""), hook.mBodies.at(0).constData());
}

void TestNotify::quietTime_data()
{
    QTest::addColumn<int>("quiet");     // minutes
    QTest::addColumn<QString>("cycles"); // one a minute: "-" no answer, "+" an answer
    QTest::addColumn<QStringList>("posted"); // "minute event", with what happened meanwhile

    // Learns, then down two cycles in three for a quarter of an hour.
    const QString flapping = "+ - - + - - + - - + - - + - - + + + + + + + + + + + + + +";
    QTest::newRow("flapping, no quiet time")
        << 0 << flapping
        << QStringList{"2 offline|", "3 online|", "5 offline|", "6 online|", "8 offline|", "9 online|",
                       "11 offline|", "12 online|", "14 offline|", "15 online|"};
    QTest::newRow("flapping, 10 minutes quiet")
        << 10 << flapping
        << QStringList{"2 offline|", "12 online|Since 00:03: offline 3 times, online 3 times."};
    QTest::newRow("back for good, told at the quiet time's end")
        << 10 << "+ - - + + + + + + + + + + + +" << QStringList{"2 offline|", "12 online|Since 00:03: online 1 time."};
    QTest::newRow("back and down again, nothing more")
        << 10 << "+ - - + - - - - - - - - - - -" << QStringList{"2 offline|"};
}

// A server that comes and goes posts its online and offline at most once in
// the quiet time; at its end the state it stands in is posted when it is
// not the one told last, and the changes held back go with the next post.
void TestNotify::quietTime()
{
    QFETCH(int, quiet);
    QFETCH(QString, cycles);
    QFETCH(QStringList, posted);
    THookServer hook;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteBytes(dir.filePath(QStringLiteral("hook.txt")), "{event}|{meanwhile}");
    TNotifier notifier;
    THookTimings timings = Fast();
    timings.PerMinute = 100; // the minutes here are not the sender's
    notifier.SetTimings(timings);
    TSettings settings;
    settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
    settings.HookIn = QStringLiteral("hook.txt");
    settings.HookQuiet = quiet;
    notifier.Start(settings, dir.path());
    const TPageSettings pages = TPageSettings::From(settings);
    const QDateTime start(QDate(2027, 1, 4), QTime(0, 0), Qt::UTC);
    QStringList got;
    int minute = 0;
    for (const QString& cycle : cycles.split(u' ')) {
        const qsizetype before = hook.mBodies.size();
        notifier.CycleEnded(Servers(cycle == u"-" ? QStringLiteral("-") : QStringLiteral("1/8/a")), settings, pages,
                            start.addSecs(60 * minute));
        QCOMPARE(notifier.WaitForDeliveries(5000), 0);
        for (const QByteArray& body : hook.mBodies.mid(before))
            got << QString::number(minute) + u' ' + QString::fromUtf8(body);
        ++minute;
    }
    // The time of the first change held, as the local zone writes it.
    const QDateTime held = start.addSecs(180).toLocalTime();
    for (QString& line : posted)
        line.replace(QStringLiteral("Since 00:03"),
                     QStringLiteral("Since %1 %2").arg(FormatStamp(held), FormatZone(held)));
    QCOMPARE(got, posted);
}

void TestNotify::rateLimitWait_data()
{
    QTest::addColumn<QByteArray>("remaining");
    QTest::addColumn<QByteArray>("resetAfter");
    QTest::addColumn<int>("wait");
    QTest::newRow("none left") << QByteArray("0") << QByteArray("1.5") << 1500;
    QTest::newRow("some left") << QByteArray("3") << QByteArray("1.5") << 0;
    QTest::newRow("no headers") << QByteArray() << QByteArray() << 0;
    QTest::newRow("no reset") << QByteArray("0") << QByteArray() << 0;
    QTest::newRow("junk") << QByteArray("0") << QByteArray("soon") << 0;
    QTest::newRow("capped") << QByteArray("0") << QByteArray("99999") << 300000;
}

void TestNotify::rateLimitWait()
{
    QFETCH(QByteArray, remaining);
    QFETCH(QByteArray, resetAfter);
    QFETCH(int, wait);
    QCOMPARE(RateLimitWaitMs(remaining, resetAfter, 1000, 300000), wait);
}

// An answer announcing 1 GB is read no further than its first bytes: the
// post counts as delivered by its status, the memory stays where it was,
// and the next post goes out.
void TestNotify::hugeAnswerIsCut()
{
    THookServer hook;
    hook.SetAnswers({"huge"});
    THookTimings timings = Fast();
    timings.TimeoutMs = 20000; // the cut, not the time-out, ends it
    TTextHookRig rig(hook, timings);
    const qint64 before = ResidentBytes();
    rig.Cycle("b");
    QCOMPARE(rig.notifier.WaitForDeliveries(15000), 0);
    const qint64 grown = ResidentBytes() - before;
    QVERIFY2(hook.HugeSent < 64 * 1024 * 1024, qPrintable(QString::number(hook.HugeSent)));
    QVERIFY2(grown < 32 * 1024 * 1024, qPrintable(QString::number(grown)));
    rig.Cycle("c");
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies, QByteArrayList({"map b", "map c"}));
    QCOMPARE(rig.notifier.Counts().Sent, quint64(2));
}

// An endpoint that sends a byte now and then, never falling silent for a
// time-out, still ends the try at its whole time: the post is given up
// (one try here) and the next event arrives. Without the bound the
// answer would take 100 000 bytes at 50 ms each.
void TestNotify::dribblingAnswerEndsInTime()
{
    THookServer hook;
    hook.SetAnswers({"dribble"});
    THookTimings timings = Fast();
    timings.Tries = 1;
    TTextHookRig rig(hook, timings);
    QSignalSpy log(&rig.notifier, &TNotifier::LogLine);
    rig.Cycle("b");
    rig.Cycle("c");
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 1); // b given up
    QCOMPARE(hook.mBodies, QByteArrayList({"map b", "map c"}));
    QCOMPARE(log.count(), 2);
    QVERIFY2(Texts(log).at(0).contains(QStringLiteral(": no answer in time (map ")),
             qPrintable(Texts(log).at(0)));
    QCOMPARE(rig.notifier.Counts().Failed, quint64(1));
    QCOMPARE(rig.notifier.Counts().Sent, quint64(1));
}

void TestNotify::refusedAddressStops_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("stops");
    QTest::newRow("401") << "401" << true;
    QTest::newRow("403") << "403" << true;
    QTest::newRow("404") << "404" << true;
    QTest::newRow("400 only fails its post") << "400" << false;
}

// A webhook that is gone or a token that is wrong stops the posts to that
// address, told once, until the settings are read again; other client
// errors cost only their own post.
void TestNotify::refusedAddressStops()
{
    QFETCH(QString, status);
    QFETCH(bool, stops);
    THookServer hook;
    hook.SetAnswers({status});
    TTextHookRig rig(hook);
    QSignalSpy log(&rig.notifier, &TNotifier::LogLine);
    rig.Cycle("b");
    QTRY_COMPARE(hook.mBodies.size(), 1);
    rig.Cycle("c");
    rig.Cycle("d");
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), stops ? 3 : 1);
    QCOMPARE(hook.mBodies.size(), stops ? 1 : 3);
    QCOMPARE(log.count(), stops ? 1 : 2);
    QVERIFY2(Texts(log).at(0).startsWith(stops ? QStringLiteral("Notifications stopped: 127.0.0.1:%1 answered HTTP %2")
                                                     .arg(hook.Port())
                                                     .arg(status)
                                               : QStringLiteral("Notification not delivered")),
             qPrintable(Texts(log).at(0)));
    QCOMPARE(rig.notifier.Counts().Dropped, quint64(stops ? 2 : 0));

    // Read again, the settings may be right now.
    rig.notifier.Start(rig.settings, rig.dir.path());
    rig.notifier.CycleEnded(Servers(QStringLiteral("1/8/d")), rig.settings, rig.pages, StartTime);
    rig.Cycle("e");
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies.last(), QByteArray("map e"));
}

// A post that leaves no request of the chat's allowance holds the next one
// back for the time the chat says.
void TestNotify::rateLimitHeadersHold()
{
    THookServer hook;
    hook.SetAnswers({"200 X-RateLimit-Remaining:0 X-RateLimit-Reset-After:0.5", "200 X-RateLimit-Remaining:4"});
    THookTimings timings = Fast();
    timings.SecondMs = 600; // the 0.5 s hold: 300 ms here
    TTextHookRig rig(hook, timings);
    rig.Cycle("b");
    rig.Cycle("c");
    rig.Cycle("d");
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies, QByteArrayList({"map b", "map c", "map d"}));
    QVERIFY2(hook.mTimes.at(1) - hook.mTimes.at(0) >= 300, qPrintable(QString::number(hook.mTimes.at(1) - hook.mTimes.at(0))));
}

void TestNotify::exampleTemplate_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("players");
    QTest::newRow("online, 64 hostile players") << true << 64;
    QTest::newRow("online, nobody on") << true << 0;
    QTest::newRow("offline") << false << 0;
}

// The chat template of the examples, filled for a server whose texts are as
// long and as hostile as a server may send (a 1000-character name holding
// JSON's own characters, mentions, controls and overrides; 64 players
// alike), is an embed within the common chat's limits, with plain words
// where the pages put markup, a time with its zone, and no mention parsed.
void TestNotify::exampleTemplate()
{
    QFETCH(bool, online);
    QFETCH(int, players);
    const QString path = qEnvironmentVariable("VEXMOOR_EXAMPLES") + QStringLiteral("/chat-hook.json");
    const QString text = QString::fromUtf8(ReadBytes(path));
    QVERIFY(!text.isEmpty());
    const QString hostile = QStringLiteral("@everyone \"}], \\ \u2028\u202E\x1b[31m\r\n<b>&amp;</b> ");
    TServerList servers = Servers(online ? QStringLiteral("3/64/q2dm1") : QStringLiteral("-"));
    TServer& server = *servers.front();
    server.mName = hostile.repeated(1000 / hostile.size() + 1).left(1000);
    server.mPort = 27911;
    server.mMap = online ? hostile.repeated(20) : QString();
    server.mLast = StartTime;
    for (int i = 0; i < players; ++i)
        server.mList << TPlayer{QStringLiteral("%1%2").arg(i).arg(hostile.repeated(30)), i, 10};
    server.mPlays = players;
    TSettings settings;
    settings.Online = QStringLiteral("<span class=\"stat on\">Online</span>");
    settings.Offline = QStringLiteral("<span class=\"stat off\">Off&nbsp;line</span>");
    settings.NA = QStringLiteral("<i></i>");
    const QByteArray body =
        HookText(TPageSettings::From(settings), text, true, server, 1, QStringLiteral("full"), StartTime).toUtf8();
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, body.constData());
    const QString forbidden = ForbiddenCharIn(root);
    QVERIFY2(forbidden.isEmpty(), qPrintable(forbidden));
    QCOMPARE(root.value("allowed_mentions").toObject(), QJsonObject({{"parse", QJsonArray()}}));

    const QJsonObject embed = root.value("embeds").toArray().at(0).toObject();
    const QString title = embed.value("title").toString();
    QVERIFY2(title.startsWith(QStringLiteral("@everyone \"}], \\ \u2028[31m\n<b>&amp;</b> ")), qPrintable(title));
    QVERIFY2(title.endsWith(QStringLiteral("\u2026: full ")), qPrintable(title));
    const QString description = embed.value("description").toString();
    QCOMPARE(description, (online ? QStringLiteral("Online") : QStringLiteral("Off line")) +
                              QStringLiteral(". Join with: connect 127.0.0.1:27911"));
    QCOMPARE(embed.value("url").toString(), QStringLiteral("https://servers.example.org/127.0.0.1_27911.html"));
    const QJsonArray fields = embed.value("fields").toArray();
    QCOMPARE(fields.size(), 3);
    // The N/A word is nothing but markup here: a dash.
    QCOMPARE(fields.at(1).toObject().value("value").toString(),
             online ? QStringLiteral("%1 / 64").arg(players) : QStringLiteral("- / -"));
    const QString who = fields.at(2).toObject().value("value").toString();
    if (!online || players == 0) {
        QCOMPARE(who, QStringLiteral("-"));
    } else {
        QVERIFY2(who.startsWith(QStringLiteral("63@everyone")) && who.endsWith(u'\u2026'), qPrintable(who));
        QCOMPARE(who.size(), HookListChars);
    }
    const QString footer = embed.value("footer").toObject().value("text").toString();
    QVERIFY2(footer.startsWith(QStringLiteral("127.0.0.1:27911 at 20")), qPrintable(footer));
    QVERIFY2(footer.contains(QRegularExpression(QStringLiteral(" UTC([+-][0-9]{2}:[0-9]{2})?$"))),
             qPrintable(footer));

    // The chat's limits: title 256, description 4096, field value 1024 and
    // never empty, footer 2048, all text of the embeds 6000.
    QVERIFY(title.size() <= 256);
    QVERIFY(description.size() <= 4096);
    qsizetype total = title.size() + description.size() + footer.size();
    for (const QJsonValue& field : fields) {
        const QString name = field.toObject().value("name").toString();
        const QString value = field.toObject().value("value").toString();
        QVERIFY2(!value.isEmpty() && value.size() <= 1024, qPrintable(value));
        total += name.size() + value.size();
    }
    QVERIFY(footer.size() <= 2048);
    QVERIFY2(total <= 6000, qPrintable(QString::number(total)));
}

void TestNotify::hookValues_data()
{
    QTest::addColumn<QString>("hookTemplate");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("cycle");
    QTest::addColumn<QString>("body");
    QTest::newRow("counts in a string, online") << R"({"p": "{plays}/{limit}"})" << true << "3/8/a" << R"({"p": "3/8"})";
    QTest::newRow("counts in a string, offline") << R"({"p": "{plays}/{limit}"})" << true << "-" << R"({"p": "N/A/N/A"})";
    QTest::newRow("counts as numbers, online") << R"({"p": {plays}, "s": "\"{stat}"})" << true << "3/8/a"
                                               << R"({"p": 3, "s": "\"Online"})";
    QTest::newRow("counts as numbers, offline") << R"({"p": {plays}, "l": {limit}})" << true << "-"
                                                << R"({"p": null, "l": null})";
    QTest::newRow("text") << "{stat} {plays} {map} {event} {nosuch}" << false << "-" << "Offline N/A N/A map {nosuch}";
    QTest::newRow("a player") << R"({"t": "{player} on {name}"})" << true << "1/8/a" << R"({"t": "\u003cAl\u003e on One"})";
}

// Each value is text as a chat shows it, also where the template puts a
// count outside a JSON string.
void TestNotify::hookValues()
{
    QFETCH(QString, hookTemplate);
    QFETCH(bool, json);
    QFETCH(QString, cycle);
    QFETCH(QString, body);
    TServerList servers = Servers(cycle);
    TSettings settings;
    settings.Online = QStringLiteral("<b>Online</b>");
    QCOMPARE(HookText(TPageSettings::From(settings), hookTemplate, json, *servers.front(), 1, QStringLiteral("map"),
                      StartTime, {QStringLiteral("<Al>"), {}}),
             body);
}

void TestNotify::plainWords_data()
{
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("words");
    QTest::newRow("span") << R"(<span class="stat on">Online</span>)" << "Online";
    QTest::newRow("references") << "Off&nbsp;line &amp; &#65;&#x42; &bogus;" << "Off line & AB &bogus;";
    QTest::newRow("only markup") << "<i></i>" << "";
    QTest::newRow("blanks and controls") << "  a \x1b\t b\r\n" << "a b";
}

void TestNotify::plainWords()
{
    QFETCH(QString, markup);
    QFETCH(QString, words);
    QCOMPARE(PlainWords(markup), words);
}

// The status message is posted once with wait=true, its id taken from the
// answer, then edited in place (PATCH on the message) after each cycle that
// changed it, and left alone after a cycle that did not, even though its
// time did. A rate limit on an edit is waited out as on any post.
void TestNotify::boardEditedInPlace()
{
    THookServer hook;
    hook.SetAnswers({R"(200 body={"id":"111","content":"x"})", "200", "429 1", "200"});
    TBoardRig rig(hook);
    QSignalSpy log(&rig.notifier, &TNotifier::LogLine);
    rig.Cycle(QStringLiteral("1/8/q2dm1"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mMethods, QByteArrayList({"POST"}));
    QCOMPARE(hook.mPaths, QByteArrayList({Secret.toLatin1() + "?wait=true"}));
    QCOMPARE(hook.mTypes.last(), QByteArray("application/json"));
    const QString first = BoardContent(hook.mBodies.last());
    QVERIFY2(first.startsWith(QStringLiteral("One \u00b7 q2dm1 \u00b7 1/8|1/1|1|")), qPrintable(first));
    QVERIFY2(first.contains(QRegularExpression(QStringLiteral(" UTC([+-][0-9]{2}:[0-9]{2})?$"))), qPrintable(first));

    // The same servers a minute later: nothing is sent.
    rig.Cycle(QStringLiteral("1/8/q2dm1"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mBodies.size(), 1);

    // Changed: the message is edited where it is.
    rig.Cycle(QStringLiteral("2/8/q2dm2"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mMethods.mid(1), QByteArrayList({"PATCH"}));
    QCOMPARE(hook.mPaths.last(), Secret.toLatin1() + "/messages/111");
    QVERIFY2(BoardContent(hook.mBodies.last()).startsWith(QStringLiteral("One \u00b7 q2dm2 \u00b7 2/8|1/1|2|")),
             qPrintable(BoardContent(hook.mBodies.last())));

    // Offline: edited again, after the 429's wait.
    rig.Cycle(QStringLiteral("-"));
    rig.Cycle(QStringLiteral("-"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    QCOMPARE(hook.mMethods.mid(2), QByteArrayList({"PATCH", "PATCH"}));
    QCOMPARE(hook.mPaths.mid(2), QByteArrayList({Secret.toLatin1() + "/messages/111", Secret.toLatin1() + "/messages/111"}));
    QVERIFY2(BoardContent(hook.mBodies.last()).startsWith(QStringLiteral("One \u00b7 not answering|0/1|0|")),
             qPrintable(BoardContent(hook.mBodies.last())));
    QCOMPARE(rig.notifier.Counts().Sent, quint64(3));
    QCOMPARE(rig.notifier.Counts().Failed, quint64(0));
    QCOMPARE(log.count(), 0);
    ShowArrived(hook);
}

// A status message deleted in the chat (its edit answers 404) is posted
// anew and the new id kept for the next edit; a webhook that is gone (its
// post answers 404 too) stops all posts as before.
void TestNotify::boardPostedAgainWhenGone()
{
    THookServer hook;
    hook.SetAnswers({R"(200 body={"id":"111"})", "404", R"(200 body={"id":"222"})", "200", "404", "404"});
    TBoardRig rig(hook);
    QSignalSpy log(&rig.notifier, &TNotifier::LogLine);
    rig.Cycle(QStringLiteral("1/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    rig.Cycle(QStringLiteral("2/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    rig.Cycle(QStringLiteral("3/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    const QByteArray hook404 = Secret.toLatin1();
    QCOMPARE(hook.mMethods, QByteArrayList({"POST", "PATCH", "POST", "PATCH"}));
    QCOMPARE(hook.mPaths, QByteArrayList({hook404 + "?wait=true", hook404 + "/messages/111", hook404 + "?wait=true",
                                          hook404 + "/messages/222"}));
    // The new message tells the cycle that found the old one gone.
    QVERIFY(BoardContent(hook.mBodies.at(2)).contains(QStringLiteral(" 2/8|")));
    QCOMPARE(hook.mBodies.at(2), hook.mBodies.at(1));
    QCOMPARE(Texts(log), QStringList({QStringLiteral("Status message gone at 127.0.0.1:%1 (HTTP 404 on its edit): a "
                                                     "new one is posted")
                                          .arg(hook.Port())}));

    // Gone with its webhook: one more post, refused, then nothing.
    rig.Cycle(QStringLiteral("4/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 1);
    rig.Cycle(QStringLiteral("5/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 1);
    QCOMPARE(hook.mMethods.mid(4), QByteArrayList({"PATCH", "POST"}));
    QCOMPARE(log.count(), 3);
    QVERIFY2(Texts(log).last().startsWith(QStringLiteral("Notifications stopped: 127.0.0.1:%1 answered HTTP 404")
                                              .arg(hook.Port())),
             qPrintable(Texts(log).last()));
    for (const QString& line : Texts(log))
        QVERIFY2(!line.contains(QStringLiteral("SECRET")), qPrintable(line));
    ShowArrived(hook);
}

// While the chat holds the posts back (its rate-limit headers), cycles that
// change the message leave one edit waiting, with the newest body; the
// event posts keep their order and are all sent.
void TestNotify::boardNewestWaits()
{
    THookServer hook;
    hook.SetAnswers({R"(200 body={"id":"5"} X-RateLimit-Remaining:0 X-RateLimit-Reset-After:0.5)"});
    THookTimings timings = Fast();
    timings.SecondMs = 600; // the 0.5 s hold: 300 ms here
    TBoardRig rig(hook, timings);
    WriteBytes(rig.dir.filePath(QStringLiteral("hook.txt")), "{event} {map}");
    rig.settings.HookIn = QStringLiteral("hook.txt");
    rig.settings.HookQuiet = 0;
    rig.notifier.Start(rig.settings, rig.dir.path());
    rig.Cycle(QStringLiteral("1/8/a"));
    QTRY_COMPARE(hook.mBodies.size(), 1);
    for (const char* cycle : {"2/8/b", "3/8/c", "4/8/d"})
        rig.Cycle(QString::fromLatin1(cycle));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    ShowArrived(hook);
    QCOMPARE(hook.mMethods, QByteArrayList({"POST", "PATCH", "POST", "POST", "POST"}));
    QCOMPARE(hook.mPaths.at(1), Secret.toLatin1() + "/messages/5");
    QVERIFY2(BoardContent(hook.mBodies.at(1)).startsWith(QStringLiteral("One \u00b7 d \u00b7 4/8|")),
             qPrintable(BoardContent(hook.mBodies.at(1))));
    QCOMPARE(hook.mBodies.mid(2), QByteArrayList({"map b", "map c", "map d"}));
    QVERIFY2(hook.mTimes.at(1) - hook.mTimes.at(0) >= 300, qPrintable(QString::number(hook.mTimes.at(1) - hook.mTimes.at(0))));
}

// With a store, a restarted session edits the message the run before
// posted (its id kept even when it came after the cycle was stored, as in
// a run of --once), and does not edit it when nothing changed since. The
// store holds no part of the webhook's address.
void TestNotify::boardKeptAcrossRestarts()
{
    TSessionRig rig;
    QVERIFY(rig.dir.isValid());
    THookServer hook;
    hook.SetAnswers({R"(200 body={"id":"777"})"});
    QSignalSpy summaries(&rig.session, &TSession::CycleSummary);
    WriteBytes(rig.Path("board.json"), R"x({"content": "{servers} ({players})"})x");
    TFakeQ2Server fake;
    const auto answer = [&fake](int players) {
        QByteArrayList lines;
        for (int i = 0; i < players; ++i)
            lines << QByteArray::number(i) + R"( 10 "P)" + QByteArray::number(i) + '"';
        fake.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\One\\maxclients\\8\\mapname\\q2dm1", lines));
    };
    answer(1);
    TSettings settings;
    settings.ItemIn.clear();
    settings.MainIn.clear();
    settings.PageIn.clear();
    settings.State = QStringLiteral("state.db");
    settings.HookUrl = QStringLiteral("http://127.0.0.1:%1").arg(hook.Port()) + Secret;
    settings.HookBoard = QStringLiteral("board.json");
    settings.Server = {QStringLiteral("127.0.0.1:%1").arg(fake.Port())};
    settings.Port = FreeLoopbackPort();
    rig.session.SetSettings(settings);
    rig.session.Notifier().SetTimings(Fast());
    const auto run = [&] {
        QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
        rig.session.WaitForOutput();
        QCOMPARE(rig.session.StoreOpen(), !rig.session.Settings().State.isEmpty());
        QVERIFY(RunSessionCycle(rig, summaries));
        QCOMPARE(rig.session.WaitForNotifications(5000), 0);
        rig.session.Stop();
        rig.session.WaitForOutput();
    };
    run();
    QCOMPARE(hook.mMethods, QByteArrayList({"POST"}));
    QCOMPARE(hook.mPaths.last(), Secret.toLatin1() + "?wait=true");
    QCOMPARE(BoardContent(hook.mBodies.last()), QStringLiteral("One \u00b7 q2dm1 \u00b7 1/8: P0 (1)"));
    run(); // nothing changed
    QCOMPARE(hook.mMethods.size(), 1);
    answer(2);
    run();
    QCOMPARE(hook.mMethods, QByteArrayList({"POST", "PATCH"}));
    QCOMPARE(hook.mPaths.last(), Secret.toLatin1() + "/messages/777");
    QCOMPARE(BoardContent(hook.mBodies.last()), QStringLiteral("One \u00b7 q2dm1 \u00b7 2/8: P0, P1 (2)"));
    for (const char* file : {"state.db", "state.db-wal"}) {
        const QByteArray bytes = ReadBytes(rig.Path(file));
        QVERIFY(!bytes.contains("SECRET") && !bytes.contains("webhooks"));
    }
    QVERIFY(ReadBytes(rig.Path("state.db")).contains("777"));

    // Without a store the id lasts for the run: a new run posts anew.
    settings.State.clear();
    rig.session.SetSettings(settings);
    run();
    QCOMPARE(hook.mMethods.last(), QByteArray("POST"));
    ShowArrived(hook);
}

void TestNotify::boardIdFromAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("edit"); // the path of the next update, or empty for none
    QTest::newRow("an id as text") << R"(200 body={"id":"1234567890123456789"})" << QByteArray("/messages/1234567890123456789");
    QTest::newRow("an id as a number") << R"(200 body={"id":42})" << QByteArray("/messages/42");
    QTest::newRow("a path for an id") << R"(200 body={"id":"../../../x"})" << QByteArray();
    QTest::newRow("a query for an id") << R"(200 body={"id":"1?wait=false"})" << QByteArray();
    QTest::newRow("no body") << "204" << QByteArray();
    QTest::newRow("not JSON") << "200 body=<html>" << QByteArray();
}

// The id that the chat's answer gives goes into the edit's address only
// when it cannot change the path; an answer without one stops the status
// message, told once, rather than post a new one at every change.
void TestNotify::boardIdFromAnswer()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, edit);
    THookServer hook;
    hook.SetAnswers({answer});
    TBoardRig rig(hook);
    QSignalSpy log(&rig.notifier, &TNotifier::LogLine);
    rig.Cycle(QStringLiteral("1/8/a"));
    QCOMPARE(rig.notifier.WaitForDeliveries(5000), 0);
    // Each update delivered (or given up) before the next: one waiting
    // would give way to the newer.
    int givenUp = 0;
    for (const QString& cycle : {QStringLiteral("2/8/a"), QStringLiteral("3/8/a")}) {
        rig.Cycle(cycle);
        givenUp += rig.notifier.WaitForDeliveries(5000);
    }
    QCOMPARE(givenUp, edit.isEmpty() ? 2 : 0);
    if (edit.isEmpty()) {
        QCOMPARE(hook.mMethods, QByteArrayList({"POST"}));
        QCOMPARE(Texts(log), QStringList({QStringLiteral("Status message not kept: 127.0.0.1:%1 answered its post "
                                                         "without a message id; no more are posted until the "
                                                         "settings are read again")
                                              .arg(hook.Port())}));
        QCOMPARE(rig.notifier.Counts().Dropped, quint64(2));
    } else {
        QCOMPARE(hook.mMethods, QByteArrayList({"POST", "PATCH", "PATCH"}));
        QCOMPARE(hook.mPaths.last(), Secret.toLatin1() + edit);
        QCOMPARE(log.count(), 0);
    }
}

void TestNotify::boardText_data()
{
    QTest::addColumn<QStringList>("cycles"); // one server each
    QTest::addColumn<QString>("servers");
    QTest::addColumn<QString>("counts"); // {online} {offline} {total} {players}

    QTest::newRow("players first, the most first, then up, then down")
        << QStringList{"-", "0/8/a", "3/8/b", "5/16/c", "3/8/d"}
        << "S3 \u00b7 c \u00b7 5/16\nS2 \u00b7 b \u00b7 3/8\nS4 \u00b7 d \u00b7 3/8\nS1 \u00b7 a \u00b7 0/8\n"
           "S0 \u00b7 not answering"
        << "4 1 5 11";
    QTest::newRow("no servers") << QStringList{} << "-" << "0 0 0 0";
}

// The list of the status message and its totals.
void TestNotify::boardText()
{
    QFETCH(QStringList, cycles);
    QFETCH(QString, servers);
    QFETCH(QString, counts);
    std::vector<TBoardServer> shown;
    const TPageSettings pages = TPageSettings::From(TSettings());
    for (qsizetype i = 0; i < cycles.size(); ++i) {
        TServerList list = Servers(cycles.at(i));
        list.front()->mName = QStringLiteral("S%1").arg(i);
        shown.push_back(BoardServer(pages, *list.front(), int(i) + 1, StartTime));
    }
    QCOMPARE(BoardText(QStringLiteral("{servers}"), false, shown, StartTime), servers);
    QCOMPARE(BoardText(QStringLiteral("{online} {offline} {total} {players} {nosuch}"), false, shown, StartTime),
             counts + QStringLiteral(" {nosuch}"));
    QCOMPARE(BoardText(QStringLiteral("{time}"), false, shown, StartTime, true), QString());
}

void TestNotify::boardWithinLimits_data()
{
    QTest::addColumn<int>("servers");
    QTest::addColumn<int>("players");
    QTest::newRow("one server, 64 hostile players") << 1 << 64;
    QTest::newRow("40 servers, 64 hostile players each") << 40 << 64;
    QTest::newRow("300 servers, nobody on") << 300 << 0;
}

// The example status message, for servers whose names are 1000 hostile
// characters and whose players are as hostile, is an embed within the
// chat's limits: valid JSON, no mention parsed, no control or override
// left, the busiest server first, what does not fit told as a count.
void TestNotify::boardWithinLimits()
{
    QFETCH(int, servers);
    QFETCH(int, players);
    const QString path = qEnvironmentVariable("VEXMOOR_EXAMPLES") + QStringLiteral("/chat-board.json");
    const QString text = QString::fromUtf8(ReadBytes(path));
    QVERIFY(!text.isEmpty());
    const QString hostile = QStringLiteral("@everyone \"}], \\ \u2028\u202E\x1b[31m\r\n<b>&amp;</b> ");
    const TPageSettings pages = TPageSettings::From(TSettings());
    std::vector<TBoardServer> shown;
    for (int i = 0; i < servers; ++i) {
        TServerList list = Servers(QStringLiteral("%1/64/q2dm1").arg(i == 1 ? players : players / 2));
        TServer& server = *list.front();
        server.mName = (QString::number(i) + hostile.repeated(1000 / hostile.size() + 1)).left(1000);
        server.mMap = hostile.repeated(20);
        for (int p = 0; p < server.mPlays; ++p)
            server.mList << TPlayer{QStringLiteral("%1%2").arg(p).arg(hostile.repeated(30)), p, 10};
        shown.push_back(BoardServer(pages, server, i + 1, StartTime));
    }
    const QByteArray body = BoardText(text, true, shown, StartTime).toUtf8();
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, body.constData());
    const QString forbidden = ForbiddenCharIn(root);
    QVERIFY2(forbidden.isEmpty(), qPrintable(forbidden));
    QCOMPARE(root.value("allowed_mentions").toObject(), QJsonObject({{"parse", QJsonArray()}}));
    QVERIFY(root.value("content").toString().size() <= 2000);
    const QJsonArray embeds = root.value("embeds").toArray();
    QCOMPARE(embeds.size(), 1);
    const QJsonObject embed = embeds.at(0).toObject();
    const QString title = embed.value("title").toString();
    const QString description = embed.value("description").toString();
    const QString footer = embed.value("footer").toObject().value("text").toString();
    QCOMPARE(title, QStringLiteral("%1 of %1 servers up, %2 players on")
                        .arg(servers)
                        .arg(servers == 1 ? players / 2 : players + (servers - 1) * (players / 2)));
    QVERIFY2(footer.startsWith(QStringLiteral("Last change 20")) &&
                 footer.contains(QRegularExpression(QStringLiteral(" UTC([+-][0-9]{2}:[0-9]{2})?$"))),
             qPrintable(footer));
    QVERIFY(!body.contains("{servers}") && !body.contains("{time}"));
    const QStringList lines = description.split(u'\n');
    QVERIFY(!description.contains(u'\u2028') && !description.contains(u'\t'));
    if (players > 0)
        QVERIFY2(lines.first().startsWith(servers == 1 ? QStringLiteral("0@everyone") : QStringLiteral("1@everyone")),
                 qPrintable(lines.first()));
    for (const QString& line : lines)
        QVERIFY2(line.size() <= BoardNameChars + BoardMapChars + BoardPlayersChars + 20, qPrintable(line));
    if (servers >= 40)
        QVERIFY2(lines.last().startsWith(QStringLiteral("\u2026 and ")) && lines.last().endsWith(QStringLiteral(" more")),
                 qPrintable(lines.last()));
    else
        QCOMPARE(lines.size(), servers);
    // The chat's limits: title 256, description 4096, footer 2048, fields
    // at most 25 of at most 1024, all text of the embeds 6000.
    QVERIFY(title.size() <= 256);
    QVERIFY2(description.size() <= 4096, qPrintable(QString::number(description.size())));
    QVERIFY(footer.size() <= 2048);
    const QJsonArray fields = embed.value("fields").toArray();
    QVERIFY(fields.size() <= 25);
    qsizetype total = title.size() + description.size() + footer.size();
    for (const QJsonValue& field : fields) {
        QVERIFY(field.toObject().value("value").toString().size() <= 1024);
        total += field.toObject().value("name").toString().size() + field.toObject().value("value").toString().size();
    }
    QVERIFY2(total <= 6000, qPrintable(QString::number(total)));
    qInfo("%d servers: description %lld characters, %lld lines, all embeds %lld", servers,
          qlonglong(description.size()), qlonglong(lines.size()), qlonglong(total));
}

QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
