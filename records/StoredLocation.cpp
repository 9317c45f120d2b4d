/*
 * Converts a remembered location between its four fields and one joined text. Both factories clear
 * m_empty last, and valid() reads that flag alone, not the fields.
 */
#include "records/StoredLocation.h"

#include <QStringList>

namespace {
const QChar separator = QLatin1Char('~');
}

StoredLocation StoredLocation::parse(const QString &text)
{
    const QStringList parts = text.split(separator);
    StoredLocation stored;
    // Empty pieces count: "1~~7~" has four and is accepted with empty names, while "1~A~7" has
    // three and is refused.
    if (text.isEmpty() || parts.size() != 4)
        return stored;
    stored.siteId = parts.at(0);
    stored.siteName = parts.at(1);
    stored.locationId = parts.at(2);
    stored.locationName = parts.at(3);
    stored.m_empty = false;
    return stored;
}

StoredLocation StoredLocation::from(const site &chosenSite, const location &chosenLocation)
{
    StoredLocation stored;
    stored.siteId = chosenSite.id;
    stored.siteName = chosenSite.name;
    stored.locationId = chosenLocation.id;
    stored.locationName = chosenLocation.name;
    stored.m_empty = false;
    return stored;
}

QString StoredLocation::toString() const
{
    return QStringList { siteId, siteName, locationId, locationName }.join(separator);
}
