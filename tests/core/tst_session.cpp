#include "session/Session.h"
#include "pages/PageSettings.h"
#include "poll/DatagramPort.h"
#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "Rigs.h"
#include "TestFiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <stdexcept>

#include <unistd.h>

namespace {

// The shared session rig with templates and pages in its folder and spies
// on what the session reports.
struct TRig : TSessionRig
{
    QSignalSpy panel0{&session, &TSession::Panel0Changed};
    QSignalSpy started{&session, &TSession::CycleStarted};
    QSignalSpy ended{&session, &TSession::CycleEnded};
    QSignalSpy summaries{&session, &TSession::CycleSummary};
    QSignalSpy log{&session, &TSession::LogLine};
    QSignalSpy errors{&session, &TSession::GeneralError};

    TRig()
    {
        WriteBytes(Path("item.tpl"), "{id} {host} {stat}");
        WriteBytes(Path("main.tpl"), "[{embed}]");
        WriteBytes(Path("page.tpl"), "page {id}: {name}");
        TSettings settings;
        settings.ItemIn = Path("item.tpl");
        settings.MainIn = Path("main.tpl");
        settings.PageIn = Path("page.tpl");
        settings.MainOut = Path("servers.html");
        settings.PageOut = Path("{id}.html");
        settings.Port = 1; // replaced by each test before a start
        session.SetSettings(settings);
    }
    TSettings& Change() { return session.Settings(); }
    QStringList Pages() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("*.html")}, QDir::Files | QDir::Hidden, QDir::Name);
    }
    void Start(const QStringList& servers)
    {
        TSettings settings = session.Settings();
        settings.Server = servers;
        settings.Port = FreeLoopbackPort();
        session.SetSettings(settings);
        QCOMPARE(session.Start(), TPoller::TStartResult::Started);
        session.WaitForOutput();
        QVERIFY(session.IsPolling());
    }
};

QString Line(const TFakeQ2Server& fake)
{
    return QStringLiteral("127.0.0.1:%1").arg(fake.Port());
}

// Ticks a second at a time until a cycle has ended (with its summary) or a
// tick failed; between cycles the clock jumps over the interval. Each tick
// leaves the loopback replies a moment to arrive. False when neither came.
bool RunCycle(TRig& rig, QString* failure = nullptr)
{
    const qsizetype before = rig.summaries.count();
    const qsizetype errorsBefore = rig.errors.count();
    for (int tick = 0; tick < 400; ++tick) {
        if (!rig.session.InCycle())
            rig.now = rig.now.addSecs(qint64(rig.session.Settings().Ping) * 60);
        try {
            rig.Tick();
        } catch (const std::exception& error) {
            if (failure)
                *failure = QString::fromUtf8(error.what());
            return true;
        }
        // Pages that failed on their own thread are told as a tick's
        // failure is.
        if (rig.errors.count() > errorsBefore) {
            if (failure)
                *failure = rig.errors.last().at(0).toString();
            return true;
        }
        QTest::qWait(5);
        if (rig.summaries.count() > before)
            return true;
    }
    return false;
}

QStringList Logged(const QSignalSpy& log)
{
    QStringList lines;
    for (const QList<QVariant>& call : log)
        lines << call.at(0).toString();
    return lines;
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void summaryCounts_data();
    void summaryCounts();
    void cycleAndSummary();
    void changesTakeEffectAtNextUse();
    void stopMidCycle();
    void pagesOnTheirOwnThread();
    void stopWhilePagesAreWritten();
    void pagesWhileTheCycleRuns();
    void startFailures();
    void loadAndSave();
    void countryDatabase();
    void charsetAndFeed();
    void failuresAreTold();
    void templateNotRead_data();
    void templateNotRead();
    void relativeNamesFromTheSettingsFolder();
    void unknownType_data();
    void unknownType();
    void samePageFile();
    void unwritableFolder();
};

// One answering and one silent server: the pages are written from the
// session's own settings and the summary counts what the cycle saw.
void TestSession::cycleAndSummary()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake One\maxclients\8)",
                                                   {R"(3 20 "A")", R"(5 40 "B")"}));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    rig.Start({Line(online), Line(silent)});

    rig.Tick(); // the first tick after a start begins the cycle
    QCOMPARE(rig.started.count(), 1);
    QTRY_COMPARE(rig.session.Poller().ServerList().front()->mStage, stageDone);
    rig.Tick(); // on to the silent server
    rig.Tick(); // its ping
    QTRY_COMPARE(silent.PingCount(), 1);
    rig.now = rig.now.addSecs(30);
    rig.Tick(); // its time-out ends the cycle
    QCOMPARE(rig.ended.count(), 1);
    QCOMPARE(rig.summaries.count(), 1);

    const auto summary = rig.summaries.first().at(0).value<TCycleSummary>();
    QCOMPARE(summary.Servers, 2);
    QCOMPARE(summary.Online, 1);
    QCOMPARE(summary.Offline, 1);
    QCOMPARE(summary.BadHost, 0);
    QCOMPARE(summary.Players, qint64(2));
    QVERIFY(summary.PageMs >= 0);
    QCOMPARE(summary.PagesWritten, 3);
    QCOMPARE(summary.PagesFailed, 0);
    QCOMPARE(SummaryText(summary),
             QStringLiteral("2 servers, 1 online, 1 offline, 0 bad host, 2 players, 3 pages written in %1 ms")
                 .arg(summary.PageMs));

    QCOMPARE(ReadBytes(rig.Path("servers.html")),
             QStringLiteral("[1 127.0.0.1:%1 Online\r\n2 127.0.0.1:%2 Offline]")
                 .arg(online.Port())
                 .arg(silent.Port())
                 .toUtf8());
    QCOMPARE(ReadBytes(rig.Path("1.html")), QByteArray("page 1: Fake One"));
    QCOMPARE(rig.session.Poller().Work(), -1);
    QVERIFY(!rig.session.InCycle());
}

