// The store under a year of polls of many servers, with an injected clock.
//
// Simulates N servers (default 1000) polled every 5 minutes for D days
// (default 365) into a fresh store, then reports:
//   - the size of the file (with its write-ahead log) after the year;
//   - the time of one cycle's write, over the last cycles at 5 minutes;
//   - the time to open the store and load the whole list with its history;
//   - the time to draw one 7-day (and one 24-hour) graph of a server.
//
// Samples are kept for 48 hours only: every row older than that is an
// hour's or a day's roll-up. So unless --full is given, the year is polled
// once an hour up to its last 50 hours and every 5 minutes for those; each
// hour and each day still gets its own row, as it would at 5 minutes, and
// the last 48 hours hold every sample. --full polls every 5 minutes from
// the first day (about 105 000 cycles: long).
//
// Build Release for figures that mean something. Not run by ctest.

#include "pages/Graph.h"
#include "poll/Server.h"
#include "session/Store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr qint64 Interval = 300;

// A fixed cast of players per server, so the best players stay bounded as
// on a real server with its regulars.
QString PlayerName(int server, int player)
{
    return QStringLiteral("[clan%1] player%2").arg(server % 37).arg(player);
}

// One cycle's polls: most servers answer with a few players.
void Poll(TServerList& servers, std::vector<TCycleRecord>& records, qint64 now, QRandomGenerator& random)
{
    for (size_t i = 0; i < servers.size(); ++i) {
        TServer& server = *servers[i];
        TCycleRecord& record = records[i];
        record = TCycleRecord();
        TTrendSample& sample = record.Sample;
        sample.Time = now + qint64(i % 200); // turns spread over the cycle
        const bool online = random.bounded(100) < 85;
        sample.Status = online ? statusOnline : statusOffline;
        if (online) {
            sample.Limit = 16;
            sample.Players = int(random.bounded(8));
            sample.Ping = 20 + int(random.bounded(80));
            for (int p = 0; p < sample.Players; ++p) {
                record.Players.append(TPlayer{PlayerName(int(i), int(random.bounded(40))),
                                              qint64(random.bounded(60)), sample.Ping});
            }
            server.mName = QStringLiteral("Server %1 | FFA | q2dm1").arg(i);
            if (sample.Players > 0) {
                if (server.mHist.size() >= HistoryLimit)
                    server.mHist.removeLast();
                server.mHist.insert(0, THistoryEntry{sample.Time, sample.Players});
            }
        }
        server.mLast = QDateTime::fromSecsSinceEpoch(sample.Time);
        server.mTrend.Add(sample);
        record.PageFile = QStringLiteral("/srv/pages/server%1.html").arg(i);
        record.PageHash = QByteArray(32, char(i));
    }
}

