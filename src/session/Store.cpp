#include "session/Store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "base/Digest.h"
#include "base/TextUtil.h"
#include "pages/ServerInfo.h"
#include "poll/PlayerEntry.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

// The store holds what players did and when: no reading by other users of
// the machine, whatever the umask (a service keeps 0022 for its pages).
// SQLite gives its write-ahead log and shared-memory file the mode of the
// store; the ones an older program left are set as well.
void KeepFromOthers(const QString& path)
{
    constexpr QFile::Permissions others = QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        const QFile::Permissions permissions = QFile::permissions(file);
        if (permissions & others)
            QFile::setPermissions(file, permissions & ~others);
    }
}

// "VXMR": marks the file as this program's store, so a database of another
// program is never taken for one.
constexpr int ApplicationId = 0x56584D52;
constexpr int MaxTops = 25;
// Virtual machine steps between two looks at the interrupt and the guard:
// a few microseconds.
constexpr int ProgressSteps = 200;

// A store whose b-tree or header is broken says so, so the operator knows
// that this file, not the program, is at fault; a signal that asked the
// program to end stops a long read at once.
[[noreturn]] void Fail(sqlite3* db, const char* what)
{
    const int code = db ? sqlite3_extended_errcode(db) & 0xff : SQLITE_NOMEM;
    if (code == SQLITE_INTERRUPT)
        throw TStoreInterrupted();
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    if (code == SQLITE_CORRUPT)
        throw std::runtime_error("damaged: " + message);
    throw std::runtime_error(std::string(what) + ": " + message);
}

