/*
 * Sends one datagram and words a refusal as the system does, by calling sendto itself on Unix for
 * an IPv4 socket and going through QUdpSocket otherwise.
 */
#include "poll/Datagram.h"

#include <QHostAddress>
#include <QUdpSocket>

#ifdef Q_OS_UNIX
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#endif

QString SendDatagram(QUdpSocket& socket, const QByteArray& bytes, quint32 address, quint16 port)
{
#ifdef Q_OS_UNIX
    const int fd = int(socket.socketDescriptor());
    // A socket that has no descriptor, or is not bound to IPv4, goes to writeDatagram below.
    if (fd >= 0 && socket.localAddress().protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        ssize_t sent = 0;
        do {
            sent = ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent == bytes.size())
            return {};
        // A short send sets no errno, so EMSGSIZE stands for it.
        return qt_error_string(sent < 0 ? errno : EMSGSIZE);
    }
#endif
    if (socket.writeDatagram(bytes, QHostAddress(address), port) == bytes.size())
        return {};
    return socket.errorString();
}
