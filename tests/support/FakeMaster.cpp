#include "FakeMaster.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>

#include <stdexcept>

TFakeMaster::TFakeMaster(QObject* parent) : QObject(parent), mSocket(new QUdpSocket(this))
{
    if (!mSocket->bind(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake master cannot bind: " + mSocket->errorString().toStdString());
    connect(mSocket, &QUdpSocket::readyRead, this, &TFakeMaster::Read);
}

quint16 TFakeMaster::Port() const
{
    return mSocket->localPort();
}

QString TFakeMaster::Line() const
{
    return QStringLiteral("127.0.0.1:%1").arg(Port());
}

QByteArray TFakeMaster::ListDatagram(const std::vector<std::pair<quint32, quint16>>& entries)
{
    QByteArray datagram("\xff\xff\xff\xffservers ", 12);
    for (const auto& [address, port] : entries) {
        uchar entry[6];
        qToBigEndian<quint32>(address, entry);
        qToBigEndian<quint16>(port, entry + 4);
        datagram.append(reinterpret_cast<const char*>(entry), 6);
    }
    return datagram;
}

void TFakeMaster::SetServers(const std::vector<quint16>& ports, int perDatagram)
{
    mAnswer.clear();
    std::vector<std::pair<quint32, quint16>> entries;
    for (const quint16 port : ports) {
        entries.emplace_back(0x7f000001u, port);
        if (int(entries.size()) == perDatagram) {
            mAnswer << ListDatagram(entries);
            entries.clear();
        }
    }
    if (!entries.empty() || mAnswer.isEmpty())
        mAnswer << ListDatagram(entries);
}

void TFakeMaster::Read()
{
    while (mSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mSocket->receiveDatagram();
        if (!datagram.data().startsWith("query"))
            continue;
        ++mQueries;
        if (datagram.senderAddress().toIPv4Address() >> 24 != 127)
            continue;
        for (const QByteArray& answer : std::as_const(mAnswer))
            mSocket->writeDatagram(answer, datagram.senderAddress(), datagram.senderPort());
    }
}
