#include "LoopbackPort.h"

#include <QUdpSocket>

quint16 FreeLoopbackPort()
{
    // Not shared: a socket bound with the address reuse hint (Qt's default)
    // may be given the port of another such socket that is still open.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}
