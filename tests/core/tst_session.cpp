#include "session/Session.h"
#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "Rigs.h"
#include "TestFiles.h"

#include <QDir>
#include <QUdpSocket>
#include <QtTest>

#include <stdexcept>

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
        QVERIFY(session.IsPolling());
    }
};

QString Line(const TFakeQ2Server& fake)
{
    return QStringLiteral("127.0.0.1:%1").arg(fake.Port());
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void cycleAndSummary();
    void changesTakeEffectAtNextUse();
    void stopMidCycle();
    void startFailures();
    void loadAndSave();
    void countryDatabase();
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
    QUdpSocket* socket = rig.session.Poller().findChild<QUdpSocket*>();
    QVERIFY(socket);
    emit socket->errorOccurred(QAbstractSocket::NetworkError);
    QTRY_COMPARE(rig.log.count(), 1);
    QTest::qWait(20);
    QCOMPARE(stop.count(), 0);
    rig.Change().Error = true;
    emit socket->errorOccurred(QAbstractSocket::NetworkError);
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
    QVERIFY(!rig.session.IsPolling());
    QVERIFY(!rig.session.InCycle());
    QCOMPARE(rig.ended.count(), 1);
    QCOMPARE(rig.summaries.count(), 0);
    QCOMPARE(rig.Pages(), QStringList());
    QCOMPARE(rig.panel0.last().at(0).toString(), QStringLiteral("Idle"));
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

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
