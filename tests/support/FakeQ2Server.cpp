#include "FakeQ2Server.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <stdexcept>
#include <utility>

namespace {

const QHostAddress Loopback(QHostAddress::LocalHost);

void Bind(QUdpSocket* socket)
{
    if (!socket->bind(Loopback, 0))
        throw std::runtime_error("fake server cannot bind: " + socket->errorString().toStdString());
}

} // namespace

QByteArray Packet(const char* word)
{
    return QByteArray(4, '\xFF') + word;
}

TFakeQ2Server::TFakeQ2Server(QObject* parent)
    : QObject(parent), mSocket(new QUdpSocket(this)), mOther(new QUdpSocket(this))
{
    Bind(mSocket);
    Bind(mOther);
    connect(mSocket, &QUdpSocket::readyRead, this, &TFakeQ2Server::Read);
}

quint16 TFakeQ2Server::Port() const
{
    return mSocket->localPort();
}

quint16 TFakeQ2Server::OtherPort() const
{
    return mOther->localPort();
}

bool TFakeQ2Server::HasPendingDatagrams() const
{
    return mSocket->hasPendingDatagrams() || mOther->hasPendingDatagrams();
}

void TFakeQ2Server::SendTo(const QByteArray& datagram, quint16 port)
{
    if (mSocket->writeDatagram(datagram, Loopback, port) != datagram.size())
        throw std::runtime_error("fake server cannot send: " + mSocket->errorString().toStdString());
}

QByteArray TFakeQ2Server::PrintReply(const QByteArray& info, const QByteArrayList& players)
{
    QByteArray reply = Packet("print") + '\n' + info + '\n';
    for (const QByteArray& player : players)
        reply += player + '\n';
    return reply;
}

void TFakeQ2Server::Read()
{
    // A few at a time and a bounded record: a fake that a flood reaches
    // by mistake slows its test, never holds it or fills the memory.
    constexpr int ReadsPerTurn = 256;
    constexpr qsizetype KeptMax = 100000;
    for (int read = 0; mSocket->hasPendingDatagrams(); ++read) {
        if (read == ReadsPerTurn) {
            QTimer::singleShot(0, this, &TFakeQ2Server::Read);
            return;
        }
        const QNetworkDatagram datagram = mSocket->receiveDatagram();
        if (!datagram.isValid())
            break;
        if (mReceived.size() < KeptMax) {
            mReceived.append(datagram.data());
            mSenderPorts.append(quint16(datagram.senderPort()));
        }
        // Answers go to the loopback sender only.
        if (datagram.senderAddress().isEqual(Loopback, QHostAddress::TolerantConversion))
            Answer(datagram.data(), quint16(datagram.senderPort()));
        emit Received(datagram.data());
    }
}

void TFakeQ2Server::Answer(const QByteArray& datagram, quint16 port)
{
    if (datagram == Packet("ping") && mDropPings > 0) {
        --mDropPings;
        return;
    }
    if (datagram == Packet("status") && mDropStatus > 0) {
        --mDropStatus;
        return;
    }
    QByteArray answer;
    if (datagram == Packet("ping") && mAnswerPing) {
        if (mPrintBeforeAck) {
            mHeldAck = port;
            return;
        }
        answer = Packet("ack");
    } else if (datagram == Packet("status") && mAnswerStatus) {
        answer = mPrintReply;
    }
    if (answer.isEmpty())
        return;
    Send(answer, port);
    if (answer == mPrintReply && mHeldAck != 0)
        Send(Packet("ack"), std::exchange(mHeldAck, quint16(0)));
}

void TFakeQ2Server::Send(const QByteArray& answer, quint16 port)
{
    QUdpSocket* from = mFromOtherPort ? mOther : mSocket;
    for (int i = 0; i < mTimes; ++i) {
        if (from->writeDatagram(answer, Loopback, port) != answer.size())
            throw std::runtime_error("fake server cannot answer: " + from->errorString().toStdString());
    }
}

int TFakeQ2Server::Count(const char* word) const
{
    return int(mReceived.count(Packet(word)));
}
