#include "ui/ResultsModel.h"

#include "base/TextUtil.h"

#include <QBrush>
#include <QColor>
#include <QFileInfo>
#include <QPixmap>

#include "pages/PageSettings.h"
#include "pages/Variables.h"
#include "session/Session.h"

#include <algorithm>
#include <limits>

namespace {

QString Key(const QString& host, qint32 port)
{
    return host + u':' + QString::number(port);
}

QString StatusText(const TResultsRow& row)
{
    switch (row.Status) {
    case statusOnline:
        return QStringLiteral("Online");
    case statusOffline:
        return QStringLiteral("Offline");
    case statusBadHost:
        return QStringLiteral("Bad host");
    case statusNone:
        break;
    }
    return {};
}

// The colours of the starter pages' status badges.
QColor StatusColour(TServerStatus status)
{
    switch (status) {
    case statusOnline:
        return QColor(0x4c, 0xc3, 0x6b);
    case statusOffline:
        return QColor(0xe0, 0x60, 0x5a);
    case statusBadHost:
        return QColor(0xd9, 0xa1, 0x3b);
    case statusNone:
        break;
    }
    return {};
}

// Online first, then offline, bad host, and servers not polled yet.
int StatusOrder(TServerStatus status)
{
    switch (status) {
    case statusOnline:
        return 0;
    case statusOffline:
        return 1;
    case statusBadHost:
        return 2;
    case statusNone:
        break;
    }
    return 3;
}

// Only a code of two letters (or this system's "L1" and "P1") may name a
// flag file: whatever else a database holds never becomes a path.
bool FlagCode(const QString& code)
{
    if (code == u"L1" || code == u"P1")
        return true;
    const auto letter = [](QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return code.size() == 2 && letter(code.at(0)) && letter(code.at(1));
}

// Host first, then the port as a number.
QString AddressSortKey(const TResultsRow& row)
{
    if (!row.AddressKey.isEmpty())
        return row.AddressKey;
    return row.Host + QStringLiteral(":%1").arg(row.Port, 5, 10, QLatin1Char('0'));
}

// The key of a text column: folded once, compared as often as a sort asks.
bool TextBefore(const QString& a, const std::u32string& aFold, const QString& b, const std::u32string& bFold,
                Qt::CaseSensitivity sensitivity)
{
    if (sensitivity == Qt::CaseInsensitive)
        return aFold < bFold;
    return QString::compare(a, b, sensitivity) < 0;
}

// A row's text and its sort key change together; an unchanged text (most
// of them at every turn) is not folded again.
void SetText(QString& text, std::u32string& fold, const QString& value)
{
    if (text == value && fold.size() == size_t(text.size()))
        return;
    text = value;
    fold = SortFold(text);
}

template <typename T>
int Compare(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The Found column: how the server was found, and a mark for the operator
// when no master names a found server now.
QString FoundColumnText(const TServer& server)
{
    if (server.mFound.Origin != TOrigin::Listed && server.mUnlisted)
        return FoundText(server) + QStringLiteral(" (not listed now)");
    return FoundText(server);
}

} // namespace

std::u32string SortFold(const QString& text)
{
    // Each UTF-16 unit folds on its own, a low surrogate together with the
    // high one before it, as the comparison without letter case does; the
    // folds then compare unit by unit and the shorter text first.
    std::u32string fold;
    fold.reserve(size_t(text.size()));
    char32_t last = 0;
    for (const QChar c : text) {
        char32_t ucs4 = c.unicode();
        if (QChar::isLowSurrogate(ucs4) && QChar::isHighSurrogate(last))
            ucs4 = QChar::surrogateToUcs4(char16_t(last), char16_t(ucs4));
        last = c.unicode();
        fold.push_back(QChar::toCaseFolded(ucs4));
    }
    return fold;
}

QString TotalsText(int online, int servers, qint64 players)
{
    return QStringLiteral("%1 of %2 online, %3 players").arg(online).arg(servers).arg(players);
}

TResultsModel::TResultsModel(TSession& session, QObject* parent)
    : QAbstractTableModel(parent), mSession(session)
{
    mFlushTimer.setSingleShot(true);
    mFlushTimer.setInterval(100);
    connect(&mFlushTimer, &QTimer::timeout, this, &TResultsModel::Flush);
    connect(&mSession, &TSession::TurnEnded, this, &TResultsModel::TurnEnded);
    connect(&mSession, &TSession::CycleStarted, this, &TResultsModel::Sync);
    connect(&mSession, &TSession::ServersRead, this, &TResultsModel::SyncStored);
}

int TResultsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mRows.size());
}

int TResultsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColCount;
}

QVariant TResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ColStatus:
        return QStringLiteral("Status");
    case ColFlag:
        return QStringLiteral("Flag");
    case ColName:
        return QStringLiteral("Name");
    case ColAddress:
        return QStringLiteral("Address");
    case ColMap:
        return QStringLiteral("Map");
    case ColPlayers:
        return QStringLiteral("Players");
    case ColPing:
        return QStringLiteral("Ping");
    case ColLastSeen:
        return QStringLiteral("Last seen online");
    case ColFound:
        return QStringLiteral("Found");
    default:
        return {};
    }
}

QVariant TResultsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(mRows.size()))
        return {};
    const TResultsRow& row = mRows[size_t(index.row())];
    const bool online = row.Status == statusOnline;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case ColStatus:
            return StatusText(row);
        case ColFlag:
            // The picture stands for the code; without one the code shows.
            return Flag(row.Code).isNull() ? row.Code : QString();
        case ColName:
            return row.Name;
        case ColAddress:
            return Key(row.Host, row.Port);
        case ColMap:
            return row.Map;
        case ColPlayers:
            return online ? QStringLiteral("%1 / %2").arg(row.Plays).arg(row.Limit) : QString();
        case ColPing:
            return online ? QString::number(row.Ping) : QString();
        case ColLastSeen:
            return row.LastSeen.isValid() ? row.LastSeen.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
        case ColFound:
            return row.Found;
        default:
            return {};
        }
    }
    if (role == SortRole) {
        switch (index.column()) {
        case ColStatus:
            return StatusOrder(row.Status);
        case ColFlag:
            return row.Code;
        case ColName:
            return row.Name;
        case ColAddress:
            return AddressSortKey(row);
        case ColMap:
            return row.Map;
        case ColPlayers:
            return online ? row.Plays : -1;
        case ColPing:
            // Servers without a reading after every reading.
            return online ? qint64(row.Ping) : std::numeric_limits<qint64>::max();
        case ColLastSeen:
            return row.LastSeenMs;
        case ColFound:
            return row.Found;
        default:
            return {};
        }
    }
    if (role == Qt::ForegroundRole && index.column() == ColStatus && row.Status != statusNone)
        return QBrush(StatusColour(row.Status));
    if (role == Qt::DecorationRole && index.column() == ColFlag) {
        const QIcon flag = Flag(row.Code);
        return flag.isNull() ? QVariant() : QVariant(flag);
    }
    if (role == Qt::ToolTipRole && index.column() == ColAddress && !row.Addr.isEmpty())
        return row.Addr;
    if (role == Qt::ToolTipRole && index.column() == ColFlag && !row.Code.isEmpty())
        return row.Code;
    if (role == Qt::ToolTipRole && index.column() == ColFound && !row.Listed.isEmpty())
        return QStringLiteral("Listed at: ") + row.Listed;
    if (role == Qt::TextAlignmentRole
        && (index.column() == ColPlayers || index.column() == ColPing))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QIcon TResultsModel::Flag(const QString& code) const
{
    const QString pattern = mSession.Settings().Codes;
    if (pattern.isEmpty() || !FlagCode(code))
        return {};
    QString path = pattern;
    path.replace(QStringLiteral("{ccode}"), code);
    path.replace(QStringLiteral("{cclow}"), code.toLower());
    const auto found = mFlags.constFind(path);
    if (found != mFlags.cend())
        return *found;
    QIcon icon;
    // Relative to the settings file's folder, as the pages' check takes it.
    const QString file = LocalPathIn(QFileInfo(mSession.SettingsPath()).absolutePath(), path);
    if (SettingFileExists(file)) {
        const QPixmap image(file);
        if (!image.isNull())
            icon = QIcon(image);
    }
    mFlags.insert(path, icon);
    return icon;
}

