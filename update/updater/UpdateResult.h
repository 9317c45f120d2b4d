#pragma once

#include <QString>

// What the last update did, left by the updater in the application folder ("Resources/update-result")
// for the client it starts: read once at that client's start, told to the person and removed.
struct UpdateResult
{
    enum Outcome { None, Installed, RolledBack, Refused, Failed };

    static inline const QString fileName = QStringLiteral("Resources/update-result");

    Outcome outcome = None;
    QString shown; // a few words for the person
    QString detail; // the reason, for the log

    static bool write(const QString &appDir, const UpdateResult &result);
    // Reads the result and removes it, so that it is told once; None when there is none.
    static UpdateResult take(const QString &appDir);

    static QString outcomeName(Outcome outcome);
};
