#include "session/Session.h"
#include "FakeMaster.h"
#include "FakeQ2Server.h"
#include "HookServer.h"
#include "LoopbackPort.h"
#include "NetNamespace.h"
#include "TestFiles.h"
#include "ToldCases.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace {

const QString Binary = QStringLiteral(VEXMOOR_HEADLESS_BINARY);

// A settings file with templates beside it and the pages in out/.
struct TSetup
{
    QTemporaryDir dir;
    QString ini = dir.filePath(QStringLiteral("Vexmoor.ini"));

    explicit TSetup(const QStringList& servers, int port = FreeLoopbackPort(),
                    const QString& out = QStringLiteral("out"))
    {
        QDir(dir.path()).mkdir(out);
        // No {last}, {year}, {ping} or {pong}: these differ from run to run.
        WriteBytes(dir.filePath(QStringLiteral("item.tpl")),
                   "<tr {gray}><td>{id}</td><td>{name}</td><td>{addr}:{port}</td><td>{stat}</td>"
                   "<td>{map}</td><td>{plays}/{limit}</td><td>{list}</td><td>{tops}</td></tr>");
        WriteBytes(dir.filePath(QStringLiteral("main.tpl")), "<table>\r\n{embed}\r\n</table>");
        WriteBytes(dir.filePath(QStringLiteral("page.tpl")), "<h1>{name} \xC3\xA9</h1>{listbr}{game} {ver}");
        const QString base = QDir::toNativeSeparators(dir.path() + u'/');
        QString text = QStringLiteral("[Vexmoor]\r\nPort=%1\r\nItemIn=%2item.tpl\r\nMainIn=%2main.tpl\r\n"
                                      "PageIn=%2page.tpl\r\nMainOut=%2%3/servers.html\r\n"
                                      "PageOut=%2%3/{id}.html\r\nServer=%4\r\n")
                           .arg(port)
                           .arg(base, out, EncodeList(servers));
        WriteBytes(ini, text.toUtf8());
    }
    // A settings file that lists one server on 127.0.0.1.
    explicit TSetup(const TFakeQ2Server& server, int port = FreeLoopbackPort())
        : TSetup({QStringLiteral("127.0.0.1:%1").arg(server.Port())}, port)
    {
    }
    QString Out(const QString& out = QStringLiteral("out")) const { return dir.filePath(out); }
};

// A fake server that answers as "X", with no players.
struct TFakeX : TFakeQ2Server
{
    TFakeX() { SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {})); }
};

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name);
}

// Runs the program to its end while this process's event loop keeps the
// fake servers answering.
struct TRun
{
    QProcess process;
    QByteArray out, err;

    void Start(const QStringList& arguments)
    {
        process.start(Binary, arguments);
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    }
    bool Finish(int ms = 20000)
    {
        QSignalSpy finished(&process, &QProcess::finished);
        if (process.state() != QProcess::NotRunning && !finished.wait(ms))
            return false;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return true;
    }
    // Waits until stderr holds text, reading as it comes.
    bool WaitForError(const QByteArray& text, int ms = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!err.contains(text)) {
            if (timer.elapsed() > ms || process.state() == QProcess::NotRunning)
                return err.contains(text);
            process.waitForReadyRead(50);
            QCoreApplication::processEvents();
            err += process.readAllStandardError();
        }
        return true;
    }
    // Runs the program to its end: the exit code, -1 when it did not end
    // in time (it is killed), -2 when it crashed.
    int Run(const QStringList& arguments)
    {
        Start(arguments);
        return End();
    }
    // Starts the program polling, as a service, on 127.0.0.1.
    void Poll(const TSetup& setup) { Start({"--config", setup.ini, "--bind", "127.0.0.1"}); }
    // Asks the program to stop (SIGTERM) and waits for it: as Run.
    int Terminate()
    {
        process.terminate();
        return End();
    }

private:
    int End()
    {
        if (!Finish()) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }
};

// Whether the process has a handler for the signal (its SigCgt mask).
bool Catches(pid_t pid, int number)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (number - 1)) & 1;
    }
    return false;
}

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT

private slots:
    void usage_data();
    void usage();
    void oncePagesAsTheCore();
    void sigtermMidCycle();
    void sighupReadsAgain();
    void brokenTemplateKeepsPolling();
    void failures_data();
    void failures();
    void storeAcrossRuns();
    void storeSurvivesKills();
    void onlyListedServers_data();
    void onlyListedServers();
    void onlyFoundServers_data();
    void onlyFoundServers();
    void relativeNamesFromTheSettingsFolder();
    void onceFailures_data();
    void onceFailures();
    void toldAtStart();
    void sighupKeepsTheListedServers_data();
    void sighupKeepsTheListedServers();
    void reloadOnAPortInUse();
    void earlySignals_data();
    void earlySignals();
    void bindReadsDecimal();
    void repeatedLinesFolded();
    void toldWhatIsNotTaken_data();
    void toldWhatIsNotTaken();
    void onceWaitsForItsNotification();
    void cronRunsTellChanges();
    void onceToldOfAMissingHookTemplate();
    void secondInstance_data();
    void secondInstance();
};

