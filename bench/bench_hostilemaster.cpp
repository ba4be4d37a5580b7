// A master that answers "query" by sending server lists as fast as it can,
// on a thread of its own, until the client stops listening: how long the
// master client's round lasts, what it keeps and the process's peak memory
// (VmHWM). Everything on 127.0.0.1.
//
//   bench_hostilemaster [timeout seconds]      (default 30)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include "poll/MasterClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// The process's peak resident memory so far, in KiB.
long PeakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

struct TStreamer
{
    int fd = -1;
    quint16 port = 0;
    bool repeat = false;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread thread;

    explicit TStreamer(bool repeatList) : repeat(repeatList)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t size = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        thread = std::thread([this] { Run(); });
    }
    ~TStreamer()
    {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
    void Run()
    {
        char query[64];
        sockaddr_in client{};
        socklen_t size = sizeof client;
        if (::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&client), &size) <= 0)
            return;
        quint32 next = 0x0b000000u; // 11.0.0.0 on: public addresses
        char datagram[12 + 231 * 6];
        std::memcpy(datagram, "\xff\xff\xff\xffservers ", 12);
        while (!stop) {
            for (int i = 0; i < 231; ++i) {
                const quint32 address = htonl(repeat ? 0x0b000000u + quint32(i) : next++);
                const quint16 port = htons(27910);
                std::memcpy(datagram + 12 + i * 6, &address, 4);
                std::memcpy(datagram + 16 + i * 6, &port, 2);
            }
            if (::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client), size) > 0)
                ++sent;
        }
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int timeout = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::printf("timeout %d s; peak memory at the start %ld KiB\n", timeout, PeakKiB());
    std::printf("| MaxServers | master sends | round | kept | datagrams sent | peak memory "
                "|\n|---|---|---|---|---|---|\n");
    for (const int maxServers : {5000, 100000}) {
        for (const bool repeat : {false, true}) {
            TMasterClient client;
            client.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
            client.SetMaxServers(maxServers);
            TStreamer master(repeat);
            QElapsedTimer round;
            round.start();
            QObject::connect(&client, &TMasterClient::Finished, &app, &QCoreApplication::quit);
            QTimer::singleShot((timeout + 10) * 1000, &app, &QCoreApplication::quit);
            client.Query({QStringLiteral("127.0.0.1:%1").arg(master.port)}, timeout);
            if (client.Running())
                app.exec();
            const qint64 ms = round.elapsed();
            master.stop = true;
            std::printf("| %d | %s | %lld ms | %zu | %ld | %ld KiB |\n", maxServers,
                        repeat ? "the same list" : "new servers", static_cast<long long>(ms),
                        client.Found().size(), master.sent.load(), PeakKiB());
        }
    }
    return 0;
}
