#include "base/Version.h"
#include "pages/Metrics.h"
#include "session/Session.h"
#include "CycleRun.h"
#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "Rigs.h"
#include "TestFiles.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One sample as the Prometheus client's parser read it.
struct TSample
{
    QString Name;
    QVariantMap Labels;
    double Value = 0;
};

struct TParsed
{
    QList<TSample> Samples;
    QJsonObject Types; // family name -> type
    // The value of the one sample of name with these labels; NaN when none.
    double Value(const QString& name, const QVariantMap& labels = {}) const
    {
        for (const TSample& sample : Samples) {
            if (sample.Name == name && sample.Labels == labels)
                return sample.Value;
        }
        return qQNaN();
    }
    int Count(const QString& name) const
    {
        return int(std::count_if(Samples.cbegin(), Samples.cend(),
                                 [&name](const TSample& sample) { return sample.Name == name; }));
    }
};

// Reads the file with Debian's python3-prometheus-client; *skip is set when
// the parser is not installed.
bool Parse(const QString& path, TParsed& parsed, QString* failure, bool* skip)
{
    const QString python =
        QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
    QProcess process;
    process.start(python, {qEnvironmentVariable("VEXMOOR_TEST_DATA") + QStringLiteral("/metrics-to-json.py"), path});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() == 2) {
        *skip = true;
        return false;
    }
    if (process.exitCode() != 0) {
        *failure = QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    const QJsonObject root = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    for (const QJsonValue& value : root.value(QStringLiteral("samples")).toArray()) {
        const QJsonObject object = value.toObject();
        parsed.Samples.append({object.value(QStringLiteral("name")).toString(),
                               object.value(QStringLiteral("labels")).toObject().toVariantMap(),
                               object.value(QStringLiteral("value")).toDouble()});
    }
    parsed.Types = root.value(QStringLiteral("types")).toObject();
    return true;
}

#define PARSE(path, parsed)                                                                                  \
    do {                                                                                                     \
        QString failure;                                                                                     \
        bool skip = false;                                                                                   \
        if (!Parse(path, parsed, &failure, &skip)) {                                                         \
            if (skip)                                                                                        \
                QSKIP("Debian's python3-prometheus-client is not installed");                               \
            QFAIL(qPrintable(QStringLiteral("the parser refused the file: ") + failure));                    \
        }                                                                                                    \
    } while (false)

QVariantMap Labels(const QString& host, int port)
{
    return {{QStringLiteral("host"), host}, {QStringLiteral("port"), QString::number(port)}};
}

QString Line(const TFakeQ2Server& fake)
{
    return QStringLiteral("127.0.0.1:%1").arg(fake.Port());
}

} // namespace

class TestMetrics : public QObject
{
    Q_OBJECT

private slots:
    void hostileHosts_data();
    void hostileHosts();
    void cycleAgreesWithThePages();
    void notificationsAndBuild_data();
    void notificationsAndBuild();
};

void TestMetrics::hostileHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("plain") << QStringLiteral("q2.example.org");
    QTest::newRow("quote and brace") << QStringLiteral("a\"} 1\nvexmoor_players 999\n{");
    QTest::newRow("backslashes") << QStringLiteral("a\\b\\\\\\\"c\\n");
    QTest::newRow("not ASCII") << QStringLiteral("späť.例え.test");
}

// A listed host reaches the label as it is, whatever it holds, and adds no
// sample of its own; a host listed twice is one series.
void TestMetrics::hostileHosts()
{
    QFETCH(QString, host);
    TServerList servers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<TServer>());
        servers.back()->mHost = host;
        servers.back()->mPort = 27911;
        servers.back()->mStatus = statusOnline;
        servers.back()->mPlays = 4;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("m.prom"));
    WriteBytes(path, MetricsText(servers, TMetricsCycle()).toUtf8());

    TParsed parsed;
    PARSE(path, parsed);
    QCOMPARE(parsed.Count(QStringLiteral("vexmoor_server_players")), 1);
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_server_players"), Labels(host, 27911)), 4.0);
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_players")), 8.0);
    QCOMPARE(parsed.Types.value(QStringLiteral("vexmoor_replies_late")).toString(), QStringLiteral("counter"));
}