void TestHeadless::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("toStdout");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << true;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << false;
    QTest::newRow("single-dash long option") << QStringList{"-config", "x.ini"} << 2 << false;
    QTest::newRow("--config without a file") << QStringList{"--config"} << 2 << false;
    QTest::newRow("positional argument") << QStringList{"Vexmoor.ini"} << 2 << false;
    QTest::newRow("--bind with a name") << QStringList{"--bind", "localhost"} << 2 << false;
    QTest::newRow("--bind out of range") << QStringList{"--bind", "127.0.0.256"} << 2 << false;
    QTest::newRow("--bind IPv6") << QStringList{"--bind", "::1"} << 2 << false;
}

// --help prints the usage to stdout; a wrong option prints it to stderr
// with code 2, before anything else is read.
void TestHeadless::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(bool, toStdout);

    TRun run;
    QCOMPARE(run.Run(arguments), code);
    const QByteArray& usage = toStdout ? run.out : run.err;
    QVERIFY2(usage.contains("Usage: vexmoor-headless [--config FILE] [--once] [--bind ADDRESS]"), usage.constData());
    QCOMPARE((toStdout ? run.err : run.out), QByteArray());

    TRun version;
    QCOMPARE(version.Run({"--version"}), 0);
    QCOMPARE(version.out, QByteArray("vexmoor-headless 0.5.0.5\n"));
}

// --once polls every server once and writes, byte for byte, the pages that
// the core writes from the same settings file; it never writes the settings.
void TestHeadless::oncePagesAsTheCore()
{
    TFakeQ2Server first;
    first.SetPrintReply(TFakeQ2Server::PrintReply(
        R"(\hostname\Fake <One>\mapname\q2dm1\maxclients\8\gamename\baseq2\version\q2pro r1 Linux)",
        {R"(3 20 "Alice")", R"(5 40 "Bob")"}));
    TFakeQ2Server second;
    second.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Second\mapname\q2dm2)", {}));
    const QStringList servers = {QStringLiteral("127.0.0.1:%1").arg(first.Port()),
                                 QStringLiteral("127.0.0.1:%1").arg(second.Port())};
    TSetup setup(servers);
    QVERIFY(setup.dir.isValid());
    const QByteArray settingsBytes = ReadBytes(setup.ini);

    TRun run;
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
    QVERIFY2(run.err.contains("] Cycle done: 2 servers, 2 online, 0 offline, 0 bad host, 2 players, 3 pages written in "),
             run.err.constData());
    QCOMPARE(ReadBytes(setup.ini), settingsBytes);
    QCOMPARE(Entries(setup.Out()), QStringList({"1.html", "2.html", "servers.html"}));

    // The core, from the same file with the pages in a second folder.
    QVERIFY(QDir(setup.dir.path()).mkdir(QStringLiteral("core")));
    const QString coreIni = setup.dir.filePath(QStringLiteral("core.ini"));
    WriteBytes(coreIni, QByteArray(settingsBytes).replace("/out/", "/core/"));
    TSession session(coreIni);
    QCOMPARE(session.Load(), QString());
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    QSignalSpy summary(&session, &TSession::CycleSummary);
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();
    QVERIFY(summary.wait(15000));
    session.Stop();
    session.WaitForOutput();

    const QString coreOut = setup.dir.filePath(QStringLiteral("core"));
    QCOMPARE(Entries(coreOut), Entries(setup.Out()));
    for (const QString& name : Entries(coreOut)) {
        const QByteArray page = ReadBytes(setup.Out() + u'/' + name);
        QVERIFY2(page.contains("Fake &lt;One&gt;") || page.contains("Second"), page.constData());
        QCOMPARE(page, ReadBytes(coreOut + u'/' + name));
    }
}

// SIGTERM in the middle of a cycle stops as the Stop button does: exit 0,
// no page and no temporary file of the cycle.
void TestHeadless::sigtermMidCycle()
{
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    TSetup setup(silent);
    QVERIFY(setup.dir.isValid());

    TRun run;
    run.Poll(setup);
    QTRY_COMPARE_WITH_TIMEOUT(silent.PingCount(), 1, 15000);
    QCOMPARE(run.Terminate(), 0);
    QVERIFY2(run.err.contains("SIGTERM"), run.err.constData());
    QCOMPARE(Entries(setup.Out()), QStringList());
}

// SIGHUP between cycles reads the settings file again and says so; a file
// that has become unreadable keeps the old settings and polling goes on.
void TestHeadless::sighupReadsAgain()
{
    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());

    TRun run;
    run.Poll(setup);
    QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
    ::kill(pid_t(run.process.processId()), SIGHUP);
    QVERIFY2(run.WaitForError("Settings read again from"), run.err.constData());

    WriteBytes(setup.ini, "[Vexmoor]\r\nOnline=\xFF\r\n");
    ::kill(pid_t(run.process.processId()), SIGHUP);
    QVERIFY2(run.WaitForError("Settings not read again, the old ones stay:"), run.err.constData());
    QCOMPARE(run.process.state(), QProcess::Running);

    QCOMPARE(run.Terminate(), 0);
}

