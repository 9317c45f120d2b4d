#pragma once

#include <QStringList>

// The file of alert initiation ids already seen. Only ever appended to: each id is written as a line
// break followed by the id, so the file starts with an empty line and ends without a line break.
namespace AlertsFile {
// Every line in file order, empty lines included; empty when the file cannot be read.
QStringList load(const QString &path);
// Appends the ids in order, leaving out those isFileable refuses. An empty list creates the file and
// writes nothing.
void append(const QString &path, const QStringList &ids);
// An id the file can hold and give back the same: not empty, no control character, line separator or
// half of a surrogate pair.
bool isFileable(const QString &id);
} // namespace AlertsFile
