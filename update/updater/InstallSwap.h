#pragma once

#include <QString>
#include <functional>

// Puts a new version in the place of an application folder so that the folder's path never ends up
// empty, and keeps the old version until the new one has proved that it starts.
//
// Beside the application folder A it uses three names of its own:
//   A.unpacking  the archive being unpacked; never complete, removed whenever found
//   A.new        a complete new version, flushed to disk and marked as pending
//   A.old        the previous version, kept while the new one at A is still pending
// The pending mark (Resources/update-pending, holding the updater's process id) travels with the new
// version; the new client removes it once it has started properly (reportHealthyStart). The swap is
// one exchange of A and A.new where the file system has it, else two renames; resolveLeftovers, run
// at every start of the updater and of the client, finishes or undoes whatever an interrupted update
// left, and never removes a folder while A is missing.
class InstallSwap
{
public:
    using Log = std::function<void(const QString &line)>;

    static inline const QString pendingMark = QStringLiteral("Resources/update-pending");

    InstallSwap(const QString &appDir, Log log);

    QString appDir() const { return m_appDir; }
    QString newDir() const { return m_appDir + QStringLiteral(".new"); }
    QString oldDir() const { return m_appDir + QStringLiteral(".old"); }
    QString unpackDir() const { return m_appDir + QStringLiteral(".unpacking"); }

    enum class Leftovers {
        None, // A alone (or with folders that are not ours, left alone)
        Pending, // A holds a new version that has not reported a healthy start; A.old is kept
        NoFolder, // A is missing and nothing could take its place
    };
    Leftovers resolveLeftovers();

    // The steps of an install, in this order.
    bool markPending(const QString &folder, qint64 updaterPid);
    // fsync of every file and folder below folder, and of folder itself.
    bool flushTree(const QString &folder);
    // staged (complete and flushed) becomes A.new.
    bool commitStaged(const QString &staged);
    // A.new takes A's place, the old version goes to A.old.
    bool swapIn();
    // After a failed start: the old version takes A's place again, the new one is removed.
    bool swapBack();

    // Tests: take the two-rename path, and stop between its renames.
    void setExchangeAllowed(bool allowed) { m_exchangeAllowed = allowed; }
    void setBetweenRenames(std::function<void()> hook) { m_betweenRenames = std::move(hook); }

    // Whether the folder holds a version that has not yet reported a healthy start.
    static bool isPending(const QString &appDir);
    // The new client has started properly: removes the mark. When the updater that installed it is no
    // longer there to keep the old version, the old version is removed here. False when there was
    // nothing pending.
    static bool reportHealthyStart(const QString &appDir, Log log);

    // Whether a process of this id is alive (not ended, not a zombie).
    static bool processAlive(qint64 pid);

private:
    bool rename(const QString &from, const QString &to);
    bool exchange(const QString &a, const QString &b, int *error);
    void flushParent();
    bool isOurs(const QString &folder) const;
    bool remove(const QString &folder, const QString &why);

    QString m_appDir;
    Log m_log;
    bool m_exchangeAllowed = true;
    std::function<void()> m_betweenRenames;
};