QString TResultsModel::PageFile(int row) const
{
    // The pattern's {host} is the server's host text, {id} its position.
    TServer server;
    server.mHost = Row(row).Host;
    server.mPort = Row(row).Port;
    return PageFileName(TPageSettings::From(mSession.Settings()), server, row + 1);
}

void TResultsModel::Sync()
{
    // Flag files added since are found from the next cycle on.
    mFlags.clear();
    const TServerList& servers = mSession.Poller().ServerList();
    bool same = servers.size() == mRows.size();
    for (size_t i = 0; same && i < servers.size(); ++i)
        same = servers[i]->mHost == mRows[i].Host && servers[i]->mPort == mRows[i].Port;
    if (same || servers.empty()) {
        // A stopped session keeps the last known rows.
        Flush();
        return;
    }
    QHash<QString, size_t> old;
    for (size_t i = 0; i < mRows.size(); ++i)
        old.insert(Key(mRows[i].Host, mRows[i].Port), i);
    std::vector<TResultsRow> rows(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        const auto found = old.constFind(Key(servers[i]->mHost, servers[i]->mPort));
        if (found != old.cend()) {
            rows[i] = mRows[*found];
        } else {
            rows[i].Host = servers[i]->mHost;
            rows[i].Port = servers[i]->mPort;
            // What is known from before this run shows before its first turn.
            if (mLastSeen) {
                rows[i].LastSeen = mLastSeen(*servers[i], QDateTime());
                rows[i].LastSeenMs = rows[i].LastSeen.isValid() ? rows[i].LastSeen.toMSecsSinceEpoch() : -1;
            }
            rows[i].AddressKey = AddressSortKey(rows[i]);
            rows[i].AddressFold = SortFold(rows[i].AddressKey);
        }
        SetText(rows[i].Found, rows[i].FoundFold, FoundColumnText(*servers[i]));
        rows[i].Listed = ListedText(*servers[i]);
    }
    mFlushTimer.stop();
    mChangedFirst = mChangedLast = -1;
    beginResetModel();
    mRows = std::move(rows);
    endResetModel();
}

void TResultsModel::SyncStored()
{
    Sync();
    const TServerList& servers = mSession.Poller().ServerList();
    if (servers.size() != mRows.size() || mRows.empty())
        return;
    for (size_t i = 0; i < mRows.size(); ++i) {
        TResultsRow& row = mRows[i];
        const QDateTime seen = mSeen.value(Key(row.Host, row.Port));
        const QDateTime before = row.LastSeen;
        row.LastSeen = mLastSeen ? mLastSeen(*servers[i], seen) : seen;
        if (row.LastSeen == before)
            continue;
        row.LastSeenMs = row.LastSeen.isValid() ? row.LastSeen.toMSecsSinceEpoch() : -1;
        MarkChanged(int(i));
    }
}

void TResultsModel::TurnEnded(int index)
{
    const TServerList& servers = mSession.Poller().ServerList();
    if (index < 0 || size_t(index) >= servers.size())
        return;
    const TServer& server = *servers[size_t(index)];
    if (size_t(index) >= mRows.size() || mRows[size_t(index)].Host != server.mHost
        || mRows[size_t(index)].Port != server.mPort)
        Sync();

    TResultsRow& row = mRows[size_t(index)];
    row.Polled = true;
    SetText(row.Found, row.FoundFold, FoundColumnText(server));
    row.Listed = ListedText(server);
    row.Status = server.mStatus;
    row.Addr = server.mAddr;
    SetText(row.Code, row.CodeFold, server.mCode);
    // An answer gives the server's own texts; a server that did not answer
    // keeps the name it had, as the pages do.
    // Shown as the pages show them: no control character, no reordering.
    SetText(row.Name, row.NameFold, ShownServerText(server.mName));
    SetText(row.Map, row.MapFold, ShownServerText(server.mMap));
    row.Plays = server.mPlays;
    row.Limit = server.mLimit;
    row.Ping = server.mPing;
    // The filter looks at names only.
    row.Players.clear();
    for (const TPlayer& player : server.mList)
        row.Players << player.Name;
    const QString key = Key(server.mHost, server.mPort);
    if (server.mStatus == statusOnline)
        mSeen.insert(key, server.mLast);
    row.LastSeen = mLastSeen ? mLastSeen(server, mSeen.value(key)) : mSeen.value(key);
    // Once here: a local time converts through the C library at each call.
    row.LastSeenMs = row.LastSeen.isValid() ? row.LastSeen.toMSecsSinceEpoch() : -1;
    MarkChanged(index);
}

