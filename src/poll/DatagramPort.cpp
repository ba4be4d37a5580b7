/*
 * Runs a non-blocking IPv4 UDP socket for a Qt event loop. Open binds the descriptor and hangs a
 * notifier on it, whose signal tells the owner to call Read; Read takes waiting datagrams in
 * batches up to the caller's limit and turns them into TDatagram records, with ReadControls
 * picking out the drop counter and the stamp. Close undoes Open, and both a new Open and the
 * destructor go through it. Callers use host order for addresses and ports, which are swapped at
 * the socket calls.
 */
#include "poll/DatagramPort.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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

// Whatever was open before is closed first, and mFd is set only once bind has worked, so a failed
// Open leaves the port closed.
bool TDatagramPort::Open(quint32 address, quint16 port, QString* error)
{
    Close();
    mOpenError = 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        mOpenError = errno;
        if (error)
            *error = SystemReason(mOpenError);
        return false;
    }
    // Both options are set before bind, while no datagram can reach the socket yet, so they hold
    // for the first one too. mStamps is looked at only here: a later change waits for the next
    // Open.
    const int on = 1;
#ifdef SO_RXQ_OVFL
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
#endif
#ifdef SO_TIMESTAMPNS
    if (mStamps)
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#endif
    const sockaddr_in where = SocketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        // Kept at once, as the close below may change errno.
        mOpenError = errno;
        if (error)
            *error = SystemReason(mOpenError);
        ::close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    mFd = fd;
    mLocalPort = ntohs(bound.sin_port);
    mLocalAddress = ntohl(bound.sin_addr.s_addr);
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
        // bounded leaves out its upper end, hence high + 1: with 32768 and 60999 each of the 28232
        // ports can be drawn.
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
    // The notifier goes before the descriptor: it must not watch a closed number, which the system
    // may give to another socket.
    delete mNotifier;
    mNotifier = nullptr;
    ::close(mFd);
    mFd = -1;
    mLocalPort = 0;
    mLocalAddress = 0;
}

void TDatagramPort::SetMaxBytes(int bytes)
{
    mMaxBytes = std::clamp(bytes, 1, LargestBytes);
}

