// The address and port checks as tables, and the address field's list:
// a chosen entry stands for its address, typed text is kept as typed.

#include "app/address_field.h"

#include <QtTest>

// Each private slot is one Qt Test case, and a slot ending in _data fills the row table that the
// slot of the same name then runs once per row.
class TAddressFieldTest : public QObject
{
    Q_OBJECT

private slots:
    void CheckAddressTable_data();
    void CheckAddressTable();
    void CheckPortTable_data();
    void CheckPortTable();
    void ListOffersTheUsefulAddresses();
    void TypedTextIsNeverRewritten();
    void InvalidEntryIsMarkedWithItsReason();
};

// The columns are the input, the expected validity, and a fragment that the reason must contain.
// Valid rows leave the fragment empty because CheckAddressTable then demands an empty Reason.
void TAddressFieldTest::CheckAddressTable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("reason");
    QTest::newRow("loopback") << "127.0.0.1" << true << "";
    QTest::newRow("any") << "0.0.0.0" << true << "";
    QTest::newRow("highest") << "255.255.255.255" << true << "";
    QTest::newRow("empty") << "" << false << "Type an IPv4 address";
    QTest::newRow("above 255") << "999.1.1.1" << false << "0 to 255";
    QTest::newRow("256") << "1.2.3.256" << false << "0 to 255";
    // A part with four digits that starts with zero must be reported as a leading zero, not as out
    // of range. This pins which reason wins when both apply.
    QTest::newRow("four digits") << "1.2.3.0255" << false << "no leading zero";
    QTest::newRow("leading zero") << "010.0.0.1" << false << "no leading zero";
    QTest::newRow("three parts") << "10.0.1" << false << "four numbers";
    QTest::newRow("five parts") << "1.2.3.4.5" << false << "four numbers";
    QTest::newRow("empty part") << "1..3.4" << false << "four numbers";
    QTest::newRow("trailing dot") << "1.2.3.4." << false << "four numbers";
    // A sign, a space, a host name, IPv6 and non-ASCII digits are all expected to fail on shape
    // ("four numbers"), so only ASCII digits and dots may form the parts.
    QTest::newRow("sign") << "+1.2.3.4" << false << "four numbers";
    QTest::newRow("space") << " 127.0.0.1" << false << "four numbers";
    QTest::newRow("name") << "localhost" << false << "four numbers";
    QTest::newRow("IPv6") << "::1" << false << "four numbers";
    // fromUtf8 keeps the non-ASCII digit as one character, so the row tests a digit outside ASCII,
    // not stray bytes.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("١.2.3.4") << false << "four numbers";
}

void TAddressFieldTest::CheckAddressTable()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, reason);
    const TFieldCheck check = CheckAddress(text);
    QCOMPARE(check.Valid, valid);
    // The reason is matched as a substring, so longer wording still passes. On failure qPrintable
    // shows the reason actually returned.
    QVERIFY2(valid ? check.Reason.isEmpty() : check.Reason.contains(reason),
             qPrintable(check.Reason));
}

// Only validity is tabled here. Accepted ports run from 1 to 65535, written in plain ASCII digits
// with no leading zero, sign, space or hex prefix.
void TAddressFieldTest::CheckPortTable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("1") << "1" << true;
    QTest::newRow("16010") << "16010" << true;
    QTest::newRow("65535") << "65535" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("65536") << "65536" << false;
    QTest::newRow("99999") << "99999" << false;
    // 10^20 is larger than 2^64 (about 1.8 × 10^19), so this row catches a parse that would wrap
    // instead of rejecting.
    QTest::newRow("many digits") << "100000000000000000000" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading zero") << "08080" << false;
    QTest::newRow("sign") << "-1" << false;
    QTest::newRow("space") << "80 " << false;
    QTest::newRow("hex") << "0x50" << false;
}

void TAddressFieldTest::CheckPortTable()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const TFieldCheck check = CheckPort(text);
    QCOMPARE(check.Valid, valid);
    // The reason must be empty exactly when the port is valid.
    QCOMPARE(check.Reason.isEmpty(), valid);
}

void TAddressFieldTest::ListOffersTheUsefulAddresses()
{
    TIPv4Edit field;
    field.SetLocalAddresses({{"127.0.0.1", "lo"}, {"192.168.1.20", "eth0"}});
    QStringList labels;
    for (int index = 0; index < field.count(); ++index)
        labels << field.itemText(index);
    QCOMPARE(labels, (QStringList{QString::fromUtf8("127.0.0.1 — this computer only"),
                                  QString::fromUtf8("0.0.0.0 — every network"),
                                  QString::fromUtf8("192.168.1.20 — eth0")}));

    // Choosing an entry shows its label; the address is what it stands for.
    field.setCurrentIndex(2);
    QCOMPARE(field.currentText(), QString::fromUtf8("192.168.1.20 — eth0"));
    QCOMPARE(field.IPAddress(), QString("192.168.1.20"));
    QVERIFY(field.Check().Valid);
    // Setting a listed address selects its entry. The visible text becomes the label while
    // IPAddress still returns the bare address.
    field.SetIPAddress("0.0.0.0");
    QCOMPARE(field.currentText(), QString::fromUtf8("0.0.0.0 — every network"));
    QCOMPARE(field.IPAddress(), QString("0.0.0.0"));
}

void TAddressFieldTest::TypedTextIsNeverRewritten()
{
    TIPv4Edit field;
    // The edit is cleared first so the typed keys are not appended to the field's default text.
    field.setEditText(QString());
    QTest::keyClicks(field.lineEdit(), "999.1.1.1");
    QCOMPARE(field.IPAddress(), QString("999.1.1.1"));
    // Typing the start of a listed address is not completed to it.
    field.setEditText(QString());
    QTest::keyClicks(field.lineEdit(), "127.0");
    QCOMPARE(field.IPAddress(), QString("127.0"));

    // An out-of-range port is kept as typed. Validity is reported separately instead of blocking
    // the keystrokes.
    TPortEdit port;
    QTest::keyClicks(&port, "99999");
    QCOMPARE(port.text(), QString("99999"));
}

void TAddressFieldTest::InvalidEntryIsMarkedWithItsReason()
{
    TPortEdit port;
    port.setText("16010");
    // The "invalid" property is read right after each setText, so marking follows every text
    // change. It must also clear again once the text becomes valid, as the 8080 step checks.
    QVERIFY(!port.property("invalid").toBool());
    port.setText("70000");
    QVERIFY(port.property("invalid").toBool());
    QVERIFY(port.toolTip().contains("1 to 65535"));
    port.setText("8080");
    QVERIFY(!port.property("invalid").toBool());

    TIPv4Edit field;
    // setEditText alone is enough to mark the address field and set its tooltip.
    field.setEditText("300.1.1.1");
    QVERIFY(field.property("invalid").toBool());
    QVERIFY(field.toolTip().contains("0 to 255"));
}

QTEST_MAIN(TAddressFieldTest)
#include "address_field_test.moc"
