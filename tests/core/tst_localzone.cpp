#include "base/LocalZone.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>

// The cached offsets of local time against QDateTime's own conversion, in
// zones with daylight saving, half-hour offsets and none at all.
class TestLocalZone : public QObject
{
    Q_OBJECT

private slots:
    void sameAsLocalTime_data();
    void sameAsLocalTime();
    void pinnedZone();
};

void TestLocalZone::sameAsLocalTime_data()
{
    QTest::addColumn<QByteArray>("zone");

    QTest::newRow("Berlin") << QByteArray("Europe/Berlin");
    QTest::newRow("New York") << QByteArray("America/New_York");
    QTest::newRow("St Johns, half hours") << QByteArray("America/St_Johns");
    QTest::newRow("Lord Howe, half-hour jump") << QByteArray("Australia/Lord_Howe");
    QTest::newRow("Kolkata, no jumps") << QByteArray("Asia/Kolkata");
    QTest::newRow("UTC") << QByteArray("UTC");
}

// Every quarter hour of two years, and the moments just around each jump,
// in order and then back and forth: the offset, the wall-clock reading and
// the local fields are those of QDateTime's local time.
void TestLocalZone::sameAsLocalTime()
{
    QFETCH(QByteArray, zone);
    qputenv("TZ", zone);
    tzset();
    ForgetLocalZone();

    const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 quarter = 15 * 60 * 1000;
    QList<qint64> moments;
    for (qint64 at = start; at < start + 2 * 366 * 24 * 3600 * 1000LL; at += quarter) {
        moments << at;
        const qint64 before = at + quarter - 1;
        if (QDateTime::fromMSecsSinceEpoch(at, Qt::LocalTime).offsetFromUtc() !=
            QDateTime::fromMSecsSinceEpoch(before + 1, Qt::LocalTime).offsetFromUtc())
            moments << before << before + 1 << at + 1;
    }
    for (qsizetype i = moments.size() - 1; i > 0; i -= 97)
        moments << moments.at(i) << moments.at(i / 3);

    int jumps = 0;
    int lastOffset = LocalOffsetSeconds(moments.first());
    for (const qint64 at : std::as_const(moments)) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(at, Qt::LocalTime);
        const int offset = LocalOffsetSeconds(at);
        QCOMPARE(offset, local.offsetFromUtc());
        QCOMPARE(LocalWallMs(at), at + qint64(local.offsetFromUtc()) * 1000);
        const QDateTime fields = LocalFields(at);
        QCOMPARE(fields.date(), local.date());
        QCOMPARE(fields.time(), local.time());
        jumps += offset != lastOffset ? 1 : 0;
        lastOffset = offset;
    }
    // The zones with daylight saving do jump in these two years.
    if (zone != "Asia/Kolkata" && zone != "UTC")
        QVERIFY(jumps >= 4);
}

QTEST_GUILESS_MAIN(TestLocalZone)
// With no TZ, the zone file is named in it, so the C library reads it once;
// an operator's TZ is left alone; a change of the file is told.
void TestLocalZone::pinnedZone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray zoneFile = QFile::encodeName(dir.filePath(QStringLiteral("localtime")));
    const auto copyZone = [&zoneFile](const char* name) {
        QFile::remove(QString::fromLocal8Bit(zoneFile));
        return QFile::copy(QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(name), QString::fromLocal8Bit(zoneFile));
    };
    if (!copyZone("Europe/Berlin"))
        QSKIP("no zone files in /usr/share/zoneinfo");

    qputenv("TZ", "America/New_York");
    QVERIFY(!PinLocalZone(zoneFile.constData()));
    QCOMPARE(qgetenv("TZ"), QByteArray("America/New_York"));

    qunsetenv("TZ");
    QVERIFY(!PinLocalZone(dir.path().toLocal8Bit().constData())); // a folder is no zone
    QVERIFY(qgetenv("TZ").isNull());
    QVERIFY(!PinLocalZone((zoneFile + "-missing").constData()));
    QVERIFY(qgetenv("TZ").isNull());

    QVERIFY(PinLocalZone(zoneFile.constData()));
    QCOMPARE(qgetenv("TZ"), ":" + zoneFile);
    tzset();
    ForgetLocalZone();
    const QDateTime summer(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC);
    QCOMPARE(summer.toLocalTime().offsetFromUtc(), 2 * 3600);
    QVERIFY(!PinnedZoneChanged());

    // Another zone in its place.
    QTest::qWait(10); // a new modification time even on coarse clocks
    QVERIFY(copyZone("Asia/Kolkata"));
    QVERIFY(PinnedZoneChanged());
}

#include "tst_localzone.moc"
