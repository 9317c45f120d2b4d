#pragma once

#include <QStringList>

// The bare-word command-line options. Every argument, the program path included, is compared exactly
// with "n", "l", "a", "f", "p" and "t"; the values of "f" and "t" sit at fixed positions.
struct StartOptions
{
    bool skipInstanceCheck = false; // "n"
    bool autoRelog = false; // "l"
    bool ignoreAutoLogin = false; // "a"
    bool flood = false; // "f": user at position 2, password at 3
    bool suppressPopups = false; // "p": only together with "f"
    bool supervisionTest = false; // "t": address at position 3, port at 4, alwaysFail at 5

    QString floodUser;
    QString floodPassword;
    QString testAddress;
    QString testPort;
    QString testAlwaysFail;

    // Parses and logs each option as it is seen. A value past the end of the list reads as the empty
    // text and is logged as missing.
    static StartOptions parse(const QStringList &arguments);
};

// The name a running client listens under; a second start hands its arguments over there.
inline const QString singleInstanceKey = QStringLiteral("com.sentrel.sclient");

// The arguments the program restarts itself with (the program path goes first).
inline const QStringList restartNoRelogArguments { QStringLiteral("n"), QStringLiteral("a") };
inline const QStringList restartAllowRelogArguments { QStringLiteral("n"), QStringLiteral("l"),
    QStringLiteral("a") };
