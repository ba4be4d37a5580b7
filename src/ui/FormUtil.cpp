#include "ui/FormUtil.h"

#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QWidget>

#include <utility>

namespace FormUtil {

namespace {

// Watches one widget for double-clicks; lives as long as the widget.
class TDoubleClickFilter : public QObject
{
public:
    TDoubleClickFilter(QWidget* widget, std::function<void()> action)
        : QObject(widget), mAction(std::move(action))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonDblClick
            && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            mAction();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> mAction;
};

} // namespace

void OnDoubleClick(QWidget* widget, std::function<void()> action)
{
    new TDoubleClickFilter(widget, std::move(action));
}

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
