#pragma once

// The fake Quake II servers the benchmarks poll, and the helpers they share.
//
// N fake servers listen on 127.0.1.1, 127.0.1.2, ... (spread over
// 127.0.x.y, port 27910, one socket each); a share of them is silent and the
// rest answer the ping and the status request after an imposed delay. The
// fakes run on a thread of their own with epoll and a nanosecond wait, so
// their answers leave on time while the poller's thread is busy. More fakes
// than this process may open sockets for run in helper processes
// (fake_shard), a thread each, that end with the farm.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// How the fakes answer the status request.
enum class TReplies
{
    // One reply for all: a short info string, Grunt and Bob, then players
    // named after their number.
    Short,
    // As a full server of the public lists answers: an info string of about
    // 1.1 KB (its host name and map its own) and the players, 32 by default,
    // with names that differ from those of every other server, clan tags on
    // some, scores and pings of their own. The same server sends the same
    // reply every time, as a server whose players did not change would.
    Real
};

inline quint32 Mix(quint32 value)
{
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

// A name that no other number gives: the number's digits in base 16, each
// one a syllable of two letters (so the syllables read back one way only),
// and a clan tag before some of them.
inline void AppendName(QByteArray& to, quint32 number)
{
    static const char* const Syllables[16] = {"ka", "zo", "mi", "ve", "ta", "ru", "gi", "dr",
                                              "be", "no", "fu", "ra", "th", "qu", "si", "xe"};
    static const char* const Clans[6] = {"[SoB] ", "{ICE}", "=QC= ", "<Rail>", "|DM| ", "~Ax~"};
    const quint32 mix = Mix(number);
    if (mix % 5 == 0)
        to += Clans[(mix / 5) % 6];
    const qsizetype start = to.size();
    do {
        to += Syllables[number % 16];
        number /= 16;
    } while (number > 0);
    to[start] = char(to[start] - 'a' + 'A');
}

// The print reply of fake server number server under TReplies::Real.
inline void AppendRealPrint(QByteArray& to, int server, int players)
{
    static const char* const Maps[11] = {"q2dm1", "q2dm2", "q2dm3", "q2dm4", "q2dm5", "q2dm6",
                                         "q2dm7", "q2dm8", "base1", "fact3", "city2"};
    const qsizetype start = to.size();
    to += QByteArray(4, '\xFF') + "print\n";
    to += R"(\admin\Operator of the bench farm\cheats\0\deathmatch\1\dmflags\16404\email\ops@example.org)";
    to += R"(\fraglimit\50\gamedate\Jan 28 2024\gamename\baseq2\hostname\Vexmoor Bench )";
    to += QByteArray::number(server + 1);
    to += R"( | Deathmatch | Rail & Rockets\mapname\)";
    to += Maps[server % 11];
    to += R"(\maxclients\)" + QByteArray::number(std::max(players, 16));
    to += R"(\maxspectators\4\needpass\0\port\27910\protocol\35\timelimit\20\uptime\3 days, 4 hours)";
    to += R"(\version\R1Q2 b8012 i386 Jan 28 2024 Linux\website\https://example.org/q2/servers)";
    to += R"(\location\Frankfurt, Germany\irc\#q2bench on irc.example.org\sv_antilag\1\anticheat\1)";
    to += R"(\q2admin\1.17.44 r1\mod\OpenTDM 1.1\match_mode\pub\tdm_teams\2\flood_msgs\4)";
    to += R"(\motd\)";
    // The message of the day fills the info string up to its usual size.
    constexpr qsizetype InfoBytes = 1100;
    static const QByteArray Motd =
        "Welcome! No camping at the rail, no spawn killing, be nice in chat. Matches every Friday at "
        "20:00 CET, sign up on the website. Votes: map, timelimit, fraglimit, kick (needs 60 percent). "
        "Report cheaters to the admin by e-mail with a demo. Thanks to our donors for keeping this "
        "box alive since 1999. Have fun and frag well! Weekly ladder: top ten get a tag. Read the rules "
        "before you ask. Server restarts daily at 06:00 UTC. ";
    const qsizetype info = to.size() - start - 10;
    if (info < InfoBytes)
        to += Motd.left(InfoBytes - info);
    to += '\n';
    for (int p = 0; p < players; ++p) {
        const quint32 number = quint32(server) * 64u + quint32(p);
        const quint32 mix = Mix(number ^ 0x5bd1e995u);
        to += QByteArray::number(int(mix % 66) - 5);
        to += ' ';
        to += QByteArray::number(10 + int((mix >> 8) % 240));
        to += " \"";
        AppendName(to, number);
        to += "\"\n";
    }
}

// What a group of fakes has done so far, readable while it runs. The
// figures of a group in another process lie in memory shared with it, hence
// atomics that need no lock.
struct TFakeFigures
{
    std::atomic<qint64> mAnswered{0};
    std::atomic<qint64> mLate{0};
    std::atomic<TClock::rep> mLastAnswer{0};
    std::atomic<qint64> mFirstRequestMs{0};
};
static_assert(std::atomic<qint64>::is_always_lock_free && std::atomic<TClock::rep>::is_always_lock_free);

// Fakes first .. first + count - 1: one UDP socket each, served by one thread.
class TFakeGroup
{
public:
    TFakeGroup(int first, int count, int silentPercent, int delayMs, bool realtime, int players, quint16 port,
               TFakeFigures& figures, TReplies replies = TReplies::Short)
        : mDelay(std::chrono::milliseconds(delayMs)), mFigures(figures), mFirst(first), mPlayers(players),
          mReplies(replies)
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
        mSockets.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                Close();
                throw std::runtime_error(ErrorText("socket"));
            }
            mSockets.push_back({fd, IsSilent(first + i, silentPercent)});
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(FakeAddress(first + i));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                const std::string error = ErrorText("bind");
                Close();
                throw std::runtime_error(error);
            }
            // The delay counts from the request's arrival, as on a server
            // with a processor of its own: how long this thread waits for
            // one of the shared processors is no part of it.
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = quint32(i);
            if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                const std::string error = ErrorText("epoll_ctl");
                Close();
                throw std::runtime_error(error);
            }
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

    TFakeGroup(const TFakeGroup&) = delete;
    TFakeGroup& operator=(const TFakeGroup&) = delete;

    ~TFakeGroup()
    {
        Stop();
        Close();
    }

    bool Realtime() const { return mRealtime; }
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
        int mServer; // within the group
    };

    void Close()
    {
        for (const TSocket& socket : mSockets)
            close(socket.mFd);
        mSockets.clear();
        if (mEpoll >= 0)
            close(mEpoll);
        mEpoll = -1;
    }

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
                    if (ping && mFigures.mFirstRequestMs == 0)
                        mFigures.mFirstRequestMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count();
                    if (ping || status)
                        mQueue.push_back({Arrival(message) + mDelay, socket.mFd, from, status,
                                          int(events[size_t(e)].data.u32)});
                }
            }
            // One delay for all: the queue is in order of due time.
            const TClock::time_point now = TClock::now();
            while (!mQueue.empty() && mQueue.front().mDue <= now) {
                const TAnswer& answer = mQueue.front();
                if (answer.mPrint && mReplies == TReplies::Real) {
                    mReal.clear();
                    AppendRealPrint(mReal, mFirst + answer.mServer, mPlayers);
                }
                const QByteArray& bytes =
                    !answer.mPrint ? mAck : mReplies == TReplies::Real ? mReal : mPrint;
                sendto(answer.mFd, bytes.constData(), size_t(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&answer.mTo), sizeof answer.mTo);
                if (now - answer.mDue > std::chrono::milliseconds(1))
                    ++mFigures.mLate;
                mLateness.push_back(
                    int(std::chrono::duration_cast<std::chrono::microseconds>(now - answer.mDue).count()));
                ++mFigures.mAnswered;
                mFigures.mLastAnswer = now.time_since_epoch().count();
                mQueue.pop_front();
            }
        }
    }

    const TClock::duration mDelay;
    TFakeFigures& mFigures;
    int mEpoll = -1;
    std::vector<TSocket> mSockets;
    std::deque<TAnswer> mQueue;
    std::vector<int> mLateness;
    QByteArray mAck;
    QByteArray mPrint;
    QByteArray mReal; // the reply being sent, TReplies::Real
    int mFirst = 0;
    int mPlayers = 0;
    TReplies mReplies = TReplies::Short;
    bool mRealtime = false;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The most descriptors this process may hold.
