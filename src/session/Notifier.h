#pragma once

#include "base/Settings.h"
#include "pages/HookText.h"
#include "pages/PageSettings.h"
#include "poll/Server.h"
#include "session/HookBoard.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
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
// polls of earlier cycles are known (the store keeps them across runs, the
// last map among its map changes): they are taken first, as the cycles of
// a run would have taken them. A server never seen online is never told
// offline.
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
    // Whether the server ("host:port") stands online as told.
    bool Up(const QString& key) const { return mStates.value(key).Up; }

private:
    struct TState
    {
        bool Up = false;  // told online (or first seen so)
        int Misses = 0;   // cycles in a row without an answer
        bool Full = false;
        QString Map;
        // One poll: an answer, or one more cycle without.
        void Take(bool online, int players, int limit, int fullAt);
    };
    QHash<QString, TState> mStates; // "host:port"
};

// The players watched for: names matched whole, case and accents aside
// (as the list page's search compares), "*" standing for any run of
// characters. A player comes onto a server when a name that matches is in
// its reply and was not in its last answered one; a reply lost between
// changes nothing. The first cycle only learns who is on.
class TPlayerWatch
{
public:
    void SetNames(const QStringList& patterns);
    bool IsEmpty() const { return mPatterns.empty(); }
    // name: as SearchFold gives it.
    bool Matches(const QString& folded) const;
    // The watched players that came onto each server, as (index in the
    // list, the name as the server sent it).
    std::vector<std::pair<int, QString>> Cycle(const TServerList& servers);
    void Clear()
    {
        mOn.clear();
        mLearned = false;
    }

private:
    std::vector<QRegularExpression> mPatterns;
    bool mLearned = false;
    QHash<QString, QSet<QString>> mOn; // "host:port": the folded names of watched players on
};

// How deliveries are paced; tests shorten them.
struct THookTimings
{
    int TimeoutMs = 15000;             // one try, from its start to its end, however the answer comes
    int Tries = 3;
    QList<int> BackoffMs = {2000, 8000}; // before the second and the third try
    int SecondMs = 1000;               // one second of a Retry-After
    int MaxWaitMs = 300000;            // the longest Retry-After honoured
    int PerMinute = 6;                 // posts begun in any one minute
    int MinuteMs = 60000;
    int MaxQueued = 100;               // posts waiting; the oldest beyond go
    int MaxReplyBytes = 64 * 1024;     // of an answer's body; the rest is not read
    // How long a run of --once waits for its posts before it ends.
    int OnceWaitMs = 60000;
};

// What the rate-limit headers of an answer ask: the wait before the next
// post (ms, up to maxWaitMs) when X-RateLimit-Remaining says none is left,
// from X-RateLimit-Reset-After (seconds, a fraction allowed); 0 otherwise.
int RateLimitWaitMs(const QByteArray& remaining, const QByteArray& resetAfter, int secondMs, int maxWaitMs);