// Milliseconds of CPU this process has used: on a machine shared with other
// work the wall-clock time of a write also counts the waits for a core.
double CpuMs()
{
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"), QStringLiteral("servers (1000)"),
                                           QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption daysOption(QStringLiteral("days"), QStringLiteral("days simulated (365)"),
                                        QStringLiteral("D"), QStringLiteral("365"));
    const QCommandLineOption fullOption(QStringLiteral("full"), QStringLiteral("every 5 minutes all year"));
    const QCommandLineOption dirOption(QStringLiteral("dir"), QStringLiteral("folder for the store (a temporary one)"),
                                       QStringLiteral("PATH"));
    const QCommandLineOption reuseOption(QStringLiteral("reuse"),
                                         QStringLiteral("time the load and the graphs on the store --dir holds"));
    parser.addOptions({serversOption, daysOption, fullOption, dirOption, reuseOption});
    parser.process(app);
    const int count = parser.value(serversOption).toInt();
    const int days = parser.value(daysOption).toInt();

    QTemporaryDir temporary;
    const QString folder = parser.isSet(dirOption) ? parser.value(dirOption) : temporary.path();
    const QString path = QDir(folder).filePath(QStringLiteral("bench-store.db"));
    const bool reuse = parser.isSet(reuseOption) && QFileInfo::exists(path);
    if (!reuse)
        QFile::remove(path);

    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(QStringLiteral("q2-%1.example.net:%2").arg(i).arg(27910 + i % 50));
    TServerList servers;
    BuildServerList(lines, servers);
    std::vector<TCycleRecord> records(servers.size());
    QRandomGenerator random(1);

    const qint64 start = 1767225600; // 2026-01-01 00:00 UTC
    const qint64 end = start + qint64(days) * 86400;
    const qint64 dense = parser.isSet(fullOption) ? start : end - 50 * 3600;

    TStore store;
    QString error;
    if (!store.Open(path, &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    store.Load(servers, start);

    QElapsedTimer total;
    total.start();
    std::vector<double> writes, writesCpu;
    qint64 cycles = 0;
    for (qint64 now = start; !reuse && now < end; now += now < dense ? 3600 : Interval) {
        Poll(servers, records, now, random);
        QElapsedTimer timer;
        timer.start();
        const double cpu = CpuMs();
        store.WriteCycle(servers, records, now + 200);
        if (now >= end - 24 * 3600) {
            writes.push_back(timer.nsecsElapsed() / 1e6);
            writesCpu.push_back(CpuMs() - cpu);
        }
        ++cycles;
        if (cycles % 1000 == 0)
            std::fprintf(stderr, "%lld cycles, %.0f s\n", cycles, total.elapsed() / 1000.0);
    }
    store.Close();
    const qint64 bytes = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();

    // Start-up: open and load a fresh list of the same servers.
    std::vector<double> loads, loadsCpu;
    TServerList loaded;
    for (int run = 0; run < 5; ++run) {
        TServerList fresh;
        BuildServerList(lines, fresh);
        QElapsedTimer timer;
        timer.start();
        const double cpu = CpuMs();
        TStore loading;
        if (!loading.Open(path, &error)) {
            std::fprintf(stderr, "cannot open %s again: %s\n", qPrintable(path), qPrintable(error));
            return 1;
        }
        loading.Load(fresh, end);
        loads.push_back(timer.nsecsElapsed() / 1e6);
        loadsCpu.push_back(CpuMs() - cpu);
        if (run == 0 && fresh.front()->mTrend.Hours.size() < 160) {
            std::fprintf(stderr, "the load gave %zu hours, not a week\n", fresh.front()->mTrend.Hours.size());
            return 1;
        }
        loaded = std::move(fresh);
    }

    // One graph of a server with a full week.
    const TServerTrend& trend = loaded.front()->mTrend;
    std::vector<double> weeks, daysGraphs;
    qsizetype length = 0;
    for (int run = 0; run < 2000; ++run) {
        QElapsedTimer timer;
        timer.start();
        length += PlayersGraph(trend, end, TGraphSpan::Week, QStringLiteral("Players on Server 0 in the last 7 days")).size();
        weeks.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        length += PlayersGraph(trend, end, TGraphSpan::Day, QStringLiteral("Players on Server 0 in the last 24 hours")).size();
        daysGraphs.push_back(timer.nsecsElapsed() / 1e6);
    }

    if (reuse)
        std::printf("the store as an earlier run left it: %s\n", qPrintable(path));
    std::printf("servers %d, %d days (%s), %lld cycles in %.0f s\n", count, days,
                parser.isSet(fullOption) ? "every 5 minutes" : "hourly, then every 5 minutes for 50 hours", cycles,
                total.elapsed() / 1000.0);
    std::printf("store file after the year:       %.1f MB (target < 100 MB)\n", bytes / 1e6);
    if (!writes.empty())
        std::printf("write of one cycle (median, max): %.1f ms, %.1f ms wall; %.1f ms CPU median (target <= 50 ms)\n",
                    Median(writes), *std::max_element(writes.begin(), writes.end()), Median(writesCpu));
    std::printf("start-up load of every server:   %.0f ms wall, %.0f ms CPU, median of 5 (target <= 500 ms)\n",
                Median(loads), Median(loadsCpu));
    std::printf("one 7-day graph:                 %.3f ms median (target <= 1 ms); 24-hour graph %.3f ms (%lld chars)\n",
                Median(weeks), Median(daysGraphs), qint64(length / 4000));
    return 0;
}
