#pragma once

#include <QByteArray>
#include <QString>

// Looks at and removes folders without ever following a symbolic link: every step goes through a
// descriptor of the folder it is in (openat, fstatat, unlinkat), so a link planted anywhere in or at
// the place of a folder, even while it is walked, leads nowhere but to its own removal as a name.
class SafeFolder
{
public:
    enum class Kind {
        Missing,
        Folder, // a folder of its own, not a link to one
        Link,
        Other, // a file, a device, anything else
    };
    static Kind kindOf(const QString &path);

    // The content of the regular file name directly inside folder (at most maxSize bytes), opened
    // without following a link at either step. False when there is none.
    static bool readFileIn(
        const QString &folder, const QString &name, QByteArray *content, qint64 maxSize = 64 * 1024);
    // Whether folder holds no entry at all.
    static bool isEmpty(const QString &folder);

    // Removes the folder at path and everything in it, the entry keepLast directly inside it last of
    // all: a removal that stops half-way (killed, or an entry it may not remove) leaves that entry in
    // place. False with the reason when anything is left; a link at path is refused, not followed.
    static bool removeTree(const QString &path, const QString &keepLast, QString *error);
};