bool TResultsModel::SortsBefore(int column, int left, int right, Qt::CaseSensitivity sensitivity) const
{
    const TResultsRow& a = Row(left);
    const TResultsRow& b = Row(right);
    const bool aOnline = a.Status == statusOnline;
    const bool bOnline = b.Status == statusOnline;
    switch (column) {
    case ColStatus:
        return StatusOrder(a.Status) < StatusOrder(b.Status);
    case ColFlag:
        return TextBefore(a.Code, a.CodeFold, b.Code, b.CodeFold, sensitivity);
    case ColName:
        return TextBefore(a.Name, a.NameFold, b.Name, b.NameFold, sensitivity);
    case ColAddress: {
        // Equal hosts compare by their ports alone; others as the keys do.
        if (a.Host == b.Host)
            return a.Port < b.Port;
        if (!a.AddressKey.isEmpty() && !b.AddressKey.isEmpty())
            return TextBefore(a.AddressKey, a.AddressFold, b.AddressKey, b.AddressFold, sensitivity);
        return QString::compare(AddressSortKey(a), AddressSortKey(b), sensitivity) < 0;
    }
    case ColMap:
        return TextBefore(a.Map, a.MapFold, b.Map, b.MapFold, sensitivity);
    case ColPlayers:
        return Compare(aOnline ? a.Plays : -1, bOnline ? b.Plays : -1) < 0;
    case ColPing: {
        const qint64 none = std::numeric_limits<qint64>::max();
        return Compare(aOnline ? qint64(a.Ping) : none, bOnline ? qint64(b.Ping) : none) < 0;
    }
    case ColLastSeen:
        return a.LastSeenMs < b.LastSeenMs;
    case ColFound:
        return TextBefore(a.Found, a.FoundFold, b.Found, b.FoundFold, sensitivity);
    default:
        return false;
    }
}

void TResultsModel::MarkChanged(int row)
{
    mChangedFirst = mChangedFirst < 0 ? row : std::min(mChangedFirst, row);
    mChangedLast = std::max(mChangedLast, row);
    if (!mFlushTimer.isActive())
        mFlushTimer.start();
}

void TResultsModel::Flush()
{
    mFlushTimer.stop();
    if (mChangedFirst < 0)
        return;
    const int first = mChangedFirst;
    const int last = std::min(mChangedLast, int(mRows.size()) - 1);
    mChangedFirst = mChangedLast = -1;
    if (first <= last)
        emit dataChanged(index(first, 0), index(last, ColCount - 1));
}

TResultsFilter::TResultsFilter(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setSortRole(TResultsModel::SortRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setDynamicSortFilter(true);
}

void TResultsFilter::SetFilterText(const QString& text)
{
    mText = text.trimmed();
    invalidateRowsFilter();
}

bool TResultsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const auto* model = qobject_cast<const TResultsModel*>(sourceModel());
    if (!model || sortRole() != TResultsModel::SortRole || isSortLocaleAware() || left.parent().isValid() ||
        left.column() != right.column())
        return QSortFilterProxyModel::lessThan(left, right);
    return model->SortsBefore(left.column(), left.row(), right.row(), sortCaseSensitivity());
}

bool TResultsFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (mText.isEmpty() || sourceParent.isValid())
        return true;
    const auto* model = qobject_cast<const TResultsModel*>(sourceModel());
    if (!model)
        return true;
    const TResultsRow& row = model->Row(sourceRow);
    if (row.Name.contains(mText, Qt::CaseInsensitive) || row.Map.contains(mText, Qt::CaseInsensitive))
        return true;
    return std::any_of(row.Players.cbegin(), row.Players.cend(),
                       [this](const QString& entry) { return entry.contains(mText, Qt::CaseInsensitive); });
}
