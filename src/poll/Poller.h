#pragma once

#include "poll/Found.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

class TDatagramPort;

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
    // dotted decimal without leading zeros, before the ping is sent. May
    // throw: the turn's address step is then retried at the next tick.
    std::function<void(TServer&, const QString& address)> CountryStep;
    // Hands the servers of a finished cycle to a page writer that works off
    // the poller's thread. It may change them before it returns, then only
    // reads them: nothing in the poll cycle touches them until the writer
    // answers with PagesBuilt (the per-cycle fields reset) or PagesFailed.
    // Until then the cycle stays open, the ticks do nothing and every reply
    // is dropped. May throw: the cycle then stays open and the next tick
    // tries again. Default: no pages; the per-cycle fields are reset and
    // the cycle closes now.
    std::function<void(TServerList&)> HandOverPages;
    // Whether a listener error stops polling (the "Error" check box).
    std::function<bool()> StopOnError;
    // The local clock.
    std::function<QDateTime()> Now;
    // How many servers may be in their turn at once (1 to 256; other values
    // are taken as the nearest limit); read at the start of each cycle.
    // Default 1. Above 1, the status request goes out with the ping (one
    // round trip), and a turn whose answer is overdue gives up its place.
    std::function<int()> Parallel;
    // How long a stage waits, in seconds (1 to 30; other values are taken as
    // the nearest limit): the lookup, the ack, the print reply. Within it an
    // unanswered ping or status request is sent again, at 1/6, 2/6 and 3/6
    // of it, unless one server at a time is polled with the full 30 seconds
    // (the defaults send each request once). Read at the start of each
    // cycle. Default 30.
    std::function<int()> Timeout;
    // Looks a host name up and hands done the first IPv4 address in dotted
    // decimal, or an empty text when there is none. done may be called at
    // once or later, on the poller's thread; a call for a turn that has moved
    // on (a stop, the time-out) is ignored, also after the poller is gone.
    // Default: the system resolver, asynchronously.
    using TResolved = std::function<void(const QString& address)>;
    std::function<void(const QString& host, TResolved done)> Resolve;
    // Asks for the servers found beyond the listed ones (masters,
    // heartbeats) at the start of a cycle. When set, the answer must come
    // through ServersFound, at once or later: until then the listed servers
    // have their turns and the found ones wait, and the cycle does not end.
    std::function<void()> FindServers;
    // The found part of the list has changed; the servers from firstNew on
    // are new to it. Called before any of them has its turn. True holds
    // the found servers' turns (and the cycle's end) back until
    // FoundServersReady; meanwhile the hook's owner may replace the new
    // servers, and nothing else changes the list.
    std::function<bool(TServerList&, size_t firstNew)> ServersChanged;
    // Whether a cycle may begin now, asked when the interval is over. While
    // it says no, the cycle waits for a later tick or BeginHeldCycle.
    // Default: always.
    std::function<bool()> MayBeginCycle;
};

// The poll cycle: the UDP listener, the one-second tick, the turns of the
// servers and the replies. Lives on the user-interface thread. Inside it an
// address is a number (IPv4, host order) and a port, from the socket's read
// to the owner of the reply and to the send; text is made only for what
// shows it (the server's mAddr, the country step, a log line).
// Poller.cpp holds the start, the stop and the cycle, PollerTurns.cpp the
// steps of a turn, PollerReplies.cpp the socket.
class TPoller : public QObject
{
    Q_OBJECT

public:
    enum class TStartResult
    {
        Started,
        NoServers,
        ListenFailed,
        InstanceLocked // not the poller's: the session found another program on its files
    };

    explicit TPoller(QObject* parent = nullptr);
    ~TPoller() override;

    // Hooks and seams; set before the first start.
    void SetHooks(TPollHooks hooks);
    // The listener's bind address. Default: the first non-loopback IPv4
    // address of the machine, else 0.0.0.0. Tests use 127.0.0.1.
    void SetBindAddress(const QHostAddress& address);
    bool BindAddressSet() const { return mBindAddressSet; }
    // Whether the 1000 ms timer drives WorkTimerTimer (default true). Tests
    // that drive the ticks themselves turn it off.
    void SetTimerEnabled(bool enabled);
    // The receive buffer that the listener asked for at the last cycle's
    // start (0: none asked, the system's default).
    int ReceiveBufferAsked() const { return mReceiveBufferAsked; }