// One prepared statement, reset for each use.
class TStatement
{
public:
    TStatement(sqlite3* db, const char* sql) : mDb(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK)
            Fail(db, "cannot prepare a statement");
    }
    ~TStatement() { sqlite3_finalize(mStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    TStatement& Bind(int index, qint64 value)
    {
        sqlite3_bind_int64(mStmt, index, value);
        return *this;
    }
    TStatement& Bind(int index, const QString& text)
    {
        const QByteArray bytes = text.toUtf8();
        sqlite3_bind_text(mStmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TStatement& BindBlob(int index, const QByteArray& bytes)
    {
        sqlite3_bind_blob(mStmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TStatement& BindNull(int index)
    {
        sqlite3_bind_null(mStmt, index);
        return *this;
    }
    // A time of the record; 0 (never) is stored as NULL.
    TStatement& BindTime(int index, qint64 time) { return time == 0 ? BindNull(index) : Bind(index, time); }

    // True while a row is there.
    bool Next()
    {
        const int result = sqlite3_step(mStmt);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            Fail(mDb, "cannot read or write the store");
        return false;
    }
    void Run()
    {
        while (Next()) {
        }
        Reset();
    }
    void Reset()
    {
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
    }

    qint64 Int(int column) const { return sqlite3_column_int64(mStmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(mStmt, column) == SQLITE_NULL; }
    QString Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mStmt, column));
        return text ? QString::fromUtf8(text, sqlite3_column_bytes(mStmt, column)) : QString();
    }
    QByteArray Blob(int column) const
    {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(mStmt, column));
        return data ? QByteArray(data, sqlite3_column_bytes(mStmt, column)) : QByteArray();
    }

private:
    sqlite3* mDb;
    sqlite3_stmt* mStmt = nullptr;
};

// A bucket from a row of hourly or daily, read as
// "SELECT unit, server, samples, online, pmin, pmax, psum, lim"; unit counts
// whole spans of unitSeconds since the epoch.
TTrendBucket ReadBucket(const TStatement& row, qint64 unitSeconds)
{
    TTrendBucket bucket;
    bucket.Start = row.Int(0) * unitSeconds;
    bucket.Samples = qint32(row.Int(2));
    bucket.Online = qint32(row.Int(3));
    bucket.Min = qint32(row.Int(4));
    bucket.Max = qint32(row.Int(5));
    bucket.Sum = row.Int(6);
    bucket.Limit = qint32(row.Int(7));
    return bucket;
}

QString Key(const QString& host, qint64 port)
{
    return LowerLocale(host) + u'\n' + QString::number(port);
}

// The history column: one line an entry, the time and the players.
QString HistoryText(const QList<THistoryEntry>& history)
{
    QString text;
    for (const THistoryEntry& entry : history) {
        if (!text.isEmpty())
            text += u'\n';
        text += QString::number(entry.Time) + u' ' + QString::number(entry.Players);
    }
    return text;
}

// The history column read back; a line that does not read is left out.
QList<THistoryEntry> ReadHistory(const QString& text)
{
    QList<THistoryEntry> history;
    for (const QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype blank = line.indexOf(u' ');
        bool timeRead = false, playersRead = false;
        const qint64 time = blank < 0 ? 0 : line.left(blank).toLongLong(&timeRead);
        const qint32 players = blank < 0 ? 0 : line.sliced(blank + 1).toInt(&playersRead);
        if (timeRead && playersRead && history.size() < HistoryLimit)
            history.append({time, players});
    }
    return history;
}

// The history column from the local-time text of earlier stores
// ("yyyy-mm-dd hh:nn:ss: count", read in the zone of now) to UTC lines. An
// entry that does not read as one is let go of, as the feed always did.
void HistoryToUtc(sqlite3* db)
{
    QList<QPair<qint64, QString>> converted;
    {
        TStatement read(db, "SELECT id, history FROM server WHERE history<>''");
        TIsoTimes times;
        while (read.Next()) {
            QList<THistoryEntry> history;
            for (const QString& line : read.Text(1).split(u'\n', Qt::SkipEmptyParts)) {
                // The stamp holds ":" too, so the count is after the last ": ".
                const qsizetype colon = line.lastIndexOf(QStringLiteral(": "));
                const std::optional<qint64> time =
                    colon < 0 ? std::nullopt : times.FromLocalStamp(QStringView(line).left(colon));
                bool ok = false;
                const qint32 players = line.mid(colon + 2).toInt(&ok);
                if (time && ok)
                    history.append({*time, players});
            }
            converted.append({read.Int(0), HistoryText(history)});
        }
    }
    TStatement write(db, "UPDATE server SET history=? WHERE id=?");
    for (const auto& [id, text] : std::as_const(converted))
        write.Bind(1, text).Bind(2, id).Run();
}

// The best players from the entry text of earlier stores ("name: score /
// ping ms", of which the name and the score had columns of their own) to a
// ping column: the entry is made where it is shown.
void BestPings(sqlite3* db)
{
    {
        TStatement read(db, "SELECT server, name, score, entry FROM best");
        TStatement write(db, "INSERT OR REPLACE INTO best_typed VALUES(?, ?, ?, ?)");
        while (read.Next()) {
            const std::optional<TPlayerEntry> entry = ReadPlayerEntry(read.Text(3));
            write.Bind(1, read.Int(0)).Bind(2, read.Text(1)).Bind(3, read.Int(2));
            write.Bind(4, entry ? SentNumber(entry->mPing) : 0).Run();
        }
    }
    TStatement(db, "DROP TABLE best").Run();
    TStatement(db, "ALTER TABLE best_typed RENAME TO best").Run();
    TStatement(db, "CREATE INDEX best_score ON best(server, score DESC)").Run();
}

// Version 3: both of the above.
void TypedRecords(sqlite3* db)
{
    HistoryToUtc(db);
    BestPings(db);
}

// Each step brings the schema from the version before it to its own: the
// first creates it. A store of any older version is brought up step by step
// inside one transaction.
struct TMigration
{
    const char* Sql;              // run first; may be empty
    void (*Convert)(sqlite3* db); // then what SQL alone does not do; may be null
    const char* What;             // told in the log when a store is brought up to it
};
const TMigration Migrations[] = {
    {// 1
     "CREATE TABLE server("
     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " host TEXT NOT NULL," // lower-cased, as the server list compares hosts
     " port INTEGER NOT NULL,"
     " name TEXT NOT NULL DEFAULT '', admin TEXT NOT NULL DEFAULT '', mail TEXT NOT NULL DEFAULT '',"
     " site TEXT NOT NULL DEFAULT '', code TEXT NOT NULL DEFAULT '',"
     // Entries newest first, one a line: from version 3 the time (seconds
     // since the epoch, UTC), a blank and the players; before it the local
     // time as the pages showed it, ": " and the players.
     " history TEXT NOT NULL DEFAULT '',"
     " last_poll INTEGER," // end of its last turn
     " first_seen INTEGER, last_seen INTEGER, online_since INTEGER,"
     " removed INTEGER,"                // when it left the list; NULL while listed
     " page_file TEXT, page_hash BLOB," // the page last written for it
     " UNIQUE(host, port));"
     "CREATE TABLE best(server INTEGER NOT NULL, name TEXT NOT NULL, entry TEXT NOT NULL,"
     " score INTEGER NOT NULL, PRIMARY KEY(server, name)) WITHOUT ROWID;"
     "CREATE INDEX best_score ON best(server, score DESC);"
     // Keyed by time first: every cycle appends at the end of the tables and
     // the retention cuts at their start, so pages stay full.
     "CREATE TABLE sample(time INTEGER NOT NULL, server INTEGER NOT NULL, status INTEGER NOT NULL,"
     " players INTEGER NOT NULL, ping INTEGER NOT NULL, lim INTEGER NOT NULL,"
     " PRIMARY KEY(time, server)) WITHOUT ROWID;"
     // hour and day count whole hours and days since the epoch (UTC).
     "CREATE TABLE hourly(hour INTEGER NOT NULL, server INTEGER NOT NULL, samples INTEGER NOT NULL,"
     " online INTEGER NOT NULL, pmin INTEGER, pmax INTEGER, psum INTEGER NOT NULL, lim INTEGER NOT NULL,"
     " PRIMARY KEY(hour, server)) WITHOUT ROWID;"
     "CREATE TABLE daily(day INTEGER NOT NULL, server INTEGER NOT NULL, samples INTEGER NOT NULL,"
     " online INTEGER NOT NULL, pmin INTEGER, pmax INTEGER, psum INTEGER NOT NULL, lim INTEGER NOT NULL,"
     " PRIMARY KEY(day, server)) WITHOUT ROWID;",
     nullptr, "the tables made"},
    // 2: the last map changes of every server, with the players then.
    {"CREATE TABLE mapchange(server INTEGER NOT NULL, time INTEGER NOT NULL, map TEXT NOT NULL,"
     " players INTEGER NOT NULL, PRIMARY KEY(server, time)) WITHOUT ROWID;",
     nullptr, "map changes kept"},
    // 3: the history in UTC, so a change of zone or daylight-saving time
    // no longer shifts it, and the best players as name, score and ping.
    {"CREATE TABLE best_typed(server INTEGER NOT NULL, name TEXT NOT NULL, score INTEGER NOT NULL,"
     " ping INTEGER NOT NULL, PRIMARY KEY(server, name)) WITHOUT ROWID;",
     &TypedRecords, "history times from local time to UTC, best players' pings in a column of their own"},
    // 4: where each player was seen: per name and server the last poll
    // that saw the name there and how many did, for the players page.
    {"CREATE TABLE player(name TEXT NOT NULL, server INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
     " polls INTEGER NOT NULL, PRIMARY KEY(name, server)) WITHOUT ROWID;"
     "CREATE INDEX player_seen ON player(last_seen);",
     nullptr, "where each player was seen kept, for the players page"},
    // 5: the live status message of each webhook: the key of its address
    // (a digest, never the address with its token), the message's id, a
    // digest of its last body.
    {"CREATE TABLE board(hook BLOB PRIMARY KEY, message TEXT NOT NULL, body BLOB NOT NULL) WITHOUT ROWID;",
     nullptr, "the live status message kept"},
    // 6: where each player was seen, by server first: a cycle's writes go
    // to the rows of each server together, not all over the table, and no
    // index follows every poll's time (the players page reads the whole
    // table; the retention scans it once a cycle).
    {"CREATE TABLE player_by_server(server INTEGER NOT NULL, name TEXT NOT NULL, last_seen INTEGER NOT NULL,"
     " polls INTEGER NOT NULL, PRIMARY KEY(server, name)) WITHOUT ROWID;"
     "INSERT INTO player_by_server SELECT server, name, last_seen, polls FROM player;"
     "DROP TABLE player;"
     "ALTER TABLE player_by_server RENAME TO player;",
     nullptr, "where each player was seen kept by server"},
};

// Where each player of a reply was seen, once per name.
void NoteSeen(TStatement& seenAt, const QList<TPlayer>& players, qint64 id, qint64 time)
{
    QSet<QString> names;
    for (const TPlayer& each : players) {
        if (names.contains(each.Name))
            continue;
        names.insert(each.Name);
        seenAt.Bind(1, each.Name).Bind(2, id).Bind(3, time).Run();
    }
}

// The statements of the best players: a score written, the rows cut back,
// the rows kept read.
struct TBestStatements
{
    TStatement& Best;
    TStatement& Trim;
    TStatement& Kept;
};

// Every player's best of a reply. A score no better than one known to be
// stored is not written. Bounded: the best ones are kept, the lower ones
// dropped. A store of an older program, which kept every name, is cut at
// the first cycle.
void WriteBest(const TBestStatements& statements, const QList<TPlayer>& players, qint64 id, int bestKept,
               TKnownScores& stored, QSet<qint64>& cut)
{
    for (const TPlayer& player : players) {
        const qint32 score = player.Rank();
        if (score <= 0 || stored.Covers(player.Name, score))
            continue;
        statements.Best.Bind(1, id).Bind(2, player.Name).Bind(3, score).Bind(4, player.Ping).Run();
        stored.Note(player.Name, score); // the store keeps the higher one
    }
    if (stored.Size() > bestKept || !cut.contains(id)) {
        statements.Trim.Bind(1, id).Bind(2, bestKept).Run();
        stored.Clear();
        statements.Kept.Bind(1, id);
        while (statements.Kept.Next())
            stored.Note(statements.Kept.Text(0), qint32(statements.Kept.Int(1)));
        stored.Squeeze();
        statements.Kept.Reset();
        cut.insert(id);
    }
}

} // namespace

const int TStore::SchemaVersion = int(std::size(Migrations));

TStore::~TStore()
{
    Close();
}

void TStore::Exec(const char* sql)
{
    char* message = nullptr;
    if (const int result = sqlite3_exec(mDb, sql, nullptr, nullptr, &message); result != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(mDb);
        sqlite3_free(message);
        if ((result & 0xff) == SQLITE_INTERRUPT)
            throw TStoreInterrupted();
        if ((result & 0xff) == SQLITE_CORRUPT)
            throw std::runtime_error("damaged: " + text);
        throw std::runtime_error(text);
    }
}

int TStore::Progress(void* self)
{
    auto* store = static_cast<TStore*>(self);
    if (store->mInterrupt && store->mInterrupt())
        return 1;
    if (store->mGuard.isValid() && store->mGuard.hasExpired(qint64(store->mGuardSeconds) * 1000)) {
        store->mGuardExpired = true;
        return 1;
    }
    return 0;
}

void TStore::SetInterrupt(std::function<bool()> stop)
{
    mInterrupt = std::move(stop);
}

// The check and the load of a start each get a limited time: a file that
// makes SQLite go round in circles is given up, not waited for.
void TStore::Guard(bool on)
{
    mGuardExpired = false;
    if (on)
        mGuard.start();
    else
        mGuard.invalidate();
}

bool TStore::Open(const QString& path, QString* error)
{
    Close();
    mBusy = false;
    mUpgraded.clear();
    const auto fail = [this, error](const QString& reason) {
        if (error)
            *error = reason;
        if (mDb)
            sqlite3_close_v2(mDb);
        mDb = nullptr;
        return false;
    };
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("it is not a file"));

    // SQLite opens a file it may not write for reading only, and fails at
    // the first write with a disk error that hides the cause.
    if (info.exists() && !info.isWritable())
        return fail(QStringLiteral("it is read-only: this user may not write it"));

    const QByteArray name = QFile::encodeName(path);
    if (sqlite3_open_v2(name.constData(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(mDb ? sqlite3_errmsg(mDb) : "out of memory"));
    sqlite3_extended_result_codes(mDb, 1);
    KeepFromOthers(path);
    if (sqlite3_db_readonly(mDb, "main") == 1)
        return fail(QStringLiteral("it is read-only: this user may not write it"));
    // Normal locking: a reader or a backup (sqlite3 FILE .backup) may open
    // the store while the program runs. That only one program writes it is
    // the instance lock's job; a short wait covers a reader's moment.
    sqlite3_busy_timeout(mDb, 500);
    sqlite3_progress_handler(mDb, ProgressSteps, &TStore::Progress, this);
    Guard(true);
    try {
        int applicationId = 0, version = 0, tables = 0;
        {
            TStatement read(mDb, "PRAGMA application_id");
            if (read.Next())
                applicationId = int(read.Int(0));
        }
        {
            TStatement read(mDb, "PRAGMA user_version");
            if (read.Next())
                version = int(read.Int(0));
        }
        {
            TStatement read(mDb, "SELECT count(*) FROM sqlite_master");
            if (read.Next())
                tables = int(read.Int(0));
        }
        // An empty database (a new or empty file) becomes a store; anything
        // else must carry the mark.
        if (applicationId != ApplicationId && !(applicationId == 0 && version == 0 && tables == 0))
            return fail(QStringLiteral("it is not a Vexmoor store"));
        // A version no program ever wrote: a damaged header, left as it is.
        if (version < 0)
            return fail(QStringLiteral("damaged: store version %1").arg(version));
        if (version > SchemaVersion)
            return fail(QStringLiteral("it was written by a newer Vexmoor (store version %1, this program knows %2)")
                            .arg(version)
                            .arg(SchemaVersion));
        // A damaged file is told, and left as it is: nothing has been
        // written to it yet. The quick check reads every page once, so it
        // ends in a time bounded by the file's size.
        if (tables > 0) {
            TStatement check(mDb, "PRAGMA quick_check(1)");
            const QString verdict = check.Next() ? check.Text(0) : QStringLiteral("no answer to the check");
            if (verdict != QLatin1String("ok")) {
                // One line: SQLite heads its findings with the database's name.
                QStringList findings = verdict.split(u'\n', Qt::SkipEmptyParts);
                findings.removeIf([](const QString& line) { return line.startsWith(QLatin1String("*** ")); });
                return fail(QStringLiteral("damaged: ") + findings.join(QStringLiteral("; ")));
            }
        }
        // Migrated first, in one transaction of the file's own journal: a
        // migration that fails is rolled back and leaves the file as it was.
        if (version < SchemaVersion)
            Migrate(version);
        // Write-ahead logging: a commit is one append, and a program killed
        // in the middle of a cycle leaves the last committed one. NORMAL
        // syncs at checkpoints only; a killed program loses nothing
        // committed, a power cut at most the last cycles.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
    } catch (const TStoreInterrupted&) {
        const bool expired = mGuardExpired;
        Guard(false);
        if (expired)
            return fail(TooSlow());
        fail(QString());
        throw;
    } catch (const std::exception& failure) {
        mBusy = (sqlite3_extended_errcode(mDb) & 0xff) == SQLITE_BUSY;
        const bool expired = mGuardExpired;
        Guard(false);
        return fail(expired ? TooSlow() : QString::fromUtf8(failure.what()));
    }
    Guard(false);
    mPath = path;
    return true;
}

QString TStore::TooSlow() const
{
    return QStringLiteral("damaged or too slow: reading it took more than %1 s").arg(mGuardSeconds);
}

void TStore::Migrate(int from)
{
    Exec("BEGIN IMMEDIATE");
    try {
        if (from == 0)
            Exec(QByteArray("PRAGMA application_id=" + QByteArray::number(ApplicationId)).constData());
        QStringList done;
        QString upgraded;
        for (int version = from; version < SchemaVersion; ++version) {
            Exec(Migrations[version].Sql);
            if (Migrations[version].Convert)
                Migrations[version].Convert(mDb);
            done << QString::fromUtf8(Migrations[version].What);
        }
        if (from > 0)
            upgraded = QStringLiteral("%1 (store version %2 to %3)")
                           .arg(done.join(QStringLiteral(", ")))
                           .arg(from)
                           .arg(SchemaVersion);
        Exec(QByteArray("PRAGMA user_version=" + QByteArray::number(SchemaVersion)).constData());
        Exec("COMMIT");
        mUpgraded = upgraded;
    } catch (...) {
        Rollback();
        throw;
    }
}

// Never cut short by the progress handler: a rollback that stopped half way
// would leave the transaction open.
void TStore::Rollback()
{
    sqlite3_progress_handler(mDb, 0, nullptr, nullptr);
    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_progress_handler(mDb, ProgressSteps, &TStore::Progress, this);
}

void TStore::Close()
{
    if (mDb) {
        // A status message's id that came after the last cycle's write (a
        // run of --once ends so): kept for the next run. A failure here
        // costs one new message then.
        try {
            sqlite3_progress_handler(mDb, 0, nullptr, nullptr);
            if (mBoards->HasChanged()) {
                QList<QByteArray> written;
                Exec("BEGIN IMMEDIATE");
                try {
                    written = WriteBoards();
                    Exec("COMMIT");
                } catch (...) {
                    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
                    mBoards->GiveBack(written);
                }
            }
        } catch (...) {
        }
        sqlite3_close_v2(mDb);
    }
    mDb = nullptr;
    mPath.clear();
    mIds.clear();
    mBest.clear();
    mBestCut.clear();
}

void TStore::LoadTops(const QHash<qint64, TServer*>& byId, const QHash<qint64, size_t>& positions)
{
    TStatement tops(
        mDb, "SELECT name, score, ping FROM best WHERE server=? ORDER BY score DESC, name LIMIT ?");
    for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
        tops.Bind(1, it.key()).Bind(2, BestKept);
        QList<TPlayer> entries;
        TKnownScores& stored = mBest[positions.value(it.key())];
        while (tops.Next()) {
            const QString name = tops.Text(0);
            if (entries.size() < MaxTops)
                entries.append({name, qint32(tops.Int(1)), tops.Int(2)});
            stored.Note(name, qint32(tops.Int(1)));
        }
        tops.Reset();
        stored.Squeeze();
        entries.squeeze();
        it.value()->mTops = entries;
    }
}

void TStore::LoadTrends(const QHash<qint64, TServer*>& byId, qint64 now)
{
    {
        TStatement samples(mDb, "SELECT time, server, status, players, ping, lim FROM sample WHERE time>=?");
        samples.Bind(1, now - TServerTrend::RecentSeconds);
        while (samples.Next()) {
            TServer* server = byId.value(samples.Int(1));
            if (!server)
                continue;
            TTrendSample sample;
            sample.Time = samples.Int(0);
            sample.Status = quint8(samples.Int(2));
            sample.Players = qint32(samples.Int(3));
            sample.Ping = qint32(samples.Int(4));
            sample.Limit = qint32(samples.Int(5));
            server->mTrend.Recent.push_back(sample);
        }
    }

    {
        // The hours of the last four weeks fill the week map; those of the
        // last week are the week graph's too.
        TStatement hours(mDb, "SELECT hour, server, samples, online, pmin, pmax, psum, lim FROM hourly"
                              " WHERE hour>=?");
        const qint64 weekHour = (now - TServerTrend::WeekSeconds) / TServerTrend::HourSeconds;
        hours.Bind(1, std::min(weekHour, WeekMapFirstHour(now)));
        TIsoTimes offsets;
        while (hours.Next()) {
            TServer* server = byId.value(hours.Int(1));
            if (!server)
                continue;
            const qint64 start = hours.Int(0) * TServerTrend::HourSeconds;
            if (hours.Int(0) >= WeekMapFirstHour(now)) {
                server->mTrend.Week[size_t(WeekCell(start, offsets.Offset(start)))].Add(
                    hours.Int(2), hours.Int(3), hours.Int(6));
            }
            if (hours.Int(0) < weekHour)
                continue;
            server->mTrend.Hours.push_back(ReadBucket(hours, TServerTrend::HourSeconds));
        }
        TStatement days(mDb, "SELECT day, server, samples, online, pmin, pmax, psum, lim FROM daily"
                             " WHERE day>=?");
        days.Bind(1, DayStart(now) / TServerTrend::DaySeconds - (TServerTrend::MonthDays - 1));
        while (days.Next()) {
            TServer* server = byId.value(days.Int(1));
            if (!server)
                continue;
            server->mTrend.Days.push_back(ReadBucket(days, TServerTrend::DaySeconds));
        }
        TStatement maps(mDb, "SELECT server, time, map, players FROM mapchange ORDER BY server, time DESC");
        while (maps.Next()) {
            TServer* server = byId.value(maps.Int(0));
            if (server && server->mTrend.Maps.size() < size_t(TServerTrend::MapChanges))
                server->mTrend.Maps.push_back({maps.Int(1), maps.Text(2), qint32(maps.Int(3))});
        }
    }
}

void TStore::Load(TServerList& servers, qint64 now)
{
    if (!mDb)
        return;
    if (mLoadSeen)
        mLoadSeen();
    mIds.assign(servers.size(), 0);
    mBest.clear();
    mBest.resize(servers.size());
    mBestCut.clear();
    QHash<QString, size_t> listed; // key -> position
    for (size_t i = 0; i < servers.size(); ++i)
        listed.insert(Key(servers[i]->mHost, servers[i]->mPort), i);
    QHash<qint64, TServer*> byId;
    QHash<qint64, size_t> positions; // id -> position

    Guard(true);
    mBusy = false;
    try {
        Exec("BEGIN IMMEDIATE");
        // Every read first, every write after: a table is never changed
        // while a statement still walks it, which on a damaged b-tree can
        // visit the same rows again and again.
        QList<qint64> unlisted, relisted;
        {
            TStatement read(mDb, "SELECT id, host, port, name, admin, mail, site, code, history, last_poll,"
                                 " first_seen, last_seen, online_since, removed FROM server");
            while (read.Next()) {
                const qint64 id = read.Int(0);
                const auto at = listed.constFind(Key(read.Text(1), read.Int(2)));
                if (at == listed.constEnd()) {
                    if (read.IsNull(13))
                        unlisted.append(id);
                    continue;
                }
                // A damaged store may hold one server twice: the first row counts.
                if (mIds[at.value()] != 0)
                    continue;
                TServer& server = *servers[at.value()];
                mIds[at.value()] = id;
                byId.insert(id, &server);
                positions.insert(id, at.value());
                server.mName = read.Text(3);
                server.mAdmin = read.Text(4);
                server.mMail = read.Text(5);
                server.mSite = read.Text(6);
                server.mCode = read.Text(7);
                server.mHist = ReadHistory(read.Text(8));
                if (!read.IsNull(9))
                    server.mLast = QDateTime::fromSecsSinceEpoch(read.Int(9)).toLocalTime();
                server.mTrend.FirstSeen = read.Int(10);
                server.mTrend.LastSeen = read.Int(11);
                server.mTrend.OnlineSince = read.Int(12);
                if (!read.IsNull(13))
                    relisted.append(id);
            }
        }

        LoadTops(byId, positions);
        LoadTrends(byId, now);
        for (TServer* server : std::as_const(byId))
            server->mTrend.Trim(now);

        TStatement unlist(mDb, "UPDATE server SET removed=? WHERE id=?");
        for (const qint64 id : std::as_const(unlisted))
            unlist.Bind(1, now).Bind(2, id).Run();
        TStatement relist(mDb, "UPDATE server SET removed=NULL WHERE id=?");
        for (const qint64 id : std::as_const(relisted))
            relist.Bind(1, id).Run();
        TStatement add(mDb, "INSERT INTO server(host, port) VALUES(?, ?)");
        for (size_t i = 0; i < servers.size(); ++i) {
            if (mIds[i] != 0)
                continue;
            add.Bind(1, LowerLocale(servers[i]->mHost)).Bind(2, servers[i]->mPort).Run();
            mIds[i] = sqlite3_last_insert_rowid(mDb);
        }

        Purge(now);
        QHash<QByteArray, TBoardMessage> boards;
        {
            TStatement read(mDb, "SELECT hook, message, body FROM board");
            while (read.Next())
                boards.insert(read.Blob(0), {read.Text(1), read.Blob(2)});
        }
        Exec("COMMIT");
        mBoards->Reset(std::move(boards));
        Guard(false);
    } catch (...) {
        mBusy = (sqlite3_extended_errcode(mDb) & 0xff) == SQLITE_BUSY;
        Rollback();
        mIds.clear();
        mBest.clear();
        const bool expired = mGuardExpired;
        Guard(false);
        if (expired)
            throw std::runtime_error(TooSlow().toStdString());
        throw;
    }
}

void TStore::Purge(qint64 now)
{
    // Servers removed from the list more than 30 days ago, and every row of
    // theirs. Rare, so the scans of the time-keyed tables do not matter.
    TStatement expired(mDb, "SELECT id FROM server WHERE removed IS NOT NULL AND removed<?");
    expired.Bind(1, now - RemovedSeconds);
    QList<qint64> ids;
    while (expired.Next())
        ids.append(expired.Int(0));
    if (ids.isEmpty())
        return;
    for (const char* sql : {"DELETE FROM best WHERE server=?", "DELETE FROM sample WHERE server=?",
                            "DELETE FROM player WHERE server=?",
                            "DELETE FROM mapchange WHERE server=?",
                            "DELETE FROM hourly WHERE server=?", "DELETE FROM daily WHERE server=?",
                            "DELETE FROM server WHERE id=?"}) {
        TStatement remove(mDb, sql);
        for (const qint64 id : std::as_const(ids))
            remove.Bind(1, id).Run();
    }
}

void TStore::WriteCycle(const TServerList& servers, const std::vector<TCycleRecord>& records, qint64 now,
                        const std::function<bool()>& cancelled)
{
    if (!mDb)
        return;
    if (mIds.size() != servers.size() || records.size() != servers.size())
        throw std::runtime_error("the server list changed without being loaded");
    mBest.resize(servers.size());

    // For this write, the progress handler asks the caller too.
    struct TCancelScope
    {
        TStore& Store;
        std::function<bool()> Before;
        ~TCancelScope() { Store.mInterrupt = std::move(Before); }
    } scope{*this, mInterrupt};
    if (cancelled) {
        mInterrupt = [before = scope.Before, &cancelled] { return cancelled() || (before && before()); };
        if (cancelled())
            throw TStoreInterrupted();
    }

    Exec("BEGIN IMMEDIATE");
    QList<QByteArray> boards; // the status messages written, given back when rolled back
    try {
        TStatement server(mDb, "UPDATE server SET name=?, admin=?, mail=?, site=?, code=?, history=?,"
                               " last_poll=?, first_seen=?, last_seen=?, online_since=?,"
                               " page_file=coalesce(?12, page_file), page_hash=coalesce(?13, page_hash)"
                               " WHERE id=?11");
        TStatement sample(mDb, "INSERT OR REPLACE INTO sample VALUES(?, ?, ?, ?, ?, ?)");
        // Players count over the answered polls only: pmin and pmax stay
        // NULL until one is taken.
        const char* const rollUp =
            " VALUES(?1, ?2, 1, ?3, ?4, ?4, coalesce(?4, 0), ?5)"
            " ON CONFLICT DO UPDATE SET samples=samples+1, online=online+excluded.online,"
            " pmin=min(coalesce(pmin, excluded.pmin), coalesce(excluded.pmin, pmin)),"
            " pmax=max(coalesce(pmax, excluded.pmax), coalesce(excluded.pmax, pmax)),"
            " psum=psum+excluded.psum, lim=max(lim, excluded.lim)";
        TStatement hourly(mDb, (QByteArray("INSERT INTO hourly") + rollUp).constData());
        TStatement daily(mDb, (QByteArray("INSERT INTO daily") + rollUp).constData());
        TStatement mapChange(mDb, "INSERT OR REPLACE INTO mapchange VALUES(?, ?, ?, ?)");
        TStatement oldMaps(mDb, "DELETE FROM mapchange WHERE server=?1 AND time<=(SELECT time FROM mapchange"
                                " WHERE server=?1 ORDER BY time DESC LIMIT 1 OFFSET ?2)");
        TStatement best(mDb, "INSERT INTO best VALUES(?, ?, ?, ?) ON CONFLICT DO UPDATE"
                             " SET score=excluded.score, ping=excluded.ping WHERE excluded.score>best.score");
        TStatement trim(mDb, "DELETE FROM best WHERE server=?1 AND name IN (SELECT name FROM best WHERE server=?1"
                             " ORDER BY score DESC, name LIMIT -1 OFFSET ?2)");
        TStatement kept(mDb, "SELECT name, score FROM best WHERE server=?");
        TStatement seenAt(mDb, "INSERT INTO player(name, server, last_seen, polls) VALUES(?, ?, ?, 1) ON CONFLICT DO UPDATE"
                               " SET last_seen=max(last_seen, excluded.last_seen), polls=polls+1");

        for (size_t i = 0; i < servers.size(); ++i) {
            if (cancelled && cancelled())
                throw TStoreInterrupted();
            const TServer& each = *servers[i];
            const TCycleRecord& record = records[i];
            const qint64 id = mIds[i];
            server.Bind(1, each.mName).Bind(2, each.mAdmin).Bind(3, each.mMail).Bind(4, each.mSite);
            server.Bind(5, each.mCode).Bind(6, HistoryText(each.mHist));
            if (each.mLast.isValid())
                server.Bind(7, each.mLast.toSecsSinceEpoch());
            server.BindTime(8, each.mTrend.FirstSeen).BindTime(9, each.mTrend.LastSeen);
            server.BindTime(10, each.mTrend.OnlineSince).Bind(11, id);
            if (!record.PageFile.isEmpty())
                server.Bind(12, record.PageFile).BindBlob(13, record.PageHash);
            server.Run();

            const TTrendSample& s = record.Sample;
            sample.Bind(1, s.Time).Bind(2, id).Bind(3, s.Status).Bind(4, s.Players).Bind(5, s.Ping);
            sample.Bind(6, s.Limit).Run();
            for (TStatement* rolled : {&hourly, &daily}) {
                const qint64 unit = rolled == &hourly ? 3600 : 86400;
                rolled->Bind(1, (rolled == &hourly ? HourStart(s.Time) : DayStart(s.Time)) / unit).Bind(2, id);
                rolled->Bind(3, s.Online() ? 1 : 0);
                if (s.Online())
                    rolled->Bind(4, s.Players);
                else
                    rolled->BindNull(4);
                rolled->Bind(5, s.Online() ? s.Limit : 0).Run();
            }

            if (!record.Map.isEmpty()) {
                mapChange.Bind(1, id).Bind(2, s.Time).Bind(3, record.Map).Bind(4, s.Players).Run();
                oldMaps.Bind(1, id).Bind(2, TServerTrend::MapChanges).Run();
            }

            // Where each player of the reply was seen, once per name.
            if (s.Online())
                NoteSeen(seenAt, record.Players, id, s.Time);
            // Every player's best; the pages show the best 25 of them.
            WriteBest({best, trim, kept}, record.Players, id, BestKept, mBest[i], mBestCut);
        }

        RemovePages(records);
        boards = WriteBoards();
        Purge(now);
        TStatement(mDb, "DELETE FROM sample WHERE time<?").Bind(1, now - SampleSeconds).Run();
        TStatement(mDb, "DELETE FROM hourly WHERE hour<?").Bind(1, (now - HourlySeconds) / 3600).Run();
        TStatement(mDb, "DELETE FROM daily WHERE day<?").Bind(1, (now - DailySeconds) / 86400).Run();
        TStatement(mDb, "DELETE FROM player WHERE last_seen<?").Bind(1, now - PlayersSeconds).Run();
        // Past this point the write is whole: a commit is never cut short.
        if (cancelled && cancelled())
            throw TStoreInterrupted();
        mInterrupt = scope.Before;
        Exec("COMMIT");
    } catch (...) {
        Rollback();
        mBoards->GiveBack(boards);
        // What was noted as stored in the failed cycle is not.
        for (TKnownScores& known : mBest)
            known.Clear();
        mBestCut.clear();
        throw;
    }
}

QList<QByteArray> TStore::WriteBoards()
{
    const QHash<QByteArray, TBoardMessage> changed = mBoards->TakeChanged();
    if (changed.isEmpty())
        return {};
    try {
        TStatement keep(mDb, "INSERT OR REPLACE INTO board VALUES(?, ?, ?)");
        TStatement forget(mDb, "DELETE FROM board WHERE hook=?");
        for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
            if (it->Id.isEmpty())
                forget.BindBlob(1, it.key()).Run();
            else
                keep.BindBlob(1, it.key()).Bind(2, it->Id).BindBlob(3, it->Body).Run();
        }
    } catch (...) {
        // Written with the next transaction that holds.
        mBoards->GiveBack(changed.keys());
        throw;
    }
    return changed.keys();
}

