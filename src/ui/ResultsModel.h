#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHash>
#include <QIcon>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "poll/Server.h"

#include <functional>
#include <string>
#include <vector>

class TSession;

// One server as the results table shows it: a copy taken when its turn
// ended, so that the reset of the per-cycle fields after the pages are
// written does not empty the table between cycles.
struct TResultsRow
{
    QString Host; // as written in the server line
    qint32 Port = DefaultServerPort;
    QString Addr; // the address of its last turn
    bool Polled = false; // a turn of this server has ended since the start
    TServerStatus Status = statusNone;
    QString Code; // country code
    QString Name;
    QString Map;
    qint32 Plays = 0;
    qint32 Limit = 0;
    qint32 Ping = 0;
    QStringList Players; // names of the players of the last answer
    QDateTime LastSeen;  // last time this server was seen online; invalid: never
    qint64 LastSeenMs = -1; // the same in ms since the epoch, as it sorts; -1: never
    QString AddressKey;     // host, then the port as five digits, as the address sorts
    QString Found;       // how it was found: "listed", "master host:port", "heartbeat"; marked when unlisted
    QString Listed;      // where a found server is listed now (ListedText), its tooltip
    // The texts above as a sort without letter case compares them (SortFold),
    // made when a text changes so that a sort of many rows folds nothing.
    std::u32string CodeFold;
    std::u32string NameFold;
    std::u32string MapFold;
    std::u32string AddressFold; // of AddressKey
    std::u32string FoundFold;
};

// A text folded code point by code point as QString::compare with
// Qt::CaseInsensitive folds it: two folds compare as the texts do.
std::u32string SortFold(const QString& text);

// Every server of the session's running list, one row each, updated as each
// turn ends. A list started anew keeps the rows of the servers it still
// holds, so the table shows the last known outcome until a new one comes.
// Changes are gathered and reported at most every 100 ms, as one range, so
// that a cycle of many servers does not redraw the table at every turn.
class TResultsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum TColumn { ColStatus, ColFlag, ColName, ColAddress, ColMap, ColPlayers, ColPing, ColLastSeen, ColFound, ColCount };
    // The value the columns sort by.
    static constexpr int SortRole = Qt::UserRole;

    explicit TResultsModel(TSession& session, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const TResultsRow& Row(int row) const { return mRows.at(size_t(row)); }
    // Whether row left sorts before row right by the column's SortRole
    // values, compared as the sort proxy compares them, without making the
    // values: a sort of many rows asks this some n log n times.
    bool SortsBefore(int column, int left, int right, Qt::CaseSensitivity sensitivity) const;
    // The file name the Page out pattern gives the server of a row, as it
    // stands in the settings (empty when there is no pattern).
    QString PageFile(int row) const;

    // Where "last seen online" comes from: the one place to point at a
    // stored value. Default: the moment this session last saw the server
    // answer (its time of the answer), forgotten at the program's end.
    using TLastSeenSource = std::function<QDateTime(const TServer& server, const QDateTime& seenNow)>;
    void SetLastSeenSource(TLastSeenSource source) { mLastSeen = std::move(source); }

    // Takes the rows of the session's server list now (a new list) and
    // reports the changes gathered so far at once.
    void Sync();
    void Flush();
    // Sync, and every row's "last seen online" taken again: the servers of
    // a start have just been given what the store kept for them.
    void SyncStored();

private:
    void TurnEnded(int index);
    void MarkChanged(int row);
    QIcon Flag(const QString& code) const;

    TSession& mSession;
    std::vector<TResultsRow> mRows;
    QHash<QString, QDateTime> mSeen; // "host:port" -> last seen online
    TLastSeenSource mLastSeen;
    QTimer mFlushTimer;
    int mChangedFirst = -1;
    int mChangedLast = -1;
    mutable QHash<QString, QIcon> mFlags; // flag file path -> its image (null: no file)
};

// Sorts the rows by the model's sort values and keeps those whose name, map
// or a player's name holds the filter text (letter case aside).
class TResultsFilter : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TResultsFilter(QObject* parent = nullptr);
    void SetFilterText(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString mText;
};

// "5 of 7 online, 15 players"
QString TotalsText(int online, int servers, qint64 players);
