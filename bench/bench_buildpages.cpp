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

#include "FakePages.h"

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

using namespace Bench;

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