// A main template that is not UTF-8 is told as a missing one, and polling
// goes on: the server pages are written, the cycle ends.
void TestHeadless::brokenTemplateKeepsPolling()
{
    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.dir.filePath(QStringLiteral("main.tpl")), "\xFF not UTF-8");

    TRun run;
    run.Poll(setup);
    QVERIFY2(run.WaitForError("] Template not read: Main in: "), run.err.constData());
    QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
    QCOMPARE(run.process.state(), QProcess::Running);
    QCOMPARE(run.Terminate(), 0);
    QVERIFY2(!run.err.contains("General error: "), run.err.constData());
    QCOMPARE(Entries(setup.Out()), QStringList{"1.html"});
}

void TestHeadless::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("missing settings file") << "missing" << QByteArray("Cannot read the settings file ");
    QTest::newRow("settings not UTF-8") << "broken" << QByteArray("Vexmoor.ini");
    QTest::newRow("port in use") << "port" << QByteArray("] Listen error: ");
    QTest::newRow("no servers") << "none" << QByteArray("] No servers: ");
}

// Each failure to start is exit code 1 with a message naming its cause.
void TestHeadless::failures()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, message);

    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(QHostAddress::LocalHost), 0));
    TSetup setup({kind == "none" ? QStringLiteral("# none") : QStringLiteral("127.0.0.1:27910")},
                 kind == "port" ? holder.localPort() : FreeLoopbackPort());
    QVERIFY(setup.dir.isValid());
    QString ini = setup.ini;
    if (kind == "missing")
        ini = setup.dir.filePath(QStringLiteral("absent.ini"));
    if (kind == "broken")
        WriteBytes(ini, "[Vexmoor]\r\nOnline=\xFF\r\n");

    TRun run;
    QCOMPARE(run.Run({"--config", ini, "--bind", "127.0.0.1"}), 1);
    QVERIFY2(run.err.contains(message), run.err.constData());
    if (kind == "missing")
        QVERIFY2(run.err.contains(ini.toUtf8()), run.err.constData());
    QCOMPARE(Entries(setup.Out()), QStringList());
}

// With State, a second run goes on where the first stopped: its page shows
// both runs' history and its graph both polls. The store lies beside the
// settings file.
void TestHeadless::storeAcrossRuns()
{
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Kept\maxclients\8)", {R"(4 20 "Alice")"}));
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.dir.filePath(QStringLiteral("page.tpl")), "{histnum}|{tops}|{graph24h}");
    WriteBytes(setup.ini, ReadBytes(setup.ini) + "State=vexmoor.db\r\n");
    const QByteArray settingsBytes = ReadBytes(setup.ini);

    for (int run = 1; run <= 2; ++run) {
        TRun once;
        QCOMPARE(once.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
        QVERIFY2(!once.err.contains("Store"), once.err.constData());
    }
    QVERIFY(QFileInfo(setup.dir.filePath(QStringLiteral("vexmoor.db"))).isFile());
    QCOMPARE(ReadBytes(setup.ini), settingsBytes);
    const QByteArray page = ReadBytes(setup.Out() + QStringLiteral("/1.html"));
    QVERIFY2(page.startsWith("2|Alice: 4 / 20 ms|<svg"), page.constData());
    // One area of two steps: the first run's poll and the second's.
    const qsizetype area = page.indexOf("class=\"players\"");
    QVERIFY(area > 0);
    const QByteArray path = page.mid(area, page.indexOf("/>", area) - area);
    QCOMPARE(path.count('H'), 2);
}

// A program killed at any moment (starting, polling, writing the pages or
// the store) leaves a store that the next run opens cleanly and writes to.
void TestHeadless::storeSurvivesKills()
{
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Kept)", {R"(4 20 "Alice")", R"(2 20 "Bob")"}));
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.ini, ReadBytes(setup.ini) + "State=vexmoor.db\r\n");

    for (int kill = 0; kill < 16; ++kill) {
        TRun run;
        run.Poll(setup);
        // Spread over start-up, the first cycle (at the first or second
        // tick) and its writes.
        QTest::qWait(int(QRandomGenerator::global()->bounded(2200)));
        run.process.kill();
        QVERIFY(run.Finish());
        QVERIFY2(!run.err.contains("Store"), run.err.constData());
    }
    TRun once;
    QCOMPARE(once.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
    QVERIFY2(!once.err.contains("Store"), once.err.constData());
    QVERIFY2(once.err.contains("Cycle done:"), once.err.constData());
}

