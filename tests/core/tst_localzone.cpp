#include "base/LocalZone.h"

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
#include "tst_localzone.moc"
