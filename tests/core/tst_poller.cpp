#include "FakeQ2Server.h"
#include "NetNamespace.h"
#include "Rigs.h"
#include "poll/DatagramPort.h"
#include "poll/Poller.h"
#include "poll/Protocol.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include "TestPlayers.h"
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/socket.h>
#include <time.h>

namespace {

const QHostAddress Loopback(QHostAddress::LocalHost);

// The shared rig under the short name this file's cases use.
using TRig = TPollerRig;

TPollHooks ResolveNothing()
{
    TPollHooks hooks;
    hooks.Resolve = [](const QString&, const TPollHooks::TResolved& done) { done(QString()); };
    return hooks;
}

// A resolver that keeps every request until the test answers it.
struct TLateResolver
{
    QStringList hosts;
    QList<TPollHooks::TResolved> pending;

    TPollHooks Hooks()
    {
        TPollHooks hooks;
        hooks.Resolve = [this](const QString& host, TPollHooks::TResolved done) {
            hosts << host;
            pending << std::move(done);
        };
        return hooks;
    }
};

// Handles everything in flight: runs the event loop until no datagram
// waits on the listener or on a fake server and no test-made lookup answer
// is due. Loopback delivery is done when the send returns, so nothing is
// on its way then.
bool Settle(TDatagramPort* listener, const QList<TFakeQ2Server*>& fakes, const int& outstanding = 0)
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        bool pending = outstanding > 0 || listener->HasPending();
        for (const TFakeQ2Server* fake : fakes)
            pending = pending || fake->HasPendingDatagrams();
        if (!pending)
            return true;
    }
    return false;
}

// A turn's outcome as the pages show it, apart from ping, pong and times.
QString Outcome(const TServer& server)
{
    return QStringLiteral("%1 %2 %3 %4 %5 [%6] %7")
        .arg(int(server.mStatus))
        .arg(server.mAddr, server.mName, server.mMap)
        .arg(server.mPlays)
        .arg(EntriesOf(server.mList).join(u';'))
        .arg(server.mHist.size());
}

QString Line(const QString& host, const TFakeQ2Server& fake)
{
    return host + u':' + QString::number(fake.Port());
}

// Makes sure everything sent to the poller before is handled: a last
// datagram from the fake server, then until the listener has read it all.
// Loopback delivery is in order and done when the send returns.
void Flush(TRig& rig, TFakeQ2Server& fake)
{
    QSignalSpy read(rig.Socket(), &TDatagramPort::Readable);
    fake.SendTo("flush", rig.poller.LocalPort());
    QTRY_VERIFY(!read.isEmpty());
    QTRY_VERIFY(!rig.Socket()->HasPending());
}

} // namespace

class TestPoller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ipv4Text_data();
    void ipv4Text();
    void noServers_data();
    void noServers();
    void heldFoundServersWait_data();
    void heldFoundServersWait();
    void fullTurn_data();
    void fullTurn();
    void timeouts_data();
    void timeouts();
    void badHost_data();
    void badHost();
    void lookupAnswers_data();
    void lookupAnswers();
    void staleLookupAnswer_data();
    void staleLookupAnswer();
    void lookupAnswersAfterPollerEnd();
    void overlappingTurns_data();
    void overlappingTurns();
    void parallelPlaces_data();
    void parallelPlaces();
    void stopWithTurnsRunning_data();
    void stopWithTurnsRunning();
    void countryStepThrows();
    void failedHandoverFreesTheAddress();
    void repeatedReplies();
    void answersTwice();
    void sendFails_data();
    void sendFails();
    void sendFailsMidTurn_data();
    void sendFailsMidTurn();
    void timerDrivesTicks();
    void timerTickErrors();
    void betweenCycles();
    void progress();
    void countdown();
    void clockJump_data();
    void clockJump();
    void stopMidCycle();
    void portInUse();
    void buildPagesThrows();
    void listenerError_data();
    void listenerError();
    void resolverThrows_data();
    void resolverThrows();
    void lateAnswerFails_data();
    void lateAnswerFails();
    void lostRequestRetried_data();
    void lostRequestRetried();
    void unansweredUntilTimeout_data();
    void unansweredUntilTimeout();
    void receiveBuffer_data();
    void receiveBuffer();
    void firstCycleAtStart_data();
    void firstCycleAtStart();
    void pingFromArrival_data();
    void pingFromArrival();
    void longRepliesReadWhole_data();
    void longRepliesReadWhole();
    void replyOrders_data();
    void replyOrders();
    void silentServersGiveUpPlaces_data();
    void silentServersGiveUpPlaces();
};

void TestPoller::initTestCase()
{
    // A zone with daylight saving, so that the clock-change cases mean something.
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void TestPoller::ipv4Text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ipv4");
    QTest::newRow("plain") << "192.168.0.1" << true;
    QTest::newRow("limits") << "0.0.0.0" << true;
    QTest::newRow("all 255") << "255.255.255.255" << true;
    QTest::newRow("leading zeros") << "010.000.0.001" << true;
    QTest::newRow("256") << "256.1.1.1" << false;
    QTest::newRow("three parts") << "1.2.3" << false;
    QTest::newRow("five parts") << "1.2.3.4.5" << false;
    QTest::newRow("empty part") << "1..3.4" << false;
    QTest::newRow("final point") << "1.2.3.4." << false;
    QTest::newRow("blank before") << " 1.2.3.4" << false;
    QTest::newRow("blank after") << "1.2.3.4 " << false;
    QTest::newRow("sign") << "+1.2.3.4" << false;
    QTest::newRow("hex") << "0x7f.0.0.1" << false;
    QTest::newRow("name") << "localhost" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("arabic digit") << QString::fromUtf8("\u0661.2.3.4") << false;
    QTest::newRow("huge part") << "4294967297.0.0.1" << false;
}

void TestPoller::ipv4Text()
{
    QFETCH(QString, text);
    QFETCH(bool, ipv4);
    QCOMPARE(IsIPv4Text(text), ipv4);
}

void TestPoller::noServers_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("no lines") << QStringList{};
    QTest::newRow("only comments and empty lines") << QStringList{"#a", "", "#b:1"};
    QTest::newRow("only bad ports") << QStringList{"a:0", "b:"};
}

void TestPoller::noServers()
{
    QFETCH(QStringList, lines);
    TRig rig;
    QCOMPARE(rig.poller.StartPolling(lines, 0), TPoller::TStartResult::NoServers);
    QVERIFY(!rig.poller.IsActive());
    QVERIFY(rig.poller.ServerList().empty());
    QVERIFY(rig.log.isEmpty() && rig.panel0.isEmpty() && rig.panel1.isEmpty());
    rig.Tick();
    QVERIFY(rig.panel0.isEmpty());
}

void TestPoller::fullTurn_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("lookup");
    QTest::newRow("address") << "127.0.0.1" << false;
    QTest::newRow("localhost, real lookup") << "localhost" << true;
}

void TestPoller::fullTurn()
{
    QFETCH(QString, host);
    QFETCH(bool, lookup);

    TFakeQ2Server fake;
    const QByteArray printReply = TFakeQ2Server::PrintReply(
        R"(\hostname\Fake One\mapname\q2dm1\maxclients\8)", {R"(12 48 "Grunt")", R"(3 20 "Bob")"});
    fake.SetPrintReply(printReply);
    // The lookup's answer comes at a moment the test does not choose: the
    // print reply then waits for the test's clock.
    fake.SetAnswerStatus(!lookup);
    if (lookup) {
        // The lookup must give the loopback address before anything is sent to it.
        QString first;
        for (const QHostAddress& address : QHostInfo::fromName(host).addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                first = address.toString();
                break;
            }
        }
        if (first != QStringLiteral("127.0.0.1"))
            QSKIP("localhost does not resolve to 127.0.0.1 here");
    }

    TPollHooks hooks;
    QStringList looked;
    if (!lookup) {
        // An address text is used as written, never looked up.
        hooks.Resolve = [&looked](const QString& name, const TPollHooks::TResolved& done) {
            looked << name;
            done(QString());
        };
    }
    TRig rig(hooks);
    rig.Start({Line(host, fake)});
    QCOMPARE(rig.All(rig.panel0), QStringList{"Next: 0 sec"});
    QCOMPARE(rig.All(rig.panel1), QStringList{"0 / 1"});
    QCOMPARE(rig.poller.Last(), StartTime.addSecs(-300));

    rig.Tick();
    QCOMPARE(rig.poller.Work(), -1);
    QCOMPARE(rig.Last(rig.panel0), QStringLiteral("Next: 0 sec"));

    rig.BeginCycle();
    QCOMPARE(rig.poller.Work(), 0);
    QCOMPARE(rig.started.count(), 1);
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("1 / 1"));
    TServer& server = rig.Server();
    if (lookup) // the system resolver answers later; the ping goes out then
        QTRY_COMPARE(server.mStage, stagePrint);
    else
        QCOMPARE(server.mStage, stageAck);
    QCOMPARE(server.mAddr, QStringLiteral("127.0.0.1"));
    QCOMPARE(server.mLast, rig.now);
    QCOMPARE(rig.countrySteps, QStringList{"127.0.0.1|"});
    QVERIFY(looked.isEmpty());

    const QDateTime pinged = rig.now;
    rig.Advance(400); // the reply handling reads the clock too
    if (lookup)
        fake.SendTo(printReply, rig.poller.LocalPort());
    QTRY_COMPARE(server.mStage, stageDone);
    QCOMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mName, QStringLiteral("Fake One"));
    QCOMPARE(server.mMap, QStringLiteral("q2dm1"));
    QCOMPARE(server.mLimit, 8);
    QCOMPARE(server.mPlays, 2);
    QCOMPARE(EntriesOf(server.mList), (QStringList{"Grunt: 12 / 48 ms", "Bob: 3 / 20 ms"}));
    QCOMPARE(server.mHist.size(), 1);
    QCOMPARE(server.mLast, pinged.addMSecs(400));
    QVERIFY(server.mPing >= 0);
    QVERIFY(server.mPong >= server.mPing);
    QCOMPARE(fake.mReceived, (QByteArrayList{Packet("ping"), Packet("status")}));

    rig.Advance(1000);
    rig.Tick();
    QCOMPARE(rig.builds, 1);
    QCOMPARE(rig.poller.Work(), -1);
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("0 / 1"));
    QCOMPARE(rig.ended.count(), 1);
    QCOMPARE(rig.poller.Last(), rig.now);
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::timeouts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("answerPing");
    QTest::addColumn<bool>("fromOtherPort");
    QTest::addColumn<int>("waiting"); // the stage that times out

    QTest::newRow("silent") << "127.0.0.1" << false << false << int(stageAck);
    QTest::newRow("ack from another port") << "127.0.0.1" << true << true << int(stageAck);
    QTest::newRow("address written with zeros") << "127.000.000.001" << true << false << int(stageAck);
    QTest::newRow("leading zeros a C parser reads as octal")
        << "0127.0.0.01" << true << false << int(stageAck);
    QTest::newRow("no print reply") << "127.0.0.1" << true << false << int(stagePrint);
}

