// The master port under attack, in a private network namespace of the test's
// own (so every address of 127/8 is the test's and senders can be forged
// with a raw socket): a flood during a poll cycle, a storm of queries and
// pings from 2000 addresses, a forged heartbeat with answers sprayed over
// every port, a forged shutdown. Skipped only where the namespace cannot be
// made.

#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "NetNamespace.h"
#include "Forger.h"
#include "Rigs.h"
#include "TestFiles.h"
#include "poll/DatagramPort.h"
#include "poll/Found.h"
#include "poll/MasterListener.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr quint32 Loopback = 0x7f000001u;

// A listener on 127.0.0.1 with a clock the test moves.
struct TRig
{
    TMasterListener listener;
    QDateTime now = StartTime;
    QSignalSpy log{&listener, &TMasterListener::LogLine};

    TRig()
    {
        listener.SetClock([this] { return now; });
        QString error;
        if (!listener.Start(QHostAddress(QHostAddress::LocalHost), 0, &error))
            qFatal("listener: %s", qPrintable(error));
    }
    QStringList Registered() const
    {
        QStringList texts;
        for (const TFoundServer& each : listener.Registered())
            texts << QStringLiteral("%1:%2").arg(DottedAddress(each.Address)).arg(each.Port);
        return texts;
    }
    // The servers a query from a browser on 127.0.0.1 is answered with.
    QStringList Served()
    {
        QUdpSocket browser;
        browser.bind(QHostAddress(QHostAddress::LocalHost), 0);
        browser.writeDatagram("query", QHostAddress(QHostAddress::LocalHost), listener.LocalPort());
        QTest::qWait(150);
        std::vector<TFoundServer> entries;
        while (browser.hasPendingDatagrams())
            ReadServerList(browser.receiveDatagram().data(), entries);
        QStringList texts;
        for (const TFoundServer& each : entries)
            texts << QStringLiteral("%1:%2").arg(DottedAddress(each.Address)).arg(each.Port);
        return texts;
    }
    // A probe's step is over: its request was sent again twice on the way.
    void StepOver()
    {
        for (int third = 0; third < 3; ++third) {
            now = now.addMSecs(TMasterListener::StageMs / 3);
            listener.Check();
            QTest::qWait(30);
        }
    }
};

// One flooder: a socket on its own 127/8 address sending ping and 1400
// bytes of junk to the master port as fast as it can, and counting the
// acks it gets.
struct TFlooder
{
    int Fd = -1;
    std::atomic<int> Acks{0};
    std::atomic<quint64> Sent{0};

    explicit TFlooder(quint32 address)
    {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(address);
        ::bind(Fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    ~TFlooder() { ::close(Fd); }
    void Run(quint16 port, const std::atomic<bool>& stop)
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(Loopback);
        target.sin_port = htons(port);
        const QByteArray ping = Packet("ping");
        const QByteArray junk(1400, '\x5a');
        char answer[64];
        for (quint64 i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const QByteArray& bytes = i % 2 ? junk : ping;
            if (::sendto(Fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target) > 0)
                Sent.fetch_add(1, std::memory_order_relaxed);
            if (::recv(Fd, answer, sizeof answer, MSG_DONTWAIT) > 0)
                Acks.fetch_add(1, std::memory_order_relaxed);
        }
    }
};

// The value of a counter in a metrics file; -1 when it is not there.
double MetricValue(const QByteArray& text, const QByteArray& name)
{
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return -1;
}

} // namespace

class TestMasterPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void floodLeavesPollingAlone();
    void stormStaysWithinTheBudget_data();
    void stormStaysWithinTheBudget();
    void sprayedAnswersListNothing();
    void heartbeatsFromSpecialAddresses_data();
    void heartbeatsFromSpecialAddresses();
    void forgedShutdown_data();
    void forgedShutdown();

private:
    std::unique_ptr<TNetNamespace> mNet;
    QString mNoNetwork; // why the private network could not be made
};

