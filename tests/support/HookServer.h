#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A web server for tests on 127.0.0.1 and an ephemeral port that takes
// requests and keeps their methods, paths and bodies. It answers each
// request with the next of the answers it was given, then with "204" once
// they are used up. An answer is a status code and optional words after it,
// each a header ("X-RateLimit-Remaining:0"), a body ("body={...}") or a
// number for a Retry-After ("429 3"); or one of:
//   "hang"     no answer at all, the socket stays open and silent;
//   "dribble"  a 200 whose head and body come one byte every DribbleMs;
//   "huge"     a 200 announcing a body of HugeBytes, sent as fast as the
//              client reads it (HugeSent counts what was handed to the
//              socket).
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
    QByteArrayList mMethods;  // and its method
    QList<qint64> mTimes;     // and when it arrived, ms since the server was made

    int DribbleMs = 50;
    qint64 HugeBytes = qint64(1) << 30;
    qint64 HugeSent = 0;

signals:
    void Received();

private:
    void Read(QTcpSocket* socket);
    void Dribble(QTcpSocket* socket, QByteArray rest);
    void Pour(QTcpSocket* socket);

    QTcpServer* mServer;
    QStringList mAnswers;
    QElapsedTimer mClock;
};
