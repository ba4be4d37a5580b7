#include "ui/MainForm.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/TextUtil.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "ui/Application.h"
#include "ui/Ask.h"
#include "ui/Carbon.h"
#include "ui/EditForm.h"
#include "ui/LabeledEdit.h"
#include "ui/LogForm.h"
#include "ui/MainFormLayout.h"
#include "ui/Memo.h"
#include "ui/StatusBar.h"
#include "ui/UpDown.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

const QString Caption = QStringLiteral("Vexmoor 0.5.0.5");
const QString WebAddress = QStringLiteral("https://github.com/vexmoor/vexmoor");

// A memo's text as a list assigned to it leaves it: every line ends with a
// line break, which start-up then trims.
QString AssignedText(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

// One control of the layout table, with its place, caption, hint and
// typing rules.
QWidget* CreateControl(const MainFormLayout::TControl& entry, QWidget* parent)
{
    using MainFormLayout::TKind;
    const QString caption = QString::fromLatin1(entry.mCaption);
    QWidget* control = nullptr;
    switch (entry.mKind) {
    case TKind::Label:
        control = new QLabel(caption, parent);
        break;
    case TKind::Memo:
        control = new TMemo(parent);
        break;
    case TKind::LabeledEdit: {
        auto* edit = new TLabeledEdit(caption, parent);
        edit->SetMaxLength(entry.mMaxLength);
        edit->SetNumbersOnly(entry.mDigitsOnly);
        control = edit;
        break;
    }
    case TKind::UpDown:
        control = new TUpDown(parent);
        break;
    case TKind::PushButton:
        control = new QPushButton(caption, parent);
        break;
    case TKind::ComboBox:
        control = new QComboBox(parent);
        break;
    case TKind::CheckBox:
        control = new QCheckBox(caption, parent);
        break;
    case TKind::StatusBar:
        control = new TStatusBar(parent);
        break;
    }
    control->setObjectName(QString::fromLatin1(entry.mName));
    control->setStatusTip(QString::fromLatin1(entry.mHint));
    if (entry.mFontPixels > 0) {
        QFont font = control->font();
        font.setPixelSize(entry.mFontPixels);
        control->setFont(font);
    }
    // A label is as wide as its text.
    const int width = entry.mKind == TKind::Label ? control->sizeHint().width() : entry.mWidth;
    if (auto* edit = qobject_cast<TLabeledEdit*>(control))
        edit->SetBounds(entry.mLeft, entry.mTop, width, entry.mHeight);
    else
        control->setGeometry(entry.mLeft, entry.mTop, width, entry.mHeight);
    return control;
}

// The form's control of that name, which the layout table created.
template <typename T>
void Take(T*& field, const char* name, const QWidget* form)
{
    field = form->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!field)
        throw std::logic_error(std::string("The layout has no control ") + name);
}

// The controls that have a place in one column of the table, in that order.
QList<QWidget*> ControlsInOrder(const QWidget* form, int MainFormLayout::TControl::*column)
{
    QList<std::pair<int, QWidget*>> places;
    for (const MainFormLayout::TControl& entry : MainFormLayout::Controls()) {
        if (entry.*column >= 0)
            places.append({entry.*column,
                           form->findChild<QWidget*>(QString::fromLatin1(entry.mName), Qt::FindDirectChildrenOnly)});
    }
    std::sort(places.begin(), places.end(),
              [](const auto& left, const auto& right) { return left.first < right.first; });
    QList<QWidget*> controls;
    for (const auto& place : std::as_const(places))
        controls.append(place.second);
    return controls;
}

} // namespace

TMainForm::TMainForm()
    : TMainForm(QCoreApplication::applicationDirPath())
{
}

