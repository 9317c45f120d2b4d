#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Keeps values that the toolkit would deserialize as binary data out of a settings file before it is
// read. The toolkit turns a value written as "@Variant(...)" into an object by reading the bytes in
// the brackets as a data stream, which trusts the counts it finds there: a damaged or hostile file
// can make it ask for more memory than exists, and the client would end at its first look at its
// settings, at every start. This client writes only texts, numbers and truth values, so such a line
// is never one of its own.
namespace SettingsFileGuard {

// True when the value part of a line (after "key=") reads as such a value once its quotes and escapes
// are undone, alone or as an item of a list.
bool holdsSerializedValue(const QByteArray &value);

// Removes every line that holds one from the file, keeping all other bytes as they were; returns the
// keys of the lines removed (nothing when the file cannot be read or holds none).
QStringList clean(const QString &path);

} // namespace SettingsFileGuard