void TestPoller::timeouts()
{
    QFETCH(QString, host);
    QFETCH(bool, answerPing);
    QFETCH(bool, fromOtherPort);
    QFETCH(int, waiting);

    TFakeQ2Server fake;
    fake.SetAnswerPing(answerPing);
    fake.SetAnswerFromOtherPort(fromOtherPort);
    fake.SetAnswerStatus(false);
    TRig rig;
    rig.Start({Line(host, fake)});
    rig.BeginCycle();
    TServer& server = rig.Server();
    QCOMPARE(server.mAddr, host);
    // The country is that of the address pinged, the address text read as decimal.
    QCOMPARE(rig.countrySteps, QStringList{"127.0.0.1|"});
    QTRY_COMPARE(fake.PingCount(), 1);
    if (waiting == stagePrint)
        QTRY_COMPARE(fake.StatusCount(), 1);
    Flush(rig, fake);
    QCOMPARE(int(server.mStage), waiting);
    const QDateTime since = server.mLast;
    const qint32 ping = server.mPing;
    const qint32 pong = server.mPong;

    rig.now = since.addMSecs(29999);
    rig.Tick();
    QCOMPARE(int(server.mStage), waiting);
    QCOMPARE(server.mStatus, statusNone);

    rig.now = since.addSecs(30);
    rig.Tick();
    QCOMPARE(server.mStatus, statusOffline);
    QCOMPARE(server.mStage, stageDone);
    QCOMPARE(server.mLast, rig.now);
    QCOMPARE(server.mPing, ping);
    QCOMPARE(server.mPong, pong);
    QCOMPARE(rig.builds, 1);

    // A reply after the time-out is dropped.
    fake.SendTo(Packet("ack"), rig.poller.LocalPort());
    fake.SendTo(TFakeQ2Server::PrintReply(R"(\hostname\Late)", {}), rig.poller.LocalPort());
    Flush(rig, fake);
    QCOMPARE(server.mStatus, statusOffline);
    QVERIFY(server.mName.isEmpty());
    QCOMPARE(fake.StatusCount(), waiting == stagePrint ? 1 : 0);
}

void TestPoller::badHost_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("no address") << "";
    QTest::newRow("name handed back") << "nowhere.invalid";
}

void TestPoller::badHost()
{
    QFETCH(QString, answer);
    TPollHooks hooks;
    QStringList looked;
    hooks.Resolve = [&](const QString& name, const TPollHooks::TResolved& done) {
        looked << name;
        done(answer);
    };
    TRig rig(hooks);
    rig.Start({"nowhere.invalid", "nowhere.invalid:27911"});
    rig.BeginCycle();

    // The turn ends in the tick that began it; the next server is up.
    QCOMPARE(looked, QStringList{"nowhere.invalid"});
    TServer& server = rig.Server();
    QCOMPARE(server.mStatus, statusBadHost);
    QCOMPARE(server.mStage, stageDone);
    QCOMPARE(server.mLast, rig.now);
    QVERIFY(server.mAddr.isEmpty());
    QVERIFY(rig.countrySteps.isEmpty());
    QCOMPARE(rig.poller.Work(), 1);
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("2 / 2"));
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::lookupAnswers_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("at once") << false;
    QTest::newRow("later, while the event loop runs") << true;
}

void TestPoller::lookupAnswers()
{
    // A late answer gives the turn exactly the result of one at once; only
    // the ping goes out later, right when the answer comes.
    QFETCH(bool, late);
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Late One\mapname\q2dm2)", {R"(7 30 "Ann")"}));
    TLateResolver resolver;
    TPollHooks hooks = resolver.Hooks();
    if (!late) {
        hooks.Resolve = [&resolver](const QString& host, const TPollHooks::TResolved& done) {
            resolver.hosts << host;
            done(QStringLiteral("127.0.0.1"));
        };
    }
    TRig rig(hooks);
    rig.Start({Line("q2.example.test", fake)});
    rig.BeginCycle();
    TServer& server = rig.Server();
    QCOMPARE(resolver.hosts, QStringList{"q2.example.test"});

    if (late) {
        // The turn stays in its address step; ticks and timers go on.
        QCOMPARE(server.mStage, stageNone);
        QVERIFY(server.mAddr.isEmpty());
        QTimer timer;
        timer.setSingleShot(true);
        QSignalSpy fired(&timer, &QTimer::timeout);
        timer.start(10);
        QVERIFY(fired.wait(2000));
        rig.Advance(29000);
        rig.Tick();
        QCOMPARE(server.mStage, stageNone);
        QCOMPARE(rig.poller.Work(), 0);
        QVERIFY(!fake.HasPendingDatagrams());
        QCOMPARE(fake.PingCount(), 0);
        QVERIFY(rig.countrySteps.isEmpty());
        QCOMPARE(resolver.hosts.size(), 1); // no second lookup

        resolver.pending.takeFirst()(QStringLiteral("127.0.0.1"));
        QCOMPARE(server.mStage, stageAck);
        QVERIFY(fake.HasPendingDatagrams()); // the ping is out before the next tick
    }
    QCOMPARE(server.mAddr, QStringLiteral("127.0.0.1"));
    QCOMPARE(server.mLast, rig.now);
    QCOMPARE(rig.countrySteps, QStringList{"127.0.0.1|"});

    QTRY_COMPARE(server.mStage, stageDone);
    QCOMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mName, QStringLiteral("Late One"));
    QCOMPARE(EntriesOf(server.mList), QStringList{"Ann: 7 / 30 ms"});
    QCOMPARE(fake.mReceived, (QByteArrayList{Packet("ping"), Packet("status")}));
    rig.Advance(1000);
    rig.Tick();
    QCOMPARE(rig.builds, 1);
    QCOMPARE(rig.poller.Work(), -1);
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::staleLookupAnswer_data()
{
    QTest::addColumn<QString>("event"); // what happens before the answer comes
    QTest::newRow("time-out") << "time-out";
    QTest::newRow("stop") << "stop";
    QTest::newRow("stop, start again") << "restart";
}

void TestPoller::staleLookupAnswer()
{
    // An answer for a turn that has moved on is dropped: nothing is sent
    // and the turn that runs now is left alone.
    QFETCH(QString, event);
    TFakeQ2Server fake;
    TLateResolver resolver;
    TRig rig(resolver.Hooks());
    const QStringList lines{Line("q2.example.test", fake), Line("127.0.0.1", fake)};
    rig.Start(lines);
    rig.BeginCycle();
    QCOMPARE(resolver.pending.size(), 1);
    const TPollHooks::TResolved stale = resolver.pending.takeFirst();

    if (event == u"time-out") {
        const QDateTime asked = rig.now;
        rig.now = asked.addMSecs(29999);
        rig.Tick();
        QCOMPARE(rig.Server().mStage, stageNone);
        rig.now = asked.addSecs(30);
        rig.Tick();
        // A bad host; the next server is up in the same tick.
        QCOMPARE(rig.Server().mStatus, statusBadHost);
        QCOMPARE(rig.Server().mStage, stageDone);
        QCOMPARE(rig.Server().mLast, rig.now);
        QCOMPARE(rig.poller.Work(), 1);
        QCOMPARE(rig.Last(rig.panel1), QStringLiteral("2 / 2"));
    } else {
        rig.poller.StopPolling();
        QCOMPARE(rig.poller.Work(), -1);
        if (event == u"restart") {
            rig.Start(lines);
            rig.BeginCycle();
            QCOMPARE(resolver.pending.size(), 1); // the new turn's own lookup
        }
    }

    stale(QStringLiteral("127.0.0.1"));
    QVERIFY(!fake.HasPendingDatagrams());
    QCOMPARE(fake.PingCount(), 0);
    QVERIFY(rig.countrySteps.isEmpty());
    QCOMPARE(rig.builds, 0);
    if (event == u"time-out") {
        QCOMPARE(rig.Server().mStatus, statusBadHost);
        QVERIFY(rig.Server().mAddr.isEmpty());
    } else if (event == u"restart") {
        QCOMPARE(rig.Server().mStage, stageNone);
        // The new lookup still counts.
        resolver.pending.takeFirst()(QStringLiteral("127.0.0.1"));
        QCOMPARE(rig.Server().mStage, stageAck);
        QTRY_COMPARE(fake.PingCount(), 1);
    }
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::lookupAnswersAfterPollerEnd()
{
    TLateResolver resolver;
    {
        TRig rig(resolver.Hooks());
        rig.Start({"q2.example.test"});
        rig.BeginCycle();
        QCOMPARE(resolver.pending.size(), 1);
    }
    // The poller is gone: the answer must not reach it.
    resolver.pending.takeFirst()(QStringLiteral("127.0.0.1"));
    QVERIFY(resolver.pending.isEmpty());
}

void TestPoller::overlappingTurns_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("late");   // the lookups answer from the event loop
    QTest::addColumn<int>("running"); // servers in their turn after the first tick
    QTest::newRow("one at a time") << 1 << false << 1;
    QTest::newRow("one at a time, late lookups") << 1 << true << 1;
    QTest::newRow("three at once") << 3 << false << 3;
    QTest::newRow("three at once, late lookups") << 3 << true << 3;
    QTest::newRow("places for all") << 256 << false << 6;
    QTest::newRow("places for all, late lookups") << 256 << true << 7;
}

