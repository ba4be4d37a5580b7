#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

// The application object: every exception that escapes an event handler is
// caught here and handed to the error report as its message, so none crosses
// the event loop.
class TApplication : public QApplication
{
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The error report of the whole program; without one, messages go to
    // stderr. It works whether or not a TApplication exists.
    static void SetErrorReport(std::function<void(const QString& message)> report);
    // Hands a message to the error report. A report that fails in turn is
    // written to stderr instead of ending the program.
    static void ReportError(const QString& message);
};

// Wraps a handler so that an exception it throws goes to the error report
// right there. Handlers of widget signals need this: the widget code between
// the signal and the event loop is built without exception support, so an
// exception must not travel through it.
template <typename F>
auto Guarded(F handler)
{
    return [handler = std::move(handler)]() {
        try {
            handler();
        } catch (const std::exception& error) {
            TApplication::ReportError(QString::fromUtf8(error.what()));
        } catch (...) {
            TApplication::ReportError(QStringLiteral("Unknown error"));
        }
    };
}
