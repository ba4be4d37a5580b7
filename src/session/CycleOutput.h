#pragma once

#include "pages/Metrics.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "poll/Found.h"
#include "poll/Server.h"
#include "session/Store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// What one finished cycle did, for a view's summary line.
struct TCycleSummary
{
    int Servers = 0; // servers polled
    int Online = 0;
    int Offline = 0;
    int BadHost = 0;
    qint64 Players = 0; // players on the servers that answered
    qint64 PageMs = 0;  // milliseconds spent writing the pages
    int PagesWritten = 0;     // output files written
    int PagesUnchanged = 0;   // output files that held the same bytes already, not written again
    int PagesFailed = 0;      // output files that could not be written
    int TemplatesMissing = 0; // template settings naming no readable file
    int FromMasters = 0;      // servers found by master servers
    int FromHeartbeats = 0;   // servers registered with heartbeats
    // Entries of the masters' lists at addresses no game server should
    // have, never sent anything (TFoundCheck).
    int FoundDropped = 0;

    bool operator==(const TCycleSummary&) const = default;
};
Q_DECLARE_METATYPE(TCycleSummary)

// "3 servers, 2 online, 1 offline, 0 bad host, 5 players, 4 pages written
// in 4 ms"; when a file failed or a template was missing "..., 5 players,
// pages: 3 written, 1 failed, 0 templates missing, in 4 ms", so "pages
// written" stands only for a full success. Where servers were found, "2
// from masters, 0 from heartbeats, " follows the players, and "3 dropped, "
// after it when master entries were dropped.
QString SummaryText(const TCycleSummary& summary);

// The hours that left the week maps since the last cycle, as the store
// has them, by hour from From on and by server position.
struct TWeekHoursRead
{
    // Given.
    qint64 From = 0; // the first hour to take out
    qint64 To = 0;   // the first hour that stays
    // Read.
    std::vector<std::vector<TTrendBucket>> Gone;
};
// Takes the hours of read out of the servers' week maps. floors, by server
// position: the first hour a server's week map holds, when it was read from
// the store after From (a found server); 0 or missing: all of them.
void DropWeekHours(const TWeekHoursRead& read, const std::vector<qint64>& floors, TServerList& servers);

// Two listed servers whose page names come out the same (host:27911 and a
// listed host_27911) overwrite each other's page: a line for each.
QStringList SamePageFileLines(const TPageSettings& settings, const TServerList& servers);

// A start's read: the listed servers made, the store opened and read for
// them, with the master port's registrations; or, at a cycle after a
// store that was busy, the list made anew for a second try (Retry).
struct TStartRead
{
    // Given.
    QString Path; // empty: no store
    TPageSettings Settings;
    qint64 Now = 0;
    bool Retry = false;      // the store only: no page names checked
    bool Registered = false; // the master port is open: its registrations are read too
    std::vector<TListedServer> Listed; // the servers to make
    // Read.
    QStringList SamePageLines;
    TServerList Servers; // the listed servers, with what the store holds for them
    std::vector<TRegisteredServer> Registrations;
    bool Loaded = false;
    QString Error;    // the store was not used: why
    QString Upgraded; // what the open brought up in an earlier store
    QString RegisteredError; // the registrations could not be read: why
    bool Busy = false;
};

// The servers found new to the list, read from the store: the store follows
// the list by position, so it reads the whole list again.
struct TFoundRead
{
    // Given.
    std::vector<std::pair<QString, qint32>> Keys; // host and port of every server, in list order
    size_t FirstNew = 0;
    qint64 Now = 0;
    // Read: the new servers (from FirstNew on), with what the store holds.
    TServerList Servers;
    QString Error; // the store could not be read: why
};

