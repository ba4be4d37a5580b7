#include "poll/Server.h"
#include "poll/Trend.h"

#include <QtTest>

#include <deque>
#include <utility>

// A server's trend over months of polls: the graphs' queues keep exactly
// the polls, hours and days they show, oldest first, and their room stays
// near what they hold however long the program runs.
class TestTrend : public QObject
{
    Q_OBJECT

private slots:
    void monthsOfPolls_data();
    void monthsOfPolls();
    void queueKeepsOrder();
};

void TestTrend::monthsOfPolls_data()
{
    QTest::addColumn<int>("intervalMinutes");
    QTest::addColumn<int>("days");
    QTest::newRow("every 5 minutes, 40 days") << 5 << 40;
    QTest::newRow("every minute, 9 days") << 1 << 9;
    QTest::newRow("every 7 minutes, 3 days") << 7 << 3;
}

void TestTrend::monthsOfPolls()
{
    QFETCH(int, intervalMinutes);
    QFETCH(int, days);
    TServerTrend trend;
    const qint64 start = 1798761600; // 2027-01-01 00:00 UTC
    const qint64 step = qint64(intervalMinutes) * 60;
    qint64 time = start;
    for (; time < start + qint64(days) * 86400; time += step) {
        TTrendSample sample;
        sample.Time = time;
        sample.Players = int((time / step) % 7);
        sample.Status = (time / step) % 5 == 0 ? statusOffline : statusOnline;
        trend.Add(sample);
    }
    const qint64 last = time - step;
    // The last day of polls, in order, and nothing older.
    QVERIFY(!trend.Recent.empty());
    QCOMPARE(trend.Recent.back().Time, last);
    QVERIFY(trend.Recent.front().Time >= last - TServerTrend::RecentSeconds);
    QVERIFY(trend.Recent.front().Time - step < last - TServerTrend::RecentSeconds || trend.Recent.front().Time == start);
    for (size_t i = 1; i < trend.Recent.size(); ++i)
        QCOMPARE(trend.Recent[i].Time - trend.Recent[i - 1].Time, step);
    for (size_t i = 1; i < trend.Hours.size(); ++i)
        QCOMPARE(trend.Hours[i].Start - trend.Hours[i - 1].Start, TServerTrend::HourSeconds);
    QCOMPARE(trend.Hours.back().Start, HourStart(last));
    QCOMPARE(trend.Days.back().Start, DayStart(last));
    QVERIFY(trend.Days.size() <= size_t(TServerTrend::MonthDays));
    // The room: never far beyond what is held (items taken from the front
    // included), where doubling vectors held up to 3.5 times.
    for (const auto& [held, room] : {std::pair{trend.Recent.size(), trend.Recent.capacity()},
                                     std::pair{trend.Hours.size(), trend.Hours.capacity()}}) {
        QVERIFY2(double(room) <= 1.6 * double(held) + 8, qPrintable(QStringLiteral("%1 of %2").arg(held).arg(room)));
    }
}

void TestTrend::queueKeepsOrder()
{
    // Pushes and pops in every mix: the queue reads as a plain list would.
    TTrendQueue<TTrendSample> queue;
    std::deque<qint64> model;
    quint32 state = 12345;
    qint64 next = 0;
    for (int round = 0; round < 20000; ++round) {
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 3 != 0 || model.empty()) {
            TTrendSample sample;
            sample.Time = next++;
            queue.push_back(sample);
            model.push_back(sample.Time);
        } else {
            queue.pop_front();
            model.pop_front();
        }
        QCOMPARE(queue.size(), model.size());
        if (!model.empty()) {
            QCOMPARE(queue.front().Time, model.front());
            QCOMPARE(queue.back().Time, model.back());
        }
    }
    size_t i = 0;
    for (const TTrendSample& sample : queue)
        QCOMPARE(sample.Time, model[i++]);
}

QTEST_GUILESS_MAIN(TestTrend)
#include "tst_trend.moc"