    // Builds the server list from the memo lines, binds and opens the
    // listener on port and arms the timer. NoServers: nothing happened (the
    // window moves the focus to the memo). ListenFailed: "Listen error: "
    // was logged, the list freed, still idle.
    // With mayFind, a list without any server line starts too: the servers
    // come from FindServers.
    // With later, the lines are only read and checked: the servers they
    // name go into *later and the list stays empty until TakeServerList,
    // so that making thousands of servers can happen on another thread.
    // Until then no cycle may begin (the hooks' MayBeginCycle).
    TStartResult StartPolling(const QStringList& serverLines, int port, bool mayFind = false,
                              std::vector<TListedServer>* later = nullptr);
    // The servers of StartPolling's later, made, in the same order.
    void TakeServerList(TServerList&& servers);
    // Timer off, no cycle and no server in its turn, pending lookups
    // abandoned, listener closed, page settings unlocked (CycleEnded), list
    // freed, idle texts. Writes no pages.
    void StopPolling();
    // One tick: the countdown, the start of a cycle, the time-outs and
    // waiting steps of the servers in their turn, the end of a cycle.
    //
    // One server at a time (Parallel 1): a turn's steps run one per tick and
    // the next server's turn begins at the tick after one has ended. Several
    // at once (Parallel K > 1): up to K servers are in their turn, each with
    // the same stages, time-outs and rules; a turn that ends, wherever that
    // happens (a reply, a lookup's answer, a tick), hands its place to the
    // next server in list order at once, and the cycle ends as soon as its
    // last turn has ended; the time-outs and retries run on a fast timer
    // (CheckDeadlines), and the first pings of a cycle go out paced rather
    // than in one burst. A server whose address and port are those of a server
    // already in its turn waits until that turn has ended, so that every
    // reply has exactly one owner. Either way a host name's lookup runs
    // while the ticks go on: the turn stays in its address step until the
    // answer comes (then the ping goes out at once) or the time-out has
    // passed (a bad host). An unanswered ping or status request is sent
    // again up to three times within the time-out (one at a time at the
    // first tick at or after its retry time). Several at once, the status
    // request goes out with the ping and again with its retries (not once
    // its print reply has come); the print reply counts only once the ack
    // has come, whichever of the two came first, and the stage waiting for
    // the print reply starts at the ack, as one at a time. A server whose
    // answer is overdue (it has waited longer than the round trips of this
    // cycle's answers take, at least 25 ms and at most until its first
    // retry) gives its place to the next server and goes on waiting beside
    // the places.
    void WorkTimerTimer();
    // Handles one datagram from address:port (IPv4, host order): the ack or
    // the print reply of the server in its turn that was pinged at that
    // address and port; everything else is dropped. A status request that
    // cannot be sent ends the turn Offline (see Send).
    // waitedNs: how long the datagram waited between its arrival and now
    // (the kernel's receive stamp): the readings end at its arrival, so a
    // busy thread adds nothing to a server's ping.
    void HandleReply(const QByteArray& datagram, quint32 address, quint16 port, qint64 waitedNs = 0);
    // Several at once (Parallel K > 1): sends the paced first pings of a
    // cycle that are due, sends again what is unanswered at its retry time
    // and ends the stages whose time-out has passed, by the clock. A fast
    // timer calls it while such a cycle runs (and so does every tick); tests
    // that drive the clock call it themselves. One at a time, the tick does
    // all of this and this does nothing.
    void CheckDeadlines();
    // A cycle that MayBeginCycle held back begins as it would have at the
    // start: several at once right away, one at a time at the next tick.
    void BeginHeldCycle();
    // The next cycle begins at the next tick, without waiting for the
    // interval; while a cycle runs, right after it. Used when servers were
    // found between cycles.
    void PollSoon();
    // The answer to FindServers: the found part of the list is rebuilt
    // (MergeFound) and its servers get their turns after the listed ones.
    // Ignored when no answer is awaited.
    TMergeResult ServersFound(const std::vector<TFoundServer>& found, const TExcludeList& exclude,
                              int maxServers);
    bool FindingServers() const { return mFindingServers; }
    // The servers that ServersChanged held back may have their turns.
    // Ignored when none are held.
    void FoundServersReady();
    // The servers of the operator's list; those after them were found.
    size_t ListedCount() const { return mListed; }
    // The page writer's answer to HandOverPages. PagesBuilt: the pages are
    // written and every server's per-cycle fields reset; the cycle ends and
    // the countdown runs from last. PagesFailed: the pages were not written
    // (message says why); the cycle stays open and the next tick tries again.
    // Either is ignored when no pages are being built.
    void PagesBuilt(const QDateTime& last);
    void PagesFailed(const QString& message);
    // Whether the servers are with the page writer.
    bool BuildingPages() const { return mBuildingPages; }

