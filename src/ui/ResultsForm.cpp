#include "ui/ResultsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QVBoxLayout>

#include "base/Settings.h"
#include "pages/PageSettings.h"
#include "session/Session.h"
#include "ui/FormUtil.h"
#include "ui/Memo.h"
#include "ui/ResultsModel.h"
#include "ui/SettingControl.h"

namespace {

// The settings beyond the main window's controls: caption and hint of each.
// A key the settings table lacks is left out, so a setting added to the
// table later shows here by being listed.
struct TSettingRow
{
    const char* mKey;
    const char* mCaption;
    const char* mHint;
};

constexpr TSettingRow SettingRows[] = {
    {"Parallel", "Parallel", "Servers polled at once"},
    {"Timeout", "Timeout", "Seconds to wait for a server's answer"},
    {"Charset", "Charset", "How the names and texts the servers send are read"},
    {"State", "State", "History store: file name or empty for none"},
    {"JsonOut", "JSON out", "JSON output file name or empty for none"},
    {"LightOut", "Light out", "Light JSON file for the list page's live updates, or empty for none"},
    {"ClientList", "Client list", "Servers that answered, for game clients' server browsers: a plain list (ip:port "
                              "lines) and beside it its binary form (.bin); empty for none"},
    {"PlayersOut", "Players out", "Players feed for the players page (every player of the last 30 days, from the "
                              "store), or empty for none"},
    {"AutoStart", "Auto start", "Start polling when the window opens"},
    {"MetricsOut", "Metrics out", "Prometheus metrics file name or empty for none"},
    {"HookUrl", "Hook URL", "Chat webhook address (https), kept hidden, or empty for none"},
    {"HookIn", "Hook in", "Template of a notification's body; .json escapes its values"},
    {"HookEvents", "Hook events", "Events that notify: online, offline, full, map"},
    {"HookPlayers", "Hook players", "Players that count as full; 0 the server's limit"},
    {"HookQuiet", "Hook quiet", "Minutes in which a server's online and offline post at most once; 0 each"},
    {"HookWatch", "Hook watch", "Player names that notify when they come on, * for any characters"},
    {"HookBoard", "Hook board", "Template of one status message kept up to date in the chat by editing it, or "
                                "empty for none"},
    {"Masters", "Masters", "Master servers asked for their server lists at each cycle, host[:port] (port 27900 "
                           "when none is given); empty asks none"},
    {"Exclude", "Exclude", "Addresses or address:port never polled when a master or a heartbeat names them"},
    {"MaxServers", "Max servers", "The most servers masters and heartbeats may add"},
    {"MasterPort", "Master port", "UDP port on which Vexmoor is a master for game servers and browsers, on the "
                                  "listener's address; 0 off"},
    {"MasterBudget", "Master budget", "Bytes a second that all answers on the master port share, headers counted"},
};

// The control that holds a setting of the given kind.
QWidget* NewSettingControl(const TSettingInfo& setting, QWidget* parent)
{
    switch (setting.Kind) {
    case TSettingKind::Integer:
        // A number whose values have names is a choice of them.
        if (!setting.Items.isEmpty())
            return new QComboBox(parent);
        return new QSpinBox(parent);
    case TSettingKind::Bool:
        return new QCheckBox(parent);
    case TSettingKind::Combo:
        return new QComboBox(parent);
    case TSettingKind::Text: {
        auto* edit = new QLineEdit(parent);
        edit->setMaxLength(255);
        return edit;
    }
    case TSettingKind::List: {
        // A few lines show; more scroll.
        // Three lines show, whatever room the window has; more scroll.
        auto* memo = new TMemo(parent);
        const int lines = memo->fontMetrics().lineSpacing() * 3;
        memo->setFixedHeight(lines + 2 * memo->frameWidth() + int(2 * memo->document()->documentMargin()) +
                             memo->horizontalScrollBar()->sizeHint().height() + 4);
        return memo;
    }
    }
    return nullptr;
}

} // namespace

