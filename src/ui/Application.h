#pragma once

#include <QApplication>

#include <functional>

// The application object: every exception that escapes an event handler is
// caught here and handed to the error report as its message, so none crosses
// the event loop.
class TApplication : public QApplication
{
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The error report; without one, the message goes to stderr.
    void SetErrorReport(std::function<void(const QString& message)> report);

private:
    std::function<void(const QString&)> mErrorReport;
};
