#include "chat/JsonSplit.h"

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int skipSpace(const QByteArray &text, int at)
{
    while (at < text.size() && isSpace(text.at(at)))
        ++at;
    return at;
}

// From an opening quote to just past its closing quote; -1 when the string never ends.
int endOfString(const QByteArray &text, int at)
{
    for (++at; at < text.size(); ++at) {
        if (text.at(at) == '\\')
            ++at;
        else if (text.at(at) == '"')
            return at + 1;
    }
    return -1;
}

// From the first byte of a value to just past it; -1 when it never ends. Objects and arrays are
// followed by counting brackets outside strings only.
int endOfValue(const QByteArray &text, int at)
{
    if (at >= text.size())
        return -1;
    const char first = text.at(at);
    if (first == '"')
        return endOfString(text, at);
    if (first != '{' && first != '[') {
        while (at < text.size() && !isSpace(text.at(at)) && text.at(at) != ',' && text.at(at) != '}'
            && text.at(at) != ']')
            ++at;
        return at;
    }
    int depth = 0;
    while (at < text.size()) {
        const char c = text.at(at);
        if (c == '"') {
            at = endOfString(text, at);
            if (at < 0)
                return -1;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return at + 1;
        }
        ++at;
    }
    return -1;
}

// The shared walk of members() and elements(): the pieces between the brackets, split at the commas
// of this level; with keys for an object.
bool split(const QByteArray &text, char open, char close, QList<QPair<QByteArray, QByteArray>> *result)
{
    result->clear();
    int at = skipSpace(text, 0);
    if (at >= text.size() || text.at(at) != open)
        return false;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text.at(at) == close)
        return skipSpace(text, at + 1) == text.size();
    while (at < text.size()) {
        QByteArray key;
        if (open == '{') {
            const int keyEnd = text.at(at) == '"' ? endOfString(text, at) : -1;
            if (keyEnd < 0)
                return false;
            key = text.mid(at + 1, keyEnd - at - 2);
            at = skipSpace(text, keyEnd);
            if (at >= text.size() || text.at(at) != ':')
                return false;
            at = skipSpace(text, at + 1);
        }
        const int valueEnd = endOfValue(text, at);
        if (valueEnd < 0 || valueEnd == at)
            return false;
        result->append({ key, text.mid(at, valueEnd - at) });
        at = skipSpace(text, valueEnd);
        if (at >= text.size())
            return false;
        if (text.at(at) == close)
            return skipSpace(text, at + 1) == text.size();
        if (text.at(at) != ',')
            return false;
        at = skipSpace(text, at + 1);
    }
    return false;
}

} // namespace

bool JsonSplit::members(const QByteArray &object, QList<QPair<QByteArray, QByteArray>> *result)
{
    return split(object, '{', '}', result);
}

bool JsonSplit::elements(const QByteArray &array, QList<QByteArray> *result)
{
    QList<QPair<QByteArray, QByteArray>> pieces;
    const bool whole = split(array, '[', ']', &pieces);
    result->clear();
    for (const auto &piece : qAsConst(pieces))
        result->append(piece.second);
    return whole;
}
