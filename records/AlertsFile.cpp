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

void AlertsFile::append(const QString &path, const QStringList &ids)
{
    qDebug() << "Saving alerts to file" << path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return; // the ids of this call are lost; the next history comparison reports them again
    QTextStream out(&file);
    for (const QString &id : ids)
        out << '\n' << id;
    file.close();
}