// The poll cycle reads the settings value when it needs it: the interval at
// the next tick, the page settings at the end of the cycle, the "Error"
// setting at a listener error.
void TestSession::changesTakeEffectAtNextUse()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {}));
    rig.Start({Line(fake)});

    rig.Tick();
    QTRY_COMPARE(rig.session.Poller().ServerList().front()->mStage, stageDone);
    // Changed in the middle of the cycle: the pages of this cycle follow it.
    rig.Change().MainOut = rig.Path("renamed.html");
    rig.Tick();
    QCOMPARE(rig.summaries.count(), 1);
    QCOMPARE(rig.Pages(), QStringList({"1.html", "renamed.html"}));

    // The countdown after the cycle follows the interval as it is now.
    rig.Tick();
    QCOMPARE(rig.panel0.last().at(0).toString(), QStringLiteral("Next: 299 sec"));
    rig.Change().Ping = 10;
    rig.Tick();
    QCOMPARE(rig.panel0.last().at(0).toString(), QStringLiteral("Next: 598 sec"));

    // A listener error asks for a stop only while "Error" is set.
    QSignalSpy stop(&rig.session, &TSession::StopRequested);
    TDatagramPort* socket = rig.session.Poller().findChild<TDatagramPort*>();
    QVERIFY(socket);
    emit socket->Failed(QStringLiteral("Network is down"));
    QTRY_COMPARE(rig.log.count(), 1);
    QTest::qWait(20);
    QCOMPARE(stop.count(), 0);
    rig.Change().Error = true;
    emit socket->Failed(QStringLiteral("Network is down"));
    QTRY_COMPARE(stop.count(), 1);
    QVERIFY(rig.log.last().at(0).toString().startsWith(QStringLiteral("Server error: ")));
}

// A stop in the middle of a cycle writes no page and gives no summary.
void TestSession::stopMidCycle()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    rig.Start({Line(silent)});
    rig.Tick();
    QTRY_COMPARE(silent.PingCount(), 1);
    QVERIFY(rig.session.InCycle());

    rig.session.Stop();
    rig.session.WaitForOutput();
    QVERIFY(!rig.session.IsPolling());
    QVERIFY(!rig.session.InCycle());
    QCOMPARE(rig.ended.count(), 1);
    QCOMPARE(rig.summaries.count(), 0);
    QCOMPARE(rig.Pages(), QStringList());
    QCOMPARE(rig.panel0.last().at(0).toString(), QStringLiteral("Idle"));
}

// Ends a one-server cycle whose server is silent with the tick after its
// time-out, without waiting for the pages that tick hands over.
void EndSilentCycle(TRig& rig, const TFakeQ2Server& silent)
{
    rig.Tick();
    QTRY_COMPARE(silent.PingCount(), 1);
    rig.now = rig.now.addSecs(30);
    rig.session.Poller().WorkTimerTimer();
}

// The pages are written on their own thread while the event loop runs on:
// until they are, the cycle stays open (the page settings locked), the
// ticks start nothing, and its end comes through the event loop with the
// countdown running from the moment the rows were made.
void TestSession::pagesOnTheirOwnThread()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    rig.Start({Line(silent)});
    EndSilentCycle(rig, silent);
    QVERIFY(rig.session.BuildingPages());
    QVERIFY(rig.session.InCycle());
    QCOMPARE(rig.ended.count(), 0);
    QCOMPARE(rig.summaries.count(), 0);
    const QDateTime rowsMade = rig.now;
    rig.session.Poller().WorkTimerTimer();
    rig.session.Poller().CheckDeadlines();
    QCOMPARE(rig.started.count(), 1);

    QTRY_COMPARE(rig.summaries.count(), 1);
    QCOMPARE(rig.ended.count(), 1);
    QVERIFY(!rig.session.BuildingPages());
    QVERIFY(!rig.session.InCycle());
    QCOMPARE(rig.session.Poller().Last(), rowsMade);
    QCOMPARE(ReadBytes(rig.Path("servers.html")),
             QStringLiteral("[1 127.0.0.1:%1 Offline]").arg(silent.Port()).toUtf8());
    QCOMPARE(rig.session.Poller().ServerList().front()->mStatus, statusNone);
}

