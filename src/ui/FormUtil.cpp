#include "ui/FormUtil.h"

#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QWidget>

namespace FormUtil {

void SetupDialogWindow(QWidget* window, const QSize& clientSize)
{
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    window->setFixedSize(clientSize);
    // These windows are hidden on close and live for the whole run; closing
    // one while the main window sits in the tray must not end the program.
    window->setAttribute(Qt::WA_QuitOnClose, false);
}

void CentreOnScreen(QWidget* window)
{
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void SetupMemo(QPlainTextEdit* memo)
{
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

QString MemoText(const QPlainTextEdit* memo)
{
    // The document keeps its lines as blocks joined by paragraph separators;
    // the raw text keeps every other character (no-break spaces included).
    QString text = memo->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return text;
}

int MemoLineCount(const QPlainTextEdit* memo)
{
    const QTextDocument* document = memo->document();
    if (document->isEmpty())
        return 0;
    // Counted from the blocks, not the text, so that a long text costs nothing.
    const int blocks = document->blockCount();
    return document->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

} // namespace FormUtil
