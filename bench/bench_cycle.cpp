// Whole poll cycles against many fake Quake II servers on loopback, side by
// side with the query tools quakestat (qstat) and gamedig as peers.
//
// N fake servers listen on 127.0.1.1, 127.0.1.2, ... (spread over
// 127.0.x.y, port 27910, one socket each); a share of them is silent and the
// rest answer the ping and the status request after an imposed delay. The
// fakes run on a thread of their own with epoll and a nanosecond wait, so
// their answers leave on time while the poller's thread is busy (the farm
// is bench/FakeFarm.h, shared with bench_pagestall). The poller
// runs whole cycles with the real clock and its real timers (the first tick
// is driven at once, so a cycle starts without waiting), its listener bound
// to 127.0.0.1: with each Parallel K on the whole list and with Parallel 1 on
// its first servers. For each run it prints the cycle time, the lower bound
// (imposed delay x round trips x N / K: one round trip with K above 1, where
// the status request goes with the ping, two with K 1), the servers online
// and offline, the ping error (measured ping minus imposed delay, in whole
// milliseconds) and the growth of the resident set per server, and below it
// the targets: every answering server online, at most 1.1 times the bound,
// ping error p90 at most 1 ms, no slower than gamedig. --load runs busy
// threads beside the cycle, so the ping error shows what a loaded machine
// adds. The fakes send the replies of full servers (--replies). quakestat
// (when on the PATH) and gamedig (node and the npm package, see --gamedig)
// are timed on the same lists; they only ask for the status, one round trip.
//
// Not run by ctest: silent servers wait for their time-outs.

#include "FakeFarm.h"
#include "StarterFolder.h"
#include "poll/Poller.h"
#include "poll/Protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace Bench;

struct TRunResult
{
    double mSeconds = 0; // from the tick that starts the cycle to the end of its rows
    int mOnline = 0;
    int mOffline = 0;
    int mOther = 0;
    std::vector<int> mPingErrors; // ms, answering servers
    qint64 mRssGrowth = 0;        // bytes, from before the start to the end of the cycle's rows
};

int Percentile(std::vector<int> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::max(1.0, std::ceil(share * double(values.size()))));
    return values[rank - 1];
}

// One whole cycle of a fresh poller over the lines.
TRunResult RunCycle(const QStringList& lines, int parallel, int delayMs, int timeout)
{
    TRunResult result;
    const qint64 rssBefore = ResidentBytes();
    TPoller poller;
    poller.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    QElapsedTimer cycle;
    QEventLoop loop;
    // The real clock, two seconds ahead once polling runs, so that the first
    // tick starts the cycle at once.
    qint64 ahead = 0;
    TPollHooks hooks;
    hooks.Now = [&ahead] { return QDateTime::currentDateTime().addSecs(ahead); };
    hooks.IntervalMinutes = [] { return 1440; };
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [timeout] { return timeout; };
    // The list holds addresses only; the system resolver is never asked.
    hooks.Resolve = [](const QString&, const TPollHooks::TResolved& done) { done(QString()); };
    // The hand-over is answered at once: no page is written.
    hooks.HandOverPages = [&](TServerList& servers) {
        result.mSeconds = double(cycle.nsecsElapsed()) / 1e9;
        result.mRssGrowth = ResidentBytes() - rssBefore;
        for (const auto& server : servers) {
            if (server->mStatus == statusOnline) {
                ++result.mOnline;
                result.mPingErrors.push_back(server->mPing - delayMs);
            } else if (server->mStatus == statusOffline) {
                ++result.mOffline;
            } else {
                ++result.mOther;
            }
            ResetCycleFields(*server);
        }
        poller.PagesBuilt(QDateTime::currentDateTime().addSecs(ahead));
    };
    poller.SetHooks(std::move(hooks));
    QObject::connect(&poller, &TPoller::CycleStarted, [&cycle] { cycle.start(); });
    QObject::connect(&poller, &TPoller::CycleEnded, &loop, &QEventLoop::quit);
    QObject::connect(&poller, &TPoller::LogLine,
                     [](const QString& line) { std::fprintf(stderr, "log: %s\n", qPrintable(line)); });
    QObject::connect(&poller, &TPoller::GeneralError,
                     [](const QString& line) { std::fprintf(stderr, "error: %s\n", qPrintable(line)); });

    if (poller.StartPolling(lines, 0) != TPoller::TStartResult::Started)
        throw std::runtime_error("the listener did not start");
    ahead = 2;
    poller.WorkTimerTimer();
    loop.exec();
    poller.StopPolling();
    return result;
}