// A stop while the pages are written waits for the file being written and
// begins no other: no page is left half written, the cycle has no summary,
// and the next start runs as always.
void TestSession::stopWhilePagesAreWritten()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    // Pages big enough that writing them takes a while.
    const QByteArray filler(1 << 20, 'x');
    WriteBytes(rig.Path("page.tpl"), "page {id}: " + filler);
    QList<TFakeQ2Server*> fakes;
    QStringList lines;
    for (int i = 0; i < 8; ++i) {
        fakes << new TFakeQ2Server;
        fakes.last()->SetAnswerPing(false);
        lines << Line(*fakes.last());
    }
    const auto cleanup = qScopeGuard([&fakes] { qDeleteAll(fakes); });
    rig.Change().Parallel = 8;
    // Starts and pings them all; their time-out hands the pages over.
    const auto runToThePages = [&](int pings) {
        rig.Start(lines);
        rig.Tick();
        for (const TFakeQ2Server* fake : std::as_const(fakes))
            QTRY_COMPARE(fake->PingCount(), pings);
        rig.now = rig.now.addSecs(30);
        rig.session.Poller().CheckDeadlines();
    };
    runToThePages(1);
    QVERIFY(rig.session.BuildingPages());

    rig.session.Stop();
    rig.session.WaitForOutput();
    QVERIFY(!rig.session.BuildingPages());
    QVERIFY(!rig.session.InCycle());
    QCoreApplication::processEvents(); // an end already on its way does nothing
    QCOMPARE(rig.summaries.count(), 0);
    QCOMPARE(rig.ended.count(), 1);
    const QStringList files = QDir(rig.dir.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& file : files) {
        if (!file.endsWith(QLatin1String(".html")))
            QVERIFY2(file.endsWith(QLatin1String(".tpl")) || file == QLatin1String("Vexmoor.ini"), qPrintable(file));
        else if (file != QLatin1String("servers.html"))
            QCOMPARE(ReadBytes(rig.Path(file.toUtf8().constData())),
                     "page " + file.chopped(5).toUtf8() + ": " + filler);
    }

    runToThePages(2);
    QVERIFY(rig.session.BuildingPages());
    rig.session.WaitForOutput();
    QCOMPARE(rig.summaries.count(), 1);
    QCOMPARE(rig.Pages().size(), 9);
}

// The pages of servers whose turns have ended are written a few at a time
// while the cycle runs on: the same files, byte for byte, as when every
// page waits for the cycle's end, and a stop in between loses nothing.
void TestSession::pagesWhileTheCycleRuns()
{
    // Six servers that answer, then one that does not: the cycle waits for
    // its time-out while the first pages can already be written.
    QList<TFakeQ2Server*> fakes;
    QStringList lines;
    for (int i = 0; i < 7; ++i) {
        fakes << new TFakeQ2Server;
        if (i < 6) {
            const QByteArray info = QStringLiteral("\\hostname\\Fake %1\\maxclients\\8\\mapname\\q2dm%1").arg(i).toUtf8();
            QByteArrayList players;
            for (int player = 0; player < i; ++player)
                players << QStringLiteral("%1 20 \"P%1\"").arg(player).toUtf8();
            fakes.last()->SetPrintReply(TFakeQ2Server::PrintReply(info, players));
        } else {
            fakes.last()->SetAnswerPing(false);
        }
        lines << Line(*fakes.last());
    }
    const auto cleanup = qScopeGuard([&fakes] { qDeleteAll(fakes); });

    enum TEnd { Finished, Stopped };
    // The pages of one cycle, each file's name and bytes.
    const auto cycle = [&](int chunk, TEnd end, QMap<QString, QByteArray>* files) {
        TRig rig;
        QVERIFY(rig.dir.isValid());
        // Only what the replies tell: the moments differ from run to run.
        WriteBytes(rig.Path("item.tpl"), "{gray}|{id}|{name}|{map}|{plays}/{limit}|{page}");
        WriteBytes(rig.Path("page.tpl"), "{id} {name} {map} {stat} {who}");
        WriteBytes(rig.Path("main.tpl"), "{servers} {online} {players}\n{embed}");
        rig.Change().Parallel = 7;
        // The pages' thread reads the clock while the cycle runs.
        std::atomic<qint64> clockMs{rig.now.toMSecsSinceEpoch()};
        rig.session.SetClock([&clockMs] { return QDateTime::fromMSecsSinceEpoch(clockMs.load()); });
        rig.session.SetPageChunk(chunk);
        rig.Start(lines);
        clockMs += 1000;
        rig.session.Poller().WorkTimerTimer();
        const TServerList& servers = rig.session.Poller().ServerList();
        const auto answered = [&servers] {
            for (int i = 0; i < 6; ++i) {
                if (servers[size_t(i)]->mStage != stageDone)
                    return false;
            }
            return true;
        };
        for (int wait = 0; wait < 400 && !answered(); ++wait) {
            clockMs += 10;
            rig.session.Poller().CheckDeadlines();
            QTest::qWait(5);
        }
        QVERIFY(answered());
        QVERIFY(rig.session.InCycle());
        if (chunk > 0) {
            // Written before the cycle's end.
            QTRY_VERIFY(QFile::exists(rig.Path("6.html")));
        } else {
            QTest::qWait(20);
            QVERIFY(!QFile::exists(rig.Path("1.html")));
        }
        QVERIFY(!QFile::exists(rig.Path("servers.html")));
        if (end == Stopped) {
            rig.session.Stop();
            rig.session.WaitForOutput();
            QCOMPARE(rig.summaries.count(), 0);
        } else {
            clockMs += 30000;
            rig.session.Poller().CheckDeadlines();
            rig.session.WaitForOutput();
            QCOMPARE(rig.summaries.count(), 1);
            const auto summary = rig.summaries.first().at(0).value<TCycleSummary>();
            QCOMPARE(summary.PagesWritten, 8);
            QCOMPARE(summary.Players, qint64(15));
        }
        for (const QString& name : rig.Pages())
            files->insert(name, ReadBytes(rig.dir.filePath(name)));
    };
    QMap<QString, QByteArray> atTheEnd, whileRunning, stopped;
    cycle(0, Finished, &atTheEnd);
    cycle(2, Finished, &whileRunning);
    QCOMPARE(atTheEnd.size(), 8);
    QVERIFY(atTheEnd.value(QStringLiteral("servers.html")).startsWith("7 6 15\n class=\"gray\"|1|Fake 0|q2dm0|0/8|1.html\r\n|2|Fake 1|"));
    QCOMPARE(whileRunning, atTheEnd);

    // A stop with pages on their way: those written are whole.
    cycle(2, Stopped, &stopped);
    QVERIFY(!stopped.contains(QStringLiteral("servers.html")));
    for (auto page = stopped.cbegin(); page != stopped.cend(); ++page)
        QCOMPARE(page.value(), atTheEnd.value(page.key()));
}