void TestPoller::overlappingTurns()
{
    // The same replies give the same outcome, row order included, however
    // many servers are in their turn at once.
    QFETCH(int, parallel);
    QFETCH(bool, late);
    QFETCH(int, running);

    TFakeQ2Server shared;
    shared.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Delta\mapname\q2dm3)", {R"(9 40 "Dee")"}));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    TFakeQ2Server otherPort;
    otherPort.SetAnswerFromOtherPort(true);
    TFakeQ2Server alpha;
    alpha.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Alpha\mapname\q2dm1)", {}));
    TFakeQ2Server echo;
    echo.SetPrintReply(
        TFakeQ2Server::PrintReply(R"(\hostname\Echo\mapname\base1)", {R"(3 20 "Ed")", R"(1 25 "Eve")"}));
    const QList<TFakeQ2Server*> fakes{&shared, &silent, &otherPort, &alpha, &echo};

    QObject context;
    int outstanding = 0;
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Resolve = [&](const QString& host, TPollHooks::TResolved done) {
        const QString address = host == u"nowhere.test" ? QString() : QStringLiteral("127.0.0.1");
        if (!late) {
            done(address);
            return;
        }
        ++outstanding;
        QTimer::singleShot(0, &context, [&outstanding, done, address] {
            --outstanding;
            done(address);
        });
    };
    TRig rig(hooks);
    rig.Start({Line("localhost", shared), Line("127.0.0.1", shared), Line("silent.test", silent),
               "nowhere.test", Line("127.0.0.1", otherPort), Line("127.0.0.1", alpha),
               Line("127.0.0.1", echo)});

    rig.BeginCycle();
    QCOMPARE(rig.poller.TurnsRunning(), running);
    QCOMPARE(rig.poller.Work(), 0);
    int ticks = 1;
    QVERIFY(Settle(rig.Socket(), fakes, outstanding));
    if (parallel > 1) {
        // Each ended turn handed its place on at once: before the second
        // tick only the silent server and the one answering from another
        // port are left.
        QCOMPARE(rig.poller.TurnsRunning(), 2);
        QCOMPARE(rig.poller.Work(), 2);
        QCOMPARE(rig.Server(6).mStatus, statusOnline);
    }
    while (rig.builds == 0 && ticks < 200) {
        rig.Advance(1000);
        rig.Tick();
        ++ticks;
        QVERIFY(Settle(rig.Socket(), fakes, outstanding));
    }
    QCOMPARE(rig.builds, 1);
    if (parallel > 1) // the silent server's time-out, not the list, sets the length
        QVERIFY2(ticks <= 32, qPrintable(QString::number(ticks)));
    QCOMPARE(rig.poller.Work(), -1);
    QCOMPARE(rig.poller.TurnsRunning(), 0);
    QCOMPARE(rig.panel1AtBuild, QStringLiteral("7 / 7"));
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("0 / 7"));
    QCOMPARE(rig.started.count(), 1);
    QCOMPARE(rig.ended.count(), 1);

    QStringList outcomes;
    for (const auto& server : rig.poller.ServerList()) {
        outcomes << Outcome(*server);
        QCOMPARE(server->mStage, stageDone);
        if (server->mStatus == statusOnline)
            QVERIFY(server->mPong >= server->mPing);
    }
    const QStringList expected{
        "1 127.0.0.1 Delta q2dm3 1 [Dee: 9 / 40 ms] 1",
        "1 127.0.0.1 Delta q2dm3 1 [Dee: 9 / 40 ms] 1",
        "2 127.0.0.1   0 [] 0",
        "3    0 [] 0",
        "2 127.0.0.1   0 [] 0",
        "1 127.0.0.1 Alpha q2dm1 0 [] 0",
        "1 127.0.0.1 Echo base1 2 [Ed: 3 / 20 ms;Eve: 1 / 25 ms] 1",
    };
    QCOMPARE(outcomes, expected);
    // The two servers on one address and port never overlapped: each reply
    // had one owner.
    const QByteArrayList twice{Packet("ping"), Packet("status"), Packet("ping"), Packet("status")};
    QCOMPARE(shared.mReceived, twice);
    // Several at once, an unanswered ping goes out again three times within
    // the time-out; one at a time with the default time-out, only once.
    const int pings = parallel > 1 ? 4 : 1;
    QCOMPARE(silent.PingCount(), pings);
    QCOMPARE(otherPort.PingCount(), pings);
    // Several at once, the status request goes with every ping; one at a
    // time, it waits for an ack that never counts.
    QCOMPARE(otherPort.StatusCount(), parallel > 1 ? pings : 0);
    QCOMPARE(silent.StatusCount(), parallel > 1 ? pings : 0);
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::parallelPlaces_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("places");
    QTest::newRow("not set") << false << 0 << 1;
    QTest::newRow("1") << true << 1 << 1;
    QTest::newRow("0 counts as 1") << true << 0 << 1;
    QTest::newRow("negative counts as 1") << true << -3 << 1;
    QTest::newRow("2") << true << 2 << 2;
    QTest::newRow("256") << true << 256 << 256;
    QTest::newRow("1000 counts as 256") << true << 1000 << 256;
}

void TestPoller::parallelPlaces()
{
    // Lookups that never answer keep every server in its address step.
    QFETCH(bool, set);
    QFETCH(int, parallel);
    QFETCH(int, places);
    TLateResolver resolver;
    TPollHooks hooks = resolver.Hooks();
    if (set)
        hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    QStringList lines;
    for (int i = 1; i <= 300; ++i)
        lines << QStringLiteral("h%1.test").arg(i);
    rig.Start(lines);

    rig.BeginCycle();
    const QDateTime asked = rig.now;
    QCOMPARE(rig.poller.TurnsRunning(), places);
    QCOMPARE(resolver.hosts.size(), places);
    QCOMPARE(resolver.hosts.last(), QStringLiteral("h%1.test").arg(places));
    QCOMPARE(rig.poller.Work(), 0);
    QCOMPARE(rig.Last(rig.panel1), places == 1 ? QStringLiteral("1 / 300") : QStringLiteral("0 / 300"));

    rig.now = asked.addSecs(30);
    rig.Tick();
    // The first turns are over; one at a time the next server's turn begins
    // at the next tick, several at once the freed places are taken at once.
    QCOMPARE(rig.poller.Work(), places);
    QCOMPARE(rig.Server(0).mStatus, statusBadHost);
    QCOMPARE(rig.Server(size_t(places - 1)).mStatus, statusBadHost);
    QCOMPARE(rig.Server(size_t(places)).mStatus, statusNone);
    QCOMPARE(rig.poller.TurnsRunning(), places == 1 ? 1 : std::min(places, 300 - places));
    QCOMPARE(resolver.hosts.size(), places == 1 ? 1 : std::min(2 * places, 300));
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("%1 / 300").arg(places == 1 ? 2 : places));
    QCOMPARE(rig.builds, 0);
}

void TestPoller::stopWithTurnsRunning_data()
{
    QTest::addColumn<int>("parallel");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
}

void TestPoller::stopWithTurnsRunning()
{
    QFETCH(int, parallel);
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    TFakeQ2Server noStatus;
    noStatus.SetAnswerStatus(false);
    TLateResolver resolver;
    TPollHooks hooks = resolver.Hooks();
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    const QStringList lines{Line("127.0.0.1", silent), Line("127.0.0.1", noStatus), Line("hang.test", silent),
                            "more.test"};
    rig.Start(lines);
    const quint16 port = rig.poller.LocalPort();
    rig.BeginCycle();
    QVERIFY(Settle(rig.Socket(), {&silent, &noStatus}));
    QCOMPARE(rig.poller.TurnsRunning(), parallel);
    QCOMPARE(resolver.pending.size(), parallel == 1 ? 0 : 1);

    rig.poller.StopPolling();
    QCOMPARE(rig.poller.Work(), -1);
    QCOMPARE(rig.poller.TurnsRunning(), 0);
    QVERIFY(rig.poller.ServerList().empty());
    QCOMPARE(rig.builds, 0);
    QCOMPARE(rig.ended.count(), 1);

    // What was under way comes to nothing.
    for (const TPollHooks::TResolved& done : std::as_const(resolver.pending))
        done(QStringLiteral("127.0.0.1"));
    QVERIFY(!silent.HasPendingDatagrams());
    noStatus.SendTo(TFakeQ2Server::PrintReply(R"(\hostname\Late)", {}), port);
    rig.Advance(60000);
    rig.Tick();
    QCoreApplication::processEvents();
    QCOMPARE(rig.builds, 0);
    QCOMPARE(silent.PingCount(), 1);

    // A new start begins every turn afresh.
    resolver.pending.clear();
    rig.Start(lines);
    rig.BeginCycle();
    QCOMPARE(rig.poller.TurnsRunning(), parallel);
    QCOMPARE(rig.Server(0).mStage, stageAck);
    QTRY_COMPARE(silent.PingCount(), 2);
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::countryStepThrows()
{
    TFakeQ2Server fake;
    fake.SetAnswerPing(false);
    TPollHooks hooks;
    int calls = 0;
    hooks.CountryStep = [&calls](TServer&, const QString&) {
        if (++calls == 1)
            throw std::runtime_error("country database broken");
    };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    rig.Advance(1000);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.Tick());
    QCOMPARE(rig.Server().mStage, stageNone);
    QVERIFY(rig.Server().mAddr.isEmpty());

    // The next tick runs the turn again.
    rig.Tick();
    QCOMPARE(calls, 2);
    QCOMPARE(rig.Server().mStage, stageAck);
    QTRY_COMPARE(fake.PingCount(), 1);
    Flush(rig, fake);
    QCOMPARE(fake.PingCount(), 1);
}

