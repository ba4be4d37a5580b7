#pragma once

// The fake Quake II servers the benchmarks poll, and the helpers they share.
//
// N fake servers listen on 127.0.1.1, 127.0.1.2, ... (spread over
// 127.0.x.y, port 27910, one socket each); a share of them is silent and the
// rest answer the ping and the status request after an imposed delay. The
// fakes run on a thread of their own with epoll and a nanosecond wait, so
// their answers leave on time while the poller's thread is busy.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace Bench {

inline constexpr quint16 FakePort = 27910;

using TClock = std::chrono::steady_clock;

// The address of fake server i: 127.0.1.1 upwards, 250 to a block, so that
// 127.0.0.1 stays the listener's.
inline quint32 FakeAddress(int i)
{
    return (127u << 24) | (quint32(1 + i / 250) << 8) | quint32(1 + i % 250);
}

inline QString AddressText(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 255)
        .arg((address >> 8) & 255)
        .arg(address & 255);
}

// Silent servers are spread evenly over the list.
inline bool IsSilent(int i, int silentPercent)
{
    return (qint64(i + 1) * silentPercent) / 100 > (qint64(i) * silentPercent) / 100;
}

inline std::string ErrorText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The fake servers: one UDP socket each, served by one thread.
class TFakeFarm
{
public:
    // players: 2 gives Grunt and Bob; more adds players named after their
    // number. port: another than FakePort lets two benchmarks run at once.
    TFakeFarm(int count, int silentPercent, int delayMs, bool realtime, int players = 2, quint16 port = FakePort)
        : mDelay(std::chrono::milliseconds(delayMs))
    {
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (mEpoll < 0)
            throw std::runtime_error(ErrorText("epoll_create1"));
        mAck = QByteArray(4, '\xFF') + "ack";
        mPrint = QByteArray(4, '\xFF') + "print\n" +
                 R"(\hostname\Bench Arena\mapname\q2dm1\gamename\baseq2\maxclients\)" +
                 QByteArray::number(std::max(16, players)) + R"(\version\R1Q2 b8012)" + '\n';
        if (players >= 1)
            mPrint += "12 48 \"Grunt\"\n";
        if (players >= 2)
            mPrint += "3 20 \"Bob\"\n";
        for (int p = 3; p <= players; ++p)
            mPrint += QByteArray::number(p * 7 % 40) + ' ' + QByteArray::number(20 + p) + " \"Player " +
                      QByteArray::number(p) + "\"\n";
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                throw std::runtime_error(ErrorText("socket"));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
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
    // When the first request since the last reset came, on the system clock
    // in ms since the epoch (0: none yet).
    qint64 FirstRequestMs() const { return mFirstRequestMs; }
    void ResetFirstRequest() { mFirstRequestMs = 0; }
    // When the latest answer left, on the steady clock.
    TClock::time_point LastAnswer() const { return TClock::time_point(TClock::duration(mLastAnswer.load())); }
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
                    if (ping && mFirstRequestMs == 0)
                        mFirstRequestMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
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
                mLastAnswer = now.time_since_epoch().count();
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
    std::atomic<TClock::rep> mLastAnswer{0};
    std::atomic<qint64> mFirstRequestMs{0};
    std::thread mThread;
};

// The resident set of this process in bytes.
inline qint64 ResidentBytes()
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

// Comma-separated numbers, each held within the limits.
inline QList<int> Numbers(const QString& text, int minimum, int maximum)
{
    QList<int> numbers;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts))
        numbers << std::clamp(part.trimmed().toInt(), minimum, maximum);
    return numbers;
}

// Lifts the soft limit of open files towards needed (one socket per fake).
inline void RaiseFileLimit(int needed)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= rlim_t(needed))
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(needed));
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace Bench