void TestHeadless::onlyListedServers_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("no [Vexmoor] section") << QByteArray("[Other]\r\nServer=127.0.0.1:1\r\n")
                                          << QByteArray("has no [Vexmoor] section");
    QTest::newRow("no Server key") << QByteArray("[Vexmoor]\r\nPing=5\r\n") << QByteArray("has no Server list");
    QTest::newRow("Server= empty") << QByteArray("[Vexmoor]\r\nServer=\r\n") << QByteArray("Server list of");
    QTest::newRow("empty file") << QByteArray() << QByteArray("has no [Vexmoor] section");
    QTest::newRow("Server= empty, master port off")
        << QByteArray("[Vexmoor]\r\nServer=\r\nMasterPort=0\r\nMasters=\r\n") << QByteArray("names no Masters or MasterPort");
    QTest::newRow("Server= empty, master port no number")
        << QByteArray("[Vexmoor]\r\nServer=\r\nMasterPort=on\r\n")
        << QByteArray("names no Masters or MasterPort");
}

// A file that lists no server of its own ends the program with 1 and says
// why; it never falls back to the built-in server line.
void TestHeadless::onlyListedServers()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("Vexmoor.ini"));
    WriteBytes(ini, file);
    TRun run;
    QCOMPARE(run.Run({"--config", ini, "--once", "--bind", "127.0.0.1"}), 1);
    QVERIFY2(run.err.contains(message) && run.err.contains(": nothing to poll"), run.err.constData());
    QVERIFY2(!run.err.contains("Polling"), run.err.constData());
    QCOMPARE(Entries(dir.path()), QStringList{"Vexmoor.ini"});
}

void TestHeadless::onlyFoundServers_data()
{
    QTest::addColumn<bool>("masters");
    QTest::addColumn<QByteArray>("summary");
    QTest::newRow("MasterPort only") << false
                                     << QByteArray(
                                            "] Cycle done: 0 servers, 0 online, 0 offline, 0 bad host, ");
    // The master's second entry has no route inside the test's own network
    // namespace: one offline server, the cycle and its pages go on.
    QTest::newRow("Masters, one entry without a route")
        << true
        << QByteArray(
               "] Cycle done: 2 servers, 1 online, 1 offline, 0 bad host, 0 players, 2 from masters, ");
}

// An empty Server= beside Masters or MasterPort (the package's layout)
// polls only what the masters name or what announces itself, never the
// built-in line; a found server that the system refuses to send to is one
// offline server, told once, and --once writes its pages and exits 0.
void TestHeadless::onlyFoundServers()
{
    QFETCH(bool, masters);
    QFETCH(QByteArray, summary);

    std::optional<TNetNamespace> net;
    if (masters) {
        net.emplace();
        if (!net->Made())
            QSKIP(qPrintable(net->Error()));
    }
    TFakeX fake;
    TFakeMaster master;
    master.SetAnswer({TFakeMaster::ListDatagram({{0x7f000001u, fake.Port()}, {0xcb007105u, 27910}})});
    TSetup setup(QStringList{});
    QVERIFY(setup.dir.isValid());
    QByteArray file = ReadBytes(setup.ini);
    QVERIFY2(file.contains("\r\nServer=\r\n"), file.constData());
    file += masters ? "Masters=" + master.Line().toUtf8() + "\r\n;MasterPort=\r\n"
                    : "MasterPort=" + QByteArray::number(FreeLoopbackPort()) + "\r\n";
    WriteBytes(setup.ini, file);

    TRun run;
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
    QVERIFY2(run.err.contains(summary) && run.err.contains("pages written in "), run.err.constData());
    QVERIFY2(!run.err.contains("General error") &&
                 !run.err.contains(TSettings::DefaultServers().first().toUtf8()),
             run.err.constData());
    const QByteArray told =
        "] Send error: 203.0.113.5:27910: " + QByteArray(std::strerror(ENETUNREACH)) + " (counted offline)";
    QCOMPARE(run.err.count(told), masters ? 1 : 0);
    const QByteArray page = ReadBytes(setup.Out() + QStringLiteral("/servers.html"));
    QVERIFY2(!page.contains(TSettings::DefaultServers().first().toUtf8()), page.constData());
    QCOMPARE(page.count("<tr "), masters ? 2 : 0);
    QCOMPARE(master.Queries(), masters ? 1 : 0);
}

