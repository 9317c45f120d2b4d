/*
 * Masks the flood login in a start message before it is logged, marking positions first and
 * replacing them afterwards, so that replaced text cannot disturb the search for "f".
 */
#include "core/InstanceMessage.h"

#include <QList>
#include <QVector>

QByteArray InstanceMessage::withholdCredentials(const QByteArray &message)
{
    QList<QByteArray> lines = message.split('\n');
    // The line feed after the last argument leaves an empty piece that is no argument.
    const int arguments = message.endsWith('\n') ? lines.size() - 1 : lines.size();
    QVector<bool> withhold(arguments, false);
    bool flood = false;
    for (int i = 0; i < arguments; ++i) {
        if (lines.at(i) != "f")
            continue;
        flood = true;
        for (int j = i + 1; j <= i + 2 && j < arguments; ++j)
            withhold[j] = true;
    }
    // With "x", "f", "bob", "pw" both rules mark 2 and 3; with "f" first, 1 to 3 are marked.
    for (int i = 2; flood && i <= 3 && i < arguments; ++i)
        withhold[i] = true;
    for (int i = 0; i < arguments; ++i) {
        if (withhold.at(i))
            lines[i] = "<withheld>";
    }
    return lines.join('\n');
}
