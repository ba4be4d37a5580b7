#pragma once

#include <QMenu>

class QAction;

// The tray icon's menu: the ways into the program's windows and its
// polling while the main window sits in the tray. It only signals; the main
// window runs each action as its own button or handler would.
class TTrayMenu : public QMenu
{
    Q_OBJECT

public:
    explicit TTrayMenu(QWidget* parent = nullptr);

    // The captions that follow the program's state: "Show" or "Hide",
    // "Start" or "Stop".
    void SetState(bool windowShown, bool polling);

    // The actions; tests find them by these names as object names.
    QAction* ShowAction;
    QAction* StartAction;
    QAction* ResultsAction;
    QAction* LogAction;
    QAction* MainPageAction;
    QAction* QuitAction;
};
