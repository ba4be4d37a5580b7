#include "base/TextUtil.h"
#include "ui/LogForm.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

#include "FindControl.h"

namespace {

QLabel* LogLabel(const TLogForm& log)
{
    return FindControl<QLabel>(log, "LogLabel");
}
QPlainTextEdit* LogMemo(const TLogForm& log)
{
    return FindControl<QPlainTextEdit>(log, "LogMemo");
}
QPushButton* ClearButton(const TLogForm& log)
{
    return FindControl<QPushButton>(log, "ClearButton");
}

} // namespace

class TestLogForm : public QObject
{
    Q_OBJECT

private slots:
    void entries_data();
    void entries();
    void clear();
    void scrolledToNewest();
    void closeOnlyHides();
    void window();

private:
    // Every reading of the clock moves it on by 1001 ms; the first crosses
    // midnight of a new year on the second reading.
    static std::function<QDateTime()> SteppingClock();
};

std::function<QDateTime()> TestLogForm::SteppingClock()
{
    // The time is held by a shared_ptr because std::function copies what it wraps; this way all
    // copies of the clock step the same time.
    auto now = std::make_shared<QDateTime>(QDate(2024, 12, 31), QTime(23, 59, 59, 999));
    return [now] {
        // The value from before the step is returned, so the first reading is 23:59:59.999 and the
        // second, 1001 ms later, is 00:00:01.000 on the next day.
        const QDateTime moment = *now;
        *now = now->addMSecs(1001);
        return moment;
    };
}

void TestLogForm::entries_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("text"); // @0, @1, ... stand for the bracketed stamps
    QTest::addColumn<int>("lines");

    QTest::newRow("first entry") << QStringList{"hello"} << "@0hello" << 1;
    QTest::newRow("empty message") << QStringList{""} << "@0" << 1;
    QTest::newRow("two entries") << QStringList{"General error: x", "b"} << "@0General error: x\r\n@1b" << 2;
    QTest::newRow("CR LF in message") << QStringList{"a\r\nb"} << "@0a\r\nb" << 2;
    QTest::newRow("LF in message") << QStringList{"a\nb", "c"} << "@0a\r\nb\r\n@1c" << 3;
    QTest::newRow("lone CR in message") << QStringList{"a\rb"} << "@0a\r\nb" << 2;
    QTest::newRow("empty line in message") << QStringList{"a\n\nb"} << "@0a\r\n\r\nb" << 3;
    // However many breaks end a message, none is kept: "b\n\n" is logged as "b", and the break
    // between two entries comes from the log itself.
    QTest::newRow("trailing breaks of a message") << QStringList{"a\r\n", "b\n\n"} << "@0a\r\n@1b" << 2;
    // With its only break dropped, this message leaves an entry that is just the stamp, the same
    // as an empty message.
    QTest::newRow("only a line break") << QStringList{"\r\n", "x"} << "@0\r\n@1x" << 2;
    QTest::newRow("blanks and no-break space kept")
        << QStringList{QString::fromUtf8(" a\xC2\xA0\tb ")} << QString::fromUtf8("@0 a\xC2\xA0\tb ") << 1;
}

void TestLogForm::entries()
{
    QFETCH(QStringList, messages);
    QFETCH(QString, text);
    QFETCH(int, lines);

    // There are two stamps, so a row can use no more than two messages.
    const QStringList stamps{"[2024-12-31 23:59:59.999] ", "[2025-01-01 00:00:01.000] "};
    for (int i = 0; i < stamps.size(); ++i)
        text.replace(QStringLiteral("@%1").arg(i), stamps.at(i));

    TLogForm log;
    log.SetClock(SteppingClock());
    QSignalSpy counts(&log, &TLogForm::LineCountChanged);
    for (const QString& message : messages)
        log.LogLine(message);

    QCOMPARE(log.Text(), text);
    QCOMPARE(log.LineCount(), lines);
    QCOMPARE(MemoLines(log.Text()).size(), lines);
    QCOMPARE(LogMemo(log)->document()->blockCount(), lines); // no empty line shown at the end
    // One signal for each message, not for each line: "a\nb" followed by "c" gives two signals,
    // the second carrying 3.
    QCOMPARE(counts.size(), messages.size());
    QCOMPARE(counts.last().at(0).toInt(), lines);
}

