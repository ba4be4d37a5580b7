#include "ui/MainForm.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStatusTipEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include "base/Settings.h"
#include "base/TextUtil.h"
#include "base/Version.h"
#include "pages/PageSettings.h"
#include "pages/PlaceholderList.h"
#include "ui/Application.h"
#include "ui/Ask.h"
#include "ui/Carbon.h"
#include "ui/EditForm.h"
#include "ui/FormUtil.h"
#include "ui/LabeledEdit.h"
#include "ui/LogForm.h"
#include "ui/MainFormLayout.h"
#include "ui/Memo.h"
#include "ui/ResultsForm.h"
#include "ui/ResultsModel.h"
#include "ui/SettingControl.h"
#include "ui/StatusBar.h"
#include "ui/TrayMenu.h"
#include "ui/UpDown.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace {

const QString WebAddress = QStringLiteral("https://github.com/vexmoor/vexmoor");

} // namespace

TMainForm::TMainForm()
    : TMainForm(QCoreApplication::applicationDirPath())
{
}

TMainForm::TMainForm(const QString& appDir, QWidget* parent)
    : QWidget(parent)
    , mClock([] { return QDateTime::currentDateTime(); })
    , mTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
    , mSession(SettingsFilePath(appDir))
{
    // A fixed border with close and minimise, no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(793, 562);
    CreateControls();
    SetTabOrder();
    ConnectHandlers();

    // The editor and the log live beside the main window, not inside it, so
    // that disabling the main window for the editor leaves the editor usable.
    // Neither keeps the program running once the main window has closed.
    mEditForm = std::make_unique<TEditForm>();
    mEditForm->setAttribute(Qt::WA_QuitOnClose, false);
    connect(mEditForm.get(), &TEditForm::Finished, this, [this] { setEnabled(true); });
    mLogForm = std::make_unique<TLogForm>();
    mLogForm->setAttribute(Qt::WA_QuitOnClose, false);
    connect(mLogForm.get(), &TLogForm::LineCountChanged, this,
            [this](int count) { ShowLogCount(count); });
    mResultsForm = std::make_unique<TResultsForm>(mSession);
    ConnectSession();
    ConnectWaysIn();

    FormCreate();

    // Every failure of a handler ends in this window's error report.
    TApplication::SetErrorReport([this](const QString& message) { ApplicationEventsException(message); });

    // Why the design values show instead of the operator's.
    for (const QString& message : std::as_const(mStartupErrors))
        mLogForm->LogLine(QStringLiteral("General error: ") + message);
    mStartupErrors.clear();
}

TMainForm::~TMainForm()
{
    // Neither the session's last signals nor the controls' own teardown may
    // reach a half-destroyed window.
    mSession.disconnect(this);
    mSession.disconnect(mLogForm.get());
    mSession.disconnect(mResultsForm.get());
    mSession.disconnect(mResultsForm->Model());
    for (QObject* control : children())
        control->disconnect(this);
    TApplication::SetErrorReport(nullptr);
}

