#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// Splits JSON text one level deep without parsing what is inside, so that a reply the JSON reader
// refuses as a whole (one value nested too deep, invalid UTF-8 in one string) can still be read
// piece by piece. The scan keeps no stack: any depth costs the same. A piece is handed back as the
// bytes it was sent as; whether it is valid JSON is for the caller's reader to say.
namespace JsonSplit {

// The members of a JSON object, in order: each key (its text between the quotes, escapes left as
// sent) with its value's bytes. False when the text is not one object or its nesting never closes.
bool members(const QByteArray &object, QList<QPair<QByteArray, QByteArray>> *result);

// The elements of a JSON array, in order, as their bytes. False as for members().
bool elements(const QByteArray &array, QList<QByteArray> *result);

} // namespace JsonSplit
