#include "HookServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

THookServer::THookServer(QObject* parent) : QObject(parent), mServer(new QTcpServer(this))
{
    mClock.start();
    mServer->listen(QHostAddress::LocalHost, 0);
    connect(mServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = mServer->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

quint16 THookServer::Port() const
{
    return mServer->serverPort();
}

void THookServer::Read(QTcpSocket* socket)
{
    // The whole request first: the head, then as many bytes as it announces.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QByteArray head = buffer.left(headEnd);
    qsizetype length = 0;
    QByteArray type;
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray lower = line.trimmed().toLower();
        if (lower.startsWith("content-length:"))
            length = lower.mid(15).trimmed().toLongLong();
        if (lower.startsWith("content-type:"))
            type = line.trimmed().mid(13).trimmed();
    }
    if (buffer.size() < headEnd + 4 + length)
        return;
    socket->setProperty("buffer", QByteArray());
    mMethods << head.split(' ').value(0);
    mPaths << head.split(' ').value(1);
    mBodies << buffer.mid(headEnd + 4, length);
    mTypes << type;
    mTimes << mClock.elapsed();
    const QString answer = mAnswers.isEmpty() ? QStringLiteral("204") : mAnswers.takeFirst();
    emit Received();
    if (answer == u"hang")
        return; // the socket stays open and silent
    if (answer == u"dribble")
        return Dribble(socket, "HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n" + QByteArray(100000, 'x'));
    if (answer == u"huge") {
        socket->write("HTTP/1.1 200 X\r\nContent-Length: " + QByteArray::number(HugeBytes) + "\r\n\r\n");
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { Pour(socket); });
        return Pour(socket);
    }
    const QStringList parts = answer.split(u' ');
    QByteArray headers;
    QByteArray body;
    for (const QString& part : parts.mid(1)) {
        if (part.startsWith(u"body="))
            body = part.mid(5).toUtf8();
        else if (part.contains(u':'))
            headers += part.toLatin1() + "\r\n";
        else
            headers += "Retry-After: " + part.toLatin1() + "\r\n";
    }
    socket->write("HTTP/1.1 " + parts.at(0).toLatin1() + " X\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n" + headers + "\r\n" + body);
    socket->disconnectFromHost();
}

void THookServer::Dribble(QTcpSocket* socket, QByteArray rest)
{
    if (rest.isEmpty() || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(rest.left(1));
    QTimer::singleShot(DribbleMs, socket, [this, socket, rest] { Dribble(socket, rest.mid(1)); });
}

void THookServer::Pour(QTcpSocket* socket)
{
    // A little ahead of the client, never the whole body in this process.
    constexpr qint64 Chunk = 256 * 1024;
    while (HugeSent < HugeBytes && socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() < Chunk) {
        const qint64 size = std::min(Chunk, HugeBytes - HugeSent);
        socket->write(QByteArray(size, 'y'));
        HugeSent += size;
    }
}
