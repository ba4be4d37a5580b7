#pragma once

#include "base/Settings.h"
#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// What a notification URL may be: https, or http to a loopback address
// (nothing else leaves the machine unencrypted with the token in its path).
// Empty when it may be used, else why not; the reason names the scheme and
// the host, never the path.
QString HookUrlProblem(const QUrl& url);

// The events of a server from one cycle to the next. A server comes online
// (it answers after it was told offline, or after a first cycle without an
// answer), goes offline (two cycles in a row without an answer, so one lost
// reply does not flap), fills up (its players reach the count that counts as
// full) or changes its map while players are on. Each is found once per
// change; the first cycle of a server only learns its state, unless its
// polls of earlier cycles are known (the store keeps them across runs).
class TServerWatch
{
public:
    struct TEvent
    {
        int Index = 0; // in the server list
        QString Name;  // "online", "offline", "full", "map"
    };

    // fullAt: the player count that counts as full; 0: the server's limit.
    // sampled: each server's poll of this cycle is already the last of its
    // recent samples (only the ones before it tell where it stood).
    std::vector<TEvent> Cycle(const TServerList& servers, int fullAt, bool sampled = false);
    void Clear() { mStates.clear(); }

private:
    struct TState
    {
        bool Up = false;  // told online (or first seen so)
        int Misses = 0;   // cycles in a row without an answer
        bool Full = false;
        QString Map;
    };
    QHash<QString, TState> mStates; // "host:port"
};

// How deliveries are paced; tests shorten them.
struct THookTimings
{
    int TimeoutMs = 10000;             // one try
    int Tries = 3;
    QList<int> BackoffMs = {2000, 8000}; // before the second and the third try
    int SecondMs = 1000;               // one second of a Retry-After
    int MaxWaitMs = 300000;            // the longest Retry-After honoured
    int PerMinute = 6;                 // posts begun in any one minute
    int MinuteMs = 60000;
    int MaxQueued = 100;               // posts waiting; the oldest beyond go
};

// The wait before the next try of a post: the back-off of its tries so far,
// or the server's Retry-After (seconds, or an HTTP date counted from now)
// when it asks for longer, up to MaxWaitMs. -1: no more tries.
int NextTryDelayMs(const THookTimings& timings, int triesDone, const QByteArray& retryAfter,
                   const QDateTime& now);

// Posts notification bodies, one at a time and in order, on a thread of its
// own. A post that fails is tried again after a back-off; a failure is told
// once when delivery stops working and once when it works again, naming the
// host and never the URL.
class THookSender : public QObject
{
    Q_OBJECT

public:
    explicit THookSender(QObject* parent = nullptr);
    // Calls still queued are let go of under the queue's lock.
    ~THookSender() override;
    // From the owner's thread, before the sender's thread is told to quit:
    // the calls not run yet are dropped, and under the queue's lock, which
    // the destructor takes too, so all the owner did with the sender comes
    // before its end on its own thread.
    void Close();

    // A server and what happened to it, for one body.
    struct TEventServer
    {
        TServer Server; // a copy, as the cycle left it
        int Position = 0;
        QString Event;
    };

    // From any thread: call runs on the sender's thread, after the calls
    // queued before it. The call goes through a queue under a lock of the
    // program's own, so that what it carries is handed over there, not
    // only inside Qt's event queue.
    void Queue(std::function<void(THookSender&)> call);

    // Called on the sender's thread.
    void Configure(const QUrl& url, const THookTimings& timings);
    // Fills the template (a ".json" one with JSON-escaped values) for each
    // event and posts the bodies. The events were counted in Pending by
    // the caller.
    void PostEvents(const QString& templatePath, const TPageSettings& settings,
                    const std::vector<TEventServer>& events, const QDateTime& now);
    // Posts queued or under way, counted from the moment they are handed
    // over; safe from any thread.
    std::atomic<int>& PendingCount() { return mPendingCount; }

signals:
    void LogLine(const QString& message);
    void Idle(); // nothing pending any more
    void Delivered(const QString& what);
    void GaveUp(const QString& what); // its tries are used up

private:
    // On the sender's thread: runs what Queue was given.
    Q_INVOKABLE void TakeQueued();

    struct TPost
    {
        QByteArray Body;
        QByteArray ContentType;
        QString What;
        int TriesDone = 0;
        qint64 NotBeforeMs = 0;
    };
    void Next();
    void Finished(QNetworkReply* reply);
    void Schedule(qint64 atMs);
    void Settled();

    QUrl mUrl;
    THookTimings mTimings;
    QNetworkAccessManager* mManager = nullptr;
    QTimer* mTimer = nullptr;
    QElapsedTimer mClock;
    std::deque<TPost> mQueue;
    std::deque<qint64> mBegun; // when the posts of the last minute began
    bool mBusy = false;
    bool mFailing = false;
    QString mTemplateProblem; // told once until it changes
    std::atomic<int> mPendingCount{0};
    std::mutex mQueuedMutex;
    std::deque<std::function<void(THookSender&)>> mQueued; // under mQueuedMutex
};

// The notifications of a session: watches the servers from cycle to cycle
// and hands the bodies of their events to a sender on its own thread.
// Nothing here waits for the network.
class TNotifier : public QObject
{
    Q_OBJECT

public:
    explicit TNotifier(QObject* parent = nullptr);
    ~TNotifier() override;

    // At a start: forgets what it knew of the servers and checks the
    // settings; a URL that may not be used is told and nothing is posted.
    void Start(const TSettings& settings, const QString& settingsFolder);
    // At the end of a cycle, before the pages reset the per-cycle fields;
    // once per cycle. sampled as for TServerWatch::Cycle.
    void CycleEnded(const TServerList& servers, const TSettings& settings, const TPageSettings& pageSettings,
                    const QDateTime& now, bool sampled = false);
    // Waits up to ms for every post to be delivered or given up; returns
    // how many are undelivered: still on their way, or given up since the
    // last wait.
    int WaitForDeliveries(int ms);
    int Pending() const;

    void SetTimings(const THookTimings& timings) { mTimings = timings; }

signals:
    void LogLine(const QString& message);
    // The sender has nothing pending any more, told on this thread.
    void Idle();

private:
    THookTimings mTimings;
    QThread mThread;
    THookSender* mSender = nullptr;
    TServerWatch mWatch;
    bool mEnabled = false;
    QString mTemplatePath;
    int mGivenUp = 0; // since the last wait
};
