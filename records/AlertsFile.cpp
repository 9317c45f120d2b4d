#include "records/AlertsFile.h"

#include <QDebug>
#include <QFile>
#include <QTextStream>

QStringList AlertsFile::load(const QString &path)
{
    qDebug() << "Loading alerts from file" << path;
    QStringList result;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        while (!in.atEnd())
            result << in.readLine();
        file.close();
    }
    qDebug() << "Loaded";
    return result;
}

bool AlertsFile::isFileable(const QString &id)
{
    if (id.isEmpty())
        return false;
    for (int i = 0; i < id.size(); ++i) {
        const QChar c = id.at(i);
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            return false;
        // Half a surrogate pair has no UTF-8 form: it would be written as another character.
        if (c.isHighSurrogate() && i + 1 < id.size() && id.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return true;
}

void AlertsFile::append(const QString &path, const QStringList &ids)
{
    qDebug() << "Saving alerts to file" << path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return; // the ids of this call are lost; the next history comparison reports them again
    QTextStream out(&file);
    for (const QString &id : ids) {
        // One id a line: an id that could break the file's lines, or an empty one, is not filed.
        if (!isFileable(id)) {
            qDebug() << "Alert id not filed" << id;
            continue;
        }
        out << '\n' << id;
    }
    file.close();
}
