#pragma once

#include "records/AlertRecords.h"

#include <QString>

// A location as it is remembered in the settings ("stat_loc_guid" for the computer, "u_remloc" for the
// user): site id, site name, location id and location name joined by "~". The site's client-handler
// address is not stored; it comes from the current site list.
struct StoredLocation
{
    QString siteId;
    QString siteName;
    QString locationId;
    QString locationName;

    // Exactly four pieces make a stored location; any other text gives nothing (valid() is false).
    static StoredLocation parse(const QString &text);
    static StoredLocation from(const site &chosenSite, const location &chosenLocation);

    bool valid() const { return !m_empty; }
    QString toString() const;
    location toLocation() const { return location { locationId, locationName, siteId }; }

private:
    bool m_empty = true;
};