    bool IsActive() const; // the listener is open: polling runs
    quint16 LocalPort() const;
    QHostAddress LocalAddress() const; // the address the listener is bound to
    // Whether the last start found its port held by another socket.
    bool PortInUse() const { return mPortInUse; }
    // The server lines the last start left out, with the reasons.
    const QList<TDroppedLine>& DroppedLines() const { return mDropped; }

    // The state of the cycle, for readers outside the poll cycle.
    // Work(): -1 between cycles; during a cycle the index of the first
    // server whose turn has not ended (the last server once all have ended
    // and the pages are being written). With one server at a time that is
    // the server whose turn it is. "Work() != -1" means a cycle runs.
    int Work() const { return mWork; }
    const TServerList& ServerList() const { return mServerList; }
    // For the session to give the servers their stored data right after a
    // start, before the first tick.
    TServerList& ServerList() { return mServerList; }
    QDateTime Last() const { return mLast; } // end of the last cycle's rows; the countdown measures from it
    int TurnsRunning() const { return int(mInTurn.size()); } // servers in their turn now
    // Whether a lookup of the system resolver was given up (a stop, its
    // time-out) while it may still be running: its thread cannot be
    // interrupted, and the program's end would wait for it.
    bool LookupsAbandoned() const { return mLookupsAbandoned; }
    // Replies from an address and port pinged since the start that came
    // when no turn waited there any more: too late to count.
    quint64 LateReplies() const { return mLateReplies; }

signals:
    void Panel0Changed(const QString& text); // "Idle", "Next: N sec"
    // "k / n". One server at a time: k is the position of the server whose
    // turn it is. Several at once: k counts the servers whose turn has ended.
    // 0 between cycles.
    void Panel1Changed(const QString& text);
    void TrayHintChanged(const QString& panel0); // the tray hint's second line
    void CycleStarted();                         // lock the page settings, editor busy
    void CycleEnded();                           // unlock them, editor idle
    void LogLine(const QString& message);        // "Listen error: ...", "Server error: ..."
    void StopRequested();                        // queued after a listener error with "Error" ticked
    // A tick driven by the timer failed (a template that cannot be read, a
    // corrupt country database), or so did a turn that went on outside a
    // tick (a lookup's answer, the next server taking a freed place); the
    // message goes to the error report.
    void GeneralError(const QString& message);
    // A server's turn has ended; its status is set.
    void TurnEnded(int index);

private:
    // Where a server's turn stands in the running cycle. A turn goes from
    // its address step through the lookup of a host name (if any) to the
    // ping, the ack and the print reply, and ends with an outcome; the
    // server's own stage follows it (stageNone up to the ping, then
    // stageAck, stagePrint and stageDone).
    enum class TStep : quint8
    {
        // The address step comes next: the turn has not begun, or a step
        // that failed is tried again at the next tick.
        Address,
        // The resolver is being asked. An answer it gives at once ...
        StartingLookup,
        // ... is kept in mTarget, and the address step goes on with it.
        Resolved,
        // Waits for the lookup's answer (mLookup) or its time-out.
        LookingUp,
        // Has its address (mTarget), but another turn owns the address and
        // port (mDestination): replies from there belong to that turn.
        WaitingForAddress,
        // Owns mDestination and waits for its place in the paced first
        // pings of a cycle; mTarget is the address to ping.
        WaitingToSend,
        WaitingForAck,   // pinged; mDestination is owned
        WaitingForPrint, // acked; the status request went out
        // The outcome is set. One at a time, the next tick frees the place.
        Done,
        Ended // the place is freed
    };

