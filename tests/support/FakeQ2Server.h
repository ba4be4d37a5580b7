#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>

class QUdpSocket;

// A connectionless packet: four 0xFF bytes, then the word ("ping", "ack").
QByteArray Packet(const char* word);

// A Quake II server for tests, on 127.0.0.1 and an ephemeral port: it answers
// the ping with the ack and the status request with the print reply it was
// given. It can stay silent, lose the first requests, answer from a second
// port, answer twice or send the print reply before the ack, and it keeps the datagrams it received. It only ever
// talks to 127.0.0.1.
class TFakeQ2Server : public QObject
{
    Q_OBJECT

public:
    explicit TFakeQ2Server(QObject* parent = nullptr);

    quint16 Port() const;      // the port the server listens on
    quint16 OtherPort() const; // the second socket's port, for answers from elsewhere

    void SetPrintReply(const QByteArray& datagram) { mPrintReply = datagram; }
    void SetAnswerPing(bool answer) { mAnswerPing = answer; }
    void SetAnswerStatus(bool answer) { mAnswerStatus = answer; }
    void SetAnswerFromOtherPort(bool other) { mFromOtherPort = other; }
    void SetAnswerTimes(int times) { mTimes = times; }
    // The ack of a ping waits until the next status request has been
    // answered, and follows its print reply: the print comes first.
    void SetPrintBeforeAck(bool first) { mPrintBeforeAck = first; }
    // The first count pings (status requests) are received and kept but not
    // answered, as if the network had lost them; the later ones are answered.
    void SetDropFirstPings(int count) { mDropPings = count; }
    void SetDropFirstStatus(int count) { mDropStatus = count; }

    // Sends bytes from the listening socket to 127.0.0.1:port.
    void SendTo(const QByteArray& datagram, quint16 port);

    // Whether a datagram waits on either socket, not yet read. Loopback
    // delivery is done when the send returns, so false right after a send
    // means nothing was sent here.
    bool HasPendingDatagrams() const;

    int PingCount() const { return Count("ping"); }
    int StatusCount() const { return Count("status"); }
    QByteArrayList mReceived; // every datagram (the first 100 000), in arrival order
    QList<quint16> mSenderPorts; // the port each came from

    // The print reply of a server: the prefix line, the info string, one line
    // per player and a final line feed.
    static QByteArray PrintReply(const QByteArray& info, const QByteArrayList& players = {});

signals:
    void Received(const QByteArray& datagram);

private:
    void Read();
    void Answer(const QByteArray& datagram, quint16 port);
    void Send(const QByteArray& answer, quint16 port); // as often as the answer times say
    int Count(const char* word) const;

    QUdpSocket* mSocket;
    QUdpSocket* mOther;
    QByteArray mPrintReply;
    bool mAnswerPing = true;
    bool mAnswerStatus = true;
    bool mFromOtherPort = false;
    int mTimes = 1;
    bool mPrintBeforeAck = false;
    quint16 mHeldAck = 0; // the port an ack waits to go to behind a print reply
    int mDropPings = 0;
    int mDropStatus = 0;
};
