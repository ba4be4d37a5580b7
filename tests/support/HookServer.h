#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A web server for tests on 127.0.0.1 and an ephemeral port that takes
// POSTs and keeps their paths and bodies. It answers each request with the
// next of the answers it was given ("200", "429 3" for a Retry-After of 3,
// "hang" for no answer at all), then with "204" once they are used up.
class THookServer : public QObject
{
    Q_OBJECT

public:
    explicit THookServer(QObject* parent = nullptr);
    quint16 Port() const;
    void SetAnswers(const QStringList& answers) { mAnswers = answers; }

    QByteArrayList mBodies;   // every request's body, in arrival order
    QByteArrayList mPaths;    // and its path
    QByteArrayList mTypes;    // and its Content-Type

signals:
    void Received();

private:
    void Read(QTcpSocket* socket);

    QTcpServer* mServer;
    QStringList mAnswers;
};
