/*
 * Renders text as a QR code image. The UTF-8 bytes are encoded at error-correction level M, and
 * each dark module is painted as a black moduleSize-pixel square on white, inside a four-module
 * quiet margin. A failed encoding or a module size below one yields a null image.
 */
#include "app/qr_code.h"

#include <qrencode.h>

#include <QPainter>

#include <memory>

namespace {

constexpr int kQuietZoneModules = 4;

// Deleter that lets the unique_ptr free the encoded symbol on every return path.
struct TQrCodeFree
{
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

QImage QrCodeImage(const QString& text, int moduleSize)
{
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, TQrCodeFree> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M));
    if (!code || moduleSize < 1)
        return {};

    // A 25-module symbol gives 33 modules with the margins; at moduleSize 4 the image is a
    // 132-pixel square.
    const int modules = code->width + 2 * kQuietZoneModules;
    QImage image(modules * moduleSize, modules * moduleSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit of each byte says whether the module is dark.
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + kQuietZoneModules) * moduleSize,
                                 (y + kQuietZoneModules) * moduleSize, moduleSize, moduleSize,
                                 Qt::black);
        }
    }
    return image;
}
