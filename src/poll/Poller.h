#pragma once

#include "poll/Server.h"

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QUdpSocket;

// Whether text is an IPv4 address as written in a server line: exactly four
// decimal numbers from 0 to 255 separated by points (leading zeros allowed).
bool IsIPv4Text(const QString& text);

// What the poll cycle asks of the rest of the program. Every member has a
// working default, so the cycle runs without any of them set.
struct TPollHooks
{
    // The interval between cycles in minutes; read at every tick.
    std::function<int()> IntervalMinutes;
    // Sets the server's country code from its freshly resolved address, in
    // dotted decimal without leading zeros, before the ping is sent. May throw: the turn is then retried at the
    // next tick.
    std::function<void(TServer&, const QString& address)> CountryStep;
    // Writes the pages of a finished cycle and resets every server's
    // per-cycle fields; returns the moment the rows were finished. May throw:
    // the cycle then stays open and the next tick tries again. Default: only
    // the per-cycle fields are reset, and the moment is now.
    std::function<QDateTime(TServerList&)> BuildPages;
    // Whether a listener error stops polling (the "Error" check box).
    std::function<bool()> StopOnError;
    // The local clock.
    std::function<QDateTime()> Now;
    // How many servers may be in their turn at once (1 to 256). Default 1.
    std::function<int()> Parallel;
    // Looks a host name up and hands done the first IPv4 address in dotted
    // decimal, or an empty text when there is none. done may be called at
    // once or later, on the poller's thread; a call for a turn that has moved
    // on (a stop, the time-out) is ignored, also after the poller is gone.
    // Default: the system resolver, asynchronously.
    using TResolved = std::function<void(const QString& address)>;
    std::function<void(const QString& host, TResolved done)> Resolve;
};

// The poll cycle: the UDP listener, the one-second tick, the turns of the
// servers and the replies. Lives on the user-interface thread.
class TPoller : public QObject
{
    Q_OBJECT

public:
    enum class TStartResult { Started, NoServers, ListenFailed };

    explicit TPoller(QObject* parent = nullptr);
    ~TPoller() override;

    // Hooks and seams; set before the first start.
    void SetHooks(TPollHooks hooks);
    // The listener's bind address. Default: the first non-loopback IPv4
    // address of the machine, else 0.0.0.0. Tests use 127.0.0.1.
    void SetBindAddress(const QHostAddress& address);
    // Whether the 1000 ms timer drives WorkTimerTimer (default true). Tests
    // that drive the ticks themselves turn it off.
    void SetTimerEnabled(bool enabled);

    // Builds the server list from the memo lines, binds and opens the
    // listener on port and arms the timer. NoServers: nothing happened (the
    // window moves the focus to the memo). ListenFailed: "Listen error: "
    // was logged, the list freed, still idle.
    TStartResult StartPolling(const QStringList& serverLines, int port);
    // Timer off, mWork -1, listener closed, page settings unlocked
    // (CycleEnded), list freed, idle texts. Writes no pages.
    void StopPolling();
    // One tick: the countdown, the start of a cycle, one step of the
    // current server's turn, the end of a cycle. A host name's lookup runs
    // while the ticks go on: the turn stays in its address step until the
    // answer comes (then the ping goes out at once) or 30 seconds have
    // passed (a bad host).
    void WorkTimerTimer();
    // Handles one datagram from addr:port (the ack or the print reply of
    // the current server); everything else is dropped. Throws when the
    // status request cannot be sent; the listener logs that as a
    // "Server error: ".
    void HandleReply(const QByteArray& datagram, const QString& addr, int port);

    bool IsActive() const; // the listener is open: polling runs
    quint16 LocalPort() const;

    // The state of the cycle, for readers outside the poll cycle.
    int Work() const { return mWork; }
    const TServerList& ServerList() const { return mServerList; }
    QDateTime Last() const { return mLast; }

    // The state of the cycle, read by the window and by tests.
    int mWork = -1;          // index of the server whose turn it is; -1 between cycles
    TServerList mServerList; // built at start, freed at stop
    QDateTime mLast;         // end of the last cycle's rows; the countdown measures from it

signals:
    void Panel0Changed(const QString& text);   // "Idle", "Next: N sec"
    void Panel1Changed(const QString& text);   // "k / n"
    void TrayHintChanged(const QString& panel0); // the tray hint's second line
    void CycleStarted();                        // lock the page settings, editor busy
    void CycleEnded();                          // unlock them, editor idle
    void LogLine(const QString& message);       // "Listen error: ...", "Server error: ..."
    void StopRequested();                       // queued after a listener error with "Error" ticked
    // A tick driven by the timer, or a turn that goes on when a lookup
    // answers, failed (a template that cannot be read, a corrupt country
    // database); the message goes to the error report.
    void GeneralError(const QString& message);

private:
    void UDPServerUDPRead();
    void UDPServerUDPException(const QString& message);
    void Send(const QByteArray& bytes, const QString& addr, int port);
    QDateTime Now() const;
    int IntervalMinutes() const;
    QString Progress(int position) const;
    // The address step of the current server's turn: an address text is
    // used as written, a name is looked up. True when the turn has ended (a
    // bad host); false when the ping went out or the lookup is pending.
    bool AddressStep(TServer& server);
    // Goes on with a turn whose address is known (empty: a bad host).
    bool UseAddress(TServer& server, const QString& address);
    void StartLookup(quint64 id, const QString& host);
    void LookupAnswered(quint64 id, const QString& address);
    void CancelLookup();

    TPollHooks mHooks;
    QHostAddress mBindAddress;
    bool mBindAddressSet = false;
    QUdpSocket* mSocket = nullptr;
    QTimer mWorkTimer;
    bool mTimerEnabled = true;
    bool mSending = false; // a failed send is reported by its caller, not as a listener error

    // The host lookup of the current turn.
    quint64 mLookup = 0;         // the lookup the turn waits for; 0: none
    quint64 mLookupSerial = 0;   // every lookup gets its own id, so a late answer finds its turn gone
    int mHostLookup = -1;        // the system resolver's id of that lookup, to abort it
    QDateTime mLookupStart;      // the lookup's time-out counts from here
    quint64 mInlineLookup = 0;   // the lookup being started: an answer given at once is kept for it
    bool mInlineAnswered = false;
    QString mInlineAddress;
};
