// What the window remembers between runs, in a temporary QSettings
// location: a first run's choices, and a second window showing what the
// first one was closed with.

#include "app/halverdmain.h"
#include "app/window_settings.h"

#include <QCheckBox>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Runs Tfhalverd and the settings functions against a temporary QSettings path and a temporary
// home, each test starting with no saved settings.
class TWindowSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void FirstRunServesPublicShareFolderWhenItExists();
    void FirstRunFallsBackToHome();
    void SecondRunShowsWhatTheFirstWasClosedWith();
    void VanishedFolderIsNotSelected();

private:
    QTemporaryDir FSettingsDir;
    // Becomes HOME and holds the configuration home for the whole run.
    QTemporaryDir FHome;
};

void TWindowSettingsTest::initTestCase()
{
    QVERIFY(FSettingsDir.isValid());
    QVERIFY(FHome.isValid());
    // From here on every IniFormat, UserScope QSettings reads and writes under the temporary
    // directory.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, FSettingsDir.path());
    // The desktop's folders are read from the user-dirs file under the
    // configuration home; a temporary home keeps the real one out of it.
    qputenv("HOME", FHome.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", FHome.filePath(".config").toUtf8());
    QVERIFY(QDir(FHome.path()).mkpath(".config"));
    QFile dirs(FHome.filePath(".config/user-dirs.dirs"));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    // The public share folder resolves to "Shared with others" under the temporary home; it is not
    // created here, so each test decides whether it exists.
    dirs.write("XDG_PUBLICSHARE_DIR=\"$HOME/Shared with others\"\n");
}

void TWindowSettingsTest::init()
{
    // Deleting the saved settings before each test makes every test a first run.
    QDir(FSettingsDir.path()).removeRecursively();
}

void TWindowSettingsTest::FirstRunServesPublicShareFolderWhenItExists()
{
    const QString publicShare = FHome.filePath("Shared with others");
    QVERIFY(QDir().mkpath(publicShare));
    QCOMPARE(FirstRunFolder(), publicShare);
    Tfhalverd window;
    QCOMPARE(window.JamShellTree1->SelectedFolder(), publicShare);
    QCOMPARE(window.edIP->IPAddress(), QString("127.0.0.1"));
    QCOMPARE(window.edPort->text(), QString("16010"));
    QVERIFY(!window.chkHidden->isChecked());
    // Removed again so that FirstRunFallsBackToHome, run after this slot, finds it missing.
    QVERIFY(QDir(publicShare).removeRecursively());
}

void TWindowSettingsTest::FirstRunFallsBackToHome()
{
    // Without the public share folder the first-run folder is the home directory, here the
    // temporary one.
    QCOMPARE(FirstRunFolder(), QDir::homePath());
    QCOMPARE(QDir::homePath(), FHome.path());
}

void TWindowSettingsTest::SecondRunShowsWhatTheFirstWasClosedWith()
{
    QTemporaryDir served;
    QVERIFY(served.isValid());
    QByteArray splitter;
    {
        // The inner scope destroys the first window after close, so the second window sees only
        // what was stored.
        Tfhalverd first;
        first.show();
        first.JamShellTree1->SelectFolder(served.path());
        first.edIP->SetIPAddress("0.0.0.0");
        first.edPort->setText("18080");
        first.chkHidden->setChecked(true);
        first.resize(700, 520);
        first.BrowserSplitter->setSizes({260, 440});
        // Captured after setSizes, to compare byte for byte with the second window's state.
        splitter = first.BrowserSplitter->saveState();
        QVERIFY(first.close());
    }
    Tfhalverd second;
    QCOMPARE(second.JamShellTree1->SelectedFolder(), served.path());
    QCOMPARE(second.edIP->IPAddress(), QString("0.0.0.0"));
    QCOMPARE(second.edPort->text(), QString("18080"));
    QVERIFY(second.chkHidden->isChecked());
    QCOMPARE(second.size(), QSize(700, 520));
    QCOMPARE(second.BrowserSplitter->saveState(), splitter);
}

void TWindowSettingsTest::VanishedFolderIsNotSelected()
{
    {
        QSettings store(QSettings::IniFormat, QSettings::UserScope, "Tamberlux", "Tamberlux");
        TWindowSettings settings = LoadWindowSettings(store);
        // A folder that does not exist under the temporary home.
        settings.Folder = FHome.filePath("gone");
        SaveWindowSettings(store, settings);
    }
    QSettings store(QSettings::IniFormat, QSettings::UserScope, "Tamberlux", "Tamberlux");
    // On load the missing folder gives way to the first-run choice.
    QCOMPARE(LoadWindowSettings(store).Folder, FirstRunFolder());
}

QTEST_MAIN(TWindowSettingsTest)
#include "window_settings_test.moc"