std::vector<TSeenPlayer> TStore::SeenPlayers(qint64 since)
{
    std::vector<TSeenPlayer> seen;
    if (!mDb)
        return seen;
    TStatement rows(mDb, "SELECT player.name, server.host, server.port, server.name, player.last_seen, player.polls,"
                         " player.server FROM player JOIN server ON server.id=player.server WHERE player.last_seen>=?");
    rows.Bind(1, since);
    // The rows of a server come together: its host and name are read once
    // and shared by them all.
    qint64 server = -1;
    QString host;
    QString serverName;
    int port = 0;
    while (rows.Next()) {
        if (const qint64 id = rows.Int(6); id != server) {
            server = id;
            host = rows.Text(1);
            port = int(rows.Int(2));
            serverName = rows.Text(3);
        }
        seen.push_back({rows.Text(0), host, port, serverName, rows.Int(4), rows.Int(5)});
    }
    return seen;
}

std::vector<TTrendBucket> TStore::HourOfServers(qint64 hour)
{
    std::vector<TTrendBucket> buckets(mIds.size());
    if (!mDb || mIds.empty())
        return buckets;
    QHash<qint64, size_t> positions;
    for (size_t i = 0; i < mIds.size(); ++i)
        positions.insert(mIds[i], i);
    TStatement read(mDb, "SELECT server, samples, online, psum FROM hourly WHERE hour=?");
    read.Bind(1, hour);
    while (read.Next()) {
        const auto at = positions.constFind(read.Int(0));
        if (at == positions.constEnd())
            continue;
        TTrendBucket& bucket = buckets[at.value()];
        bucket.Start = hour * TServerTrend::HourSeconds;
        bucket.Samples = qint32(read.Int(1));
        bucket.Online = qint32(read.Int(2));
        bucket.Sum = read.Int(3);
    }
    return buckets;
}

