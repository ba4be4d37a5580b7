#include "ui/MainForm.h"

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Vexmoor 0.5.0.5"));
    setFixedSize(793, 562);
}