void TestMasterPort::initTestCase()
{
    mNet = std::make_unique<TNetNamespace>();
    // A private network of the namespace's own, for a heartbeat from there.
    if (!mNet->Made() || !mNet->AddAddress(QStringLiteral("10.1.2.1/24")))
        mNoNetwork = mNet->Error();
}

void TestMasterPort::cleanupTestCase()
{
    mNet.reset();
}

#define REQUIRE_PRIVATE_NETWORK()                                                                                     \
    do {                                                                                                              \
        if (!mNoNetwork.isEmpty())                                                                                    \
            QSKIP(qPrintable(QStringLiteral("no private network namespace: ") + mNoNetwork));                       \
    } while (false)

// Three senders flood the master port with ping and junk while a session
// polls 20 servers: the cycle ends with all of them online, the port reads
// no more than its budget a second, the rest is dropped, counted in the
// metrics and told once, and no sender gets more than its few acks.
void TestMasterPort::floodLeavesPollingAlone()
{
    REQUIRE_PRIVATE_NETWORK();
    TSessionRig rig;
    QSignalSpy log(&rig.session, &TSession::LogLine);
    QSignalSpy summaries(&rig.session, &TSession::CycleSummary);
    std::vector<std::unique_ptr<TFakeQ2Server>> servers;
    TSettings& settings = rig.session.Settings();
    WriteBytes(rig.Path("item.tpl"), "{host} {stat}\n");
    WriteBytes(rig.Path("main.tpl"), "{embed}");
    settings.ItemIn = rig.Path("item.tpl");
    settings.MainIn = rig.Path("main.tpl");
    settings.PageIn.clear();
    settings.MainOut = rig.Path("servers.html");
    settings.MetricsOut = rig.Path("metrics.prom");
    settings.Parallel = 8;
    settings.Timeout = 2;
    settings.Server.clear();
    for (int i = 0; i < 20; ++i) {
        servers.push_back(std::make_unique<TFakeQ2Server>());
        servers.back()->SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
        settings.Server << QStringLiteral("127.0.0.1:%1").arg(servers.back()->Port());
    }
    // Taken after the fakes are bound: a fake on the master port would get
    // the flood.
    const QList<quint16> ports = FreeLoopbackPorts(2);
    QCOMPARE(ports.size(), 2);
    settings.Port = ports.at(0);
    settings.MasterPort = ports.at(1);
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.session.MasterListener().IsActive());
    const QDateTime start = rig.now;

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<TFlooder>> flooders;
    std::vector<std::thread> threads;
    for (quint32 i = 0; i < 3; ++i) {
        flooders.push_back(std::make_unique<TFlooder>(Loopback + 1 + i));
        threads.emplace_back([&flooder = *flooders.back(), &stop, port = quint16(settings.MasterPort)] {
            flooder.Run(port, stop);
        });
    }
    QElapsedTimer flood;
    flood.start();
    QTest::qWait(300);
    for (int tick = 0; tick < 100 && summaries.isEmpty(); ++tick) {
        rig.Tick();
        QTest::qWait(30);
    }
    QTest::qWait(300);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = double(flood.elapsed()) / 1000;
    QTest::qWait(100);

    QCOMPARE(summaries.size(), 1);
    QCOMPARE(summaries.front().at(0).value<TCycleSummary>().Online, 20);
    const TMasterListener& listener = rig.session.MasterListener();
    quint64 sent = 0;
    for (const auto& flooder : flooders) {
        sent += flooder->Sent;
        QVERIFY(flooder->Acks <= TMasterListener::PingsPerMinute);
    }
    QVERIFY2(listener.ReadCount() <= quint64(TMasterListener::ReadsPerSecond * (seconds + 1)),
             qPrintable(QStringLiteral("%1 read in %2 s").arg(listener.ReadCount()).arg(seconds)));
    QVERIFY2(sent > 10 * listener.ReadCount(), qPrintable(QStringLiteral("only %1 sent").arg(sent)));
    QVERIFY(listener.Dropped() > 0);
    QVERIFY(MetricValue(ReadBytes(rig.Path("metrics.prom")), "vexmoor_master_dropped_total") > 0);
    QVERIFY(rig.now < start.addSecs(60)); // within one minute ...
    const auto told = [&log] {
        QStringList lines;
        for (const QList<QVariant>& call : log)
            lines << call.at(0).toString();
        return lines.filter(QStringLiteral("Master port over its limits"));
    };
    QCOMPARE(told().size(), 1); // ... told once
    QVERIFY2(told().front().contains(QStringLiteral("since the port opened")), qPrintable(told().front()));

    // A minute on, a flood is told again.
    rig.now = rig.now.addSecs(61);
    stop = false;
    threads.clear();
    for (const auto& flooder : flooders)
        threads.emplace_back([&flooder = *flooder, &stop, port = quint16(settings.MasterPort)] { flooder.Run(port, stop); });
    QTest::qWait(400);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    QTRY_COMPARE(told().size(), 2);
    QVERIFY2(told().back().contains(QStringLiteral("in the last ")) && told().back().endsWith(QStringLiteral(" s")),
             qPrintable(told().back()));
}