void TMainForm::CreateControls()
{
    MainFormLayout::CreateControls(this);
    // Every control is a field of the window under its own name.
#define VEXMOOR_TAKE(field) \
    field = MainFormLayout::Control<std::remove_pointer_t<decltype(field)>>(this, #field)
    VEXMOOR_TAKE(ServersLabel); VEXMOOR_TAKE(ServersMemo); VEXMOOR_TAKE(PortLabeledEdit);
    VEXMOOR_TAKE(PingLabeledEdit); VEXMOOR_TAKE(PingUpDown); VEXMOOR_TAKE(GamesLabel);
    VEXMOOR_TAKE(GamesMemo); VEXMOOR_TAKE(MapsLabel); VEXMOOR_TAKE(MapsMemo); VEXMOOR_TAKE(ItemInLabeledEdit);
    VEXMOOR_TAKE(GetItemInButton); VEXMOOR_TAKE(ItemInButton); VEXMOOR_TAKE(TypeLabel);
    VEXMOOR_TAKE(TypeComboBox); VEXMOOR_TAKE(MainInLabeledEdit); VEXMOOR_TAKE(GetMainInButton);
    VEXMOOR_TAKE(MainInButton); VEXMOOR_TAKE(MainOutLabeledEdit); VEXMOOR_TAKE(PageInLabeledEdit);
    VEXMOOR_TAKE(GetPageInButton); VEXMOOR_TAKE(PageInButton); VEXMOOR_TAKE(PageOutLabeledEdit);
    VEXMOOR_TAKE(OnlineLabeledEdit); VEXMOOR_TAKE(OfflineLabeledEdit); VEXMOOR_TAKE(BadHostLabeledEdit);
    VEXMOOR_TAKE(CodesLabeledEdit); VEXMOOR_TAKE(BadCodeLabeledEdit); VEXMOOR_TAKE(PreviewLabeledEdit);
    VEXMOOR_TAKE(BadMapLabeledEdit); VEXMOOR_TAKE(GrayLabeledEdit); VEXMOOR_TAKE(NALabeledEdit);
    VEXMOOR_TAKE(LogButton); VEXMOOR_TAKE(HelpLabel); VEXMOOR_TAKE(HelpMemo); VEXMOOR_TAKE(AboutButton);
    VEXMOOR_TAKE(StartButton); VEXMOOR_TAKE(SaveButton); VEXMOOR_TAKE(ErrorCheckBox); VEXMOOR_TAKE(StatusBar);
#undef VEXMOOR_TAKE

    // The controls that hold a setting, as the layout table pairs them.
    for (const MainFormLayout::TControl& entry : MainFormLayout::Controls()) {
        if (*entry.mSetting == '\0')
            continue;
        const TSettingInfo* setting = FindSetting(QString::fromLatin1(entry.mSetting));
        if (!setting)
            throw std::logic_error(std::string("No setting ") + entry.mSetting);
        QWidget* control = MainFormLayout::Control<QWidget>(this, entry.mName);
        SettingControl::Setup(control, *setting);
        mBoundSettings.append({setting, control});
    }

    // What the table does not say about single controls.
    // Five digits of a wider fallback font still fit into its 41 pixels.
    PortLabeledEdit->setTextMargins(-3, 0, -3, 0);
    // Four digits stay clear of the arrows that sit inside its right end.
    PingLabeledEdit->setTextMargins(-3, 0, 0, 0);
    PingUpDown->SetAssociate(PingLabeledEdit);
    for (const TBoundSetting& binding : std::as_const(mBoundSettings)) {
        if (binding.mControl == PingLabeledEdit)
            PingUpDown->SetRange(binding.mSetting->Minimum, binding.mSetting->Maximum);
    }
    PingUpDown->SetIncrement(5);
    PingUpDown->raise();
    TypeLabel->setBuddy(TypeComboBox);
    HelpMemo->setReadOnly(true);
    HelpMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The first list as it always was, then the placeholders that came later.
    HelpMemo->SetText(MemoText(MainFormLayout::HelpLines() + NewerPlaceholderLines()));
    // Drawn over the lower left part of the Start button.
    ErrorCheckBox->raise();
    StatusBar->SetPanelText(0, QStringLiteral("Idle"));
    StatusBar->SetPanelText(1, QStringLiteral("0 / 0"));

    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setIcon(VexmoorIcon());

    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    // "*" is what "*.*" means on Windows: every file, with or without a dot.
    OpenDialog->setNameFilter(QStringLiteral("Any file (*)"));

    mPageSettings = MainFormLayout::ControlsInOrder(this, &MainFormLayout::TControl::mLock);
}

void TMainForm::SetTabOrder()
{
    // Controls that take no focus (the up-down's arrows) are no stop.
    QList<QWidget*> order = MainFormLayout::ControlsInOrder(this, &MainFormLayout::TControl::mTab);
    order.removeIf([](const QWidget* control) { return control->focusPolicy() == Qt::NoFocus; });
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TMainForm::ConnectHandlers()
{
    // Every change of a control is a change of the session's settings value:
    // the poll cycle and the pages read it at their next use.
    for (const TBoundSetting& binding : std::as_const(mBoundSettings)) {
        SettingControl::WriteOnChange(binding, mSession, this);
        // An edit of a number holds its text within the setting's limits.
        auto* edit = qobject_cast<TLabeledEdit*>(binding.mControl);
        if (edit && binding.mSetting->Kind == TSettingKind::Integer) {
            const TSettingInfo* setting = binding.mSetting;
            connect(edit, &QLineEdit::textChanged, this,
                    [this, edit, setting] { RangeRule(edit, setting->Minimum, setting->Maximum); });
        }
    }
    for (TMemo* memo : {ServersMemo, GamesMemo, MapsMemo, HelpMemo})
        connect(memo, &QPlainTextEdit::textChanged, this, &TMainForm::UpdateCounters);

    connect(SaveButton, &QPushButton::clicked, this, Guarded([this] { SaveButtonClick(); }));
    connect(StartButton, &QPushButton::clicked, this, Guarded([this] { StartButtonClick(); }));
    connect(GetItemInButton, &QPushButton::clicked, this, [this] { BrowseFor(ItemInLabeledEdit); });
    connect(GetMainInButton, &QPushButton::clicked, this, [this] { BrowseFor(MainInLabeledEdit); });
    connect(GetPageInButton, &QPushButton::clicked, this, [this] { BrowseFor(PageInLabeledEdit); });
    connect(ItemInButton, &QPushButton::clicked, this, Guarded([this] { OpenInEditor(ItemInLabeledEdit); }));
    connect(MainInButton, &QPushButton::clicked, this, Guarded([this] { OpenInEditor(MainInLabeledEdit); }));
    connect(PageInButton, &QPushButton::clicked, this, Guarded([this] { OpenInEditor(PageInLabeledEdit); }));
    connect(LogButton, &QPushButton::clicked, this, &TMainForm::LogButtonClick);
    connect(AboutButton, &QPushButton::clicked, this, &TMainForm::AboutButtonClick);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            TrayIconClick();
    });
}

