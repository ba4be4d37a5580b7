#pragma once

#include <QSize>
#include <QString>

#include <functional>

class QPlainTextEdit;
class QWidget;

// What the log window and the template editor share: a fixed dialog frame
// and a plain text memo whose text and lines read as CR LF text.
namespace FormUtil {

// A fixed client size and a frame with only the close button; closing the
// window never ends the program.
void SetupDialogWindow(QWidget* window, const QSize& clientSize);
// Centres the window on its screen.
void CentreOnScreen(QWidget* window);

// Runs action at every double-click of the left button on widget.
void OnDoubleClick(QWidget* widget, std::function<void()> action);

// Both scroll bars, no word wrap.
void SetupMemo(QPlainTextEdit* memo);
// The memo's text with CR LF between its lines.
QString MemoText(const QPlainTextEdit* memo);
// The memo's lines, where a final line break adds no line: "" has none,
// "a" and "a\r\n" one, "\r\n" one empty line.
int MemoLineCount(const QPlainTextEdit* memo);

} // namespace FormUtil