// What the outputs of one finished cycle read, and what they make of it.
// The whole server list travels in it: moved out of the poller at the
// hand-over, moved back with the answer.
struct TCycleSnapshot
{
    // Given.
    TPageSettings Settings;
    QString JsonOut;
    QString LightOut;
    QString ClientList;
    QString PlayersOut;
    QString MetricsOut;
    int IntervalMinutes = 0;
    TMetricsCycle Metrics; // completed on the output's thread where it says so
    std::function<QDateTime()> Clock;
    bool Store = false;                 // the cycle is stored
    TServerList Servers;                // the whole list, moved
    std::vector<TCycleRecord> Records;  // the cycle's, for the store; moved
    TCycleSummary Summary;              // the counts
    // The week hours still to be taken out of Servers (their read had not
    // come back at the hand-over), or null.
    std::shared_ptr<const TWeekHoursRead> WeekHours;
    std::vector<qint64> WeekFloors;
    // Made.
    QDateTime Last;
    TPageWrites Writes;
    QList<std::pair<QString, QString>> WriteErrors; // file, message; in order
    QStringList TemplateLines; // the templates that name no file or cannot be read
    QString Error;      // the pages failed
    QString StoreError; // empty when the cycle was stored (or not to be)
    QString StorePath;
};

// The cycle's output: one long-lived thread beside the owner's, made at the
// session's first start and ended with the session, that owns the store and
// writes everything a cycle puts out.
//
//   - It owns the store (TStore) from its first request on: a start's open
//     and read, the servers found, the master port's registrations, the week
//     hours, each cycle's write and a stop's close are requests queued to it.
//     The owner thread never touches the store.
//   - It owns the running cycle's page run: the servers whose turns have
//     ended come as copies, a chunk at a time (PostPages), and their pages
//     are written while the cycle runs; WriteCycle finishes the cycle with
//     the whole list, moved to it in a TCycleSnapshot: the rest of the
//     pages, the main page, the feeds, the series, the store and the
//     metrics.
//   - Data passes as values, moved in with the request and read back by the
//     owner once the request has run; requests go through a queue under a
//     mutex, bounded (MaxQueued, the owner waits beyond it), and each answer
//     comes back as one signal, Ran, queued to the owner, where the request's
//     done runs in the order of the requests.
//   - A stop calls off what is queued or running (CallOff): each request
//     checks its flag where stopping leaves nothing half done, and the done
//     of a called-off request never runs.
//   - Beside it, made and ended with it, the series thread writes a cycle's
//     series files from the snapshot's servers (only read) while the
//     output's thread writes the feeds and the store; the output's thread
//     waits for it before it answers. The page run (TPageRun, WriteAside)
//     replaces the page files on a thread of its own.
// The table of every thread is in docs/development.md, "Threads".
class TCycleOutput : public QObject
{
    Q_OBJECT

public:
    // The work is given the store and its request's flag, set when it is
    // called off.
    using TWork = std::function<void(TStore& store, const std::atomic<bool>& cancel)>;
    // More requests than this make the owner wait for the thread.
    static constexpr size_t MaxQueued = 64;

    explicit TCycleOutput(QObject* parent = nullptr);
    // Calls everything off and ends the thread; no done runs.
    ~TCycleOutput() override;

    // Makes the thread, once; the first request makes it too.
    void Begin();
    // Asked during a long read of the store: true gives the store up (a
    // program told to end). Read on the output's thread.
    void SetStoreInterrupt(std::function<bool()> stop);

    // Queues a request; done runs on the owner's thread once it has run.
    // Returns the request's serial.
    quint64 Queue(TWork work, std::function<void()> done = {});
    // Requests that are neither done nor called off, queued or running.
    size_t Backlog() const;
    // Every request queued so far is called off: the running one stops at
    // its next check, the queued ones do nothing but free what they hold;
    // no done of theirs runs.
    void CallOff();
    // Waits until every request has run and runs their done now.
    void Wait();
    // Waits until the request of serial has run, without running any done.
    void WaitRan(quint64 serial);

    // The requests of the cycle's output.
    void ReadStart(std::shared_ptr<TStartRead> read, std::function<void()> done);
    void ReadFound(std::shared_ptr<TFoundRead> read, std::function<void()> done);
    void ReadWeekHours(std::shared_ptr<TWeekHoursRead> read, std::function<void()> done);
    // The registrations go into the store; done is given the error, if any.
    void WriteRegistered(std::vector<TRegisteredServer> registered, std::function<void(const QString&)> done);
    // The running cycle's pages: copies of the next servers in list order,
    // whose turns have ended. The first chunk of a cycle begins its run.
    void PostPages(const TPageSettings& settings, std::function<QDateTime()> clock, bool keepPages,
                   TServerList servers);
    void WriteCycle(std::shared_ptr<TCycleSnapshot> cycle, std::function<void()> done);
    // A stop's release: the store is closed, then release runs (on the
    // output's thread), then the servers are freed there. Returns the
    // serial to wait for before the next start.
    quint64 Release(TServerList servers, std::vector<TCycleRecord> records,
                    std::optional<std::vector<TRegisteredServer>> registered, std::function<void()> release,
                    std::function<void(const QString&)> done);

