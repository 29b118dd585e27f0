#pragma once
// The address and port the user types, checked as they are typed.
//
// CheckAddress and CheckPort are pure: text in, a verdict with a short
// reason out. They never change what was typed; the window refuses Start
// with the reason instead. TIPv4Edit is the address field: an editable list
// of the useful choices (this computer only, every network, and each local
// IPv4 address with its interface name) in which typing stays possible.
// TPortEdit is the port field. Both mark an invalid entry at the field and
// show the reason as its tooltip.

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <vector>

// The verdict on one field: Valid, or the reason it is not.
struct TFieldCheck
{
    bool Valid = true;
    QString Reason;
};

// A dotted IPv4 address: four decimal numbers of 0 to 255, without signs,
// spaces or leading zeros (a leading zero reads as octal in some tools, so
// the same text would name another address there).
TFieldCheck CheckAddress(const QString& text);
// A TCP port to listen on: 1 to 65535 in decimal digits.
TFieldCheck CheckPort(const QString& text);

// One IPv4 address of this computer and the interface that holds it.
struct TLocalAddress
{
    QString Address;
    QString Interface;
};

// The IPv4 addresses of the interfaces that are up, loopback included.
std::vector<TLocalAddress> LocalIPv4Addresses();
// Whether the address is one this computer can listen on: 0.0.0.0 or one
// of the given local addresses.
bool IsListenableAddress(const QString& address, const std::vector<TLocalAddress>& local);

// The address field. A choice from the list shows its label ("127.0.0.1 —
// this computer only"); IPAddress gives the address alone.
class TIPv4Edit : public QComboBox
{
    Q_OBJECT

public:
    explicit TIPv4Edit(QWidget* parent = nullptr);

    // The address the field stands for: the address of a chosen entry, or
    // the text as typed.
    [[nodiscard]] QString IPAddress() const;
    // Shows the entry of that address when the list has one, else the text.
    void SetIPAddress(const QString& address);
    [[nodiscard]] TFieldCheck Check() const;
    // Fills the list again with the given local addresses.
    void SetLocalAddresses(const std::vector<TLocalAddress>& local);

signals:
    // Enter in the field.
    void Submitted();

private:
    void ShowCheck();
};

// The port field: digits as typed, checked on every change.
class TPortEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TPortEdit(QWidget* parent = nullptr);
    [[nodiscard]] TFieldCheck Check() const { return CheckPort(text()); }

private:
    void ShowCheck();
};

// Marks a field as invalid (or clears the mark) and puts the reason in its
// tooltip, after the field's own description.
void MarkField(QWidget& field, const TFieldCheck& check, const QString& description);
