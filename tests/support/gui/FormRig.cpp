#include "FormRig.h"

#include <QDir>
#include <QHostAddress>

#include "FindControl.h"
#include "LoopbackPort.h"
#include "ui/LabeledEdit.h"
#include "ui/MainForm.h"
#include "ui/Memo.h"

TFormRig::TFormRig() : mOldCurrent(QDir::currentPath())
{
    QDir::setCurrent(dir.path());
}

TFormRig::~TFormRig()
{
    QDir::setCurrent(mOldCurrent);
}

std::unique_ptr<TMainForm> TFormRig::NewForm()
{
    auto form = std::make_unique<TMainForm>(dir.path());
    form->SetClock([this] { return now; });
    form->SetBindAddress(QHostAddress::LocalHost);
    form->Session().Poller().SetTimerEnabled(false);
    return form;
}

void TFormRig::Tick(TMainForm& form, int seconds)
{
    now = now.addSecs(seconds);
    // A start's read of the store is taken in before the tick.
    form.Session().WaitForOutput();
    form.Session().Poller().WorkTimerTimer();
    // Pages that the tick set off are written when it returns.
    form.Session().WaitForOutput();
}

void TFormRig::ListServers(TMainForm& form, const QList<quint16>& serverPorts)
{
    QStringList lines;
    for (quint16 port : serverPorts)
        lines << QStringLiteral("127.0.0.1:%1").arg(port);
    FindControl<TMemo>(form, QStringLiteral("ServersMemo"))->SetText(lines.join(QStringLiteral("\r\n")));
    FindControl<TLabeledEdit>(form, QStringLiteral("PortLabeledEdit"))->SetText(QString::number(FreeLoopbackPort()));
}