inline rlim_t FileLimit()
{
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : rlim_t(1024);
}

// Beside the fakes' sockets a process keeps this many descriptors for its
// other work.
inline constexpr int SpareFiles = 1024;
// The most fakes one process of a farm too large for this one serves.
inline constexpr int FakesPerShard = 15000;

// A group of fakes in a process of its own (the program fake_shard, which
// serves one TFakeGroup): its figures lie in memory shared with it; it ends
// when its input is closed, and then sends the lateness of its answers.
// It is also killed when the thread that started it ends (the parent-death
// signal follows the thread), so a farm lives within its thread.
class TFakeShard
{
public:
    TFakeShard(const char* program, int first, int count, int silentPercent, int delayMs, bool realtime,
               int players, quint16 port, TReplies replies)
    {
        try {
            Start(program, first, count, silentPercent, delayMs, realtime, players, port, replies);
        } catch (...) {
            Release();
            throw;
        }
    }

    TFakeShard(const TFakeShard&) = delete;
    TFakeShard& operator=(const TFakeShard&) = delete;

    ~TFakeShard() { Release(); }
    // Waits until the shard has bound its sockets; throws what it could not do.
    void AwaitReady()
    {
        char state = 0;
        if (!ReadAll(&state, 1))
            throw std::runtime_error("a fake shard ended before it was ready");
        if (state == 'R' || state == 'N') {
            mRealtime = state == 'R';
            return;
        }
        std::string message;
        char c = 0;
        while (ReadAll(&c, 1) && c != '\n')
            message += c;
        throw std::runtime_error(message.empty() ? std::string("a fake shard failed") : message);
    }

