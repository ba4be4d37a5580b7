#include "base/LocalZone.h"
#include "base/Settings.h"
#include "pages/JsonFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

// Page generation for a large server list with the starter templates: every
// server has a full reply (32 players), 25 top players and 15 history entries.
// A generation empties mList and resets the reply fields, so each measured run
// gets freshly filled servers; the filling is left out of the measurement.
//
// Run as is, every row is measured 15 times and the median is reported
// (pass -median N to change that), and apart from it the first build, which
// creates every page and is the only one that looks for leftovers of
// earlier runs. Each row writes into a folder of its own, so its first build
// is a program's first cycle in a fresh folder. Targets: 1000 servers under
// 200 ms, and 2000 servers under 2.2 times the time of 1000; the first
// builds are to grow in step with the number of servers as well. The pages
// go to a folder under TMPDIR: pointing it at a memory file system
// (TMPDIR=/dev/shm) leaves the disk out and shows the generation's own
// cost. On a busy machine the ratio of the drawings is best counted in
// instructions, one row at a time, only the builds instrumented:
//   valgrind --tool=callgrind --instr-atstart=no bench_buildpages
//       "buildPages:1000 servers, when to play" -median 1

namespace {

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

TPlayer PlayerEntry(int server, int player, int salt)
{
    const int score = (server * 7 + player * 13 + salt * 5) % 90 - 5;
    const int ping = 15 + (server * 3 + player * 11 + salt) % 240;
    return TPlayer{QStringLiteral("%1%2%3")
                       .arg(QLatin1String(Clans[(server + player) % std::size(Clans)]),
                            QLatin1String(Names[(player + salt) % std::size(Names)]))
                       .arg(player),
                   score, ping};
}

TFakeReply MakeReply(int i, const QDateTime& start)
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
void Apply(const TFakeReply& r, TServer& s, int run)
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

qint64 Median(std::vector<qint64> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

class BenchBuildPages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void buildPages_data();
    void buildPages();

private:
    QTemporaryDir mDir;
    QString mOldDir;
    int mCount = 0; // the row whose folder is the current one
    int mBuilds = 0; // the builds so far: each answers with other pings
    TPageSettings mSettings;
    QDateTime mStart;
    std::vector<TFakeReply> mReplies; // made as the rows need them: a single row runs quickly
    TServerList mServers;
    // server count * 2 + 1 with the when-to-play drawings: run times in ns
    std::map<int, std::vector<qint64>> mSamples;
};

void BenchBuildPages::initTestCase()
{
    QVERIFY(mDir.isValid());
    mOldDir = QDir::currentPath();
    mSettings = TPageSettings::From(TSettings());
    mStart = QDateTime::currentDateTime();
}

void BenchBuildPages::cleanupTestCase()
{
    QDir::setCurrent(mOldDir);
    if (mSamples.empty())
        return;
    std::map<int, qint64> firsts;
    for (auto& [key, samples] : mSamples) {
        // QtTest calls a benchmark once more than asked, first, to warm up;
        // that call creates the files the later ones replace and is the only
        // one that looks for leftovers, so it is reported on its own.
        firsts[key] = samples.front();
        if (samples.size() > 1)
            samples.erase(samples.begin());
        qInfo("%d servers%s: first build %.1f ms, then median %.1f ms of %zu runs", key / 2,
              key % 2 ? " with the when-to-play drawings" : "", firsts[key] / 1e6, Median(samples) / 1e6,
              samples.size());
    }
    const auto median = [this](int count, bool drawings) { return Median(mSamples[count * 2 + drawings]) / 1e6; };
    if (mSamples.count(2000) && mSamples.count(4000)) {
        const double t1000 = median(1000, false);
        const double t2000 = median(2000, false);
        qInfo("1000 servers: %.1f ms (target under 200 ms)%s", t1000, t1000 < 200 ? "" : " MISSED");
        qInfo("2000 servers: %.2f times 1000 (target under 2.2)%s", t2000 / t1000,
              t2000 < 2.2 * t1000 ? "" : " MISSED");
    }
    for (const int count : {1000, 2000, 4000, MostServers}) {
        if (mSamples.count(count * 2) && mSamples.count(count * 2 + 1)) {
            const double ratio = median(count, true) / median(count, false);
            qInfo("%d servers: %.1f ms with the when-to-play drawings, %.1f ms without: %.2f times (target at "
                  "most 1.5)%s",
                  count, median(count, true), median(count, false), ratio, ratio <= 1.5 ? "" : " MISSED");
        }
    }
    if (firsts.count(2000)) {
        for (const auto& [key, first] : firsts) {
            if (key % 2 == 0 && key > 2000)
                qInfo("first build of %d servers: %.2f times 1000", key / 2, double(first) / double(firsts[2000]));
        }
    }
}

void BenchBuildPages::buildPages_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("drawings"); // the when-to-play placeholders left in the templates
    for (const int count : {1000, 2000, 4000, MostServers}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 servers").arg(count))) << count << false;
        QTest::newRow(qPrintable(QStringLiteral("%1 servers, when to play").arg(count))) << count << true;
    }
}

