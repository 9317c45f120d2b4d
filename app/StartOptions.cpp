/*
 * Builds a StartOptions value in one pass over the argument list; each match sets its own flag, so
 * the flags do not depend on the order of the letters. main parses before the instance check
 * because skipInstanceCheck decides whether that check runs.
 */
#include "app/StartOptions.h"

#include <QDebug>

// The size check must precede at(), which requires a valid index; position must not be negative.
static QString valueAt(const QStringList &arguments, int position, const char *what)
{
    if (position < arguments.size())
        return arguments.at(position);
    qDebug().noquote() << "Missing" << what << "at position" << position;
    return QString();
}

StartOptions StartOptions::parse(const QStringList &arguments)
{
    StartOptions o;
    if (arguments.size() < 2)
        return o;

    for (const QString &argument : arguments) {
        if (argument == QLatin1String("n")) {
            qDebug() << "Instance detection overrided!";
            o.skipInstanceCheck = true;
        }
        if (argument == QLatin1String("l")) {
            qDebug() << "Cancel button causes relog";
            o.autoRelog = true;
        }
        if (argument == QLatin1String("a")) {
            qDebug() << "Ignoring auto login";
            o.ignoreAutoLogin = true;
        }
        if (argument == QLatin1String("f")) {
            qDebug() << "Flood mode enabled";
            o.flood = true;
            // Positions count from the program path at 0, not from the letter: "client f ann pw p"
            // gives ann at 2 and pw at 3.
            o.floodUser = valueAt(arguments, 2, "flood user name");
            o.floodPassword = valueAt(arguments, 3, "flood password");
        }
        // Set even without "f"; main reads it only inside its flood branch.
        if (argument == QLatin1String("p"))
            o.suppressPopups = true;
        if (argument == QLatin1String("t")) {
            qDebug() << "Server Supervision Test";
            o.supervisionTest = true;
            // In "client n t host 99 1", host is at 3, 99 at 4 and 1 at 5.
            o.testAddress = valueAt(arguments, 3, "test server address");
            o.testPort = valueAt(arguments, 4, "test server port");
            o.testAlwaysFail = valueAt(arguments, 5, "test alwaysFail");
        }
    }
    return o;
}