// Relative names are taken from the settings file's folder, whatever the
// working directory.
void TestHeadless::relativeNamesFromTheSettingsFolder()
{
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Rel\mapname\q2dm1)", {R"(3 20 "Alice")"}));
    TFakeQ2Server other;
    other.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Other\mapname\nopic)", {}));
    TSetup setup({QStringLiteral("127.0.0.1:%1").arg(fake.Port()), QStringLiteral("127.0.0.1:%1").arg(other.Port())});
    QVERIFY(setup.dir.isValid());
    // Every name relative: templates, pages, feeds, metrics, the store, and
    // the flag and map pictures, whose patterns go into the pages as
    // written. The loopback server's country is the local network, "L1".
    const QString base = QDir::toNativeSeparators(setup.dir.path() + u'/');
    WriteBytes(setup.ini, QString::fromUtf8(ReadBytes(setup.ini)).remove(base).toUtf8() +
                              "JsonOut=out/feed.json\r\nLightOut=out/light.json\r\nMetricsOut=out/vexmoor.prom\r\n"
                              "State=state/vexmoor.db\r\nCodes=flags\\{cclow}.png\r\nPreview=maps\\{map}.png\r\n");
    QVERIFY2(!ReadBytes(setup.ini).contains(setup.dir.path().toUtf8()), ReadBytes(setup.ini).constData());
    WriteBytes(setup.dir.filePath(QStringLiteral("item.tpl")),
               "<tr><td>{id}</td><td>{name}</td><td><img src=\"flags/{cclow}.png\" title=\"{cname}\">{ccode}</td>"
               "<td><img src=\"maps/{prev}.png\"></td></tr>");
    QVERIFY(QDir(setup.dir.path()).mkpath(QStringLiteral("flags")));
    QVERIFY(QDir(setup.dir.path()).mkpath(QStringLiteral("maps")));
    QVERIFY(QDir(setup.dir.path()).mkpath(QStringLiteral("state")));
    WriteBytes(setup.dir.filePath(QStringLiteral("flags/l1.png")), "png");
    WriteBytes(setup.dir.filePath(QStringLiteral("maps/q2dm1.png")), "png");
    QVERIFY(QFile::copy(qEnvironmentVariable("VEXMOOR_COUNTRY_DB") + QStringLiteral("/test-country.mmdb"),
                        setup.dir.filePath(QStringLiteral("GeoLite2-Country.mmdb"))));
    const QStringList written = {"1.html",     "2.html",       "feed-series", "feed.json",
                                 "light.json", "servers.html", "vexmoor.prom"};

    // From the settings file's own folder.
    TRun inFolder;
    inFolder.process.setWorkingDirectory(setup.dir.path());
    QCOMPARE(inFolder.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
    QVERIFY2(inFolder.err.contains(" pages written in "), inFolder.err.constData());
    QCOMPARE(Entries(setup.Out()), written);
    QVERIFY(QFileInfo(setup.dir.filePath(QStringLiteral("state/vexmoor.db"))).isFile());
    QMap<QString, QByteArray> pages;
    for (const QString& name : QStringList{"1.html", "2.html", "servers.html"})
        pages.insert(name, ReadBytes(setup.Out() + u'/' + name));
    const QByteArray main = pages.value(QStringLiteral("servers.html"));
    QVERIFY2(main.contains("<img src=\"flags/l1.png\" title=\"Local Network\">L1</td><td><img src=\"maps/q2dm1.png\">"),
             main.constData());
    QVERIFY2(main.contains("<img src=\"maps/unknown.png\">"), main.constData());

    // From another folder, as cron starts it: the same bytes, nothing
    // written where it runs.
    for (const QString& folder : {setup.Out(), setup.dir.filePath(QStringLiteral("state"))}) {
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkpath(folder));
    }
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    TRun run;
    run.process.setWorkingDirectory(elsewhere.path());
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 0);
    QVERIFY2(run.err.contains(" pages written in "), run.err.constData());
    QCOMPARE(Entries(setup.Out()), written);
    QVERIFY(QFileInfo(setup.dir.filePath(QStringLiteral("state/vexmoor.db"))).isFile());
    for (auto page = pages.cbegin(); page != pages.cend(); ++page)
        QCOMPARE(ReadBytes(setup.Out() + u'/' + page.key()), page.value());
    QCOMPARE(Entries(elsewhere.path()), QStringList());
}

void TestHeadless::onceFailures_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("main template typo") << "main" << QByteArray("] Template not found: Main in ")
                                        << QStringList{"1.html"};
    QTest::newRow("pages folder missing") << "folder" << QByteArray("] Write error: ") << QStringList();
    QTest::newRow("main template unreadable")
        << "unreadable" << QByteArray("] Template not read: Main in: ") << QStringList{"1.html"};
}

// Under --once a page that was not written or a template that names no file
// is exit code 1, told in the log; "pages written" is said only when all
// were.
void TestHeadless::onceFailures()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, told);
    QFETCH(QStringList, written);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\F)", {}));
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    const QByteArray settings = ReadBytes(setup.ini);
    if (change == "main") {
        WriteBytes(setup.ini, QByteArray(settings).replace("main.tpl", "mian.tpl"));
    } else if (change == "unreadable") {
        // A file that opens but cannot be read, also for root (whom no
        // permission keeps out): the kernel's write-only clear_refs.
        const QString main = setup.dir.filePath(QStringLiteral("main.tpl"));
        QVERIFY(QFile::remove(main));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/clear_refs"), main));
    } else {
        WriteBytes(setup.ini, QByteArray(settings).replace("out", "gone"));
    }

    TRun run;
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 1);
    QVERIFY2(run.err.contains(told), run.err.constData());
    QVERIFY2(run.err.contains("] Cycle done: "), run.err.constData());
    QVERIFY2(!run.err.contains("pages written"), run.err.constData());
    if (change == "main")
        QVERIFY2(run.err.contains("mian.tpl") && run.err.contains("pages: 1 written, 0 failed, 1 templates missing"),
                 run.err.constData());
    else if (change == "unreadable")
        // Told once, with the reason; as for a missing one, the main page
        // is not written, the others are, and no error repeats.
        QVERIFY2(run.err.count("] Template not read: Main in: ") == 1 && run.err.contains("main.tpl\": ")
                     && run.err.contains("pages: 1 written, 0 failed, 1 templates missing")
                     && !run.err.contains("General error"),
                 run.err.constData());
    else
        QVERIFY2(run.err.contains("pages: 0 written, 2 failed, 0 templates missing"), run.err.constData());
    QCOMPARE(Entries(setup.Out()), written);
}

