#pragma once

// The servers of bench_buildpages and bench_outputbytes: full replies (32
// players, 25 best players, 15 history entries, a full info string) and a
// month of polls every 5 minutes, each server's its own, the same in every
// run for the same number and moment.

#include "poll/Server.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <iterator>

namespace Bench {

constexpr int PlayersPerServer = 32;
constexpr int TopsPerServer = 25;
constexpr int HistoryPerServer = 15;
constexpr int MostServers = 10000;

const char* const Maps[] = {"q2dm1", "q2dm2", "q2dm3",  "q2dm8", "q2ctf1",  "q2ctf4",
                            "rdm4",  "xdm2",  "city64", "base1", "ztn2dm1", "tltf"};
const char* const Games[] = {"baseq2", "openffa", "opentdm", "osp tourney dm",
                             "action", "lithium", "3zb2",    "rocketarena"};
const char* const Codes[] = {"DE", "US", "SE", "FI", "PL", "NL", "RU", "GB", "", "P1"};
const char* const Clans[] = {"", "", "[RA]", "-=Q=-", "{DM}", "~>", "xX", "<rail>&"};
const char* const Names[] = {"Rocket", "Grunt",    "Major",    "Cypher",  "Slash",   "Nightops",
                             "Viper",  "Stiletto", "Claymore", "Jezebel", "Brianna", "Rampage"};

// Everything one server reports in a cycle, made once and copied in before
// every run.
struct TFakeReply
{
    QString mName, mMap, mGame, mVers, mAddr, mRun, mCode, mAdmin, mMail, mSite;
    qint32 mPlays = 0, mLimit = 0, mTime = 0, mFlag = 0, mPing = 0;
    bool mCheat = false;
    TServerStatus mStatus = statusNone;
    QList<TPlayer> mList, mTops;
    QList<THistoryEntry> mHist;
    QList<QPair<QString, QString>> mInfo;
    TServerTrend mTrend;
};

inline TPlayer PlayerEntry(int server, int player, int salt)
{
    const int score = (server * 7 + player * 13 + salt * 5) % 90 - 5;
    const int ping = 15 + (server * 3 + player * 11 + salt) % 240;
    return TPlayer{QStringLiteral("%1%2%3")
                       .arg(QLatin1String(Clans[(server + player) % std::size(Clans)]),
                            QLatin1String(Names[(player + salt) % std::size(Names)]))
                       .arg(player),
                   score, ping};
}

inline TFakeReply MakeReply(int i, const QDateTime& start)
{
    TFakeReply r;
    r.mName = QStringLiteral("Vexmoor test server #%1 - %2 & friends")
                  .arg(i + 1)
                  .arg(QLatin1String(Maps[i % std::size(Maps)]));
    r.mMap = QLatin1String(Maps[i % std::size(Maps)]);
    r.mGame = QLatin1String(Games[i % std::size(Games)]);
    r.mVers = QStringLiteral("q2pro r%1~5a1b2c3 Nov 1 2023 Linux x86_64").arg(1800 + i % 300);
    r.mAddr = QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
    r.mRun = QStringLiteral("%1 days, %2:%3")
                 .arg(i % 40)
                 .arg(i % 24, 2, 10, QLatin1Char('0'))
                 .arg(i % 60, 2, 10, QLatin1Char('0'));
    r.mCode = QLatin1String(Codes[i % std::size(Codes)]);
    r.mAdmin = QStringLiteral("Admin <%1>").arg(i);
    r.mMail = QStringLiteral("admin%1@example.net").arg(i);
    r.mSite = QStringLiteral("https://q2.example.net/servers?id=%1&view=full").arg(i);
    r.mLimit = 32;
    r.mPlays = PlayersPerServer;
    r.mTime = 20;
    r.mFlag = 16 + 256 + 1024 * (i % 4);
    r.mPing = 20 + i % 180;
    r.mCheat = i % 17 == 0;
    r.mStatus = i % 29 == 5 ? statusOffline : statusOnline;
    for (int p = 0; p < PlayersPerServer; ++p)
        r.mList << PlayerEntry(i, p, 0);
    for (int p = 0; p < TopsPerServer; ++p)
        r.mTops << PlayerEntry(i, p, 3);
    for (int h = 0; h < HistoryPerServer; ++h)
        r.mHist << THistoryEntry{start.addSecs(-300 * h).toSecsSinceEpoch(), (i + h) % 33};
    // A full info string, as a q2pro server sends it.
    r.mInfo = {{"hostname", r.mName},   {"mapname", r.mMap},       {"gamename", r.mGame},
               {"version", r.mVers},    {"maxclients", "32"},      {"timelimit", "20"},
               {"fraglimit", "50"},     {"dmflags", QString::number(r.mFlag)},
               {"cheats", r.mCheat ? "1" : "0"}, {"deathmatch", "1"}, {"needpass", QString::number(i % 5 == 0)},
               {"maxspectators", "4"},  {"protocol", "34"},        {"uptime", r.mRun},
               {"admin", r.mAdmin},     {"email", r.mMail},        {"website", r.mSite},
               {"game", r.mGame},       {"gamedate", "Nov  1 2023"}, {"Location", "Frankfurt, DE"}};
    // A month of polls every 5 minutes, kept as the trend keeps them.
    const qint64 now = start.toSecsSinceEpoch();
    for (qint64 time = now - 30 * 86400 + 300; time <= now; time += 300) {
        TTrendSample sample;
        sample.Time = time;
        sample.Status = (time / 300 + i) % 50 == 0 ? statusOffline : statusOnline;
        sample.Players = sample.Online() ? int((time / 3600 + i) % 33) : 0;
        sample.Limit = sample.Online() ? 32 : 0;
        sample.Ping = 40;
        r.mTrend.Add(sample);
        if (time > now - 28 * 86400) {
            TWeekCell& cell = r.mTrend.Week[size_t(WeekCell(time, 0))];
            ++cell.Samples;
            cell.Online += sample.Online() ? 1 : 0;
            cell.Sum += sample.Players;
        }
    }
    for (int m = 0; m < TServerTrend::MapChanges; ++m)
        r.mTrend.Maps.push_back({now - 1800 * (m + 1), QLatin1String(Maps[(i + m) % std::size(Maps)]), m % 33});
    return r;
}

// Puts a reply into a server as the poll cycle would have left it; run
// shifts its ping, so that every build's pages differ from the last ones as
// a real cycle's do, and every row replaces all its pages (left the same,
// a page is only read back, and how many stay the same would depend on the
// second the build starts in).
inline void Apply(const TFakeReply& r, TServer& s, int run)
{
    s.mName = r.mName;
    s.mMap = r.mMap;
    s.mGame = r.mGame;
    s.mVers = r.mVers;
    s.mAddr = r.mAddr;
    s.mRun = r.mRun;
    s.mCode = r.mCode;
    s.mAdmin = r.mAdmin;
    s.mMail = r.mMail;
    s.mSite = r.mSite;
    s.mPlays = r.mPlays;
    s.mLimit = r.mLimit;
    s.mTime = r.mTime;
    s.mFlag = r.mFlag;
    s.mPing = r.mPing + run % 2;
    s.mPong = s.mPing + 1;
    s.mCheat = r.mCheat;
    s.mStatus = r.mStatus;
    s.mStage = stageDone;
    s.mList = r.mList;
    s.mTops = r.mTops;
    s.mHist = r.mHist;
    // Make the lists the server's own, as entries added one by one would be,
    // so the copying is not charged to the generation.
    s.mList.detach();
    s.mTops.detach();
    s.mHist.detach();
    s.mInfo = r.mInfo;
    s.mTrend = r.mTrend;
}

} // namespace Bench
