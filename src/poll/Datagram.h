#pragma once

#include <QByteArray>
#include <QString>

class QUdpSocket;

// Sends one datagram from the socket to an IPv4 address (host order) and
// port: an empty text when the system took it, else the system's reason
// ("Network is unreachable", "Permission denied", "Invalid argument"),
// where the toolkit says "Unable to send a message" for every refusal.
QString SendDatagram(QUdpSocket& socket, const QByteArray& bytes, quint32 address, quint16 port);
