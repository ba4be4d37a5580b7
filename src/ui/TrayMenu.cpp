#include "ui/TrayMenu.h"

#include <QAction>

TTrayMenu::TTrayMenu(QWidget* parent)
    : QMenu(parent)
{
    setObjectName(QStringLiteral("TrayMenu"));
    const auto add = [this](const char* name, const QString& caption) {
        QAction* action = addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    ShowAction = add("ShowAction", QStringLiteral("Hide"));
    StartAction = add("StartAction", QStringLiteral("Start"));
    addSeparator();
    ResultsAction = add("ResultsAction", QStringLiteral("Results"));
    LogAction = add("LogAction", QStringLiteral("Log"));
    MainPageAction = add("MainPageAction", QStringLiteral("Open main page"));
    addSeparator();
    QuitAction = add("QuitAction", QStringLiteral("Quit"));
}

void TTrayMenu::SetState(bool windowShown, bool polling)
{
    ShowAction->setText(windowShown ? QStringLiteral("Hide") : QStringLiteral("Show"));
    StartAction->setText(polling ? QStringLiteral("Stop") : QStringLiteral("Start"));
}
