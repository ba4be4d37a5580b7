#pragma once

#include "pages/PlayersFeed.h"
#include "poll/Found.h"
#include "poll/Server.h"
#include "session/HookBoard.h"
#include "session/KnownScores.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSet>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

struct sqlite3;

// Thrown when the interrupt check (a signal that asked the program to end)
// stopped a read or a write of the store.
class TStoreInterrupted : public std::runtime_error
{
public:
    TStoreInterrupted() : std::runtime_error("interrupted") {}
};
// The first hour (since the epoch) of the four weeks the week map covers,
// the hour of now the last.
qint64 WeekMapFirstHour(qint64 now);

// What one server's cycle leaves for the store: read before the pages reset
// the per-cycle fields, and the page written for it.
struct TCycleRecord
{
    TTrendSample Sample;
    QList<TPlayer> Players; // the players of its reply
    QString PageFile;    // the page written in this cycle (absolute), or empty
    QString Map;         // the map, when it is new on the server; otherwise empty
    QByteArray PageHash; // SHA-256 of the bytes written there
};

// The lasting memory of the servers: an SQLite file in WAL mode that keeps,
// per server (by host and port), the last known name, contacts and country,
// every player's best entry, the history entries, the times it was seen and
// the page last written for it, and per cycle one sample per server, rolled
// up into hours and days as it ages. It is written once per cycle, in one
// transaction, so a program killed at any moment loses at most that cycle.
//
// A file that is not a Vexmoor store, or one written by a newer program, is
// never written to: Open fails with a reason and the program runs without it.
class TStore
{
public:
    // How long each kind of row is kept.
    static constexpr qint64 SampleSeconds = 48 * 3600;
    static constexpr qint64 HourlySeconds = 90 * 86400;
    static constexpr qint64 DailySeconds = 730 * 86400;
    static constexpr qint64 RemovedSeconds = 30 * 86400; // a server no longer listed
    // Best players kept per server, in the file and in memory. The pages
    // show 25; the four times as many behind them keep the list right when
    // a shown player is beaten or ties at the last place, and cost at most
    // 100 rows a server however many names a server sends.
    static constexpr int BestKept = 100;
    // The longest the check at an open, or a load, may take before the
    // file is given up as damaged or too slow.
    static constexpr int GuardSeconds = 60;
    // The schema this program writes; older stores are brought up to it.
    static const int SchemaVersion;

    TStore() = default;
    ~TStore();
    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;

    // Opens the file, creating a new store where there is no file (or an
    // empty one). False with the reason in *error when it cannot be used;
    // the file is then left exactly as it was.
    bool Open(const QString& path, QString* error = nullptr);
    void Close();
    bool IsOpen() const { return mDb != nullptr; }
    // The last Open failed because another program held the file for a
    // moment: worth trying again later.
    bool OpenWasBusy() const { return mBusy; }
    // What the last Open brought up to this program's schema in a store of
    // an earlier version ("history times from local time to UTC (store
    // version 2 to 3)"); empty when nothing was.
    QString Upgraded() const { return mUpgraded; }
    // Asked often during a check, a load or a write; when it returns true the
    // work stops and TStoreInterrupted is thrown.
    void SetInterrupt(std::function<bool()> stop);
    void SetGuardSeconds(int seconds) { mGuardSeconds = seconds; }
    QString Path() const { return mPath; }

    // Gives every listed server what the store holds for it: name, contacts,
    // country, history, the time of its last poll, its best players (the
    // best 25) and the trend of its last week. Stored servers that are not
    // listed count as removed from now on; those removed more than 30 days
    // ago are forgotten. The list must stay as it is until the next Load, as
    // WriteCycle takes its servers in the same order. Throws
    // std::runtime_error on a store that cannot be read.
    void Load(TServerList& servers, qint64 now);
    // Told at the start of every Load, on the thread that reads (a seam
    // for the tests of who reads the store).
    void SetLoadSeen(std::function<void()> seen) { mLoadSeen = std::move(seen); }

    // Writes one finished cycle in one transaction: the servers' lasting
    // fields (read now, after the pages), one sample each (from records, in
    // list order), the hour and day roll-ups, the best players, and the
    // retention. A page left behind by a removed server is deleted if it
    // still holds exactly what was last written there. Throws
    // std::runtime_error; nothing of the cycle is kept then. When cancelled
    // returns true (asked between servers and during each statement), the
    // write stops there and TStoreInterrupted is thrown, the cycle rolled
    // back as on any failure: the next write takes its cycle whole.
    void WriteCycle(const TServerList& servers, const std::vector<TCycleRecord>& records, qint64 now,
                    const std::function<bool()>& cancelled = {});

    // The servers registered with this program as a master, kept across
    // runs in a table of their own. Both throw std::runtime_error.
    std::vector<TRegisteredServer> ReadRegistered();
    void WriteRegistered(const std::vector<TRegisteredServer>& servers);
    // Each listed server's roll-up of one hour (counted in hours since the
    // epoch), in list order; empty buckets for those without one. What
    // leaves the four weeks of the week map is taken out with it.
    std::vector<TTrendBucket> HourOfServers(qint64 hour);

    // Where every player was seen since then (seconds since the epoch), by
    // name and server, for the players feed. Throws std::runtime_error.
    std::vector<TSeenPlayer> SeenPlayers(qint64 since);

    // The live status messages of the webhooks: read at each Load, what
    // changed written with each WriteCycle and at Close. The notification
    // sender keeps them from its own thread; the same object for the
    // store's whole life.
    const std::shared_ptr<TBoardMessages>& BoardMessages() const { return mBoards; }

private:
    static int Progress(void* self);
    void Guard(bool on);
    QString TooSlow() const;
    void Rollback();
    void Exec(const char* sql);
    void Migrate(int from);
    void RemovePages(const std::vector<TCycleRecord>& records);
    void Purge(qint64 now);
    // Load's steps: each server's best players, then its trends.
    void LoadTops(const QHash<qint64, TServer*>& byId, const QHash<qint64, size_t>& positions);
    void LoadTrends(const QHash<qint64, TServer*>& byId, qint64 now);
    // Inside a transaction: the status messages that changed; returns
    // their keys, to be given back when the transaction is rolled back.
    QList<QByteArray> WriteBoards();

    sqlite3* mDb = nullptr;
    QString mPath;
    std::vector<qint64> mIds; // the store's id of each listed server, in list order
    // Per listed server (in list order), players whose best score is known
    // to be stored: the best BestKept at the load, and every entry written
    // since, cut back to the best BestKept whenever the store is.
    std::vector<TKnownScores> mBest;
    QSet<qint64> mBestCut; // servers whose rows were cut since the load
    std::function<bool()> mInterrupt;
    std::function<void()> mLoadSeen;
    QElapsedTimer mGuard;
    int mGuardSeconds = GuardSeconds;
    bool mGuardExpired = false;
    bool mBusy = false;
    QString mUpgraded;
    std::shared_ptr<TBoardMessages> mBoards = std::make_shared<TBoardMessages>();
};