// When the turn that takes over a shared address and port fails to send
// its ping (its country step throws) and then finds no address, the next
// server waiting for that address and port still gets its turn.
void TestPoller::failedHandoverFreesTheAddress()
{
    TFakeQ2Server shared;
    shared.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Shared)", {}));
    TPollHooks hooks;
    hooks.Parallel = [] { return 3; };
    int lookupsOfB = 0;
    hooks.Resolve = [&lookupsOfB](const QString& host, const TPollHooks::TResolved& done) {
        if (host == u"b.test" && ++lookupsOfB > 1)
            done(QString()); // gone at its second lookup
        else
            done(QStringLiteral("127.0.0.1"));
    };
    bool thrown = false;
    hooks.CountryStep = [&thrown](TServer& server, const QString&) {
        if (server.mHost == u"b.test" && !thrown) {
            thrown = true;
            throw std::runtime_error("country database broken");
        }
    };
    TRig rig(hooks);
    rig.Start({Line("a.test", shared), Line("b.test", shared), Line("c.test", shared)});
    rig.BeginCycle();
    QCOMPARE(rig.poller.TurnsRunning(), 3);

    int ticks = 1;
    QVERIFY(Settle(rig.Socket(), {&shared}));
    while (rig.builds == 0 && ticks < 100) {
        rig.Advance(1000);
        rig.Tick();
        ++ticks;
        QVERIFY(Settle(rig.Socket(), {&shared}));
    }
    QVERIFY(thrown);
    QCOMPARE(rig.builds, 1);
    QCOMPARE(rig.Server(0).mStatus, statusOnline);
    QCOMPARE(rig.Server(1).mStatus, statusBadHost);
    QCOMPARE(rig.Server(2).mStatus, statusOnline);
    QVERIFY2(ticks < 30, qPrintable(QString::number(ticks))); // no time-out was needed
}

void TestPoller::repeatedReplies()
{
    TFakeQ2Server fake;
    fake.SetAnswerStatus(false);
    TRig rig;
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    TServer& server = rig.Server();
    QTRY_COMPARE(server.mStage, stagePrint);
    const qint32 ping = server.mPing;
    const QDateTime since = server.mLast;

    // A second ack after the status request: no second request, no parse.
    rig.Advance(5000);
    fake.SendTo(Packet("ack"), rig.poller.LocalPort());
    Flush(rig, fake);
    QCOMPARE(server.mStage, stagePrint);
    QCOMPARE(server.mLast, since);
    QCOMPARE(server.mPing, ping);
    QCOMPARE(fake.StatusCount(), 1);

    // The print reply still counts, once.
    const QByteArray reply = TFakeQ2Server::PrintReply(R"(\hostname\Once)", {R"(1 1 "A")"});
    fake.SendTo(reply, rig.poller.LocalPort());
    fake.SendTo(reply, rig.poller.LocalPort());
    Flush(rig, fake);
    QCOMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mPlays, 1);
    QCOMPARE(server.mHist.size(), 1);
    QCOMPARE(server.mList.size(), 1);
}

void TestPoller::answersTwice()
{
    TFakeQ2Server fake;
    fake.SetAnswerTimes(2);
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Twice)", {R"(4 10 "A")", R"(2 10 "B")"}));
    TRig rig;
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    TServer& server = rig.Server();
    QTRY_COMPARE(server.mStage, stageDone);
    Flush(rig, fake);
    QCOMPARE(fake.StatusCount(), 1);
    QCOMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mPlays, 2);
    QCOMPARE(server.mList.size(), 2);
    QCOMPARE(server.mHist.size(), 1);
}

void TestPoller::sendFails_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("inNamespace");
    QTest::addColumn<int>("parallel");
    QTest::addColumn<QString>("reason");

    const QString invalid = QString::fromLocal8Bit(std::strerror(EINVAL));
    const QString unreachable = QString::fromLocal8Bit(std::strerror(ENETUNREACH));
    // A server line cannot name port 0: the turn's server is given it.
    QTest::newRow("port 0") << "127.0.0.1" << 0 << false << 1 << invalid;
    QTest::newRow("port 0, several at once") << "127.0.0.1" << 0 << false << 4 << invalid;
    // Inside a namespace with only lo and the test's own 192.0.2.1/24.
    QTest::newRow("no route") << "203.0.113.5" << 27910 << true << 1 << unreachable;
    QTest::newRow("no route, several at once") << "203.0.113.5" << 27910 << true << 4 << unreachable;
}

// A datagram the system refuses makes one offline server, told once with
// the system's reason; the cycle goes on, ends and builds its pages.
void TestPoller::sendFails()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, inNamespace);
    QFETCH(int, parallel);
    QFETCH(QString, reason);

    std::optional<TNetNamespace> net;
    if (inNamespace) {
        net.emplace();
        if (!net->Made())
            QSKIP(qPrintable(net->Error()));
        QVERIFY2(net->AddAddress(QStringLiteral("192.0.2.1/24")), qPrintable(net->Error()));
    }
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fine)", {}));
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [] { return 3; };
    TRig rig(hooks);
    // Inside the namespace the listener takes every address, so that the
    // datagram is routed as the system routes it.
    if (inNamespace)
        rig.poller.SetBindAddress(QHostAddress(QHostAddress::AnyIPv4));
    QSignalSpy general(&rig.poller, &TPoller::GeneralError);
    rig.Start({QStringLiteral("%1:%2").arg(address).arg(port == 0 ? 1 : port), Line("127.0.0.1", fake)});
    rig.Server(0).mPort = port;
    const QString told =
        QStringLiteral("Send error: %1:%2: %3 (counted offline)").arg(address).arg(port).arg(reason);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        rig.Advance(qint64(rig.interval) * 60000 + 1000);
        for (int tick = 0; tick < 20 && rig.builds < cycle; ++tick) {
            rig.Tick();
            QVERIFY(Settle(rig.Socket(), {&fake}));
            rig.poller.CheckDeadlines();
            if (rig.builds < cycle)
                rig.Advance(1000);
        }
        QCOMPARE(rig.builds, cycle);
        QCOMPARE(general.count(), 0);
        QCOMPARE(rig.All(rig.log), QStringList{told}); // once, also in the second cycle
    }
    QCOMPARE(rig.Server(0).mStatus, statusOffline);
    QCOMPARE(rig.Server(1).mStatus, statusOnline);
    QCOMPARE(fake.PingCount(), 2);
}

void TestPoller::sendFailsMidTurn_data()
{
    QTest::addColumn<bool>("acked");
    QTest::newRow("a retry of the status request after the ack") << true;
    QTest::newRow("a retry of the ping") << false;
}

// The route to a server goes away after its ping (and, several at once, its
// status request) went out: the retry that cannot be sent ends the turn
// Offline at once, told once, and its place goes to the next server.
void TestPoller::sendFailsMidTurn()
{
    QFETCH(bool, acked);
    TNetNamespace net;
    if (!net.Made())
        QSKIP(qPrintable(net.Error()));
    QVERIFY2(net.AddAddress(QStringLiteral("192.0.2.1/24")), qPrintable(net.Error()));
    QUdpSocket server;
    QVERIFY(server.bind(QHostAddress(QStringLiteral("192.0.2.1")), 0));
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fine)", {}));

    TPollHooks hooks;
    hooks.Parallel = [] { return 2; };
    hooks.Timeout = [] { return 6; };
    TRig rig(hooks);
    rig.poller.SetBindAddress(QHostAddress(QHostAddress::AnyIPv4));
    QSignalSpy general(&rig.poller, &TPoller::GeneralError);
    const QString line = QStringLiteral("192.0.2.1:%1").arg(server.localPort());
    rig.Start({line, Line("127.0.0.1", fake)});
    rig.BeginCycle();
    QTRY_VERIFY(server.hasPendingDatagrams());
    const QNetworkDatagram ping = server.receiveDatagram();
    QCOMPARE(ping.data(), Packet("ping"));
    if (acked)
        server.writeDatagram(Packet("ack"), QHostAddress::LocalHost, rig.poller.LocalPort());
    // Gone before the poller reads the ack, or before the retry is due.
    QVERIFY2(net.Ip({QStringLiteral("addr"), QStringLiteral("del"), QStringLiteral("192.0.2.1/24"),
                     QStringLiteral("dev"), QStringLiteral("vxtest0")}),
             qPrintable(net.Error()));
    if (acked) // the status request went with the ping: only its retry is left to send
        QTRY_COMPARE(rig.Server(0).mStage, stagePrint);
    rig.Advance(1000); // a sixth of the time-out
    rig.poller.CheckDeadlines();
    QTRY_COMPARE(rig.Server(0).mStage, stageDone);
    QCOMPARE(rig.Server(0).mStatus, statusOffline);
    QCOMPARE(rig.All(rig.log),
             QStringList{QStringLiteral("Send error: %1: %2 (counted offline)")
                             .arg(line, QString::fromLocal8Bit(std::strerror(ENETUNREACH)))});
    QVERIFY(Settle(rig.Socket(), {&fake}));
    rig.poller.CheckDeadlines();
    QTRY_COMPARE(rig.builds, 1);
    QCOMPARE(rig.Server(1).mStatus, statusOnline);
    QCOMPARE(general.count(), 0);
}