void TestMasterPort::stormStaysWithinTheBudget_data()
{
    QTest::addColumn<QByteArray>("ask");
    QTest::addColumn<int>("budget");
    QTest::newRow("queries, 8 KB/s") << QByteArray("query") << 8192;
    QTest::newRow("queries, 64 KB/s") << QByteArray("query") << 65536;
    QTest::newRow("pings, 2 KB/s") << Packet("ping") << 2048;
}

// 2000 forged senders of 127/8 ask once each: all that comes back, headers
// counted, stays within the budget times the storm's length plus one
// answer; every answer is whole, and the first one is given.
void TestMasterPort::stormStaysWithinTheBudget()
{
    REQUIRE_PRIVATE_NETWORK();
    QFETCH(QByteArray, ask);
    QFETCH(int, budget);
    TRig rig;
    rig.listener.SetBudget(budget);
    std::vector<TFoundServer> served;
    for (int i = 0; i < 1000; ++i)
        served.push_back({0x0a000000u + quint32(i), 27910, {}});
    rig.listener.SetServed(served);
    const bool query = ask == "query";
    const qsizetype whole = query ? WriteServerLists(served).size() : 1;
    qint64 answerBytes = 0;
    for (const QByteArray& datagram : WriteServerLists(served))
        answerBytes += datagram.size() + TMasterListener::HeaderBytes;
    if (!query)
        answerBytes = Packet("ack").size() + TMasterListener::HeaderBytes;

    // Every answer, to whichever address of 127/8 it goes, comes here.
    QUdpSocket catcher;
    QVERIFY(catcher.bind(QHostAddress::AnyIPv4, 0));
    catcher.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 << 20);
    qint64 bytes = 0;
    QHash<quint32, int> perAddress;
    QObject::connect(&catcher, &QUdpSocket::readyRead, &catcher, [&] {
        while (catcher.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = catcher.receiveDatagram();
            bytes += datagram.data().size() + TMasterListener::HeaderBytes;
            ++perAddress[datagram.destinationAddress().toIPv4Address()];
        }
    });
    TForger forger;
    QVERIFY2(forger.IsOpen(), qPrintable(forger.Error()));
    QElapsedTimer storm;
    storm.start();
    // A little slower than the port reads, so that the system's queue
    // drops none of them.
    for (quint32 i = 0; i < 2000; ++i) {
        QVERIFY(forger.Send(0x7f010000u + i, catcher.localPort(), Loopback, rig.listener.LocalPort(), ask));
        if (i % 100 == 99)
            QTest::qWait(100 * 1000 / TMasterListener::ReadsPerSecond + 10);
    }
    QTest::qWait(300);
    const double seconds = double(storm.elapsed()) / 1000;

    QCOMPARE(rig.listener.ReadCount() + rig.listener.Dropped(), quint64(2000));
    QVERIFY(rig.listener.ReadCount() > 1000);
    QVERIFY2(bytes <= qint64(budget * seconds) + answerBytes,
             qPrintable(QStringLiteral("%1 bytes in %2 s").arg(bytes).arg(seconds)));
    QVERIFY(quint64(bytes) <= rig.listener.BytesSent());
    QCOMPARE(perAddress.value(0x7f010000u), int(whole)); // the first, whole
    for (auto it = perAddress.cbegin(); it != perAddress.cend(); ++it)
        QCOMPARE(it.value(), int(whole));
    QVERIFY(perAddress.size() < 1000);
    QCOMPARE(rig.listener.Refused(), rig.listener.ReadCount() - quint64(perAddress.size()));
}