void TMainForm::ConnectSession()
{
    connect(&mSession, &TSession::Panel0Changed, this,
            [this](const QString& text) { StatusBar->SetPanelText(0, text); });
    connect(&mSession, &TSession::Panel1Changed, this,
            [this](const QString& text) { StatusBar->SetPanelText(1, text); });
    connect(&mSession, &TSession::TrayHintChanged, this, &TMainForm::SetTrayHint);
    connect(&mSession, &TSession::CycleStarted, this, &TMainForm::CycleStarted);
    connect(&mSession, &TSession::CycleEnded, this, &TMainForm::CycleEnded);
    connect(&mSession, &TSession::StopRequested, this, [this] { Press(StartButton); });
    connect(&mSession, &TSession::GeneralError, this, &TMainForm::ApplicationEventsException);
    connect(&mSession, &TSession::LogLine, mLogForm.get(), &TLogForm::LogLine);
    connect(&mSession, &TSession::Notice, this, &TMainForm::SetNotice);
    connect(&mSession, &TSession::CycleSummary, this, [this](const TCycleSummary& summary) {
        mTotals = TotalsText(summary.Online, summary.Servers, summary.Players);
        SetTrayHint(mTrayLine);
        // A hint under the mouse stays; the totals show once it goes.
        const bool resting = StatusBar->PanelText(2) == RestingText();
        mLastCycle = QStringLiteral("%1 (last cycle %2)")
                         .arg(mTotals, mClock().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        if (resting)
            StatusBar->SetPanelText(2, RestingText());
    });
}

void TMainForm::ConnectWaysIn()
{
    // The results window has no control of its own here: the window's
    // layout stays as it is.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    shortcut->setObjectName(QStringLiteral("ResultsShortcut"));
    connect(shortcut, &QShortcut::activated, this, &TMainForm::ShowResults);
    FormUtil::OnDoubleClick(StatusBar->Panel(1), [this] { ShowResults(); });

    mTrayMenu = std::make_unique<TTrayMenu>();
    connect(mTrayMenu.get(), &QMenu::aboutToShow, this,
            [this] { mTrayMenu->SetState(isVisible() && !isMinimized(), mSession.IsPolling()); });
    connect(mTrayMenu->ShowAction, &QAction::triggered, this, &TMainForm::TrayIconClick);
    connect(mTrayMenu->StartAction, &QAction::triggered, this, [this] { Press(StartButton); });
    connect(mTrayMenu->ResultsAction, &QAction::triggered, this, &TMainForm::ShowResults);
    connect(mTrayMenu->LogAction, &QAction::triggered, this, &TMainForm::LogButtonClick);
    connect(mTrayMenu->MainPageAction, &QAction::triggered, this,
            [this] { mResultsForm->OpenFile(mSession.Settings().MainOut); });
    connect(mTrayMenu->QuitAction, &QAction::triggered, this, &TMainForm::QuitFromTray);
    TrayIcon->setContextMenu(mTrayMenu.get());
}

void TMainForm::ShowResults()
{
    mResultsForm->ShowResults();
}

void TMainForm::QuitFromTray()
{
    // The exit sequence of the window's close button: the window comes back
    // first, so that its question stands over it.
    if (!isVisible() || isMinimized())
        TrayIconClick();
    close();
}

void TMainForm::FormCreate()
{
    setWindowTitle(QStringLiteral(VEXMOOR_CAPTION));
    SetTrayHint(StatusBar->PanelText(0));

    // A file that cannot be read leaves the design values.
    if (const QString error = mSession.Load(); !error.isEmpty())
        mStartupErrors << error;
    ApplySettings();
    for (TMemo* memo : {HelpMemo, ServersMemo, GamesMemo, MapsMemo})
        memo->SetText(TrimMemoEnd(memo->Text()));

    QString error;
    if (!mSession.OpenCountryDb(&error) && !error.isEmpty())
        mStartupErrors << error;

    OpenDialog->setWindowTitle(QStringLiteral(VEXMOOR_CAPTION));
    if (mTrayAvailable)
        TrayIcon->show();
}

void TMainForm::ApplySettings()
{
    SettingControl::ShowValues(mBoundSettings, mSession.Settings());
}

TSettings TMainForm::CollectSettings() const
{
    TSettings settings = mSession.Settings();
    for (const TBoundSetting& binding : mBoundSettings)
        binding.mSetting->SetValue(settings, SettingControl::Value(binding.mControl, *binding.mSetting));
    return settings;
}

void TMainForm::SetClock(std::function<QDateTime()> now)
{
    mClock = now;
    mSession.SetClock(std::move(now));
}

void TMainForm::SetBindAddress(const QHostAddress& address)
{
    mSession.SetBindAddress(address);
}

void TMainForm::SetTrayAvailable(bool available)
{
    mTrayAvailable = available;
}

void TMainForm::StartButtonClick()
{
    if (mSession.IsPolling()) {
        StopPolling();
        return;
    }
    // A notice of the last start goes with the next one.
    SetNotice(QString());
    switch (mSession.Start()) {
    case TPoller::TStartResult::NoServers:
        // A list of comments only is the operator's own choice; lines that
        // name no server are told.
        if (!mSession.Poller().DroppedLines().isEmpty())
            mLogForm->LogLine(mSession.NoServersText(QStringLiteral("the Servers list")));
        ServersMemo->setFocus();
        break;
    case TPoller::TStartResult::Started:
        StartButton->setText(QStringLiteral("Stop"));
        ServersMemo->setReadOnly(true);
        PortLabeledEdit->setEnabled(false);
        break;
    case TPoller::TStartResult::ListenFailed:
        // "Listen error: " is in the log; the operator looks at the window.
        SetNotice(mSession.Poller().PortInUse()
                      ? QStringLiteral("Port %1 is in use: is another Vexmoor running?").arg(mSession.Settings().Port)
                      : QStringLiteral("Port %1 cannot be opened: see the log").arg(mSession.Settings().Port));
        break;
    case TPoller::TStartResult::InstanceLocked:
        // The reason and what to do are in the log: shown at once.
        StatusBar->SetPanelText(0, QStringLiteral("Not started"));
        SetNotice(QStringLiteral("Not started: another Vexmoor writes the same store or pages (see the log)"));
        mLogForm->show();
        mLogForm->raise();
        break;
    }
}

void TMainForm::SetNotice(const QString& notice)
{
    mNotice = notice;
    StatusBar->SetPanelText(2, RestingText());
}

void TMainForm::StopPolling()
{
    // The totals belong to the polling that ends here.
    mTotals.clear();
    mSession.Stop();
    // Whether or not the windows are visible: nothing stays locked after a stop.
    SetPageSettingsEnabled(true);
    mEditForm->SetBusy(false);
    StartButton->setText(QStringLiteral("Start"));
    ServersMemo->setReadOnly(false);
    PortLabeledEdit->setEnabled(true);
}

void TMainForm::SaveButtonClick()
{
    mSession.Save();
}

void TMainForm::ShowLogCount(int count)
{
    // The button keeps its place and size: a count too long for "Log: "
    // is shown as "L: " and the count, or the count alone, and whole as
    // the button's tooltip.
    const QString number = QString::number(count);
    const int room = LogButton->width() - 2 * LogButton->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, LogButton);
    QString caption = QStringLiteral("Log: ") + number;
    for (const QString& shorter : {QStringLiteral("L: ") + number, number}) {
        if (LogButton->fontMetrics().horizontalAdvance(caption) <= room)
            break;
        caption = shorter;
    }
    LogButton->setText(caption);
    LogButton->setToolTip(caption.startsWith(QStringLiteral("Log: ")) ? QString()
                                                                      : QStringLiteral("Log: %1 lines").arg(count));
}