    bool Realtime() const { return mRealtime; }
    TFakeFigures& Figures() { return *mFigures; }

    // Tells the shard to stop; Finish then waits for it.
    void Close()
    {
        if (mInput >= 0)
            close(mInput);
        mInput = -1;
    }

    // Stops the shard, reads the lateness of its answers and waits for its end.
    void Finish()
    {
        Close();
        if (mOutput >= 0) {
            quint64 size = 0;
            if (ReadAll(&size, sizeof size) && size < (quint64(1) << 32)) {
                mLateness.resize(size_t(size));
                if (!ReadAll(mLateness.data(), mLateness.size() * sizeof(int)))
                    mLateness.clear();
            }
            close(mOutput);
            mOutput = -1;
        }
        if (mPid > 0) {
            int status = 0;
            while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
            mPid = -1;
        }
    }

    const std::vector<int>& Lateness() const { return mLateness; }

private:
    void Start(const char* program, int first, int count, int silentPercent, int delayMs, bool realtime,
               int players, quint16 port, TReplies replies)
    {
        // Every descriptor is closed on exec, so that the other children
        // of this process (the program a benchmark polls with, the other
        // shards) hold no end of these pipes.
        int shared = memfd_create("fake-shard", MFD_CLOEXEC);
        if (shared < 0)
            throw std::runtime_error(ErrorText("memfd_create"));
        // Above 3, so that the child's copy on 3 is a copy, without the
        // close on exec.
        mShared = fcntl(shared, F_DUPFD_CLOEXEC, 10);
        close(shared);
        if (mShared < 0 || ftruncate(mShared, sizeof(TFakeFigures)) != 0)
            throw std::runtime_error(ErrorText("shared memory"));
        void* memory = mmap(nullptr, sizeof(TFakeFigures), PROT_READ | PROT_WRITE, MAP_SHARED, mShared, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error(ErrorText("mmap"));
        mFigures = new (memory) TFakeFigures;
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error(ErrorText("pipe2"));
        mInput = input[1];
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            throw std::runtime_error(ErrorText("pipe2"));
        }
        mOutput = output[0];
        std::vector<std::string> arguments = {program,
                                              std::to_string(getpid()),
                                              std::to_string(first),
                                              std::to_string(count),
                                              std::to_string(silentPercent),
                                              std::to_string(delayMs),
                                              realtime ? "1" : "0",
                                              std::to_string(players),
                                              std::to_string(port),
                                              replies == TReplies::Real ? "real" : "short"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, mShared, 3);
        const int spawned = posix_spawn(&mPid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        if (spawned != 0) {
            mPid = -1;
            errno = spawned;
            throw std::runtime_error(ErrorText(program));
        }
    }


    void Release()
    {
        Finish();
        if (mFigures)
            munmap(mFigures, sizeof(TFakeFigures));
        mFigures = nullptr;
        if (mShared >= 0)
            close(mShared);
        mShared = -1;
    }

    bool ReadAll(void* data, size_t size)
    {
        char* at = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = read(mOutput, at, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            at += got;
            size -= size_t(got);
        }
        return true;
    }

    pid_t mPid = -1;
    int mShared = -1;
    int mInput = -1;  // the shard's input; closed: stop
    int mOutput = -1; // the shard's output: ready, then the lateness
    TFakeFigures* mFigures = nullptr;
    bool mRealtime = false;
    std::vector<int> mLateness;
};

// The fake servers of a benchmark. Up to what this process may open they
// are one TFakeGroup here; a larger farm is spread over processes of their
// own (TFakeShard), each with at most FakesPerShard of them, so that its
// size is bound by the system's memory and not by the limit of open files.
class TFakeFarm
{
public:
    // players: with short replies 2 gives Grunt and Bob, more adds players
    // named after their number; real replies have that many players of
    // names of their own. port: another than FakePort lets two benchmarks
    // run at once.
    TFakeFarm(int count, int silentPercent, int delayMs, bool realtime, int players = 2, quint16 port = FakePort,
              TReplies replies = TReplies::Short)
    {
        const rlim_t limit = FileLimit();
        if (limit == RLIM_INFINITY || rlim_t(count) + SpareFiles <= limit) {
            mGroup = std::make_unique<TFakeGroup>(0, count, silentPercent, delayMs, realtime, players, port,
                                                  mFigures, replies);
            return;
        }
#ifdef VEXMOOR_FAKE_SHARD
        const int most = int(std::clamp<rlim_t>(limit - std::min<rlim_t>(limit, SpareFiles), 1, FakesPerShard));
        const int shards = (count + most - 1) / most;
        // All start before any is awaited, so that they bind at once.
        for (int s = 0; s < shards; ++s) {
            const int first = int(qint64(count) * s / shards);
            const int next = int(qint64(count) * (s + 1) / shards);
            mShards.push_back(std::make_unique<TFakeShard>(VEXMOOR_FAKE_SHARD, first, next - first, silentPercent,
                                                           delayMs, realtime, players, port, replies));
        }
        for (const auto& shard : mShards)
            shard->AwaitReady();
#else
        throw std::runtime_error("too many fake servers for one process, and no fake_shard program");
#endif
    }

