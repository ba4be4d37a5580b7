#pragma once

#include <QBitArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "poll/PlayerEntry.h"
#include "poll/Trend.h"

#include <memory>
#include <algorithm>
#include <vector>

// Where a server's turn in the current cycle stands.
enum TServerStage : quint8 { stageNone = 0, stageAck = 1, stagePrint = 2, stageDone = 3 };

// The outcome of a server's turn in the current cycle.
enum TServerStatus : quint8 { statusNone = 0, statusOnline = 1, statusOffline = 2, statusBadHost = 3 };

// A monotonic stopwatch read in whole milliseconds.
class TStopwatch
{
public:
    void Start()
    {
        mTimer.start();
        mStopped = -1;
    }
    // agoNs: how long before now the stopwatch is to count as stopped (a
    // reply that waited in the socket's queue); never before its start.
    void Stop(qint64 agoNs = 0)
    {
        if (mStopped >= 0)
            return;
        if (!mTimer.isValid()) {
            mStopped = 0;
            return;
        }
        const qint64 ran = mTimer.nsecsElapsed();
        mStopped = (ran - std::clamp<qint64>(agoNs, 0, ran)) / 1000000;
    }
    qint64 ElapsedMs() const
    {
        if (mStopped >= 0)
            return mStopped;
        return mTimer.isValid() ? mTimer.elapsed() : 0;
    }

private:
    QElapsedTimer mTimer;
    qint64 mStopped = 0;
};

// How a server's replies are read (the setting "Charset").
enum TReplyCharset : quint8
{
    charsetWindows1252 = 0, // the Western Windows code page, byte by byte
    charsetGame = 1,        // the game's console font; UTF-8 when the reply is UTF-8
};

// A poll that found players on the server: when it answered (seconds since
// the epoch, UTC) and how many played. The pages and feeds make the text.
struct THistoryEntry
{
    qint64 Time = 0;
    qint32 Players = 0;

    bool operator==(const THistoryEntry&) const = default;
};

// History entries a server keeps, newest first.
constexpr qsizetype HistoryLimit = 15;

// How a server came into the list.
enum class TOrigin : quint8
{
    Listed,    // a line of the server list
    Master,    // named by a master server that was asked
    Heartbeat, // registered with this program as a master
};

// How a server was found, and from which master.
struct TFoundBy
{
    TOrigin Origin = TOrigin::Listed;
    QString Master; // the master's host:port when Origin is Master; else empty

    bool operator==(const TFoundBy&) const = default;
};

// How a server was found, as the pages show it: "listed", "master
// host:port" or "heartbeat".
QString FoundText(const TFoundBy& found);

// One place a found server is listed at: a master that named it in its
// last answer, or this program's own list of servers that sent heartbeats.
struct TListing
{
    QString Master;       // the master's host:port; empty for a heartbeat
    qint64 Heartbeat = 0; // for a heartbeat: when the last one came, seconds since the epoch

    bool operator==(const TListing&) const = default;
};

