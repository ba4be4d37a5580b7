#pragma once

#include <QMainWindow>

// The main window; it owns all state of the run.
class TMainForm : public QMainWindow
{
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
};