    // For tests and benchmarks, only while nothing is queued (after Wait).
    TStore& Store() { return mStore; }
    // The store's keeper of the webhooks' status messages, safe from any
    // thread: the one object of the store the owner thread may use.
    const std::shared_ptr<TBoardMessages>& BoardMessages() const { return mBoards; }

signals:
    // On the output's thread: the request of serial has run. Queued to the
    // owner, where the done of every request up to it runs.
    void Ran(quint64 serial);

private:
    struct TRequest
    {
        quint64 Serial = 0;
        TWork Work;
        std::shared_ptr<std::atomic<bool>> Cancel;
    };
    struct TDone
    {
        quint64 Serial = 0;
        std::function<void()> Done;
    };
    struct TPages;

    void Serve();
    void TakeAnswers(quint64 serial);
    void RunDone(quint64 upTo);
    // On the output's thread.
    void ReadStartOn(TStartRead& read, const std::atomic<bool>& cancel);
    void WriteCycleOn(TCycleSnapshot& cycle, const std::atomic<bool>& cancel);
    void FinishPages(TCycleSnapshot& cycle, TPages& pages, const std::atomic<bool>& cancel);
    void WriteFeeds(TCycleSnapshot& cycle, const std::atomic<bool>& cancel);
    void WriteStore(TCycleSnapshot& cycle, const std::atomic<bool>& cancel);
    void WritePlayers(TCycleSnapshot& cycle, const std::atomic<bool>& cancel);
    // What writing the series files came to.
    struct TSeriesWrites
    {
        TPageWrites Writes;
        QList<std::pair<QString, QString>> Errors; // file, message; in order
        qint64 Ms = 0; // by the cycle's timer, when they were all written
    };
    // Each server's series beside the feed, in folder, as at now.
    static void WriteSeries(TSeriesWrites& done, const TServerList& servers, const QString& folder, qint64 now,
                            const std::atomic<bool>& cancel);
    // On the output's thread: the series thread writes the cycle's series
    // until EndSeries, which waits for them and counts them in.
    void BeginSeries(TCycleSnapshot& cycle, const std::atomic<bool>& cancel, const QElapsedTimer& timer);
    void EndSeries(TCycleSnapshot& cycle);
    void ServeSeries();
    void WriteMetrics(TCycleSnapshot& cycle);
    std::function<bool()> Interrupt(const std::atomic<bool>& cancel) const;

    // The owner's.
    std::deque<TDone> mDone;
    quint64 mSerial = 0;
    std::function<bool()> mInterrupt; // set before the thread is made

    // Under mMutex.
    mutable std::mutex mMutex;
    std::condition_variable mWake;  // the thread: a request or the end
    std::condition_variable mMoved; // the owner: a request has run or left the queue
    std::deque<TRequest> mQueue;
    std::shared_ptr<std::atomic<bool>> mCancel; // the flag of the requests queued from now on
    quint64 mRanSerial = 0; // every request up to it has run
    bool mEnd = false;

    // The output thread's, from its first request on.
    TStore mStore;
    std::unique_ptr<TPages> mPages; // the running cycle's page run
    const std::shared_ptr<TBoardMessages> mBoards; // the store's, taken before the thread is made

    // The series thread's: one piece of work at a time, given by the
    // output's thread and waited for by it.
    std::mutex mSeriesMutex;
    std::condition_variable mSeriesWake;
    std::function<void()> mSeriesWork; // under mSeriesMutex
    bool mSeriesBusy = false;          // under mSeriesMutex
    bool mSeriesEnd = false;           // under mSeriesMutex
    TSeriesWrites mSeries;             // the series thread's between BeginSeries and EndSeries
    qsizetype mSeriesErrorsAt = 0;     // where the series' failures go among the cycle's

    std::thread mSeriesThread;
    std::thread mThread; // last: ended before what it uses
};
