// A whole cycle of listed fake servers with the master port open, side by
// side: without a flood, and while 3 senders flood the master port as fast
// as they can (ping and 1400 bytes of junk, in turn). Prints the median of
// each and their ratio (the flood's cost to polling). Everything on 127/8.
//
//   bench_masterflood [servers] [runs]      (default 1000 5)

#include "FakeFarm.h"
#include "PollOnly.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include "session/Session.h"

#include <cstdio>

using namespace Bench;

namespace {

quint16 FreePort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

struct TFlood
{
    std::atomic<bool> Stop{false};
    std::atomic<quint64> Sent{0};
    std::vector<std::thread> Threads;

    void Start(quint16 port)
    {
        for (quint32 i = 0; i < 3; ++i) {
            Threads.emplace_back([this, port, i] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = htonl((127u << 24) | (2 + i)); // 127.0.0.2 to .4
                ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl((127u << 24) | 1);
                to.sin_port = htons(port);
                const QByteArray ping = QByteArray(4, '\xff') + "ping";
                const QByteArray junk(1400, '\x5a');
                quint64 sent = 0;
                for (quint64 n = 0; !Stop.load(std::memory_order_relaxed); ++n) {
                    const QByteArray& bytes = n % 2 ? junk : ping;
                    if (::sendto(fd, bytes.constData(), size_t(bytes.size()), 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
                        ++sent;
                }
                Sent += sent;
                ::close(fd);
            });
        }
    }
    void Finish()
    {
        Stop = true;
        for (std::thread& thread : Threads)
            thread.join();
        Threads.clear();
    }
};

struct TResult
{
    double Seconds = 0;
    int Online = 0;
    quint64 Read = 0;
    quint64 Dropped = 0;
    quint64 FloodSent = 0;
    double FloodSeconds = 0;
};

// The second cycle of a fresh session with the master port open, optionally
// under the flood (which starts 300 ms before that cycle and ends after it).
TResult RunCycle(int count, bool flood, bool elsewhere = false)
{
    QTemporaryDir folder;
    TSession session(folder.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    TSettings& settings = session.Settings();
    PollOnly(settings, folder);
    settings.Port = FreePort();
    settings.MasterPort = FreePort();
    settings.Server.clear();
    for (int i = 0; i < count; ++i)
        settings.Server << AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);

    TResult result;
    TFlood flooder;
    QElapsedTimer floodTimer;
    QElapsedTimer timer;
    QEventLoop loop;
    QObject::connect(&session, &TSession::CycleStarted, [&] { timer.start(); });
    QObject::connect(&session, &TSession::CycleSummary, [&](const TCycleSummary& summary) {
        result.Seconds = double(timer.nsecsElapsed()) / 1e9;
        result.Online = summary.Online;
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    // A first cycle, not measured: the lookups are done and the master port
    // is open.
    if (session.Start() != TPoller::TStartResult::Started) {
        std::printf("cannot start\n");
        return result;
    }
    // The list is made and the store read on the output's thread.
    session.WaitForOutput();
    loop.exec();
    // The measured one begins after 300 ms of the flood (or of quiet), and
    // the flood goes on until it has ended.
    if (flood) {
        floodTimer.start();
        // Elsewhere: a port nobody reads, so only the senders' own work
        // is left of the flood's cost (on few cores, they take them).
        flooder.Start(elsewhere ? FreePort() : quint16(settings.MasterPort));
    }
    const quint64 readBefore = session.MasterListener().ReadCount();
    QTimer::singleShot(300, &session, [&session] { session.Poller().PollSoon(); });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    if (flood) {
        flooder.Finish();
        result.FloodSeconds = double(floodTimer.nsecsElapsed()) / 1e9;
        result.FloodSent = flooder.Sent;
    }
    result.Read = session.MasterListener().ReadCount() - readBefore;
    result.Read = session.MasterListener().ReadCount();
    result.Dropped = session.MasterListener().Dropped();
    session.Stop();
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    RaiseFileLimit(count + 1024);
    TFakeFarm farm(count, 0, 0, false);
    std::printf("%d servers, all answering, Parallel=256, Timeout=3, MasterPort open; %d runs each, in turn\n", count,
                runs);
    std::vector<double> quiet;
    std::vector<double> flooded;
    std::vector<double> elsewhere;
    for (int run = 0; run < runs; ++run) {
        const TResult a = RunCycle(count, false);
        const TResult b = RunCycle(count, true);
        const TResult c = RunCycle(count, true, true);
        quiet.push_back(a.Seconds);
        flooded.push_back(b.Seconds);
        elsewhere.push_back(c.Seconds);
        std::printf("run %d: %.3f s (%d online) | flooded %.3f s (%d online); the flood: %.2f s, %.0f datagrams/s "
                    "sent, %llu read, %llu dropped\n",
                    run + 1, a.Seconds, a.Online, b.Seconds, b.Online, b.FloodSeconds,
                    double(b.FloodSent) / std::max(b.FloodSeconds, 1e-9), static_cast<unsigned long long>(b.Read),
                    static_cast<unsigned long long>(b.Dropped));
    }
    const double q = Median(quiet);
    const double f = Median(flooded);
    const double e = Median(elsewhere);
    std::printf("median: %.3f s without the flood, %.3f s with it: ratio %.2f (target at most 1.20)\n", q, f,
                q > 0 ? f / q : 0);
    std::printf("        %.3f s with the same senders flooding a port nobody reads: ratio %.2f\n", e, q > 0 ? e / q : 0);
    return 0;
}
