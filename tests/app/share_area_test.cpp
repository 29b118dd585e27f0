// The share area: URL rows with Copy buttons, and a QR code that a real
// decoder (zbarimg, from Debian's zbar-tools) reads back as the selected
// URL from a grab of the widget.

#include "app/qr_code.h"
#include "app/share_area.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TShareAreaTest : public QObject
{
    Q_OBJECT

private slots:
    void QrCodeOfSelectedUrlDecodes();
    void CopyPutsTheUrlOnTheClipboard();
    void QrCodeHasQuietZoneAndScales();

private:
    QString Decode(const QImage& image);
    QTemporaryDir FScratch;
};

QString TShareAreaTest::Decode(const QImage& image)
{
    const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
    if (zbarimg.isEmpty())
        return QStringLiteral("zbarimg not found: scripts/setup installs zbar-tools");
    const QString file = FScratch.filePath("grab.png");
    if (!image.save(file))
        return QStringLiteral("could not save the grab");
    QProcess decoder;
    decoder.start(zbarimg, {"--raw", "-q", file});
    decoder.waitForFinished(60000);
    return QString::fromUtf8(decoder.readAllStandardOutput()).trimmed();
}

void TShareAreaTest::QrCodeOfSelectedUrlDecodes()
{
    const QStringList urls{"http://192.168.1.20:16010/", "http://127.0.0.1:16010/"};
    TShareArea area;
    area.SetServing("/srv/files", urls);
    area.show();
    QCOMPARE(area.SelectedUrl(), urls[0]);
    // The whole widget, as a screenshot would show it.
    QCOMPARE(Decode(area.grab().toImage()), urls[0]);

    area.SelectUrl(1);
    QCOMPARE(area.SelectedUrl(), urls[1]);
    QCOMPARE(Decode(area.grab().toImage()), urls[1]);
}

void TShareAreaTest::CopyPutsTheUrlOnTheClipboard()
{
    TShareArea area;
    area.SetServing("/srv/files", {"http://10.0.0.5:8080/", "http://127.0.0.1:8080/"});
    QVERIFY(area.CopyButton(1));
    QVERIFY(!area.CopyButton(2));
    area.CopyButton(1)->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("http://127.0.0.1:8080/"));

    // Setting the list again replaces the rows.
    area.SetServing("/srv/other", {"http://127.0.0.1:9090/"});
    QCOMPARE(area.Urls().size(), 1);
    QVERIFY(!area.CopyButton(1));
    QCOMPARE(area.Folder(), QString("/srv/other"));
}

void TShareAreaTest::QrCodeHasQuietZoneAndScales()
{
    const QImage one = QrCodeImage("http://127.0.0.1:16010/", 1);
    const QImage four = QrCodeImage("http://127.0.0.1:16010/", 4);
    QVERIFY(!one.isNull());
    QCOMPARE(four.width(), one.width() * 4);
    // Version 2 (25 modules) holds this URL; four light modules around it.
    QCOMPARE(one.width(), 25 + 8);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(one.pixelColor(i, i), QColor(Qt::white));
        QCOMPARE(one.pixelColor(one.width() - 1 - i, i), QColor(Qt::white));
    }
    // The finder pattern's dark corner sits just inside the quiet zone.
    QCOMPARE(one.pixelColor(4, 4), QColor(Qt::black));
    QCOMPARE(Decode(four), QString("http://127.0.0.1:16010/"));
}

QTEST_MAIN(TShareAreaTest)
#include "share_area_test.moc"