    // How a turn ends.
    enum class TOutcome
    {
        Online,  // the print reply came; its parser has set the server's fields
        Offline, // no ack or no print reply within the time-out
        BadHost  // no address: the lookup failed, gave none or timed out
    };

    // A host name's lookup.
    struct TLookup
    {
        quint64 mId = 0;      // unique, so a late answer finds its turn moved on
        int mHostLookup = -1; // the system resolver's id of the lookup, to abort it
        QDateTime mStart;     // the time-out counts from here
    };

    // The address a turn pings.
    struct TTarget
    {
        quint32 Address = 0; // IPv4, host order
        bool Known = false;  // false: none (the lookup found none): a bad host
        // The server line's host is this address, and the server's mAddr
        // shows it as written there; else as dotted decimal.
        bool Written = false;
    };

    // One server's turn: its step and the data that step needs. Data that
    // a step does not name is empty. One per server while a cycle runs:
    // kept small.
    struct TTurn
    {
        TLookup mLookup; // StartingLookup, LookingUp
        // From Resolved on: the address to ping, then the one pinged.
        TTarget mTarget;
        // WaitingForAddress: the address and port waited for. From the ping
        // on: the ones this turn owns.
        quint64 mDestination = 0;
        // WaitingForAck, WaitingForPrint: the wall-clock moment (ms) at which
        // the stage began, and how often its request was sent again.
        qint64 mStageWallMs = 0;
        TStep mStep = TStep::Address;
        quint8 mResends = 0;
        // From the ping on: the address as the server's mAddr shows it is its
        // plain dotted decimal, the form a reply's sender has. One written
        // with leading zeros ("127.000.000.001") is pinged at its number but
        // never takes a reply.
        bool mPlain = false;
        // Several at once: waiting for its answer without holding a place.
        bool mParked = false;
        // Several at once: the status request went out with the ping.
        bool mStatusSent = false;
    };

    // Reads and handles the replies that wait, in batches, for at most a
    // slice of time; false when some are left for the next pass of the
    // event loop.
    bool UDPServerUDPRead();
    void UDPServerUDPException(const QString& message);
    // Sends a datagram to the address and port of the server's turn; false
    // when the system refuses it (no route, a broadcast address, a full
    // buffer, port 0): "Send error: " with the server's mAddr and the
    // system's reason is logged once while sends to that address and port
    // keep failing, and the caller ends the turn Offline.
    bool Send(const QByteArray& bytes, int index);
    QDateTime Now() const;
    // The timer's tick: WorkTimerTimer, an exception told as GeneralError.
    void GuardedTick();
    int IntervalMinutes() const;
    int ParallelTurns() const;
    QString Progress(int position) const;