// At load and start: a Type outside the list (pages are escaped all the
// same), two servers that would share a page file, and a host that is a
// path (a bad host, its page kept in the pages folder).
void TestHeadless::toldAtStart()
{
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\<script>x</script>)", {}));
    const QString line = QStringLiteral("127.0.0.1:%1").arg(fake.Port());
    TSetup setup({line, QStringLiteral("../x"), QStringLiteral("127.0.0.1_%1").arg(fake.Port())});
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.ini, QByteArray(ReadBytes(setup.ini)).replace("{id}.html", "{host}.html") + "Type=2\r\n");

    TRun run;
    run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"});
    QVERIFY2(run.err.contains("] Type in ") && run.err.contains("HTML escaping"), run.err.constData());
    QVERIFY2(run.err.contains(QStringLiteral("] Same page file for %1 and 127.0.0.1_%2")
                                  .arg(line)
                                  .arg(fake.Port())
                                  .toUtf8()),
             run.err.constData());
    QVERIFY2(run.err.contains("] Host not found: ../x:27910"), run.err.constData());
    QVERIFY(QFile::exists(setup.Out() + QStringLiteral("/___x.html"))); // never a hidden file
    QVERIFY(!QFile::exists(setup.dir.filePath(QStringLiteral("x.html"))));
    const QByteArray page = ReadBytes(setup.Out() + QStringLiteral("/127.0.0.1_%1.html").arg(fake.Port()));
    QVERIFY2(!page.contains("<script>"), page.constData());
}

void TestHeadless::sighupKeepsTheListedServers_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: the file is removed

    QTest::newRow("file missing") << QByteArray();
    QTest::newRow("no section") << QByteArray("[Other]\r\nPing=5\r\n");
    QTest::newRow("Server= empty") << QByteArray("[Vexmoor]\r\nServer=\r\n");
}

// A SIGHUP that finds no list of servers keeps the old settings: polling
// goes on with the listed server and nothing else.
void TestHeadless::sighupKeepsTheListedServers()
{
    QFETCH(QByteArray, file);

    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());

    TRun run;
    run.Poll(setup);
    QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
    if (file.isEmpty())
        QVERIFY(QFile::remove(setup.ini));
    else
        WriteBytes(setup.ini, file);
    ::kill(pid_t(run.process.processId()), SIGHUP);
    QVERIFY2(run.WaitForError("Settings not read again, the old ones stay: "), run.err.constData());
    QVERIFY2(!run.err.contains("polling starts again"), run.err.constData());
    QCOMPARE(run.process.state(), QProcess::Running);

    QCOMPARE(run.Terminate(), 0);
}

// A reload whose new port is held elsewhere keeps polling on the old one.
void TestHeadless::reloadOnAPortInUse()
{
    TFakeX fake;
    const int port = FreeLoopbackPort();
    TSetup setup(fake, port);
    QVERIFY(setup.dir.isValid());
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(QHostAddress::LocalHost), 0));

    TRun run;
    run.Poll(setup);
    QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
    WriteBytes(setup.ini, QByteArray(ReadBytes(setup.ini))
                              .replace(QByteArray("Port=") + QByteArray::number(port),
                                       QByteArray("Port=") + QByteArray::number(holder.localPort())));
    ::kill(pid_t(run.process.processId()), SIGHUP);
    QVERIFY2(run.WaitForError(QStringLiteral("Polling goes on with the old servers and port %1").arg(port).toUtf8()),
             run.err.constData());
    QVERIFY2(run.err.contains(QStringLiteral("Listen error: 127.0.0.1:%1: ").arg(holder.localPort()).toUtf8()),
             run.err.constData());
    QVERIFY2(run.WaitForError(QStringLiteral("Polling 1 servers on port %1").arg(port).toUtf8()),
             run.err.constData());
    QCOMPARE(run.process.state(), QProcess::Running);

    QCOMPARE(run.Terminate(), 0);
}

void TestHeadless::earlySignals_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("code"); // -1: still running

    QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
    QTest::newRow("SIGINT") << int(SIGINT) << 0;
    QTest::newRow("SIGHUP") << int(SIGHUP) << -1;
}