void TestSession::startFailures()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TSettings settings = rig.session.Settings();
    settings.Server = {QStringLiteral("# only a comment")};
    rig.session.SetSettings(settings);
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::NoServers);
    QVERIFY(!rig.session.IsPolling());

    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(QHostAddress::LocalHost), 0));
    settings.Server = {QStringLiteral("127.0.0.1:27910")};
    settings.Port = holder.localPort();
    rig.session.SetSettings(settings);
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::ListenFailed);
    QVERIFY(!rig.session.IsPolling());
    QCOMPARE(rig.log.count(), 1);
    QVERIFY(rig.log.first().at(0).toString().startsWith(QStringLiteral("Listen error: ")));
}

// Load reads onto the design values and keeps the present value when the
// file is unusable; Save writes the value and never overwrites a broken file.
void TestSession::loadAndSave()
{
    TSessionRig rig;
    QVERIFY(rig.dir.isValid());
    const QString path = rig.Path("Vexmoor.ini");
    TSession& session = rig.session;
    QCOMPARE(session.SettingsPath(), path);
    QCOMPARE(session.DatabasePath(), rig.Path("GeoLite2-Country.mmdb"));
    QSignalSpy loaded(&session, &TSession::SettingsLoaded);

    QCOMPARE(session.Load(), QString()); // no file: the design values
    QVERIFY(session.Settings() == TSettings{});

    WriteBytes(path, "[Vexmoor]\r\nPing=7\r\n");
    TSettings changed;
    changed.Port = 1234;
    session.SetSettings(changed);
    QCOMPARE(session.Load(), QString());
    QCOMPARE(session.Settings().Ping, 7);
    QCOMPARE(session.Settings().Port, 29409); // a key the file lacks is its design value again
    QCOMPARE(loaded.count(), 2);

    session.SetValue(*FindSetting(QStringLiteral("Parallel")), 4);
    session.Save();
    TSettings read;
    QVERIFY(ReadSettings(path, read));
    QCOMPARE(read.Parallel, 4);
    QCOMPARE(read.Ping, 7);

    const QByteArray broken("[Vexmoor]\r\nPing=9\r\nOnline=\xFF\r\n");
    WriteBytes(path, broken);
    const QString error = session.Load();
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    QCOMPARE(session.Settings().Ping, 7);
    QCOMPARE(loaded.count(), 2);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, session.Save());
    QCOMPARE(ReadBytes(path), broken);
}

// No database is no error; a file that is not one names itself and leaves
// lookups off.
void TestSession::countryDatabase()
{
    TSessionRig rig;
    QVERIFY(rig.dir.isValid());
    TSession& session = rig.session;
    QString error;
    QVERIFY(!session.OpenCountryDb(&error));
    QVERIFY(error.isEmpty());
    QVERIFY(!session.CountryDbOpen());

    WriteBytes(session.DatabasePath(), "not a database");
    QVERIFY(!session.OpenCountryDb(&error));
    QVERIFY2(error.contains(QStringLiteral("GeoLite2-Country.mmdb")), qPrintable(error));
    QVERIFY(!session.CountryDbOpen());
    session.CloseCountryDb();
}