void TestPoller::betweenCycles()
{
    TFakeQ2Server fake;
    TRig rig;
    rig.Start({Line("127.0.0.1", fake)});
    // A server caught waiting for its ack while no cycle runs.
    TServer& server = rig.Server();
    server.mAddr = QStringLiteral("127.0.0.1");
    server.mStage = stageAck;
    fake.SendTo(Packet("ack"), rig.poller.LocalPort());
    Flush(rig, fake);
    QCOMPARE(server.mStage, stageAck);
    QCOMPARE(fake.StatusCount(), 0);
}

void TestPoller::progress()
{
    TRig rig(ResolveNothing());
    rig.Start({"a", "b", "c"});
    rig.BeginCycle();
    rig.Tick();
    QCOMPARE(rig.builds, 0);
    rig.Tick();
    QCOMPARE(rig.builds, 1);
    QCOMPARE(rig.All(rig.panel1), (QStringList{"0 / 3", "1 / 3", "2 / 3", "3 / 3", "0 / 3"}));
    QCOMPARE(rig.panel1AtBuild, QStringLiteral("3 / 3"));
    QCOMPARE(rig.started.count(), 1);
    QCOMPARE(rig.ended.count(), 1);
    // Panel 0 keeps the last countdown during the cycle; the tray follows it.
    QCOMPARE(rig.All(rig.panel0), (QStringList{"Next: 0 sec"}));
    QVERIFY(rig.tray.isEmpty());
}

void TestPoller::countdown()
{
    TRig rig(ResolveNothing());
    rig.Start({"a"});
    rig.BeginCycle(); // a bad host: the cycle ends in this tick
    QCOMPARE(rig.builds, 1);
    const QDateTime end = rig.now;
    QCOMPARE(rig.poller.Last(), end);

    struct TStep
    {
        qint64 sinceEnd; // ms
        int interval;
        const char* panel0; // nullptr: a cycle starts instead
    };
    const TStep steps[] = {
        {0, 5, "Next: 300 sec"},     {999, 5, "Next: 300 sec"},  {1500, 5, "Next: 299 sec"},
        {1500, 10, "Next: 599 sec"}, {1500, 5, "Next: 299 sec"}, {300000, 5, "Next: 0 sec"},
        {300999, 5, "Next: 0 sec"},  {301000, 5, nullptr},
    };
    for (const TStep& step : steps) {
        rig.now = end.addMSecs(step.sinceEnd);
        rig.interval = step.interval;
        rig.panel0.clear();
        rig.tray.clear();
        rig.Tick();
        if (step.panel0) {
            QCOMPARE(rig.All(rig.panel0), QStringList{step.panel0});
            QCOMPARE(rig.All(rig.tray), QStringList{step.panel0});
            QCOMPARE(rig.builds, 1);
        } else {
            QVERIFY(rig.panel0.isEmpty());
            QCOMPARE(rig.started.count(), 2);
            QCOMPARE(rig.builds, 2);
        }
    }
}

void TestPoller::clockJump_data()
{
    QTest::addColumn<QDateTime>("since"); // the clock when the wait begins
    QTest::addColumn<QDateTime>("next");  // the clock at the next tick
    QTest::addColumn<int>("waiting");     // stageNone: the countdown

    const QDateTime spring = QDateTime(QDate(2024, 3, 31), QTime(0, 59, 50), Qt::UTC).toLocalTime();
    const QDateTime autumn = QDateTime(QDate(2024, 10, 27), QTime(0, 59, 50), Qt::UTC).toLocalTime();
    QTest::newRow("countdown, back an hour") << StartTime << StartTime.addSecs(-3600) << int(stageNone);
    QTest::newRow("countdown, forward an hour") << StartTime << StartTime.addSecs(3600) << int(stageNone);
    QTest::newRow("countdown, clocks go forward") << spring << spring.addSecs(15) << int(stageNone);
    QTest::newRow("countdown, clocks go back") << autumn << autumn.addSecs(15) << int(stageNone);
    QTest::newRow("ack, back an hour") << StartTime << StartTime.addSecs(-3600) << int(stageAck);
    QTest::newRow("ack, forward an hour") << StartTime << StartTime.addSecs(3600) << int(stageAck);
    QTest::newRow("ack, clocks go forward") << spring << spring.addSecs(15) << int(stageAck);
    QTest::newRow("ack, clocks go back") << autumn << autumn.addSecs(15) << int(stageAck);
    QTest::newRow("print, back an hour") << StartTime << StartTime.addSecs(-3600) << int(stagePrint);
}

void TestPoller::clockJump()
{
    QFETCH(QDateTime, since);
    QFETCH(QDateTime, next);
    QFETCH(int, waiting);
    if (qAbs(since.secsTo(next)) < 60) // a daylight-saving row needs the zone to change its offset
        QVERIFY(since.offsetFromUtc() != next.offsetFromUtc());

    TFakeQ2Server fake;
    fake.SetAnswerPing(waiting == stagePrint);
    fake.SetAnswerStatus(false);
    TRig rig(ResolveNothing());
    rig.now = since.addSecs(-1);
    rig.Start({waiting == stageNone ? QStringLiteral("nowhere") : Line("127.0.0.1", fake)});
    rig.now = since;
    rig.Tick();
    QCOMPARE(rig.started.count(), 1);
    if (waiting == stageNone) {
        QCOMPARE(rig.builds, 1);
        QCOMPARE(rig.poller.Last(), since);
    } else {
        QTRY_COMPARE(int(rig.Server().mStage), waiting);
        QCOMPARE(rig.Server().mLast, since);
    }

    rig.now = next;
    rig.Tick();
    if (waiting == stageNone) {
        QCOMPARE(rig.started.count(), 2);
    } else {
        QCOMPARE(rig.Server().mStage, stageDone);
        QCOMPARE(rig.Server().mStatus, statusOffline);
    }
}

void TestPoller::stopMidCycle()
{
    TFakeQ2Server fake;
    fake.SetAnswerPing(false);
    TRig rig;
    rig.Start({Line("127.0.0.1", fake)});
    const quint16 port = rig.poller.LocalPort();
    rig.BeginCycle();
    rig.Server().mTops << TPlayer{QStringLiteral("Kept"), 5, 1};
    QTRY_COMPARE(fake.PingCount(), 1);

    rig.poller.StopPolling();
    QVERIFY(!rig.poller.IsActive());
    QCOMPARE(rig.poller.Work(), -1);
    QVERIFY(rig.poller.ServerList().empty());
    QCOMPARE(rig.builds, 0);
    QCOMPARE(rig.Last(rig.panel0), QStringLiteral("Idle"));
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("0 / 0"));
    QCOMPARE(rig.All(rig.tray), QStringList{"Idle"});
    QCOMPARE(rig.ended.count(), 1); // the page settings are unlocked

    // Ticks while idle do nothing.
    rig.panel0.clear();
    rig.Advance(60000);
    rig.Tick();
    QVERIFY(rig.panel0.isEmpty());
    QCOMPARE(rig.builds, 0);

    // A later start, on the same port, begins clean.
    QCOMPARE(rig.poller.StartPolling({Line("127.0.0.1", fake)}, port), TPoller::TStartResult::Started);
    QCOMPARE(rig.poller.LocalPort(), port);
    QCOMPARE(rig.Server().mStage, stageNone);
    QVERIFY(rig.Server().mTops.isEmpty());
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::timerDrivesTicks()
{
    // The real clock and the real one-second timer: the first cycle begins
    // at the first or the second tick.
    TPoller poller;
    poller.SetBindAddress(Loopback);
    poller.SetHooks(ResolveNothing());
    QSignalSpy started(&poller, &TPoller::CycleStarted);
    QSignalSpy ended(&poller, &TPoller::CycleEnded);
    QCOMPARE(poller.StartPolling({"a"}, 0), TPoller::TStartResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 2500);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(poller.Work(), -1);
    poller.StopPolling();
    QCOMPARE(ended.count(), 2);
}

void TestPoller::timerTickErrors()
{
    // A tick that the timer runs and that fails is reported, not thrown into
    // the event loop, and the cycle stays open for the next tick.
    TPoller poller;
    poller.SetBindAddress(Loopback);
    TPollHooks hooks = ResolveNothing();
    AnswerAtOnce(poller, hooks, [](TServerList&) -> QDateTime { throw std::runtime_error("template broken"); });
    poller.SetHooks(std::move(hooks));
    QSignalSpy errors(&poller, &TPoller::GeneralError);
    QCOMPARE(poller.StartPolling({"a"}, 0), TPoller::TStartResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 2500);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("template broken"));
    QCOMPARE(poller.Work(), 0);
    poller.StopPolling();
}

void TestPoller::portInUse()
{
    // The holder allows sharing: only a listener that asks for it could join.
    QUdpSocket holder;
    QVERIFY(holder.bind(Loopback, 0, QAbstractSocket::ShareAddress));
    const quint16 port = holder.localPort();

    TRig rig;
    QCOMPARE(rig.poller.StartPolling({"a"}, port), TPoller::TStartResult::ListenFailed);
    QVERIFY(!rig.poller.IsActive());
    QVERIFY(rig.poller.ServerList().empty());
    QCOMPARE(rig.log.count(), 1);
    const QString line = rig.Last(rig.log);
    QVERIFY2(line.startsWith(QStringLiteral("Listen error: ")) && line.size() > 14, qPrintable(line));
    QVERIFY(rig.panel0.isEmpty() && rig.panel1.isEmpty());

    holder.close();
    QCOMPARE(rig.poller.StartPolling({"a"}, port), TPoller::TStartResult::Started);
    QCOMPARE(rig.poller.LocalPort(), port);
    QCOMPARE(int(rig.poller.ServerList().size()), 1);
    QCOMPARE(rig.log.count(), 1);
}

