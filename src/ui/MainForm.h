#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "session/Session.h"
#include "ui/SettingControl.h"

#include <functional>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class TEditForm;
class TLabeledEdit;
class TLogForm;
class TMemo;
class TResultsForm;
class TStatusBar;
class TTrayMenu;
class TUpDown;
struct TSettingInfo;

// The main window: a view of one session. Its controls show the session's
// settings value and write it at every change, so the poll cycle reads a
// change at its next use; its status bar and tray icon show what the
// session signals; its buttons start, stop and save the session. It owns
// the template editor and the log window. Its controls are private; tests
// find them by their object names.
class TMainForm : public QWidget
{
    Q_OBJECT

public:
    // appDir holds "Vexmoor.ini" and "GeoLite2-Country.mmdb".
    TMainForm();
    explicit TMainForm(const QString& appDir, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Seams. The clock feeds the poll cycle, the pages and the About box.
    void SetClock(std::function<QDateTime()> now);
    void SetBindAddress(const QHostAddress& address);
    // Whether minimising hides the window into the tray; taken from the
    // desktop at start-up.
    void SetTrayAvailable(bool available);
    TSession& Session() { return mSession; }
    TEditForm* EditForm() const { return mEditForm.get(); }
    TLogForm* LogForm() const { return mLogForm.get(); }
    TResultsForm* ResultsForm() const { return mResultsForm.get(); }
    TTrayMenu* TrayMenu() const { return mTrayMenu.get(); }

    // The session's settings value with every setting that has a control
    // read from its control now.
    TSettings CollectSettings() const;
    // The page-settings controls in their fixed order.
    const QList<QWidget*>& PageSettingsControls() const { return mPageSettings; }

    // Handlers that other parts of the program (and tests) reach.
    void ApplicationEventsException(const QString& message);
    void TrayIconClick();
    // The results window, shown and brought forward (Ctrl+R, the tray menu,
    // a double-click on the progress panel).
    void ShowResults();
    void AboutButtonClick();
    QString AboutText() const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // A control that holds a setting of the settings table.
    using TBoundSetting = SettingControl::TBinding;

    void CreateControls();
    void SetTabOrder();
    void ConnectHandlers();
    void ConnectSession();
    void FormCreate();
    void ApplySettings();

    void StartButtonClick();
    void StopPolling();
    // A standing message in the status bar's hint panel (empty: none).
    void SetNotice(const QString& notice);
    // What the hint panel shows while no hint is: the notice, else the
    // last cycle's totals.
    QString RestingText() const { return mNotice.isEmpty() ? mLastCycle : mNotice; }
    void SaveButtonClick();
    void LogButtonClick();
    // The log button's caption for a count of log lines.
    void ShowLogCount(int count);
    void BrowseFor(TLabeledEdit* edit);
    void OpenInEditor(TLabeledEdit* edit);
    void RangeRule(TLabeledEdit* edit, int minimum, int maximum);
    void UpdateCounters();
    void PlaceUpDown(TUpDown* upDown, TLabeledEdit* edit);
    void SetPageSettingsEnabled(bool enabled);
    void CycleStarted();
    void CycleEnded();
    void SetTrayHint(const QString& panel0);
    void ConnectWaysIn();
    void QuitFromTray();
    void ApplicationEventsHint(const QString& hint);
    void ApplicationEventsMinimize();
    void Press(QAbstractButton* button);

    // The controls, named after their role and kind; each one's objectName
    // is its name here. Built from the layout table.
    QLabel* ServersLabel;
    TMemo* ServersMemo;
    TLabeledEdit* PortLabeledEdit;
    TLabeledEdit* PingLabeledEdit;
    TUpDown* PingUpDown;
    QLabel* GamesLabel;
    TMemo* GamesMemo;
    QLabel* MapsLabel;
    TMemo* MapsMemo;
    TLabeledEdit* ItemInLabeledEdit;
    QPushButton* GetItemInButton;
    QPushButton* ItemInButton;
    QLabel* TypeLabel;
    QComboBox* TypeComboBox;
    TLabeledEdit* MainInLabeledEdit;
    QPushButton* GetMainInButton;
    QPushButton* MainInButton;
    TLabeledEdit* MainOutLabeledEdit;
    TLabeledEdit* PageInLabeledEdit;
    QPushButton* GetPageInButton;
    QPushButton* PageInButton;
    TLabeledEdit* PageOutLabeledEdit;
    TLabeledEdit* OnlineLabeledEdit;
    TLabeledEdit* OfflineLabeledEdit;
    TLabeledEdit* BadHostLabeledEdit;
    TLabeledEdit* CodesLabeledEdit;
    TLabeledEdit* BadCodeLabeledEdit;
    TLabeledEdit* PreviewLabeledEdit;
    TLabeledEdit* BadMapLabeledEdit;
    TLabeledEdit* GrayLabeledEdit;
    TLabeledEdit* NALabeledEdit;
    QPushButton* LogButton;
    QLabel* HelpLabel;
    TMemo* HelpMemo;
    QPushButton* AboutButton;
    QPushButton* StartButton;
    QPushButton* SaveButton;
    QCheckBox* ErrorCheckBox;
    TStatusBar* StatusBar;
    QSystemTrayIcon* TrayIcon;
    QFileDialog* OpenDialog;

    std::function<QDateTime()> mClock;
    bool mTrayAvailable = false;
    QStringList mStartupErrors; // logged once the log window exists
    QList<QWidget*> mPageSettings;
    QList<TBoundSetting> mBoundSettings;
    std::unique_ptr<TEditForm> mEditForm;
    std::unique_ptr<TLogForm> mLogForm;
    std::unique_ptr<TResultsForm> mResultsForm;
    std::unique_ptr<TTrayMenu> mTrayMenu;
    QString mTrayLine; // the tray hint's second line as the session last gave it
    QString mTotals;   // the last finished cycle's totals while polling runs
    QString mNotice;   // why the last start failed, shown where the hints are
    // The last finished cycle's totals and when it ended, shown where the
    // hints are when there is no hint and no notice; kept after a stop.
    QString mLastCycle;
    bool mOpened = false; // shown once: AutoStart has had its turn
    TSession mSession;
};