// A heartbeat forged for an address where no game server runs, with acks
// and print replies from there sprayed over every ephemeral port: the
// sprayer hits the decoys, is barred, and nothing is registered or served
// for it, while an honest server that registers at the same time is.
void TestMasterPort::sprayedAnswersListNothing()
{
    REQUIRE_PRIVATE_NETWORK();
    TRig rig;
    TForger forger;
    QVERIFY2(forger.IsOpen(), qPrintable(forger.Error()));
    TFakeQ2Server honest;
    honest.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Honest)"));
    constexpr quint32 victim = 0x7f000009u; // nothing runs there
    constexpr quint16 victimPort = 27910;
    const QByteArray print = TFakeQ2Server::PrintReply(R"(\hostname\Phantom)");
    QVERIFY(forger.Send(victim, victimPort, Loopback, rig.listener.LocalPort(), Packet("heartbeat\n") + "\\hostname\\P\n"));
    honest.SendTo(Packet("heartbeat\n") + "\\hostname\\Honest\n", rig.listener.LocalPort());
    QCOMPARE(rig.listener.CandidateCount(), 0); // not read yet
    QTest::qWait(50);
    const auto [low, high] = TDatagramPort::EphemeralRange();
    for (int round = 0; round < 4; ++round) {
        for (int port = low; port <= high; ++port) {
            QVERIFY(forger.Send(victim, victimPort, Loopback, quint16(port), Packet("ack")));
            QVERIFY(forger.Send(victim, victimPort, Loopback, quint16(port), print));
        }
        QTest::qWait(100);
    }
    rig.StepOver();
    rig.StepOver();
    rig.StepOver();
    const QString honestName = QStringLiteral("127.0.0.1:%1").arg(honest.Port());
    QCOMPARE(rig.Registered(), QStringList{honestName});
    QCOMPARE(rig.Served(), QStringList{honestName});
    QCOMPARE(rig.listener.BarredCount(), 1);
    QCOMPARE(rig.listener.RegisteredForStore().size(), size_t(1));

    // Barred: its next heartbeats are not even probed.
    QVERIFY(forger.Send(victim, victimPort, Loopback, rig.listener.LocalPort(), Packet("heartbeat\n")));
    QTest::qWait(50);
    QCOMPARE(rig.listener.CandidateCount(), 0);
}

void TestMasterPort::heartbeatsFromSpecialAddresses_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("probed");
    QTest::newRow("a game server's") << QStringLiteral("127.0.0.2:27910") << true;
    QTest::newRow("a private one") << QStringLiteral("10.1.2.3:27910") << true;
    QTest::newRow("port below 1024") << QStringLiteral("127.0.0.2:22") << false;
    QTest::newRow("port of another service") << QStringLiteral("127.0.0.2:11211") << false;
    QTest::newRow("this network") << QStringLiteral("0.1.2.3:27910") << false;
    QTest::newRow("link-local") << QStringLiteral("169.254.169.254:27910") << false;
    QTest::newRow("multicast") << QStringLiteral("224.0.0.1:27910") << false;
    QTest::newRow("reserved") << QStringLiteral("240.0.0.1:27910") << false;
    QTest::newRow("broadcast") << QStringLiteral("255.255.255.255:27910") << false;
    QTest::newRow("the poll port") << QStringLiteral("127.0.0.1:own") << false;
    QTest::newRow("the master port") << QStringLiteral("127.0.0.1:master") << false;
}