// A server that sends the game's own characters: under the default its
// names are the Windows-1252 text they always were and no feed is written;
// with Charset 1 and JsonOut set, the next cycle shows them as the game does
// and writes the feed, which holds what that cycle's pages show.
void TestSession::charsetAndFeed()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    WriteBytes(rig.Path("page.tpl"), "{name}|{list}");
    TFakeQ2Server fake;
    fake.SetPrintReply(
        TFakeQ2Server::PrintReply("\\hostname\\\xC4\xE5\xE1\xF4\xE8"
                                  "Bringer\\maxclients\\8",
                                  {"5 40 \"\xDB\xCB\xC6\xC3\xDDjoe\"", "3 20 \"x\x90y\x91\""}));
    TFakeQ2Server utf8;
    utf8.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\Zo\xC3\xAB", {"1 10 \"Zo\xC3\xAB\""}));
    rig.Start({Line(fake), Line(utf8)});

    const auto cycle = [&rig](int number) {
        if (number > 1)
            rig.now = rig.now.addSecs(301);
        rig.Tick(); // begins the cycle
        QTRY_COMPARE(rig.session.Poller().ServerList().front()->mStage, stageDone);
        rig.Tick(); // on to the second server
        rig.Tick();
        QTRY_COMPARE(rig.session.Poller().ServerList().back()->mStage, stageDone);
        rig.Tick(); // ends the cycle
        QTRY_COMPARE(rig.summaries.count(), number);
    };

    cycle(1);
    QCOMPARE(QString::fromUtf8(ReadBytes(rig.Path("1.html"))),
             QStringLiteral(
                 "\u00C4\u00E5\u00E1\u00F4\u00E8Bringer|\u00DB\u00CB\u00C6\u00C3\u00DDjoe: 5 / 40 ms\r\n"
                 "x\u0090y\u2018: 3 / 20 ms"));
    QCOMPARE(QString::fromUtf8(ReadBytes(rig.Path("2.html"))),
             QStringLiteral("Zo\u00C3\u00AB|Zo\u00C3\u00AB: 1 / 10 ms"));
    QCOMPARE(QDir(rig.dir.path())
                 .entryList({QStringLiteral("*.json"), QStringLiteral("*.txt"), QStringLiteral("*.bin")},
                            QDir::Files | QDir::Hidden),
             QStringList());

    rig.Change().Charset = 1;
    rig.Change().ClientList = QStringLiteral("clients.txt");
    rig.Change().JsonOut = QStringLiteral("feed.json");
    rig.Change().LightOut = QStringLiteral("light.json");
    // The series of a server listed before and of another program.
    QVERIFY(QDir(rig.dir.path()).mkpath(QStringLiteral("feed-series")));
    WriteBytes(rig.Path("feed-series/gone.example.org_27910.json"), "{}");
    WriteBytes(rig.Path("feed-series/notes.json"), "{}");
    const QString oldDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(rig.dir.path())); // a relative name, as Main out takes it
    cycle(2);
    QVERIFY(QDir::setCurrent(oldDir));
    QCOMPARE(QString::fromUtf8(ReadBytes(rig.Path("1.html"))),
             QStringLiteral("DeathBringer|[KFC]joe: 5 / 40 ms\r\nx[y]: 3 / 20 ms"));
    QCOMPARE(QString::fromUtf8(ReadBytes(rig.Path("2.html"))),
             QStringLiteral("Zo\u00EB|Zo\u00EB: 1 / 10 ms"));

    const QJsonObject feed = QJsonDocument::fromJson(ReadBytes(rig.Path("feed.json"))).object();
    const QJsonArray servers = feed.value("servers").toArray();
    QCOMPARE(servers.size(), 2);
    const QJsonObject first = servers.at(0).toObject();
    QCOMPARE(first.value("name").toString(), QStringLiteral("DeathBringer"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value("players").toInt(), 2);
    QCOMPARE(first.value("playerList").toArray().at(0).toArray().at(0).toString(), QStringLiteral("[KFC]joe"));
    // Each server's series lies where the feed names it, beside the feed.
    const QString series = first.value("series").toString();
    QCOMPARE(series, QStringLiteral("feed-series/127.0.0.1_%1.json").arg(fake.Port()));
    const QJsonObject seriesFile = QJsonDocument::fromJson(ReadBytes(rig.dir.filePath(series))).object();
    QCOMPARE(seriesFile.value("id").toString(), first.value("id").toString());
    QCOMPARE(seriesFile.value("day").toObject().value("players").toArray().last().toInt(), 2);
    // The series of a server no longer listed is gone, another's file stays.
    QStringList seriesFiles = {QStringLiteral("127.0.0.1_%1.json").arg(fake.Port()),
                               QStringLiteral("127.0.0.1_%1.json").arg(utf8.Port()), QStringLiteral("notes.json")};
    seriesFiles.sort();
    QCOMPARE(QDir(rig.Path("feed-series")).entryList(QDir::Files, QDir::Name), seriesFiles);
    QCOMPARE(servers.at(1).toObject().value("name").toString(), QStringLiteral("Zo\u00EB"));
    QCOMPARE(feed.value("totals").toObject().value("players").toInt(), 3);
    // The rows were finished at the cycle's own clock, which the feed shows.
    QCOMPARE(feed.value("generated").toString().left(19),
             rig.now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")));

    // The light feed of the same cycle, beside it: the same names and time,
    // and the poll interval in seconds.
    const QJsonObject light = QJsonDocument::fromJson(ReadBytes(rig.Path("light.json"))).object();
    QCOMPARE(light.value("generated").toString(), feed.value("generated").toString());
    QCOMPARE(light.value("interval").toInt(), rig.session.Settings().Ping * 60);
    QCOMPARE(light.value("servers").toArray().at(0).toObject().value("names").toArray().at(0).toString(),
             QStringLiteral("[KFC]joe"));
    QCOMPARE(light.value("servers").toArray().at(1).toObject().value("name").toString(),
             QStringLiteral("Zo\u00EB"));

    // The lists for game clients beside them: both servers that answered,
    // in list order, at the addresses the poll used.
    const QByteArray plain = ReadBytes(rig.Path("clients.txt"));
    QCOMPARE(plain,
             QStringLiteral("127.0.0.1:%1\n127.0.0.1:%2\n").arg(fake.Port()).arg(utf8.Port()).toLatin1());
    QByteArray binary;
    for (const quint16 port : {fake.Port(), utf8.Port()})
        binary += QByteArray("\x7F\0\0\x01", 4) + char(port >> 8) + char(port & 0xFF);
    QCOMPARE(ReadBytes(rig.Path("clients.bin")), binary);
    // Unchanged in the next cycle: not written again.
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-1);
    for (const char* name : {"clients.txt", "clients.bin"}) {
        QFile file(rig.Path(name));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    QVERIFY(QDir::setCurrent(rig.dir.path()));
    cycle(3);
    QVERIFY(QDir::setCurrent(oldDir));
    for (const char* name : {"clients.txt", "clients.bin"})
        QCOMPARE(QFileInfo(rig.Path(name)).lastModified().toUTC().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    QCOMPARE(ReadBytes(rig.Path("clients.txt")), plain);
}

// Every failure reaches the log once: pages that cannot be written, a
// template that names no file, and servers whose state changes (at the
// first cycle, those that do not answer), never a line for every silent
// server at every cycle.
void TestSession::failuresAreTold()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\One)", {}));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    silent.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Two)", {}));
    rig.Change().PageOut = rig.Path("missing/{id}.html");
    // A path in a server line is no host: a bad host, never looked up.
    rig.Start({Line(online), Line(silent), QStringLiteral("../x")});

    QVERIFY(RunCycle(rig));
    const QString noFolder = QDir::toNativeSeparators(rig.Path("missing"));
    QCOMPARE(Logged(rig.log),
             (QStringList{QStringLiteral("Server does not answer: ") + Line(silent),
                          QStringLiteral("Host not found: ../x:27910"),
                          QStringLiteral("Write error: %1/1.html: No such file or directory (and 2 more files)")
                              .arg(noFolder)}));
    auto summary = rig.summaries.last().at(0).value<TCycleSummary>();
    QCOMPARE(summary.PagesWritten, 1);
    QCOMPARE(summary.PagesFailed, 3);
    QVERIFY(!SummaryText(summary).contains(QStringLiteral("pages written")));
    QVERIFY2(SummaryText(summary).endsWith(QStringLiteral("pages: 1 written, 3 failed, 0 templates missing, in %1 ms").arg(summary.PageMs)),
             qPrintable(SummaryText(summary)));
    QVERIFY(QFile::exists(rig.Path("servers.html")));

    // The same states again: no line for them. A Main in that names no file
    // is told once in the cycle; the server pages are still written.
    rig.log.clear();
    rig.Change().PageOut = rig.Path("{id}.html");
    rig.Change().MainIn = QStringLiteral("mian.tpl");
    QVERIFY(RunCycle(rig));
    QCOMPARE(Logged(rig.log), QStringList{QStringLiteral("Template not found: Main in mian.tpl")});
    summary = rig.summaries.last().at(0).value<TCycleSummary>();
    QCOMPARE(summary.TemplatesMissing, 1);
    QCOMPARE(summary.PagesWritten, 3);
    QCOMPARE(rig.Pages(), QStringList({"1.html", "2.html", "3.html", "servers.html"}));

    // One stops answering; the other answers for the first time.
    rig.log.clear();
    rig.Change().MainIn = rig.Path("main.tpl");
    online.SetAnswerPing(false);
    silent.SetAnswerPing(true);
    QVERIFY(RunCycle(rig));
    QCOMPARE(Logged(rig.log), (QStringList{QStringLiteral("Server does not answer: ") + Line(online),
                                           QStringLiteral("Server answers: ") + Line(silent)}));

    // Only one that had answered before it stopped answers "again".
    rig.log.clear();
    online.SetAnswerPing(true);
    QVERIFY(RunCycle(rig));
    QCOMPARE(Logged(rig.log), QStringList{QStringLiteral("Server answers again: ") + Line(online)});
}

