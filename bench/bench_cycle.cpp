// Whole poll cycles against many fake Quake II servers on loopback.
//
// N fake servers listen on 127.0.1.1, 127.0.1.2, ... (spread over
// 127.0.x.y, port 27910, one socket each); a share of them is silent and the
// rest answer the ping and the status request after an imposed delay. The
// fakes run on a thread of their own with epoll and a nanosecond wait, so
// their answers leave on time while the poller's thread is busy. The poller
// runs whole cycles with the real clock and its real one-second timer (the
// first tick is driven at once, so a cycle starts without waiting), its
// listener bound to 127.0.0.1: with Parallel K on the whole list and with
// Parallel 1 on its first servers. For each run it prints the cycle time and
// the ping error (measured ping minus imposed delay, in whole milliseconds).
// When quakestat is on the PATH it is timed on the same lists.
//
// Not run by ctest: a cycle with silent servers waits for their 30-second
// time-outs.

#include "poll/Poller.h"
#include "poll/Protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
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
                    const bool ping = request == QByteArray(4, '\xFF') + "ping";
                    const bool status = request == QByteArray(4, '\xFF') + "status";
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
TRunResult RunCycle(const QStringList& lines, int parallel, int delayMs)
{
    TRunResult result;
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
    // The list holds addresses only; the system resolver is never asked.
    hooks.Resolve = [](const QString&, const TPollHooks::TResolved& done) { done(QString()); };
    hooks.BuildPages = [&](TServerList& servers) {
        result.mSeconds = double(cycle.nsecsElapsed()) / 1e9;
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

void PrintRun(const char* name, int servers, int parallel, const TRunResult& run)
{
    std::printf("%-22s %7d %5d %10.2f %7d %8d %9d %8d\n", name, servers, parallel, run.mSeconds, run.mOnline,
                run.mOffline, Percentile(run.mPingErrors, 0.5), Percentile(run.mPingErrors, 0.9));
    if (run.mOther != 0)
        std::printf("  (%d servers neither online nor offline)\n", run.mOther);
}

// Times quakestat on the same servers, when it is installed. Only run as a
// program: its replies are not compared, only its wall time.
void TimeQuakestat(const QString& program, const QStringList& addresses, int parallel)
{
    QTemporaryFile list;
    if (!list.open()) {
        std::printf("quakestat: no temporary file\n");
        return;
    }
    for (const QString& address : addresses)
        list.write(QStringLiteral("Q2S %1\n").arg(address).toUtf8());
    list.flush();
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, {QStringLiteral("-maxsim"), QString::number(parallel), QStringLiteral("-srcip"),
                            QStringLiteral("127.0.0.1"), QStringLiteral("-f"), list.fileName()});
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(600000);
    const QString name = QStringLiteral("quakestat -maxsim %1").arg(parallel);
    if (!finished || process.exitStatus() != QProcess::NormalExit) {
        std::printf("%-22s did not run to its end\n", qPrintable(name));
        return;
    }
    std::printf("%-22s %7lld %5d %10.2f   (exit code %d)\n", qPrintable(name), qlonglong(addresses.size()),
                parallel, double(timer.nsecsElapsed()) / 1e9, process.exitCode());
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
        QStringLiteral("Times whole poll cycles against fake servers on 127.0.x.y."));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"),
                                           QStringLiteral("Fake servers (default 1000)."),
                                           QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption silentOption(QStringLiteral("silent"),
                                          QStringLiteral("Silent share in percent (default 10)."),
                                          QStringLiteral("percent"), QStringLiteral("10"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
                                         QStringLiteral("Reply delay in ms (default 50)."),
                                         QStringLiteral("ms"), QStringLiteral("50"));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"),
                                            QStringLiteral("Servers in their turn at once (default 64)."),
                                            QStringLiteral("K"), QStringLiteral("64"));
    const QCommandLineOption oneOption(
        QStringLiteral("one-at-a-time"),
        QStringLiteral("Servers of the run with Parallel 1 (default 20; 0 skips it)."), QStringLiteral("M"),
        QStringLiteral("20"));
    const QCommandLineOption ordinaryOption(
        QStringLiteral("no-realtime"),
        QStringLiteral("Run the fake servers' thread in the ordinary scheduling class."));
    parser.addOptions({serversOption, silentOption, delayOption, parallelOption, oneOption, ordinaryOption});
    parser.process(app);

    const int servers = std::clamp(parser.value(serversOption).toInt(), 1, 60000);
    const int silent = std::clamp(parser.value(silentOption).toInt(), 0, 100);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const int parallel = std::clamp(parser.value(parallelOption).toInt(), 1, 256);
    const int oneAtATime = std::clamp(parser.value(oneOption).toInt(), 0, servers);

    RaiseFileLimit(servers + 256);
    QStringList lines;
    QStringList addresses;
    int silentCount = 0;
    for (int i = 0; i < servers; ++i) {
        addresses << AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);
        silentCount += IsSilent(i, silent) ? 1 : 0;
    }
    lines = addresses;

    try {
        TFakeFarm farm(servers, silent, delay, !parser.isSet(ordinaryOption));
        std::printf(
            "%d fake servers on 127.0.1.1 to %s, port %d: %d silent, the others answer after %d ms (%s)\n",
            servers, qPrintable(AddressText(FakeAddress(servers - 1))), FakePort, silentCount, delay,
            farm.Realtime() ? "real-time thread" : "ordinary thread");
        std::printf("%-22s %7s %5s %10s %7s %8s %9s %8s\n", "run", "servers", "K", "cycle (s)", "online",
                    "offline", "err p50", "err p90");

        const TRunResult wide = RunCycle(lines, parallel, delay);
        PrintRun("Vexmoor, whole list", servers, parallel, wide);
        if (oneAtATime > 0) {
            const TRunResult one = RunCycle(lines.mid(0, oneAtATime), 1, delay);
            PrintRun("Vexmoor, first servers", oneAtATime, 1, one);
        }

        const QString quakestat = QStandardPaths::findExecutable(QStringLiteral("quakestat"));
        if (quakestat.isEmpty()) {
            std::printf("quakestat: not on the PATH, skipped\n");
        } else {
            TimeQuakestat(quakestat, addresses, parallel);
            if (oneAtATime > 0)
                TimeQuakestat(quakestat, addresses.mid(0, oneAtATime), 1);
        }
        const std::vector<int> lateness = farm.Lateness();
        std::printf(
            "fake answers: %lld sent, %lld of them more than 1 ms late; lateness p50 %d us, p90 %d us\n",
            qlonglong(farm.Answered()), qlonglong(farm.Late()), Percentile(lateness, 0.5),
            Percentile(lateness, 0.9));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_cycle: %s\n", error.what());
        return 1;
    }
    return 0;
}