    bool Realtime() const
    {
        if (mGroup)
            return mGroup->Realtime();
        return std::all_of(mShards.cbegin(), mShards.cend(), [](const auto& shard) { return shard->Realtime(); });
    }

    ~TFakeFarm() { Stop(); }

    qint64 Answered() const
    {
        qint64 sum = mFigures.mAnswered;
        for (const auto& shard : mShards)
            sum += shard->Figures().mAnswered;
        return sum;
    }
    // When the first request since the last reset came, on the system clock
    // in ms since the epoch (0: none yet).
    qint64 FirstRequestMs() const
    {
        qint64 first = mFigures.mFirstRequestMs;
        for (const auto& shard : mShards) {
            const qint64 ms = shard->Figures().mFirstRequestMs;
            if (ms != 0 && (first == 0 || ms < first))
                first = ms;
        }
        return first;
    }
    void ResetFirstRequest()
    {
        mFigures.mFirstRequestMs = 0;
        for (const auto& shard : mShards)
            shard->Figures().mFirstRequestMs = 0;
    }
    // When the latest answer left, on the steady clock (the system's
    // monotonic clock, the same in every process).
    TClock::time_point LastAnswer() const
    {
        TClock::rep last = mFigures.mLastAnswer;
        for (const auto& shard : mShards)
            last = std::max(last, shard->Figures().mLastAnswer.load());
        return TClock::time_point(TClock::duration(last));
    }
    qint64 Late() const // answers sent more than 1 ms after their time
    {
        qint64 sum = mFigures.mLate;
        for (const auto& shard : mShards)
            sum += shard->Figures().mLate;
        return sum;
    }
    // How late each answer left, in microseconds; read once the fakes stopped.
    std::vector<int> Lateness()
    {
        Stop();
        if (mGroup)
            return mGroup->Lateness();
        std::vector<int> all;
        for (const auto& shard : mShards)
            all.insert(all.end(), shard->Lateness().cbegin(), shard->Lateness().cend());
        return all;
    }
    void Stop()
    {
        if (mGroup)
            mGroup->Stop();
        // All are told before any is awaited, so that they stop at once.
        for (const auto& shard : mShards)
            shard->Close();
        for (const auto& shard : mShards)
            shard->Finish();
    }

private:
    TFakeFigures mFigures;
    std::unique_ptr<TFakeGroup> mGroup;
    std::vector<std::unique_ptr<TFakeShard>> mShards;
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
