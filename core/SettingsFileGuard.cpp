#include "core/SettingsFileGuard.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>
#include <cstring>

namespace {

const QString serializedMark = QStringLiteral("@Variant(");

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The lines of an ini file as its reader sees them: a line ending in a backslash goes on in the next.
QList<QByteArray> logicalLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    int start = 0;
    for (int i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text.at(i) != '\n')
            continue;
        int backslashes = 0;
        for (int j = i - 1; j >= start && text.at(j) == '\\'; --j)
            ++backslashes;
        if (i < text.size() && backslashes % 2 == 1)
            continue; // continued
        lines << text.mid(start, i - start + (i < text.size() ? 1 : 0));
        start = i + 1;
    }
    return lines;
}

} // namespace

bool SettingsFileGuard::holdsSerializedValue(const QByteArray &value)
{
    // Undoes quotes and escapes as the reader does, item by item (items are split at commas outside
    // quotes), and compares the start of each item with the mark. Leading blanks are skipped too, so
    // that a reader that keeps them is covered as well.
    QString item;
    bool inQuotes = false;
    bool atStart = true;
    for (int i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value.at(i) : ',';
        if (!inQuotes && (c == ',' || c == '\n' || c == '\r' || i == value.size())) {
            if (item.startsWith(serializedMark))
                return true;
            item.clear();
            atStart = true;
            if (i == value.size())
                break;
            continue;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        QChar decoded;
        if (c == '\\' && i + 1 < value.size()) {
            const char e = value.at(++i);
            static const char named[] = "abfnrtv";
            static const char meant[] = "\a\b\f\n\r\t\v";
            if (e == '\n' || e == '\r')
                continue; // a line continued: nothing of its own
            if (const char *at = e ? std::strchr(named, e) : nullptr) {
                decoded = QLatin1Char(meant[at - named]);
            } else if (e == 'x') {
                uint code = 0;
                while (i + 1 < value.size() && isHex(value.at(i + 1)))
                    code = (code * 16 + uint(QByteArray(1, value.at(++i)).toUInt(nullptr, 16))) & 0xffff;
                decoded = QChar(code);
            } else if (e >= '0' && e <= '7') {
                uint code = uint(e - '0');
                while (i + 1 < value.size() && value.at(i + 1) >= '0' && value.at(i + 1) <= '7')
                    code = (code * 8 + uint(value.at(++i) - '0')) & 0xffff;
                decoded = QChar(code);
            } else {
                decoded = QLatin1Char(e);
            }
        } else {
            decoded = QLatin1Char(c);
        }
        if (atStart && !inQuotes && (decoded == QLatin1Char(' ') || decoded == QLatin1Char('\t')))
            continue;
        atStart = false;
        // Only the start of an item matters.
        if (item.size() < serializedMark.size())
            item += decoded;
    }
    return false;
}

QStringList SettingsFileGuard::clean(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    file.close();
    if (!text.contains('@') && !text.contains('\\'))
        return {}; // nothing can read as the mark
    QStringList removed;
    QByteArray kept;
    kept.reserve(text.size());
    for (const QByteArray &line : logicalLines(text)) {
        const int equals = line.indexOf('=');
        const QByteArray trimmed = line.trimmed();
        if (equals > 0 && !trimmed.startsWith(';') && !trimmed.startsWith('[')
            && holdsSerializedValue(line.mid(equals + 1))) {
            removed << QString::fromUtf8(line.left(equals).trimmed());
            continue;
        }
        kept += line;
    }
    if (removed.isEmpty())
        return {};
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size() || !out.commit()) {
        qDebug().noquote() << "Settings file" << path
                           << "holds values this client never writes; it could not "
                              "be cleaned";
        return {};
    }
    qDebug().noquote() << "Settings file" << path << "held values this client never writes, removed:"
                       << removed.join(QStringLiteral(", "));
    return removed;
}
