#include "ui/Application.h"

#include <exception>
#include <iostream>

namespace {

void WriteToStderr(const QString& message)
{
    std::cerr << message.toLocal8Bit().constData() << std::endl;
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    if (!mErrorReport) {
        WriteToStderr(message);
        return false;
    }
    // The report runs outside the catch blocks, but it may fail in turn
    // (stopping the pinger, say); letting that escape would end the program.
    try {
        mErrorReport(message);
    } catch (const std::exception& error) {
        WriteToStderr(message);
        WriteToStderr(QString::fromUtf8(error.what()));
    } catch (...) {
        WriteToStderr(message);
    }
    return false;
}

void TApplication::SetErrorReport(std::function<void(const QString& message)> report)
{
    mErrorReport = std::move(report);
}
