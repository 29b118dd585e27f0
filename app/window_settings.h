#pragma once
// What the window remembers between runs, read from and written to a
// QSettings store: the served folder, the address, the port, whether hidden
// files are served, the window's geometry and its splitters, and whether to
// ask before stopping with downloads under way.
//
// A first run (nothing stored) serves the desktop's public-share folder
// when it exists, else the home folder, on 127.0.0.1 port 16010.

#include <QByteArray>
#include <QString>

class QSettings;

struct TWindowSettings
{
    QString Folder;
    QString Address;
    QString Port;
    bool ServeHidden = false;
    bool AskBeforeStopping = true;
    QByteArray Geometry;
    QByteArray BrowserSplitter;
    QByteArray MainSplitter;
};

// The folder a first run serves.
QString FirstRunFolder();
TWindowSettings LoadWindowSettings(QSettings& store);
void SaveWindowSettings(QSettings& store, const TWindowSettings& settings);