// A signal as soon as the program has loaded is handled as later: never the
// default action's death by the signal.
void TestHeadless::earlySignals()
{
    QFETCH(int, number);
    QFETCH(int, code);

    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    for (int attempt = 0; attempt < 5; ++attempt) {
        TRun run;
        run.Poll(setup);
        // Until the loader has done, no program can catch a signal; from the
        // moment the handlers stand (the caught set in /proc) it must.
        const pid_t pid = pid_t(run.process.processId());
        QTRY_VERIFY_WITH_TIMEOUT(Catches(pid, number), 10000);
        QTest::qWait(attempt);
        ::kill(pid, number);
        if (code == -1) {
            QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
            QCOMPARE(run.process.state(), QProcess::Running);
            run.process.terminate();
        }
        QVERIFY(run.Finish());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
    }
}

// --bind reads its numbers as decimal, as server lines are read: "010" is
// ten, and the listen error names the address it tried.
void TestHeadless::bindReadsDecimal()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(QStringLiteral("127.0.0.10")), 0, QAbstractSocket::DontShareAddress));
    TSetup setup({QStringLiteral("127.0.0.1:27910")}, holder.localPort());
    QVERIFY(setup.dir.isValid());

    TRun run;
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.010"}), 1);
    QVERIFY2(run.err.contains(QStringLiteral("] Listen error: 127.0.0.10:%1: ").arg(holder.localPort()).toUtf8()),
             run.err.constData());
}

// Equal lines in a row are written once and counted: a line that comes
// again and again does not fill the journal.
void TestHeadless::repeatedLinesFolded()
{
    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());

    TRun run;
    run.Poll(setup);
    QVERIFY2(run.WaitForError("Cycle done:"), run.err.constData());
    const pid_t pid = pid_t(run.process.processId());
    for (int signal = 0; signal < 3; ++signal) {
        ::kill(pid, SIGHUP);
        QTest::qWait(200);
    }
    QCOMPARE(run.Terminate(), 0);
    QCOMPARE(run.err.count("Settings read again from "), 1);
    QVERIFY2(run.err.contains("] last message repeated 2 times"), run.err.constData());
    const qsizetype repeated = run.err.indexOf("] last message repeated ");
    QVERIFY(repeated < run.err.indexOf("SIGTERM"));
}

void TestHeadless::toldWhatIsNotTaken_data()
{
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<bool>("starts");
    for (const TToldCase& each : ToldCases())
        QTest::newRow(each.Name) << each.Servers << each.After << each.Told << each.Starts;
}

// A server line that gives no server and a value that is not used as
// written are each told once, naming the line or the key; polling goes on
// with what is left.
void TestHeadless::toldWhatIsNotTaken()
{
    QFETCH(QStringList, servers);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, told);
    QFETCH(bool, starts);

    TFakeX fake;
    TToldCase lines;
    lines.Servers = servers;
    TSetup setup(ToldServers(lines, fake.Port()));
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.ini, ReadBytes(setup.ini) + after);

    TRun run;
    QCOMPARE(run.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), starts ? 0 : 1);
    const QString log = QString::fromUtf8(run.err);
    for (QString text : told) {
        text.replace(QStringLiteral("FILE"), setup.ini);
        QVERIFY2(log.count(text) == 1, qPrintable(text + QStringLiteral("\n---\n") + log));
    }
    QCOMPARE(log.contains(QStringLiteral("Polling 1 servers on port ")), starts);
}

// Two runs of --once with a store: the second finds the server full since
// the first and posts it before it ends; the refused address of a third
// is told without its path.
void TestHeadless::onceWaitsForItsNotification()
{
    THookServer hook;
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Hooked\maxclients\2)", {R"(1 9 "A")"}));
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.dir.filePath(QStringLiteral("hook.txt")), "{name} is {event}");
    const QByteArray settings = ReadBytes(setup.ini);
    const auto run = [&setup, &settings](const QString& url) {
        WriteBytes(setup.ini, settings + "State=state.db\r\nHookIn=hook.txt\r\nHookUrl=" + url.toUtf8() + "\r\n");
        TRun once;
        const int code = once.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"});
        return std::pair(code, once.err);
    };
    const QString url = QStringLiteral("http://127.0.0.1:%1/hooks/SECRET").arg(hook.Port());
    auto [code, err] = run(url);
    QCOMPARE(code, 0);
    QCOMPARE(hook.mBodies.size(), 0);

    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Hooked\maxclients\2)", {R"(1 9 "A")", R"(2 9 "B")"}));
    std::tie(code, err) = run(url);
    QCOMPARE(code, 0);
    QCOMPARE(hook.mBodies, QByteArrayList({"Hooked is full"}));
    QCOMPARE(hook.mPaths, QByteArrayList({"/hooks/SECRET"}));

    std::tie(code, err) = run(QStringLiteral("http://192.0.2.1/hooks/SECRET"));
    QVERIFY2(err.contains("Notifications off: HookUrl must be https, or http to a loopback address (it is http to "
                          "192.0.2.1)"),
             err.constData());
    QVERIFY2(!err.contains("SECRET"), err.constData());
}