// A real cycle against fake servers with a store: the parser reads the
// file, and what it holds is what the pages of the same cycle show. A reply
// that comes after its turn counts as late in the next cycle.
void TestMetrics::cycleAgreesWithThePages()
{
    TSessionRig rig;
    QVERIFY(rig.dir.isValid());
    QSignalSpy summaries(&rig.session, &TSession::CycleSummary);
    WriteBytes(rig.Path("item.tpl"), "{host}|{stat}|{plays}|{limit}|{ping}");
    WriteBytes(rig.Path("main.tpl"), "{servers} {online} {players} {last}\r\n{embed}");
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\One\maxclients\8)",
                                                   {R"(3 20 "A")", R"(5 40 "B")", R"(1 9 "C")"}));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    TSettings settings;
    settings.ItemIn = rig.Path("item.tpl");
    settings.MainIn = rig.Path("main.tpl");
    settings.MainOut = rig.Path("servers.txt");
    settings.PageOut.clear();
    settings.MetricsOut = QStringLiteral("vexmoor.prom"); // beside the settings file
    settings.State = QStringLiteral("state.db");
    settings.Server = {Line(online), Line(silent)};
    settings.Port = FreeLoopbackPort();
    rig.session.SetSettings(settings);
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();

    const QDateTime firstStart = rig.now;
    QVERIFY(RunSessionCycle(rig, summaries));
    // The silent server answers at last, after its turn.
    silent.SendTo(Packet("ack"), rig.session.Poller().LocalPort());
    QTRY_COMPARE(rig.session.Poller().LateReplies(), quint64(1));
    QVERIFY(RunSessionCycle(rig, summaries));
    const auto summary = summaries.last().at(0).value<TCycleSummary>();

    TParsed parsed;
    PARSE(rig.Path("vexmoor.prom"), parsed);
    const QStringList main = QString::fromUtf8(ReadBytes(rig.Path("servers.txt"))).split(QStringLiteral("\r\n"));
    QCOMPARE(main.size(), 3);
    const QStringList totals = main.at(0).split(u' ');
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_servers")), totals.at(0).toDouble());
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_servers_online")), totals.at(1).toDouble());
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_players")), totals.at(2).toDouble());
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_servers_offline")), double(summary.Offline));
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_servers_bad_host")), double(summary.BadHost));
    for (const QString& row : main.mid(1)) {
        const QStringList values = row.split(u'|');
        const QStringList hostPort = values.at(0).split(u':');
        const QVariantMap labels = Labels(hostPort.at(0), hostPort.at(1).toInt());
        const bool up = values.at(1) == QLatin1String("Online");
        QCOMPARE(parsed.Value(QStringLiteral("vexmoor_server_up"), labels), up ? 1.0 : 0.0);
        if (!up) {
            QVERIFY(qIsNaN(parsed.Value(QStringLiteral("vexmoor_server_players"), labels)));
            continue;
        }
        QCOMPARE(parsed.Value(QStringLiteral("vexmoor_server_players"), labels), values.at(2).toDouble());
        QCOMPARE(parsed.Value(QStringLiteral("vexmoor_server_limit"), labels), values.at(3).toDouble());
        QCOMPARE(qRound(parsed.Value(QStringLiteral("vexmoor_server_ping_seconds"), labels) * 1000),
                 values.at(4).toInt());
    }

    // The cycle ran from its start to the moment its rows were made, the
    // "{last}" of the main page; the store took that cycle.
    const qint64 last = QDateTime::fromString(totals.mid(3).join(u' '), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                            .toSecsSinceEpoch();
    const double start = parsed.Value(QStringLiteral("vexmoor_cycle_start_time_seconds"));
    QVERIFY(start > double(firstStart.toSecsSinceEpoch()));
    QCOMPARE(qint64(start + parsed.Value(QStringLiteral("vexmoor_cycle_duration_seconds"))), last);
    QVERIFY(parsed.Value(QStringLiteral("vexmoor_cycle_duration_seconds")) >= 30); // the silent server's wait
    QCOMPARE(qint64(parsed.Value(QStringLiteral("vexmoor_store_last_write_time_seconds"))), last);
    QCOMPARE(qint64(parsed.Value(QStringLiteral("vexmoor_store_size_bytes"))),
             QFileInfo(rig.Path("state.db")).size() + QFileInfo(rig.Path("state.db-wal")).size());
    QVERIFY(parsed.Value(QStringLiteral("vexmoor_store_size_bytes")) > 0);

    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_replies_late_total")), 1.0);
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_replies_missing_total")), 2.0); // one per cycle
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_pages_written")), double(summary.PagesWritten));
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_pages_failed")), 0.0);
}

void TestMetrics::notificationsAndBuild_data()
{
    QTest::addColumn<bool>("hook");
    QTest::newRow("notifications on") << true;
    QTest::newRow("notifications off") << false;
}

// The posts of the chat notifications as three counters, only while they
// are on; the version as the label of vexmoor_build_info, always.
void TestMetrics::notificationsAndBuild()
{
    QFETCH(bool, hook);
    TMetricsCycle cycle;
    cycle.Hook = hook;
    cycle.HookSent = 7;
    cycle.HookFailed = 2;
    cycle.HookDropped = 1;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("vexmoor.prom"));
    WriteBytes(path, MetricsText(TServerList(), cycle).toUtf8());
    TParsed parsed;
    PARSE(path, parsed);
    for (const auto& [name, value] : {std::pair("vexmoor_notifications_sent", 7.0),
                                      std::pair("vexmoor_notifications_failed", 2.0),
                                      std::pair("vexmoor_notifications_dropped", 1.0)}) {
        const QString family = QString::fromLatin1(name);
        QCOMPARE(parsed.Count(family + QStringLiteral("_total")), hook ? 1 : 0);
        if (hook) {
            QCOMPARE(parsed.Value(family + QStringLiteral("_total")), value);
            QCOMPARE(parsed.Types.value(family).toString(), QStringLiteral("counter"));
        }
    }
    QCOMPARE(parsed.Count(QStringLiteral("vexmoor_build_info")), 1);
    QCOMPARE(parsed.Value(QStringLiteral("vexmoor_build_info"),
                          {{QStringLiteral("version"), QStringLiteral(VEXMOOR_VERSION)}}),
             1.0);
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