void TMainForm::LogButtonClick()
{
    mLogForm->show();
    mLogForm->raise();
    mLogForm->activateWindow();
}

void TMainForm::BrowseFor(TLabeledEdit* edit)
{
    if (OpenDialog->exec() != QDialog::Accepted)
        return;
    const QStringList files = OpenDialog->selectedFiles();
    if (!files.isEmpty())
        edit->SetText(QDir::toNativeSeparators(files.first()));
}

void TMainForm::OpenInEditor(TLabeledEdit* edit)
{
    const QString path = edit->text();
    // Relative names are taken from the settings file's folder, as the
    // pages take them.
    const QString folder = QFileInfo(mSession.SettingsPath()).absolutePath();
    mEditForm->SetFolder(folder);
    if (!SettingFileExists(LocalPathIn(folder, path))) {
        edit->setFocus();
        return;
    }
    mEditForm->OpenFile(path);
    // A cycle that ended while the editor was closed left it busy; it opens
    // in the state of the cycle now.
    mEditForm->SetBusy(mSession.InCycle());
    mEditForm->show();
    mEditForm->raise();
    mEditForm->activateWindow();
    setEnabled(false);
}

void TMainForm::RangeRule(TLabeledEdit* edit, int minimum, int maximum)
{
    // Written back only when it differs, so the write-back ends the round.
    const QString text = QString::number(std::clamp(ToInt32(edit->text()), minimum, maximum));
    if (text != edit->text())
        edit->SetText(text);
}