// What became of the posts since the start, for the metrics.
struct THookCounts
{
    quint64 Sent = 0;    // delivered
    quint64 Failed = 0;  // tried and given up (tries used up, or refused)
    quint64 Dropped = 0; // never tried: the queue was full, the address refused, no template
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
        THookExtra Extra;
    };

    // Called on the sender's thread. templateProblem: what the notifier
    // told of the template at its start, not told again.
    void Configure(const QUrl& url, const THookTimings& timings, const QString& templateProblem = {},
                   const QString& boardProblem = {});
    // From any thread: call runs on the sender's thread, after the calls
    // queued before it. The call goes through a queue under a lock of the
    // program's own, so that what it carries is handed over there, not
    // only inside Qt's event queue.
    void Queue(std::function<void(THookSender&)> call);

    // Fills the template (a ".json" one with JSON-escaped values) for each
    // event and posts the bodies. The events were counted in Pending by
    // the caller.
    void PostEvents(const QString& templatePath, const TPageSettings& settings,
                    const std::vector<TEventServer>& events, const QDateTime& now);
    // Fills the status message's template for the servers and, when it
    // tells something else than the message in the chat, edits that
    // message, or posts it when there is none yet (or it was deleted):
    // its id is kept in messages. Counted in Pending by the caller.
    void PostBoard(const QString& templatePath, const std::vector<TBoardServer>& servers, const QDateTime& now,
                   const std::shared_ptr<TBoardMessages>& messages);
    // Posts queued or under way, counted from the moment they are handed
    // over; safe from any thread.
    std::atomic<int>& PendingCount() { return mPendingCount; }
    THookCounts Counts() const { return {mSent.load(), mFailed.load(), mDropped.load()}; }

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
        // The status message: BoardBody is the digest of its body without
        // the time; Edit and MessageId what the try under way does.
        bool Board = false;
        QByteArray BoardBody;
        bool Edit = false;
        QString MessageId;
    };
    void Next();
    void Read(QNetworkReply* reply);
    void Finished(QNetworkReply* reply);
    // A status message's post or edit delivered.
    void BoardDelivered(const TPost& post);
    void Schedule(qint64 atMs);
    void Settled();
    // Drops these events unposted: each told as given up, and counted.
    void GiveUp(const std::vector<TEventServer>& events);
    void DropQueued(); // all that wait, as dropped

    enum class TEnd { Answered, Cut, TimedOut };

    QUrl mUrl;
    THookTimings mTimings;
    QNetworkAccessManager* mManager = nullptr;
    QTimer* mTimer = nullptr;
    QTimer* mPostTimer = nullptr; // the whole time of the post under way
    QNetworkReply* mReply = nullptr;
    QByteArray mReplyBody; // at most MaxReplyBytes of the answer under way
    TEnd mEnd = TEnd::Answered;
    QElapsedTimer mClock;
    std::deque<TPost> mQueue;
    std::deque<qint64> mBegun; // when the posts of the last minute began
    qint64 mHoldUntilMs = 0;   // what the rate-limit headers asked
    int mRefused = 0;          // 401, 403 or 404: nothing more until Configure
    bool mBusy = false;
    bool mFailing = false;
    QString mTemplateProblem; // told once until it changes
    QString mBoardProblem;    // of HookBoard, alike
    std::shared_ptr<TBoardMessages> mBoards;
    QByteArray mBoardKey;     // of mUrl
    bool mBoardOff = false;   // the chat gave no id: nothing more until Configure
    std::atomic<int> mPendingCount{0};
    std::atomic<quint64> mSent{0}, mFailed{0}, mDropped{0};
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
    bool Enabled() const { return mEnabled; }
    // The template named by HookIn (or HookBoard) was missing or unreadable
    // at the start.
    bool TemplateFault() const { return mTemplateFault; }
    // Where the status message's id is kept: the store's, or null for one
    // of this notifier's own, which lasts for the run. Given before each
    // CycleEnded.
    void SetBoardMessages(std::shared_ptr<TBoardMessages> messages) { mStoreBoards = std::move(messages); }

    void SetTimings(const THookTimings& timings) { mTimings = timings; }
    const THookTimings& Timings() const { return mTimings; }
    THookCounts Counts() const { return mSender ? mSender->Counts() : THookCounts(); }

signals:
    void LogLine(const QString& message);
    // The sender has nothing pending any more, told on this thread.
    void Idle();

private:
    THookTimings mTimings;
    QThread mThread;
    THookSender* mSender = nullptr;
    TServerWatch mWatch;
    TPlayerWatch mPlayers;
    // Per server: its last online or offline post, and what was held back
    // since.
    struct TQuiet
    {
        qint64 ToldMs = 0; // ms since the epoch; 0: none yet
        bool ToldUp = false;
        bool Held = false; // a change waits for the quiet time's end
        int Ups = 0, Downs = 0;
        qint64 SinceMs = 0; // the first change held
        QString Meanwhile() const;
    };
    QHash<QString, TQuiet> mQuiet; // "host:port"
    bool mEnabled = false;
    bool mEvents = false; // HookIn names a template
    bool mTemplateFault = false;
    QString mTemplatePath;
    QString mBoardPath; // empty: no status message
    std::shared_ptr<TBoardMessages> mStoreBoards;
    const std::shared_ptr<TBoardMessages> mRunBoards = std::make_shared<TBoardMessages>();
    int mGivenUp = 0; // since the last wait
};
