/*
 * Drives an edit form through its public calls and its real child widgets, and checks title, text,
 * count label and the bytes on disk. Tests that need a file write it into a temporary folder, open
 * it with OpenFile, act on controls found by object name, and then save or close. A save that
 * works or an agreed close hides the form, puts back its starting title and empty text, and emits
 * Finished once; a failed open or save leaves title and text as they were. The answer to the
 * closing question has to be set before close() is called.
 */
#include "ui/Ask.h"
#include "ui/EditForm.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "ErrorOf.h"
#include "FindControl.h"
#include "TestFiles.h"

namespace {

QLabel* CodeLabel(const TEditForm& editor)
{
    return FindControl<QLabel>(editor, "CodeLabel");
}
TMemo* CodeMemo(const TEditForm& editor)
{
    return FindControl<TMemo>(editor, "CodeMemo");
}
QPushButton* SaveButton(const TEditForm& editor)
{
    return FindControl<QPushButton>(editor, "SaveButton");
}

} // namespace

class TestEditForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void openAndSave_data();
    void openAndSave();
    void savedUnchangedByteForByte();
    void shiftEnterBreaksLine();
    void openFails_data();
    void openFails();
    void lineCount_data();
    void lineCount();
    void typingWhileBusy();
    void closeAsks();
    void saveFails();
    void relativePath();
    void backslashPath();
    void window();

private:
    // Replaced by init() before each test and each data row, so no row sees another's files.
    // Assigning the new folder destroys the old QTemporaryDir, which removes its files from disk.
    std::unique_ptr<QTemporaryDir> mDir;
};

void TestEditForm::init()
{
    mDir = std::make_unique<QTemporaryDir>();
    // When init() fails, Qt Test does not run the test function, so the tests use mDir without
    // checking it again.
    QVERIFY(mDir->isValid());
}

void TestEditForm::openAndSave_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    // The label's count and the number of text blocks are kept apart because a QTextDocument has
    // at least one block and a final break opens another: empty text is 0 lines in 1 block.
    QTest::addColumn<int>("shownLines");

    QTest::newRow("one final break dropped") << QByteArray("a\r\nb\r\n") << "a\r\nb" << 2 << 2;
    // Just one break is taken off at the end, so "a\r\n\r\n" becomes "a\r\n". The break that stays
    // adds no line to the count but does show an empty second block.
    QTest::newRow("two final breaks keep an empty line") << QByteArray("a\r\n\r\n") << "a\r\n" << 1 << 2;
    QTest::newRow("byte-order mark and LF")
        << QByteArray("\xEF\xBB\xBF<b>\n{name}\n") << "<b>\r\n{name}" << 2 << 2;
    QTest::newRow("lone CR") << QByteArray("a\rb") << "a\r\nb" << 2 << 2;
    // CR and LF pair only in that order. Here LF comes first, so each is a break of its own and an
    // empty line lies between a and b.
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << "a\r\n\r\nb" << 3 << 3;
    QTest::newRow("mixed breaks") << QByteArray("a\r\n\nb\rc\n") << "a\r\n\r\nb\r\nc" << 4 << 4;
    QTest::newRow("empty file") << QByteArray() << "" << 0 << 1;
    QTest::newRow("only a byte-order mark") << QByteArray("\xEF\xBB\xBF") << "" << 0 << 1;
    QTest::newRow("only a line break") << QByteArray("\n") << "" << 0 << 1;
    // Only the mark at the very start is stripped; the same three bytes again decode to U+FEFF,
    // which stays in the text as a character.
    QTest::newRow("second byte-order mark is text")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFx") << QString(QChar(0xFEFF)) + "x" << 1 << 1;
    // The literals are split before the e because a hex escape takes in all hex digits that follow
    // it: \x9F directly before e would be read as one longer escape.
    QTest::newRow("tabs, no-break spaces and non-ASCII kept")
        << QByteArray("\tGr\xC3\xBC\xC3\x9F"
                      "e\xC2\xA0\xE2\x82\xAC \xF0\x9F\x8E\xAE")
        << QString::fromUtf8("\tGr\xC3\xBC\xC3\x9F"
                             "e\xC2\xA0\xE2\x82\xAC \xF0\x9F\x8E\xAE")
        << 1 << 1;
}

