#pragma once
// A QR code of a text, drawn black on white with the quiet zone of four
// modules that readers need around it. The symbol itself comes from
// libqrencode (medium error correction, the smallest version that holds the
// text).

#include <QImage>
#include <QString>

// Every module is moduleSize pixels square. A null image when the text does
// not fit a QR code.
QImage QrCodeImage(const QString& text, int moduleSize);
