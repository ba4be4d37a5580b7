#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>

#include <vector>

class QUdpSocket;

// A master server for tests on 127.0.0.1 and an ephemeral port: it answers
// every "query" with the datagrams it was given (or stays silent) and keeps
// what it received. It only ever talks to 127.0.0.1.
class TFakeMaster : public QObject
{
    Q_OBJECT

public:
    explicit TFakeMaster(QObject* parent = nullptr);

    quint16 Port() const;
    QString Line() const; // "127.0.0.1:port"
    void SetAnswer(const QByteArrayList& datagrams) { mAnswer = datagrams; }
    // The answer of a master that lists these 127.0.0.1 ports, perDatagram
    // entries a datagram.
    void SetServers(const std::vector<quint16>& ports, int perDatagram = 200);
    int Queries() const { return mQueries; }

    // One server-list datagram naming address:port entries.
    static QByteArray ListDatagram(const std::vector<std::pair<quint32, quint16>>& entries);

private:
    void Read();

    QUdpSocket* mSocket;
    QByteArrayList mAnswer;
    int mQueries = 0;
};