void TMainForm::UpdateCounters()
{
    ServersLabel->setText(QStringLiteral("Servers: %1").arg(MemoLines(ServersMemo->Text()).size()));
    GamesLabel->setText(QStringLiteral("Games: %1").arg(MemoLines(GamesMemo->Text()).size()));
    MapsLabel->setText(QStringLiteral("Maps: %1").arg(MemoLines(MapsMemo->Text()).size()));
    const QStringList help = MemoLines(HelpMemo->Text());
    const auto variables = std::count_if(help.cbegin(), help.cend(),
                                         [](const QString& line) { return line.startsWith(u'{'); });
    HelpLabel->setText(QStringLiteral("Variables: %1").arg(variables));
    // The width follows the text; the height stays the design one.
    for (QLabel* label : {ServersLabel, GamesLabel, MapsLabel, HelpLabel})
        label->resize(label->sizeHint().width(), 15);
}

void TMainForm::PlaceUpDown(TUpDown* upDown, TLabeledEdit* edit)
{
    upDown->setGeometry(edit->x() + edit->width() - 15 - 2, edit->y() + 2, 15, 19);
}

void TMainForm::SetPageSettingsEnabled(bool enabled)
{
    for (QWidget* control : std::as_const(mPageSettings))
        control->setEnabled(enabled);
}