qint64 WeekMapFirstHour(qint64 now)
{
    return HourStart(now) / TServerTrend::HourSeconds - (TServerTrend::WeekMapWeeks * 7 * 24 - 1);
}

void TStore::RemovePages(const std::vector<TCycleRecord>& records)
{
    TStatement left(mDb, "SELECT id, page_file, page_hash FROM server WHERE removed IS NOT NULL"
                         " AND page_file IS NOT NULL");
    QList<qint64> done;
    QSet<QString> written;
    for (const TCycleRecord& record : records)
        written.insert(record.PageFile);
    while (left.Next()) {
        done.append(left.Int(0));
        const QString file = left.Text(1);
        // A name that a listed server wrote in this cycle is its page now.
        if (written.contains(file))
            continue;
        // Only a plain file that still holds what was written there: an
        // operator's own file, or a link put in its place, stays.
        const QFileInfo info(file);
        if (info.isSymLink() || !info.isFile())
            continue;
        QFile page(file);
        if (!page.open(QIODevice::ReadOnly))
            continue;
        const QByteArray hash = Sha256(page.readAll());
        page.close();
        if (hash == left.Blob(2))
            QFile::remove(file);
    }
    // Checked once: a page that was not ours then never becomes ours.
    TStatement forget(mDb, "UPDATE server SET page_file=NULL, page_hash=NULL WHERE id=?");
    for (const qint64 id : std::as_const(done))
        forget.Bind(1, id).Run();
}