TMainForm::TMainForm(const QString& appDir, QWidget* parent)
    : QWidget(parent)
    , mAppDir(appDir)
    , mClock([] { return QDateTime::currentDateTime(); })
    , mTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
{
    // A fixed border with close and minimise, no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(793, 562);
    CreateControls();
    SetTabOrder();
    ConnectHandlers();
    FormCreate();

    // The editor and the log live beside the main window, not inside it, so
    // that disabling the main window for the editor leaves the editor usable.
    // Neither keeps the program running once the main window has closed.
    mEditForm = std::make_unique<TEditForm>();
    mEditForm->setAttribute(Qt::WA_QuitOnClose, false);
    connect(mEditForm.get(), &TEditForm::Finished, this, [this] { setEnabled(true); });
    mLogForm = std::make_unique<TLogForm>();
    mLogForm->setAttribute(Qt::WA_QuitOnClose, false);
    connect(mLogForm.get(), &TLogForm::LineCountChanged, this,
            [this](int count) { LogButton->setText(QStringLiteral("L: %1").arg(count)); });
    connect(&mPoller, &TPoller::LogLine, mLogForm.get(), &TLogForm::LogLine);

    // Every failure of a handler ends in this window's error report.
    TApplication::SetErrorReport([this](const QString& message) { ApplicationEventsException(message); });

    // Why the design values show instead of the operator's.
    for (const QString& message : std::as_const(mStartupErrors))
        mLogForm->LogLine(QStringLiteral("General error: ") + message);
    mStartupErrors.clear();
}

TMainForm::~TMainForm()
{
    // Stopping in the poller's destructor must not reach a half-destroyed window.
    mPoller.disconnect(this);
    mPoller.disconnect(mLogForm.get());
    TApplication::SetErrorReport(nullptr);
}