void TMainForm::CycleStarted()
{
    if (isVisible())
        SetPageSettingsEnabled(false);
    if (mEditForm->isVisible())
        mEditForm->SetBusy(true);
}

void TMainForm::CycleEnded()
{
    if (isVisible())
        SetPageSettingsEnabled(true);
    if (mEditForm->isVisible())
        mEditForm->SetBusy(false);
}

void TMainForm::SetTrayHint(const QString& panel0)
{
    mTrayLine = panel0;
    const QString totals = mTotals.isEmpty() ? QString() : QStringLiteral(", ") + mTotals;
    TrayIcon->setToolTip(windowTitle() + QStringLiteral("\r\n") + panel0 + totals);
}

void TMainForm::ApplicationEventsException(const QString& message)
{
    mLogForm->LogLine(QStringLiteral("General error: ") + message);
    if (mSession.Settings().Error && mSession.IsPolling())
        Press(StartButton);
}

void TMainForm::TrayIconClick()
{
    if (isVisible() && !isMinimized()) {
        showMinimized();
        ApplicationEventsMinimize();
        return;
    }
    showNormal();
    raise();
    activateWindow();
    const bool idle = !mSession.InCycle();
    SetPageSettingsEnabled(idle);
    if (mEditForm->isVisible())
        mEditForm->SetBusy(!idle);
}

void TMainForm::ApplicationEventsMinimize()
{
    // Without a tray there is no way back from a hidden window, so it stays
    // minimised on the task bar instead.
    if (mTrayAvailable)
        hide();
}

void TMainForm::ApplicationEventsHint(const QString& hint)
{
    // A notice stands in the hint panel whenever no hint does.
    StatusBar->SetPanelText(2, hint.isEmpty() ? RestingText() : hint);
}

void TMainForm::AboutButtonClick()
{
    QMessageBox::information(this, QStringLiteral("Vexmoor"), AboutText());
}

QString TMainForm::AboutText() const
{
    return QStringLiteral(VEXMOOR_CAPTION)
        + QStringLiteral("\n\nCopyright (c) 2009-%1 Vexmoor developers\n\n").arg(mClock().date().year())
        + WebAddress;
}

void TMainForm::Press(QAbstractButton* button)
{
    // The program's own press runs the handler even while the editor keeps
    // this window disabled (a disabled button ignores click()), so an error
    // or the exit can still stop polling and save.
    emit button->clicked(false);
}

bool TMainForm::event(QEvent* event)
{
    // Hints go to the third status panel only: entering a control with a
    // hint sends its text here, leaving it sends an empty one.
    if (event->type() == QEvent::StatusTip) {
        ApplicationEventsHint(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    return QWidget::event(event);
}

void TMainForm::showEvent(QShowEvent* event)
{
    PlaceUpDown(PingUpDown, PingLabeledEdit);
    QWidget::showEvent(event);
    // Once, when the window first opens; queued, so the window is up
    // before polling starts.
    if (!std::exchange(mOpened, true) && mSession.Settings().AutoStart) {
        QTimer::singleShot(0, this, Guarded([this] {
            if (!mSession.IsPolling())
                StartButtonClick();
        }));
    }
}

void TMainForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible()) {
        // Hidden once the state change has been handled, not inside it.
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                ApplicationEventsMinimize();
        });
    }
    QWidget::changeEvent(event);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // Refused first: a failing step below leaves the window open.
    event->ignore();
    // While the editor holds this window disabled, the window manager's
    // close button still reaches it; it must not end the program over the
    // operator's unsaved template.
    if (!isEnabled()) {
        mEditForm->raise();
        mEditForm->activateWindow();
        return;
    }
    if (!Ask::YesNo(this, QStringLiteral("Really exit?")))
        return;
    // The steps of the Start and Save buttons, run here so that a failed
    // save ends the sequence: polling stays stopped, the window open.
    try {
        if (mSession.IsPolling())
            StartButtonClick();
        SaveButtonClick();
    } catch (const std::exception& error) {
        ApplicationEventsException(QString::fromUtf8(error.what()));
        return;
    }
    mSession.CloseCountryDb();
    event->accept();
}
