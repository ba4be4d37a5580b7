#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include "ui/SettingControl.h"

#include <functional>

class QLabel;
class QLineEdit;
class QTabWidget;
class QTableView;
class TResultsFilter;
class TResultsModel;
class TSession;
struct TCycleSummary;
struct TSettingInfo;

// The results window: a table of every server of the running list with the
// outcome of its last turn, and a tab of the settings that have no control
// in the main window. A view of the session like the main window: its
// settings controls write the session's settings value at every change, and
// the main window's Save writes them with the others. Its place and size
// are settings too. Closing it only hides it.
class TResultsForm : public QWidget
{
    Q_OBJECT

public:
    explicit TResultsForm(TSession& session, QWidget* parent = nullptr);

    TResultsModel* Model() const { return mModel; }
    TResultsFilter* Filter() const { return mFilter; }

    // Shows the window without making it modal and brings it forward.
    void ShowResults();
    // Opens the file a setting names (a page, the main page) in the
    // browser; a name that gives no existing file opens nothing.
    bool OpenFile(const QString& settingPath);
    // Opens the page of the server in a row of the table as it shows now.
    bool OpenPageOfViewRow(int viewRow);
    // The browser; tests put their own in its place.
    void SetUrlOpener(std::function<bool(const QUrl&)> opener) { mOpener = std::move(opener); }

    // The keys of the settings tab, in order; a key that the settings table
    // does not hold has no row.
    static QStringList SettingKeys();

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A control of the settings tab and the setting it holds.
    using TBoundSetting = SettingControl::TBinding;

    QWidget* CreateResultsTab();
    QWidget* CreateSettingsTab();
    void ApplySettings();
    void ApplyGeometry();
    void KeepGeometry();
    void CycleSummary(const TCycleSummary& summary);
    void SetCycleLock(bool locked);

    TSession& mSession;
    TResultsModel* mModel;
    TResultsFilter* mFilter;
    // The controls; tests find them by these names as object names.
    QTabWidget* ResultsTabs = nullptr;
    QLabel* SummaryLabel = nullptr;
    QLineEdit* FilterEdit = nullptr;
    QTableView* ResultsView = nullptr;
    QList<TBoundSetting> mBoundSettings;
    std::function<bool(const QUrl&)> mOpener;
    bool mPlaced = false; // shown at least once: moves and sizes are the operator's
};