TResultsForm::TResultsForm(TSession& session, QWidget* parent)
    : QWidget(parent), mSession(session), mModel(new TResultsModel(session, this)),
      mFilter(new TResultsFilter(this)), mOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    setWindowTitle(QStringLiteral("Results"));
    setWindowFlags(Qt::Window);
    // Lives for the whole run; closing it while the main window sits in the
    // tray must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setMinimumSize(200, 150);
    mFilter->setSourceModel(mModel);
    // A server's last answered poll, kept across restarts by the store,
    // unless this run saw it answer later.
    mModel->SetLastSeenSource([](const TServer& server, const QDateTime& seenNow) {
        if (server.mTrend.LastSeen == 0)
            return seenNow;
        const QDateTime stored = QDateTime::fromSecsSinceEpoch(server.mTrend.LastSeen);
        return seenNow.isValid() && seenNow > stored ? seenNow : stored;
    });

    ResultsTabs = new QTabWidget(this);
    ResultsTabs->setObjectName(QStringLiteral("ResultsTabs"));
    ResultsTabs->addTab(CreateResultsTab(), QStringLiteral("Servers"));
    ResultsTabs->addTab(CreateSettingsTab(), QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(ResultsTabs);

    connect(&mSession, &TSession::SettingsLoaded, this, &TResultsForm::ApplySettings);
    connect(&mSession, &TSession::CycleSummary, this, &TResultsForm::CycleSummary);
    connect(&mSession, &TSession::CycleStarted, this, [this] { SetCycleLock(true); });
    connect(&mSession, &TSession::CycleEnded, this, [this] { SetCycleLock(false); });
    ApplySettings();
    resize(mSession.Settings().ResultsWidth, mSession.Settings().ResultsHeight);
}

QWidget* TResultsForm::CreateResultsTab()
{
    auto* tab = new QWidget;
    SummaryLabel = new QLabel(QStringLiteral("No cycle has ended yet"), tab);
    SummaryLabel->setObjectName(QStringLiteral("SummaryLabel"));
    auto* filterLabel = new QLabel(QStringLiteral("Filter"), tab);
    FilterEdit = new QLineEdit(tab);
    FilterEdit->setObjectName(QStringLiteral("FilterEdit"));
    FilterEdit->setPlaceholderText(QStringLiteral("Name, map or player"));
    FilterEdit->setClearButtonEnabled(true);
    filterLabel->setBuddy(FilterEdit);

    ResultsView = new QTableView(tab);
    ResultsView->setObjectName(QStringLiteral("ResultsView"));
    ResultsView->setModel(mFilter);
    ResultsView->setSortingEnabled(true);
    ResultsView->sortByColumn(-1, Qt::AscendingOrder); // list order until a header is clicked
    ResultsView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ResultsView->setSelectionMode(QAbstractItemView::SingleSelection);
    ResultsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ResultsView->setWordWrap(false);
    ResultsView->setAlternatingRowColors(true);
    ResultsView->verticalHeader()->hide();
    // Fixed row heights and column widths: nothing is measured per row, so
    // a table of many thousands of servers stays quick.
    ResultsView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ResultsView->verticalHeader()->setDefaultSectionSize(ResultsView->fontMetrics().height() + 6);
    QHeaderView* header = ResultsView->horizontalHeader();
    header->setStretchLastSection(true);
    const int widths[TResultsModel::ColCount] = {64, 48, 160, 140, 72, 60, 44, 130, 150};
    for (int column = 0; column < TResultsModel::ColCount; ++column)
        header->resizeSection(column, widths[column]);

    connect(FilterEdit, &QLineEdit::textChanged, mFilter, &TResultsFilter::SetFilterText);
    connect(ResultsView, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { OpenPageOfViewRow(index.row()); });

    auto* top = new QHBoxLayout;
    top->addWidget(SummaryLabel);
    top->addStretch();
    top->addWidget(filterLabel);
    top->addWidget(FilterEdit);
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(top);
    layout->addWidget(ResultsView);
    return tab;
}

QWidget* TResultsForm::CreateSettingsTab()
{
    // The rows scroll when the window is too low for all of them; the
    // text boxes and lists take the width the window gives.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("SettingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("SettingsPage"));
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (const TSettingRow& row : SettingRows) {
        const TSettingInfo* setting = FindSetting(QString::fromLatin1(row.mKey));
        if (!setting)
            continue;
        QWidget* control = NewSettingControl(*setting, tab);
        if (!control)
            continue;
        control->setObjectName(setting->Key + QStringLiteral("Control"));
        SettingControl::Setup(control, *setting);
        // A chat webhook's path is its token: typed in, never shown.
        if (auto* edit = qobject_cast<QLineEdit*>(control); edit && setting->Key == u"HookUrl") {
            edit->setEchoMode(QLineEdit::Password);
            edit->setMaxLength(2048);
        }
        const QString hint = QString::fromLatin1(row.mHint);
        control->setToolTip(hint);
        auto* caption = new QLabel(QString::fromLatin1(row.mCaption), tab);
        caption->setBuddy(control);
        // The hint goes with the control, with the limits of a number.
        QString shown = hint;
        if (setting->Kind == TSettingKind::Integer && setting->Items.isEmpty())
            shown += QStringLiteral(" (%1 to %2)").arg(setting->Minimum).arg(setting->Maximum);
        auto* note = new QLabel(shown, tab);
        note->setObjectName(setting->Key + QStringLiteral("Hint"));
        note->setEnabled(false);
        note->setWordWrap(true);
        // A text or a list takes the width and has its hint below it; a
        // number, a choice or a box keeps its own width, its hint beside.
        const bool wide = setting->Kind == TSettingKind::Text || setting->Kind == TSettingKind::List;
        QBoxLayout* line = nullptr;
        if (wide) {
            control->setSizePolicy(QSizePolicy::Expanding, control->sizePolicy().verticalPolicy());
            line = new QVBoxLayout;
            line->setSpacing(1);
        } else {
            line = new QHBoxLayout;
        }
        line->addWidget(control, 0, wide ? Qt::Alignment() : Qt::AlignTop);
        line->addWidget(note, 1);
        form->addRow(caption, line);
        mBoundSettings.append({setting, control});
        SettingControl::WriteOnChange(mBoundSettings.last(), mSession, this);
    }
    auto* note = new QLabel(QStringLiteral("Save in the main window writes these with the other settings."), tab);
    note->setEnabled(false);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addStretch();
    scroll->setWidget(tab);
    return scroll;
}

