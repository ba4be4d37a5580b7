#include "LoopbackPort.h"

#include <QUdpSocket>

quint16 FreeLoopbackPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.localPort();
}
