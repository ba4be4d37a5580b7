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
#include "ui/Memo.h"
#include "ui/StatusBar.h"
#include "ui/UpDown.h"

#include <algorithm>
#include <exception>

namespace {

const QString Caption = QStringLiteral("Vexmoor 0.5.0.5");
const QString WebAddress = QStringLiteral("https://github.com/vexmoor/vexmoor");

// The variables that the templates and the file-name patterns understand,
// as the help memo lists them.
const char* const HelpLines[] = {
    "Item and page in:",
    "",
    "{last} - Last updated",
    "{year} - Current year",
    "{page} - Page file",
    "{gray} - Grayed row",
    "{stat} - Server status",
    "{id} - Server ID",
    "{host} - Server hostname",
    "{addr} - Server IP",
    "{port} - Server port",
    "{ping} - Current ping",
    "{pong} - Current pong",
    "{admin} - Master name",
    "{cheat} - Cheats enabled",
    "{flags} - DM flags",
    "{fist} - Flags list",
    "{fistbr} - With line break",
    "{game} - Game name",
    "{gameurl} - Game URL",
    "{name} - Server name",
    "{ccode} - Country code",
    "{cname} - Country name",
    "{cclow} - Lowercase code",
    "{map} - Map name",
    "{mapurl} - Map URL",
    "{prev} - Map preview",
    "{time} - Game time",
    "{plays} - Players number",
    "{limit} - Players limit",
    "{list} - Players list",
    "{listbr} - With line break",
    "{topnum} - Top players count",
    "{tops} - Top players",
    "{topsbr} - With line break",
    "{histnum} - Players history count",
    "{hist} - Players history",
    "{histbr} - With line break",
    "{ver} - Server version",
    "{vers} - Full version",
    "{uptime} - Server uptime",
    "{mail} - Email address",
    "{site} - Website address",
    "",
    "Main in:",
    "",
    "{embed} - Embedded list",
    "{last} - Last updated",
    "{year} - Current year",
    "",
    "Page out:",
    "",
    "{id} - Server ID",
    "{host} - Server hostname",
    "",
    "Preview image:",
    "",
    "{map} - Map name",
    "",
    "Code image:",
    "",
    "{ccode} - Country code",
    "{cclow} - Lowercase code",
};

// A memo's text as a list assigned to it leaves it: every line ends with a
// line break, which start-up then trims.
QString AssignedText(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

QPushButton* SmallButton(const QString& caption, int pixelHeight, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    QFont font = button->font();
    font.setPixelSize(pixelHeight);
    button->setFont(font);
    return button;
}

QLabel* Label(const QString& caption, int left, int top, QWidget* parent)
{
    auto* label = new QLabel(caption, parent);
    label->setGeometry(left, top, label->sizeHint().width(), 15);
    return label;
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
    ServersLabel = Label(QStringLiteral("Servers: 0"), 8, 8, this);
    ServersMemo = new TMemo(this);
    ServersMemo->setGeometry(8, 24, 193, 177);
    ServersMemo->setStatusTip(QStringLiteral("Servers list"));

    PortLabeledEdit = new TLabeledEdit(QStringLiteral("Port"), this);
    PortLabeledEdit->SetBounds(208, 24, 41, 23);
    PortLabeledEdit->setStatusTip(QStringLiteral("Listening UDP port"));
    PortLabeledEdit->SetMaxLength(5);
    PortLabeledEdit->SetNumbersOnly(true);
    // Five digits of a wider fallback font still fit into its 41 pixels.
    PortLabeledEdit->setTextMargins(-3, 0, -3, 0);

    PingLabeledEdit = new TLabeledEdit(QStringLiteral("Ping"), this);
    PingLabeledEdit->SetBounds(256, 24, 49, 23);
    PingLabeledEdit->setStatusTip(QStringLiteral("Ping interval in minutes"));
    PingLabeledEdit->SetMaxLength(4);
    PingLabeledEdit->SetNumbersOnly(true);
    // Four digits stay clear of the arrows that sit inside its right end.
    PingLabeledEdit->setTextMargins(-3, 0, 0, 0);

    PingUpDown = new TUpDown(this);
    PingUpDown->setGeometry(305, 24, 16, 23);
    PingUpDown->setStatusTip(QStringLiteral("Ping interval in minutes"));

    GamesLabel = Label(QStringLiteral("Games: 0"), 312, 8, this);
    GamesMemo = new TMemo(this);
    GamesMemo->setGeometry(312, 24, 233, 177);
    GamesMemo->setStatusTip(QStringLiteral("Games URL list"));

    MapsLabel = Label(QStringLiteral("Maps: 0"), 552, 8, this);
    MapsMemo = new TMemo(this);
    MapsMemo->setGeometry(552, 24, 233, 177);
    MapsMemo->setStatusTip(QStringLiteral("Maps URL list"));

    const auto fileEdit = [this](const QString& caption, const QString& hint, int left, int top, int width) {
        auto* edit = new TLabeledEdit(caption, this);
        edit->SetBounds(left, top, width, 23);
        edit->setStatusTip(hint);
        edit->SetMaxLength(255);
        return edit;
    };
    const auto textEdit = [this](const QString& caption, const QString& hint, int left, int top, int width) {
        auto* edit = new TLabeledEdit(caption, this);
        edit->SetBounds(left, top, width, 23);
        edit->setStatusTip(hint);
        return edit;
    };
    const auto button = [this](const QString& caption, int pixelHeight, const QString& hint, int left, int top,
                               int width, int height) {
        QPushButton* pushButton = SmallButton(caption, pixelHeight, this);
        pushButton->setGeometry(left, top, width, height);
        pushButton->setStatusTip(hint);
        return pushButton;
    };

    ItemInLabeledEdit =
        fileEdit(QStringLiteral("Item in"), QStringLiteral("Item input file name or empty for none"), 8, 224, 205);
    GetItemInButton = button(QStringLiteral("..."), 11, QStringLiteral("Browse for item in"), 218, 225, 25, 21);
    ItemInButton = button(QStringLiteral("{  }"), 9, QStringLiteral("Edit item in"), 248, 225, 25, 21);

    TypeLabel = Label(QStringLiteral("Type"), 280, 206, this);
    TypeComboBox = new QComboBox(this);
    TypeComboBox->setGeometry(280, 224, 73, 23);
    TypeComboBox->setStatusTip(QStringLiteral("Code escape type"));
    TypeComboBox->addItems({QStringLiteral("Plain"), QStringLiteral("HTML")});
    TypeLabel->setBuddy(TypeComboBox);

    MainInLabeledEdit =
        fileEdit(QStringLiteral("Main in"), QStringLiteral("Main input file name or empty for none"), 8, 272, 205);
    GetMainInButton = button(QStringLiteral("..."), 11, QStringLiteral("Browse for main in"), 218, 273, 25, 21);
    MainInButton = button(QStringLiteral("{  }"), 9, QStringLiteral("Edit main in"), 248, 273, 25, 21);
    MainOutLabeledEdit = fileEdit(QStringLiteral("Main out"), QStringLiteral("Main output file name or empty for none"),
                                  280, 272, 265);

    PageInLabeledEdit =
        fileEdit(QStringLiteral("Page in"), QStringLiteral("Page input file name or empty for none"), 8, 320, 205);
    GetPageInButton = button(QStringLiteral("..."), 11, QStringLiteral("Browse for page in"), 218, 321, 25, 21);
    PageInButton = button(QStringLiteral("{  }"), 9, QStringLiteral("Edit page in"), 248, 321, 25, 21);
    PageOutLabeledEdit = fileEdit(QStringLiteral("Page out"), QStringLiteral("Page output file name or empty for none"),
                                  280, 320, 265);

    OnlineLabeledEdit = textEdit(QStringLiteral("Online"), QStringLiteral("Online status code or text"), 8, 368, 169);
    OfflineLabeledEdit =
        textEdit(QStringLiteral("Offline"), QStringLiteral("Offline status code or text"), 192, 368, 169);
    BadHostLabeledEdit =
        textEdit(QStringLiteral("Bad host"), QStringLiteral("Bad host status code or text"), 368, 368, 177);
    CodesLabeledEdit = fileEdit(QStringLiteral("Codes"), QStringLiteral("Code flags location"), 8, 416, 265);
    BadCodeLabeledEdit = fileEdit(QStringLiteral("Bad code"), QStringLiteral("Bad code image"), 280, 416, 265);
    PreviewLabeledEdit = fileEdit(QStringLiteral("Preview"), QStringLiteral("Maps preview location"), 8, 464, 265);
    BadMapLabeledEdit = fileEdit(QStringLiteral("Bad map"), QStringLiteral("Bad map image"), 280, 464, 265);
    GrayLabeledEdit = textEdit(QStringLiteral("Gray"), QStringLiteral("Grayed row class"), 8, 512, 265);
    NALabeledEdit = textEdit(QStringLiteral("N/A"), QStringLiteral("Not available code or text"), 280, 512, 265);

    LogButton = button(QStringLiteral("L: 0"), 11, QStringLiteral("Show log"), 720, 1, 49, 17);
    HelpLabel = Label(QStringLiteral("Variables: 0"), 552, 208, this);
    HelpMemo = new TMemo(this);
    HelpMemo->setGeometry(552, 224, 233, 311);
    HelpMemo->setStatusTip(QStringLiteral("Replace variables list"));
    HelpMemo->setReadOnly(true);
    HelpMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    AboutButton = button(QStringLiteral("?"), 11, QStringLiteral("About Vexmoor"), 772, 1, 17, 17);

    StartButton = new QPushButton(QStringLiteral("Start"), this);
    StartButton->setGeometry(208, 113, 97, 87);
    StartButton->setStatusTip(QStringLiteral("Start and stop pinger"));
    SaveButton = new QPushButton(QStringLiteral("Save"), this);
    SaveButton->setGeometry(208, 56, 97, 49);
    SaveButton->setStatusTip(QStringLiteral("Save settings"));
    // Drawn over the lower left part of the Start button.
    ErrorCheckBox = new QCheckBox(QStringLiteral("Error"), this);
    ErrorCheckBox->setGeometry(216, 178, 49, 15);
    ErrorCheckBox->setStatusTip(QStringLiteral("Stop on error"));
    ErrorCheckBox->raise();

    StatusBar = new TStatusBar(this);
    StatusBar->setGeometry(0, 543, 793, 19);
    StatusBar->SetPanelText(0, QStringLiteral("Idle"));
    StatusBar->SetPanelText(1, QStringLiteral("0 / 0"));

    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setIcon(VexmoorIcon());

    OpenDialog = new QFileDialog(this);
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
    QStringList help;
    for (const char* line : HelpLines)
        help << QString::fromLatin1(line);
    HelpMemo->SetText(AssignedText(help));

    mPageSettings = {ItemInLabeledEdit,  MainInLabeledEdit,  MainOutLabeledEdit, PageInLabeledEdit,
                     PageOutLabeledEdit, OnlineLabeledEdit,  OfflineLabeledEdit, BadHostLabeledEdit,
                     BadCodeLabeledEdit, CodesLabeledEdit,   BadMapLabeledEdit,  PreviewLabeledEdit,
                     NALabeledEdit,      GrayLabeledEdit,    ItemInButton,       MainInButton,
                     PageInButton,       GetItemInButton,    GetMainInButton,    GetPageInButton,
                     TypeComboBox,       TypeLabel,          GamesLabel,         GamesMemo,
                     MapsLabel,          MapsMemo};
}

void TMainForm::SetTabOrder()
{
    const QList<QWidget*> order = {
        ServersMemo,        PortLabeledEdit,   PingLabeledEdit,    GamesMemo,          MapsMemo,
        ItemInLabeledEdit,  GetItemInButton,   ItemInButton,       TypeComboBox,       MainInLabeledEdit,
        GetMainInButton,    MainInButton,      MainOutLabeledEdit, PageInLabeledEdit,  GetPageInButton,
        PageInButton,       PageOutLabeledEdit, OnlineLabeledEdit, OfflineLabeledEdit, BadHostLabeledEdit,
        CodesLabeledEdit,   BadCodeLabeledEdit, PreviewLabeledEdit, BadMapLabeledEdit, GrayLabeledEdit,
        NALabeledEdit,      LogButton,         HelpMemo,           AboutButton,        StartButton,
        SaveButton,         ErrorCheckBox};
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