void TestEditForm::openAndSave()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(int, shownLines);

    const QString path = mDir->filePath("item.html");
    WriteBytes(path, bytes);
    TEditForm editor;
    QSignalSpy finished(&editor, &TEditForm::Finished);

    editor.OpenFile(path);
    QCOMPARE(editor.windowTitle(), path);
    QCOMPARE(editor.Text(), text);
    QCOMPARE(CodeLabel(editor)->text(), QStringLiteral("Code: %1").arg(lines));
    QCOMPARE(CodeMemo(editor)->document()->blockCount(), shownLines);
    // OpenFile only loads the file; showing the form is left to the caller.
    QVERIFY(!editor.isVisible());

    // Saved unchanged: CR LF breaks, no byte-order mark, no final break added.
    editor.show();
    SaveButton(editor)->click();
    // Compared with the shown text, not with the bytes first written: a file holding "a\r\nb\r\n"
    // is "a\r\nb" after the save.
    QCOMPARE(ReadBytes(path), text.toUtf8());
    QCOMPARE(finished.size(), 1);
    QVERIFY(!editor.isVisible());
    QCOMPARE(editor.windowTitle(), QString("file.ext"));
    QCOMPARE(editor.Text(), QString());
    QCOMPARE(CodeLabel(editor)->text(), QString("Code: 0"));
}

void TestEditForm::savedUnchangedByteForByte()
{
    // Characters that the text field takes for breaks of its own (paragraph
    // separator, the two frame marks) and the line separator come back as
    // they were read when the text is saved unchanged.
    const QString text = QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b\r\nc") + QChar(0xFDD0) + u'd' +
                         QChar(0xFDD1) + u'e' + QChar(0x2028) + QStringLiteral("f\tg");
    const QString path = mDir->filePath("item.html");
    WriteBytes(path, text.toUtf8());
    TEditForm editor;
    editor.OpenFile(path);
    editor.show();
    SaveButton(editor)->click();
    QCOMPARE(ReadBytes(path), text.toUtf8());

    // A change undone is no change.
    editor.OpenFile(path);
    editor.show();
    QTest::keyClicks(CodeMemo(editor), "x");
    CodeMemo(editor)->undo();
    SaveButton(editor)->click();
    QCOMPARE(ReadBytes(path), text.toUtf8());

    // An edited text is saved as the editor shows it.
    WriteBytes(path, "a\r\nb");
    editor.OpenFile(path);
    editor.show();
    // After opening, the cursor stands at the start of the text, so without this move the c would
    // land before the a.
    CodeMemo(editor)->moveCursor(QTextCursor::End);
    QTest::keyClicks(CodeMemo(editor), "c");
    SaveButton(editor)->click();
    QCOMPARE(ReadBytes(path), QByteArray("a\r\nbc"));
}

void TestEditForm::shiftEnterBreaksLine()
{
    const QString path = mDir->filePath("item.html");
    WriteBytes(path, "ab");
    TEditForm editor;
    editor.OpenFile(path);
    editor.show();
    CodeMemo(editor)->moveCursor(QTextCursor::End);
    // By itself a QPlainTextEdit answers Shift+Enter with a line separator inside the same block.
    // The memo has to give a real break instead, so that the saved text has CR LF there and the
    // label counts 3 lines.
    QTest::keyClick(CodeMemo(editor), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(CodeMemo(editor), "c");
    // Enter on the keypad has a key code and a modifier of its own, so it needs handling beside
    // Return.
    QTest::keyClick(CodeMemo(editor), Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
    QTest::keyClicks(CodeMemo(editor), "d");
    QCOMPARE(editor.Text(), QStringLiteral("ab\r\nc\r\nd"));
    QCOMPARE(CodeLabel(editor)->text(), QStringLiteral("Code: 3"));
    SaveButton(editor)->click();
    QCOMPARE(ReadBytes(path), QByteArray("ab\r\nc\r\nd"));
}

void TestEditForm::openFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes"); // written when not empty

    QTest::newRow("missing file") << "missing.html" << QByteArray();
    // With "." the path is the temporary folder itself: it exists but cannot be read as a file.
    QTest::newRow("folder") << "." << QByteArray();
    QTest::newRow("Latin-1 byte") << "latin.html" << QByteArray("caf\xE9");
    // E2 opens a three-byte sequence and only two bytes are there, so the error shows only when
    // the data ends.
    QTest::newRow("cut-off sequence at the end") << "cut.html" << QByteArray("ok \xE2\x82");
    QTest::newRow("overlong form") << "overlong.html" << QByteArray("\xC0\xAF");
    QTest::newRow("encoded surrogate") << "surrogate.html" << QByteArray("\xED\xA0\x80");
    QTest::newRow("byte-order mark then bad byte") << "bom.html" << QByteArray("\xEF\xBB\xBF\xFF");
}

void TestEditForm::openFails()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);

    const QString good = mDir->filePath("good.html");
    // A good file is opened first, so that the failed open has a title, a text and a count it
    // could spoil.
    WriteBytes(good, "kept\r\ntext");
    // cleanPath turns the "." row into the folder's plain path; the same string is opened and then
    // looked for in the error.
    const QString bad = QDir::cleanPath(mDir->filePath(name));
    if (!bytes.isEmpty())
        WriteBytes(bad, bytes);

    TEditForm editor;
    editor.OpenFile(good);
    const QString error = ErrorOf([&] { editor.OpenFile(bad); });
    QVERIFY2(error.contains(bad), qPrintable(error));
    QCOMPARE(editor.windowTitle(), good);
    QCOMPARE(editor.Text(), QString("kept\r\ntext"));
    QCOMPARE(CodeLabel(editor)->text(), QString("Code: 2"));
    if (!bytes.isEmpty())
        QCOMPARE(ReadBytes(bad), bytes);
}

