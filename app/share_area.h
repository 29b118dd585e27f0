#pragma once
// TShareArea: where a running server can be reached, compactly.
//
// It shows the served folder's full path, one row per URL with a Copy
// button, and a QR code of the selected URL for phones on the same network.
// The first URL is selected when the list is set; choosing another row
// redraws the code. The window hides the area while nothing is served.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

class TShareArea : public QWidget
{
    Q_OBJECT

public:
    explicit TShareArea(QWidget* parent = nullptr);

    void SetServing(const QString& folder, const QStringList& urls);

    [[nodiscard]] QStringList Urls() const { return FUrls; }
    [[nodiscard]] QString SelectedUrl() const;
    void SelectUrl(int index);
    [[nodiscard]] QString Folder() const { return FFolder; }
    // The code as drawn, and the Copy button of a row.
    [[nodiscard]] QImage QrImage() const { return FQrImage; }
    [[nodiscard]] QPushButton* CopyButton(int index) const;

private:
    void ShowQrCode();

    QString FFolder;
    QStringList FUrls;
    QImage FQrImage;
    QLineEdit* FFolderLabel = nullptr;
    QWidget* FRowsHolder = nullptr;
    QVBoxLayout* FRows = nullptr;
    QButtonGroup* FChoices = nullptr;
    std::vector<QPushButton*> FCopyButtons;
    QLabel* FQrLabel = nullptr;
};
