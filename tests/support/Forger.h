#pragma once

#include <QByteArray>
#include <QString>

// Sends UDP datagrams with any IPv4 source address and port, as an
// attacker who forges senders does: a raw socket, so it needs the
// superuser; used inside a network namespace of the test's own
// (TNetNamespace), where every address of 127/8 is the test's.
class TForger
{
public:
    TForger();
    ~TForger();
    TForger(const TForger&) = delete;
    TForger& operator=(const TForger&) = delete;

    bool IsOpen() const { return mFd >= 0; }
    QString Error() const { return mError; }
    // Addresses in host order.
    bool Send(quint32 source, quint16 sourcePort, quint32 target, quint16 targetPort, const QByteArray& payload);

private:
    int mFd = -1;
    QString mError;
};