void TMainForm::CreateControls()
{
    for (const MainFormLayout::TControl& entry : MainFormLayout::Controls())
        CreateControl(entry, this);

    // Every control is a field of the window under its own name.
#define VEXMOOR_TAKE(field) Take(field, #field, this)
    VEXMOOR_TAKE(ServersLabel); VEXMOOR_TAKE(ServersMemo); VEXMOOR_TAKE(PortLabeledEdit);
    VEXMOOR_TAKE(PingLabeledEdit); VEXMOOR_TAKE(PingUpDown); VEXMOOR_TAKE(GamesLabel); VEXMOOR_TAKE(GamesMemo);
    VEXMOOR_TAKE(MapsLabel); VEXMOOR_TAKE(MapsMemo); VEXMOOR_TAKE(ItemInLabeledEdit); VEXMOOR_TAKE(GetItemInButton);
    VEXMOOR_TAKE(ItemInButton); VEXMOOR_TAKE(TypeLabel); VEXMOOR_TAKE(TypeComboBox);
    VEXMOOR_TAKE(MainInLabeledEdit); VEXMOOR_TAKE(GetMainInButton); VEXMOOR_TAKE(MainInButton);
    VEXMOOR_TAKE(MainOutLabeledEdit); VEXMOOR_TAKE(PageInLabeledEdit); VEXMOOR_TAKE(GetPageInButton);
    VEXMOOR_TAKE(PageInButton); VEXMOOR_TAKE(PageOutLabeledEdit); VEXMOOR_TAKE(OnlineLabeledEdit);
    VEXMOOR_TAKE(OfflineLabeledEdit); VEXMOOR_TAKE(BadHostLabeledEdit); VEXMOOR_TAKE(CodesLabeledEdit);
    VEXMOOR_TAKE(BadCodeLabeledEdit); VEXMOOR_TAKE(PreviewLabeledEdit); VEXMOOR_TAKE(BadMapLabeledEdit);
    VEXMOOR_TAKE(GrayLabeledEdit); VEXMOOR_TAKE(NALabeledEdit); VEXMOOR_TAKE(LogButton); VEXMOOR_TAKE(HelpLabel);
    VEXMOOR_TAKE(HelpMemo); VEXMOOR_TAKE(AboutButton); VEXMOOR_TAKE(StartButton); VEXMOOR_TAKE(SaveButton);
    VEXMOOR_TAKE(ErrorCheckBox); VEXMOOR_TAKE(StatusBar);
#undef VEXMOOR_TAKE

    // What the table does not say about single controls.
    // Five digits of a wider fallback font still fit into its 41 pixels.
    PortLabeledEdit->setTextMargins(-3, 0, -3, 0);
    // Four digits stay clear of the arrows that sit inside its right end.
    PingLabeledEdit->setTextMargins(-3, 0, 0, 0);
    TypeComboBox->addItems({QStringLiteral("Plain"), QStringLiteral("HTML")});
    TypeLabel->setBuddy(TypeComboBox);
    HelpMemo->setReadOnly(true);
    HelpMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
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

    // The design values: the settings' defaults and the fixed help text.
    const TSettings design;
    PortLabeledEdit->SetText(QString::number(design.Port));
    PingLabeledEdit->SetText(QString::number(design.Ping));
    PingUpDown->SetAssociate(PingLabeledEdit);
    PingUpDown->SetRange(5, 1440);
    PingUpDown->SetIncrement(5);
    PingUpDown->SetPosition(design.Ping);
    PingUpDown->raise();
    ErrorCheckBox->setChecked(design.Error);
    TypeComboBox->setCurrentIndex(design.Type);
    ItemInLabeledEdit->SetText(design.ItemIn);
    MainInLabeledEdit->SetText(design.MainIn);
    MainOutLabeledEdit->SetText(design.MainOut);
    PageInLabeledEdit->SetText(design.PageIn);
    PageOutLabeledEdit->SetText(design.PageOut);
    BadCodeLabeledEdit->SetText(design.BadCode);
    CodesLabeledEdit->SetText(design.Codes);
    BadMapLabeledEdit->SetText(design.BadMap);
    PreviewLabeledEdit->SetText(design.Preview);
    NALabeledEdit->SetText(design.NA);
    GrayLabeledEdit->SetText(design.Gray);
    OnlineLabeledEdit->SetText(design.Online);
    BadHostLabeledEdit->SetText(design.BadHost);
    OfflineLabeledEdit->SetText(design.Offline);
    ServersMemo->SetText(AssignedText(design.Server));
    GamesMemo->SetText(AssignedText(design.GameURL));
    MapsMemo->SetText(AssignedText(design.MapURL));
    HelpMemo->SetText(AssignedText(MainFormLayout::HelpLines()));

    mPageSettings = ControlsInOrder(this, &MainFormLayout::TControl::mLock);
}

