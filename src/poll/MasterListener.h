#pragma once

#include "poll/Found.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class TDatagramPort;
struct TDatagram;

// What a datagram to the master port asks for; None for anything else.
enum class TMasterAsk
{
    None,
    Heartbeat, // "heartbeat\n" and the server's info
    Shutdown,  // "shutdown", optionally with a line feed and more
    Ping,
    Query // "query", the connectionless prefix optional
};
TMasterAsk ReadMasterAsk(QByteArrayView datagram);

// The master side of the protocol: game servers announce themselves with
// heartbeats and browsers ask for the list with "query". Every datagram is
// taken as hostile, and what it keeps, reads and sends is bounded whatever
// comes:
//   - the port is read in batches, at most ReadsPerSecond datagrams a
//     second; what comes faster waits in the system's queue or is dropped
//     there, and is counted (Dropped);
//   - every answer ("ack" to ping, the lists of "query") comes out of one
//     budget of bytes a second for all senders together (SetBudget), and
//     each sender address gets a few of each a minute;
//   - a heartbeat only makes its sender a candidate, and only from an
//     address and port a game server may have (loopback and private ranges
//     included, the machine's own addresses at this program's ports not):
//     it is probed with a
//     ping and then polled (ping and status request), each from a socket of
//     its own on a port drawn at random, and registered once all three were
//     answered there. Decoy sockets on random ports catch answers sprayed
//     over many ports: whoever sends to one is barred for a while;
//   - "shutdown" from a registered server's own address and port makes it
//     probed again; it goes only when that probe is not answered.
class TMasterListener : public QObject
{
    Q_OBJECT

public:
    // Reading.
    static constexpr int ReadsPerSecond = 2000;
    static constexpr int ReadBatch = 64; // per turn of the event loop
    // Answers.
    static constexpr int DefaultBudget = 65536; // bytes a second, headers counted
    static constexpr int HeaderBytes = 28;      // IPv4 and UDP, counted with every datagram sent
    static constexpr int QueriesPerMinute = 4;
    static constexpr int PingsPerMinute = 4;
    static constexpr int MaxAskers = 4096; // sender addresses whose asks are counted
    // Probes.
    static constexpr int MaxProbes = 64;
    static constexpr int ProbesPerAddress = 4;
    static constexpr int ProbeStartsPerSecond = 4;
    static constexpr int StageMs = 3000;  // each of the three steps; the request is sent again at 1 and 2 s
    static constexpr int StageReads = 8;  // datagrams a probe's socket reads before it gives up
    static constexpr int Decoys = 64;
    static constexpr qint64 BarSeconds = 600;
    static constexpr int MaxBarred = 4096;
    // A registration lasts this long after the last heartbeat (servers send
    // one every few minutes).
    static constexpr qint64 RegisteredSeconds = 3600;

    explicit TMasterListener(QObject* parent = nullptr);
    ~TMasterListener() override;

    // The local clock (registrations, limits a minute, bars, the probes'
    // steps); default the system's.
    void SetClock(std::function<QDateTime()> now) { mNow = std::move(now); }
    // Bytes a second for all answers together.
    void SetBudget(int bytesPerSecond) { mBudget = std::max(bytesPerSecond, 1); }
    int Budget() const { return mBudget; }

    // The program's other ports (the poll port): no probe goes to them at
    // the machine's own addresses. Read at Start.
    void SetOwnPorts(QList<quint16> ports) { mOwnPorts = std::move(ports); }
    // Opens the port (an IPv4 address); false with the error text.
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
    // Handles one datagram (the port's reader calls it; tests may too).
    void HandleDatagram(const QByteArray& datagram, quint32 sender, quint16 port);
    // The probes' steps whose time is over; a timer calls it, and tests
    // that move the clock.
    void Check();

