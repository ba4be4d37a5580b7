#include "ui/MainForm.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vexmoor 0.5.0.5"));
    TMainForm form;
    form.show();
    return app.exec();
}