void TMainForm::SetTabOrder()
{
    // Controls that take no focus (the up-down's arrows) are no stop.
    QList<QWidget*> order = ControlsInOrder(this, &MainFormLayout::TControl::mTab);
    order.removeIf([](const QWidget* control) { return control->focusPolicy() == Qt::NoFocus; });
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TMainForm::ConnectHandlers()
{
    connect(ServersMemo, &QPlainTextEdit::textChanged, this, &TMainForm::UpdateCounters);
    connect(GamesMemo, &QPlainTextEdit::textChanged, this, &TMainForm::UpdateCounters);
    connect(MapsMemo, &QPlainTextEdit::textChanged, this, &TMainForm::UpdateCounters);
    connect(HelpMemo, &QPlainTextEdit::textChanged, this, &TMainForm::UpdateCounters);
    connect(PortLabeledEdit, &QLineEdit::textChanged, this, [this] { RangeRule(PortLabeledEdit, 1, 65535); });
    connect(PingLabeledEdit, &QLineEdit::textChanged, this, [this] { RangeRule(PingLabeledEdit, 5, 1440); });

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

    connect(&mPoller, &TPoller::Panel0Changed, this, [this](const QString& text) { StatusBar->SetPanelText(0, text); });
    connect(&mPoller, &TPoller::Panel1Changed, this, [this](const QString& text) { StatusBar->SetPanelText(1, text); });
    connect(&mPoller, &TPoller::TrayHintChanged, this, &TMainForm::SetTrayHint);
    connect(&mPoller, &TPoller::CycleStarted, this, &TMainForm::CycleStarted);
    connect(&mPoller, &TPoller::CycleEnded, this, &TMainForm::CycleEnded);
    connect(&mPoller, &TPoller::StopRequested, this, [this] { Press(StartButton); });
    connect(&mPoller, &TPoller::GeneralError, this, &TMainForm::ApplicationEventsException);

    TPollHooks hooks;
    hooks.IntervalMinutes = [this] { return PingUpDown->Position(); };
    hooks.CountryStep = [this](TServer& server, const QString& address) {
        mCountry.CountryCodeStep(server, address);
    };
    hooks.BuildPages = [this](TServerList& servers) {
        return BuildPages(TPageSettings::From(CollectSettings()), servers, mClock);
    };
    hooks.StopOnError = [this] { return ErrorCheckBox->isChecked(); };
    hooks.Now = [this] { return mClock(); };
    hooks.Parallel = [this] { return mSettings.Parallel; };
    mPoller.SetHooks(std::move(hooks));
}

void TMainForm::FormCreate()
{
    setWindowTitle(Caption);
    SetTrayHint(StatusBar->PanelText(0));

    // Every key the file lacks keeps the control's design value.
    TSettings settings = CollectSettings();
    QString error;
    if (!ReadSettings(SettingsFilePath(mAppDir), settings, &error))
        mStartupErrors << error;
    mSettings = settings;
    ApplySettings(settings);

    for (TMemo* memo : {HelpMemo, ServersMemo, GamesMemo, MapsMemo})
        memo->SetText(TrimMemoEnd(memo->Text()));

    error.clear();
    if (!mCountry.Open(mAppDir + QStringLiteral("/GeoLite2-Country.mmdb"), &error) && !error.isEmpty())
        mStartupErrors << error;

    OpenDialog->setWindowTitle(Caption);
    if (mTrayAvailable)
        TrayIcon->show();
}

void TMainForm::ApplySettings(const TSettings& settings)
{
    PortLabeledEdit->SetText(QString::number(settings.Port));
    PingUpDown->SetPosition(settings.Ping);
    ErrorCheckBox->setChecked(settings.Error);
    ItemInLabeledEdit->SetText(settings.ItemIn);
    MainInLabeledEdit->SetText(settings.MainIn);
    MainOutLabeledEdit->SetText(settings.MainOut);
    PageInLabeledEdit->SetText(settings.PageIn);
    PageOutLabeledEdit->SetText(settings.PageOut);
    BadCodeLabeledEdit->SetText(settings.BadCode);
    CodesLabeledEdit->SetText(settings.Codes);
    BadMapLabeledEdit->SetText(settings.BadMap);
    PreviewLabeledEdit->SetText(settings.Preview);
    NALabeledEdit->SetText(settings.NA);
    GrayLabeledEdit->SetText(settings.Gray);
    OnlineLabeledEdit->SetText(settings.Online);
    BadHostLabeledEdit->SetText(settings.BadHost);
    OfflineLabeledEdit->SetText(settings.Offline);
    // Any index but the two items leaves no item selected.
    TypeComboBox->setCurrentIndex(settings.Type == 0 || settings.Type == 1 ? settings.Type : -1);
    ServersMemo->SetText(AssignedText(settings.Server));
    GamesMemo->SetText(AssignedText(settings.GameURL));
    MapsMemo->SetText(AssignedText(settings.MapURL));
}

TSettings TMainForm::CollectSettings() const
{
    TSettings settings = mSettings;
    settings.Port = ToInt32(PortLabeledEdit->text());
    settings.Ping = PingUpDown->Position();
    settings.Error = ErrorCheckBox->isChecked();
    settings.ItemIn = ItemInLabeledEdit->text();
    settings.MainIn = MainInLabeledEdit->text();
    settings.MainOut = MainOutLabeledEdit->text();
    settings.PageIn = PageInLabeledEdit->text();
    settings.PageOut = PageOutLabeledEdit->text();
    settings.BadCode = BadCodeLabeledEdit->text();
    settings.Codes = CodesLabeledEdit->text();
    settings.BadMap = BadMapLabeledEdit->text();
    settings.Preview = PreviewLabeledEdit->text();
    settings.NA = NALabeledEdit->text();
    settings.Gray = GrayLabeledEdit->text();
    settings.Online = OnlineLabeledEdit->text();
    settings.BadHost = BadHostLabeledEdit->text();
    settings.Offline = OfflineLabeledEdit->text();
    settings.Type = TypeComboBox->currentIndex();
    settings.Server = MemoLines(ServersMemo->Text());
    settings.GameURL = MemoLines(GamesMemo->Text());
    settings.MapURL = MemoLines(MapsMemo->Text());
    return settings;
}

void TMainForm::SetClock(std::function<QDateTime()> now)
{
    mClock = std::move(now);
}

void TMainForm::SetBindAddress(const QHostAddress& address)
{
    mPoller.SetBindAddress(address);
}

void TMainForm::SetTrayAvailable(bool available)
{
    mTrayAvailable = available;
}

void TMainForm::StartButtonClick()
{
    if (mPoller.IsActive()) {
        StopPolling();
        return;
    }
    switch (mPoller.StartPolling(MemoLines(ServersMemo->Text()), ToInt32(PortLabeledEdit->text()))) {
    case TPoller::TStartResult::NoServers:
        ServersMemo->setFocus();
        break;
    case TPoller::TStartResult::Started:
        StartButton->setText(QStringLiteral("Stop"));
        ServersMemo->setReadOnly(true);
        PortLabeledEdit->setEnabled(false);
        break;
    case TPoller::TStartResult::ListenFailed:
        break;
    }
}

void TMainForm::StopPolling()
{
    mPoller.StopPolling();
    // Whether or not the windows are visible: nothing stays locked after a stop.
    SetPageSettingsEnabled(true);
    mEditForm->SetBusy(false);
    StartButton->setText(QStringLiteral("Start"));
    ServersMemo->setReadOnly(false);
    PortLabeledEdit->setEnabled(true);
}

void TMainForm::SaveButtonClick()
{
    SaveSettings(SettingsFilePath(mAppDir), CollectSettings());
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
    if (!SettingFileExists(path)) {
        edit->setFocus();
        return;
    }
    mEditForm->OpenFile(path);
    // A cycle that ended while the editor was closed left it busy; it opens
    // in the state of the cycle now.
    mEditForm->SetBusy(mPoller.Work() != -1);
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
    TrayIcon->setToolTip(windowTitle() + QStringLiteral("\r\n") + panel0);
}

void TMainForm::ApplicationEventsException(const QString& message)
{
    mLogForm->LogLine(QStringLiteral("General error: ") + message);
    if (ErrorCheckBox->isChecked() && mPoller.IsActive())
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
    const bool idle = mPoller.Work() == -1;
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
    StatusBar->SetPanelText(2, hint);
}

void TMainForm::AboutButtonClick()
{
    QMessageBox::information(this, QStringLiteral("Vexmoor"), AboutText());
}

QString TMainForm::AboutText() const
{
    return Caption + QStringLiteral("\n\nCopyright (c) 2009-%1 Vexmoor developers\n\n").arg(mClock().date().year())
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
        if (mPoller.IsActive())
            StartButtonClick();
        SaveButtonClick();
    } catch (const std::exception& error) {
        ApplicationEventsException(QString::fromUtf8(error.what()));
        return;
    }
    mCountry.Close();
    event->accept();
}