    void BeginCycle();
    // Builds the pages of a finished cycle, or hands them over.
    void EndCycle();
    // After the pages: the cycle is over, the countdown runs from last.
    void CloseCycle(const QDateTime& last);
    // After pages that failed: when they got as far as resetting the
    // servers, the last one is polled again.
    void AfterFailedPages();
    // Gives the last server a new turn in the open cycle.
    void RepollLast();
    // Gives free places to the next servers in list order.
    void FillPlaces();
    // One tick's step of a server in its turn.
    void Step(int index);
    // The address step: an address text is used as written, a name is
    // looked up.
    void AddressStep(int index);
    // Goes on with the turn's address: the ping, or a wait for the address
    // and port, or (none known) a bad host. A failure leaves the turn at its
    // address step.
    void UseAddress(int index, TTarget target);
    void SendPing(int index, TTarget target, quint64 destination);
    // Every turn ends here: sets the server's outcome, and the turn is done.
    void EndTurn(int index, TOutcome outcome);
    // Several at once: how long a turn waits for its answer before it gives
    // up its place, in ms; and the round trip of an ack, which sets that.
    qint64 ParkAfterMs() const;
    void NoteRoundTrip(qint64 ms);
    // Sends a stage's request again when its next retry is due by nowWallMs.
    void Resend(int index, qint64 nowWallMs);
    // Whether the paced start of a cycle lets one more ping go now.
    bool MayPing();
    void SendPaced();
    // Several at once, a cycle whose last turn has ended ends now.
    void EndCycleIfDone();
    void AskReceiveBuffer();
    // Frees the place of a turn that is done and the address and port it
    // owned; the first server waiting for them sends its ping.
    void FreePlace(int index);
    // A turn done outside a tick (a reply, a lookup's answer): several at
    // once its place goes to the next server now; one at a time the next
    // tick frees it. Reports failures instead of throwing.
    void FreePlaceOutsideTick(int index);
    void StartLookup(int index, quint64 id, const QString& host);
    void LookupAnswered(int index, quint64 id, const QString& address);
    void CancelLookup(TTurn& turn);
    void ClearTurns();

    // Binds the listener; false with the reason worded as the log says it.
    bool Listen(const QHostAddress& address, int port, QString* error);

    TPollHooks mHooks;
    QHostAddress mBindAddress;
    bool mBindAddressSet = false;
    TDatagramPort* mSocket = nullptr; // the listener: reads in batches, with the kernel's receive stamps
    QTimer mWorkTimer;
    QTimer mDeadlineTimer; // several at once: paced pings, retries, time-outs
    bool mTimerEnabled = true;
    QSet<quint64> mSendFailing; // address and port whose last send failed (told once)

    int mWork = -1;          // see Work()
    bool mBuildingPages = false; // handed over, no answer yet
    TServerList mServerList; // built at start, freed at stop
    QList<TDroppedLine> mDropped;
    bool mPortInUse = false;
    QDateTime mLast;         // see Last()

    // The running cycle.
    int mParallel = 1;           // servers in their turn at once, read at the cycle's start
    int mTimeoutSeconds = 30;    // a stage's time-out, read at the cycle's start
    int mPings = 0;              // first pings sent in this cycle, counted up to mParallel
    int mQueued = 0;             // turns WaitingToSend
    QElapsedTimer mPaceClock;    // since the cycle's start; paces its first pings
    int mReceiveBufferAsked = 0;
    bool mReceiveBufferLogged = false;
    std::vector<TTurn> mTurns;   // one per server
    std::vector<int> mInTurn;    // the servers in their turn, in list order
    std::vector<int> mParked;    // several at once: turns waiting for an answer without a place
    QHash<int, QByteArray> mEarlyPrints; // several at once: print replies that came before their ack
    qint64 mEarlyBytes = 0;              // their bytes, held within the receive buffer's budget
    // Several at once: the acks' round trips in this cycle, smoothed (ms x 8)
    // with their mean deviation (ms x 4), as a retransmission timer keeps them.
    int mRoundTrips = 0;
    qint64 mSmoothedEighths = 0;
    qint64 mVariationQuarters = 0;
    QHash<quint64, int> mOwners; // address and port pinged -> the server in its turn there
    int mNext = 0;               // the next server to get its turn
    size_t mListed = 0;          // the servers of the operator's list, first in mServerList
    bool mFindingServers = false; // FindServers asked, no answer yet: the found servers wait
    bool mFoundHeld = false;      // ServersChanged holds them until FoundServersReady
    bool FoundWait() const { return mFindingServers || mFoundHeld; }
    bool mMayFind = false;       // polling runs also without listed servers
    bool mSoon = false;          // PollSoon: the next cycle does not wait for the interval
    int mFinished = 0;           // servers whose turn has ended (place freed)
    bool mLookupsAbandoned = false; // a system lookup was given up while it ran
    QSet<quint64> mPinged;       // every address and port pinged since the start
    quint64 mLateReplies = 0;    // see LateReplies()
    quint64 mLookupSerial = 0;   // every lookup gets its own id, so a late answer finds its turn gone
};
