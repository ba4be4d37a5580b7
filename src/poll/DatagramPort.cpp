#include "poll/DatagramPort.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

sockaddr_in SocketAddress(quint32 address, quint16 port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    return where;
}

// Read at a time at most; a caller asking for more gets several reads.
constexpr int BatchMax = 64;

} // namespace

TDatagramPort::TDatagramPort(QObject* parent) : QObject(parent) {}

TDatagramPort::~TDatagramPort()
{
    Close();
}

bool TDatagramPort::Open(quint32 address, quint16 port, QString* error)
{
    Close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = SystemReason(errno);
        return false;
    }
#ifdef SO_RXQ_OVFL
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
#endif
    const sockaddr_in where = SocketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        if (error)
            *error = SystemReason(errno);
        ::close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    mFd = fd;
    mLocalPort = ntohs(bound.sin_port);
    mKernelDrops = 0;
    mNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &TDatagramPort::Readable);
    return true;
}

bool TDatagramPort::OpenRandom(quint32 address, QString* error)
{
    const auto [low, high] = EphemeralRange();
    // A port some other socket holds is drawn again; after a few tries the
    // system picks (it draws at random too, on Linux).
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = quint16(QRandomGenerator::system()->bounded(low, high + 1));
        if (Open(address, port, nullptr))
            return true;
    }
    return Open(address, 0, error);
}

bool TDatagramPort::Connect(quint32 address, quint16 port, QString* error)
{
    const sockaddr_in where = SocketAddress(address, port);
    if (mFd >= 0 && ::connect(mFd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0)
        return true;
    if (error)
        *error = mFd >= 0 ? SystemReason(errno) : QStringLiteral("not open");
    return false;
}

void TDatagramPort::Close()
{
    if (mFd < 0)
        return;
    delete mNotifier;
    mNotifier = nullptr;
    ::close(mFd);
    mFd = -1;
    mLocalPort = 0;
}

void TDatagramPort::SetReadEnabled(bool enabled)
{
    if (mNotifier)
        mNotifier->setEnabled(enabled);
}

int TDatagramPort::Read(int max, std::vector<TDatagram>& out)
{
    int total = 0;
    while (mFd >= 0 && total < max) {
        const int count = std::min(max - total, BatchMax);
        // One more byte than is kept: a longer datagram shows as truncated.
        static thread_local QByteArray buffer;
        buffer.resize(qsizetype(count) * (MaxBytes + 1));
        mmsghdr messages[BatchMax];
        iovec vectors[BatchMax];
        sockaddr_in senders[BatchMax];
        alignas(cmsghdr) char controls[BatchMax][CMSG_SPACE(sizeof(quint32))];
        std::memset(messages, 0, sizeof(mmsghdr) * size_t(count));
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_base = buffer.data() + qsizetype(i) * (MaxBytes + 1);
            vectors[i].iov_len = MaxBytes + 1;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        const int got = ::recvmmsg(mFd, messages, unsigned(count), MSG_DONTWAIT, nullptr);
        if (got <= 0)
            break; // nothing waits (or an error the next send tells)
        for (int i = 0; i < got; ++i) {
            msghdr& header = messages[i].msg_hdr;
            for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
#ifdef SO_RXQ_OVFL
                if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL) {
                    quint32 drops = 0;
                    std::memcpy(&drops, CMSG_DATA(control), sizeof drops);
                    // The system's counter is 32 bits wide; it only grows.
                    const quint32 low = quint32(mKernelDrops);
                    mKernelDrops += quint32(drops - low);
                }
#endif
            }
            if (header.msg_namelen < sizeof(sockaddr_in) || senders[i].sin_family != AF_INET)
                continue;
            TDatagram datagram;
            const auto length = qsizetype(messages[i].msg_len);
            datagram.Truncated = length > MaxBytes || (header.msg_flags & MSG_TRUNC);
            datagram.Data = QByteArray(static_cast<const char*>(vectors[i].iov_base), std::min<qsizetype>(length, MaxBytes));
            datagram.Sender = ntohl(senders[i].sin_addr.s_addr);
            datagram.Port = ntohs(senders[i].sin_port);
            out.push_back(std::move(datagram));
        }
        total += got;
        if (got < count)
            break;
    }
    return total;
}

bool TDatagramPort::Send(const QByteArray& bytes, quint32 address, quint16 port, QString* error)
{
    if (mFd < 0) {
        if (error)
            *error = QStringLiteral("not open");
        return false;
    }
    ssize_t sent = 0;
    if (address == 0 && port == 0) {
        sent = ::send(mFd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        const sockaddr_in where = SocketAddress(address, port);
        sent = ::sendto(mFd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (sent == ssize_t(bytes.size()))
        return true;
    if (error)
        *error = SystemReason(errno);
    return false;
}

std::pair<int, int> TDatagramPort::EphemeralRange()
{
    // Linux's default when the file cannot be read.
    int low = 32768;
    int high = 60999;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = file.readAll().simplified().split(' ');
        bool lowOk = false;
        bool highOk = false;
        const int a = parts.value(0).toInt(&lowOk);
        const int b = parts.value(1).toInt(&highOk);
        if (lowOk && highOk && a >= 1024 && a <= b && b <= 65535) {
            low = a;
            high = b;
        }
    }
    return {low, high};
}
