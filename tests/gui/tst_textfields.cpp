/*
 * Drives TLabeledEdit and TMemo through inserts, pastes and key events, then checks the text,
 * cursor or block count they leave. Qt Test runs a slot once per row of the table filled by the
 * slot of the same name ending in _data, and QFETCH reads the row's values by column name. The
 * widgets are built anew in each run, so the system clipboard is the only state that outlives a
 * test.
 */
#include "ui/LabeledEdit.h"
#include "ui/Memo.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include <limits>

// The one-line edit and the memo hold what the settings file can give back:
// one line in an edit, real line breaks in a memo, long values whole.
class TestTextFields : public QObject
{
    Q_OBJECT

private slots:
    void pasteKeepsFirstLine_data();
    void pasteKeepsFirstLine();
    void clipboardPaste();
    void longValueTakenWhole();
    void memoEnterBreaksLine_data();
    void memoEnterBreaksLine();
};

void TestTextFields::pasteKeepsFirstLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("from"); // selection start, or the cursor
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("cursor");

    QTest::newRow("into empty edit") << "" << 0 << 0 << "x\r\nNA=evil\r\ny=" << "x" << 1;
    QTest::newRow("in the middle") << "abc" << 1 << 0 << "X\nY" << "aXbc" << 2;
    // A lone carriage return ends the line too: X replaces "cd", and the cursor lands at 2 + 1 =
    // 3.
    QTest::newRow("over a selection") << "abcdef" << 2 << 2 << "X\rY" << "abXef" << 3;
    // Nothing stands before the break, so text and cursor must stay as they were.
    QTest::newRow("break first") << "ab" << 2 << 0 << "\r\nzz" << "ab" << 2;
    // With equal letters all around, the text can't show where the insert went; the cursor at 2 +
    // 1 = 3 does.
    QTest::newRow("same text around") << "aa" << 2 << 0 << "a\na" << "aaa" << 3;
    QTest::newRow("one line") << "ab" << 1 << 0 << "x y" << "ax yb" << 4;
}

void TestTextFields::pasteKeepsFirstLine()
{
    QFETCH(QString, before);
    QFETCH(int, from);
    QFETCH(int, length);
    QFETCH(QString, pasted);
    QFETCH(QString, after);
    QFETCH(int, cursor);

    QWidget parent;
    TLabeledEdit edit(QStringLiteral("Edit"), &parent);
    edit.SetText(before);
    if (length > 0)
        edit.setSelection(from, length);
    else
        edit.setCursorPosition(from);
    edit.insert(pasted); // what a paste or a drop does
    QCOMPARE(edit.text(), after);
    QCOMPARE(edit.cursorPosition(), cursor);
}

void TestTextFields::clipboardPaste()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("first\r\nItemIn=evil"));
    if (clipboard->text() != QStringLiteral("first\r\nItemIn=evil"))
        QSKIP("no clipboard on this platform");
    QWidget parent;
    TLabeledEdit edit(QStringLiteral("Edit"), &parent);
    edit.SetText(QStringLiteral("<>"));
    // Between the brackets, so the result shows both where the paste landed and where it was cut.
    edit.setCursorPosition(1);
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("<first>"));
}

void TestTextFields::longValueTakenWhole()
{
    QWidget parent;
    TLabeledEdit edit(QStringLiteral("Edit"), &parent);
    edit.SetMaxLength(255);
    const QString value(100000, u'v');
    edit.SetText(value); // from the settings file or the browse dialog
    QCOMPARE(edit.text().size(), value.size());

    // The typing limit still holds.
    edit.SetText(QString(253, u'a'));
    edit.setFocus();
    edit.end(false);
    // 253 letters leave room for two under the limit of 255: b and c go in, d is dropped.
    QTest::keyClicks(&edit, "bcd");
    QCOMPARE(edit.text(), QString(253, u'a') + QStringLiteral("bc"));

    // An edit without a typing limit takes long typed text too.
    TLabeledEdit open(QStringLiteral("Open"), &parent);
    // Longer than QLineEdit's default limit of 32767, which would cut the text or refuse the
    // inserted letter.
    open.SetText(QString(40000, u'a'));
    open.end(false);
    open.insert(QStringLiteral("b"));
    QCOMPARE(open.text().size(), 40001);
}

void TestTextFields::memoEnterBreaksLine_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
    QTest::newRow("keypad Shift+Enter") << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier);
}

void TestTextFields::memoEnterBreaksLine()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);

    TMemo memo;
    memo.show();
    QTest::keyClicks(&memo, "host1");
    QTest::keyClick(&memo, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTest::keyClicks(&memo, "host2");
    QCOMPARE(memo.Text(), QStringLiteral("host1\r\nhost2"));
    // By default a Qt text editor answers Shift+Enter with a line separator inside the same block,
    // which would leave the count at 1.
    QCOMPARE(memo.document()->blockCount(), 2);
}

QTEST_MAIN(TestTextFields)
#include "tst_textfields.moc"