void TestPoller::buildPagesThrows()
{
    TRig rig(ResolveNothing());
    rig.throwOnBuild = true;
    rig.Start({"a"});
    rig.Advance(1000);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.Tick());
    QCOMPARE(rig.builds, 1);
    QCOMPARE(rig.poller.Work(), 0);
    QCOMPARE(rig.ended.count(), 0);
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("1 / 1"));
    const QDateTime before = rig.poller.Last();

    rig.Advance(1000);
    rig.Tick();
    QCOMPARE(rig.builds, 2);
    QCOMPARE(rig.poller.Work(), -1);
    QCOMPARE(rig.ended.count(), 1);
    QCOMPARE(rig.Last(rig.panel1), QStringLiteral("0 / 1"));
    QCOMPARE(rig.poller.Last(), rig.now);
    QVERIFY(rig.poller.Last() != before);
}

void TestPoller::listenerError_data()
{
    QTest::addColumn<bool>("stopOnError");
    QTest::addColumn<bool>("stopFirst"); // the operator stops before the queue runs
    QTest::addColumn<int>("requests");
    QTest::newRow("box ticked") << true << false << 1;
    QTest::newRow("box not ticked") << false << false << 0;
    QTest::newRow("stopped in between") << true << true << 0;
}

void TestPoller::listenerError()
{
    QFETCH(bool, stopOnError);
    QFETCH(bool, stopFirst);
    QFETCH(int, requests);

    TRig rig;
    rig.stopOnError = stopOnError;
    rig.Start({"127.0.0.1:27910"});
    // A read the system refuses for a reason other than an empty queue.
    const QString reason = QString::fromLocal8Bit(std::strerror(ENETDOWN));
    emit rig.Socket()->Failed(reason);
    QCOMPARE(rig.All(rig.log), QStringList{QStringLiteral("Server error: ") + reason});
    // Never inside the notification: the stop waits for the event loop.
    QVERIFY(rig.stop.isEmpty());
    QVERIFY(rig.poller.IsActive());
    if (stopFirst)
        rig.poller.StopPolling();
    QCoreApplication::processEvents();
    QCOMPARE(rig.stop.count(), requests);
}

namespace {

// Ticks until the cycle's pages are built, handling every reply in between.
bool RunToPages(TRig& rig, TFakeQ2Server& fake)
{
    for (int ticks = 0; rig.builds == 0 && ticks < 100; ++ticks) {
        if (!Settle(rig.Socket(), {&fake}))
            return false;
        rig.Advance(1000);
        rig.Tick();
    }
    return rig.builds == 1;
}

} // namespace

void TestPoller::resolverThrows_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("answerFirst"); // the resolver answers, then throws
    QTest::newRow("one at a time") << 1 << false;
    QTest::newRow("one at a time, answered") << 1 << true;
    QTest::newRow("several at once") << 3 << false;
    QTest::newRow("several at once, answered") << 3 << true;
}

// A resolver that throws fails the tick; the address given before the throw
// is not used, and the next tick looks the name up again.
void TestPoller::resolverThrows()
{
    QFETCH(int, parallel);
    QFETCH(bool, answerFirst);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Found)", {}));
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    int lookups = 0;
    hooks.Resolve = [&lookups, answerFirst](const QString&, const TPollHooks::TResolved& done) {
        if (++lookups == 1) {
            if (answerFirst)
                done(QStringLiteral("127.0.0.1"));
            throw std::runtime_error("resolver broken");
        }
        done(QStringLiteral("127.0.0.1"));
    };
    TRig rig(hooks);
    rig.Start({Line("a.test", fake)});
    rig.Advance(1000);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.Tick());
    QCOMPARE(rig.poller.Work(), 0);
    QCOMPARE(rig.poller.TurnsRunning(), 1);
    QCOMPARE(rig.Server().mStage, stageNone);
    QVERIFY(rig.countrySteps.isEmpty());

    rig.Tick();
    QCOMPARE(lookups, 2);
    QCOMPARE(rig.Server().mStage, stageAck);
    QCOMPARE(rig.countrySteps, QStringList{QStringLiteral("127.0.0.1|")});
    QVERIFY(RunToPages(rig, fake));
    QCOMPARE(lookups, 2);
    QCOMPARE(fake.PingCount(), 1);
    QCOMPARE(rig.Server().mStatus, statusOnline);
    QCOMPARE(rig.Server().mName, QStringLiteral("Found"));
}

void TestPoller::lateAnswerFails_data()
{
    QTest::addColumn<int>("parallel");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("several at once") << 3;
}

// A lookup that answers late and whose turn then fails (the country step
// throws) reports the error; the turn is back at its address step, and the
// next tick looks the name up again instead of waiting for the time-out.
void TestPoller::lateAnswerFails()
{
    QFETCH(int, parallel);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Found)", {}));
    TLateResolver resolver;
    TPollHooks hooks = resolver.Hooks();
    hooks.Parallel = [parallel] { return parallel; };
    int calls = 0;
    hooks.CountryStep = [&calls](TServer&, const QString&) {
        if (++calls == 1)
            throw std::runtime_error("country database broken");
    };
    TRig rig(hooks);
    QSignalSpy errors(&rig.poller, &TPoller::GeneralError);
    rig.Start({Line("a.test", fake)});
    rig.BeginCycle();
    QCOMPARE(resolver.pending.size(), 1);

    resolver.pending.takeFirst()(QStringLiteral("127.0.0.1"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toString(), QStringLiteral("country database broken"));
    QCOMPARE(rig.Server().mStage, stageNone);
    QCOMPARE(rig.poller.TurnsRunning(), 1);

    rig.Advance(1000);
    rig.Tick();
    QCOMPARE(resolver.hosts, QStringList({QStringLiteral("a.test"), QStringLiteral("a.test")}));
    resolver.pending.takeFirst()(QStringLiteral("127.0.0.1"));
    QCOMPARE(calls, 2);
    QCOMPARE(rig.Server().mStage, stageAck);
    QVERIFY(RunToPages(rig, fake));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(fake.PingCount(), 1);
    QCOMPARE(rig.Server().mStatus, statusOnline);
}

// What drives the deadlines: the tick one at a time, the fast timer's
// handler several at once (the rigs' timers are off).
void Deadlines(TRig& rig, int parallel)
{
    if (parallel == 1)
        rig.Tick();
    else
        rig.poller.CheckDeadlines();
}

void TestPoller::lostRequestRetried_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("lostPing");
    QTest::newRow("one at a time, ping lost") << 1 << true;
    QTest::newRow("one at a time, status request lost") << 1 << false;
    QTest::newRow("three at once, ping lost") << 3 << true;
    QTest::newRow("three at once, status request lost") << 3 << false;
}

// A request that the network lost is sent again at a sixth of the time-out,
// and the server that answers it is online. The ping is measured from the
// send that was answered; several at once, the cycle ends with the last
// turn, without waiting for a tick.
void TestPoller::lostRequestRetried()
{
    QFETCH(int, parallel);
    QFETCH(bool, lostPing);
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Kept)", {}));
    if (lostPing)
        fake.SetDropFirstPings(1);
    else
        fake.SetDropFirstStatus(1);
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [] { return 3; };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    QTRY_COMPARE(lostPing ? fake.PingCount() : fake.StatusCount(), 1);
    Flush(rig, fake);
    TServer& server = rig.Server();
    QCOMPARE(int(server.mStage), lostPing ? int(stageAck) : int(stagePrint));
    const QDateTime since = server.mLast;
    // Real time between the lost send and the answered one: a reading from
    // the lost send would hold it.
    constexpr int gapMs = 300;
    QTest::qSleep(gapMs);

    rig.now = since.addMSecs(499);
    Deadlines(rig, parallel);
    Flush(rig, fake);
    QCOMPARE(fake.PingCount(), 1);
    // Several at once, the status request went with the lost ping, and its
    // print reply waits for the ack.
    QCOMPARE(fake.StatusCount(), lostPing && parallel == 1 ? 0 : 1);
    QCOMPARE(server.mStatus, statusNone);

    rig.now = since.addMSecs(500);
    Deadlines(rig, parallel);
    QTRY_COMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mName, QStringLiteral("Kept"));
    QCOMPARE(fake.PingCount(), lostPing ? 2 : 1);
    QCOMPARE(fake.StatusCount(), lostPing ? 1 : 2);
    QVERIFY2(server.mPing < gapMs, qPrintable(QString::number(server.mPing)));
    QVERIFY(server.mPong >= server.mPing);
    if (parallel > 1) {
        QCOMPARE(rig.builds, 1);
        QCOMPARE(rig.poller.Work(), -1);
    } else {
        QCOMPARE(rig.builds, 0);
        rig.Tick();
        QCOMPARE(rig.builds, 1);
    }
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::unansweredUntilTimeout_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("timeout"); // the hook's value
    QTest::addColumn<int>("seconds"); // the time-out it gives
    QTest::addColumn<int>("pings");   // sent in all
    QTest::newRow("one at a time, 3 s") << 1 << 3 << 3 << 4;
    QTest::newRow("three at once, 3 s") << 3 << 3 << 3 << 4;
    QTest::newRow("one at a time, 0 taken as 1 s") << 1 << 0 << 1 << 4;
    QTest::newRow("three at once, 99 taken as 30 s") << 3 << 99 << 30 << 4;
    QTest::newRow("one at a time, 30 s: sent once") << 1 << 30 << 30 << 1;
}