// The master's registrations: a table apart from the rest of the store,
// created where it is missing, so stores of every version can hold it.
namespace {
const char* const RegisteredTable = "CREATE TABLE IF NOT EXISTS registered(address INTEGER NOT NULL,"
                                    " port INTEGER NOT NULL, heartbeat INTEGER NOT NULL, PRIMARY KEY(address, port))";
} // namespace

std::vector<TRegisteredServer> TStore::ReadRegistered()
{
    std::vector<TRegisteredServer> servers;
    if (!mDb)
        return servers;
    Exec(RegisteredTable);
    TStatement read(mDb, "SELECT address, port, heartbeat FROM registered");
    while (read.Next())
        servers.push_back({quint32(read.Int(0)), quint16(read.Int(1)), read.Int(2)});
    return servers;
}

void TStore::WriteRegistered(const std::vector<TRegisteredServer>& servers)
{
    if (!mDb)
        return;
    Exec("BEGIN IMMEDIATE");
    try {
        Exec(RegisteredTable);
        Exec("DELETE FROM registered");
        TStatement add(mDb, "INSERT OR REPLACE INTO registered VALUES(?, ?, ?)");
        for (const TRegisteredServer& server : servers)
            add.Bind(1, qint64(server.Address)).Bind(2, qint64(server.Port)).Bind(3, server.Heartbeat).Run();
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
