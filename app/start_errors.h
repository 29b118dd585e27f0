#pragma once
// What the user reads when Start fails: a sentence in plain words that says
// what to do, with the listening layer's technical text kept under
// "Details". Pure, so the wording is tested without a window.

#include <QString>

struct TPlainError
{
    QString Message;
    QString Details;
};

// errorCode is the socket error number of the failure (0 when unknown),
// address and port what Start listened on, technical the failure's own
// message.
TPlainError DescribeStartError(int errorCode, const QString& address, const QString& port,
                               const QString& technical);
