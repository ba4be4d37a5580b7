#include "HookServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

THookServer::THookServer(QObject* parent) : QObject(parent), mServer(new QTcpServer(this))
{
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
    mPaths << head.split(' ').value(1);
    mBodies << buffer.mid(headEnd + 4, length);
    mTypes << type;
    const QString answer = mAnswers.isEmpty() ? QStringLiteral("204") : mAnswers.takeFirst();
    emit Received();
    if (answer == u"hang")
        return; // the socket stays open and silent
    const QStringList parts = answer.split(u' ');
    QByteArray reply = "HTTP/1.1 " + parts.at(0).toLatin1() + " X\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (parts.size() > 1)
        reply += "Retry-After: " + parts.at(1).toLatin1() + "\r\n";
    socket->write(reply + "\r\n");
    socket->disconnectFromHost();
}
