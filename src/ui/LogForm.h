#pragma once

#include <QDateTime>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The log window: timestamped lines in memory, never written to a file.
// Closing it only hides it.
class TLogForm : public QWidget
{
    Q_OBJECT

public:
    explicit TLogForm(QWidget* parent = nullptr);

    // Appends "[yyyy-mm-dd hh:nn:ss.zzz] " and the message as a new line,
    // scrolled to the newest line and back to the left edge.
    void LogLine(const QString& mLine);
    // The log's text: lines separated by CR LF, no final line break.
    QString Text() const;
    int LineCount() const;
    // For tests: the clock of the timestamps (default: local now).
    void SetClock(std::function<QDateTime()> now);

signals:
    // The number of lines after every change; the main window shows it as
    // "Log: " and the number.
    void LineCountChanged(int count);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ClearButtonClick();
    void ScrollToNewest();

    // The controls; tests find them by these names as object names.
    QLabel* LogLabel;
    QPlainTextEdit* LogMemo;
    QPushButton* ClearButton;
    std::function<QDateTime()> mNow;
    bool mCentred = false;
};
