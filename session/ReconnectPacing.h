#pragma once

#include <QRandomGenerator>

// How long the client waits before each attempt to reach its handler again. Each wait is the base
// interval give or take a random fifth, so that the thousands of clients that lose one handler at the
// same moment come back spread over seconds instead of all on the same beat. After the machine
// resumed or the network came back the first attempt is made at once: the wait would only add to the
// time this workstation cannot be reached.
class ReconnectPacing
{
public:
    static constexpr double defaultSpread = 0.2;

    explicit ReconnectPacing(
        int baseMs, double spread = defaultSpread, quint32 seed = QRandomGenerator::system()->generate());

    void setBase(int ms) { m_baseMs = ms; }
    int base() const { return m_baseMs; }
    // The next wait is zero; the ones after it are spread again.
    void tryAtOnce() { m_atOnce = true; }
    bool atOnce() const { return m_atOnce; }
    // The wait before the next attempt, in milliseconds.
    int nextWaitMs();

private:
    int m_baseMs;
    double m_spread;
    QRandomGenerator m_random;
    bool m_atOnce = false;
};
