// Whole poll cycles against many fake Quake II servers on loopback, side by
// side with the query tools quakestat (qstat) and gamedig as peers.
//
// N fake servers listen on 127.0.1.1, 127.0.1.2, ... (spread over
// 127.0.x.y, port 27910, one socket each); a share of them is silent and the
// rest answer the ping and the status request after an imposed delay. The
// fakes run on a thread of their own with epoll and a nanosecond wait, so
// their answers leave on time while the poller's thread is busy. The poller
// runs whole cycles with the real clock and its real timers (the first tick
// is driven at once, so a cycle starts without waiting), its listener bound
// to 127.0.0.1: with each Parallel K on the whole list and with Parallel 1 on
// its first servers. For each run it prints the cycle time, the lower bound
// (imposed delay x stages x N / K), the servers online and offline, the ping
// error (measured ping minus imposed delay, in whole milliseconds) and the
// growth of the resident set per server. quakestat (when on the PATH) and
// gamedig (node and the npm package, see --gamedig) are timed on the same
// lists; they only ask for the status, one stage.
//
// Not run by ctest: silent servers wait for their time-outs.

#include "poll/Poller.h"
#include "poll/Protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 FakePort = 27910;

using TClock = std::chrono::steady_clock;

// The address of fake server i: 127.0.1.1 upwards, 250 to a block, so that
// 127.0.0.1 stays the listener's.
quint32 FakeAddress(int i)
{
    return (127u << 24) | (quint32(1 + i / 250) << 8) | quint32(1 + i % 250);
}

QString AddressText(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 255)
        .arg((address >> 8) & 255)
        .arg(address & 255);
}

// Silent servers are spread evenly over the list.
bool IsSilent(int i, int silentPercent)
{
    return (qint64(i + 1) * silentPercent) / 100 > (qint64(i) * silentPercent) / 100;
}

std::string ErrorText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The fake servers: one UDP socket each, served by one thread.
class TFakeFarm
{
public:
    TFakeFarm(int count, int silentPercent, int delayMs, bool realtime)
        : mDelay(std::chrono::milliseconds(delayMs))
    {
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (mEpoll < 0)
            throw std::runtime_error(ErrorText("epoll_create1"));
        mAck = QByteArray(4, '\xFF') + "ack";
        mPrint = QByteArray(4, '\xFF') + "print\n" +
                 R"(\hostname\Bench Arena\mapname\q2dm1\gamename\baseq2\maxclients\16\version\R1Q2 b8012)" +
                 '\n' + "12 48 \"Grunt\"\n3 20 \"Bob\"\n";
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                throw std::runtime_error(ErrorText("socket"));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(FakePort);
            address.sin_addr.s_addr = htonl(FakeAddress(i));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error(ErrorText("bind"));
            // The delay counts from the request's arrival, as on a server
            // with a processor of its own: how long this thread waits for
            // one of the shared processors is no part of it.
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            mSockets.push_back({fd, IsSilent(i, silentPercent)});
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = quint32(i);
            if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
                throw std::runtime_error(ErrorText("epoll_ctl"));
        }
        mThread = std::thread([this] { Run(); });
        // The fakes stand for servers on hosts of their own: on a machine
        // that is busy with other work they should still answer on time.
        // The thread mostly sleeps; a real-time class keeps its wake-ups
        // punctual where the system allows one.
        if (realtime) {
            sched_param priority{};
            priority.sched_priority = 10;
            mRealtime = pthread_setschedparam(mThread.native_handle(), SCHED_FIFO, &priority) == 0;
        }
    }

    bool Realtime() const { return mRealtime; }

    ~TFakeFarm()
    {
        Stop();
        for (const TSocket& socket : mSockets)
            close(socket.mFd);
        close(mEpoll);
    }

    qint64 Answered() const { return mAnswered; }
    qint64 Late() const { return mLate; } // answers sent more than 1 ms after their time
    // How late each answer left, in microseconds; read once the thread ended.
    std::vector<int> Lateness()
    {
        Stop();
        return mLateness;
    }
    void Stop()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }

private:
    struct TSocket
    {
        int mFd;
        bool mSilent;
    };
    struct TAnswer
    {
        TClock::time_point mDue;
        int mFd;
        sockaddr_in mTo;
        bool mPrint;
    };

    // When the kernel received the datagram, on the steady clock (the
    // kernel stamps it on the real-time clock); now when it has no stamp.
    static TClock::time_point Arrival(msghdr& message)
    {
        const TClock::time_point now = TClock::now();
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            const auto received =
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
            const auto since = std::chrono::system_clock::now().time_since_epoch() - received;
            return now -
                   std::chrono::duration_cast<TClock::duration>(std::max(since, decltype(since)::zero()));
        }
        return now;
    }

    void Run()
    {
        std::vector<epoll_event> events(256);
        char buffer[2048];
        while (!mStop) {
            // Wait until the next answer is due, or a while to see the stop.
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
            if (!mQueue.empty())
                wait = std::max(std::chrono::nanoseconds(0),
                                std::chrono::nanoseconds(mQueue.front().mDue - TClock::now()));
            timespec timeout{};
            timeout.tv_sec = time_t(wait.count() / 1000000000);
            timeout.tv_nsec = long(wait.count() % 1000000000);
            int ready = epoll_pwait2(mEpoll, events.data(), int(events.size()), &timeout, nullptr);
            if (ready < 0 && errno == ENOSYS)
                ready = epoll_wait(mEpoll, events.data(), int(events.size()),
                                   int((wait.count() + 999999) / 1000000));
            for (int e = 0; e < ready; ++e) {
                const TSocket& socket = mSockets[events[size_t(e)].data.u32];
                for (;;) {
                    sockaddr_in from{};
                    iovec part{buffer, sizeof buffer};
                    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                    msghdr message{};
                    message.msg_name = &from;
                    message.msg_namelen = sizeof from;
                    message.msg_iov = &part;
                    message.msg_iovlen = 1;
                    message.msg_control = control;
                    message.msg_controllen = sizeof control;
                    const ssize_t size = recvmsg(socket.mFd, &message, 0);
                    if (size < 0)
                        break;
                    // Answers go to the loopback sender only.
                    if (socket.mSilent || (ntohl(from.sin_addr.s_addr) >> 24) != 127)
                        continue;
                    const QByteArray request(buffer, qsizetype(size));
                    // Peers add a zero or a line feed to the status request.
                    const bool ping = request == QByteArray(4, '\xFF') + "ping";
                    const bool status = request.startsWith(QByteArray(4, '\xFF') + "status");
                    if (ping || status)
                        mQueue.push_back({Arrival(message) + mDelay, socket.mFd, from, status});
                }
            }
            // One delay for all: the queue is in order of due time.
            const TClock::time_point now = TClock::now();
            while (!mQueue.empty() && mQueue.front().mDue <= now) {
                const TAnswer& answer = mQueue.front();
                const QByteArray& bytes = answer.mPrint ? mPrint : mAck;
                sendto(answer.mFd, bytes.constData(), size_t(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&answer.mTo), sizeof answer.mTo);
                if (now - answer.mDue > std::chrono::milliseconds(1))
                    ++mLate;
                mLateness.push_back(
                    int(std::chrono::duration_cast<std::chrono::microseconds>(now - answer.mDue).count()));
                ++mAnswered;
                mQueue.pop_front();
            }
        }
    }

    const TClock::duration mDelay;
    int mEpoll = -1;
    std::vector<TSocket> mSockets;
    std::deque<TAnswer> mQueue;
    std::vector<int> mLateness;
    QByteArray mAck;
    QByteArray mPrint;
    bool mRealtime = false;
    std::atomic<bool> mStop{false};
    std::atomic<qint64> mAnswered{0};
    std::atomic<qint64> mLate{0};
    std::thread mThread;
};

struct TRunResult
{
    double mSeconds = 0; // from the tick that starts the cycle to the end of its rows
    int mOnline = 0;
    int mOffline = 0;
    int mOther = 0;
    std::vector<int> mPingErrors; // ms, answering servers
    qint64 mRssGrowth = 0;        // bytes, from before the start to the end of the cycle's rows
};

