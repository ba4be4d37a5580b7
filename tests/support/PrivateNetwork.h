#pragma once

#include <QByteArray>
#include <QString>

// Moves the calling thread into a network namespace of its own, with only
// the loopback interface, brought up: every address of 127/8 is this
// test's, and nothing sent there can leave. False with the system's reason
// where the namespace cannot be made (not the superuser).
bool EnterPrivateNetwork(QString* why);

// Sends UDP datagrams with any IPv4 source address and port, as an
// attacker who forges senders does: a raw socket, so it needs the
// superuser (of the private network).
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
