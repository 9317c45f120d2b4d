#pragma once

#include <QStringList>

// Collects the debug log of the process while it exists, so tests can check the log lines a step
// writes (and that no secret is among them). Messages still reach the previous handler.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    bool contains(const QString &text) const; // some line contains the text
    int count(const QString &text) const; // lines containing the text
    void clear();
};