// One polled server: data only, the poll cycle and the page generator act on it.
class TServer
{
public:
    QString mHost;  // host text of the memo line, as written, without the port
    QString mAddr;  // IPv4 address of this cycle; empty until the turn starts
    QString mName;  // "hostname" / "name"
    // The characters of mName that the game draws in its second colour (sent
    // with the high bit set); empty when the reply was not read as the game's.
    QBitArray mNameHigh;
    QString mVers;  // "version"
    QString mMap;   // "mapname" / "map"
    QString mAdmin; // "admin"
    QString mMail;  // "email" / "mail"
    QString mSite;  // "website" / "site" / "http" / "www" / "webpage" / "homepage"
    QString mGame;  // "gamename"
    QString mCode;  // country code, "L1" loopback, "P1" private
    QString mRun;   // "uptime"
    qint32 mPort = 27910;
    qint32 mPlays = 0;
    qint32 mLimit = 0; // "maxclients"
    qint32 mTime = 0;  // "timelimit"
    qint32 mPing = 0;  // ms, from just after the ping was sent
    qint32 mPong = 0;  // ms, from just before the ping was sent
    qint32 mFlag = 0;  // "dmflags"
    QList<TPlayer> mList;       // the players of the last reply, in the order sent
    QList<TPlayer> mTops;       // each player's best since the start (by Rank), by name
    QList<THistoryEntry> mHist; // newest first, at most HistoryLimit
    // Every key and value of the last reply's info string, in the order sent.
    QList<QPair<QString, QString>> mInfo;
    // The characters in the second colour of the last reply's player names,
    // by the name as shown; only names that have any.
    QHash<QString, QBitArray> mPlayersHigh;
    TServerStage mStage = stageNone;
    TServerStatus mStatus = statusNone;
    bool mCheat = false;
    TReplyCharset mCharset = charsetWindows1252; // how the next reply is read
    TStopwatch mTimeOne; // started right after the ping is handed to the socket
    TStopwatch mTimeTwo; // started right before the ping is handed to the socket
    QDateTime mLast;     // last stage change of this server's turn
    TServerTrend mTrend; // its polls for the graphs and the "seen" times; kept from cycle to cycle
    TFoundBy mFound;     // kept from cycle to cycle
    // Where a found server is listed now, first naming first; set by each
    // merge of the found servers, empty for a server of the operator's list.
    QList<TListing> mListings;
    // A found server that no master names now and no heartbeat keeps, kept
    // in the list only because it answered lately.
    bool mUnlisted = false;
};

// The servers in memo order; a server's position plus one is its id in the pages.
using TServerList = std::vector<std::unique_ptr<TServer>>;

// The standard Quake II server port.
constexpr qint32 DefaultServerPort = 27910;

// A server line that gives no server, and why ("no host before the colon").
struct TDroppedLine
{
    QString Line;
    QString Reason;

    bool operator==(const TDroppedLine&) const = default;
};

// Appends one server for every usable line: comments ("#" first), empty
// lines, bad ports, empty hosts and repeats are left out. Every line left
// out but a comment or an empty one goes into *dropped with its reason.
void BuildServerList(const QStringList& lines, TServerList& list, QList<TDroppedLine>* dropped = nullptr);

// A usable server line: the server it names, before a TServer is made.
struct TListedServer
{
    QString Host;
    qint32 Port = DefaultServerPort;
};
// BuildServerList in two steps: the lines read and checked against each
// other and the servers of list (cheap), then the servers made (about as
// costly as a server's size, so a list of thousands is made where a stall
// does not matter).
std::vector<TListedServer> ListServerLines(const QStringList& lines, const TServerList& list,
                                           QList<TDroppedLine>* dropped = nullptr);
// Appends a server for each entry and empties listed.
void MakeServerList(std::vector<TListedServer>& listed, TServerList& list);

// "\"a:0\" (port \"0\" is not a number from 1 to 65535)", the lines joined by "; ".
QString DroppedLinesText(const QList<TDroppedLine>& dropped);

// Frees every server and leaves the list empty.
void FreeServerList(TServerList& list);

// FoundText of the server's mFound.
QString FoundText(const TServer& server);

// Where a found server is listed, as the pages show it: "master a:27900,
// heartbeat 2027-01-04 14:00:00 UTC", or "named by no master now" for an
// unlisted one; empty for a server of the operator's list.
QString ListedText(const TServer& server);

// Empties the fields that belong to one cycle once its pages are written;
// host, port, name, contacts, country, mLast, top players and history stay;
// the info keys of the reply go with the rest of the reply.
void ResetCycleFields(TServer& server);

// How the servers of a cycle ended: all of them, those that answered (and
// the players on them), those that did not, the hosts without an address.
struct TServerCounts
{
    int Servers = 0;
    int Online = 0;
    int Offline = 0;
    int BadHost = 0;
    qint64 Players = 0; // on the servers that answered
};
// Read before the pages are built, which resets the per-cycle fields.
TServerCounts CountServers(const TServerList& servers);