// A server that answers none of the retries is offline when the time-out
// has passed since the first ping, not before; several at once, the cycle
// ends with it.
void TestPoller::unansweredUntilTimeout()
{
    QFETCH(int, parallel);
    QFETCH(int, timeout);
    QFETCH(int, seconds);
    QFETCH(int, pings);
    TFakeQ2Server fake;
    fake.SetAnswerPing(false);
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [timeout] { return timeout; };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    QTRY_COMPARE(fake.PingCount(), 1);
    TServer& server = rig.Server();
    const QDateTime since = server.mLast;
    const qint64 timeoutMs = qint64(seconds) * 1000;
    for (int retry = 1; retry <= 3; ++retry) {
        rig.now = since.addMSecs(timeoutMs * retry / 6);
        Deadlines(rig, parallel);
    }
    rig.now = since.addMSecs(timeoutMs - 1);
    Deadlines(rig, parallel);
    QTRY_COMPARE(fake.PingCount(), pings);
    QCOMPARE(server.mStage, stageAck);
    QCOMPARE(rig.builds, 0);

    rig.now = since.addMSecs(timeoutMs);
    Deadlines(rig, parallel);
    QCOMPARE(server.mStatus, statusOffline);
    QCOMPARE(server.mLast, rig.now);
    QCOMPARE(rig.builds, 1);
    QVERIFY(Settle(rig.Socket(), {&fake}));
    QCOMPARE(fake.PingCount(), pings);
}

void TestPoller::receiveBuffer_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("asked");
    QTest::newRow("one at a time: the system's default") << 1 << 0;
    QTest::newRow("256 at once") << 256 << 256 * 16 * 1024;
}

// Several at once, the listener asks for a receive buffer that holds the
// answers of every turn in flight; where the system gives less, the log
// says so once.
void TestPoller::receiveBuffer()
{
    QFETCH(int, parallel);
    QFETCH(int, asked);
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Buffered)", {}));
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    QCOMPARE(rig.poller.ReceiveBufferAsked(), 0);
    rig.BeginCycle();
    QCOMPARE(rig.poller.ReceiveBufferAsked(), asked);
    int given = 0;
    socklen_t size = sizeof given;
    QCOMPARE(getsockopt(rig.Socket()->Descriptor(), SOL_SOCKET, SO_RCVBUF, &given, &size), 0);
    if (given >= asked) {
        QVERIFY(rig.log.isEmpty());
    } else {
        QCOMPARE(rig.log.count(), 1);
        QVERIFY2(rig.Last(rig.log).startsWith(QStringLiteral("Receive buffer: %1 bytes asked").arg(asked)),
                 qPrintable(rig.Last(rig.log)));
    }
    QTRY_COMPARE(rig.Server().mStatus, statusOnline);
}

void TestPoller::firstCycleAtStart_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("timer"); // the one-second timer runs, no tick is driven
    QTest::addColumn<bool>("atOnce");

    QTest::newRow("one at a time, ticks") << 1 << false << false;
    QTest::newRow("one at a time, timer") << 1 << true << false;
    QTest::newRow("several, ticks") << 4 << false << true;
    QTest::newRow("several, timer") << 4 << true << true;
}

// With several at once the first cycle begins as polling starts: its first
// tick comes at once and finds no interval to wait out. One at a time keeps
// its pace: the first cycle begins at the first tick a whole second on.
void TestPoller::firstCycleAtStart()
{
    QFETCH(int, parallel);
    QFETCH(bool, timer);
    QFETCH(bool, atOnce);

    TFakeQ2Server fake;
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    rig.poller.SetTimerEnabled(timer);
    rig.Start({Line("127.0.0.1", fake)});
    // The clock stands still: nothing here waits for the interval.
    if (timer)
        QCoreApplication::processEvents();
    else
        rig.Tick();
    QCOMPARE(rig.started.count(), atOnce ? 1 : 0);
    if (atOnce) {
        QTRY_COMPARE(fake.PingCount(), 1);
        return;
    }
    QCOMPARE(rig.Last(rig.panel0), QStringLiteral("Next: 0 sec"));
    rig.poller.SetTimerEnabled(false);
    rig.Advance(999);
    rig.Tick();
    QCOMPARE(rig.started.count(), 0);
    QCOMPARE(fake.PingCount(), 0);
    rig.Advance(1);
    rig.Tick();
    QCOMPARE(rig.started.count(), 1);
}

void TestPoller::pingFromArrival_data()
{
    QTest::addColumn<int>("parallel");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("several at once") << 4;
}

// The ping ends when the ack arrived, by the kernel's receive stamp, not
// when the poller's thread got round to it: an ack that waited while the
// thread was busy does not lengthen the reading.
void TestPoller::pingFromArrival()
{
    QFETCH(int, parallel);
    TFakeQ2Server fake;
    fake.SetAnswerPing(false);
    fake.SetAnswerStatus(false);
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    for (int ticks = 0; fake.PingCount() == 0 && ticks < 5; ++ticks) {
        QTest::qWait(20);
        if (fake.PingCount() == 0)
            rig.Tick();
    }
    QTRY_COMPARE(fake.PingCount(), 1);
    // The ack arrives at once; the thread is busy for a while before it
    // reads it.
    fake.SendTo(TCommands::Get().mCommandAck, rig.Socket()->LocalPort());
    constexpr int busyMs = 300;
    QTest::qSleep(busyMs);
    QTRY_COMPARE(int(rig.Server().mStage), int(stagePrint));
    QVERIFY2(rig.Server().mPing < busyMs, qPrintable(QString::number(rig.Server().mPing)));
    QVERIFY(rig.Server().mPong >= rig.Server().mPing);
}

void TestPoller::longRepliesReadWhole_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("players");
    QTest::addColumn<int>("motd"); // characters of the info string's last value
    QTest::newRow("one at a time, a full server") << 1 << 64 << 1100;
    QTest::newRow("several at once, a full server") << 8 << 64 << 1100;
    // Near the largest datagram a UDP socket takes.
    QTest::newRow("several at once, 60 KB") << 8 << 64 << 60000;
}

// Replies far longer than a master's datagrams, from several servers that
// answer together (the poller reads them in batches), are read whole: every
// player and the whole info string, each by the server that sent it.
void TestPoller::longRepliesReadWhole()
{
    QFETCH(int, parallel);
    QFETCH(int, players);
    QFETCH(int, motd);
    // The largest ones few enough that the socket's buffer holds them all.
    const int servers = parallel == 1 ? 1 : motd > 10000 ? 3 : 6;
    std::vector<std::unique_ptr<TFakeQ2Server>> fakes;
    QStringList lines;
    QList<TFakeQ2Server*> all;
    for (int i = 0; i < servers; ++i) {
        QByteArrayList list;
        for (int p = 0; p < players; ++p)
            list << QByteArray::number(p) + " 20 \"Player " + QByteArray::number(i) + "/" + QByteArray::number(p) + '"';
        const QByteArray info = "\\hostname\\Long " + QByteArray::number(i) + "\\motd\\" + QByteArray(motd, 'a' + char(i));
        fakes.push_back(std::make_unique<TFakeQ2Server>());
        fakes.back()->SetPrintReply(TFakeQ2Server::PrintReply(info, list));
        QVERIFY(TFakeQ2Server::PrintReply(info, list).size() > 1400);
        lines << Line("127.0.0.1", *fakes.back());
        all << fakes.back().get();
    }
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    rig.Start(lines);
    rig.BeginCycle();
    for (int round = 0; round < 40 && rig.builds == 0; ++round) {
        QVERIFY(Settle(rig.Socket(), all));
        rig.poller.CheckDeadlines();
        rig.Advance(1000);
        rig.Tick();
    }
    QCOMPARE(rig.builds, 1);
    QVERIFY(rig.log.isEmpty());
    for (int i = 0; i < servers; ++i) {
        const TServer& server = rig.Server(size_t(i));
        QCOMPARE(server.mStatus, statusOnline);
        QCOMPARE(server.mName, QStringLiteral("Long %1").arg(i));
        QCOMPARE(server.mPlays, players);
        QCOMPARE(server.mList.size(), players);
        QCOMPARE(server.mList.last().Name, QStringLiteral("Player %1/%2").arg(i).arg(players - 1));
        QCOMPARE(server.mInfo.size(), 2);
        QCOMPARE(server.mInfo.last().second, QString(motd, QChar(u'a' + i)));
    }
}

void TestPoller::replyOrders_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("answerPing");
    QTest::addColumn<bool>("answerStatus");
    QTest::addColumn<bool>("printFirst");
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("pings");    // sent in all
    QTest::addColumn<int>("statuses"); // sent in all
    QTest::addColumn<int>("padding");  // bytes added to the print reply
    QTest::addColumn<int>("onlineMs"); // when the print reply was read
    QTest::newRow("ack, then print") << 3 << true << true << false << true << 1 << 1 << 0 << 0;
    QTest::newRow("print, then ack") << 3 << true << true << true << true << 1 << 1 << 0 << 0;
    // Three places may hold 48 KB of prints that came first: a larger one is
    // dropped and asked for again after the ack.
    QTest::newRow("print, then ack, too large to hold") << 3 << true << true << true << true << 1 << 2 << 60000
                                                         << 500;
    QTest::newRow("print only") << 3 << false << true << false << false << 4 << 1 << 0 << 0;
    QTest::newRow("ack only") << 3 << true << false << false << false << 1 << 4 << 0 << 0;
    QTest::newRow("neither") << 3 << false << false << false << false << 4 << 4 << 0 << 0;
    QTest::newRow("one at a time, ack, then print") << 1 << true << true << false << true << 1 << 1 << 0 << 0;
    QTest::newRow("one at a time, no ack: no status request")
        << 1 << false << true << false << false << 4 << 0 << 0 << 0;
    QTest::newRow("one at a time, ack only") << 1 << true << false << false << false << 1 << 4 << 0 << 0;
}