// The resident set of this process in bytes.
qint64 ResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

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
    hooks.BuildPages = [&](TServerList& servers) {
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
        return QDateTime::currentDateTime().addSecs(ahead);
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

void PrintHeader()
{
    std::printf("%-24s %6s %4s %3s %9s %9s %7s %7s %7s %7s %9s\n", "run", "N", "K", "T", "cycle (s)",
                "bound (s)", "online", "offline", "err p50", "err p90", "KB/server");
}

void PrintRun(const char* name, int servers, int parallel, int timeout, int delayMs, const TRunResult& run)
{
    std::printf("%-24s %6d %4d %3d %9.2f %9.2f %7d %7d %7d %7d %9.1f\n", name, servers, parallel, timeout,
                run.mSeconds, LowerBound(servers, parallel, 2, delayMs), run.mOnline, run.mOffline,
                Percentile(run.mPingErrors, 0.5), Percentile(run.mPingErrors, 0.9),
                double(run.mRssGrowth) / 1024.0 / double(servers));
    if (run.mOther != 0)
        std::printf("  (%d servers neither online nor offline)\n", run.mOther);
    std::fflush(stdout);
}

// Runs a peer program over the same list and prints its wall time and how
// many servers it saw answer (count reads its output). Only its time and
// count are compared, not its readings.
void TimePeer(const char* name, const QString& program, const QStringList& arguments, int servers,
              int parallel, int timeout, int stages, int delayMs,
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
        return;
    }
    const int online = count(process.readAllStandardOutput());
    std::printf("%-24s %6d %4d %3d %9.2f %9.2f %7d %7d %7s %7s %9s\n", name, servers, parallel, timeout,
                seconds, LowerBound(servers, parallel, stages, delayMs), online, servers - online, "-", "-",
                "-");
    std::fflush(stdout);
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
void TimeQuakestat(const QString& program, const QStringList& addresses, int parallel, int timeout,
                   int delayMs)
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
    TimePeer("quakestat", program, arguments, int(addresses.size()), parallel, timeout, 1, delayMs,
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
void TimeGamedig(const QString& node, const QString& module, const QStringList& addresses, int parallel,
                 int timeout, int delayMs)
{
    QTemporaryFile list;
    const QString path = WriteList(list, addresses, "");
    const QStringList arguments{QStringLiteral(VEXMOOR_BENCH_DIR "/gamedig-peer.mjs"), module, path,
                                QString::number(parallel), QString::number(timeout * 1000)};
    TimePeer("gamedig", node, arguments, int(addresses.size()), parallel, timeout, 1, delayMs,
             [](const QByteArray& output) {
                 const int at = output.lastIndexOf("online ");
                 return at < 0 ? 0 : output.mid(at + 7).trimmed().toInt();
             });
}

QList<int> Numbers(const QString& text, int minimum, int maximum)
{
    QList<int> numbers;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts))
        numbers << std::clamp(part.trimmed().toInt(), minimum, maximum);
    return numbers;
}

void RaiseFileLimit(int needed)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= rlim_t(needed))
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(needed));
    setrlimit(RLIMIT_NOFILE, &limit);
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
    parser.addOptions({serversOption, silentOption, delayOption, parallelOption, timeoutOption, oneOption,
                       gamedigOption, noPeersOption, ordinaryOption});
    parser.process(app);

    const QList<int> serverCounts = Numbers(parser.value(serversOption), 1, 60000);
    const QList<int> silentShares = Numbers(parser.value(silentOption), 0, 100);
    const QList<int> parallels = Numbers(parser.value(parallelOption), 1, 256);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const int timeout = std::clamp(parser.value(timeoutOption).toInt(), 1, 30);
    const int oneAtATime = std::max(0, parser.value(oneOption).toInt());
    const bool peers = !parser.isSet(noPeersOption);

    const QString quakestat = peers ? QStandardPaths::findExecutable(QStringLiteral("quakestat")) : QString();
    const QString node = peers ? QStandardPaths::findExecutable(QStringLiteral("node")) : QString();
    const QString gamedig = parser.value(gamedigOption);
    const bool haveGamedig = !node.isEmpty() && QFile::exists(gamedig + QStringLiteral("/lib/index.js"));
    if (peers) {
        std::printf("quakestat: %s; gamedig: %s\n", quakestat.isEmpty() ? "not on the PATH, skipped" : "run",
                    haveGamedig ? "run" : "not found (node and the npm package), skipped");
    }
    std::printf("bound: imposed delay x stages (2 here, 1 for the peers' status-only query) x N / K\n");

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
                TFakeFarm farm(servers, silent, delay, !parser.isSet(ordinaryOption));
                std::printf("\n%d fake servers on 127.0.1.1 to %s, port %d: %d silent, the others answer "
                            "after %d ms (%s)\n",
                            servers, qPrintable(AddressText(FakeAddress(servers - 1))), FakePort, silentCount,
                            delay, farm.Realtime() ? "real-time thread" : "ordinary thread");
                PrintHeader();
                for (const int parallel : parallels) {
                    PrintRun("Vexmoor", servers, parallel, timeout, delay,
                             RunCycle(addresses, parallel, delay, timeout));
                    if (!quakestat.isEmpty())
                        TimeQuakestat(quakestat, addresses, parallel, timeout, delay);
                    if (haveGamedig)
                        TimeGamedig(node, gamedig, addresses, parallel, timeout, delay);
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