QStringList TResultsForm::SettingKeys()
{
    QStringList keys;
    for (const TSettingRow& row : SettingRows) {
        if (const TSettingInfo* setting = FindSetting(QString::fromLatin1(row.mKey)))
            keys << setting->Key;
    }
    return keys;
}

void TResultsForm::ApplySettings()
{
    const TSettings settings = mSession.Settings();
    SettingControl::ShowValues(mBoundSettings, settings);
    if (!mPlaced)
        resize(settings.ResultsWidth, settings.ResultsHeight);
}

void TResultsForm::SetCycleLock(bool locked)
{
    // As in the main window: what page generation reads stays put during a cycle.
    for (const TBoundSetting& binding : std::as_const(mBoundSettings)) {
        if (binding.mSetting->Page)
            binding.mControl->setEnabled(!locked);
    }
}

void TResultsForm::CycleSummary(const TCycleSummary& summary)
{
    SummaryLabel->setText(QStringLiteral("Last cycle: ") + TotalsText(summary.Online, summary.Servers, summary.Players));
}

void TResultsForm::ShowResults()
{
    // Whatever gathered since the last report shows at once.
    mModel->Flush();
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

bool TResultsForm::OpenFile(const QString& settingPath)
{
    // A relative name is the settings file's folder's, as the pages are
    // written there.
    const QString path = LocalPathIn(QFileInfo(mSession.SettingsPath()).absolutePath(), settingPath);
    if (!SettingFileExists(path))
        return false;
    return mOpener(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

bool TResultsForm::OpenPageOfViewRow(int viewRow)
{
    const QModelIndex index = mFilter->mapToSource(mFilter->index(viewRow, 0));
    if (!index.isValid())
        return false;
    return OpenFile(mModel->PageFile(index.row()));
}

void TResultsForm::ApplyGeometry()
{
    const TSettings& settings = mSession.Settings();
    const QRect place(settings.ResultsLeft, settings.ResultsTop, settings.ResultsWidth, settings.ResultsHeight);
    // A place kept on a screen that is gone would hide the window: it is
    // centred on the present screen instead.
    if (settings.ResultsLeft != TSettings::NoPlace && settings.ResultsTop != TSettings::NoPlace
        && QGuiApplication::screenAt(place.center())) {
        setGeometry(place);
        return;
    }
    resize(settings.ResultsWidth, settings.ResultsHeight);
    FormUtil::CentreOnScreen(this);
}

void TResultsForm::KeepGeometry()
{
    // Only the operator's moves and sizes of the shown window, in its
    // normal state, are kept.
    if (!mPlaced || !isVisible() || isMinimized() || isMaximized() || isFullScreen())
        return;
    const QRect place = geometry();
    const auto keep = [this](const char* key, int value) {
        if (const TSettingInfo* setting = FindSetting(QString::fromLatin1(key)))
            mSession.SetValue(*setting, value);
    };
    keep("ResultsLeft", place.x());
    keep("ResultsTop", place.y());
    keep("ResultsWidth", place.width());
    keep("ResultsHeight", place.height());
}

void TResultsForm::showEvent(QShowEvent* event)
{
    if (!mPlaced) {
        ApplyGeometry();
        mPlaced = true;
    }
    QWidget::showEvent(event);
}

void TResultsForm::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    KeepGeometry();
}

void TResultsForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    KeepGeometry();
}