bool TDatagramPort::HasPending() const
{
    if (mFd < 0)
        return false;
    char byte = 0;
    // An empty datagram waits too: it reads as 0 bytes.
    return ::recv(mFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

void TDatagramPort::SetReadEnabled(bool enabled)
{
    // Without an open socket this does nothing, and a switched-off state does not outlive Close,
    // since Open makes a new notifier that is enabled.
    if (mNotifier)
        mNotifier->setEnabled(enabled);
}

int TDatagramPort::Read(int max, std::vector<TDatagram>& out)
{
    // Room for the drop counter and the receive stamp.
    constexpr size_t ControlBytes = CMSG_SPACE(sizeof(quint32)) + CMSG_SPACE(sizeof(timespec));
    const qsizetype slot = qsizetype(mMaxBytes) + 1; // one more byte than is kept: a longer datagram shows as truncated
    int total = 0;
    while (mFd >= 0 && total < max) {
        const int count = std::min(max - total, BatchMax);
        // One buffer per thread, shared by the ports read on it and only ever growing; 64 slots of
        // 1401 bytes take 89664.
        static thread_local QByteArray buffer;
        if (buffer.size() < qsizetype(count) * slot)
            buffer.resize(qsizetype(count) * slot);
        mmsghdr messages[BatchMax];
        iovec vectors[BatchMax];
        sockaddr_in senders[BatchMax];
        alignas(cmsghdr) char controls[BatchMax][ControlBytes];
        // Set up afresh for each batch, as recvmmsg overwrites the name and control lengths and
        // the flags.
        std::memset(messages, 0, sizeof(mmsghdr) * size_t(count));
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_base = buffer.data() + qsizetype(i) * slot;
            vectors[i].iov_len = size_t(slot);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        const int got = ::recvmmsg(mFd, messages, unsigned(count), MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            // Nothing waits, or a refusal that the caller may want to hear of.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                emit Failed(SystemReason(errno));
            break;
        }
        for (int i = 0; i < got; ++i) {
            TDatagram datagram;
            msghdr& header = messages[i].msg_hdr;
            // Done before the sender check, so that the drop counter advances even with a datagram
            // that is then skipped.
            ReadControls(header, datagram);
            if (header.msg_namelen < sizeof(sockaddr_in) || senders[i].sin_family != AF_INET)
                continue;
            const auto length = qsizetype(messages[i].msg_len);
            // With mMaxBytes 1400 the slot has 1401 bytes: a datagram of 1400 is whole, one of
            // 1500 arrives as 1401, is marked and cut to 1400.
            datagram.Truncated = length > mMaxBytes || (header.msg_flags & MSG_TRUNC);
            // Copies the bytes, since the next batch overwrites the buffer.
            datagram.Data = QByteArray(static_cast<const char*>(vectors[i].iov_base), std::min<qsizetype>(length, mMaxBytes));
            datagram.Sender = ntohl(senders[i].sin_addr.s_addr);
            datagram.Port = ntohs(senders[i].sin_port);
            out.push_back(std::move(datagram));
        }
        // Skipped datagrams count too, so max bounds the datagrams taken from the queue and not
        // just those appended.
        total += got;
        // A short batch is taken as a sign that the queue ran empty, which saves a last call.
        if (got < count)
            break;
    }
    return total;
}

void TDatagramPort::ReadControls(msghdr& header, TDatagram& datagram)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level != SOL_SOCKET)
            continue;
#ifdef SO_RXQ_OVFL
        if (control->cmsg_type == SO_RXQ_OVFL) {
            quint32 drops = 0;
            std::memcpy(&drops, CMSG_DATA(control), sizeof drops);
            // The system's counter is 32 bits wide; it only grows.
            const quint32 low = quint32(mKernelDrops);
            // Unsigned subtraction bridges the wrap: a total of 0xffffffff and a counter of 1
            // differ by 2, which makes the 64-bit total 0x100000001.
            mKernelDrops += quint32(drops - low);
        }
#endif
#ifdef SCM_TIMESTAMPNS
        if (control->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
            datagram.ArrivalNs = qint64(stamp.tv_sec) * 1000000000 + qint64(stamp.tv_nsec);
        }
#endif
    }
}

bool TDatagramPort::Send(const QByteArray& bytes, quint32 address, quint16 port, QString* error)
{
    // 0:0 means the peer set by Connect. On a closed port this test fails, and SendTo gives the
    // "not open" answer.
    if (address == 0 && port == 0 && mFd >= 0) {
        const ssize_t sent = ::send(mFd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == ssize_t(bytes.size()))
            return true;
        if (error)
            *error = SystemReason(sent < 0 ? errno : EMSGSIZE);
        return false;
    }
    return SendTo(bytes, address, port, error);
}

bool TDatagramPort::SendTo(const QByteArray& bytes, quint32 address, quint16 port, QString* error)
{
    if (mFd < 0) {
        if (error)
            *error = QStringLiteral("not open");
        return false;
    }
    const sockaddr_in where = SocketAddress(address, port);
    ssize_t sent = 0;
    do {
        sent = ::sendto(mFd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&where), sizeof where);
    } while (sent < 0 && errno == EINTR);
    if (sent == ssize_t(bytes.size()))
        return true;
    if (error)
        *error = SystemReason(sent < 0 ? errno : EMSGSIZE);
    return false;
}

std::pair<int, int> TDatagramPort::EphemeralRange()
{
    // Linux's default when the file cannot be read.
    int low = 32768;
    int high = 60999;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        // The file holds two numbers with a tab between them, which simplified turns into a single
        // space. A missing part reads as an empty text, which toInt refuses.
        const QList<QByteArray> parts = file.readAll().simplified().split(' ');
        bool lowOk = false;
        bool highOk = false;
        const int a = parts.value(0).toInt(&lowOk);
        const int b = parts.value(1).toInt(&highOk);
        // Both ends are taken or neither, so low never exceeds high.
        if (lowOk && highOk && a >= 1024 && a <= b && b <= 65535) {
            low = a;
            high = b;
        }
    }
    return {low, high};
}
