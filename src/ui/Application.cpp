#include "ui/Application.h"

#include <iostream>

namespace {

std::function<void(const QString&)>& ErrorReport()
{
    static std::function<void(const QString&)> report;
    return report;
}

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
    ReportError(message);
    return false;
}

void TApplication::SetErrorReport(std::function<void(const QString& message)> report)
{
    ErrorReport() = std::move(report);
}

void TApplication::ReportError(const QString& message)
{
    const auto& report = ErrorReport();
    if (!report) {
        WriteToStderr(message);
        return;
    }
    // The report runs outside any catch block, but it may fail in turn
    // (stopping the pinger, say); letting that escape would end the program.
    try {
        report(message);
    } catch (const std::exception& error) {
        WriteToStderr(message);
        WriteToStderr(QString::fromUtf8(error.what()));
    } catch (...) {
        WriteToStderr(message);
    }
}
