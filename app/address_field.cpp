#include "app/address_field.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLineEdit>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <algorithm>

namespace {

constexpr int kMaxPort = 65535;
constexpr int kMaxOctet = 255;

// Between an address and its description in the list's labels.
const QString kLabelSeparator = QStringLiteral(" — ");

const char* const kAddressDescription =
    "The IPv4 address to listen on: 127.0.0.1 serves this computer only, "
    "0.0.0.0 every network.";
const char* const kPortDescription = "The TCP port to listen on, 1 to 65535.";

bool AllDigits(const QString& text)
{
    // Empty text fails, so the empty part in "1..2.3" is refused.
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

TFieldCheck Invalid(const char* reason)
{
    return {false, QString::fromUtf8(reason)};
}

} // namespace

TFieldCheck CheckAddress(const QString& text)
{
    if (text.isEmpty())
        return Invalid("Type an IPv4 address, such as 127.0.0.1.");
    // split keeps empty parts: "1.2.3." gives four parts, the last one empty, and AllDigits then
    // catches it.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return Invalid("An IPv4 address has four numbers separated by dots.");
    for (const QString& part : parts) {
        if (!AllDigits(part))
            return Invalid("An IPv4 address has four numbers separated by dots.");
        // A lone "0" passes, but "01" does not.
        if (part.size() > 1 && part.startsWith(QLatin1Char('0')))
            return Invalid("A number in an IPv4 address has no leading zero.");
        // "256" fails on its value, and "1000" already fails on its length.
        if (part.size() > 3 || part.toInt() > kMaxOctet)
            return Invalid("Each number in an IPv4 address is 0 to 255.");
    }
    return {};
}

TFieldCheck CheckPort(const QString& text)
{
    if (text.isEmpty())
        return Invalid("Type a port number from 1 to 65535.");
    if (!AllDigits(text))
        return Invalid("A port is a number from 1 to 65535, digits only.");
    if (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        return Invalid("A port has no leading zero.");
    // The length test comes before the value tests. "0" reaches this line and fails as below 1,
    // and "65536" fails as above 65535.
    if (text.size() > 5 || text.toInt() > kMaxPort || text.toInt() < 1)
        return Invalid("A port is a number from 1 to 65535.");
    return {};
}

std::vector<TLocalAddress> LocalIPv4Addresses()
{
    std::vector<TLocalAddress> result;
    // Interfaces that are down are skipped. An interface that is up may add several addresses, and
    // IPv6 ones are left out.
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                result.push_back({address.toString(), interface.humanReadableName()});
        }
    }
    return result;
}

bool IsListenableAddress(const QString& address, const std::vector<TLocalAddress>& local)
{
    return address == QStringLiteral("0.0.0.0") ||
           std::any_of(local.begin(), local.end(),
                       [&](const TLocalAddress& entry) { return entry.Address == address; });
}

void MarkField(QWidget& field, const TFieldCheck& check, const QString& description)
{
    // The mark is a style sheet on the field alone, so a valid field keeps
    // the platform's look.
    field.setProperty("invalid", !check.Valid);
    // An empty style sheet removes the border again once the text is valid.
    field.setStyleSheet(check.Valid ? QString() : QStringLiteral("border: 2px solid #c62828;"));
    // A valid field shows its description alone; an invalid one adds a blank line and the reason.
    field.setToolTip(check.Valid ? description : description + QStringLiteral("\n\n") + check.Reason);
}

TIPv4Edit::TIPv4Edit(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    // NoInsert keeps Enter from adding the typed text as a new item.
    setInsertPolicy(QComboBox::NoInsert);
    // Typing may match a label by prefix; that completion would rewrite what
    // the user typed.
    setCompleter(nullptr);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(15);
    lineEdit()->setAlignment(Qt::AlignCenter);
    SetLocalAddresses(LocalIPv4Addresses());
    connect(lineEdit(), &QLineEdit::textChanged, this, &TIPv4Edit::ShowCheck);
    connect(lineEdit(), &QLineEdit::returnPressed, this, &TIPv4Edit::Submitted);
    // The list was filled before the connect above, so the initial text is marked here.
    ShowCheck();
}

void TIPv4Edit::SetLocalAddresses(const std::vector<TLocalAddress>& local)
{
    // The address is read before clear() so it survives the refill. On the first fill it is empty,
    // and loopback is chosen.
    const QString current = IPAddress();
    clear();
    addItem(QStringLiteral("127.0.0.1") + kLabelSeparator + tr("this computer only"),
            QStringLiteral("127.0.0.1"));
    addItem(QStringLiteral("0.0.0.0") + kLabelSeparator + tr("every network"),
            QStringLiteral("0.0.0.0"));
    for (const TLocalAddress& entry : local) {
        // Loopback is already the first item, so the local list does not add it a second time.
        if (entry.Address != QStringLiteral("127.0.0.1"))
            addItem(entry.Address + kLabelSeparator + entry.Interface, entry.Address);
    }
    SetIPAddress(current.isEmpty() ? QStringLiteral("127.0.0.1") : current);
}

QString TIPv4Edit::IPAddress() const
{
    const QString shown = currentText();
    const int index = findText(shown, Qt::MatchExactly);
    if (index >= 0)
        return itemData(index).toString();
    return shown;
}

void TIPv4Edit::SetIPAddress(const QString& address)
{
    const int index = findData(address);
    if (index >= 0)
        setCurrentIndex(index);
    // The edit text is set either way. An address that is not in the list is shown as raw text,
    // and the current index stays where it was.
    setEditText(index >= 0 ? itemText(index) : address);
}

TFieldCheck TIPv4Edit::Check() const
{
    return CheckAddress(IPAddress());
}

void TIPv4Edit::ShowCheck()
{
    MarkField(*this, Check(), tr(kAddressDescription));
}

TPortEdit::TPortEdit(QWidget* parent) : QLineEdit(parent)
{
    // Five characters hold the longest valid port, 65535.
    setMaxLength(5);
    connect(this, &QLineEdit::textChanged, this, &TPortEdit::ShowCheck);
    ShowCheck();
}

void TPortEdit::ShowCheck()
{
    MarkField(*this, Check(), tr(kPortDescription));
}
