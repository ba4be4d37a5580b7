#include "LoopbackPort.h"

#include <QUdpSocket>

#include <memory>
#include <vector>

quint16 FreeLoopbackPort()
{
    // Not shared: a socket bound with the address reuse hint (Qt's default)
    // may be given the port of another such socket that is still open.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

QList<quint16> FreeLoopbackPorts(int count)
{
    std::vector<std::unique_ptr<QUdpSocket>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto probe = std::make_unique<QUdpSocket>();
        if (!probe->bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress))
            return {};
        ports << probe->localPort();
        probes.push_back(std::move(probe));
    }
    return ports;
}
