#pragma once

#include "poll/Found.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

class QUdpSocket;

// Asks master servers for their server lists: "query" to each, then the
// datagrams of the answer, until the time-out or a short quiet time after
// the last one. Lives on the poller's thread, with a socket of its own on
// the poll listener's bind address.
class TMasterClient : public QObject
{
    Q_OBJECT

public:
    using TResolved = std::function<void(const QString& address)>;
    struct THooks
    {
        // The local clock; the time-out is measured on it.
        std::function<QDateTime()> Now;
        // Looks a master's host name up and hands done the first IPv4 address
        // in dotted decimal, or an empty text. Default: the system resolver.
        std::function<void(const QString& host, TResolved done)> Resolve;
        // The machine's own networks, asked once a round. Default: the
        // system's (TLocalNetworks::OfThisMachine).
        std::function<TLocalNetworks()> LocalNetworks;
    };

    // After the last datagram of a master, this long without one ends its
    // answer.
    static constexpr int QuietMs = 400;

    explicit TMasterClient(QObject* parent = nullptr);
    ~TMasterClient() override;

    void SetHooks(THooks hooks) { mHooks = std::move(hooks); }
    void SetBindAddress(const QHostAddress& address) { mBindAddress = address; }
    // The most servers one master's answer may add (MaxServers): once it has
    // named this many usable ones, the rest of its answer is not read.
    void SetMaxServers(int maxServers) { mMaxServers = std::max(maxServers, 1); }
    // The program's own ports (the poll port, the master port): a master
    // that names one of the machine's own addresses at one is not followed.
    void SetOwnPorts(const QList<quint16>& ports) { mOwnPorts = ports; }
    // The bytes of one master's answer read in a round at most.
    qint64 ReadLimit() const { return TMasterAnswer::ReadLimit(mMaxServers); }
    // Whether the client's own timer checks the time-out and the quiet time
    // (default true); tests that drive the clock call Check themselves.
    void SetTimerEnabled(bool enabled) { mTimerEnabled = enabled; }

    // Sends "query" to every master of lines (host[:port], repeats once)
    // and waits for their answers; Finished follows, at once when there is
    // nothing to wait for. A round still running is abandoned.
    void Query(const QStringList& lines, int timeoutSeconds);
    // Abandons a running round: no Finished.
    void Abort();
    bool Running() const { return mRunning; }
    // Ends the answers that are complete: quiet since their last datagram,
    // or out of time.
    void Check();

    // After Finished: the servers named, master by master in the order of
    // the lines, usable ones only. A master that did not answer this round
    // counts with the list it gave last.
    std::vector<TFoundServer> Found() const;
    // After Finished: the entries of those lists that were dropped, at
    // addresses no game server should have (TFoundCheck).
    int Dropped() const;

signals:
    void Finished();
    void LogLine(const QString& message);

private:
    enum class TState : quint8
    {
        Unknown,  // not asked yet in this run
        Answers,  // gave a server list
        Silent,   // gave nothing within the time-out
        NotAList, // gave something that is not a server list
        CutOff,   // named more than MaxServers, or sent more than ReadLimit
    };

    struct TMaster
    {
        QString Host;
        int Port = DefaultMasterPort;
        QString Name;         // "host:port" as the log names it
        quint32 Address = 0;  // found for this round; 0 while unknown
        quint64 LookupId = 0; // the lookup of this round, 0 when none runs
        bool Done = false;
        bool Answered = false; // a datagram came this round
        QElapsedTimer LastDatagram;
        TMasterAnswer Answer;            // this round's, from the moment it was asked
        std::vector<TFoundServer> Last;  // the last list it gave
        int LastDropped = 0;             // dropped from that list
        QString SendFailure;             // why the last query could not be sent, told once
        TState State = TState::Unknown;
    };

    void Read();
    void Take(TMaster& master, const QByteArray& datagram);
    void Resolved(const QString& name, quint64 id, const QString& address);
    void Send(TMaster& master);
    void EndAnswer(TMaster& master);
    void FinishIfDone();
    QDateTime Now() const;

    THooks mHooks;
    QHostAddress mBindAddress = QHostAddress(QHostAddress::AnyIPv4);
    QUdpSocket* mSocket = nullptr;
    QTimer mTimer;
    bool mTimerEnabled = true;
    bool mRunning = false;
    QDateTime mStarted;
    int mTimeoutSeconds = 30;
    int mMaxServers = 5000;
    QList<quint16> mOwnPorts;
    TLocalNetworks mLocal;    // asked at the round's start
    bool mReadQueued = false; // datagrams left for the next pass of the event loop
    QByteArray mReadBuffer;
    quint64 mLookupSerial = 0;
    QStringList mRound;             // the names of this round's masters, in the order of the lines
    QHash<QString, TMaster> mKnown; // every master asked in this run, by name
};
