#include <QGuiApplication>
#include <QScreen>

#include "base/Allocator.h"
#include "base/LocalZone.h"
#include "base/Version.h"
#include "ui/Application.h"
#include "ui/Carbon.h"
#include "ui/MainForm.h"

int main(int argc, char* argv[])
{
    // Before any thread.
    PinLocalZone();
    TuneAllocator();
    TApplication app(argc, argv);
    ApplyCarbonStyle(app);
    // The application's title. Not its display name: the toolkit would add
    // that to the caption of every other window ("Log", the editor's file).
    QCoreApplication::setApplicationName(QStringLiteral(VEXMOOR_CAPTION));
    QApplication::setWindowIcon(VexmoorIcon());

    // Creating the window reads the settings; it then creates the editor
    // and the log window, hidden, and installs its error report.
    TMainForm form;

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    form.show();
    return app.exec();
}
