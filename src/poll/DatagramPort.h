#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <vector>

class QSocketNotifier;
struct msghdr;

// One datagram as a port read it.
struct TDatagram
{
    QByteArray Data;
    quint32 Sender = 0; // IPv4, host order
    quint16 Port = 0;
    bool Truncated = false; // longer than the port reads: the rest is gone
    // With arrival stamps on: when the system received it (the wall clock,
    // ns since the epoch); 0 without one.
    qint64 ArrivalNs = 0;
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
    // The longest datagram a port reads by default; longer ones come
    // truncated.
    static constexpr int MaxBytes = 1400;
    // The longest any UDP datagram over IPv4 can be.
    static constexpr int LargestBytes = 65507;

    explicit TDatagramPort(QObject* parent = nullptr);
    ~TDatagramPort() override;

    // Binds to address:port (port 0: one the system picks); false with the
    // system's reason (its code: OpenError).
    bool Open(quint32 address, quint16 port, QString* error);
    int OpenError() const { return mOpenError; }
    // Binds to a port drawn at random from the system's ephemeral range,
    // so that nobody who has seen the ports of earlier sockets can tell
    // which one it is.
    bool OpenRandom(quint32 address, QString* error);
    // Takes datagrams only from address:port and sends there by default.
    bool Connect(quint32 address, quint16 port, QString* error);
    void Close();
    bool IsOpen() const { return mFd >= 0; }
    quint16 LocalPort() const { return mLocalPort; }
    quint32 LocalAddress() const { return mLocalAddress; } // IPv4, host order
    int Descriptor() const { return mFd; }
    // The longest datagram read whole (1 to LargestBytes; default MaxBytes).
    // A larger one costs memory only for the bytes that come: the read
    // buffer's pages are touched only where a datagram is written.
    void SetMaxBytes(int bytes);
    // Whether each datagram read carries the system's receive stamp
    // (ArrivalNs); set before Open.
    void SetArrivalStamps(bool on) { mStamps = on; }
    // Whether a datagram waits.
    bool HasPending() const;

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
    // Sends bytes to address:port, whatever they are (0.0.0.0:0 included,
    // which the system refuses).
    bool SendTo(const QByteArray& bytes, quint32 address, quint16 port, QString* error = nullptr);

    // The ports the system hands out when asked for any (its ephemeral
    // range).
    static std::pair<int, int> EphemeralRange();

signals:
    void Readable();
    // The system refused a read for a reason other than an empty queue
    // (the reason as the system words it).
    void Failed(const QString& reason);

private:
    // The drop counter and the receive stamp of one datagram read.
    void ReadControls(msghdr& header, TDatagram& datagram);

    int mFd = -1;
    quint16 mLocalPort = 0;
    quint32 mLocalAddress = 0;
    int mOpenError = 0;
    int mMaxBytes = MaxBytes;
    bool mStamps = false;
    quint64 mKernelDrops = 0;
    QSocketNotifier* mNotifier = nullptr;
};
