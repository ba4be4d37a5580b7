#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <vector>

class QSocketNotifier;

// One datagram as a port read it.
struct TDatagram
{
    QByteArray Data;
    quint32 Sender = 0; // IPv4, host order
    quint16 Port = 0;
    bool Truncated = false; // longer than the port reads: the rest is gone
};

// A UDP socket on an IPv4 address that strangers reach, read in batches
// whose size the caller sets, so that nothing can make a read run for as
// long as datagrams come. The system counts what it drops while the socket's
// queue is full (KernelDrops). Readable is signalled while datagrams wait
// and reading is enabled; the caller reads some and may turn reading off
// until it has time again.
class TDatagramPort : public QObject
{
    Q_OBJECT

public:
    // The longest datagram a port reads; longer ones come truncated.
    static constexpr int MaxBytes = 1400;

    explicit TDatagramPort(QObject* parent = nullptr);
    ~TDatagramPort() override;

    // Binds to address:port (port 0: one the system picks); false with the
    // system's reason.
    bool Open(quint32 address, quint16 port, QString* error);
    // Binds to a port drawn at random from the system's ephemeral range,
    // so that nobody who has seen the ports of earlier sockets can tell
    // which one it is.
    bool OpenRandom(quint32 address, QString* error);
    // Takes datagrams only from address:port and sends there by default.
    bool Connect(quint32 address, quint16 port, QString* error);
    void Close();
    bool IsOpen() const { return mFd >= 0; }
    quint16 LocalPort() const { return mLocalPort; }

    // Reads up to max datagrams that wait (none when none wait) and appends
    // them to out; the count read.
    int Read(int max, std::vector<TDatagram>& out);
    // Datagrams the system dropped because the queue was full, since the
    // port opened, as of the last datagram read.
    quint64 KernelDrops() const { return mKernelDrops; }
    void SetReadEnabled(bool enabled);

    // Sends bytes to address:port (0, 0: to the connected peer); false with
    // the system's reason.
    bool Send(const QByteArray& bytes, quint32 address, quint16 port, QString* error = nullptr);

    // The ports the system hands out when asked for any (its ephemeral
    // range).
    static std::pair<int, int> EphemeralRange();

signals:
    void Readable();

private:
    int mFd = -1;
    quint16 mLocalPort = 0;
    quint64 mKernelDrops = 0;
    QSocketNotifier* mNotifier = nullptr;
};