// Runs of --once from a timer with a store, one poll each: every change
// since the run before is posted, the first run only learns, and a server
// never seen online is never told offline.
void TestHeadless::cronRunsTellChanges()
{
    THookServer hook;
    TFakeQ2Server fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.dir.filePath(QStringLiteral("hook.txt")), "{event} {map} {plays}/{limit}");
    // A second for a silent server, not the default's half a minute.
    WriteBytes(setup.ini, ReadBytes(setup.ini) + "Timeout=1\r\nState=state.db\r\nHookIn=hook.txt\r\n"
                              "HookUrl=http://127.0.0.1:" + QByteArray::number(hook.Port()) + "/hooks/SECRET\r\n");
    // What the server does in each run, and what arrives after it.
    const std::vector<std::pair<QByteArray, QByteArray>> runs = {
        {"", ""},                      // silent: learns
        {"", ""},                      // still never seen online: nothing
        {"q2dm1 1", "online q2dm1 1/2"}, //
        {"q2dm2 1", "map q2dm2 1/2"},  //
        {"q2dm2 2", "full q2dm2 2/2"}, //
        {"", ""},                      // one lost reply
        {"", "offline N/A N/A/N/A"},   // two
    };
    for (const auto& [answer, posted] : runs) {
        const qsizetype before = hook.mBodies.size();
        fake.SetAnswerPing(!answer.isEmpty());
        fake.SetAnswerStatus(!answer.isEmpty());
        if (!answer.isEmpty()) {
            QByteArrayList players;
            for (int i = 0; i < answer.split(' ').at(1).toInt(); ++i)
                players << QByteArray::number(i) + " 9 \"P" + QByteArray::number(i) + '"';
            fake.SetPrintReply(TFakeQ2Server::PrintReply(
                "\\hostname\\Cron\\maxclients\\2\\mapname\\" + answer.split(' ').at(0), players));
        }
        TRun once;
        const int code = once.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"});
        QVERIFY2(code == 0, once.err.constData());
        QCOMPARE(hook.mBodies.mid(before), posted.isEmpty() ? QByteArrayList() : QByteArrayList({posted}));
    }
}

// A HookIn that names no file is told at the start of --once and fails its
// exit code, also when nothing was to post.
void TestHeadless::onceToldOfAMissingHookTemplate()
{
    THookServer hook;
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Hooked\maxclients\2)", {}));
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    const QString hookFile = setup.dir.filePath(QStringLiteral("hook.txt"));
    WriteBytes(setup.ini, ReadBytes(setup.ini) + "HookIn=hook.txt\r\nHookUrl=http://127.0.0.1:" +
                              QByteArray::number(hook.Port()) + "/hooks/SECRET\r\n");
    TRun once;
    QCOMPARE(once.Run({"--config", setup.ini, "--once", "--bind", "127.0.0.1"}), 1);
    const QByteArray told = "Notifications not sent: HookIn names no file: " + hookFile.toUtf8();
    QVERIFY2(once.err.count(told) == 1, once.err.constData());
    QVERIFY2(once.err.contains("] Cycle done: 1 servers, 1 online"), once.err.constData());
    QCOMPARE(hook.mBodies.size(), 0);
}

void TestHeadless::secondInstance_data()
{
    QTest::addColumn<bool>("once");

    QTest::newRow("a second service") << false;
    QTest::newRow("--once beside the service") << true;
}

// A second program on the same settings refuses at the start, naming the
// lock of the first; the first goes on undisturbed.
void TestHeadless::secondInstance()
{
    QFETCH(bool, once);

    TFakeX fake;
    TSetup setup(fake);
    QVERIFY(setup.dir.isValid());
    WriteBytes(setup.ini, ReadBytes(setup.ini) + "State=vexmoor.db\r\n");
    TRun first;
    first.Poll(setup);
    QVERIFY2(first.WaitForError("Cycle done:"), first.err.constData());

    TRun second;
    QStringList arguments{"--config", setup.ini, "--bind", "127.0.0.1"};
    if (once)
        arguments << "--once";
    QCOMPARE(second.Run(arguments), 1);
    const QString lock = QDir::toNativeSeparators(setup.dir.filePath(QStringLiteral("vexmoor.db.lock")));
    QVERIFY2(second.err.contains(QStringLiteral("(process %1) holds the lock %2: ")
                                     .arg(first.process.processId())
                                     .arg(lock)
                                     .toUtf8()),
             second.err.constData());
    QVERIFY2(second.err.contains("Stop it first"), second.err.constData());
    QVERIFY2(!second.err.contains("Cycle done:"), second.err.constData());

    QCOMPARE(first.process.state(), QProcess::Running);
    QCOMPARE(first.Terminate(), 0);
    QVERIFY2(!first.err.contains("Store"), first.err.constData());
    QVERIFY(!QFile::exists(lock));
}

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
