// Whole cycles of servers found by a fake master, side by side with
// quakestat -q2m on the same master and servers. Everything on 127/8.
//
//   bench_masters [servers] [silent percent] [real|short]   (default 5000 50 real)
//
// The fakes answer at once; "real" replies are those of full servers (an
// info string of about 1.1 KB, 32 players of names of their own), "short"
// one short reply for all. Beside each run: the target (at most 5 s with
// every answering server online) and the bound, the time-out, which the
// last silent server pinged must wait out.

#include "FakeFarm.h"
#include "StarterFolder.h"
#include "PollOnly.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include "poll/Found.h"
#include "session/Session.h"

#include <cstdio>

using namespace Bench;

namespace {

// One cycle of a fresh session: the servers listed, or from the master.
void RunCycle(const char* label, quint16 masterPort, int count, int answering, bool listed)
{
    QTemporaryDir folder;
    TSession session(folder.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    TSettings& settings = session.Settings();
    PollOnly(settings, folder);
    settings.MaxServers = count;
    settings.Port = 29409;
    settings.Server.clear();
    if (listed) {
        for (int i = 0; i < count; ++i)
            settings.Server << Bench::AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);
    } else {
        settings.Masters = {QStringLiteral("127.0.0.1:%1").arg(masterPort)};
    }
    QElapsedTimer timer;
    QEventLoop loop;
    TCycleSummary result;
    QObject::connect(&session, &TSession::CycleStarted, [&] { timer.start(); });
    QObject::connect(&session, &TSession::CycleSummary, [&](const TCycleSummary& summary) {
        result = summary;
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    if (session.Start() != TPoller::TStartResult::Started) {
        std::printf("%s: cannot start\n", label);
        return;
    }
    // The list is made and the store read on the output's thread.
    session.WaitForOutput();
    loop.exec();
    const qint64 ms = timer.elapsed();
    session.Stop();
    std::printf("%-28s %6d servers %6d online  %7.2f s   target at most 5 s with %d online: %s; bound 3 s "
                "(the time-out)\n",
                label, result.Servers, result.Online, ms / 1000.0, answering,
                ms <= 5000 && result.Online == answering ? "met" : "MISSED");
}

void RunQuakestat(quint16 masterPort)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("quakestat"), {QStringLiteral("-q2m"), QStringLiteral("127.0.0.1:%1").arg(masterPort),
                                                QStringLiteral("-maxsim"), QStringLiteral("256")});
    if (!process.waitForStarted()) {
        std::printf("quakestat: not installed (Debian qstat)\n");
        return;
    }
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    const qint64 ms = timer.elapsed();
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    int answered = 0;
    int listed = 0;
    for (const QByteArray& line : lines) {
        if (!line.startsWith("Q2S"))
            continue;
        ++listed;
        if (line.contains("q2dm1"))
            ++answered;
    }
    std::printf("%-28s %6d servers %6d online  %7.2f s\n", "quakestat -q2m -maxsim 256", listed, answered,
                ms / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 5000;
    const int silent = argc > 2 ? std::clamp(atoi(argv[2]), 0, 100) : 50;
    const TReplies replies = argc > 3 && QByteArray(argv[3]) == "short" ? TReplies::Short : TReplies::Real;
    RaiseFileLimit(count + 1024);
    TFakeFarm farm(count, silent, 0, false, replies == TReplies::Real ? 32 : 2, FakePort, replies);
    int answering = 0;
    for (int i = 0; i < count; ++i)
        answering += IsSilent(i, silent) ? 0 : 1;

    // The fake master: every query gets the whole list, in datagrams of at
    // most 1400 bytes.
    std::vector<TFoundServer> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({FakeAddress(i), FakePort, {}});
    const QByteArrayList answer = WriteServerLists(entries);
    QUdpSocket master;
    if (!master.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 1;
    QObject::connect(&master, &QUdpSocket::readyRead, [&] {
        while (master.hasPendingDatagrams()) {
            const QNetworkDatagram query = master.receiveDatagram();
            if (!query.data().contains("query"))
                continue;
            for (const QByteArray& datagram : answer)
                master.writeDatagram(datagram, query.senderAddress(), quint16(query.senderPort()));
        }
    });
    std::printf("%d servers, %d%% silent, Parallel=256, Timeout=3, %lld datagrams from the master, %s replies; "
                "load average %s\n",
                count, silent, static_cast<long long>(answer.size()),
                replies == TReplies::Real ? "real" : "short", LoadAverage().constData());
    RunCycle("vexmoor, servers listed", master.localPort(), count, answering, true);
    RunCycle("vexmoor, from the master", master.localPort(), count, answering, false);
    RunQuakestat(master.localPort());
    return 0;
}