void TestSession::templateNotRead_data()
{
    QTest::addColumn<QString>("broken"); // the template file made unusable
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("pages"); // written in the cycle
    QTest::addColumn<int>("chunk");         // servers whose pages are written while the cycle runs

    const QStringList both{"1.html", "2.html"};
    QTest::newRow("main, not UTF-8") << "main.tpl" << "bytes" << "Main in" << both << 0;
    QTest::newRow("page, not UTF-8") << "page.tpl" << "bytes" << "Page in" << QStringList{"servers.html"} << 0;
    QTest::newRow("item, not UTF-8") << "item.tpl" << "bytes" << "Item in" << both << 0;
    QTest::newRow("main, unreadable") << "main.tpl" << "mode" << "Main in" << both << 0;
    // The pages written while the cycle runs read the templates for the
    // whole cycle: still one line, and the same pages.
    QTest::newRow("page, not UTF-8, pages during the cycle")
        << "page.tpl" << "bytes" << "Page in" << QStringList{"servers.html"} << 1;
    QTest::newRow("main, unreadable, pages during the cycle") << "main.tpl" << "mode" << "Main in" << both << 1;
}

// A template that is not UTF-8, or cannot be read, is told once in the
// cycle as a missing one is, and the rest of the cycle goes on: the other
// pages are written and the cycle ends. Mended, it is used at the next one.
void TestSession::templateNotRead()
{
    QFETCH(QString, broken);
    QFETCH(QString, how);
    QFETCH(QString, label);
    QFETCH(QStringList, pages);
    QFETCH(int, chunk);

    if (how == "mode" && RunningAsRoot())
        QSKIP("root may read any file");
    TRig rig;
    QVERIFY(rig.dir.isValid());
    rig.session.SetPageChunk(chunk);
    TFakeQ2Server first;
    first.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\One)", {}));
    TFakeQ2Server last;
    last.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Two)", {}));
    const QString path = rig.dir.filePath(broken);
    const QByteArray good = ReadBytes(path);
    if (how == "bytes")
        WriteBytes(path, good + " \xFF");
    else
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    rig.Start({Line(first), Line(last)});

    QString failure;
    QVERIFY(RunCycle(rig, &failure));
    QCOMPARE(failure, QString());
    QCOMPARE(rig.summaries.count(), 1);
    QVERIFY(!rig.session.InCycle());
    const QStringList logged = Logged(rig.log);
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.first().startsWith(QStringLiteral("Template not read: %1: ").arg(label)), qPrintable(logged.first()));
    QVERIFY2(logged.first().contains(path), qPrintable(logged.first()));
    QCOMPARE(rig.summaries.last().at(0).value<TCycleSummary>().TemplatesMissing, 1);
    QCOMPARE(rig.Pages(), pages);

    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    WriteBytes(path, good);
    QVERIFY(RunCycle(rig, &failure));
    QCOMPARE(failure, QString());
    QCOMPARE(Logged(rig.log).size(), 1);
    QCOMPARE(rig.summaries.last().at(0).value<TCycleSummary>().TemplatesMissing, 0);
    QCOMPARE(rig.Pages(), QStringList({"1.html", "2.html", "servers.html"}));
    QCOMPARE(first.PingCount(), 2);
    QCOMPARE(last.PingCount(), 2);
}