void TestEditForm::lineCount_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("lines");

    // A break ends a line rather than starting one, so "a\n" is 1 and "\n\n" is 2. Whatever
    // follows the last break counts as a line, even a single blank.
    QTest::newRow("nothing") << "" << 0;
    QTest::newRow("one line") << "a" << 1;
    QTest::newRow("two lines") << "a\nb" << 2;
    QTest::newRow("final break adds no line") << "a\n" << 1;
    QTest::newRow("one empty line") << "\n" << 1;
    QTest::newRow("two breaks") << "\n\n" << 2;
    QTest::newRow("blank last line counts") << "a\n " << 2;
}

void TestEditForm::lineCount()
{
    QFETCH(QString, typed);
    QFETCH(int, lines);

    TEditForm editor;
    // Another text is set first, so that the empty row is a real change too and its 0 is worked
    // out anew rather than left from the start.
    CodeMemo(editor)->setPlainText("x");
    CodeMemo(editor)->setPlainText(typed);
    QCOMPARE(CodeLabel(editor)->text(), QStringLiteral("Code: %1").arg(lines));
}

void TestEditForm::typingWhileBusy()
{
    const QString path = mDir->filePath("main.html");
    WriteBytes(path, "a\r\nb");
    TEditForm editor;
    editor.OpenFile(path);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));

    editor.SetBusy(true);
    QVERIFY(editor.IsBusy());
    QCOMPARE(CodeLabel(editor)->text(), QString("Please wait until ping is finished"));
    QVERIFY(!CodeLabel(editor)->isEnabled());
    QVERIFY(!SaveButton(editor)->isEnabled());
    QVERIFY(CodeMemo(editor)->isEnabled());

    // Typing goes on, Tab included; the count replaces the notice, but
    // nothing can be saved until the cycle ends.
    QTest::keyClicks(CodeMemo(editor), "x");
    QTest::keyClick(CodeMemo(editor), Qt::Key_Tab);
    QTest::keyClick(CodeMemo(editor), Qt::Key_Return);
    // The cursor is at the start after opening, so the x, the tab and the break go in front of the
    // a, which makes 3 lines out of 2.
    QCOMPARE(editor.Text(), QString("x\t\r\na\r\nb"));
    QCOMPARE(CodeLabel(editor)->text(), QString("Code: 3"));
    QVERIFY(!CodeLabel(editor)->isEnabled());
    QVERIFY(!SaveButton(editor)->isEnabled());

    // Leaving the busy state has to keep the count made while busy, 3, and not bring back the 2
    // from before.
    editor.SetBusy(false);
    QVERIFY(!editor.IsBusy());
    QCOMPARE(CodeLabel(editor)->text(), QString("Code: 3"));
    QVERIFY(CodeLabel(editor)->isEnabled());
    QVERIFY(SaveButton(editor)->isEnabled());
}

void TestEditForm::closeAsks()
{
    const QString path = mDir->filePath("page.html");
    WriteBytes(path, "<p>\r\n");
    TEditForm editor;
    QSignalSpy finished(&editor, &TEditForm::Finished);
    editor.OpenFile(path);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    CodeMemo(editor)->setPlainText("edited");

    // close() asks within the call and returns false on a No, which must leave window, title and
    // text alone and emit no Finished.
    Ask::SetNextAnswer(false);
    QVERIFY(!editor.close());
    QCOMPARE(Ask::LastQuestion(), QString("Really close without saving?"));
    QVERIFY(editor.isVisible());
    QCOMPARE(editor.windowTitle(), path);
    QCOMPARE(editor.Text(), QString("edited"));
    QCOMPARE(finished.size(), 0);

    Ask::SetNextAnswer(true);
    QVERIFY(editor.close());
    QVERIFY(!editor.isVisible());
    QCOMPARE(editor.windowTitle(), QString("file.ext"));
    QCOMPARE(editor.Text(), QString());
    QCOMPARE(finished.size(), 1);
    // The final break is still in the file, which shows that an agreed close writes nothing: a
    // save would have put "edited" there.
    QCOMPARE(ReadBytes(path), QByteArray("<p>\r\n"));
}