void BenchBuildPages::buildPages()
{
    QFETCH(int, count);
    QFETCH(bool, drawings);

    // A fresh folder for the row's first build, with the starter templates:
    // they and the output names are relative and resolve there.
    if (mCount != count) {
        mCount = count;
        const QString folder = mDir.filePath(QString::number(count));
        const QDir examples(QStringLiteral(VEXMOOR_EXAMPLES));
        QVERIFY(QDir(folder).mkpath(QStringLiteral("flags")));
        QVERIFY(QDir(folder).mkpath(QStringLiteral("maps")));
        for (const char* name :
             {"item.html", "main.html", "page.html", "style.css", "servers.js", "flags/unknown.png", "maps/unknown.png"})
            QVERIFY2(QFile::copy(examples.filePath(QLatin1String(name)), QDir(folder).filePath(QLatin1String(name))),
                     name);
        QVERIFY(QDir::setCurrent(folder));
    }
    // The templates with or without the when-to-play placeholders.
    const QDir examples(QStringLiteral(VEXMOOR_EXAMPLES));
    for (const char* name : {"item.html", "main.html", "page.html"}) {
        QFile file(examples.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        if (!drawings) {
            for (const char* placeholder : {"{line24h}", "{weekmap}", "{graph30d}", "{maphist}", "{rules}",
                                            "{needpass}", "{weekmapall}", "{graph30dall}"})
                text.remove(QLatin1String(placeholder));
        }
        QFile out(QString::fromLatin1(name));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text.toUtf8());
    }

    // Fresh servers for this run, outside the measurement.
    while (int(mReplies.size()) < count)
        mReplies.push_back(MakeReply(int(mReplies.size()), mStart));
    FreeServerList(mServers);
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<TServer>();
        server->mHost = QStringLiteral("Q2-%1.example.net").arg(i + 1, 4, 10, QLatin1Char('0'));
        server->mPort = i % 3 == 0 ? DefaultServerPort : DefaultServerPort + 1 + i % 7;
        server->mLast = QDateTime::currentDateTime();
        Apply(mReplies[i], *server, mBuilds);
        mServers.push_back(std::move(server));
    }
    const QString firstPage = QStringLiteral("q2-0001.example.net.html");
    QFile::remove(mSettings.MainOut);
    QFile::remove(firstPage);

    if (drawings && mSamples[count * 2 + 1].empty()) {
        // The feed of these servers, for its size per server.
        QElapsedTimer feedTimer;
        feedTimer.start();
        const QByteArray feed = JsonFeedBytes(mSettings, mServers, QDateTime::currentDateTime(),
                                              QStringLiteral("servers-series"));
        qInfo("%d servers: servers.json %lld bytes, %.0f bytes per server (target at most 3072), made in %.1f ms",
              count, qlonglong(feed.size()), double(feed.size()) / count, feedTimer.nsecsElapsed() / 1e6);
    }

    ++mBuilds;
    const auto now = [] { return QDateTime::currentDateTime(); };
    QElapsedTimer timer;
    QBENCHMARK_ONCE
    {
        timer.start();
        CALLGRIND_START_INSTRUMENTATION;
        BuildPages(mSettings, mServers, now);
        CALLGRIND_STOP_INSTRUMENTATION;
        mSamples[count * 2 + drawings].push_back(timer.nsecsElapsed());
    }

    // A run that wrote nothing would measure nothing.
    QVERIFY(QFile::exists(mSettings.MainOut));
    QVERIFY(QFile::exists(firstPage));
    QVERIFY(mServers.front()->mList.isEmpty());
}

int main(int argc, char* argv[])
{
    // As the program does at its start: the C library then reads the zone
    // file once, not at every conversion of a moment to local time.
    PinLocalZone();
    QCoreApplication app(argc, argv);
    BenchBuildPages bench;
    QStringList args = app.arguments();
    if (!args.contains(QStringLiteral("-median")))
        args << QStringLiteral("-median") << QStringLiteral("15");
    return QTest::qExec(&bench, args);
}

#include "bench_buildpages.moc"