// The lower bound of a cycle: every server needs one round trip (the imposed
// delay) per stage, and K of them run at once.
double LowerBound(int servers, int parallel, int stages, int delayMs)
{
    return double(delayMs) / 1000.0 * stages * double(servers) / double(parallel);
}

// The program's stages: several at once the status request goes with the
// ping (one round trip); one at a time it waits for the ack (two).
int Stages(int parallel)
{
    return parallel > 1 ? 1 : 2;
}

// What a run of the program is held to: every answering server online, in
// at most 1.1 times the one-round-trip bound (when there are no silent
// servers), with a ping error p90 of at most 1 ms; and beside the fastest
// peer of the same run.
struct TPeerTimes
{
    double mGamedig = -1;
    int mGamedigOnline = -1;
    double mQuakestat = -1;
    int mQuakestatOnline = -1;
};

void PrintHeader()
{
    std::printf("%-24s %6s %4s %3s %9s %9s %7s %7s %7s %7s %9s\n", "run", "N", "K", "T", "cycle (s)",
                "bound (s)", "online", "offline", "err p50", "err p90", "KB/server");
}

void PrintRun(const char* name, int servers, int parallel, int timeout, int delayMs, const TRunResult& run)
{
    std::printf("%-24s %6d %4d %3d %9.2f %9.2f %7d %7d %7d %7d %9.1f\n", name, servers, parallel, timeout,
                run.mSeconds, LowerBound(servers, parallel, Stages(parallel), delayMs), run.mOnline, run.mOffline,
                Percentile(run.mPingErrors, 0.5), Percentile(run.mPingErrors, 0.9),
                double(run.mRssGrowth) / 1024.0 / double(servers));
    if (run.mOther != 0)
        std::printf("  (%d servers neither online nor offline)\n", run.mOther);
    std::fflush(stdout);
}

// Runs a peer program over the same list and prints its wall time and how
// many servers it saw answer (count reads its output). Only its time and
// count are compared, not its readings.
std::pair<double, int> TimePeer(const char* name, const QString& program, const QStringList& arguments,
                                int servers, int parallel, int timeout, int stages, int delayMs,
                                const std::function<int(const QByteArray&)>& count)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(900000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!finished || process.exitStatus() != QProcess::NormalExit) {
        std::printf("%-24s did not run to its end\n", name);
        return {-1, -1};
    }
    const int online = count(process.readAllStandardOutput());
    std::printf("%-24s %6d %4d %3d %9.2f %9.2f %7d %7d %7s %7s %9s\n", name, servers, parallel, timeout,
                seconds, LowerBound(servers, parallel, stages, delayMs), online, servers - online, "-", "-",
                "-");
    std::fflush(stdout);
    return {seconds, online};
}

QString WriteList(QTemporaryFile& file, const QStringList& addresses, const char* prefix)
{
    if (!file.open())
        throw std::runtime_error("no temporary file");
    for (const QString& address : addresses)
        file.write(QByteArray(prefix) + address.toUtf8() + '\n');
    file.flush();
    return file.fileName();
}

