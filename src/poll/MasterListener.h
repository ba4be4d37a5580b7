#pragma once

#include "poll/Found.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <vector>

class QUdpSocket;

// The master side of the protocol: game servers announce themselves with
// heartbeats and browsers ask for the list with "query". Every datagram is
// taken as hostile: a heartbeat only makes its sender a candidate, and the
// candidate is registered once this program's own ping to it has been
// answered (on a socket of its own); "shutdown" counts only from a registered server's own address and
// port; "query" is answered a few times a minute per sender address; anything
// else is dropped without an answer. What it keeps is bounded whatever comes.
class TMasterListener : public QObject
{
    Q_OBJECT

public:
    static constexpr int CandidatesPerAddress = 16;
    static constexpr int MaxCandidates = 4096;
    static constexpr int QueriesPerMinute = 4;
    static constexpr int MaxQuerySenders = 4096;
    // A candidate not answering within this many seconds is forgotten.
    static constexpr qint64 CandidateSeconds = 30;
    // A registration lasts this long after the last heartbeat (servers send
    // one every few minutes).
    static constexpr qint64 RegisteredSeconds = 3600;

    explicit TMasterListener(QObject* parent = nullptr);
    ~TMasterListener() override;

    // The local clock (seconds matter); default the system's.
    void SetClock(std::function<QDateTime()> now) { mNow = std::move(now); }

    // Opens the port; false with the error text.
    bool Start(const QHostAddress& address, quint16 port, QString* error);
    void Stop();
    bool IsActive() const;
    quint16 LocalPort() const;

    // The servers that answered the last cycle's poll: what "query" serves.
    void SetServed(std::vector<TFoundServer> served) { mServed = std::move(served); }
    // The registered servers, for the poll cycle ("heartbeat") and the store.
    std::vector<TFoundServer> Registered() const;
    std::vector<TRegisteredServer> RegisteredForStore() const;
    // Registrations kept from an earlier run.
    void Restore(const std::vector<TRegisteredServer>& servers, int maxServers);
    void SetMaxServers(int maxServers) { mMaxServers = maxServers; }
    // Handles one datagram (the socket's reader calls it; tests may too).
    void HandleDatagram(const QByteArray& datagram, quint32 sender, quint16 port);

    int CandidateCount() const { return int(mCandidates.size()); }
    int QuerySenderCount() const { return int(mQueries.size()); }

signals:
    void LogLine(const QString& message);

private:
    struct TCandidate
    {
        qint64 Since = 0; // when it was pinged
    };
    struct TRegistration
    {
        qint64 Heartbeat = 0;
        bool Shutdown = false;
    };
    struct TQueries
    {
        qint64 MinuteStart = 0;
        int Count = 0;
    };

    void Read();
    void Heartbeat(quint32 sender, quint16 port, qint64 now);
    void Acked(quint32 sender, quint16 port, qint64 now);
    void Query(quint32 sender, quint16 port, qint64 now);
    void Send(const QByteArray& bytes, quint32 address, quint16 port);
    void Expire(qint64 now);
    qint64 Now() const;

    void ReadProbe();

    QUdpSocket* mSocket;
    // Sends the pings to candidates and takes their acks: its port is not
    // the one a heartbeat went to, so an ack forged blindly from a
    // candidate's address has to guess it.
    QUdpSocket* mProbe;
    std::function<QDateTime()> mNow;
    int mMaxServers = 5000;
    std::vector<TFoundServer> mServed;
    QHash<quint64, TCandidate> mCandidates;
    QHash<quint32, int> mCandidatesOf; // per sender address
    QHash<quint64, TRegistration> mRegistered;
    QHash<quint32, TQueries> mQueries; // per sender address
    qint64 mLastExpiry = 0;
};
