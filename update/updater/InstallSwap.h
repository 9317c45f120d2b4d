#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// Puts a new version in the place of an application folder so that the folder's path never ends up
// empty, and keeps the old version until the new one has proved that it runs.
//
// Beside the application folder A it uses three names of its own:
//   A.unpacking  the archive being unpacked; never complete, removed whenever found
//   A.new        a complete new version, flushed to disk and marked as pending
//   A.old        the previous version, kept while the new one at A is still pending
// Every folder the updater puts under one of these names carries its mark, ".sentrel-update" at its
// top, naming A and the update. Whatever was left under these names is resolved (finished, undone or
// removed) only when it carries that mark: anything else there, a person's copy of the folder or a
// link, is left alone, reported, and makes the next update refuse, saying what is in the way. Nothing
// is ever followed through a link, and a removal takes the mark last, so that a removal that stopped
// half-way is still recognised and finished.
//
// The pending mark (Resources/update-pending, holding the updater's process id) travels with the new
// version; the new client notes its start (Resources/update-started) once it has read its
// configuration and passed its single-instance check, and the version is healthy once it has kept
// running for the settling time after that.
//
// The swap is one exchange of A and A.new where the file system has it. Where it has not, A stays and
// its entries are exchanged instead, so that a program is at A's program path at every moment (the
// menu and autostart entries, and a person, start it from there): A's entries move into A.old, the new
// version's move into A, and the program file goes last, replaced in one rename. The outgoing folder's
// mark notes how far the exchange got; stopped anywhere, the next resolveLeftovers finishes it. The
// rollback exchanges the same way in the other direction.
//
// resolveLeftovers runs under the update lock (UpdateLock) at every start of the updater and of the
// client, and never removes a folder while A is missing.
class InstallSwap
{
public:
    using Log = std::function<void(const QString &line)>;

    static inline const QString pendingMark = QStringLiteral("Resources/update-pending");
    static inline const QString startedNote = QStringLiteral("Resources/update-started");
    static inline const QString ownerMark = QStringLiteral(".sentrel-update");
    // How long a new version must keep running after its start to have proved itself.
    static constexpr int settleTimeMs = 10000;

    // updateId: the update this run makes, written into the marks of the folders it makes.
    InstallSwap(const QString &appDir, Log log, const QString &updateId = QString());

    QString appDir() const { return m_appDir; }
    QString newDir() const { return m_appDir + QStringLiteral(".new"); }
    QString oldDir() const { return m_appDir + QStringLiteral(".old"); }
    QString unpackDir() const { return m_appDir + QStringLiteral(".unpacking"); }

    enum class Leftovers {
        None, // A alone (or with things that are not ours beside it: inTheWay())
        Pending, // A holds a new version that has not yet proved itself; A.old is kept
        NoFolder, // A is missing and nothing could take its place
    };
    Leftovers resolveLeftovers();
    // Whether the last resolveLeftovers finished an exchange of entries: the program at A's path may
    // now be another version than the one running.
    bool finishedAnExchange() const { return m_finishedExchange; }
    // What sits under one of the updater's names and is not the updater's, after resolveLeftovers.
    QStringList inTheWay() const { return m_inTheWay; }
    // What now sits under the updater's three names: an update cannot go on while anything does.
    // Without ours: only what the next resolveLeftovers would leave (the client's check).
    QStringList occupiedNames(bool includeOurs) const;

    // The steps of an install, in this order.
    bool makeUnpackFolder();
    // Removes A.unpacking when it is ours (or empty); otherwise reports it in the way.
    void discardUnpacking();
    bool markOwned(const QString &folder);
    bool markPending(const QString &folder, qint64 updaterPid);
    // fsync of every file and folder below folder, and of folder itself.
    bool flushTree(const QString &folder);
    // staged (complete and flushed) becomes A.new.
    bool commitStaged(const QString &staged);
    // The program file's name, which an exchange of entries replaces last.
    void setProgramName(const QString &name) { m_programName = name; }
    // A.new takes A's place, the old version goes to A.old.
    bool swapIn();
    // The new version has proved itself: the old version goes, and so do the marks in A.
    bool commitHealthy();
    // After a failed start: the old version takes A's place again, the new one is removed.
    bool swapBack();

    // Tests: exchange entries even where the file system can exchange folders, and stop at a stage of
    // that ("moved-out": A's entries are in A.old; "moved-in": the new ones are in A, but for the
    // program).
    void setExchangeAllowed(bool allowed) { m_exchangeAllowed = allowed; }
    void setAtStage(std::function<void(const QString &stage)> hook) { m_atStage = std::move(hook); }

    // Whether the folder holds a version that has not yet proved itself.
    static bool isPending(const QString &appDir);
    // The process id the pending mark names (the updater that installed the version), 0 when none.
    static qint64 pendingUpdater(const QString &appDir);
    // The new client has read its configuration and passed its single-instance check: noted for the
    // updater, which judges the start. False when nothing is pending.
    static bool noteStarted(const QString &appDir, qint64 clientPid, Log log);
    static bool hasStarted(const QString &appDir);

    // A client's start: resolves what an update left, under the update lock; nothing when another
    // process holds the lock (the updater, which resolves itself). True when it finished an exchange
    // of entries: the client then starts again from A's program, which may be the new one.
    static bool resolveAtStart(const QString &appDir, Log log);
    // A client that has kept running for the settling time after a pending start, when the updater
    // that should judge it is gone: the version has proved itself, and the old one goes.
    static bool settledWithoutUpdater(const QString &appDir, Log log);

    // Whether a process of this id is alive (not ended, not a zombie).
    static bool processAlive(qint64 pid);

private:
    bool rename(const QString &from, const QString &to);
    bool exchange(const QString &a, const QString &b, int *error);
    void flushParent();
    bool isOurs(const QString &folder) const;
    bool remove(const QString &folder, const QString &why);
    void leftAlone(const QString &path);
    void removeIfEmptyElseLeave(const QString &path);
    void clearMarks();
    QByteArray markValue(const QString &folder, const QByteArray &key) const;
    bool writeMark(const QString &folder, const QByteArray &extra);
    bool exchangeEntries(const QString &incoming, const QString &outgoing, const QString &programName);
    bool continueExchange(
        const QString &incoming, const QString &outgoing, const QString &programName, bool movedOut);
    bool moveEntries(const QString &from, const QString &to, const QString &programName);
    bool resumeExchange();

    QString m_appDir;
    Log m_log;
    QString m_updateId;
    QString m_programName;
    QStringList m_inTheWay;
    bool m_exchangeAllowed = true;
    bool m_finishedExchange = false;
    std::function<void(const QString &stage)> m_atStage;
};