// quakestat (qstat) asks each server for its status only: one stage.
std::pair<double, int> TimeQuakestat(const QString& program, const QStringList& addresses, int parallel,
                                     int timeout, int delayMs)
{
    QTemporaryFile list;
    const QString path = WriteList(list, addresses, "Q2S ");
    // -raw prints one line per server; a server that did not answer has
    // TIMEOUT or DOWN in its second field.
    // Its retries as ours: three, a sixth of the time-out apart. Its pause
    // between two sends (5 ms by default, which alone takes N x 5 ms) is
    // set to the least it takes, 1 ms.
    const QStringList arguments{QStringLiteral("-maxsim"), QString::number(parallel),
                                QStringLiteral("-srcip"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("-retry"), QStringLiteral("3"),
                                QStringLiteral("-interval"), QString::number(double(timeout) / 6.0),
                                QStringLiteral("-sendinterval"), QStringLiteral("1"),
                                QStringLiteral("-raw"), QStringLiteral("\t"),
                                QStringLiteral("-f"), path};
    return TimePeer("quakestat", program, arguments, int(addresses.size()), parallel, timeout, 1, delayMs,
             [](const QByteArray& output) {
                 int online = 0;
                 for (const QByteArray& line : output.split('\n')) {
                     const QByteArrayList fields = line.split('\t');
                     if (fields.size() > 2 && fields[0] == "Q2S" && fields[2] != "DOWN" &&
                         fields[2] != "TIMEOUT")
                         ++online;
                 }
                 return online;
             });
}

// gamedig (npm), through bench/gamedig-peer.mjs: status only, one stage.
std::pair<double, int> TimeGamedig(const QString& node, const QString& module, const QStringList& addresses,
                                   int parallel, int timeout, int delayMs)
{
    QTemporaryFile list;
    const QString path = WriteList(list, addresses, "");
    const QStringList arguments{QStringLiteral(VEXMOOR_BENCH_DIR "/gamedig-peer.mjs"), module, path,
                                QString::number(parallel), QString::number(timeout * 1000)};
    return TimePeer("gamedig", node, arguments, int(addresses.size()), parallel, timeout, 1, delayMs,
             [](const QByteArray& output) {
                 const int at = output.lastIndexOf("online ");
                 return at < 0 ? 0 : output.mid(at + 7).trimmed().toInt();
             });
}

// The targets of a run beside its bound and the peers of the same run.
void PrintTargets(int servers, int silentCount, int parallel, int delayMs, const TRunResult& run,
                  const TPeerTimes& peers)
{
    const int answering = servers - silentCount;
    const double bound = LowerBound(servers, parallel, Stages(parallel), delayMs);
    const int p90 = Percentile(run.mPingErrors, 0.9);
    std::printf("  targets: all %d answering online: %s (%d)", answering, run.mOnline == answering ? "met" : "MISSED",
                run.mOnline);
    if (silentCount == 0 && parallel > 1)
        std::printf("; at most 1.1 x the one-round-trip bound %.2f s = %.2f s: %s (%.2f s = %.2f x)", bound,
                    1.1 * bound, run.mSeconds <= 1.1 * bound ? "met" : "MISSED", run.mSeconds,
                    bound > 0 ? run.mSeconds / bound : 0.0);
    std::printf("; ping error p90 at most 1 ms: %s (%d ms)", p90 <= 1 ? "met" : "MISSED", p90);
    if (peers.mGamedig > 0)
        std::printf("; gamedig %.2f s with %d online: %s", peers.mGamedig, peers.mGamedigOnline,
                    run.mSeconds <= peers.mGamedig ? "no slower" : "SLOWER");
    if (peers.mQuakestat > 0)
        std::printf("; quakestat %.2f s with %d online", peers.mQuakestat, peers.mQuakestatOnline);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times whole poll cycles against fake servers on 127.0.x.y, side by side with\n"
                       "quakestat and gamedig where they are installed."));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"),
                                           QStringLiteral("Lists of fake servers, comma-separated (default 1000)."),
                                           QStringLiteral("N,..."), QStringLiteral("1000"));
    const QCommandLineOption silentOption(
        QStringLiteral("silent"), QStringLiteral("Silent shares in percent, comma-separated (default 0,10)."),
        QStringLiteral("percent,..."), QStringLiteral("0,10"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
                                         QStringLiteral("Reply delay in ms (default 50)."),
                                         QStringLiteral("ms"), QStringLiteral("50"));
    const QCommandLineOption parallelOption(
        QStringLiteral("parallel"),
        QStringLiteral("Servers in their turn at once, comma-separated (default 64,256)."),
        QStringLiteral("K,..."), QStringLiteral("64,256"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Time-out in seconds (default 3)."),
                                           QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption oneOption(
        QStringLiteral("one-at-a-time"),
        QStringLiteral("Servers of the run with Parallel 1 (default 20; 0 skips it)."), QStringLiteral("M"),
        QStringLiteral("20"));
    const QCommandLineOption gamedigOption(
        QStringLiteral("gamedig"),
        QStringLiteral("Folder of the gamedig npm package (default /tmp/gamedig-peer/node_modules/gamedig)."),
        QStringLiteral("folder"), QStringLiteral("/tmp/gamedig-peer/node_modules/gamedig"));
    const QCommandLineOption noPeersOption(QStringLiteral("no-peers"),
                                           QStringLiteral("Time only this program."));
    const QCommandLineOption ordinaryOption(
        QStringLiteral("no-realtime"),
        QStringLiteral("Run the fake servers' thread in the ordinary scheduling class."));
    const QCommandLineOption loadOption(
        QStringLiteral("load"),
        QStringLiteral("Busy threads that load the processors beside the cycle (default 0; 2 loads both cores "
                       "of a two-core machine)."),
        QStringLiteral("threads"), QStringLiteral("0"));
    const QCommandLineOption repliesOption(
        QStringLiteral("replies"),
        QStringLiteral("How the fakes answer: real (default: an info string of about 1.1 KB and 32 players of "
                       "names of their own, see --players) or short (one short reply for all)."),
        QStringLiteral("real|short"), QStringLiteral("real"));
    const QCommandLineOption playersOption(QStringLiteral("players"),
                                           QStringLiteral("Players in a real reply (default 32)."),
                                           QStringLiteral("P"), QStringLiteral("32"));
    const QCommandLineOption quakestatUpToOption(
        QStringLiteral("quakestat-up-to"),
        QStringLiteral("Lists longer than this skip quakestat, which takes about 1 s per 100 servers "
                       "(default 10000)."),
        QStringLiteral("N"), QStringLiteral("10000"));
    parser.addOptions({serversOption, silentOption, delayOption, parallelOption, timeoutOption, oneOption,
                       gamedigOption, noPeersOption, ordinaryOption, loadOption, repliesOption, playersOption,
                       quakestatUpToOption});
    parser.process(app);

    const QList<int> serverCounts = Numbers(parser.value(serversOption), 1, 60000);
    const QList<int> silentShares = Numbers(parser.value(silentOption), 0, 100);
    const QList<int> parallels = Numbers(parser.value(parallelOption), 1, 256);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const int timeout = std::clamp(parser.value(timeoutOption).toInt(), 1, 30);
    const int oneAtATime = std::max(0, parser.value(oneOption).toInt());
    const bool peers = !parser.isSet(noPeersOption);
    const int quakestatUpTo = std::max(0, parser.value(quakestatUpToOption).toInt());
    const TReplies replies =
        parser.value(repliesOption) == QStringLiteral("short") ? TReplies::Short : TReplies::Real;
    const int players = replies == TReplies::Real ? std::clamp(parser.value(playersOption).toInt(), 0, 64) : 2;

    const QString quakestat = peers ? QStandardPaths::findExecutable(QStringLiteral("quakestat")) : QString();
    const QString node = peers ? QStandardPaths::findExecutable(QStringLiteral("node")) : QString();
    const QString gamedig = parser.value(gamedigOption);
    const bool haveGamedig = !node.isEmpty() && QFile::exists(gamedig + QStringLiteral("/lib/index.js"));
    if (peers) {
        std::printf("quakestat: %s; gamedig: %s\n", quakestat.isEmpty() ? "not on the PATH, skipped" : "run",
                    haveGamedig ? "run" : "not found (node and the npm package), skipped");
    }
    std::printf("bound: imposed delay x round trips x N / K: one round trip for the program with K above 1 "
                "(the status request goes with the ping) and for the peers' status-only query, two for the "
                "program with K 1 (ping, ack, then status)\n");
    if (replies == TReplies::Real) {
        QByteArray sample;
        AppendRealPrint(sample, 0, players);
        std::printf("replies: real, %d players of names of their own, %lld bytes from the first server\n",
                    players, qlonglong(sample.size()));
    } else {
        std::printf("replies: short, one for all\n");
    }
    std::printf("load average at the start: %s\n", LoadAverage().constData());

    // Threads that spin for the whole run, as other work on the machine
    // would: the pings must still read the imposed delay.
    std::atomic<bool> loaded{true};
    std::vector<std::thread> load;
    for (int i = 0; i < std::clamp(parser.value(loadOption).toInt(), 0, 64); ++i) {
        load.emplace_back([&loaded] {
            volatile quint64 spin = 0;
            while (loaded.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    if (!load.empty())
        std::printf("%d busy threads beside the cycle\n", int(load.size()));
    const auto stopLoad = qScopeGuard([&] {
        loaded = false;
        for (std::thread& thread : load)
            thread.join();
    });

    int largest = 0;
    for (const int count : serverCounts)
        largest = std::max(largest, count);
    RaiseFileLimit(largest + 1024);
    try {
        for (const int servers : serverCounts) {
            for (const int silent : silentShares) {
                QStringList addresses;
                int silentCount = 0;
                for (int i = 0; i < servers; ++i) {
                    addresses << AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);
                    silentCount += IsSilent(i, silent) ? 1 : 0;
                }
                TFakeFarm farm(servers, silent, delay, !parser.isSet(ordinaryOption), players, FakePort, replies);
                std::printf("\n%d fake servers on 127.0.1.1 to %s, port %d: %d silent, the others answer "
                            "after %d ms (%s); load average %s\n",
                            servers, qPrintable(AddressText(FakeAddress(servers - 1))), FakePort, silentCount,
                            delay, farm.Realtime() ? "real-time thread" : "ordinary thread",
                            LoadAverage().constData());
                PrintHeader();
                for (const int parallel : parallels) {
                    const TRunResult run = RunCycle(addresses, parallel, delay, timeout);
                    PrintRun("Vexmoor", servers, parallel, timeout, delay, run);
                    TPeerTimes times;
                    if (!quakestat.isEmpty() && servers > quakestatUpTo)
                        std::printf("%-24s skipped: more than %d servers (--quakestat-up-to)\n", "quakestat",
                                    quakestatUpTo);
                    else if (!quakestat.isEmpty())
                        std::tie(times.mQuakestat, times.mQuakestatOnline) =
                            TimeQuakestat(quakestat, addresses, parallel, timeout, delay);
                    if (haveGamedig)
                        std::tie(times.mGamedig, times.mGamedigOnline) =
                            TimeGamedig(node, gamedig, addresses, parallel, timeout, delay);
                    PrintTargets(servers, silentCount, parallel, delay, run, times);
                }
                const int first = std::min(oneAtATime, servers);
                if (first > 0) {
                    const QStringList head = addresses.mid(0, first);
                    PrintRun("Vexmoor, first servers", first, 1, timeout, delay,
                             RunCycle(head, 1, delay, timeout));
                }
                const std::vector<int> lateness = farm.Lateness();
                std::printf("fake answers: %lld sent, %lld of them more than 1 ms late; lateness p50 %d us, "
                            "p90 %d us\n",
                            qlonglong(farm.Answered()), qlonglong(farm.Late()), Percentile(lateness, 0.5),
                            Percentile(lateness, 0.9));
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_cycle: %s\n", error.what());
        return 1;
    }
    return 0;
}
