/*
 * Reads and writes TWindowSettings, one fixed QSettings key per field. On loading, each absent key
 * falls back to its first-run default, and a stored folder that is no longer a directory is
 * replaced by FirstRunFolder. Saving writes every field and then syncs the store.
 */
#include "app/window_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Renaming a key makes a value stored under the old name read as absent, so that field falls back
// to its default.
const QString kFolderKey = QStringLiteral("server/folder");
const QString kAddressKey = QStringLiteral("server/address");
const QString kPortKey = QStringLiteral("server/port");
const QString kServeHiddenKey = QStringLiteral("server/serveHidden");
const QString kAskBeforeStoppingKey = QStringLiteral("window/askBeforeStopping");
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kBrowserSplitterKey = QStringLiteral("window/browserSplitter");
const QString kMainSplitterKey = QStringLiteral("window/mainSplitter");

const QString kInitialAddress = QStringLiteral("127.0.0.1");
const QString kInitialPort = QStringLiteral("16010");

} // namespace

QString FirstRunFolder()
{
    const QString publicShare =
        QStandardPaths::writableLocation(QStandardPaths::PublicShareLocation);
    // An empty result or a path that is not an existing directory falls through to the home
    // folder.
    if (!publicShare.isEmpty() && QFileInfo(publicShare).isDir())
        return publicShare;
    return QDir::homePath();
}

TWindowSettings LoadWindowSettings(QSettings& store)
{
    TWindowSettings settings;
    settings.Folder = store.value(kFolderKey).toString();
    // A remembered folder that went away since is no choice: start over.
    if (settings.Folder.isEmpty() || !QFileInfo(settings.Folder).isDir())
        settings.Folder = FirstRunFolder();
    settings.Address = store.value(kAddressKey, kInitialAddress).toString();
    settings.Port = store.value(kPortKey, kInitialPort).toString();
    settings.ServeHidden = store.value(kServeHiddenKey, false).toBool();
    settings.AskBeforeStopping = store.value(kAskBeforeStoppingKey, true).toBool();
    // Absent geometry and splitter keys load as empty byte arrays, since no default is supplied
    // for them.
    settings.Geometry = store.value(kGeometryKey).toByteArray();
    settings.BrowserSplitter = store.value(kBrowserSplitterKey).toByteArray();
    settings.MainSplitter = store.value(kMainSplitterKey).toByteArray();
    return settings;
}

void SaveWindowSettings(QSettings& store, const TWindowSettings& settings)
{
    store.setValue(kFolderKey, settings.Folder);
    store.setValue(kAddressKey, settings.Address);
    store.setValue(kPortKey, settings.Port);
    store.setValue(kServeHiddenKey, settings.ServeHidden);
    store.setValue(kAskBeforeStoppingKey, settings.AskBeforeStopping);
    store.setValue(kGeometryKey, settings.Geometry);
    store.setValue(kBrowserSplitterKey, settings.BrowserSplitter);
    store.setValue(kMainSplitterKey, settings.MainSplitter);
    // sync writes the pending changes to permanent storage before returning.
    store.sync();
}