// Several at once, the status request goes out with the ping, so the
// answers may come in either order: the print reply counts once its ack has
// come, whichever came first, and a server that sends only one of them ends
// Offline at the time-out with nothing of its print read. One at a time, the
// status request waits for the ack.
void TestPoller::replyOrders()
{
    QFETCH(int, parallel);
    QFETCH(bool, answerPing);
    QFETCH(bool, answerStatus);
    QFETCH(bool, printFirst);
    QFETCH(bool, online);
    QFETCH(int, pings);
    QFETCH(int, statuses);
    QFETCH(int, padding);
    QFETCH(int, onlineMs);

    TFakeQ2Server fake;
    const QByteArray motd = padding > 0 ? R"(\motd\)" + QByteArray(padding, 'x') : QByteArray();
    fake.SetPrintReply(
        TFakeQ2Server::PrintReply(R"(\hostname\Order\mapname\q2dm2)" + motd, {R"(5 30 "Ann")"}));
    fake.SetAnswerPing(answerPing);
    fake.SetAnswerStatus(answerStatus);
    fake.SetPrintBeforeAck(printFirst);
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [] { return 3; };
    TRig rig(hooks);
    rig.Start({Line("127.0.0.1", fake)});
    rig.BeginCycle();
    const QDateTime pinged = rig.now;
    QTRY_COMPARE(fake.PingCount(), 1);
    QVERIFY(Settle(rig.Socket(), {&fake}));
    if (parallel > 1) // both went out before any answer could come back
        QCOMPARE(fake.mReceived.mid(0, 2), (QByteArrayList{Packet("ping"), Packet("status")}));

    for (int ms = 100; ms <= 3000 && rig.builds == 0; ms += 100) {
        rig.now = pinged.addMSecs(ms);
        Deadlines(rig, parallel);
        QVERIFY(Settle(rig.Socket(), {&fake}));
    }
    if (parallel == 1 && rig.builds == 0)
        rig.Tick(); // one at a time, the tick after the turn ends the cycle
    QCOMPARE(rig.builds, 1);
    TServer& server = rig.Server();
    QCOMPARE(fake.PingCount(), pings);
    QCOMPARE(fake.StatusCount(), statuses);
    if (online) {
        QCOMPARE(server.mStatus, statusOnline);
        QCOMPARE(server.mName, QStringLiteral("Order"));
        QCOMPARE(EntriesOf(server.mList), QStringList{"Ann: 5 / 30 ms"});
        QCOMPARE(server.mHist.size(), 1);
        QCOMPARE(server.mLast, pinged.addMSecs(onlineMs));
        QVERIFY(server.mPing >= 0 && server.mPing < 1000);
        QVERIFY(server.mPong >= server.mPing);
    } else {
        QCOMPARE(server.mStatus, statusOffline);
        QCOMPARE(server.mLast, pinged.addSecs(3)); // the ping, or an ack at once
        QVERIFY(server.mName.isEmpty());
        QCOMPARE(server.mPlays, 0);
        QVERIFY(server.mList.isEmpty() && server.mHist.isEmpty() && server.mTops.isEmpty());
    }
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::silentServersGiveUpPlaces_data()
{
    // The servers in list order: A answers, S is silent, N acks but never
    // sends its print reply. pingedMs: when each was pinged, by the test's
    // clock; -1 stands for a moment after the least wait (25 ms) and before
    // a sixth of the time-out, the same for every -1 of the row.
    QTest::addColumn<QString>("servers");
    QTest::addColumn<QList<int>>("pingedMs");
    QTest::newRow("after the answers' round trip") << "ASSSAA" << QList<int>{0, 0, 0, -1, -1, -1};
    QTest::newRow("before any answer, a sixth of the time-out") << "SSSA" << QList<int>{0, 0, 500, 500};
    QTest::newRow("an ack without its print") << "ANNA" << QList<int>{0, 0, 0, -1};
}

// Several at once, a server whose answer is overdue gives its place to the
// next server once it has waited longer than this cycle's answers take (and
// before any has come, a sixth of the time-out), and waits on beside the
// places: its retries and its time-out stay as they were.
void TestPoller::silentServersGiveUpPlaces()
{
    QFETCH(QString, servers);
    QFETCH(QList<int>, pingedMs);

    std::vector<std::unique_ptr<TFakeQ2Server>> fakes;
    QList<TFakeQ2Server*> all;
    QStringList lines;
    for (const QChar kind : servers) {
        auto fake = std::make_unique<TFakeQ2Server>();
        fake->SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Here)", {}));
        fake->SetAnswerPing(kind == u'A' || kind == u'N');
        fake->SetAnswerStatus(kind == u'A');
        lines << Line("127.0.0.1", *fake);
        all << fake.get();
        fakes.push_back(std::move(fake));
    }
    TPollHooks hooks;
    hooks.Parallel = [] { return 2; };
    hooks.Timeout = [] { return 3; };
    TRig rig(hooks);
    rig.Start(lines);
    QList<int> pinged(servers.size(), -2);
    for (int i = 0; i < servers.size(); ++i) {
        connect(all[i], &TFakeQ2Server::Received, &rig.poller, [&pinged, &rig, i](const QByteArray& datagram) {
            if (datagram == Packet("ping") && pinged[i] == -2)
                pinged[i] = int(StartTime.addSecs(1).msecsTo(rig.now));
        });
    }
    rig.BeginCycle();
    const QDateTime begun = rig.now;
    QCOMPARE(begun, StartTime.addSecs(1));
    QVERIFY(Settle(rig.Socket(), all));
    for (int ms = 5; ms <= 4000 && rig.builds == 0; ms += 5) {
        rig.now = begun.addMSecs(ms);
        rig.poller.CheckDeadlines();
        QVERIFY(Settle(rig.Socket(), all));
        QVERIFY(rig.poller.TurnsRunning() <= 2);
    }
    QCOMPARE(rig.builds, 1);

    int soon = -1; // the moment of the -1 rows
    int lastTimeout = 0;
    for (int i = 0; i < servers.size(); ++i) {
        const int expected = pingedMs[i];
        if (expected == -1) {
            if (soon == -1)
                soon = pinged[i];
            QVERIFY2(pinged[i] >= 25 && pinged[i] < 500, qPrintable(QString::number(pinged[i])));
            QCOMPARE(pinged[i], soon);
        } else {
            QCOMPARE(pinged[i], expected);
        }
        const TServer& server = rig.Server(size_t(i));
        const bool answers = servers[i] == u'A';
        if (!answers)
            lastTimeout = std::max(lastTimeout, pinged[i] + 3000);
        QCOMPARE(server.mStatus, answers ? statusOnline : statusOffline);
        // The time-out counts from the ping (for N the ack, which came at once).
        QCOMPARE(server.mLast, begun.addMSecs(pinged[i] + (answers ? 0 : 3000)));
        // Retries as before: three within the time-out, also without a place.
        QCOMPARE(all[i]->PingCount(), servers[i] == u'S' ? 4 : 1);
        QCOMPARE(all[i]->StatusCount(), answers ? 1 : 4);
    }
    // The cycle ends with the last time-out.
    QCOMPARE(rig.now, begun.addMSecs(lastTimeout));
    QCOMPARE(rig.poller.Work(), -1);
    QVERIFY(rig.log.isEmpty());
}

void TestPoller::heldFoundServersWait_data()
{
    QTest::addColumn<int>("parallel");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("several at once") << 4;
}

// Found servers that ServersChanged holds back (their store is being read)
// have no turn, and the cycle does not end, until FoundServersReady; then
// they are polled like the rest and the cycle ends.
void TestPoller::heldFoundServersWait()
{
    QFETCH(int, parallel);
    TFakeQ2Server listed;
    listed.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Listed)", {}));
    TFakeQ2Server found;
    found.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Found)", {}));
    TPollHooks hooks;
    bool asked = false;
    size_t firstNew = 0;
    hooks.FindServers = [&asked] { asked = true; };
    hooks.ServersChanged = [&firstNew](TServerList&, size_t first) {
        firstNew = first;
        return true;
    };
    hooks.Parallel = [parallel] { return parallel; };
    TRig rig(hooks);
    QCOMPARE(rig.poller.StartPolling({Line("127.0.0.1", listed)}, 0, true), TPoller::TStartResult::Started);
    rig.BeginCycle();
    QVERIFY(asked);
    TFoundServer entry;
    entry.Address = 0x7f000001;
    entry.Port = found.Port();
    entry.Source.Origin = TOrigin::Heartbeat;
    const TMergeResult merged = rig.poller.ServersFound({entry}, TExcludeList(), 10);
    QVERIFY(merged.Changed);
    QCOMPARE(firstNew, size_t(1));
    QCOMPARE(rig.poller.ServerList().size(), size_t(2));

    // The listed server's turn ends; the found one waits, and so does the
    // cycle's end.
    for (int tick = 0; tick < 40 && rig.Server(0).mStage != stageDone; ++tick) {
        rig.Advance(100);
        rig.Tick();
        QTest::qWait(5);
    }
    QCOMPARE(rig.Server(0).mStatus, statusOnline);
    for (int tick = 0; tick < 5; ++tick) {
        rig.Advance(1000);
        rig.Tick();
        QTest::qWait(5);
    }
    QCOMPARE(found.PingCount(), 0);
    QCOMPARE(rig.builds, 0);
    QVERIFY(rig.poller.Work() != -1);

    rig.poller.FoundServersReady();
    for (int tick = 0; tick < 40 && rig.builds == 0; ++tick) {
        rig.Advance(100);
        rig.Tick();
        QTest::qWait(5);
    }
    QCOMPARE(found.PingCount(), 1);
    QCOMPARE(rig.builds, 1);
}

QTEST_GUILESS_MAIN(TestPoller)
#include "tst_poller.moc"