// A heartbeat whose sender no game server can be (as forged ones are) sets
// off no probe: nothing is sent there. Inside the private network, so a
// fault sends nowhere but there.
void TestMasterPort::heartbeatsFromSpecialAddresses()
{
    REQUIRE_PRIVATE_NETWORK();
    QFETCH(QString, sender);
    QFETCH(bool, probed);
    constexpr quint16 pollPort = 27950;
    quint32 address = 0;
    QVERIFY(ReadDottedAddress(sender.section(u':', 0, 0), &address));
    TMasterListener listener;
    listener.SetOwnPorts({pollPort});
    QString error;
    // A master for the private network is on it.
    const QHostAddress on = (address >> 24) == 10 ? QHostAddress(QStringLiteral("10.1.2.1"))
                                                  : QHostAddress(QHostAddress::LocalHost);
    QVERIFY2(listener.Start(on, 0, &error), qPrintable(error));
    const QString portText = sender.section(u':', 1);
    const quint16 port = portText == QLatin1String("own")      ? pollPort
                         : portText == QLatin1String("master") ? listener.LocalPort()
                                                               : quint16(portText.toUInt());
    listener.HandleDatagram(Packet("heartbeat\n"), address, port);
    QCOMPARE(listener.CandidateCount(), probed ? 1 : 0);
}

void TestMasterPort::forgedShutdown_data()
{
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<bool>("sprayed"); // junk from its address sprayed over every port too
    QTest::addColumn<bool>("stays");
    QTest::newRow("server up") << true << false << true;
    QTest::newRow("server gone") << false << false << false;
    QTest::newRow("server gone, sprayed") << false << true << true;
}

// A shutdown forged from a registered server's own address and port takes
// it off the list only when the server does not answer the probe it sets
// off. Datagrams sprayed from its address over every port bar that address,
// and never take a registered server off: the shutdown then counts for
// nothing.
void TestMasterPort::forgedShutdown()
{
    REQUIRE_PRIVATE_NETWORK();
    QFETCH(bool, serverUp);
    QFETCH(bool, sprayed);
    QFETCH(bool, stays);
    TRig rig;
    TForger forger;
    QVERIFY2(forger.IsOpen(), qPrintable(forger.Error()));
    TFakeQ2Server server;
    server.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    server.SendTo(Packet("heartbeat\n") + "\\hostname\\Fake\n", rig.listener.LocalPort());
    const QString name = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    QTRY_COMPARE(rig.Registered(), QStringList{name});
    server.SetAnswerPing(serverUp);
    const int pings = server.PingCount();
    QVERIFY(forger.Send(Loopback, server.Port(), Loopback, rig.listener.LocalPort(), Packet("shutdown\n")));
    QTest::qWait(100);
    QVERIFY(server.PingCount() > pings);
    if (sprayed) {
        const auto [low, high] = TDatagramPort::EphemeralRange();
        for (int port = low; port <= high; ++port)
            QVERIFY(forger.Send(Loopback, server.Port(), Loopback, quint16(port), Packet("junk")));
        QTest::qWait(100);
        QCOMPARE(rig.listener.BarredCount(), 1);
    }
    rig.StepOver();
    QCOMPARE(rig.Registered(), stays ? QStringList{name} : QStringList{});
    QCOMPARE(rig.Served(), stays ? QStringList{name} : QStringList{});
}

QTEST_GUILESS_MAIN(TestMasterPort)
#include "tst_masterport.moc"
