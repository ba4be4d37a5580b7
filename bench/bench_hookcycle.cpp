// The poll cycle's time with a chat webhook that never answers, next to
// the same cycles without a webhook.
//
// N fake servers (bench/FakeFarm.h: 127.0.1.1 upwards, port 27910,
// answering after an imposed delay) are polled by a session whose listener
// is bound to 127.0.0.1. The webhook is a TCP socket on 127.0.0.1 that
// listens and never accepts: the kernel takes the connection and the
// request, and no answer ever comes, so every post waits for its 10 s
// time-out and its tries. Before each cycle every server gets an event (its
// map changes with players on), so the sender always has posts hanging
// while the cycle runs. The figure is each cycle's wall time from its
// start to its summary, and the longest tick of the session's thread.
//
// Not run by ctest: it polls for seconds.

#include "FakeFarm.h"
#include "pages/PageSettings.h"
#include "session/Session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace {

using namespace Bench;

quint16 FreeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("no free UDP port on 127.0.0.1");
    return probe.localPort();
}

// A TCP port on 127.0.0.1 that listens and never accepts.
class TSilentHook
{
public:
    TSilentHook()
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(mFd, 1024) != 0 ||
            getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error(ErrorText("silent hook"));
        mPort = ntohs(address.sin_port);
    }
    ~TSilentHook() { close(mFd); }
    quint16 Port() const { return mPort; }

private:
    int mFd = -1;
    quint16 mPort = 0;
};

struct TCycleTimes
{
    qint64 WallMs = 0;  // from the cycle's start to its summary
    qint64 LongestTickMs = 0;
    int Pending = 0; // posts on their way at the cycle's end
};

QList<TCycleTimes> RunCycles(int servers, int cycles, quint16 hookPort)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("no temporary folder");
    if (hookPort) {
        QFile hook(folder.filePath(QStringLiteral("hook.json")));
        if (!hook.open(QIODevice::WriteOnly) ||
            hook.write(R"({"content": "{name} {event} on {map} with {plays}"})") < 0)
            throw std::runtime_error("cannot write the hook template");
    }
    std::atomic<qint64> offsetSeconds{0};
    const auto clock = [&offsetSeconds] { return QDateTime::currentDateTime().addSecs(offsetSeconds.load()); };
    TSession session(folder.filePath(QStringLiteral("Vexmoor.ini")));
    TSettings& settings = session.Settings();
    settings.ItemIn.clear();
    settings.MainIn.clear();
    settings.PageIn.clear();
    settings.Parallel = 64;
    settings.Timeout = 3;
    settings.Port = FreeUdpPort();
    settings.Server.clear();
    for (int i = 0; i < servers; ++i)
        settings.Server << AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);
    if (hookPort) {
        settings.HookUrl = QStringLiteral("http://127.0.0.1:%1/hook/token").arg(hookPort);
        settings.HookIn = QStringLiteral("hook.json");
    }
    session.SetClock(clock);
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));

    // A list of the same servers whose map changes every cycle.
    TServerList moving;
    for (int i = 0; i < servers; ++i) {
        moving.push_back(std::make_unique<TServer>());
        moving.back()->mHost = QStringLiteral("moving%1").arg(i);
        moving.back()->mStatus = statusOnline;
        moving.back()->mPlays = 3;
    }
    const auto moveMaps = [&moving, &session](int cycle) {
        for (auto& server : moving)
            server->mMap = QStringLiteral("q2dm%1").arg(cycle % 8 + 1);
        session.Notifier().CycleEnded(moving, session.Settings(), TPageSettings::From(session.Settings()),
                                      QDateTime::currentDateTime());
    };

    QList<TCycleTimes> rows;
    QElapsedTimer cycleTimer;
    QElapsedTimer tickTimer;
    TCycleTimes row;
    QEventLoop loop;
    // The longest gap of a 1 ms timer, less its interval.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        row.LongestTickMs = std::max(row.LongestTickMs, tickTimer.restart() - 1);
    });
    QObject::connect(&session, &TSession::CycleStarted, [&] {
        row = TCycleTimes();
        cycleTimer.start();
        tickTimer.start();
    });
    QObject::connect(&session, &TSession::CycleSummary, [&](const TCycleSummary&) {
        row.WallMs = cycleTimer.elapsed();
        row.Pending = session.Notifier().Pending();
        rows << row;
        if (rows.size() == cycles) {
            loop.quit();
            return;
        }
        if (hookPort)
            moveMaps(rows.size());
        offsetSeconds += qint64(session.Settings().Ping) * 60 + 1;
    });
    if (session.Start() != TPoller::TStartResult::Started)
        throw std::runtime_error("the listener did not start");
    // The list is made and the store read on the output's thread.
    session.WaitForOutput();
    if (hookPort) {
        moveMaps(0); // the first cycle only learns
        moveMaps(1);
    }
    probe.start();
    session.Poller().WorkTimerTimer();
    QTimer::singleShot(120000 * cycles, &loop, [&loop] { loop.exit(1); });
    if (loop.exec() != 0)
        throw std::runtime_error("the cycles did not end in time");
    if (hookPort) {
        // The sender keeps at most its queue's limit of them.
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        std::printf("posts on their way a second after the last cycle: %d\n", session.Notifier().Pending());
    }
    session.Stop();
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The poll cycle's time with a webhook that never answers, next to without."));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"),
                                           QStringLiteral("Fake servers (default 500)."), QStringLiteral("n"),
                                           QStringLiteral("500"));
    const QCommandLineOption cyclesOption(QStringLiteral("cycles"), QStringLiteral("Cycles of each (default 4)."),
                                          QStringLiteral("n"), QStringLiteral("4"));
    parser.addOptions({serversOption, cyclesOption});
    parser.process(app);
    const int servers = std::clamp(parser.value(serversOption).toInt(), 1, 20000);
    const int cycles = std::clamp(parser.value(cyclesOption).toInt(), 1, 100);
    RaiseFileLimit(servers + 1024);
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    QByteArray load = "unknown";
    if (loadavg.open(QIODevice::ReadOnly))
        load = loadavg.readAll().trimmed();
    std::printf("machine: %d processors, load average %s\n", QThread::idealThreadCount(), load.constData());
    std::printf("%d fake servers answering after 20 ms, Parallel 64, Timeout 3\n", servers);
    std::printf("%-22s %6s %10s %16s %14s\n", "webhook", "cycle", "wall ms", "longest tick ms", "posts pending");
    try {
        TFakeFarm farm(servers, 0, 20, false);
        TSilentHook silent;
        for (const bool hook : {false, true}) {
            const QList<TCycleTimes> rows = RunCycles(servers, cycles, hook ? silent.Port() : 0);
            for (int i = 0; i < rows.size(); ++i)
                std::printf("%-22s %6d %10lld %16lld %14d\n", hook ? "never answers" : "none", i + 1,
                            static_cast<long long>(rows[i].WallMs), static_cast<long long>(rows[i].LongestTickMs),
                            rows[i].Pending);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_hookcycle: %s\n", error.what());
        return 1;
    }
    return 0;
}