    int CandidateCount() const { return int(mProbes.size()); }
    int QuerySenderCount() const { return int(mAskers.size()); }
    int BarredCount() const { return int(mBarred.size()); }
    // Since the start: datagrams to the master port dropped unread, answers
    // left unsent for the budget, and the bytes sent (headers counted).
    quint64 Dropped() const;
    quint64 Refused() const { return mRefused; }
    quint64 BytesSent() const { return mBytesSent; }
    quint64 ReadCount() const { return mReadCount; } // datagrams read from the master port

signals:
    void LogLine(const QString& message);
    // A server has registered (answered its probe and its poll).
    void ServerRegistered();

private:
    enum class TProbeKind
    {
        Register, // after a heartbeat: ping, then ping and status request
        Shutdown  // after "shutdown": one ping
    };
    struct TProbe
    {
        quint32 Address = 0;
        quint16 Port = 0;
        TProbeKind Kind = TProbeKind::Register;
        int Stage = 0;      // 0: the probe's ping, 1: the poll's ping, 2: its status request
        qint64 StageMs = 0; // when the step began
        int Sends = 0;
        int Reads = 0;
        std::unique_ptr<TDatagramPort> Socket;
    };
    struct TRegistration
    {
        qint64 Heartbeat = 0;
    };
    struct TAsks
    {
        qint64 MinuteStart = 0;
        int Queries = 0;
        int Pings = 0;
    };

    void Read();
    void ResumeReading();
    void Heartbeat(quint32 sender, quint16 port, qint64 now);
    void Shutdown(quint32 sender, quint16 port);
    // Whether the sender may have one more answer of this kind this minute.
    bool MayAnswer(quint32 sender, qint64 now, bool query);
    void Query(quint32 sender, quint16 port);
    // Sends the datagrams whole, or none when the budget is spent.
    bool Answer(const QByteArrayList& datagrams, quint32 address, quint16 port);
    void StartProbe(quint32 sender, quint16 port, TProbeKind kind);
    bool SendStage(TProbe& probe);
    void ReadProbe(quint64 key);
    void ProbeAnswered(quint64 key);
    void EndProbe(quint64 key, bool answered);
    void ReadDecoy(TDatagramPort* decoy);
    void Bar(quint32 address, qint64 now);
    void Expire(qint64 now);
    void TellDrops(qint64 now);
    qint64 Now() const;
    qint64 NowMs() const;

    std::unique_ptr<TDatagramPort> mSocket;
    QList<quint16> mOwnPorts;
    // What a heartbeat's sender must pass before it is probed.
    TFoundCheck mCheck;
    std::vector<std::unique_ptr<TDatagramPort>> mDecoys;
    quint32 mAddress = 0;
    std::function<QDateTime()> mNow;
    int mMaxServers = 5000;
    std::vector<TFoundServer> mServed;
    std::unordered_map<quint64, TProbe> mProbes;
    QHash<quint32, int> mProbesOf; // per sender address
    QHash<quint64, TRegistration> mRegistered;
    QHash<quint32, TAsks> mAskers;    // per sender address
    QHash<quint32, qint64> mBarred;   // address -> until
    qint64 mLastExpiry = 0;
    QTimer mCheckTimer;

    // The read budget, on the monotonic clock.
    QElapsedTimer mMonotonic;
    qint64 mReadWindowMs = 0;
    int mReadsInWindow = 0;
    bool mReadPaused = false;
    // The answer budget: below zero while the last answers are paid off.
    int mBudget = DefaultBudget;
    double mTokens = 0;
    qint64 mTokensNs = 0;
    // Probe starts in the current second.
    qint64 mStartSecond = -1;
    int mStartsInSecond = 0;

    quint64 mRefused = 0;
    quint64 mBytesSent = 0;
    quint64 mReadCount = 0;
    quint64 mDroppedTold = 0; // the counts the last log line told
    quint64 mRefusedTold = 0;
    qint64 mToldAt = 0;
    bool mToldOnce = false;
};
