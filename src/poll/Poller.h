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
    // Host name to the first IPv4 address in dotted decimal, or empty.
    // Default: the system resolver (blocks until it answers).
    std::function<QString(const QString& host)> Resolve;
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
    // current server's turn, the end of a cycle.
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
    // A tick driven by the timer failed (a template that cannot be read, a
    // corrupt country database); the message goes to the error report.
    void GeneralError(const QString& message);

private:
    void UDPServerUDPRead();
    void UDPServerUDPException(const QString& message);
    void Send(const QByteArray& bytes, const QString& addr, int port);
    QDateTime Now() const;
    int IntervalMinutes() const;
    QString Progress(int position) const;

    TPollHooks mHooks;
    QHostAddress mBindAddress;
    bool mBindAddressSet = false;
    QUdpSocket* mSocket = nullptr;
    QTimer mWorkTimer;
    bool mTimerEnabled = true;
    bool mSending = false; // a failed send is reported by its caller, not as a listener error
};