// Relative template and page names are taken from the settings file's
// folder, whatever the working directory.
void TestSession::relativeNamesFromTheSettingsFolder()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    QVERIFY(QDir(rig.dir.path()).mkdir(QStringLiteral("pages")));
    QVERIFY(QDir::current() != QDir(rig.dir.path()));
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\One)", {}));
    rig.Change().ItemIn = QStringLiteral("item.tpl");
    rig.Change().MainIn = QStringLiteral("main.tpl");
    rig.Change().PageIn = QStringLiteral("page.tpl");
    rig.Change().MainOut = QStringLiteral("pages\\servers.html");
    rig.Change().PageOut = QStringLiteral("pages/{id}.html");
    rig.Start({Line(fake)});
    QVERIFY(RunCycle(rig));
    QCOMPARE(Logged(rig.log), QStringList());
    QCOMPARE(ReadBytes(rig.Path("pages/servers.html")), QStringLiteral("[1 %1 Online]").arg(Line(fake)).toUtf8());
    QCOMPARE(ReadBytes(rig.Path("pages/1.html")), QByteArray("page 1: One"));
    QVERIFY(!QFile::exists(QStringLiteral("pages/servers.html")));
}

void TestSession::unknownType_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("told");
    QTest::addColumn<bool>("html");

    QTest::newRow("plain") << QByteArray("Type=0") << false << false;
    QTest::newRow("html") << QByteArray("Type=1") << false << true;
    QTest::newRow("none") << QByteArray("") << false << true;
    QTest::newRow("2") << QByteArray("Type=2") << true << true;
    QTest::newRow("-1") << QByteArray("Type=-1") << true << true;
}