void TestLogForm::clear()
{
    TLogForm log;
    log.SetClock(SteppingClock());
    QSignalSpy counts(&log, &TLogForm::LineCountChanged);
    log.LogLine("a");
    log.LogLine("b\nc");
    QCOMPARE(counts.last().at(0).toInt(), 3);

    ClearButton(log)->click();
    QCOMPARE(log.Text(), QString());
    QCOMPARE(log.LineCount(), 0);
    // Two entries and one clear make three signals; the clear reports its 0 like any other change.
    QCOMPARE(counts.size(), 3);
    QCOMPARE(counts.last().at(0).toInt(), 0);

    log.LogLine("d");
    // The clock was read twice before the clear, at 23:59:59.999 and 00:00:01.000, so the third
    // reading is 00:00:02.001.
    QCOMPARE(log.Text(), QString("[2025-01-01 00:00:02.001] d"));
    QCOMPARE(log.LineCount(), 1);
    QCOMPARE(counts.last().at(0).toInt(), 1);
}

void TestLogForm::scrolledToNewest()
{
    // Entries arrive while the window is hidden; shown later, it starts at
    // the newest line, and stays so with every entry. A line longer than
    // the window wraps: it is read whole, with no sideways scrolling.
    TLogForm log;
    for (int i = 0; i < 60; ++i)
        log.LogLine(i == 58 ? QString(400, u'w') : QStringLiteral("entry %1").arg(i));
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));

    QScrollBar* vertical = LogMemo(log)->verticalScrollBar();
    QScrollBar* horizontal = LogMemo(log)->horizontalScrollBar();
    QVERIFY(vertical->maximum() > 0);
    QCOMPARE(horizontal->maximum(), 0);
    QCOMPARE(vertical->value(), vertical->maximum());
    QVERIFY(LogMemo(log)->document()->findBlockByNumber(58).layout()->lineCount() > 1);

    vertical->setValue(0);
    log.LogLine(QStringLiteral("Not started: ") + QString(500, u'x'));
    QCOMPARE(vertical->value(), vertical->maximum());
    QCOMPARE(horizontal->maximum(), 0);
    // The newest entry from its first character to its last.
    QTextCursor first(LogMemo(log)->document()->lastBlock());
    QTextCursor last = first;
    last.movePosition(QTextCursor::EndOfBlock);
    QVERIFY(LogMemo(log)->viewport()->rect().contains(LogMemo(log)->cursorRect(first)));
    QVERIFY(LogMemo(log)->viewport()->rect().contains(LogMemo(log)->cursorRect(last)));
}

void TestLogForm::closeOnlyHides()
{
    // Closing the log must not end the program, even when it is the only
    // window shown (the main window sits in the tray).
    TLogForm log;
    log.LogLine("kept");
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QTimer closer;
    closer.setSingleShot(true);
    connect(&closer, &QTimer::timeout, &log, [&] { log.close(); });
    QTimer ender;
    ender.setSingleShot(true);
    connect(&ender, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    // The window closes at the first turn of the loop. Had that ended the program, exec() would
    // have returned before the 200 ms were up and not with 7, the code that only the second timer
    // gives.
    closer.start(0);
    ender.start(200);
    QCOMPARE(QCoreApplication::exec(), 7);
    QVERIFY(!log.isVisible());
    QCOMPARE(log.LineCount(), 1);
}

void TestLogForm::window()
{
    TLogForm log;
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QCOMPARE(log.windowTitle(), QString("Log"));
    QCOMPARE(log.size(), QSize(849, 233));
    QCOMPARE(LogLabel(log)->text(), QString("Log"));
    QCOMPARE(ClearButton(log)->text(), QString("-"));
    QVERIFY(LogMemo(log)->isReadOnly());
    QCOMPARE(LogMemo(log)->lineWrapMode(), QPlainTextEdit::WidgetWidth);

    // Label top left, button top right level with it, the memo below both
    // and filling the rest of the window.
    const QRect label = LogLabel(log)->geometry();
    const QRect button = ClearButton(log)->geometry();
    const QRect memo = LogMemo(log)->geometry();
    QVERIFY(label.left() < 20 && label.top() < 20);
    QVERIFY(button.right() > log.width() - 20);
    QVERIFY(qAbs(button.center().y() - label.center().y()) <= 4);
    QVERIFY(memo.top() > qMax(label.bottom(), button.bottom()));
    QVERIFY(memo.left() < 20 && memo.right() > log.width() - 20 && memo.bottom() > log.height() - 20);
}

QTEST_MAIN(TestLogForm)
#include "tst_logform.moc"
