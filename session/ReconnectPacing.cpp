/*
 * Draws each reconnect wait at random around a base, after any requested zero wait.
 */
#include "session/ReconnectPacing.h"

#include <cmath>

ReconnectPacing::ReconnectPacing(int baseMs, double spread, quint32 seed)
    : m_baseMs(baseMs)
    , m_spread(spread)
    , m_random(seed)
{ }

int ReconnectPacing::nextWaitMs()
{
    if (m_atOnce) {
        m_atOnce = false;
        return 0;
    }
    // Uniform over [base - spread, base + spread].
    const double factor = 1.0 + m_spread * (2.0 * m_random.generateDouble() - 1.0);
    // A base of 10000 with spread 0.2 gives 8000 to 12000.
    return int(std::lround(m_baseMs * factor));
}