// A Type outside the list is told at load, and the pages are escaped unless
// Plain was chosen.
void TestSession::unknownType()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, told);
    QFETCH(bool, html);

    TRig rig;
    QVERIFY(rig.dir.isValid());
    WriteBytes(rig.session.SettingsPath(), "[Vexmoor]\r\n" + line + "\r\n");
    QCOMPARE(rig.session.Load(), QString());
    QCOMPARE(rig.log.count(), told ? 1 : 0);
    if (told)
        QVERIFY2(rig.log.first().at(0).toString().contains(QStringLiteral("HTML escaping")),
                 qPrintable(rig.log.first().at(0).toString()));
    QCOMPARE(TPageSettings::From(rig.session.Settings()).Html(), html);
}

// Two listed servers whose pages would share a file are told at the start.
void TestSession::samePageFile()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    rig.Change().PageOut = rig.Path("{host}.html");
    rig.Start({QStringLiteral("127.0.0.2:27911"), QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.2_27911")});
    QCOMPARE(Logged(rig.log),
             QStringList{QStringLiteral("Same page file for 127.0.0.2:27911 and 127.0.0.2_27911:27910: %1 holds only the "
                                        "last one's page")
                             .arg(rig.Path("127.0.0.2_27911.html"))});
    rig.session.Stop();
    rig.session.WaitForOutput();
}

// A pages folder this user may not write: each page is a write error. A
// folder that allows no new file but whose pages are writable gets them
// written in place, told once a run. (Root may write anything: skipped.)
void TestSession::unwritableFolder()
{
    if (RunningAsRoot())
        QSKIP("root may write into any folder");
    TRig rig;
    QVERIFY(rig.dir.isValid());
    const QString pages = rig.Path("pages");
    QVERIFY(QDir(rig.dir.path()).mkdir(QStringLiteral("pages")));
    QVERIFY(QFile::setPermissions(pages, QFile::ReadOwner | QFile::ExeOwner));
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\One)", {}));
    rig.Change().PageOut = rig.Path("pages/{id}.html");
    rig.Change().MainOut = rig.Path("pages/servers.html");
    rig.Start({Line(fake)});
    QVERIFY(RunCycle(rig));
    QCOMPARE(Logged(rig.log),
             (QStringList{QStringLiteral("Write error: %1/1.html: Permission denied (and 1 more file)").arg(pages)}));
    QCOMPARE(rig.summaries.last().at(0).value<TCycleSummary>().PagesFailed, 2);

    // The pages exist and are writable, the folder still allows no new file.
    QVERIFY(QFile::setPermissions(pages, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    WriteBytes(pages + QStringLiteral("/1.html"), "old");
    WriteBytes(pages + QStringLiteral("/servers.html"), "old");
    QVERIFY(QFile::setPermissions(pages, QFile::ReadOwner | QFile::ExeOwner));
    rig.log.clear();
    QVERIFY(RunCycle(rig));
    QVERIFY(RunCycle(rig));
    const QStringList lines = Logged(rig.log);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("Pages are written in place")) && lines.first().contains(pages),
             qPrintable(lines.first()));
    QCOMPARE(ReadBytes(pages + QStringLiteral("/1.html")), QByteArray("page 1: One"));
    QVERIFY(QFile::setPermissions(pages, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestSession::summaryCounts_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("unchanged");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("pages");

    QTest::newRow("all written") << 4 << 0 << 0 << "4 pages written in 7 ms";
    QTest::newRow("some unchanged") << 1 << 3 << 0 << "1 pages written, 3 unchanged, in 7 ms";
    QTest::newRow("none written") << 0 << 4 << 0 << "0 pages written, 4 unchanged, in 7 ms";
    QTest::newRow("a failure") << 1 << 2 << 1 << "pages: 1 written, 1 failed, 0 templates missing, in 7 ms";
}

// The cycle's line tells the pages left as they were (their bytes did not
// change) apart from those written.
void TestSession::summaryCounts()
{
    QFETCH(int, written);
    QFETCH(int, unchanged);
    QFETCH(int, failed);
    QFETCH(QString, pages);

    TCycleSummary summary;
    summary.Servers = 3;
    summary.Online = 3;
    summary.Players = 5;
    summary.PagesWritten = written;
    summary.PagesUnchanged = unchanged;
    summary.PagesFailed = failed;
    summary.PageMs = 7;
    QCOMPARE(SummaryText(summary), QStringLiteral("3 servers, 3 online, 0 offline, 0 bad host, 5 players, ") + pages);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