void TestEditForm::saveFails()
{
    // The folder goes away while the file is open: the save throws naming
    // the file, the editor stays open with its text, and a second try works
    // once the folder is back.
    QVERIFY(QDir(mDir->path()).mkdir("sub"));
    const QString path = mDir->filePath("sub/item.html");
    WriteBytes(path, "old");
    TEditForm editor;
    QSignalSpy finished(&editor, &TEditForm::Finished);
    editor.OpenFile(path);
    editor.show();
    CodeMemo(editor)->setPlainText("new\nlines");
    QVERIFY(QDir(mDir->filePath("sub")).removeRecursively());

    // Called directly instead of through click(), so that the exception reaches ErrorOf without
    // passing through Qt's signal delivery.
    const QString error = ErrorOf([&] { editor.SaveButtonClick(); });
    QVERIFY2(error.contains(path), qPrintable(error));
    QVERIFY(editor.isVisible());
    QCOMPARE(editor.windowTitle(), path);
    QCOMPARE(editor.Text(), QString("new\r\nlines"));
    QCOMPARE(finished.size(), 0);

    QVERIFY(QDir(mDir->path()).mkdir("sub"));
    editor.SaveButtonClick();
    QCOMPARE(ReadBytes(path), QByteArray("new\r\nlines"));
    QCOMPARE(finished.size(), 1);
}

void TestEditForm::relativePath()
{
    // The caption keeps the path as typed; it resolves against the current
    // folder when the file is read and written.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(mDir->path()));
    WriteBytes(mDir->filePath("rel.html"), "one");
    TEditForm editor;
    editor.OpenFile("rel.html");
    QCOMPARE(editor.windowTitle(), QString("rel.html"));
    CodeMemo(editor)->setPlainText("two");
    editor.SaveButtonClick();
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow. The check after it uses an absolute path and does not depend on it.
    QDir::setCurrent(before);
    QCOMPARE(ReadBytes(mDir->filePath("rel.html")), QByteArray("two"));
}

void TestEditForm::backslashPath()
{
    // A path written with backslashes, as settings from Windows hold it.
    QVERIFY(QDir(mDir->path()).mkdir("sub"));
    WriteBytes(mDir->filePath("sub/item.html"), "one");
    // On Unix toNativeSeparators changes nothing, so the path mixes slashes with these
    // backslashes. The caption must keep it as typed while file access has to find sub/item.html.
    const QString typed = QDir::toNativeSeparators(mDir->path()) + "\\sub\\item.html";
    TEditForm editor;
    editor.OpenFile(typed);
    QCOMPARE(editor.windowTitle(), typed);
    QCOMPARE(editor.Text(), QString("one"));
    CodeMemo(editor)->setPlainText("two");
    editor.SaveButtonClick();
    QCOMPARE(ReadBytes(mDir->filePath("sub/item.html")), QByteArray("two"));
}

void TestEditForm::window()
{
    TEditForm editor;
    QCOMPARE(editor.windowTitle(), QString("file.ext"));
    QCOMPARE(editor.size(), QSize(953, 696));
    // Equal limits mean that the window cannot be resized.
    QCOMPARE(editor.minimumSize(), editor.maximumSize());
    QVERIFY(!(editor.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(CodeLabel(editor)->text(), QString("Code: 0"));
    QCOMPARE(SaveButton(editor)->text(), QString("Save file"));
    QCOMPARE(CodeMemo(editor)->lineWrapMode(), QPlainTextEdit::NoWrap);
    // Tab has to reach the text as a character, as typingWhileBusy relies on, instead of moving
    // the focus.
    QVERIFY(!CodeMemo(editor)->tabChangesFocus());
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // The button spans the width under the text field.
    const QRect memo = CodeMemo(editor)->geometry();
    const QRect button = SaveButton(editor)->geometry();
    QVERIFY(button.top() > memo.bottom());
    QCOMPARE(button.left(), memo.left());
    QCOMPARE(button.width(), memo.width());
}

QTEST_MAIN(TestEditForm)
#include "tst_editform.moc"
