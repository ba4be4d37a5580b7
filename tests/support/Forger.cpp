#include "Forger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString Reason(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

TForger::TForger()
{
    mFd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (mFd < 0)
        mError = Reason("raw socket");
}

TForger::~TForger()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool TForger::Send(quint32 source, quint16 sourcePort, quint32 target, quint16 targetPort, const QByteArray& payload)
{
    QByteArray packet(int(sizeof(iphdr) + sizeof(udphdr)), '\0');
    packet += payload;
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(quint16(packet.size()));
    ip->saddr = htonl(source);
    ip->daddr = htonl(target);
    // The system fills in the header's checksum and identification; a UDP
    // checksum of zero means none.
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(sourcePort);
    udp->dest = htons(targetPort);
    udp->len = htons(quint16(sizeof(udphdr) + size_t(payload.size())));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(target);
    const ssize_t sent = ::sendto(mFd, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr*>(&where), sizeof where);
    if (sent == ssize_t(packet.size()))
        return true;
    mError = Reason("raw send");
    return false;
}
